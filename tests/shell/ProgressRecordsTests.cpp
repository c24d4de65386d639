/*
 * Pins the behaviour of small value types: the arithmetic of preview progress, the starting values
 * of fresh records, field-by-field equality, and the conversion of stages and steps to raw values
 * and back. The tests share no state and need no application object. Conversions from raw values
 * answer nullopt for input they do not know, and the tests check both directions.
 */
#include "previews/PreviewProgress.h"
#include "projects/ProjectOpenProgress.h"
#include "projects/WorkflowStep.h"
#include "scanning/ScanProgress.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillmere {
namespace {

struct CountCase {
    qint64 total, done, failed, expected;
};

TEST(PreviewProgressTest, CompletedCountStaysWithinZeroAndTotal)
{
    // Negative inputs count as zero before the sum, and the sum is capped at the total. 8 + 5 of
    // 10 gives 10; done -1 with failed 2 gives 2, not 1; a total of -3 gives 0.
    const CountCase cases[] = {
        {10, 8, 5, 10}, {-3, 2, 2, 0}, {10, -1, 2, 2}, {10, 12, 0, 10}, {10, 3, -4, 3}, {0, 0, 0, 0}, {10, 4, 3, 7},
    };
    for (const auto &c : cases) {
        PreviewProgress p;
        p.total = c.total;
        p.done = c.done;
        p.failed = c.failed;
        EXPECT_EQ(p.completedCount(), c.expected) << c.total << " " << c.done << " " << c.failed;
    }
}

TEST(PreviewProgressTest, EstimateNeedsWorkAndAUsableRate)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        qint64 total, done, failed;
        double rate;
        std::optional<double> expected;
    };
    // The estimate is the remaining count divided by the rate: (100 - 40 - 10) / 5 = 10 seconds.
    // Finished work gives 0.0, which differs from no estimate. A total of zero or less, or a rate
    // that is zero, negative, infinite or NaN, gives none; neither does 3 / 1e-310, whose quotient
    // overflows to infinity.
    const Case cases[] = {
        {0, 0, 0, 5, std::nullopt},
        {100, 40, 10, 0, std::nullopt},
        {100, 40, 10, -1, std::nullopt},
        {100, 40, 10, inf, std::nullopt},
        {100, 40, 10, nan, std::nullopt},
        {100, 40, 10, 5, 10.0},
        {10, 8, 5, 2, 0.0},
        {-5, 0, 0, 1, std::nullopt},
        {3, 0, 0, 1e-310, std::nullopt},
    };
    for (const auto &c : cases) {
        PreviewProgress p;
        p.total = c.total;
        p.done = c.done;
        p.failed = c.failed;
        p.rateImagesPerSecond = c.rate;
        EXPECT_EQ(p.estimatedSecondsRemaining(), c.expected) << c.total << " " << c.rate;
    }
}

// The records are default-constructed, so these values must come from the types' own initialisers.
TEST(ProgressRecordsTest, FreshRecordsHoldTheirStartingValues)
{
    const ScanProgress scan;
    EXPECT_FALSE(scan.operationID);
    EXPECT_FALSE(scan.isRunning || scan.didFinish);
    EXPECT_EQ(scan.totalFound + scan.processed + scan.foldersScanned + scan.missingSinceLastScanCount, 0);
    EXPECT_TRUE(scan.currentPath.isEmpty());
    EXPECT_TRUE(scan.warnings.empty());
    EXPECT_FALSE(scan.error);

    const PreviewProgress preview;
    EXPECT_FALSE(preview.operationID || preview.startTime || preview.message || preview.error);
    EXPECT_EQ(preview.rateImagesPerSecond, 0);
    EXPECT_TRUE(preview.failureDetails.empty());
}

TEST(ProjectOpenUpdateTest, AnAbsentTotalDiffersFromZero)
{
    const ProjectOpenUpdate unknown{ProjectOpenStage::sources, 3, std::nullopt, QStringLiteral("a")};
    ProjectOpenUpdate zero = unknown;
    // An absent total means the count is not known, while zero is a known count, so equality must
    // keep the two apart.
    zero.total = 0;
    EXPECT_NE(unknown, zero);
    EXPECT_EQ(unknown, (ProjectOpenUpdate{ProjectOpenStage::sources, 3, std::nullopt, QStringLiteral("a")}));
    ProjectOpenUpdate otherPath = unknown;
    otherPath.currentPath = QStringLiteral("b");
    EXPECT_NE(unknown, otherPath);
}

TEST(ProjectOpenStageTest, RawValuesAreTheStagePositions)
{
    // The stages must be listed in the order of their raw values, counting from 0 without gaps.
    int expected = 0;
    for (ProjectOpenStage stage : allProjectOpenStages) {
        EXPECT_EQ(rawValue(stage), expected);
        EXPECT_EQ(projectOpenStageFromRawValue(expected), stage);
        ++expected;
    }
    EXPECT_EQ(projectOpenStageFromRawValue(-1), std::nullopt);
    // Together with the loop, this fixes the number of stages at five: a sixth in the list would
    // need 5 to convert.
    EXPECT_EQ(projectOpenStageFromRawValue(5), std::nullopt);
}

TEST(WorkflowStepTest, RawValuesAreExactLowerCaseNames)
{
    // Entries pair with allWorkflowSteps by index, and the loop runs to that list's size, so a new
    // step needs its name added here in the same position.
    const char *names[] = {"scan", "generate", "cull", "sync", "cleanup"};
    for (std::size_t i = 0; i < allWorkflowSteps.size(); ++i) {
        EXPECT_EQ(toString(allWorkflowSteps[i]), QString::fromLatin1(names[i]));
        EXPECT_EQ(workflowStepFromString(QString::fromLatin1(names[i])), allWorkflowSteps[i]);
    }
    // Matching is case-sensitive, and an empty string is not a step either.
    EXPECT_EQ(workflowStepFromString(QStringLiteral("Scan")), std::nullopt);
    EXPECT_EQ(workflowStepFromString(QStringLiteral("")), std::nullopt);
    EXPECT_EQ(workflowStepFromString(QStringLiteral("cleanup")), WorkflowStep::cleanup);
}

TEST(PreviewFailureDetailTest, EqualOnlyWhenEveryFieldIs)
{
    const PreviewFailureDetail a{QStringLiteral("id"), QStringLiteral("a.CR2"), QStringLiteral("bad")};
    EXPECT_EQ(a.id(), QStringLiteral("id"));
    EXPECT_EQ(a, (PreviewFailureDetail{QStringLiteral("id"), QStringLiteral("a.CR2"), QStringLiteral("bad")}));
    // Differs from the first record in the last field alone, so equality may not stop at the
    // identifier.
    EXPECT_NE(a, (PreviewFailureDetail{QStringLiteral("id"), QStringLiteral("a.CR2"), QStringLiteral("worse")}));
}

} // namespace
} // namespace quillmere

#include "shell/CullState.h"

namespace quillmere {
namespace {

// A default state must hide nothing: the filter lets all ratings through, no folder is chosen, and
// index 0 is valid as a start even though the image list is empty.
TEST(CullStateTest, StartsWithEverythingListedByCaptureTime)
{
    const CullState state;
    EXPECT_EQ(state.filter, RatingFilter::all());
    EXPECT_FALSE(state.folderFilter);
    EXPECT_EQ(state.sort, CullState::SortOrder::captureTime);
    EXPECT_EQ(state.currentIndex, 0);
    EXPECT_TRUE(state.images.empty());
}

TEST(CullStateTest, SortOrderRawValuesAreTheCaseNames)
{
    // As with the workflow steps, these names pair by index with the list of sort orders and must
    // grow with it.
    const char *names[] = {"captureTime", "filename", "folderPath", "rating", "cullingOrder"};
    for (std::size_t i = 0; i < allCullSortOrders.size(); ++i) {
        EXPECT_EQ(toString(allCullSortOrders[i]), QString::fromLatin1(names[i]));
        EXPECT_EQ(cullSortOrderFromString(QString::fromLatin1(names[i])), allCullSortOrders[i]);
    }
    // One letter in the wrong case is enough to be refused; there is no fallback to a default
    // order.
    EXPECT_EQ(cullSortOrderFromString(QStringLiteral("capturetime")), std::nullopt);
}

} // namespace
} // namespace quillmere
