// The opening page: its derived texts for every stage, the bar, the clock,
// the stall notice and cancelling.

#include "projects/ProjectOpeningView.h"
#include "ui/UITestSupport.h"

#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillmere {
namespace {

using namespace quillmere::testing;

// Pins the wording and behaviour of the page shown while a project opens. The first tests call the
// view's text functions directly with hand-built progress records and explicit times, so neither a
// widget nor the real clock affects the result. The later ones build the page, feed it records
// through setProgress and read back its labels, bar and button. Both groups get their records from
// progressAt and measure from one fixed UTC instant, which keeps elapsed and stall times exact.
// Page tests move time by assigning the fixture's now, which the view reads through its injected
// clock.
const QDateTime startTime = QDateTime(QDate(2025, 6, 14), QTime(10, 0, 0), Qt::UTC);

// Unless told otherwise, the record was last updated at the moment it started. A later updatedAt
// separates the silence since the last update from the total elapsed time, which the stall tests
// rely on.
ProjectOpeningProgress progressAt(ProjectOpenStage stage, qint64 completed, std::optional<qint64> total,
                                  QString path = {}, bool cancelling = false, QDateTime updatedAt = startTime)
{
    return ProjectOpeningProgress(QUuid::createUuid(), QStringLiteral("/Volumes/Card/Wedding"), startTime, updatedAt,
                                  ProjectOpenUpdate{stage, completed, total, std::move(path)}, cancelling);
}

class OpeningTexts : public ::testing::Test {
protected:
    void SetUp() override
    {
        widgetApplication();
        // The default locale is process-wide and decides digit grouping. Without this line, 1,234
        // could come out as 1.234 on a machine set to German.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
};

TEST_F(OpeningTexts, ProgressLineForEveryStageAndTotal)
{
    struct Row {
        ProjectOpenStage stage;
        qint64 completed;
        std::optional<qint64> total;
        const char *line;
        // Empty means that no share can be worked out, which is different from a share of 0.0.
        std::optional<double> fraction;
    };
    // A total of zero counts as unknown: 3 of 0 gets the general text and no fraction. A count
    // above the total keeps its number in the text but caps the bar, so 12 of 10 gives 1.0. A
    // negative count is read as 0 in both. Among the rows without a total, only the sources stage
    // reports its count.
    const Row rows[] = {
        {ProjectOpenStage::catalogue, 0, std::nullopt, "Reading saved work", std::nullopt},
        {ProjectOpenStage::paths, 5, std::nullopt, "Reading saved work", std::nullopt},
        {ProjectOpenStage::previews, 3, 0, "Reading saved work", std::nullopt},
        {ProjectOpenStage::finishing, 0, std::nullopt, "Restoring the workspace", std::nullopt},
        {ProjectOpenStage::sources, 1234, std::nullopt, "1,234 photos checked · discovering folders", std::nullopt},
        {ProjectOpenStage::sources, 7, 10, "7 of 10 photos checked", 0.7},
        {ProjectOpenStage::previews, 12, 10, "12 of 10 photos checked", 1.0},
        {ProjectOpenStage::catalogue, 2500, 10000, "2,500 of 10,000 entries checked", 0.25},
        {ProjectOpenStage::paths, 1, 4, "1 of 4 entries checked", 0.25},
        {ProjectOpenStage::finishing, 1, 1, "1 of 1 entries checked", 1.0},
        {ProjectOpenStage::sources, -3, 10, "0 of 10 photos checked", 0.0},
        {ProjectOpenStage::sources, -3, std::nullopt, "0 photos checked · discovering folders", std::nullopt},
    };
    for (const Row &row : rows) {
        const auto progress = progressAt(row.stage, row.completed, row.total);
        // Some expected texts hold a middle dot, so the bytes must be decoded as UTF-8 to match.
        EXPECT_EQ(ProjectOpeningView::progressLine(progress), QString::fromUtf8(row.line)) << row.line;
        EXPECT_EQ(ProjectOpeningView::barFraction(progress), row.fraction) << row.line;
    }
}

TEST_F(OpeningTexts, TitlesStepsAndDetailsFollowTheStage)
{
    struct Row {
        ProjectOpenStage stage;
        const char *title;
        const char *step;
        const char *detail;
    };
    // Catalogue and paths share one explanation, although their titles and step numbers differ.
    const Row rows[] = {
        {ProjectOpenStage::catalogue, "Opening your saved catalogue", "Step 1 of 5",
         "Restoring the catalogue and checking that saved paths still belong to this shoot."},
        {ProjectOpenStage::paths, "Checking saved file paths", "Step 2 of 5",
         "Restoring the catalogue and checking that saved paths still belong to this shoot."},
        {ProjectOpenStage::sources, "Checking the source folders", "Step 3 of 5",
         "Looking for new, changed or missing photos. Large shoots and external drives can take longer."},
        {ProjectOpenStage::previews, "Checking saved previews", "Step 4 of 5",
         "Checking preview files. Images load in full as you view them."},
        {ProjectOpenStage::finishing, "Getting your workspace ready", "Step 5 of 5",
         "The checks have finished. Your shoot will open on the appropriate workflow page."},
    };
    for (const Row &row : rows) {
        const auto progress = progressAt(row.stage, 0, std::nullopt);
        EXPECT_EQ(ProjectOpeningView::stageTitle(progress), QString::fromUtf8(row.title));
        EXPECT_EQ(ProjectOpeningView::stepLine(progress), QString::fromUtf8(row.step));
        // Asking at the very moment of the last update means no silence at all, so the stage's own
        // explanation is returned rather than the stall notice.
        EXPECT_EQ(ProjectOpeningView::stageDetail(progress, startTime), QString::fromUtf8(row.detail));
    }
}

TEST_F(OpeningTexts, ElapsedTimeIsClampedMinutesAndSeconds)
{
    struct Row {
        // Needs 64 bits, since the two longest times do not fit into a 32-bit integer.
        qint64 ms;
        const char *text;
    };
    // Part seconds are dropped, so 59,999 ms reads 0:59. Minutes are not carried into hours: 7,200
    // seconds read 120:00. The upper limit is 365 days, or 525,600 minutes, and a clock that went
    // backwards reads 0:00.
    const Row rows[] = {
        {0, "0:00"},
        {999, "0:00"},
        {59'999, "0:59"},
        {75'000, "1:15"},
        {7'200'000, "120:00"},
        {-5'000, "0:00"},
        {31'536'000'000, "525600:00"},
        {40'000'000'000, "525600:00"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(ProjectOpeningView::elapsedText(startTime, startTime.addMSecs(row.ms)), QString::fromLatin1(row.text))
            << row.ms;
    // An invalid end time gives zero as well, not an error text.
    EXPECT_EQ(ProjectOpeningView::elapsedText(startTime, QDateTime()), QStringLiteral("0:00"));
}

TEST_F(OpeningTexts, StallNoticeFromTenSecondsWithoutUpdateAndNeverWhileCancelling)
{
    // The update lies 30 seconds after the start so that the test can tell the two apart. Measured
    // from the start, the 9.9 second case would already count as 39.9 seconds and show the notice.
    const QDateTime updated = startTime.addSecs(30);
    const auto running = progressAt(ProjectOpenStage::sources, 3, std::nullopt, {}, false, updated);
    EXPECT_EQ(ProjectOpeningView::stageDetail(running, updated.addMSecs(9'900)),
              ProjectOpeningView::stageExplanation(ProjectOpenStage::sources));
    EXPECT_EQ(ProjectOpeningView::stageDetail(running, updated.addSecs(10)),
              QStringLiteral("No new disk result for 0:10. The drive may be slow or unavailable. You can cancel; "
                             "saved ratings will be kept."));
    // Cancelling takes precedence: a full minute of silence still gives the stopping text.
    const auto cancelling = progressAt(ProjectOpenStage::sources, 3, std::nullopt, {}, true, updated);
    EXPECT_EQ(ProjectOpeningView::stageDetail(cancelling, updated.addSecs(60)),
              QStringLiteral("Stopping after the current disk operation. If the drive is slow or disconnected, the "
                             "system may take a moment to return."));
}

TEST_F(OpeningTexts, AFolderOpenedForTheFirstTimePromisesNothingAboutSavedWork)
{
    const QDateTime updated = startTime.addSecs(30);
    for (const ProjectOpenStage stage : allProjectOpenStages) {
        auto first = progressAt(stage, 0, std::nullopt, {}, false, updated);
        // The flag is not a constructor argument, so it has to be set on the finished record.
        first.isFirstOpening = true;
        // The detail is asked for twice, at no silence and at ten seconds, because the stall
        // notice has its own wording that also has to change on a first opening.
        const QStringList said = {ProjectOpeningView::stageTitle(first), ProjectOpeningView::progressLine(first),
                                  ProjectOpeningView::stageDetail(first, updated),
                                  ProjectOpeningView::stageDetail(first, updated.addSecs(10)),
                                  ProjectOpeningView::footerNote(first)};
        for (const QString &text : said)
            EXPECT_FALSE(text.contains(QStringLiteral("saved"))) << rawValue(stage) << ": " << text.toStdString();
    }
    // The loop above proves only that a word is absent. These checks fix the texts that take its
    // place.
    auto first = progressAt(ProjectOpenStage::catalogue, 0, std::nullopt, {}, false, updated);
    first.isFirstOpening = true;
    EXPECT_EQ(ProjectOpeningView::stageDetail(first, updated.addSecs(10)),
              QStringLiteral("No new disk result for 0:10. The drive may be slow or unavailable. You can cancel; "
                             "nothing in the shoot is changed."));
    EXPECT_EQ(ProjectOpeningView::progressLine(first), QStringLiteral("Setting up"));
}

class OpeningPage : public OpeningTexts {
protected:
    QDateTime now = startTime;
    int cancels = 0;

    // The view's callbacks capture the fixture, so the view must not outlive it. Holding the
    // returned pointer in a local of the test body ensures that.
    std::unique_ptr<ProjectOpeningView> make(ProjectOpeningProgress progress)
    {
        auto view = std::make_unique<ProjectOpeningView>(
            std::move(progress), [this] { ++cancels; });
        // The clock reads now at the time of the call, so a later assignment takes effect without
        // telling the view.
        view->setClock([this] { return now; });
        view->resize(1100, 720);
        view->show();
        return view;
    }
};

TEST_F(OpeningPage, RightAfterTheStartItPreparesWithAnIndeterminateBar)
{
    auto view = make(progressAt(ProjectOpenStage::catalogue, 0, std::nullopt));
    EXPECT_EQ(view->headingLabel()->text(), QStringLiteral("Opening your saved catalogue"));
    EXPECT_EQ(view->stepLabel()->text(), QStringLiteral("Step 1 of 5"));
    EXPECT_EQ(view->progressBar()->maximum(), 0); // indeterminate
    EXPECT_EQ(view->progressLineLabel()->text(), QStringLiteral("Reading saved work"));
    EXPECT_EQ(view->elapsedLabel()->text(), QStringLiteral("Elapsed 0:00"));
    // The record carries an empty path, for which the page shows this text.
    EXPECT_EQ(view->currentPathView()->text(), QStringLiteral("Preparing…"));
    EXPECT_EQ(view->cancelButton()->text(), QStringLiteral("Cancel opening"));
    EXPECT_TRUE(showsText(view.get(), QStringLiteral("Wedding")));
    EXPECT_TRUE(showsText(view.get(), QStringLiteral("/Volumes/Card/Wedding")));
}

TEST_F(OpeningPage, TicksRedrawTheClockAndTheStallNotice)
{
    auto view = make(progressAt(ProjectOpenStage::sources, 10, 100, QStringLiteral("a/b.NEF")));
    EXPECT_EQ(view->progressBar()->value(), 100); // tenths of a percent
    // Nothing is sent to the view here. The label can change only through the view's own redraw,
    // hence the wait.
    now = startTime.addMSecs(9'900);
    ASSERT_TRUE(waitUntil([&] { return view->elapsedLabel()->text() == QStringLiteral("Elapsed 0:09"); }, 3000));
    EXPECT_EQ(view->detailLabel()->text(), ProjectOpeningView::stageExplanation(ProjectOpenStage::sources));
    // The record was last updated at the start, so elapsed time and silence are both 10.4 seconds
    // and the notice is due.
    now = startTime.addMSecs(10'400);
    ASSERT_TRUE(waitUntil([&] { return view->elapsedLabel()->text() == QStringLiteral("Elapsed 0:10"); }, 3000));
    EXPECT_TRUE(view->detailLabel()->text().startsWith(QStringLiteral("No new disk result for 0:10.")));

    // The next applied update brings the stage's explanation back.
    auto next = view->progress();
    // With now at 10.4 seconds, this leaves 0.4 seconds of silence, well below the ten second
    // limit.
    next.updatedAt = startTime.addSecs(10);
    next.update.completed = 11;
    view->setProgress(next);
    EXPECT_EQ(view->detailLabel()->text(), ProjectOpeningView::stageExplanation(ProjectOpenStage::sources));
    EXPECT_EQ(view->progressLineLabel()->text(), QStringLiteral("11 of 100 photos checked"));
}

TEST_F(OpeningPage, EscapeCancelsOnceAndCancellingSwitchesEverythingAtOnce)
{
    auto view = make(progressAt(ProjectOpenStage::sources, 1, std::nullopt));
    view->activateWindow();
    // Qt delivers keyboard shortcuts to the active window, so the key press has to wait for
    // activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    QTest::keyClick(view.get(), Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);

    // The callback merely counts, so the cancelling state has to be handed back through
    // setProgress.
    auto cancelling = view->progress();
    cancelling.isCancelling = true;
    view->setProgress(cancelling);
    EXPECT_EQ(view->headingLabel()->text(), QStringLiteral("Cancelling…"));
    EXPECT_EQ(view->cancelButton()->text(), QStringLiteral("Cancelling…"));
    EXPECT_FALSE(view->cancelButton()->isEnabled());
    EXPECT_TRUE(view->detailLabel()->text().startsWith(QStringLiteral("Stopping after the current disk operation.")));
    // The bar still names the stage.
    EXPECT_EQ(view->progressBar()->accessibleName(), QStringLiteral("Checking the source folders"));

    // Once the record says cancelling, a further Escape must not call back again.
    QTest::keyClick(view.get(), Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
}

} // namespace
} // namespace quillmere
