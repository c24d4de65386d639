#pragma once

// Shared pieces of the widget tests: a private registry and preferences
// store in a temporary folder (never the real home), waiting for the
// event loop, and reading what a widget tree shows.

#include "design/PathTextView.h"
#include "fixtures/QtApplication.h"
#include "fixtures/TempDir.h"
#include "fixtures/TestShoot.h"
#include "preferences/Preferences.h"
#include "storage/ProjectStorageRegistry.h"
#include "storage/StoredProject.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>
#include <QWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace quillmere::testing {

// Preferences and the registry of one test, both under a fresh folder.
class UIEnvironment {
public:
    UIEnvironment()
    {
        widgetApplication();
        QCoreApplication::setOrganizationName(QStringLiteral("QuillmereTests"));
        QCoreApplication::setApplicationName(QStringLiteral("QuillmereTests"));
        const QString config = QFile::decodeName((m_dir / "config").c_str());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config);
        QSettings().clear();
        m_preferences = std::make_unique<Preferences>(std::make_unique<QSettings>(
            QFile::decodeName((m_dir / "config/preferences.ini").c_str()), QSettings::IniFormat));
    }
    ~UIEnvironment() { QSettings().clear(); }

    // The preferences store the application under test reads and writes.
    Preferences &preferences() const { return *m_preferences; }

    const std::filesystem::path &root() const { return m_dir.path(); }
    std::filesystem::path operator/(const std::filesystem::path &p) const { return m_dir / p; }
    QString registryFile() const { return QFile::decodeName((m_dir / "data/Quillmere/projects.json").c_str()); }
    ProjectStorageRegistry registry() const { return ProjectStorageRegistry(registryFile()); }

private:
    TempDir m_dir{"quillmere-ui"};
    std::unique_ptr<Preferences> m_preferences;
};

// Lets every background job (a recent-shoot refresh, say) end while the
// state it reports to still exists, then delivers what they posted.
inline void drainBackgroundWork()
{
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
}

// Declared after the application state in a fixture, so that it runs first
// on the way out.
struct BackgroundDrain {
    ~BackgroundDrain() { drainBackgroundWork(); }
};

inline void settle(int ms = 50)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

inline bool isShown(const QWidget *widget, const QWidget *top)
{
    for (const QWidget *w = widget; w && w != top; w = w->parentWidget())
        if (w->isHidden())
            return false;
    return true;
}

// Every text the tree shows: labels, buttons, painted path texts, and the
// accessible names of views that draw their own text.
inline QStringList shownTexts(const QWidget *top)
{
    QStringList texts;
    const auto widgets = top->findChildren<QWidget *>();
    for (const QWidget *w : widgets) {
        if (!isShown(w, top))
            continue;
        if (auto *label = qobject_cast<const QLabel *>(w))
            texts << label->text();
        else if (auto *button = qobject_cast<const QAbstractButton *>(w))
            texts << button->text();
        else if (auto *path = qobject_cast<const PathTextView *>(w))
            texts << path->text();
        if (!w->accessibleName().isEmpty())
            texts << w->accessibleName();
        if (!w->toolTip().isEmpty())
            texts << w->toolTip();
    }
    texts.removeAll(QString());
    return texts;
}

inline bool showsText(const QWidget *top, const QString &text)
{
    return shownTexts(top).contains(text);
}

template <class T>
T *findShown(const QWidget *top, const QString &name)
{
    const auto found = top->findChildren<T *>(name);
    for (T *w : found)
        if (isShown(w, top))
            return w;
    return nullptr;
}

// A registry entry for a folder that need not exist (for listing only).
inline StoredProject listedProject(const QString &rootPath, ReferenceTime lastOpenedAt)
{
    StoredProject project;
    project.id = QUuid::createUuid();
    project.projectID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    project.rootPath = rootPath;
    project.folderID = 42;
    project.lastOpenedAt = lastOpenedAt;
    return project;
}

inline void writeRegistry(ProjectStorageRegistry registry, const std::vector<StoredProject> &projects)
{
    auto written = registry.withLockedDocument(
        true, [&](ProjectStorageRegistry::Document &document) -> std::expected<void, ProjectRegistryError> {
            for (const StoredProject &project : projects)
                ProjectStorageRegistry::upsert(document, project);
            return {};
        });
    ASSERT_TRUE(written.has_value());
}

} // namespace quillmere::testing
