// The troubleshooting group on real sessions: when it opens, what it offers
// with and without a log file, the copy and its label, the report sheet.

#include "ui/UITestSupport.h"

#include "design/QMDisclosureGroup.h"
#include "files/ProjectPaths.h"
#include "loupe/RAWDiagnosticsControls.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;
namespace fs = std::filesystem;

// Drives the RAW diagnostics controls with sessions that write real log files in a temporary shoot
// folder. A test takes a started session from the fixture and passes it to setInputs with two
// flags, attempt running and attempt failed, then reads the group, the buttons, the labels or the
// sheet. A test that finishes a session it has already handed over calls setInputs again before it
// looks at the controls. The working folder has to be prepared before a session starts, or there
// is no log file to reveal; one test removes it to get exactly that case.
ImageRecord photograph()
{
    ImageRecord image;
    image.id = "IMAGE-1";
    image.filename = "IMG_0001.dng";
    return image;
}

class RAWDiagnosticsControlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root);
        ASSERT_TRUE(ProjectPaths::prepareWorkingFolder(root));
    }

    // Each call makes a session of its own, which is how the tests tell the next attempt from the
    // same one. It is returned unfinished; the caller finishes it where the case needs an ending.
    std::shared_ptr<RAWDiagnosticSession> started(const fs::path &at)
    {
        auto session = std::make_shared<RAWDiagnosticSession>(photograph(), 1536, "camera AF or centre");
        session->start(at);
        return session;
    }

    UIEnvironment env;
    TempDir dir{"quillmere-rawcontrols"};
    // Built from dir, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    fs::path root = dir / "shoot";
};

TEST_F(RAWDiagnosticsControlsTest, AFailedAttemptOpensTheGroupARunningOneLeavesItClosedAndBusyDisablesTheActions)
{
    RAWDiagnosticsControls failed;
    // The session is not finished here, so it is the failed flag alone that opens the group.
    failed.setInputs(started(root), false, true);
    EXPECT_TRUE(failed.isExpanded());
    EXPECT_TRUE(failed.labelIsPrimary());

    RAWDiagnosticsControls controls;
    auto first = started(root);
    controls.setInputs(first, true, false);
    EXPECT_FALSE(controls.isExpanded());
    EXPECT_FALSE(controls.labelIsPrimary());
    EXPECT_FALSE(controls.buttonRow()->isEnabled());

    // The attempt fails while the group is closed: it opens.
    first->finish(rawkit::RAWRenderError::invalidRequest());
    // The same session comes in again, so a change of the flags is enough to open the group; no
    // new attempt is needed.
    controls.setInputs(first, false, true);
    EXPECT_TRUE(controls.isExpanded());
    EXPECT_TRUE(controls.buttonRow()->isEnabled());
    // The user closes it; the next attempt succeeds and it stays closed.
    controls.group()->setExpanded(false);
    auto second = started(root);
    controls.setInputs(second, true, false);
    second->finish(std::nullopt);
    controls.setInputs(second, false, false);
    EXPECT_FALSE(controls.isExpanded());
}

TEST_F(RAWDiagnosticsControlsTest, WithoutALogFileOnlyViewAndCopyAreOfferedAndTheCreationWarningShowsWhileBusy)
{
    fs::remove_all(root / ".Quillmere");
    RAWDiagnosticsControls controls;
    controls.setInputs(started(root), true, false);
    // A running attempt leaves the group closed, so the test opens it before asking what is shown.
    controls.group()->setExpanded(true);
    EXPECT_TRUE(isShown(controls.viewButton(), &controls));
    EXPECT_TRUE(isShown(controls.copyButton(), &controls));
    EXPECT_FALSE(isShown(controls.revealButton(), &controls));
    EXPECT_TRUE(isShown(controls.warningLabel(), &controls));
    EXPECT_TRUE(controls.warningLabel()->isEnabled()) << "the warning is not disabled with the actions";
    EXPECT_EQ(controls.warningLabel()->text(), RAWDiagnosticSession::creationWarning);
    EXPECT_FALSE(controls.buttonRow()->isEnabled());
}

TEST_F(RAWDiagnosticsControlsTest, RevealShowsTheLogFileAndCopyPutsTheReportOnTheClipboardUntilTheNextAttempt)
{
    RAWDiagnosticsControls controls;
    std::vector<fs::path> revealed;
    // Records the paths instead of showing them, so the click can be counted and its path compared
    // with the session's own.
    controls.setRevealAction([&](const fs::path &file) { revealed.push_back(file); });
    auto session = started(root);
    session->finish(std::nullopt);
    controls.setInputs(session, false, false);
    controls.group()->setExpanded(true);
    ASSERT_TRUE(isShown(controls.revealButton(), &controls));
    EXPECT_EQ(controls.revealButton()->text(), QStringLiteral("Show log in file manager"));
    controls.revealButton()->click();
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed.front(), *session->snapshot().logPath);

    EXPECT_EQ(controls.copyButton()->text(), QStringLiteral("Copy diagnostics"));
    controls.copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), session->snapshot().text);
    EXPECT_EQ(controls.copyButton()->text(), QStringLiteral("Copied"));
    controls.setInputs(session, false, false);
    EXPECT_EQ(controls.copyButton()->text(), QStringLiteral("Copied")) << "the same attempt keeps it";
    controls.setInputs(started(root), true, false);
    EXPECT_EQ(controls.copyButton()->text(), QStringLiteral("Copy diagnostics"));
}

TEST_F(RAWDiagnosticsControlsTest, TheSheetShowsTheWholeReportOnUnwrappedLinesAndEscapeClosesIt)
{
    QWidget window;
    auto *controls = new RAWDiagnosticsControls(&window);
    window.show();
    auto session = started(root);
    // A value of 500 characters gives the report one very long line, the case the NoWrap check is
    // about.
    sendDiagnosticEvent(*session,
                        rawkit::RAWDiagnosticEvent("worker", "decode", "info", {{"long", std::string(500, 'x')}}));
    controls->setInputs(session, false, false);
    controls->group()->setExpanded(true);
    controls->viewButton()->click();
    ASSERT_TRUE(controls->sheet());
    RAWDiagnosticsSheet *sheet = controls->sheet();
    EXPECT_EQ(sheet->size(), RAWDiagnosticsSheet::sheetSize);
    // Both sides are trimmed, so the line feed that ends the last line of the report does not
    // matter.
    EXPECT_EQ(sheet->report()->toPlainText().trimmed().toStdString(), session->snapshot().text.trimmed().toStdString());
    EXPECT_EQ(sheet->report()->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_TRUE(showsText(sheet, RAWDiagnosticsSheet::privacyNote));
    EXPECT_TRUE(showsText(sheet, QStringLiteral("RAW diagnostics")));

    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // sendEvent delivers at once, so the sheet is already hidden on return but still exists. It
    // goes when the posted events are delivered, so the local pointer must not be used after that.
    QCoreApplication::sendEvent(sheet, &escape);
    EXPECT_FALSE(sheet->isVisible());
    deliverPostedEvents();
    EXPECT_FALSE(controls->sheet()) << "the closed sheet is gone";
}

} // namespace
} // namespace quillmere
