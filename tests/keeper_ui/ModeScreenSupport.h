#pragma once

// What the Keeper and Play screen tests share: the virtual X server of the
// program, keys typed through it, a real shoot with previews, and the
// screenshot folder.

#include "culling/CullingTestSupport.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/XvfbDisplay.h"
#include "ui/UITestSupport.h"

#include "design/QMPalette.h"

#include <QApplication>
#include <QDir>
#include <QStyleFactory>
#include <QTest>

#include <gtest/gtest.h>

namespace quillmere::testing {

// Registered before any application object exists, so the server outlives
// the application's connection to it.
inline XvfbDisplay *const modeScreenDisplay =
    static_cast<XvfbDisplay *>(::testing::AddGlobalTestEnvironment(new XvfbDisplay("1366x768x24")));

// Types `keys` (xdotool's names) into the focused window through the X
// server's test extension, as a physical key press arrives.
inline void typeKeys(const std::string &keys)
{
    ChildOptions options;
    options.argv = {"/usr/bin/xdotool", "key", "--clearmodifiers", keys};
    options.environment = {"PATH=/usr/bin:/bin", "DISPLAY=" + modeScreenDisplay->display()};
    options.timeoutSeconds = 30;
    const ChildResult typed = runChild(options);
    ASSERT_TRUE(typed.exited && typed.exitStatus == 0) << typed.err;
}

inline QString screenshotPath(const QString &name)
{
    const QString dir = QStringLiteral(QUILLMERE_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + name + QStringLiteral(".png");
}

inline void useAppearance(QMPalette::Appearance appearance)
{
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(QMPalette::palette(appearance));
}

// The text of the first shown label of that name, empty when none shows.
inline QString labelText(const QWidget *top, const QString &name)
{
    auto *label = findShown<QLabel>(top, name);
    return label ? label->text() : QString();
}

inline QStringList labelTexts(const QWidget *top, const QString &name)
{
    QStringList texts;
    for (QLabel *label : top->findChildren<QLabel *>(name))
        if (isShown(label, top))
            texts << label->text();
    return texts;
}

inline QAbstractButton *shownButton(const QWidget *top, const QString &text)
{
    for (QAbstractButton *button : top->findChildren<QAbstractButton *>())
        if (isShown(button, top) && (button->text() == text || button->accessibleName() == text))
            return button;
    return nullptr;
}

} // namespace quillmere::testing
