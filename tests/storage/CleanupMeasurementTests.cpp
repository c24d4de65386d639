/*
 * Checks how disk use of a shoot's working folder is measured, with real files in temporary
 * folders. Two measurements run over the same tree: measureWorkingFolder gives plain figures and
 * leaves out what it won't count, while measurePreviewStorage gives either per-tier buckets or a
 * typed error. The fixture builds the shoot, and errorOf unpacks the expected error type. Later
 * tests cover single-path sizes, the saturating total, and a service object whose asynchronous
 * refreshes publish sizes and clear its message.
 */
#include "storage/CleanupService.h"

#include "fixtures/QtApplication.h"
#include "fixtures/TempDir.h"
#include "platform/ErrorVariant.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using quillmere::testing::TempDir;
using quillmere::testing::writeFile;

constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();

// ASSERT_TRUE returns from this helper alone, so after a failed wait the calling test still goes
// on to its own checks.
void await(QFuture<void> future)
{
    ASSERT_TRUE(quillmere::testing::waitForFuture(future, 10000));
}

class CleanupMeasurementTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        quillmere::testing::coreApplication();
        fs::create_directories(root);
    }

    fs::path working() const { return root / ".Quillmere"; }
    fs::path previews() const { return working() / "previews"; }
    // Paths are relative to the working folder. SetUp creates just the shoot folder, so writeFile
    // has to create the missing parents; a test that never calls this has no working folder unless
    // it makes one itself.
    void put(const fs::path &below, std::size_t bytes) { writeFile(working() / below, std::string(bytes, 'x')); }

    // Gives the error as the alternative a test expects. On a mismatch it records a failure and
    // returns a default Error, so Error must be default constructible and the caller's later
    // comparisons run on that default.
    template <class Error>
    static Error errorOf(const std::expected<PreviewStorageUsage, CleanupService::MeasurementError> &result)
    {
        EXPECT_FALSE(result.has_value());
        // has_value() is tested first because error() may not be called on a result that holds a
        // value.
        if (result.has_value() || !std::holds_alternative<Error>(result.error())) {
            ADD_FAILURE() << "unexpected outcome";
            return Error{};
        }
        return std::get<Error>(result.error());
    }

    // Must stay declared before root, whose initialiser uses it; members are initialised in
    // declaration order.
    TempDir dir{"quillmere-cleanup"};
    fs::path root = dir / "shoot";
};

TEST_F(CleanupMeasurementTest, BreakdownAndTiersOfAFullWorkingFolder)
{
    put("previews/full/a.jpg", 100);
    put("previews/full/b.jpg", 50);
    put("previews/compare/a.jpg", 30);
    put("previews/native/a.jpg", 400);
    put("previews/ai/a.bin", 7);
    put("previews/focus-crops/a.jpg", 11);
    put("previews/focus-crops/raw/a.crop", 13);
    put("previews/loose.tmp", 3);    // directly in the preview folder
    put("previews/thumbs/x.jpg", 5); // a folder that names no tier
    put("previews/other/y.jpg", 2);  // the folder "other" itself
    put("previews/full/.hidden.stage", 1);
    put("project.sqlite", 4096);
    put("project.sqlite-wal", 1000);
    put("project.sqlite-shm", 32);
    put("logs/preview-1.jsonl", 20);
    put("backups/xmp-before-sync/a.xmp", 9);
    put("backups/loose.txt", 1);

    const CleanupSizes sizes = CleanupService::measureWorkingFolder(root);
    // 100 + 50 + 1: the hidden staging file counts like the others.
    EXPECT_EQ(sizes.fullPreviews, 151);
    EXPECT_EQ(sizes.comparePreviews, 30);
    EXPECT_EQ(sizes.nativePreviews, 400);
    EXPECT_EQ(sizes.aiPreviews, 7);
    // 11 + 13: the nested raw folder is part of the focus crops.
    EXPECT_EQ(sizes.focusCrops, 24);
    // 3 + 5 + 2: loose files and folders that match no tier are gathered here, so no byte below
    // the preview folder goes missing.
    EXPECT_EQ(sizes.otherPreviews, 10);
    // 4096 + 1000 + 32: the -wal and -shm companions belong to the database figure.
    EXPECT_EQ(sizes.database, 5128);
    EXPECT_EQ(sizes.logs, 20);
    EXPECT_EQ(sizes.backups, 10);
    EXPECT_EQ(sizes.total(), 151 + 30 + 400 + 7 + 24 + 10 + 5128 + 20 + 10);

    auto usage = CleanupService::measurePreviewStorage(root);
    ASSERT_TRUE(usage.has_value()) << errorMessage(usage.error()).toStdString();
    // Each bucket holds bytes, then the number of files: screen is 100 + 50 + 1 bytes in 3 files.
    const std::map<PreviewStorageTier, PreviewStorageBucket> expected = {
        {PreviewStorageTier::screen, {151, 3}}, {PreviewStorageTier::compare, {30, 1}},
        {PreviewStorageTier::native, {400, 1}}, {PreviewStorageTier::ai, {7, 1}},
        {PreviewStorageTier::focus, {24, 2}},   {PreviewStorageTier::other, {10, 3}},
    };
    EXPECT_EQ(usage->tiers, expected);
    EXPECT_EQ(usage->totalBytes(), 622);
}

TEST_F(CleanupMeasurementTest, MissingWorkingFolderOrPreviewsMeasureEmpty)
{
    EXPECT_EQ(CleanupService::measureWorkingFolder(root), CleanupSizes{});
    EXPECT_EQ(CleanupService::measureWorkingFolder(root).total(), 0);
    auto none = CleanupService::measurePreviewStorage(root);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->tiers.empty());

    // Creates the working folder but no preview folder, the second way for the previews to be
    // absent.
    put("logs/a.jsonl", 5);
    auto noPreviews = CleanupService::measurePreviewStorage(root);
    ASSERT_TRUE(noPreviews.has_value());
    EXPECT_TRUE(noPreviews->tiers.empty());
    const CleanupSizes sizes = CleanupService::measureWorkingFolder(root);
    EXPECT_EQ(sizes.fullPreviews + sizes.otherPreviews, 0);
    EXPECT_EQ(sizes.logs, 5);

    // Empty tier folders, as an opening creates them, hold no bucket.
    fs::create_directories(previews() / "full");
    fs::create_directories(previews() / "compare");
    auto empty = CleanupService::measurePreviewStorage(root);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->tiers.empty());
}

TEST_F(CleanupMeasurementTest, PreviewsAsARegularFileIsRefused)
{
    // Here "previews" itself becomes a file of 64 bytes, which must not show up in any preview
    // figure.
    put("previews", 64);
    const CleanupSizes sizes = CleanupService::measureWorkingFolder(root);
    EXPECT_EQ(sizes.fullPreviews + sizes.comparePreviews + sizes.nativePreviews + sizes.aiPreviews + sizes.focusCrops
                  + sizes.otherPreviews,
              0);
    auto error = errorOf<ProjectServiceError>(CleanupService::measurePreviewStorage(root));
    EXPECT_EQ(error.code, ProjectServiceError::Code::unsafeStoragePath);
    EXPECT_EQ(error.path, previews());
}

// Links inside the preview folder are never followed: the breakdown passes
// them over, the tier measurement refuses the whole folder.
TEST_F(CleanupMeasurementTest, LinksInsideThePreviewsAreRefused)
{
    struct Case {
        const char *name;
        bool outside;
        bool folder;
        ProjectServiceError::Code code;
    };
    const Case cases[] = {
        {"file outside the shoot", true, false, ProjectServiceError::Code::pathOutsideProject},
        {"folder outside the shoot", true, true, ProjectServiceError::Code::pathOutsideProject},
        {"file inside the shoot", false, false, ProjectServiceError::Code::unsafeStoragePath},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir elsewhere{"quillmere-elsewhere"};
        // Each case starts from a fresh working folder; a link left from the case before would be
        // refused too and blur which one was reported.
        fs::remove_all(working());
        put("previews/full/real.jpg", 10);
        // The inside target lies in the shoot but outside the working folder, so the code differs
        // by where the link leads: leaving the shoot gives pathOutsideProject, staying within
        // gives unsafeStoragePath.
        const fs::path target = c.outside ? elsewhere / "big" : root / "IMG_1.jpg";
        if (c.folder)
            writeFile(target / "inner.jpg", std::string(5000, 'y'));
        else
            writeFile(target, std::string(5000, 'y'));
        const fs::path link = previews() / "full" / "linked.jpg";
        fs::create_symlink(target, link);

        EXPECT_EQ(CleanupService::measureWorkingFolder(root).fullPreviews, 10);
        auto error = errorOf<ProjectServiceError>(CleanupService::measurePreviewStorage(root));
        EXPECT_EQ(error.code, c.code);
        // The error names the link, not its target.
        EXPECT_EQ(error.path, link);
        EXPECT_TRUE(fs::exists(target)) << "nothing is changed on disk";
    }
}

TEST_F(CleanupMeasurementTest, LinkedPreviewFolderOrShootIsRefused)
{
    TempDir elsewhere{"quillmere-elsewhere"};
    writeFile(elsewhere / "previews/full/a.jpg", std::string(100, 'x'));
    fs::create_directories(working());
    fs::create_directory_symlink(elsewhere / "previews", previews());
    EXPECT_EQ(CleanupService::measureWorkingFolder(root), CleanupSizes{});
    auto outside = errorOf<ProjectServiceError>(CleanupService::measurePreviewStorage(root));
    EXPECT_EQ(outside.code, ProjectServiceError::Code::pathOutsideProject);

    // A shoot folder that is itself a link.
    const fs::path linkedRoot = dir / "linked-shoot";
    // root still holds the previews link from above, yet the error expected below names the linked
    // shoot folder, so that check has to come first.
    fs::create_directory_symlink(root, linkedRoot);
    auto linked = errorOf<ProjectServiceError>(CleanupService::measurePreviewStorage(linkedRoot));
    EXPECT_EQ(linked.code, ProjectServiceError::Code::unsafeStoragePath);
    EXPECT_EQ(linked.path, linkedRoot);

    // A missing shoot folder is an error, unlike a missing working folder in an existing shoot,
    // which measures as empty.
    auto missing = errorOf<PosixError>(CleanupService::measurePreviewStorage(dir / "gone"));
    EXPECT_EQ(missing.code, ENOENT);
}

TEST_F(CleanupMeasurementTest, SpecialFileInsideThePreviewsIsRefused)
{
    put("previews/full/a.jpg", 10);
    const fs::path fifo = previews() / "compare" / "pipe";
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto error = errorOf<ProjectServiceError>(CleanupService::measurePreviewStorage(root));
    EXPECT_EQ(error.code, ProjectServiceError::Code::unsafeStoragePath);
    EXPECT_EQ(error.path, fifo);
    // The breakdown skips the pipe and still counts the regular file.
    EXPECT_EQ(CleanupService::measureWorkingFolder(root).fullPreviews, 10);
}

TEST_F(CleanupMeasurementTest, CancelledMeasurementGivesNoFigure)
{
    put("previews/full/a.jpg", 10);
    CancelToken token;
    // Cancelled before the call, so the outcome doesn't depend on timing.
    token.cancel();
    auto error = errorOf<StorageMeasurementError>(CleanupService::measurePreviewStorage(root, &token));
    EXPECT_EQ(error.code, StorageMeasurementError::Code::cancelled);
}

TEST_F(CleanupMeasurementTest, FileSizeCountsOnlyPlainFilesInsideTheShoot)
{
    put("project.sqlite", 10);
    put("empty", 0);
    // The target is a plain file of 10 bytes in the same folder, so the 0 expected for the link
    // comes from its being a link, not from where it leads.
    fs::create_symlink(working() / "project.sqlite", working() / "link");
    TempDir elsewhere{"quillmere-elsewhere"};
    writeFile(elsewhere / "f", "abc");
    EXPECT_EQ(CleanupService::fileSize(working() / "project.sqlite", root), 10);
    EXPECT_EQ(CleanupService::fileSize(working() / "empty", root), 0);
    EXPECT_EQ(CleanupService::fileSize(working() / "link", root), 0);
    EXPECT_EQ(CleanupService::fileSize(working() / "missing", root), 0);
    EXPECT_EQ(CleanupService::fileSize(working(), root), 0);
    EXPECT_EQ(CleanupService::fileSize(elsewhere / "f", root), 0);
    // The folder holds 3 bytes but lies outside the shoot, so directorySize keeps the same
    // boundary as fileSize.
    EXPECT_EQ(CleanupService::directorySize(elsewhere.path(), root), 0);
}

TEST(CleanupSizesTest, TotalSkipsNegativesAndSaturates)
{
    CleanupSizes sizes;
    sizes.fullPreviews = 5;
    sizes.logs = -3;
    // Adding the -3 would give 2; a negative figure counts as nothing.
    EXPECT_EQ(sizes.total(), 5);
    sizes.comparePreviews = largest / 2;
    sizes.nativePreviews = largest / 2;
    sizes.backups = 10;
    // largest is odd, so the two halves make largest - 1. Adding 5 and 10 would overflow, and the
    // total stops at largest instead.
    EXPECT_EQ(sizes.total(), largest);
}

TEST_F(CleanupMeasurementTest, NewestRefreshWinsAndResetDropsRunningOnes)
{
    put("previews/full/a.jpg", 100);
    CleanupService service;
    service.setLastMessage(QStringLiteral("Deleted previews."));

    // Same sizes as published: the message stays.
    TempDir empty{"quillmere-empty"};
    await(service.refreshSizes(empty.path()));
    EXPECT_EQ(service.sizes(), CleanupSizes{});
    EXPECT_EQ(service.lastMessage(), QStringLiteral("Deleted previews."));

    // Two refreshes: only the second may publish, whichever ends first.
    QFuture<void> first = service.refreshSizes(empty.path());
    // The first refresh measures an empty folder. If it could still publish after this one, the
    // sizes would fall back to zero.
    QFuture<void> second = service.refreshSizes(root);
    // A superseded refresh must still finish its future, or this wait would fail.
    await(first);
    await(second);
    EXPECT_EQ(service.sizes().fullPreviews, 100);
    EXPECT_FALSE(service.lastMessage().has_value()) << "different sizes clear the message";

    QFuture<void> afterReset = service.refreshSizes(root);
    service.reset();
    // Waiting before the checks gives the dropped refresh its chance to publish; without the wait,
    // a late result of 100 bytes could go unnoticed.
    await(afterReset);
    // The 100 bytes published earlier are gone as well, so reset clears old figures besides
    // dropping the running refresh.
    EXPECT_EQ(service.sizes(), CleanupSizes{});
    EXPECT_FALSE(service.sizeComputationID().has_value());
    EXPECT_FALSE(service.isWorking());
}

} // namespace
} // namespace quillmere
