/*
 * Checks the figures shown to the user about previews: the estimated disk space, the space in use,
 * the text for a range of bytes, and the counts and remaining time of a run. Most tests feed plain
 * records to a calculation and compare the result with worked numbers. The estimate multiplies
 * each tier's pixels by a low and a high rate and adds a fixed amount per file. The last test runs
 * the real preview service first, so that the recorded sizes pass through the catalogue query into
 * the same estimate.
 */
#include "catalogue/PreviewQueries.h"
#include "previews/PreviewProgress.h"
#include "previews/PreviewService.h"
#include "previews/PreviewShoot.h"
#include "previews/PreviewStorageEstimate.h"
#include "previews/PreviewWorkRecords.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <limits>

using namespace quillmere;

namespace {

// A native edge of 0 means no native tier and 1 means the size of the source. The other two edges
// stay fixed so that the figures below can be worked out by hand.
ProjectRecord settings(std::int64_t native = 0, std::int64_t quality = 88)
{
    ProjectRecord project;
    project.previewFullLongEdge = 3840;
    project.previewCompareLongEdge = 1920;
    project.previewNativeLongEdge = native;
    project.previewQuality = quality;
    return project;
}

PreviewSourceGroup group(std::optional<std::int64_t> w, std::optional<std::int64_t> h, std::int64_t count, bool jpeg)
{
    PreviewSourceGroup g;
    g.width = w;
    g.height = h;
    g.count = count;
    g.isJPEG = jpeg;
    return g;
}

} // namespace

TEST(PreviewStorageEstimate, TableOfKnownFigures)
{
    // The expected values are lower bytes, upper bytes, image count and whether sizes had to be
    // assumed. At quality 88 a file costs 0.08 to 0.35 bytes per pixel plus 4096. For the
    // defaults, 3840 x 2560 and 1920 x 1280 make 12,288,000 pixels, so the lower end is 983,040 +
    // 8,192 = 991,232 bytes a photograph, or 99,123,200 for a hundred.
    struct Case {
        const char *name;
        ProjectRecord project;
        std::vector<PreviewSourceGroup> groups;
        bool nativeOnly;
        PreviewStorageEstimate expected;
    };
    // With unknown sizes the two ends assume different frames: 24 million pixels for the lower and
    // 64 million for the upper, which gives 22,404,096 bytes a photograph there. JPEGs cost
    // nothing in a native-only estimate but still count as images. Groups with a zero or negative
    // count are passed over and do not set the assumed-size flag.
    const std::vector<Case> cases = {
        {"defaults", settings(), {group(6000, 4000, 100, false)}, false, {99'123'200, 430'899'200, 100, false}},
        {"native matches source",
         settings(1),
         {group(6000, 4000, 100, false)},
         false,
         {291'532'800, 1'271'308'800, 100, false}},
        {"native only", settings(1), {group(6000, 4000, 100, false)}, true, {192'409'600, 840'409'600, 100, false}},
        {"unknown sizes, native only",
         settings(1),
         {group(std::nullopt, std::nullopt, 10, false)},
         true,
         {19'240'960, 224'040'960, 10, true}},
        {"JPEGs get no native tier", settings(1), {group(6000, 4000, 7, true)}, true, {0, 0, 7, false}},
        {"empty groups change nothing",
         settings(),
         {group(std::nullopt, 0, 0, false), group(-1, 5, -3, false)},
         false,
         {0, 0, 0, false}},
        {"no groups", settings(), {}, false, {0, 0, 0, false}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PreviewStorageEstimate::estimate(c.project, c.groups, c.nativeOnly), c.expected) << c.name;
}

TEST(PreviewStorageEstimate, QualityHundredCostsAboutThreeTimesQualityEightyEight)
{
    const std::vector<PreviewSourceGroup> groups{group(6000, 4000, 1, false)};
    const auto at88 = PreviewStorageEstimate::estimate(settings(0, 88), groups, false);
    const auto at100 = PreviewStorageEstimate::estimate(settings(0, 100), groups, false);
    // The fixed 4096 bytes for each of the two files do not depend on quality, so they are taken
    // off before dividing. At 88 that leaves 4,300,800 bytes.
    const double ratio = double(at100.upperBytes - 2 * 4096) / double(at88.upperBytes - 2 * 4096);
    EXPECT_NEAR(ratio, 3.23, 0.01);
    // Stored values outside 1...100 are clamped.
    EXPECT_EQ(PreviewStorageEstimate::estimate(settings(0, 150), groups, false), at100);
}

TEST(PreviewStorageUsage, TotalsSkipNegativesAndSaturate)
{
    PreviewStorageUsage usage;
    // Each tier holds bytes first and files second. The negative pair is skipped rather than
    // subtracted, so the totals are 5 and 2.
    usage.tiers[PreviewStorageTier::screen] = {5, 2};
    usage.tiers[PreviewStorageTier::compare] = {-3, -1};
    EXPECT_EQ(usage.totalBytes(), 5);
    EXPECT_EQ(totalFiles(usage), 2);
    // Two tiers of 9 x 10^18 bytes exceed the largest 64-bit value, about 9.22 x 10^18, and the
    // file count passes it by 5. Both sums must stop at the limit, since signed overflow is
    // undefined.
    usage.tiers[PreviewStorageTier::screen] = {9'000'000'000'000'000'000, std::numeric_limits<std::int64_t>::max()};
    usage.tiers[PreviewStorageTier::native] = {9'000'000'000'000'000'000, 5};
    EXPECT_EQ(usage.totalBytes(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(totalFiles(usage), std::numeric_limits<std::int64_t>::max());
}

TEST(PreviewStorageTierNames, ExactFolderNames)
{
    // The strings are the folder names on disk, which differ from the enumerators: "full" holds
    // the screen tier and "focus-crops" the focus tier. The match is exact, so neither "Full" nor
    // the enumerator's own name is accepted.
    EXPECT_EQ(previewStorageTierFromString("focus-crops"), PreviewStorageTier::focus);
    EXPECT_EQ(previewStorageTierFromString("full"), PreviewStorageTier::screen);
    EXPECT_FALSE(previewStorageTierFromString("Full"));
    EXPECT_FALSE(previewStorageTierFromString("focus"));
    EXPECT_FALSE(previewStorageTierFromString(""));
}

TEST(FormatStorageBytes, UnitFromTheUpperEnd)
{
    // The default locale belongs to the whole process, so the test sets it before each group of
    // checks and puts the C locale in place at the end for the tests that follow.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(formatStorageBytes(0, 0), "0 MB");
    // An upper end of zero or less gives "0 MB", whatever the lower end says.
    EXPECT_EQ(formatStorageBytes(5, -1), "0 MB");
    EXPECT_EQ(formatStorageBytes(99'123'200, 430'899'200), QString::fromUtf8("99.1–430.9 MB"));
    // The upper end, 1.2 thousand million, picks GB for both numbers, so the lower one reads 0.5
    // GB and not 500 MB. Units step by 1000, not 1024.
    EXPECT_EQ(formatStorageBytes(500'000'000, 1'200'000'000), QString::fromUtf8("0.5–1.2 GB"));
    EXPECT_EQ(formatStorageBytes(900'000'000'000, 1'000'000'000'000), QString::fromUtf8("0.9–1.0 TB"));
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(formatStorageBytes(500'000'000, 1'200'000'000), QString::fromUtf8("0,5–1,2 GB"));
    QLocale::setDefault(QLocale::c());
}

TEST(PreviewWorkRecords, OutcomesAndCounts)
{
    ImageRecord image;
    image.id = "abc";
    image.relativePath = "day1/a.jpg";
    image.filename = "a.jpg";
    EXPECT_TRUE(PreviewOutcome::failed(image, "Broken.").message);
    EXPECT_FALSE(PreviewOutcome::cancelled(image).message);
    EXPECT_FALSE(PreviewOutcome::succeeded(image).message);

    PreviewCounts counts;
    EXPECT_EQ(counts, PreviewCounts{});
    EXPECT_EQ(counts.done + counts.failed + counts.cancelled, 0);
    EXPECT_TRUE(counts.failures.empty());
    counts.add(PreviewOutcome::succeeded(image));
    counts.add(PreviewOutcome::failed(image, "Broken."));
    PreviewOutcome bare = PreviewOutcome::failed(image, "x");
    // A failure without a message still has to be listed, so the counts fill in a general sentence
    // for it.
    bare.message.reset();
    counts.add(bare);
    counts.add(PreviewOutcome::cancelled(image));
    EXPECT_EQ(counts.done, 1);
    EXPECT_EQ(counts.failed, 2);
    EXPECT_EQ(counts.cancelled, 1);
    // Two failures are listed out of four outcomes: a cancelled photograph is counted but is not a
    // failure.
    ASSERT_EQ(counts.failures.size(), 2u);
    EXPECT_EQ(counts.failures[0], (PreviewFailureDetail{"abc", "day1/a.jpg", "Broken."}));
    EXPECT_EQ(counts.failures[1].message, "Preview generation failed.");
}

TEST(PreviewProgressRecord, CompletedCountAndEstimate)
{
    PreviewProgress p;
    p.total = 10;
    p.done = 12;
    p.failed = 3;
    // 12 done and 3 failed make 15, which is cut to the total of 10 so that progress never passes
    // the end.
    EXPECT_EQ(p.completedCount(), 10);
    p.done = 4;
    p.failed = 2;
    p.rateImagesPerSecond = 2;
    EXPECT_EQ(p.completedCount(), 6);
    // 4 done and 2 failed leave 4 of 10, which takes 2 seconds at 2 images a second. An infinite
    // rate or a negative total gives no estimate at all.
    EXPECT_EQ(p.estimatedSecondsRemaining(), 2.0);
    p.rateImagesPerSecond = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(p.estimatedSecondsRemaining());
    p.rateImagesPerSecond = 1;
    p.total = -4;
    EXPECT_EQ(p.completedCount(), 0);
    EXPECT_FALSE(p.estimatedSecondsRemaining());
}

// A shoot whose previews were made: the sizes the run recorded reach the
// estimate, so tiny photographs are estimated as tiny previews, not as
// camera frames.
TEST(PreviewStorageEstimateOfAShoot, UsesThePixelSizesThePreviewRunRecorded)
{
    quillmere::testing::PreviewShoot shoot;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "IMG_" + std::to_string(1000 + i) + ".jpg";
        shoot.jpeg(name, 8, 8);
        shoot.catalogue(name);
    }
    PreviewService service;
    shoot.run(service);
    // The sizes checked below are recorded by the run, so the test stops here unless all twenty
    // photographs were finished.
    ASSERT_EQ(shoot.host.progress.done, 20);

    auto groups = shoot.database->dbWriter().read(
        [&](CatalogueConnection &db) { return PreviewQueries::fetchSourceGroups(db, shoot.project.id); });
    ASSERT_TRUE(groups.has_value());
    // All the photographs share one kind and one size, so they fall into a single group.
    ASSERT_EQ(groups->size(), 1u);
    EXPECT_EQ((*groups)[0].width, 8);
    EXPECT_EQ((*groups)[0].height, 8);
    EXPECT_EQ((*groups)[0].count, 20);

    // Two tiers of 8 x 8 pixels each per photograph, at quality 88.
    const PreviewStorageEstimate estimate = PreviewStorageEstimate::estimate(settings(), *groups, false);
    EXPECT_FALSE(estimate.assumesDimensions);
    EXPECT_EQ(estimate.imageCount, 20);
    // Small pictures are not scaled up to the tier edges, so each file counts 64 pixels. The upper
    // end is about 40 x 4118.4 = 164,736 bytes. The lower is 40 x 4101.12 = 164,044.8, whose
    // fraction is cut once from the total and not from each file.
    EXPECT_EQ(estimate.upperBytes, std::int64_t(20 * 2 * (64 * 0.35 + 4096)));
    EXPECT_EQ(estimate.lowerBytes, std::int64_t(20 * 2 * (64 * 0.08 + 4096)));
}
