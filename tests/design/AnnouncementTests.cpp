#include "design/QMAccessibility.h"
#include "design/QMAnnouncer.h"

#include "fixtures/QtApplication.h"

#include <QAccessible>
#include <QLabel>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

// The offscreen platform has no screen reader bridge to deliver the alert
// to, so what is checked is what a reader following the label is given: its
// accessible name, once per announcement, while it stays out of sight.
TEST(AnnouncementTest, PostedTextsBecomeTheHiddenLabelsAccessibleText)
{
    quillmere::testing::widgetApplication();
    QWidget window;
    auto *label = new QLabel(&window);
    qmAccessibilityAnnouncer(label);
    window.show();

    std::vector<QString> names;
    for (const QString &text : {QStringLiteral("A.ARW, 5 stars"), QStringLiteral("A.ARW, picked")}) {
        QMAnnouncer::shared().announce(text);
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(label);
        ASSERT_NE(face, nullptr);
        names.push_back(face->text(QAccessible::Name));
    }
    EXPECT_EQ(names, (std::vector<QString>{"A.ARW, 5 stars", "A.ARW, picked"}));
    EXPECT_TRUE(label->isHidden());
    EXPECT_EQ(label->focusPolicy(), Qt::NoFocus);

    delete label; // a label that is gone is no longer told
    QMAnnouncer::shared().announce(QStringLiteral("C.ARW, rejected"));
}

} // namespace
} // namespace quillmere
