/*
 * Checks the scan page in two ways. One group of tests puts hand-made progress records into an
 * AppState and reads back the page's section, buttons and label texts, so no scan runs and no
 * photographs are needed. The other group writes small real shoots to a temporary folder, opens
 * them and lets the page drive the scan service, turning the event loop until the service stops.
 * In both, the page is built on the same state that the test changes, so each assertion after a
 * change also checks that the page followed it.
 */
#include "scanning/ScanView.h"

#include "ScanTestSupport.h"
#include "design/QMMetric.h"
#include "files/CancelToken.h"
#include "projects/ProjectOpeningFlow.h"
#include "projects/ProjectService.h"
#include "storage/CleanupService.h"

#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QPushButton>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::OpenedShoot;
using testing::TempDir;

// Fixture for the tests on hand-made records. It has an AppState with a root path but no opened
// project or database, which is enough as long as no test here starts a scan.
class ScanViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The widget application has to exist before the first QWidget is constructed, and view()
        // constructs one.
        testing::widgetApplication();
        // Number grouping follows the default locale, so it is pinned here; under another one
        // 12345 might not read "12,345" on the finished page.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        registry = std::make_unique<TempDir>("view-registry");
        state = std::make_unique<AppState>(
            ProjectStorageRegistry(QString::fromStdString((registry->path() / "projects.json").string())));
        // The tests use this path only as text: the page shows its last part, "Wedding", and the
        // whole path.
        state->setRootPath(std::filesystem::path("/shoots/Wedding"));
    }

    // Built on first use, so a test can set the state beforehand and check what a new page picks
    // up from it. Later calls return the same page, which then has to follow changes of the state.
    ScanView &view()
    {
        if (!m_view)
            m_view = std::make_unique<ScanView>(state->scanPageHost(), state->scanService());
        return *m_view;
    }

    // Every text the page shows, full paths included.
    QStringList texts()
    {
        QStringList all;
        for (QLabel *l : view().findChildren<QLabel *>()) {
            // isHidden() asks about the label's own flag. isVisible() would be false for every
            // label, because the tests of this fixture do not show the page. A label inside a
            // hidden container is still counted.
            if (l->isHidden())
                continue;
            // A label with a "fullText" property is read by that property instead of its text, so
            // a path can be compared whole whatever the label displays.
            const QVariant full = l->property("fullText");
            all << (full.isValid() ? full.toString() : l->text());
        }
        return all;
    }
    // Compares whole label texts, not parts of them: "Wedding" is not satisfied by a label reading
    // "/shoots/Wedding".
    bool shows(const QString &text) { return texts().contains(text); }

    // A record of a completed run in which every found photograph was processed. The other counts,
    // the warnings and the error keep their defaults, so a test sets only what it is about.
    ScanProgress finished(qint64 found)
    {
        ScanProgress p;
        p.operationID = QUuid::createUuid();
        p.didFinish = true;
        p.totalFound = found;
        p.processed = found;
        return p;
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // page goes before the state and service it was built on, and the registry's folder goes last.
    std::unique_ptr<TempDir> registry;
    std::unique_ptr<AppState> state;
    std::unique_ptr<ScanView> m_view;
};

// Makes numbered issues of one kind, counted from 0: a count of 2 gives f0 with "problem 0" and f1
// with "problem 1".
std::vector<ScanIssue> issues(int count, ScanIssue::Kind kind)
{
    std::vector<ScanIssue> list;
    for (int i = 0; i < count; ++i)
        list.push_back(
            ScanIssue{QStringLiteral("/shoots/Wedding/f%1").arg(i), QStringLiteral("problem %1").arg(i), kind});
    return list;
}

TEST_F(ScanViewTest, AFreshRecordShowsTheReadySectionAndOffersAScan)
{
    EXPECT_EQ(view().section(), ScanView::Section::ready);
    EXPECT_EQ(view().scanButton()->text(), QStringLiteral("Scan Folder"));
    EXPECT_TRUE(view().scanButton()->isEnabled());
    EXPECT_TRUE(view().cancelButton()->isHidden());
    EXPECT_TRUE(view().buildPreviewsButton()->isHidden());
    EXPECT_TRUE(shows(QStringLiteral("Ready to find your photographs")));
    EXPECT_TRUE(shows(QStringLiteral("Wedding")));
    EXPECT_TRUE(shows(QStringLiteral("/shoots/Wedding")));
    EXPECT_TRUE(shows(QStringLiteral("Your originals are in safe hands")));

    // The page already exists here, so losing the root path has to remove the folder row and
    // disable the button on the live page.
    state->setRootPath(std::nullopt);
    EXPECT_EQ(view().folderRow(), nullptr);
    EXPECT_FALSE(view().scanButton()->isEnabled());
}

// Turns each kind of work on and off alone against the same finished record. Build Previews is
// checked only for staying on the page, not for being enabled.
TEST_F(ScanViewTest, TheScanButtonIsDisabledWhileAnyWorkRunsButBuildPreviewsStaysAvailable)
{
    state->setScanProgress(finished(3));
    EXPECT_TRUE(view().scanButton()->isEnabled());
    EXPECT_EQ(view().scanButton()->text(), QStringLiteral("Re-scan"));
    EXPECT_FALSE(view().buildPreviewsButton()->isHidden());

    // Kept outside the lambdas because the ticket taken by the "on" call has to be there for the
    // "off" call to end. The two entries that use it run one after the other, so one variable
    // serves both.
    CatalogueWorkTicket work;
    const std::vector<std::pair<const char *, std::function<void(bool)>>> busy = {
        {"preview run",
         [&](bool on) {
             PreviewProgress p;
             p.isRunning = on;
             state->setPreviewProgress(p);
         }},
        {"sync",
         [&](bool on) {
             // This entry takes a ticket of the sidecar kind, the later one a ticket of the
             // default kind; either has to disable the button.
             if (on)
                 work = state->catalogueWork().tryBegin(WorkKind::sidecar);
             else
                 work.end();
         }},
        {"cleanup", [&](bool on) { state->cleanupService().setIsWorking(on); }},
        {"catalogue work",
         [&](bool on) {
             if (on)
                 work = state->catalogueWork().tryBegin();
             else
                 work.end();
         }},
        {"storage", [&](bool on) { state->setIsManagingStorage(on); }},
        {"closing", [&](bool on) { state->setIsClosingProject(on); }},
    };
    for (const auto &[name, set] : busy) {
        SCOPED_TRACE(name);
        set(true);
        EXPECT_FALSE(view().scanButton()->isEnabled());
        EXPECT_FALSE(view().buildPreviewsButton()->isHidden());
        set(false);
        // Shows that the work just ended was the only thing blocking, so nothing carries over into
        // the next entry.
        EXPECT_TRUE(view().scanButton()->isEnabled());
    }
}

TEST_F(ScanViewTest, ARunningScanShowsItsProgressAndACancelThatOnlySetsTheToken)
{
    ScanProgress running;
    running.operationID = QUuid::createUuid();
    running.isRunning = true;
    running.totalFound = 12345;
    running.currentPath = QStringLiteral("IMG_0042.CR3");
    state->setScanProgress(running);
    EXPECT_EQ(view().section(), ScanView::Section::progress);
    EXPECT_TRUE(shows(QStringLiteral("Scanning…")));
    // The running count is written without grouping, unlike the metric that shows the same number
    // as "12,345" after the scan.
    EXPECT_TRUE(shows(QStringLiteral("Photographs found: 12345")));
    EXPECT_TRUE(shows(QStringLiteral("Folders scanned: 1"))) << "the shoot folder, being walked";
    EXPECT_TRUE(shows(QStringLiteral("Existing XMP sidecars: 0")));
    EXPECT_TRUE(shows(QStringLiteral("Current: IMG_0042.CR3")));
    EXPECT_FALSE(view().scanButton()->isEnabled());
    EXPECT_TRUE(view().buildPreviewsButton()->isHidden());
    ASSERT_FALSE(view().cancelButton()->isHidden());

    view().cancelButton()->click();
    EXPECT_TRUE(state->scanService().cancelToken().isCancelled());
    EXPECT_EQ(view().section(), ScanView::Section::progress); // until the service reports the end
    // The click set the service's own token and no scan is running here, so the test puts it back
    // by hand.
    state->scanService().cancelToken().reset();

    running.currentPath.clear();
    state->setScanProgress(running);
    // With no current path the whole line has to go. A bare prefix left behind would match this
    // text exactly.
    EXPECT_FALSE(shows(QStringLiteral("Current: ")));
}

TEST_F(ScanViewTest, AFinishedScanShowsMetricsWithGroupingAndTheDetailsThatApply)
{
    ScanProgress p = finished(12345);
    p.foldersScanned = 3; // below the shoot folder
    state->setScanProgress(p);
    ASSERT_EQ(view().section(), ScanView::Section::results);
    QStringList values;
    for (QMMetric *metric : view().findChildren<QMMetric *>())
        values << metric->valueText()->text();
    // Photographs first, then folders. The record counts 3 folders below the shoot folder and the
    // page adds the shoot folder itself, which gives 4.
    EXPECT_EQ(values, (QStringList{QStringLiteral("12,345"), QStringLiteral("4")}));
    for (const char *always : {"Existing XMP files", "Existing ratings imported", "Unsupported files ignored"})
        EXPECT_TRUE(shows(QString::fromUtf8(always))) << always;
    // These four rows depend on their counts: at zero they are left out, while the three rows
    // above stay even at zero.
    for (const char *absent : {"Standalone JPEG photographs", "RAW+JPEG pairs detected",
                               "Files changed since last scan", "Previously scanned files now missing"})
        EXPECT_FALSE(shows(QString::fromUtf8(absent))) << absent;
    EXPECT_EQ(view().findChild<QWidget *>(QStringLiteral("scanWarnings")), nullptr);

    p.jpegCount = 2;
    p.jpegCompanionCount = 4;
    p.changedSinceLastScanCount = 1234;
    p.missingSinceLastScanCount = 5;
    state->setScanProgress(p);
    // The same record with the four counts above zero brings the rows in. The detail value 1234 is
    // not grouped, though the metrics are.
    for (const char *present : {"Standalone JPEG photographs", "RAW+JPEG pairs detected",
                                "Files changed since last scan", "Previously scanned files now missing", "1234"})
        EXPECT_TRUE(shows(QString::fromUtf8(present))) << present;

    view().buildPreviewsButton()->click();
    EXPECT_EQ(state->workflowStep(), WorkflowStep::generate);
    EXPECT_FALSE(state->scanProgress().isRunning);
}

// A scan that found nothing but has a warning goes to the results, because the empty section would
// hide that part of the folder may not have been read.
TEST_F(ScanViewTest, NothingFoundShowsTheNoPhotographsSectionUnlessThereWereWarnings)
{
    state->setScanProgress(finished(0));
    EXPECT_EQ(view().section(), ScanView::Section::noPhotographs);
    EXPECT_EQ(view().scanButton()->text(), QStringLiteral("Re-scan"));
    EXPECT_TRUE(view().buildPreviewsButton()->isHidden());
    EXPECT_TRUE(shows(QStringLiteral("No supported photographs found")));
    EXPECT_TRUE(shows(QStringLiteral("You can also add photographs to this folder and choose Re-scan.")));

    ScanProgress withWarnings = finished(0);
    withWarnings.warnings = issues(1, ScanIssue::Kind::walk);
    state->setScanProgress(withWarnings);
    EXPECT_EQ(view().section(), ScanView::Section::results);
    EXPECT_EQ(view().findChildren<QMMetric *>().size(), 2);
    EXPECT_TRUE(shows(QStringLiteral("The details")));
    EXPECT_TRUE(shows(QStringLiteral("Scan incomplete — existing files were not marked missing")));
}

TEST_F(ScanViewTest, TheIncompleteScanHeadingNeedsAnIssueOfTheWalkItself)
{
    ScanProgress ratingsOnly = finished(4);
    ratingsOnly.warnings = issues(2, ScanIssue::Kind::ratingImport);
    state->setScanProgress(ratingsOnly);
    EXPECT_FALSE(shows(QStringLiteral("Scan incomplete — existing files were not marked missing")));
    EXPECT_FALSE(shows(QStringLiteral("Some folders or files could not be read. Fix access and re-scan before relying "
                                      "on missing-file results.")));
    EXPECT_TRUE(shows(QStringLiteral("Some existing ratings were not imported")));
    EXPECT_TRUE(shows(QStringLiteral("problem 1")));

    ScanProgress both = ratingsOnly;
    // One walk issue among the rating issues is enough to bring up the incomplete heading.
    both.warnings.push_back(issues(1, ScanIssue::Kind::walk).front());
    state->setScanProgress(both);
    EXPECT_TRUE(shows(QStringLiteral("Scan incomplete — existing files were not marked missing")));
    EXPECT_TRUE(shows(QStringLiteral("Some folders or files could not be read. Fix access and re-scan before relying "
                                     "on missing-file results.")));
}

// Fixes which heading wins when kinds are mixed: a walk issue goes before skipped items, and
// skipped items go before rating imports.
TEST_F(ScanViewTest, SkippedItemsHaveAHeadingOfTheirOwnUnlessTheWalkMissedSomething)
{
    ScanProgress skipped = finished(3);
    skipped.warnings = issues(1, ScanIssue::Kind::skipped);
    skipped.warnings.push_back(issues(1, ScanIssue::Kind::ratingImport).front());
    state->setScanProgress(skipped);
    EXPECT_TRUE(shows(QStringLiteral("Some items were skipped")));
    EXPECT_TRUE(shows(QStringLiteral("Their names are not valid UTF-8. Rename them and re-scan to include them.")));
    EXPECT_FALSE(shows(QStringLiteral("Scan incomplete — existing files were not marked missing")));
    EXPECT_FALSE(shows(QStringLiteral("Some existing ratings were not imported")));

    ScanProgress alsoUnread = skipped;
    alsoUnread.warnings.push_back(issues(1, ScanIssue::Kind::walk).front());
    state->setScanProgress(alsoUnread);
    EXPECT_TRUE(shows(QStringLiteral("Scan incomplete — existing files were not marked missing")));
    EXPECT_FALSE(shows(QStringLiteral("Some items were skipped")));
}

// One page takes all three counts in turn. With 7 issues f0 to f4 are listed and 2 are left over;
// with 5 the list is exactly full and has no overflow line; with 0 nothing is listed.
TEST_F(ScanViewTest, ShowsTheFirstFiveWarningsAndCountsTheRest)
{
    for (const auto &[count, overflow] :
         std::vector<std::pair<int, QString>>{{7, QStringLiteral("…and 2 more")}, {5, QString()}, {0, QString()}}) {
        SCOPED_TRACE(count);
        ScanProgress p = finished(1);
        p.warnings = issues(count, ScanIssue::Kind::walk);
        state->setScanProgress(p);
        // findChildren() also returns hidden widgets, so the rows of the previous count must be
        // gone from the page, not just hidden.
        EXPECT_EQ(view().findChildren<QWidget *>(QStringLiteral("scanIssue")).size(), std::min(count, 5));
        auto *more = view().findChild<QLabel *>(QStringLiteral("scanWarningsOverflow"));
        // A missing overflow label is read as empty text, which is what the counts of 5 and 0
        // expect.
        EXPECT_EQ(more ? more->text() : QString(), overflow);
        if (count > 0) {
            EXPECT_TRUE(shows(QStringLiteral("/shoots/Wedding/f4")));
            EXPECT_FALSE(shows(QStringLiteral("/shoots/Wedding/f5")));
        }
    }
}

TEST_F(ScanViewTest, AFailedScanShowsItsSentenceInTheResults)
{
    ScanProgress cancelled;
    cancelled.operationID = QUuid::createUuid();
    cancelled.error = QStringLiteral("Scan cancelled.");
    state->setScanProgress(cancelled);
    EXPECT_EQ(view().section(), ScanView::Section::results);
    auto *error = view().findChild<QLabel *>(QStringLiteral("scanError"));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(), QStringLiteral("Scan cancelled."));
    // This record is not finished, so its found count decides the label: 0 keeps "Scan Folder",
    // and 3 below turns it into "Re-scan". A finished record reads "Re-scan" even with 0 found.
    EXPECT_EQ(view().scanButton()->text(), QStringLiteral("Scan Folder"));
    cancelled.totalFound = 3;
    state->setScanProgress(cancelled);
    EXPECT_EQ(view().scanButton()->text(), QStringLiteral("Re-scan"));
}

// Fixture for the tests on real shoots. Each test declares its folder, then the shoot, then the
// page, so they are destroyed in the opposite order and the page does not outlive the state it
// uses.
class ScanViewShootTest : public ::testing::Test {
protected:
    void SetUp() override { testing::widgetApplication(); }
};

TEST_F(ScanViewShootTest, ShowingThePageOfAFreshShootScansItOnceByItself)
{
    TempDir dir("view-auto");
    testing::writeDNG(dir / "IMG_1.DNG", 1);
    testing::writeJPEG(dir / "solo.jpg", std::nullopt, 2);
    OpenedShoot shoot(dir.path());
    ScanView view(shoot.appState().scanPageHost(), shoot.service());
    view.show();
    // No events have been processed since show(), so the scan has to start within that call.
    EXPECT_TRUE(view.didAutoScan());
    EXPECT_TRUE(shoot.appState().scanProgress().isRunning);
    EXPECT_EQ(view.section(), ScanView::Section::progress);
    // Copied, not referenced, so that it can be compared with the record's id after the page is
    // shown again.
    const auto operation = shoot.appState().scanProgress().operationID;
    while (shoot.service().isRunning())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(view.section(), ScanView::Section::results);
    EXPECT_EQ(shoot.appState().scanProgress().totalFound, 2);
    // The photographs lie in the shoot folder itself: one folder scanned.
    const auto metricValues = [](const QWidget &page) {
        QStringList values;
        for (QMMetric *metric : page.findChildren<QMMetric *>())
            if (!metric->isHidden())
                values << metric->valueText()->text();
        return values;
    };
    EXPECT_EQ(metricValues(view), (QStringList{QStringLiteral("2"), QStringLiteral("1")}));

    view.hide();
    view.show();
    // Gives a scan started through a posted event the chance to show itself before the ids are
    // compared.
    testing::drainEvents();
    EXPECT_EQ(shoot.appState().scanProgress().operationID, operation);

    // A new page for a finished record does not scan again either.
    ScanView again(shoot.appState().scanPageHost(), shoot.service());
    again.show();
    EXPECT_FALSE(again.didAutoScan());
    EXPECT_FALSE(shoot.service().isRunning());
}

// A shoot changed on disk after its first scan: one JPEG deleted, the DNG
// rewritten, one JPEG added. The re-scan's page shows what changed and what
// went missing; reopening the shoot says so in its notice.
TEST_F(ScanViewShootTest, ARescanOfAChangedShootShowsTheChangedAndMissingCountsAndAReopenSaysSo)
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    TempDir dir("view-changed");
    testing::writeDNG(dir / "a" / "IMG_1.DNG", 1);
    testing::writeJPEG(dir / "solo.jpg", std::nullopt, 2);
    testing::writeJPEG(dir / "gone.jpg", std::nullopt, 3);
    OpenedShoot shoot(dir.path());
    ASSERT_TRUE(shoot.scan().didFinish);

    fs::remove(dir / "gone.jpg");
    // Going from seed 1 to seed 5 changes the width from 34 to 42 pixels and the model name too,
    // so the file under the same path gets another fingerprint.
    testing::writeDNG(dir / "a" / "IMG_1.DNG", 5);
    // Seed 4 makes this picture 28 pixels wide and the deleted one was 27, so it is not the same
    // picture under a new name.
    testing::writeJPEG(dir / "new.jpg", std::nullopt, 4);
    // Before any re-scan the opening's check counts all three.
    auto before = ProjectService::readiness(shoot.opened.root, shoot.opened.project, shoot.database(), CancelToken());
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->step, WorkflowStep::scan);
    EXPECT_EQ(before->message,
              QStringLiteral("Since your last scan: 1 new, 1 changed and 1 missing photographs. "
                             "Re-scan to update the catalogue; your saved ratings are preserved."));

    ScanView view(shoot.appState().scanPageHost(), shoot.service());
    view.show();
    EXPECT_FALSE(view.didAutoScan());
    view.scanButton()->click();
    // Waits for the record as well as the service, because the checks below read the record.
    while (shoot.service().isRunning() || shoot.appState().scanProgress().isRunning)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const ScanProgress &rescan = shoot.appState().scanProgress();
    EXPECT_TRUE(rescan.didFinish);
    // IMG_1.DNG, solo.jpg and new.jpg; the deleted JPEG counts as missing, not as found.
    EXPECT_EQ(rescan.totalFound, 3);
    EXPECT_EQ(rescan.changedSinceLastScanCount, 1);
    EXPECT_EQ(rescan.missingSinceLastScanCount, 1);
    EXPECT_EQ(view.section(), ScanView::Section::results);
    // The shoot folder and its folder "a".
    QStringList metrics;
    for (QMMetric *metric : view.findChildren<QMMetric *>())
        if (!metric->isHidden())
            metrics << metric->valueText()->text();
    EXPECT_EQ(metrics, (QStringList{QStringLiteral("3"), QStringLiteral("2")}));
    // Finds the value shown beside a row's title. It first looks in the parent's layout for the
    // nested row that holds the title and takes that row's last widget; failing that, it takes the
    // next label among the parent's children. An unknown title gives an empty string, which fails
    // the comparison.
    const auto rowValue = [&](const QString &title) -> QString {
        for (QLabel *label : view.findChildren<QLabel *>()) {
            if (label->isHidden() || label->text() != title)
                continue;
            const auto siblings = label->parentWidget()->findChildren<QLabel *>();
            // The value is the label after the title in the same row.
            const QLayout *layout = label->parentWidget()->layout();
            for (int i = 0; layout && i < layout->count(); ++i) {
                // layout() is null for items that are plain widgets or spacers, so those are
                // passed over.
                if (auto *row = layout->itemAt(i)->layout(); row && row->indexOf(label) >= 0) {
                    if (auto *value = qobject_cast<QLabel *>(row->itemAt(row->count() - 1)->widget()))
                        return value->text();
                }
            }
            for (int i = 0; i + 1 < siblings.size(); ++i)
                if (siblings[i] == label)
                    return siblings[i + 1]->text();
        }
        return {};
    };
    EXPECT_EQ(rowValue(QStringLiteral("Files changed since last scan")), QStringLiteral("1"));
    EXPECT_EQ(rowValue(QStringLiteral("Previously scanned files now missing")), QStringLiteral("1"));

    // The catalogue now holds the changed and the missing row; reopening the
    // shoot tells of both.
    (void)shoot.opened.database->close();
    // The first database is closed before the state drops the project, so reopen() has to find the
    // counts in what was stored.
    shoot.appState().resetProjectState();
    ASSERT_TRUE(ProjectService::reopen(dir.path(), shoot.appState().projectHost()).has_value());
    EXPECT_EQ(shoot.appState().workflowStep(), WorkflowStep::scan);
    // The new photograph is no longer counted, since the re-scan took it in; the changed and
    // missing ones are still reported.
    EXPECT_EQ(shoot.appState().projectOpenNotice(),
              QStringLiteral("Since your last scan: 0 new, 1 changed and 1 missing photographs. "
                             "Re-scan to update the catalogue; your saved ratings are preserved."));
    // The shoot's destructor closes only the database it was opened with, so the one now held by
    // the state is closed here.
    if (const auto &reopened = shoot.appState().database())
        (void)reopened->close();
}

TEST_F(ScanViewShootTest, AnAutomaticScanRefusedWhileStorageIsManagedIsNotTriedAgain)
{
    TempDir dir("view-refused");
    testing::writeDNG(dir / "IMG_1.DNG", 1);
    OpenedShoot shoot(dir.path());
    shoot.appState().setIsManagingStorage(true);
    ScanView view(shoot.appState().scanPageHost(), shoot.service());
    view.show();
    // The flag records the attempt, not a scan that ran. That is why showing the page again below,
    // with storage free, does not start one.
    EXPECT_TRUE(view.didAutoScan());
    EXPECT_FALSE(shoot.service().isRunning());
    EXPECT_EQ(view.section(), ScanView::Section::ready);
    EXPECT_FALSE(view.scanButton()->isEnabled());
    shoot.appState().setIsManagingStorage(false);
    view.hide();
    view.show();
    EXPECT_FALSE(shoot.service().isRunning());
    EXPECT_TRUE(view.scanButton()->isEnabled());

    // The refusal holds back only the automatic scan; the button still starts one.
    view.scanButton()->click();
    EXPECT_TRUE(shoot.service().isRunning());
    while (shoot.service().isRunning())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(shoot.appState().scanProgress().totalFound, 1);
}

} // namespace
} // namespace quillmere
