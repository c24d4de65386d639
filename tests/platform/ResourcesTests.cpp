/*
 * Checks how resource names become paths: a name is joined to a folder found relative to the
 * program, and a name that would lead out of that folder gives an empty path.
 */
#include "platform/Resources.h"

#include "fixtures/Fixtures.h"
#include "fixtures/QtApplication.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace quillmere;

namespace {

TEST(ResourcesTest, ResourcesLiveBesideTheProgramsFolder)
{
    quillmere::testing::coreApplication();
    // cleanPath folds the ".." away, so a program in /x/bin has its resources in
    // /x/share/quillmere.
    const QString expected = QDir::cleanPath(QString::fromStdString(quillmere::testing::binDir().string())
                                             + QStringLiteral("/../share/quillmere"));
    EXPECT_EQ(resourceDirectory(), expected);
    EXPECT_EQ(resourcePath(QStringLiteral("icons/star.fill.svg")), expected + QStringLiteral("/icons/star.fill.svg"));
    // The build places the shipped icons there.
    EXPECT_TRUE(QFileInfo(resourcePath(QStringLiteral("icons/star.fill.svg"))).isFile());
    EXPECT_TRUE(QFileInfo(resourcePath(QStringLiteral("icons/AppIcon.svg"))).isFile());
}

TEST(ResourcesTest, NamesThatLeaveTheResourceFolderAreRefused)
{
    quillmere::testing::coreApplication();
    for (const char *bad : {"", "/etc/passwd", "../bin/Quillmere", "icons/../../x", ".."})
        EXPECT_TRUE(resourcePath(QString::fromLatin1(bad)).isEmpty()) << bad;
    // Two dots count only as a whole path component; a name that merely begins with them stays
    // inside the folder.
    EXPECT_FALSE(resourcePath(QStringLiteral("icons/..hidden")).isEmpty());
}

} // namespace
