// The Lightroom transfer page in a small host window over the real
// application state and a real catalogue of a generated shoot: its states
// (Lightroom not installed, sent, receipt received, failed send, export),
// what is enabled when, the catalogue work a transfer holds, and
// screenshots of each state in both appearances.

#include "design/QMButtons.h"
#include "design/QMDisclosureGroup.h"
#include "design/QMPalette.h"
#include "design/QMSwitch.h"
#include "handoff/HandoffTestSupport.h"
#include "handoff/RatingsHandoff.h"
#include "handoff/RatingsTransferView.h"
#include "platform/LightroomLauncher.h"
#include "shell/AppState.h"
#include "shell/AppStateHosts.h"
#include "ui/UITestSupport.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <future>

namespace quillmere {
namespace {

using namespace quillmere::testing;
namespace fs = std::filesystem;

// Finds Lightroom where the test says it is installed, and records opens.
class RecordingLauncher final : public LightroomLauncher {
public:
    // Empty at first, so a lookup finds nothing until a test fills it in. applicationPath() reads
    // it afresh on each call, so it can be set after the page is built.
    std::optional<fs::path> installed;
    // Empty means the open succeeds; a text is handed to the caller as the reason it failed.
    std::optional<QString> openFailure;
    std::vector<fs::path> opened;

    std::optional<fs::path> applicationPath(const QString &bundleIdentifier) const override
    {
        EXPECT_EQ(bundleIdentifier, QStringLiteral("com.adobe.LightroomClassicCC7"));
        return installed;
    }
    // Calls done before returning, so a test can check the page's message lines straight after
    // clicking, without waiting.
    void open(const fs::path &application, std::function<void(std::optional<QString>)> done) override
    {
        opened.push_back(application);
        done(openFailure);
    }
};

// Owns everything a page needs and records what the page asks of the outside world: opened
// applications, opened windows, revealed paths and folder prompts. Tests rate photos in the
// generated shoot, call showPage(), act through the page's controls or startTransfer(), then
// compare the records, the shown texts and the files on disk. A test that needs no widget can
// leave the page unbuilt.
class TransferPageTest : public ::testing::Test {
protected:
    // The state gets its root, database and project before the host is built over it, so a page
    // never meets a half-filled state. The exports folder is created here so that tests can list
    // it even when nothing was exported.
    TransferPageTest()
    {
        // A fixed style and the light palette keep the screenshots independent of the desktop's
        // own theme. QApplication takes ownership of the style.
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light));
        state = std::make_unique<AppState>(env.registry());
        state->setRootPath(shoot.root());
        state->setDatabase(shoot.database());
        state->setProject(shoot.project());
        host = std::make_unique<AppStateRatingsTransferHost>(*state);
        fs::create_directories(exports);
    }
    // Teardown goes from the user inwards: the page must be idle before its window is deleted,
    // jobs still in the pool must end before the host goes, and the host refers to the state, so
    // the state goes last.
    ~TransferPageTest() override
    {
        // The pointer is null when a test never called showPage(). It has to be used before
        // window.reset(), which deletes the page with its parent.
        if (page)
            EXPECT_TRUE(waitUntil([&] { return !page->working(); }));
        window.reset();
        RatingsTransferController::jobPool().waitForDone();
        drainBackgroundWork();
        host.reset();
        state.reset();
        // The palette belongs to the whole application, so it is put back here in case a failed
        // assertion left screenshots() while the dark one was set.
        QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light));
    }

    // Each callback writes into the fixture through this, and the launcher is passed as a plain
    // pointer. Both hold because the destructor deletes the window, and the page with it, before
    // any member goes.
    RatingsTransferServices services()
    {
        RatingsTransferServices s;
        s.launcher = &launcher;
        s.openWindow = [this](const QString &id) { openedWindows << id; };
        s.reveal = [this](const fs::path &item) { revealed.push_back(item); };
        // Stands in for the folder dialog and answers at once. An empty chosenFolder plays a
        // dismissed dialog, and the count shows whether the page asked at all.
        s.chooseExportFolder = [this](QWidget *) -> std::optional<fs::path> {
            ++folderPrompts;
            return chosenFolder;
        };
        return s;
    }

    // The page in a small window, shown, with its first status read done.
    void showPage(bool blocked = false)
    {
        window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window.get());
        // The window is the page's parent and deletes it; the fixture's own pointer only observes.
        page = new RatingsTransferView(*host, blocked, shoot.support(), std::nullopt, services(), window.get());
        layout->addWidget(page);
        window->resize(720, 1000);
        window->show();
        // A fatal assertion in a helper returns from the helper alone, so the calling test still
        // runs on after a failure here.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        settleJobs();
    }

    // Every job the page started has ended and reported.
    static void settleJobs()
    {
        // Events are delivered on both sides of the wait: first so that work still queued in the
        // event loop gets started, then so that results posted back by finished jobs reach the
        // page.
        deliverPostedEvents();
        RatingsTransferController::jobPool().waitForDone();
        drainBackgroundWork();
        deliverPostedEvents();
    }

    // Runs a send to its end, whether it succeeds or fails; callers check the outcome themselves.
    // The argument false means send to Lightroom, while true means export to a chosen folder.
    void send()
    {
        auto done = page->startTransfer(false);
        ASSERT_TRUE(waitForFuture(done));
        ASSERT_FALSE(page->working());
    }

    QStringList texts() const { return shownTexts(window.get()); }
    // Lines added to a shown page are shown from the event loop, so a line
    // the page has just built may take a turn of it to appear.
    void expectShown(const QString &text) const
    {
        EXPECT_TRUE(waitUntil([&] { return texts().contains(text); })) << "missing: " << text.toStdString();
    }
    // Looks once and does not wait, so call it only after something has shown that the page is up
    // to date, such as an expectShown() for the line that replaces this text.
    void expectNotShown(const QString &text) const
    {
        EXPECT_FALSE(texts().contains(text)) << "unexpected: " << text.toStdString();
    }
    QStringList redLines() const
    {
        QStringList lines;
        for (QLabel *line : page->messageLines())
            lines << line->text();
        return lines;
    }

    // Saves two files per call: the name "sent" gives lightroom-transfer-sent-light.png and
    // lightroom-transfer-sent-dark.png. The same name used in two tests would overwrite the
    // earlier pictures.
    void screenshots(const QString &name)
    {
        for (auto appearance : {QMPalette::Appearance::light, QMPalette::Appearance::dark}) {
            QApplication::setPalette(QMPalette::palette(appearance));
            // The palette change reaches the widgets through events, so these are delivered before
            // the window is grabbed.
            deliverPostedEvents();
            const QPixmap shot = window->grab();
            ASSERT_FALSE(shot.isNull());
            QDir().mkpath(QStringLiteral(QUILLMERE_SCREENSHOT_DIR));
            EXPECT_TRUE(shot.save(QStringLiteral(QUILLMERE_SCREENSHOT_DIR "/lightroom-transfer-%1-%2.png")
                                      .arg(name,
                                           appearance == QMPalette::Appearance::dark ? QStringLiteral("dark")
                                                                                     : QStringLiteral("light"))));
        }
        QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light));
        deliverPostedEvents();
    }

    // Declaration order matters from here on: members are initialised from top to bottom, and
    // exports takes its path from shoot, then chosenFolder copies exports.
    UIEnvironment env;
    HandoffShoot shoot;
    std::unique_ptr<AppState> state;
    std::unique_ptr<AppStateRatingsTransferHost> host;
    RecordingLauncher launcher;
    QStringList openedWindows;
    std::vector<fs::path> revealed;
    int folderPrompts = 0;
    fs::path exports = shoot.dir() / "exports";
    std::optional<fs::path> chosenFolder = exports;
    std::unique_ptr<QWidget> window;
    // Not owned: the window deletes the page. Null until showPage() runs.
    RatingsTransferView *page = nullptr;
};

TEST_F(TransferPageTest, FreshPageWithLightroomNotInstalled)
{
    shoot.rate("DSC_0100.jpg", 4);
    showPage();
    expectShown(QStringLiteral("1 · Send your stars"));
    expectShown(QStringLiteral("No XMP sync needed"));
    expectShown(QStringLiteral("Send Ratings to Lightroom"));
    expectShown(QStringLiteral("2 · Apply in Lightroom"));
    EXPECT_TRUE(page->statusBlock()->isHidden());
    EXPECT_TRUE(page->messageLines().isEmpty());
    EXPECT_TRUE(page->recoveryView()->isHidden());
    EXPECT_FALSE(page->fileTransferGroup()->isExpanded());
    EXPECT_FALSE(page->zeroStarSwitch()->isChecked());
    EXPECT_FALSE(page->cancelButton()->isVisible());

    // Refreshing a never-sent shoot changes nothing, and creates nothing.
    ASSERT_TRUE(waitForFuture(page->refreshStatus()));
    EXPECT_TRUE(page->statusBlock()->isHidden());
    // The support folder is still absent after two status reads, the one in showPage() and the
    // explicit one, so reading must not create it.
    EXPECT_FALSE(fs::exists(shoot.support()));

    const QString notFound = QStringLiteral("Lightroom Classic was not found. Open or install it manually; cloud "
                                            "Lightroom cannot use this plug-in.");
    page->openLightroomButton()->click();
    EXPECT_EQ(redLines(), QStringList{notFound});
    // The second press must replace the message, not add a copy, so the list still holds exactly
    // one line.
    page->openLightroomButton()->click();
    EXPECT_EQ(redLines(), QStringList{notFound});
    EXPECT_TRUE(launcher.opened.empty());

    page->setupButton()->click();
    EXPECT_EQ(openedWindows, QStringList{QStringLiteral("lightroom-plugin-setup")});

    // Nothing sent yet: the file manager is shown Application Support itself.
    page->showFolderButton()->click();
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed[0], shoot.support());
    screenshots(QStringLiteral("not-installed"));
}

TEST_F(TransferPageTest, InstalledLightroomOpensOrSaysWhyNot)
{
    showPage();
    // Set after the page was built, so the test passes only if the page looks Lightroom up at the
    // press and not once at construction.
    launcher.installed = "/opt/Lightroom Classic";
    page->openLightroomButton()->click();
    EXPECT_EQ(launcher.opened, std::vector<fs::path>{"/opt/Lightroom Classic"});
    EXPECT_TRUE(redLines().isEmpty());
    // The lookup still succeeds, but the launcher now reports a reason, which the page puts after
    // its own prefix.
    launcher.openFailure = QStringLiteral("It would not start.");
    page->openLightroomButton()->click();
    EXPECT_EQ(redLines(), QStringList{QStringLiteral("Could not open Lightroom Classic: It would not start.")});
}

TEST_F(TransferPageTest, SendShowsTheSnapshotThenTheReceipt)
{
    shoot.rate("Ceremony/DSC_0001.jpg", 5);
    shoot.rate("DSC_0100.jpg", 3);
    showPage();
    // Connected after showPage() has settled, so the list holds only the changes made by the send
    // that follows.
    std::vector<qint64> counts;
    QObject::connect(state.get(), &AppState::coreCatalogWorkCountChanged, state.get(),
                     [&] { counts.push_back(state->coreCatalogWorkCount()); });
    send();
    // One unit held from the start to the end of the transfer.
    EXPECT_EQ(counts, (std::vector<qint64>{1, 0}));
    EXPECT_FALSE(page->handoffSendFailed());
    ASSERT_TRUE(page->handoffStatus() && page->handoffStatus()->snapshot);
    // A copy, because the refresh below replaces the page's status and a reference into it would
    // not survive.
    const RatingsHandoff::Snapshot snapshot = *page->handoffStatus()->snapshot;
    EXPECT_FALSE(page->statusBlock()->isHidden());
    EXPECT_TRUE(page->messageLines().isEmpty());
    expectShown(QStringLiteral("Last sent: 2 ratings · ")
                + RatingsTransferView::formattedDate(snapshot.document.createdAt));
    expectShown(QStringLiteral("Ready for Lightroom. No import receipt received for this snapshot yet."));
    EXPECT_TRUE(fs::exists(snapshot.directory / "transfer.json"));

    // Sent once: the file manager is shown the handoff folder.
    page->showFolderButton()->click();
    EXPECT_EQ(revealed.back(), RatingsHandoff::handoffFolder(shoot.support()));
    screenshots(QStringLiteral("sent"));

    // The plug-in reports back.
    const std::string channel = snapshot.directory.filename().native();
    // A receipt as the plug-in would write it, tied to this snapshot by channel, export ID and
    // digest. The counts agree with the two rated photos: 1 applied + 1 already matching + 0
    // skipped = 2 in total. It is completed 60 seconds after the snapshot was created.
    nlohmann::json receipt = {{"format", "com.quillmere.ratings.receipt"},
                              {"version", 1},
                              {"channelID", channel},
                              {"exportID", snapshot.document.exportID},
                              {"transferDigest", snapshot.digest},
                              {"sequence", 1},
                              {"catalogueID", std::string(64, 'e')},
                              {"catalogueName", "Lightroom Catalog 2025"},
                              {"completedAt", snapshot.document.createdAt + 60},
                              {"operation", "import"},
                              {"applied", 1},
                              {"skipped", 0},
                              {"alreadyMatching", 1},
                              {"total", 2}};
    writeFile(snapshot.directory / "receipts" / "receipt-1.json", receipt.dump());
    page->refreshButton()->click();
    // A click returns no future, so the test waits for the result itself: a status that holds at
    // least one receipt.
    ASSERT_TRUE(waitUntil([&] { return page->handoffStatus() && !page->handoffStatus()->receipts.empty(); }));
    expectShown(QStringLiteral("Lightroom Catalog 2025 · Last import: 1 applied, 1 already matching, 0 skipped · ")
                + RatingsTransferView::formattedDate(snapshot.document.createdAt + 60));
    expectNotShown(QStringLiteral("Ready for Lightroom. No import receipt received for this snapshot yet."));
    screenshots(QStringLiteral("receipt"));
}

// Calls the page's static formatting functions on hand-made values, so no window is shown and no
// catalogue is read.
TEST_F(TransferPageTest, ReceiptLinesWriteTheirCountsWithoutGrouping)
{
    RatingsHandoff::Receipt receipt;
    receipt.catalogueName = "Main";
    receipt.completedAt = 800'000'000;
    // The operation selects the wording: for an undo, applied is written as "restored" and skipped
    // as "left unchanged", with no figure for already matching.
    receipt.operation = "undo";
    receipt.applied = 3;
    receipt.skipped = 1;
    EXPECT_EQ(RatingsTransferView::receiptLine(receipt),
              QStringLiteral("Main · Undo reported: 3 restored, 1 left unchanged · ")
                  + RatingsTransferView::formattedDate(800'000'000));
    // The same receipt is reused, so skipped is still 1 in the expected line. The 1200 must appear
    // without a thousands separator.
    receipt.operation = "import";
    receipt.applied = 1200;
    receipt.alreadyMatching = 5;
    EXPECT_TRUE(RatingsTransferView::receiptLine(receipt).startsWith(
        QStringLiteral("Main · Last import: 1200 applied, 5 already matching, 1 skipped · ")));

    RatingsHandoff::Snapshot snapshot;
    // Only the number of entries matters here, so they stay default-built. Unlike the receipt
    // line, this one groups its digits: 1234 becomes "1,234".
    snapshot.document.entries.resize(1234);
    snapshot.document.createdAt = 800'000'000;
    EXPECT_TRUE(RatingsTransferView::lastSentLine(snapshot).startsWith(QStringLiteral("Last sent: 1,234 ratings · ")));
    // 2026-05-09 UTC; the time follows the local zone, the date's style is fixed.
    EXPECT_TRUE(RatingsTransferView::formattedDate(800'000'000).contains(QStringLiteral("2026")));
}

TEST_F(TransferPageTest, FailedSendShowsTheRecoveryPanelAndExportWorks)
{
    // The only rating is zero stars, and zeros are left out by default, so the send finds nothing
    // to export and fails.
    shoot.rate("DSC_0100.jpg", 0);
    showPage();
    send();
    EXPECT_EQ(redLines(),
              QStringList{QStringLiteral(
                  "Could not send ratings: No stars to export. Rate some photos first, or include reviewed "
                  "zero-star photos if you intend to clear their Lightroom ratings.")});
    EXPECT_TRUE(page->handoffSendFailed());
    EXPECT_FALSE(page->recoveryView()->isHidden());
    EXPECT_EQ(state->coreCatalogWorkCount(), 0);
    // The send gives up before it writes anything, so not even the support folder appears.
    EXPECT_FALSE(fs::exists(shoot.support()));
    screenshots(QStringLiteral("send-failed"));

    // With zero stars asked for, the recovery panel's export writes the file.
    page->zeroStarSwitch()->click();
    EXPECT_TRUE(page->includeZeros());
    page->recoveryView()->exportButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !page->working(); }));
    deliverPostedEvents();
    EXPECT_EQ(folderPrompts, 1);
    ASSERT_TRUE(page->exportedPath());
    // Exactly one file, the one the page names, so an export must leave no temporary files beside
    // it.
    EXPECT_EQ(treeOf(exports), std::vector<std::string>{page->exportedPath()->filename().native()});
    expectShown(QStringLiteral("Show exported file in file manager"));
    page->revealExportButton()->click();
    EXPECT_EQ(revealed.back(), *page->exportedPath());
    // The message of the failed send is gone after the export, although the failure flag checked
    // next is still set.
    EXPECT_TRUE(page->messageLines().isEmpty());
    // The earlier send failure stays until a send succeeds.
    EXPECT_TRUE(page->handoffSendFailed());
    screenshots(QStringLiteral("exported"));

    // A later failed send hides the block again: starting cleared it.
    page->zeroStarSwitch()->click();
    send();
    EXPECT_FALSE(page->exportedPath());
    // isHidden() tells only whether the button itself was hidden; the second check accepts a
    // button that is out of sight because something around it is hidden.
    EXPECT_TRUE(page->revealExportButton()->isHidden() || !isShown(page->revealExportButton(), window.get()));
}

TEST_F(TransferPageTest, DismissedFolderChoiceStartsNothing)
{
    shoot.rate("DSC_0100.jpg", 2);
    // Emptied before the export, so the prompt is answered as if the user had dismissed it.
    chosenFolder.reset();
    showPage();
    std::vector<qint64> counts;
    QObject::connect(state.get(), &AppState::coreCatalogWorkCountChanged, state.get(),
                     [&] { counts.push_back(state->coreCatalogWorkCount()); });
    ASSERT_TRUE(waitForFuture(page->startTransfer(true)));
    EXPECT_EQ(folderPrompts, 1);
    // No count change at all, not even a 1 followed by a 0: the page must ask for the folder
    // before it takes a unit of catalogue work.
    EXPECT_TRUE(counts.empty());
    // Dismissing the dialog is a choice, not an error, so no export error is set.
    EXPECT_FALSE(page->exportError());
    EXPECT_TRUE(treeOf(exports).empty());
}

TEST_F(TransferPageTest, BlockedPageStartsNothingButStillRefreshes)
{
    shoot.rate("DSC_0100.jpg", 2);
    showPage(true);
    EXPECT_FALSE(page->sendButton()->isEnabled());
    EXPECT_FALSE(page->exportButton()->isEnabled());
    EXPECT_FALSE(page->zeroStarSwitch()->isEnabled());
    EXPECT_TRUE(page->refreshButton()->isEnabled());
    EXPECT_TRUE(page->openLightroomButton()->isEnabled());
    EXPECT_TRUE(page->showFolderButton()->isEnabled());
    // A refused transfer still returns a future that finishes, so callers can wait on it in every
    // case. The prompt count of 0 shows that the refusal comes before the folder is asked for.
    ASSERT_TRUE(waitForFuture(page->startTransfer(true)));
    EXPECT_EQ(folderPrompts, 0);
    ASSERT_TRUE(waitForFuture(page->startTransfer(false)));
    EXPECT_FALSE(fs::exists(shoot.support()));

    // The application busy otherwise refuses too, silently.
    page->setBlocked(false);
    // Holds the catalogue work as another part of the application would, until end() is called.
    // The transfer cannot get a unit of its own meanwhile and has to finish without writing.
    CatalogueWorkTicket work = state->catalogueWork().tryBegin();
    ASSERT_TRUE(work);
    ASSERT_TRUE(waitForFuture(page->startTransfer(false)));
    EXPECT_FALSE(fs::exists(shoot.support()));
    EXPECT_FALSE(page->exportError());
    work.end();
}

TEST_F(TransferPageTest, WhileATransferRunsOnlySafeControlsAreEnabled)
{
    shoot.rate("DSC_0100.jpg", 2);
    showPage();
    // The catalogue's writer is kept busy, so the transfer waits for its
    // first read until released.
    std::promise<void> release;
    // A shared future can be copied into the writer's job, which a plain future cannot. If an
    // assertion ends the test early, destroying the promise also ends the wait, so the writer is
    // not stuck.
    std::shared_future<void> released = release.get_future().share();
    auto blocker = shoot.db().dbWriter().writeAsync([released](CatalogueConnection &) { released.wait(); });
    auto done = page->startTransfer(false);
    // Checked with no event loop turn in between: the page must count as working as soon as
    // startTransfer() returns.
    EXPECT_TRUE(page->working());
    EXPECT_FALSE(page->sendButton()->isEnabled());
    EXPECT_FALSE(page->exportButton()->isEnabled());
    EXPECT_FALSE(page->zeroStarSwitch()->isEnabled());
    EXPECT_FALSE(page->refreshButton()->isEnabled());
    EXPECT_TRUE(page->openLightroomButton()->isEnabled());
    EXPECT_TRUE(page->setupButton()->isEnabled());
    EXPECT_TRUE(page->showFolderButton()->isEnabled());
    EXPECT_TRUE(page->cancelButton()->isVisible());
    EXPECT_EQ(state->coreCatalogWorkCount(), 1);
    // A second press starts nothing more.
    ASSERT_TRUE(waitForFuture(page->startTransfer(false)));
    EXPECT_EQ(state->coreCatalogWorkCount(), 1);
    screenshots(QStringLiteral("sending"));

    // Cancelled before the writer is released, so the request is already in place when the
    // transfer gets its first read. The other order would let the send finish first on a fast
    // machine.
    page->cancelButton()->click();
    release.set_value();
    ASSERT_TRUE(waitForFuture(done));
    blocker.waitForFinished();
    EXPECT_FALSE(page->working());
    EXPECT_EQ(state->coreCatalogWorkCount(), 0);
    EXPECT_EQ(redLines(), QStringList{QStringLiteral("Send cancelled. Your ratings and XMP files are unchanged.")});
    // A cancelled send shows a line but does not count as a failure, so the recovery panel stays
    // hidden.
    EXPECT_FALSE(page->handoffSendFailed());
    EXPECT_TRUE(page->recoveryView()->isHidden());
    EXPECT_FALSE(fs::exists(shoot.support()));
}

TEST_F(TransferPageTest, ClosedProjectDropsTheOutcomeButReleasesTheWork)
{
    shoot.rate("DSC_0100.jpg", 2);
    showPage();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto blocker = shoot.db().dbWriter().writeAsync([released](CatalogueConnection &) { released.wait(); });
    auto done = page->startTransfer(false);
    // Set while the transfer is still waiting for the writer, so the project is certain to be
    // closing when the outcome arrives.
    state->setIsClosingProject(true);
    release.set_value();
    ASSERT_TRUE(waitForFuture(done));
    blocker.waitForFinished();
    EXPECT_EQ(state->coreCatalogWorkCount(), 0);
    // Sent, but not published on the page.
    EXPECT_FALSE(page->handoffStatus() && page->handoffStatus()->snapshot);
    EXPECT_TRUE(fs::exists(RatingsHandoff::handoffFolder(shoot.support())));
    state->setIsClosingProject(false);
}

TEST_F(TransferPageTest, FailedStatusReadShowsItsReasonAndTheRecoveryPanel)
{
    shoot.rate("DSC_0100.jpg", 2);
    showPage();
    send();
    ASSERT_TRUE(page->handoffStatus() && page->handoffStatus()->snapshot);
    const fs::path transfer = page->handoffStatus()->snapshot->directory / "transfer.json";
    fs::remove(transfer);
    // An empty file is there but cannot be parsed, which makes the read fail. A missing
    // transfer.json is a different case: it reads as a channel without a snapshot, with no error.
    writeFile(transfer, "");
    ASSERT_TRUE(waitForFuture(page->refreshStatus()));
    ASSERT_TRUE(page->statusError());
    EXPECT_TRUE(page->statusError()->startsWith(QStringLiteral("Could not read the Lightroom handoff status: ")));
    // The status from the earlier good read is dropped, so the page does not show old figures
    // beside the error.
    EXPECT_FALSE(page->handoffStatus());
    EXPECT_TRUE(page->statusBlock()->isHidden());
    EXPECT_FALSE(page->recoveryView()->isHidden());
}

TEST_F(TransferPageTest, ReadStillRunningWhenThePageGoesAwayIsDropped)
{
    shoot.rate("DSC_0100.jpg", 2);
    showPage();
    send();
    ASSERT_TRUE(page->handoffStatus() && page->handoffStatus()->snapshot);
    // With the file gone, a read gives a status without a snapshot. That differs from what the
    // page holds now, so the checks below can tell whether a result was published.
    fs::remove(page->handoffStatus()->snapshot->directory / "transfer.json");
    const auto read = page->refreshStatus();
    // Hidden right after the read starts, before the event loop has had a turn to hand its result
    // to the page.
    window->hide();
    ASSERT_TRUE(waitForFuture(read));
    // The empty channel it found is not published.
    EXPECT_TRUE(page->handoffStatus() && page->handoffStatus()->snapshot);

    // Back on screen it reads again.
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(waitUntil([&] { return page->handoffStatus() && !page->handoffStatus()->snapshot; }));
}

TEST_F(TransferPageTest, AnotherProjectGivesAFreshReadAndDropsMessages)
{
    shoot.rate("DSC_0100.jpg", 0);
    showPage();
    send();
    ASSERT_FALSE(redLines().isEmpty());
    ProjectRecord other = shoot.project();
    // A copy of the project with only its ID changed, so the ID alone must make the page treat it
    // as another project.
    other.id = "00000000-0000-4000-8000-000000000000";
    state->setProject(other);
    // The change of project returns no future, so all jobs are run out before the page is checked.
    settleJobs();
    EXPECT_TRUE(redLines().isEmpty());
    EXPECT_FALSE(page->handoffSendFailed());
    EXPECT_TRUE(page->recoveryView()->isHidden());
}

} // namespace
} // namespace quillmere
