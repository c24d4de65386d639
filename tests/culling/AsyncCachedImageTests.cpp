/*
 * Tests the widget that shows a photograph while its images load in the background through a
 * shared ImageCache. A test sets the inputs, shows the view where a load is wanted, then runs the
 * event loop until the expected image can be read from it. Image sizes serve as the evidence: the
 * source files have known dimensions, so the size alone tells a quick, full, fitted or thumbnail
 * image apart. Views that are not shown are used to ask what the cache can answer at once.
 */
#include "culling/AsyncCachedImage.h"

#include "culling/ImageCache.h"
#include "fixtures/QtApplication.h"
#include "fixtures/TempDir.h"
#include "fixtures/TestJPEG.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;

constexpr std::int64_t MiB = 1024 * 1024;

// Each test gets an empty cache and folder of its own. Views are locals of the tests, so they are
// destroyed before the cache they were given.
class AsyncCachedImageTest : public ::testing::Test {
protected:
    // Qt needs its application object before the first widget is constructed.
    void SetUp() override { widgetApplication(); }

    std::string jpeg(const std::string &name, int width, int height)
    {
        TestJPEG spec;
        spec.width = width;
        spec.height = height;
        spec.pattern = TestJPEG::Pattern::photographic;
        writeTestJPEG(dir / name, spec);
        return (dir / name).string();
    }

    TempDir dir{"quillmere-async"};
    ImageCache cache{8, 512 * MiB};
};

// Five entries shrink to two, in order of first appearance. The single form keeps an empty path in
// its inputs, and the request made from them leaves it out.
TEST_F(AsyncCachedImageTest, ListFormDropsAbsentEmptyAndRepeatedPaths)
{
    const auto inputs =
        AsyncCachedImage::Inputs::list({"/p/a.jpg", std::nullopt, "", "/p/a.jpg", "/p/b.jpg"}, true, false, false);
    EXPECT_EQ(inputs.paths, (std::vector<std::string>{"/p/a.jpg", "/p/b.jpg"}));
    AsyncCachedImage view(cache);
    view.setInputs(inputs);
    EXPECT_EQ(view.request(), (PreviewImageRequest{{"/p/a.jpg", "/p/b.jpg"}, true, std::nullopt}));
    view.setInputs(AsyncCachedImage::Inputs::single(std::string()));
    EXPECT_EQ(view.inputs().paths, (std::vector<std::string>{""}));
    EXPECT_TRUE(view.request().paths.empty());
}

TEST_F(AsyncCachedImageTest, ShowsTheNewestRequestOnly)
{
    // The first has 6,000,000 pixels and the second 60,000, so the abandoned decode is likely to
    // be the later one to finish.
    const std::string first = jpeg("first.jpg", 3000, 2000);
    const std::string second = jpeg("second.jpg", 200, 300);
    int failures = 0;
    AsyncCachedImage view(cache);
    std::vector<QSize> published;
    // Collects the size at each change that leaves an image to show, so a brief appearance of the
    // first photograph would be caught too.
    QObject::connect(&view, &AsyncCachedImage::loadedChanged, [&] {
        if (auto image = view.immediateImage())
            published.push_back(image->size());
    });
    view.resize(100, 100);
    view.setInputs(AsyncCachedImage::Inputs::list({first}, false, false, false, std::nullopt, [&] { ++failures; }));
    view.show();
    // The user moves on before the first photograph has decoded.
    view.setInputs(AsyncCachedImage::Inputs::list(
        {second}, false, false, false, std::nullopt, [&] { ++failures; }));
    ASSERT_TRUE(waitUntil([&] { return view.immediateImage().has_value(); }));
    EXPECT_EQ(view.immediateImage()->size(), QSize(200, 300));
    // The order matters: the workers finish first, and then the events they posted are delivered.
    // Only after both can a late result of the first request no longer arrive.
    cache.waitForBackgroundWork();
    deliverPostedEvents();
    EXPECT_EQ(view.immediateImage()->size(), QSize(200, 300));
    for (const QSize &size : published)
        EXPECT_EQ(size, QSize(200, 300));
    // A request that has been replaced does not count as a failed load.
    EXPECT_EQ(failures, 0);

    // Back to the first: shown only once its own load has published it.
    view.setInputs(AsyncCachedImage::Inputs::list({first}, false, false, false));
    ASSERT_TRUE(waitUntil([&] { return view.immediateImage().has_value(); }));
    EXPECT_EQ(view.immediateImage()->size(), QSize(3000, 2000));
}

TEST_F(AsyncCachedImageTest, ProgressiveShowsTheQuickImageFirstAndPlainWaitsForTheFull)
{
    const std::string path = jpeg("big.jpg", 2400, 1600);
    // Puts only the quick image into the cache. Its path and flag match the inputs below, so both
    // views ask for the same photograph.
    ASSERT_TRUE(cache.loadQuickImage(PreviewImageRequest{{path}, true, std::nullopt}, false));

    AsyncCachedImage plain(cache);
    plain.setInputs(AsyncCachedImage::Inputs::list({path}, true, false, false));
    EXPECT_FALSE(plain.immediateImage()); // a quick image is not enough here

    AsyncCachedImage progressive(cache);
    progressive.setInputs(AsyncCachedImage::Inputs::list({path}, true, true, false));
    ASSERT_TRUE(progressive.immediateImage());
    // The long edge comes down from 2400 to 960 and the short one in proportion: 1600 * 960 / 2400
    // = 640.
    EXPECT_EQ(progressive.immediateImage()->size(), QSize(960, 640));
    progressive.show();
    ASSERT_TRUE(waitUntil([&] {
        auto image = progressive.immediateImage();
        return image && image->size() == QSize(2400, 1600);
    }));
    EXPECT_EQ(plain.immediateImage()->size(), QSize(2400, 1600)); // the selection is cached now
}

// The full image of a photograph that shows nothing yet is what the screen
// waits for, so the neighbours' prefetch holds back for it; once a quick
// image shows, the full one only refines it and the prefetch goes on.
TEST_F(AsyncCachedImageTest, OnlyTheFirstImageOfWhatIsShownHoldsThePrefetchBack)
{
    const struct {
        const char *name;
        bool progressive;
        bool quickCached;
        bool holdsBack;
    } cases[] = {
        {"plain", false, false, true},
        {"progressive, quick image cached", true, true, false},
        {"progressive, quick image loaded first", true, false, false},
    };
    int round = 0;
    for (const auto &c : cases) {
        // Each round uses new file names, as the cache is shared and would answer a repeated path
        // from the round before.
        const std::string path = jpeg("shown" + std::to_string(round) + ".jpg", 2400, 1600);
        const std::string neighbour = jpeg("neighbour" + std::to_string(round) + ".jpg", 1200, 800);
        ++round;
        if (c.quickCached)
            ASSERT_TRUE(cache.loadQuickImage(PreviewImageRequest{{path}, true, std::nullopt}, false)) << c.name;
        const std::uint64_t holdBacks = cache.prefetchHoldBacks();
        // Holding the load lock keeps the full load unfinished for as long as the test needs. The
        // quick image still arrives in the third case, so it does not wait for this lock.
        std::unique_lock held(cache.loadLock());
        AsyncCachedImage view(cache);
        view.setInputs(AsyncCachedImage::Inputs::list({path}, true, c.progressive, false));
        view.show();
        if (c.progressive) // the full load is asked for once the quick image shows
            ASSERT_TRUE(waitUntil([&] { return view.immediateImage() && view.immediateImage()->width() == 960; }))
                << c.name;
        const QFuture<void> batch = cache.prefetchQuickImages({PreviewImageRequest{{neighbour}, true, std::nullopt}});
        if (c.holdsBack) {
            // The counter is compared with its value from before the view existed, and it shows
            // that the prefetch really met the wait and is not just slow to start.
            ASSERT_TRUE(waitUntil([&] { return cache.prefetchHoldBacks() > holdBacks; })) << c.name;
            EXPECT_FALSE(batch.isFinished()) << c.name;
            // The lock has to go before the waits below, since the full load, and here the batch
            // behind it, cannot finish while it is held.
            held.unlock();
        } else {
            // Done while the full load still waits for the lock.
            ASSERT_TRUE(waitForFuture(batch)) << c.name;
            held.unlock();
        }
        ASSERT_TRUE(waitForFuture(batch)) << c.name;
        ASSERT_TRUE(waitUntil([&] { return view.immediateImage() && view.immediateImage()->width() == 2400; }))
            << c.name;
    }
}

// A view that fits its photograph into a box ends on the display image for
// that box; a full image held already is not what it ends on, only what it
// shows first. A new size keeps the photograph drawn at the old one on the
// screen until the new one is made, never the placeholder between.
TEST_F(AsyncCachedImageTest, WithADisplayBoxTheFinalImageIsMadeAtTheDrawnSize)
{
    const std::string path = jpeg("fit.jpg", 2400, 1600);
    const PreviewImageRequest request{{path}, true, std::nullopt};
    // The full image is cached from the start, so a view that settles for it would be noticed.
    ASSERT_TRUE(cache.loadImage(request, false));
    const auto inputs = [&](QSize box, bool progressive) {
        auto made = AsyncCachedImage::Inputs::list({path}, true, progressive, false);
        made.displayBox = box;
        return made;
    };

    AsyncCachedImage plain(cache);
    plain.setInputs(inputs({1000, 1000}, false));
    EXPECT_FALSE(plain.immediateImage()) << "the full image is not the one drawn at this size";

    AsyncCachedImage view(cache);
    std::vector<QSize> shown;
    // An empty size is noted when there is no image, which makes a moment of placeholder visible
    // to the check at the end.
    QObject::connect(&view, &AsyncCachedImage::loadedChanged,
                     [&] { shown.push_back(view.immediateImage() ? view.immediateImage()->size() : QSize()); });
    view.setInputs(inputs({1000, 1000}, true));
    ASSERT_TRUE(view.immediateImage());
    EXPECT_EQ(view.immediateImage()->size(), QSize(2400, 1600)) << "shown first, while the display image is made";
    EXPECT_FALSE(view.finalImage());
    view.show();
    // 2400 by 1600 fitted into 1000 by 1000 is 1000 by 666.7, rounded to 667.
    ASSERT_TRUE(waitUntil([&] { return view.immediateImage() && view.immediateImage()->size() == QSize(1000, 667); }));
    ASSERT_TRUE(view.finalImage());
    // Equal cache keys mean the very same image, not just one of equal size.
    EXPECT_EQ(view.finalImage()->cacheKey(), view.immediateImage()->cacheKey());
    EXPECT_EQ(plain.immediateImage()->size(), QSize(1000, 667));

    // Forgets the changes so far, so that only those caused by the new size are judged.
    shown.clear();
    view.setInputs(inputs({600, 600}, true));
    ASSERT_TRUE(view.immediateImage());
    EXPECT_EQ(view.immediateImage()->size(), QSize(1000, 667)) << "the old size stands in";
    ASSERT_TRUE(waitUntil([&] { return view.immediateImage() && view.immediateImage()->size() == QSize(600, 400); }));
    for (const QSize &size : shown)
        EXPECT_FALSE(size.isEmpty()) << "the placeholder was shown while resizing";
}

// The path is in the test's folder but no file was written there, so the load itself has to fail.
TEST_F(AsyncCachedImageTest, AFailedLoadCallsBackOnceAndShowsThePlaceholder)
{
    int failures = 0;
    AsyncCachedImage view(cache);
    view.setInputs(AsyncCachedImage::Inputs::list({(dir / "missing.jpg").string()}, false, false, false, std::nullopt,
                                                  [&] { ++failures; }));
    view.show();
    ASSERT_TRUE(waitUntil([&] { return failures > 0; }));
    // Lets remaining work and events run out before counting, so a second callback would be seen.
    cache.waitForBackgroundWork();
    deliverPostedEvents();
    EXPECT_EQ(failures, 1);
    EXPECT_FALSE(view.immediateImage());

    // No paths at all: at once, without a load.
    view.setInputs(AsyncCachedImage::Inputs::list({}, false, false, false, std::nullopt, [&] { ++failures; }));
    // Checked without running the event loop, so the callback has to come from within setInputs.
    EXPECT_EQ(failures, 2);
}

TEST_F(AsyncCachedImageTest, ThumbnailModeShowsACachedFullImageUntilTheThumbnailArrives)
{
    const std::string path = jpeg("t.jpg", 1600, 1200);
    const PreviewImageRequest plainRequest{{path}, false, std::nullopt};
    // Only the full image is cached, under the same path and flag as the view's inputs.
    ASSERT_TRUE(cache.loadImage(plainRequest, false));
    AsyncCachedImage view(cache);
    view.setInputs(AsyncCachedImage::Inputs::list({path}, false, false, true));
    ASSERT_TRUE(view.immediateImage());
    EXPECT_EQ(view.immediateImage()->size(), QSize(1600, 1200));
    view.show();
    // The thumbnail replaces it once made: the long edge goes from 1600 to 768 and the short one
    // to 1200 * 768 / 1600 = 576.
    ASSERT_TRUE(waitUntil([&] { return view.immediateImage()->size() == QSize(768, 576); }));
}

} // namespace
} // namespace quillmere
