#include "culling/ImageCache.h"

#include "files/CancelToken.h"
#include "files/SourceFileIdentity.h"
#include "fixtures/QtApplication.h"
#include "fixtures/TempDir.h"
#include "fixtures/TestJPEG.h"

#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace quillmere {
namespace {

using namespace quillmere::testing;

constexpr std::int64_t MiB = 1024 * 1024;
constexpr std::int64_t GiB = 1024 * MiB;

class ImageCacheTest : public ::testing::Test {
protected:
    void SetUp() override { coreApplication(); }

    std::string jpeg(const std::string &name, int width, int height,
                     TestJPEG::Pattern pattern = TestJPEG::Pattern::quadrants)
    {
        const auto path = dir / name;
        TestJPEG spec;
        spec.width = width;
        spec.height = height;
        spec.pattern = pattern;
        writeTestJPEG(path, spec);
        return path.string();
    }
    static PreviewImageRequest request(std::vector<std::string> paths, bool preferLargest = false)
    {
        return PreviewImageRequest{std::move(paths), preferLargest, std::nullopt};
    }

    TempDir dir{"quillmere-cache"};
};

TEST_F(ImageCacheTest, TheBudgetIsSplitByTheMachinesMemory)
{
    const struct {
        std::int64_t memory;
        std::int64_t quick, thumbnails, full;
    } cases[] = {
        {16 * GiB, 48 * MiB, 96 * MiB, 368 * MiB}, {8 * GiB, 48 * MiB, 96 * MiB, 368 * MiB},
        {4 * GiB, 48 * MiB, 64 * MiB, 144 * MiB},  {2 * GiB, 32 * MiB, 32 * MiB, 64 * MiB},
        {1 * GiB, 16 * MiB, 16 * MiB, 32 * MiB},   {512 * MiB, 16 * MiB, 16 * MiB, 32 * MiB},
    };
    for (const auto &c : cases) {
        const ImageCache::Limits limits = ImageCache::limitsFor(64, std::nullopt, c.memory);
        EXPECT_EQ(limits.quickCost, c.quick) << c.memory;
        EXPECT_EQ(limits.thumbnailCost, c.thumbnails) << c.memory;
        EXPECT_EQ(limits.fullCost, c.full) << c.memory;
    }
    EXPECT_EQ(ImageCache::limitsFor(0, std::nullopt, 8 * GiB).selectionLimit, 1);
    EXPECT_EQ(ImageCache::limitsFor(-5, std::nullopt, 8 * GiB).selectionLimit, 1);
    // An explicit budget is used as given, above the default cap too.
    EXPECT_EQ(ImageCache::limitsFor(64, 2 * GiB, 1 * GiB).fullCost, 2 * GiB - 48 * MiB - 96 * MiB);
}

TEST_F(ImageCacheTest, DecodesWithinThePixelLimitsOnly)
{
    ImageCache cache(4, 2 * GiB);
    const std::string largest = jpeg("8000x8000.jpg", 8000, 8000, TestJPEG::Pattern::flatGrey);
    auto image = cache.loadImage(request({largest}), false);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(8000, 8000));
    EXPECT_EQ(image->format(), QImage::Format_RGBA8888_Premultiplied);
    EXPECT_EQ(image->bytesPerLine(), 4 * 8000);
    image.reset();
    cache.removeAll();

    const std::string tooMany = jpeg("8000x8001.jpg", 8000, 8001, TestJPEG::Pattern::flatGrey);
    const std::string tooWide = jpeg("12001x10.jpg", 12001, 10, TestJPEG::Pattern::flatGrey);
    const std::string whole = jpeg("whole.jpg", 300, 200);
    const std::string cut = (dir / "cut.jpg").string();
    writeTruncatedCopy(whole, cut, 2);
    for (const std::string &path : {tooMany, tooWide, cut}) {
        EXPECT_FALSE(cache.loadImage(request({path}), false)) << path;
        EXPECT_FALSE(cache.loadQuickImage(request({path}), false)) << path;
        EXPECT_FALSE(cache.loadThumbnail(request({path}), false)) << path;
        EXPECT_TRUE(cache.pathsByLargestSize({path}).empty()) << path;
    }
    EXPECT_FALSE(cache.cachedImage(request({tooMany, tooWide, cut})));
    // Nothing negative is remembered: the repaired file decodes next time.
    std::filesystem::copy_file(whole, cut, std::filesystem::copy_options::overwrite_existing);
    EXPECT_TRUE(cache.loadImage(request({cut}), false));
}

TEST_F(ImageCacheTest, ThumbnailsOfDecodedImagesAreAtMost768Pixels)
{
    ImageCache cache(8, 1 * GiB);
    const std::string big = jpeg("big.jpg", 6000, 4000, TestJPEG::Pattern::flatGrey);
    const std::string small = jpeg("small.jpg", 500, 300);
    ASSERT_TRUE(cache.loadImage(request({big}), false));
    ASSERT_TRUE(cache.loadImage(request({small}), false));
    // Taken from the full images already decoded: the files are gone.
    std::filesystem::remove(big);
    std::filesystem::remove(small);
    auto thumbnail = cache.loadThumbnail(request({big}), false);
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->size(), QSize(768, 512));
    auto kept = cache.loadThumbnail(request({small}), false);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), QSize(500, 300));
    EXPECT_EQ(kept->format(), QImage::Format_RGBA8888_Premultiplied);
}

TEST_F(ImageCacheTest, QuickImagesComeFromTheLastPathAndThumbnailsFromTheFirst)
{
    ImageCache cache(8, 256 * MiB);
    const std::string first = jpeg("first.jpg", 1200, 800);
    const std::string last = jpeg("last.jpg", 2000, 1000);
    const std::string missing = (dir / "missing.jpg").string();
    // The thumbnail first: a quick image already decoded would serve it.
    auto thumbnail = cache.loadThumbnail(request({missing, first, last}), false);
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->size(), QSize(768, 512));
    auto quick = cache.loadQuickImage(request({first, last, missing}), false);
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->size(), QSize(960, 480));
    EXPECT_TRUE(cache.cachedQuickImage(request({first, last})));
    EXPECT_FALSE(cache.cachedQuickImage(request({first})));
}

TEST_F(ImageCacheTest, PreferLargestChoosesByPixelAreaAndRecordsTheSelection)
{
    ImageCache cache(8, 256 * MiB);
    const std::string small = jpeg("small.jpg", 200, 100);
    const std::string large = jpeg("large.jpg", 400, 300);
    const std::string sameArea = jpeg("same.jpg", 300, 400);
    const std::string missing = (dir / "missing.jpg").string();
    EXPECT_EQ(cache.pathsByLargestSize({small, missing, large, sameArea, large}),
              (std::vector<std::string>{large, sameArea, small}));

    ASSERT_TRUE(cache.decodeFullImage(small));
    const PreviewImageRequest wanted = request({small, large}, true);
    EXPECT_FALSE(cache.cachedSelection(wanted)); // no selection yet, and the first path does not count
    EXPECT_EQ(cache.cachedImage(wanted)->size(), QSize(200, 100));
    auto loaded = cache.loadImage(wanted, false);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->size(), QSize(400, 300));
    EXPECT_EQ(cache.cachedSelection(wanted)->size(), QSize(400, 300));
    // Without preferLargest the first path that decodes answers.
    EXPECT_EQ(cache.loadImage(request({missing, small, large}), false)->size(), QSize(200, 100));
}

TEST_F(ImageCacheTest, SelectionsAreKeptForTheNewestRequestsAndForgottenWithTheirFiles)
{
    ImageCache cache(3, 256 * MiB);
    const std::string a = jpeg("a.jpg", 40, 30);
    const std::string b = jpeg("b.jpg", 50, 30);
    const std::string c = jpeg("c.jpg", 60, 30);
    const std::string d = jpeg("d.jpg", 70, 30);
    const PreviewImageRequest ra = request({a, b}, true); // answered by b, the larger
    const PreviewImageRequest rb = request({b}, true);
    const PreviewImageRequest rc = request({c}, true);
    const PreviewImageRequest rd = request({d}, true);
    for (const PreviewImageRequest &r : {ra, rb, rc})
        ASSERT_TRUE(cache.loadImage(r, false));
    cache.invalidate(b); // in ra and rb, not in rc
    EXPECT_FALSE(cache.cachedSelection(ra));
    EXPECT_FALSE(cache.cachedSelection(rb));
    EXPECT_TRUE(cache.cachedSelection(rc));
    EXPECT_FALSE(cache.cachedImage(request({b})));
    EXPECT_TRUE(cache.cachedImage(request({c})));

    // Four requests with room for three: the oldest loaded loses its
    // selection, one loaded again moves to the end.
    for (const PreviewImageRequest &r : {ra, rb, rd})
        ASSERT_TRUE(cache.loadImage(r, false)); // list: rc ra rb, then rd drops rc
    EXPECT_FALSE(cache.cachedSelection(rc));
    EXPECT_TRUE(cache.cachedSelection(ra));
    cache.invalidate(d); // list: ra rb
    ASSERT_TRUE(cache.loadImage(rd, false));
    ASSERT_TRUE(cache.loadImage(rc, false)); // drops ra
    EXPECT_FALSE(cache.cachedSelection(ra));
    EXPECT_TRUE(cache.cachedSelection(rb));
    EXPECT_TRUE(cache.cachedSelection(rc));
    EXPECT_TRUE(cache.cachedSelection(rd));

    cache.removeAll();
    EXPECT_FALSE(cache.cachedSelection(rc));
    EXPECT_FALSE(cache.cachedImage(request({c})));
}

TEST_F(ImageCacheTest, ABusyLockGivesNothingAtOnceOnlyWhenAskedTo)
{
    ImageCache cache(8, 256 * MiB);
    const std::string path = jpeg("a.jpg", 300, 200);
    std::unique_lock held(cache.loadLock());
    auto skipped = QtConcurrent::run([&] { return cache.loadImage(request({path}), true); });
    skipped.waitForFinished();
    EXPECT_FALSE(skipped.result());
    EXPECT_FALSE(cache.cachedImage(request({path})));

    auto waiting = QtConcurrent::run([&] { return cache.loadImage(request({path}), false); });
    // The waiting load cannot have finished while the lock is held.
    EXPECT_FALSE(waiting.isFinished());
    ASSERT_TRUE(cache.decodeFullImage(path));
    held.unlock();
    waiting.waitForFinished();
    EXPECT_TRUE(waiting.result());
}

TEST_F(ImageCacheTest, CancelledLoadsStoreNothing)
{
    ImageCache cache(8, 256 * MiB);
    const std::string path = jpeg("a.jpg", 300, 200);
    CancelToken cancel;
    cancel.cancel();
    EXPECT_FALSE(cache.loadImage(request({path}), false, &cancel));
    EXPECT_FALSE(cache.loadQuickImage(request({path}), false, &cancel));
    EXPECT_FALSE(cache.loadThumbnail(request({path}), false, &cancel));
    EXPECT_FALSE(cache.cachedImage(request({path})));
    EXPECT_FALSE(cache.cachedThumbnail(request({path})));
    EXPECT_FALSE(cache.loadImage(request({}), false));
}

TEST_F(ImageCacheTest, OriginalJPEGsAreShownUprightAndOnlyWhileUnchanged)
{
    ImageCache cache(8, 256 * MiB);
    TestJPEG spec;
    spec.width = 120;
    spec.height = 80;
    spec.orientation = 6;
    writeTestJPEG(dir / "photo.jpg", spec);
    OriginalJPEGSource source;
    source.root = dir.path();
    source.relativePath = "photo.jpg";
    // The identity a scan would have recorded.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "photo.jpg").c_str(), &st), 0);
    source.size = st.st_size;
    source.modifiedAt =
        Timestamp{std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec}};
    auto identity = readSourceIdentity(dir / "photo.jpg", dir.path());
    ASSERT_TRUE(identity);
    source.fingerprint = identity->hashShort.toStdString();
    const PreviewImageRequest wanted{{}, true, source};
    auto image = cache.loadImage(wanted, false);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(120, 80));
    EXPECT_TRUE(closeColour(image->pixelColor(10, 10), quadrantColour(0.1, 0.1)));

    cache.removeAll();
    spec.width = 130;
    writeTestJPEG(dir / "photo.jpg", spec);
    EXPECT_FALSE(cache.loadImage(wanted, false));
    EXPECT_FALSE(cache.cachedImage(wanted));
}

TEST_F(ImageCacheTest, PrefetchFillsTheCacheAndStopsWithItsCaller)
{
    ImageCache cache(8, 256 * MiB);
    std::vector<PreviewImageRequest> requests;
    for (int i = 0; i < 4; ++i)
        requests.push_back(request({jpeg("p" + std::to_string(i) + ".jpg", 200 + i, 100)}));

    auto none = cache.prefetchImages({});
    EXPECT_TRUE(none.isFinished());
    auto cancelled = std::make_shared<CancelToken>();
    cancelled->cancel();
    auto refused = cache.prefetchImages(requests, cancelled);
    EXPECT_TRUE(refused.isFinished());
    EXPECT_FALSE(cache.cachedImage(requests[0]));

    // The first request waits for the lock held here; the caller is
    // cancelled meanwhile, so the batch ends without the others.
    auto caller = std::make_shared<CancelToken>();
    {
        std::unique_lock held(cache.loadLock());
        auto batch = cache.prefetchImages(requests, caller);
        caller->cancel();
        held.unlock();
        batch.waitForFinished();
    }
    for (const PreviewImageRequest &r : requests)
        EXPECT_FALSE(cache.cachedImage(r));

    cache.prefetchThumbnails(requests).waitForFinished();
    cache.prefetchQuickImages(requests).waitForFinished();
    cache.prefetchImages(requests).waitForFinished();
    for (const PreviewImageRequest &r : requests) {
        EXPECT_TRUE(cache.cachedThumbnail(r));
        EXPECT_TRUE(cache.cachedQuickImage(r));
        EXPECT_TRUE(cache.cachedSelection(r));
    }
}

TEST_F(ImageCacheTest, PrefetchesRunOffTheCallersThreadAndStoreTrueColours)
{
    ImageCache cache(8, 256 * MiB);
    const std::vector<PreviewImageRequest> requests{request({jpeg("a.jpg", 240, 160)}),
                                                    request({jpeg("b.jpg", 160, 120)})};
    // The call returns while its first request waits for the lock held on
    // this thread: the batch runs on another.
    {
        std::unique_lock held(cache.loadLock());
        const QFuture<void> batch = cache.prefetchImages(requests);
        EXPECT_FALSE(batch.isFinished());
        held.unlock();
        ASSERT_TRUE(waitForFuture(batch));
    }
    for (const PreviewImageRequest &r : requests) {
        const auto image = cache.cachedSelection(r);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->format(), QImage::Format_RGBA8888_Premultiplied);
        for (const auto &[fx, fy] :
             {std::pair{0.2, 0.2}, std::pair{0.8, 0.2}, std::pair{0.2, 0.8}, std::pair{0.8, 0.8}})
            EXPECT_TRUE(closeColour(image->pixelColor(int(fx * image->width()), int(fy * image->height())),
                                    quadrantColour(fx, fy)))
                << fx << "," << fy;
    }
}

// What is shown next must not wait for work the prefetch could have done: a
// request passed over while another load held its lock is come back for,
// waiting for the lock then, once the rest of the batch has been tried.
TEST_F(ImageCacheTest, APrefetchComesBackForWhatItPassedOverWhileTheLockWasBusy)
{
    ImageCache cache(8, 256 * MiB);
    const QSize box(300, 300);
    const PreviewImageRequest shown = request({jpeg("shown.jpg", 600, 400)}, true);
    const PreviewImageRequest next = request({jpeg("next.jpg", 600, 400)}, true);
    const PreviewImageRequest after = request({jpeg("after.jpg", 600, 400)}, true);
    ASSERT_TRUE(cache.loadDisplayImage(shown, box, false)); // the first needs no lock then
    const std::uint64_t retries = cache.prefetchRetries();
    std::unique_lock held(cache.loadLock()); // another load decodes
    const QFuture<void> batch = cache.prefetchDisplayImages({shown, next, after}, box);
    ASSERT_TRUE(waitUntil([&] { return cache.prefetchRetries() == retries + 2; }));
    EXPECT_FALSE(cache.cachedDisplayImage(next, box));
    held.unlock();
    ASSERT_TRUE(waitForFuture(batch));
    EXPECT_TRUE(cache.cachedDisplayImage(next, box));
    EXPECT_TRUE(cache.cachedDisplayImage(after, box));
}

// A decode already running when its caller gives up is finished work the
// next request for the file wants: it is kept, not thrown away.
TEST_F(ImageCacheTest, ADecodeRunningWhenItsCallerIsCancelledIsKept)
{
    ImageCache cache(8, 512 * MiB);
    const std::string path = jpeg("large.jpg", 6000, 4000, TestJPEG::Pattern::detailed);
    auto cancel = std::make_shared<CancelToken>();
    const std::uint64_t decodes = cache.decodeCount();
    const auto load = cache.loadInBackground(ImageCache::LoadKind::image, request({path}), cancel);
    ASSERT_TRUE(waitUntil([&] { return cache.decodeCount() > decodes; }));
    cancel->cancel();
    ASSERT_TRUE(waitForFuture(load));
    EXPECT_TRUE(cache.cachedFullImage(path));
    // Cancelled before it began, a load decodes nothing.
    const std::string other = jpeg("other.jpg", 600, 400);
    EXPECT_FALSE(cache.loadImage(request({other}), false, cancel.get()));
    EXPECT_FALSE(cache.cachedFullImage(other));
}

// What a view fitting a photograph into a box draws: the chosen file made
// exactly as large as it is drawn, opaque, in its own colours, whether it is
// decoded at the codec's reduced scale or reduced from a full image already
// held; a box the file fits in whole gives the full image itself.
TEST_F(ImageCacheTest, DisplayImagesAreTheChosenFileAtItsFittedSize)
{
    const struct {
        const char *name;
        QSize file;
        QSize box;
        QSize drawn;
        bool fullHeldBefore;
    } cases[] = {
        {"landscape in a square box", {1200, 800}, {600, 600}, {600, 400}, false},
        {"portrait in a wide box", {800, 1200}, {900, 600}, {400, 600}, false},
        {"reduced from the held full image", {1200, 800}, {601, 500}, {601, 401}, true},
        {"a box larger than the file", {300, 200}, {900, 900}, {300, 200}, false},
    };
    int round = 0;
    for (const auto &c : cases) {
        ImageCache cache(8, 256 * MiB);
        const std::string name = "d" + std::to_string(round++);
        // preferLargest: the quadrants file is chosen over a grey one of half its size.
        const std::string grey =
            jpeg(name + "-grey.jpg", c.file.width() / 2, c.file.height() / 2, TestJPEG::Pattern::flatGrey);
        const std::string chosen = jpeg(name + ".jpg", c.file.width(), c.file.height());
        const PreviewImageRequest wanted = request({grey, chosen}, true);
        if (c.fullHeldBefore)
            ASSERT_TRUE(cache.loadImage(wanted, false)) << c.name;
        const std::uint64_t decodes = cache.decodeCount();
        const bool reduced = c.drawn != c.file;
        if (reduced)
            EXPECT_EQ(ImageCache::fittedSize(c.file, c.box), c.drawn) << c.name;
        else
            EXPECT_GT(ImageCache::fittedSize(c.file, c.box).width(), c.file.width()) << c.name << ": fit enlarges";
        const auto image = cache.loadDisplayImage(wanted, c.box, false);
        ASSERT_TRUE(image) << c.name;
        EXPECT_EQ(image->size(), c.drawn) << c.name;
        if (c.fullHeldBefore)
            EXPECT_EQ(cache.decodeCount(), decodes) << c.name << ": reduced without a decode";
        EXPECT_EQ(image->format(), reduced ? QImage::Format_RGB32 : QImage::Format_RGBA8888_Premultiplied) << c.name;
        for (const auto &[fx, fy] :
             {std::pair{0.2, 0.2}, std::pair{0.8, 0.2}, std::pair{0.2, 0.8}, std::pair{0.8, 0.8}})
            EXPECT_TRUE(closeColour(image->pixelColor(int(fx * image->width()), int(fy * image->height())),
                                    quadrantColour(fx, fy)))
                << c.name << " at " << fx << "," << fy;
        const auto again = cache.cachedDisplayImage(wanted, c.box);
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(again->cacheKey(), image->cacheKey()) << c.name;
        EXPECT_FALSE(cache.cachedDisplayImage(wanted, c.box + QSize(1, 0))) << c.name << ": kept for its box only";
    }
}

TEST_F(ImageCacheTest, DisplayImagesGoWithAnyFileOfTheirRequest)
{
    ImageCache cache(8, 256 * MiB);
    const QSize box(200, 200);
    const std::string a = jpeg("a.jpg", 600, 400);
    const std::string compare = jpeg("a-compare.jpg", 300, 200);
    const std::string b = jpeg("b.jpg", 600, 400);
    const PreviewImageRequest first = request({a, compare}, true);
    const PreviewImageRequest second = request({b}, true);
    ASSERT_TRUE(cache.loadDisplayImage(first, box, false));
    ASSERT_TRUE(cache.loadDisplayImage(second, box, false));
    // The compare file was not the one drawn, but its replacement may change
    // which one is.
    cache.invalidate(compare);
    EXPECT_FALSE(cache.cachedDisplayImage(first, box));
    EXPECT_TRUE(cache.cachedDisplayImage(second, box));
    cache.removeAll();
    EXPECT_FALSE(cache.cachedDisplayImage(second, box));
    // Nothing to fit into, or nothing that decodes: nothing.
    EXPECT_FALSE(cache.loadDisplayImage(request({(dir / "missing.jpg").string()}, true), box, false));
    EXPECT_FALSE(cache.cachedDisplayImage(second, QSize()));
}

// On two cores every decode beside the one the screen waits for halves its
// speed, so a prefetch batch starts nothing while a load for the screen is
// queued or running, even of another kind with a lock of its own, and a
// cancelled batch stops waiting.
TEST_F(ImageCacheTest, PrefetchesHoldBackWhileALoadForTheScreenIsUnderway)
{
    ImageCache cache(8, 256 * MiB);
    const PreviewImageRequest shown = request({jpeg("shown.jpg", 1600, 1200)});
    const PreviewImageRequest next = request({jpeg("next.jpg", 1600, 1200)});
    const PreviewImageRequest later = request({jpeg("later.jpg", 1600, 1200)});
    std::unique_lock held(cache.loadLock());
    const auto screen = cache.loadInBackground(ImageCache::LoadKind::image, shown, {});
    const QFuture<void> batch = cache.prefetchQuickImages({next});
    auto cancelled = std::make_shared<CancelToken>();
    const QFuture<void> dropped = cache.prefetchQuickImages({later}, cancelled);
    ASSERT_TRUE(waitUntil([&] { return cache.prefetchHoldBacks() == 2; }))
        << cache.prefetchHoldBacks() << " " << cache.decodeCount();
    EXPECT_EQ(cache.decodeCount(), 0u);
    EXPECT_FALSE(batch.isFinished());

    cancelled->cancel();
    ASSERT_TRUE(waitForFuture(dropped));
    EXPECT_FALSE(cache.cachedQuickImage(later));
    EXPECT_EQ(cache.decodeCount(), 0u);

    held.unlock();
    ASSERT_TRUE(waitForFuture(batch));
    EXPECT_TRUE(screen.isFinished());
    EXPECT_TRUE(cache.cachedSelection(shown));
    EXPECT_TRUE(cache.cachedQuickImage(next));
    // Neither a load that refines what is shown nor one that only
    // prefetches holds anything back.
    for (const ImageCache::Urgency urgency : {ImageCache::Urgency::refining, ImageCache::Urgency::prefetch}) {
        cache.removeAll();
        const std::uint64_t holdBacks = cache.prefetchHoldBacks();
        std::unique_lock heldAgain(cache.loadLock());
        const auto ahead = cache.loadInBackground(ImageCache::LoadKind::image, later, {}, urgency);
        ASSERT_TRUE(waitForFuture(cache.prefetchQuickImages({later})));
        EXPECT_EQ(cache.prefetchHoldBacks(), holdBacks) << int(urgency);
        EXPECT_TRUE(cache.cachedQuickImage(later));
        heldAgain.unlock();
        ASSERT_TRUE(waitForFuture(ahead));
        EXPECT_TRUE(cache.cachedSelection(later));
    }
}

TEST_F(ImageCacheTest, StoresKeepToTheirCountAndCostLimits)
{
    KeyedStore<int> store(3, 100);
    store.setObject("a", 1, 40);
    store.setObject("b", 2, 40);
    EXPECT_TRUE(store.object("a")); // a is now the most recent
    store.setObject("c", 3, 40);    // over the cost: b goes
    EXPECT_FALSE(store.object("b"));
    EXPECT_TRUE(store.object("a"));
    EXPECT_LE(store.totalCost(), 100);
    store.setObject("d", 4, 0);
    store.setObject("e", 5, 0); // over the count: c, the oldest, goes
    EXPECT_EQ(store.count(), 3u);
    EXPECT_FALSE(store.object("c"));
    store.setObject("huge", 6, 101);
    EXPECT_FALSE(store.object("huge"));
}

// The cost limit is a ceiling that may be reached: entries summing exactly
// to it all stay, and one more unit of cost pushes out the oldest.
TEST_F(ImageCacheTest, EntriesSummingExactlyToTheCostLimitAllStay)
{
    KeyedStore<int> store(10, 100);
    store.setObject("a", 1, 30);
    store.setObject("b", 2, 30);
    store.setObject("c", 3, 40);
    EXPECT_EQ(store.totalCost(), 100);
    EXPECT_EQ(store.count(), 3u);
    for (const char *key : {"a", "b", "c"})
        EXPECT_TRUE(store.object(key)) << key;

    store.setObject("d", 4, 1); // a was used longest ago
    EXPECT_FALSE(store.object("a"));
    EXPECT_EQ(store.totalCost(), 71);

    KeyedStore<int> single(10, 100);
    single.setObject("whole", 1, 100);
    EXPECT_TRUE(single.object("whole")) << "one entry of exactly the limit is kept";
}

// Freeing a dropped image can take long enough to hold up a lookup made
// while painting, so whatever a store drops is freed after it lets go of its
// lock: a lookup from another thread made while the value is being freed
// gets its answer at once.
struct FreedProbe {
    KeyedStore<std::shared_ptr<FreedProbe>> *store = nullptr;
    std::atomic<int> *answeredWhileFreeing = nullptr;
    std::vector<std::thread> *lookups = nullptr;
    ~FreedProbe()
    {
        // Joined by the test once the store is idle: a lookup still waiting
        // for the lock must not hold this destructor, and with it the lock.
        auto answered = std::make_shared<std::promise<void>>();
        std::future<void> answer = answered->get_future();
        lookups->emplace_back([store = store, answered] {
            (void)store->count();
            answered->set_value();
        });
        if (answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
            ++*answeredWhileFreeing;
    }
};

TEST_F(ImageCacheTest, AStoreFreesWhatItDropsAfterLettingGoOfItsLock)
{
    KeyedStore<std::shared_ptr<FreedProbe>> store(2, 0);
    std::atomic<int> answered{0};
    std::vector<std::thread> lookups;
    auto probe = [&] {
        auto value = std::make_shared<FreedProbe>();
        value->store = &store;
        value->answeredWhileFreeing = &answered;
        value->lookups = &lookups;
        return value;
    };
    store.setObject("replaced", probe());
    store.setObject("replaced", probe()); // replacing the entry frees the old value
    store.setObject("b", probe());
    store.setObject("c", probe()); // over the count: the oldest is evicted
    store.remove("b");
    store.removeAll();
    for (std::thread &lookup : lookups)
        lookup.join();
    // Replaced, evicted, removed, and the one left for removeAll.
    EXPECT_EQ(answered.load(), 4);
    EXPECT_EQ(store.count(), 0u);
}

} // namespace
} // namespace quillmere
