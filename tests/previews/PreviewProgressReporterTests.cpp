/*
 * Follows progress reports from a preview run into the application state. PreviewProgressReporter
 * first decides in admit() whether a report is due, then reportPreview() hands it to the host,
 * which changes the record only if project and operation both match. Time is passed in by the
 * test, so the throttle is checked without sleeping.
 */
#include "previews/PreviewHost.h"

#include "fixtures/QtApplication.h"
#include "fixtures/TempDir.h"
#include "shell/AppState.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace quillmere {
namespace {

using testing::TempDir;

class PreviewProgressReporterTest : public ::testing::Test {
protected:
    // The project ID and the operation ID set here are the pair a reporter must carry for its
    // reports to reach the record.
    void SetUp() override
    {
        testing::coreApplication();
        state = std::make_unique<AppState>(
            ProjectStorageRegistry(QString::fromStdString((registry.path() / "projects.json").string())));
        ProjectRecord project;
        project.id = "PROJECT";
        state->setProject(project);
        PreviewProgress preview;
        preview.operationID = operation;
        preview.isRunning = true;
        state->setPreviewProgress(preview);
    }

    // What the run does with each outcome: the throttle decides, the
    // reporter delivers.
    void report(PreviewProgressReporter &r, std::int64_t done, std::int64_t failed, std::int64_t total,
                const QString &file, double rate)
    {
        if (r.admit(done, failed, total, now))
            r.reportPreview(done, failed, total, file, rate);
    }

    TempDir registry{"preview-reporter-registry"};
    QUuid operation = QUuid::createUuid();
    // A hand-moved clock: tests add milliseconds to it. Its start is arbitrary, as only
    // differences count.
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
    std::unique_ptr<AppState> state;
};

TEST_F(PreviewProgressReporterTest, TheFinalPreviewReportPassesEvenWithinTheInterval)
{
    PreviewProgressReporter r(&state->previewHost(), "PROJECT", operation);
    report(r, 1, 0, 3, QStringLiteral("a"), 2.0);
    now += std::chrono::milliseconds(10);
    report(r, 2, 0, 3, QStringLiteral("b"), 2.0);
    EXPECT_EQ(state->previewProgress().done, 1);
    now += std::chrono::milliseconds(10);
    // At 20 ms the interval is not over, but 2 done + 1 failed = 3 equals the total, which makes
    // this the last report.
    report(r, 2, 1, 3, QStringLiteral("c"), 2.5);
    const PreviewProgress &p = state->previewProgress();
    EXPECT_EQ(p.done, 2);
    EXPECT_EQ(p.failed, 1);
    EXPECT_EQ(p.total, 3);
    EXPECT_EQ(p.currentFile, QStringLiteral("c"));
    EXPECT_DOUBLE_EQ(p.rateImagesPerSecond, 2.5);

    // 50 ms after the last one that passed, the next passes again.
    now += std::chrono::milliseconds(50);
    // With a total of 4, three processed is no longer the end, so the interval alone decides both
    // answers: 50 ms passes, 49 ms after that does not.
    EXPECT_TRUE(r.admit(2, 1, 4, now));
    EXPECT_FALSE(r.admit(3, 0, 4, now + std::chrono::milliseconds(49)));
}

TEST_F(PreviewProgressReporterTest, AReportForAnotherProjectOrAReplacedRecordChangesNothing)
{
    PreviewProgressReporter other(&state->previewHost(), "ANOTHER", operation);
    // Called without admit(), so the throttle cannot be what keeps the record unchanged.
    other.reportPreview(1, 0, 3, QStringLiteral("a"), 1.0);
    EXPECT_EQ(state->previewProgress().done, 0);

    PreviewProgressReporter stale(&state->previewHost(), "PROJECT", QUuid::createUuid());
    stale.reportPreview(1, 0, 3, QStringLiteral("a"), 1.0);
    EXPECT_EQ(state->previewProgress().done, 0);
}

} // namespace
} // namespace quillmere
