/*
 * Checks how the folder dialog is set up and what running it returns. The first test configures a
 * plain QFileDialog and reads its options back; the second runs the real modal dialog and answers
 * it from a timer.
 */
#include "projects/OpenFolderDialog.h"

#include "fixtures/QtApplication.h"
#include "fixtures/TempDir.h"

#include <QApplication>
#include <QFileDialog>
#include <QTimer>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(OpenFolderDialog, ChoosesOneExistingFolderAndNothingElse)
{
    quillmere::testing::widgetApplication();
    QFileDialog dialog;
    configureOpenFolderDialog(dialog);
    EXPECT_EQ(dialog.fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(dialog.testOption(QFileDialog::ShowDirsOnly));
    EXPECT_TRUE(dialog.testOption(QFileDialog::ReadOnly)); // no new folders
    EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(dialog.labelText(QFileDialog::Accept), QStringLiteral("Open Folder"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Choose a folder containing RAW or JPEG photographs."));
}

TEST(OpenFolderDialog, AnswersTheChosenFolderOrNothing)
{
    quillmere::testing::widgetApplication();
    quillmere::testing::TempDir home("quillmere-dialog");
    const auto shoot = home / "shoot";
    std::filesystem::create_directories(shoot);

    const auto answer = [&](bool accept) {
        // The dialog call below blocks, so the answer is queued first; the timer fires inside the
        // dialog's own event loop, when it is the active modal widget.
        QTimer::singleShot(0, [&, accept] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            dialog->setDirectory(QString::fromStdString(shoot.string()));
            // QFileDialog's accept is protected, so it is called by name through the meta-object
            // system.
            if (accept)
                QMetaObject::invokeMethod(dialog, "accept");
            else
                dialog->reject();
        });
        return runOpenFolderDialog(nullptr);
    };
    EXPECT_EQ(answer(false), std::nullopt);
    const auto chosen = answer(true);
    ASSERT_TRUE(chosen.has_value());
    // The temporary folder's path may contain symbolic links, so both sides are resolved before
    // comparing.
    EXPECT_EQ(std::filesystem::canonical(*chosen), std::filesystem::canonical(shoot));
}

} // namespace
} // namespace quillmere
