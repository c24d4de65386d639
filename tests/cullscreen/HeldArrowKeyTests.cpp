// A held-down arrow key on the shown culling screen: presses at 30 a second
// and faster, each a press of its own as many keyboards repeat a held key
// (repeats the system marks as such move nothing), over distinct noisy
// previews. While the
// keys come the loupe paints photographs in the order the keys reach them,
// never one it has already left behind; once they stop it ends on the
// current photograph with its final image, and no paint of another
// photograph follows, whatever loads were still under way.

#include "culling/AsyncCachedImage.h"
#include "culling/CullingTestSupport.h"
#include "culling/ImageCache.h"
#include "cullscreen/CullingView.h"
#include "design/QMPalette.h"
#include "loupe/LoupeImage.h"
#include "loupe/LoupeView.h"
#include "shell/AppStateHosts.h"
#include "ui/UITestSupport.h"

#include <QApplication>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

namespace quillmere::testing {
namespace {

class HeldArrowKey : public ::testing::Test {
protected:
    static constexpr int photographs = 30;

    struct Paint {
        std::int64_t index = -1;
        bool final = false;
        // The image drawn is one the cache holds for this photograph (its
        // display, quick or full image), not one left from another.
        bool ofItsPhotograph = false;
    };

    void SetUp() override
    {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light));
        for (int i = 0; i < photographs; ++i) {
            shoot.addImage(photoName(i), i);
            shoot.addPreviews(photoName(i), {2400, 1600}, {1200, 800}, std::uint32_t(i + 1));
        }
        ScanProgress scan;
        scan.totalFound = photographs;
        shoot.state->setScanProgress(scan);
        view = std::make_unique<CullingView>(host, env.preferences());
        view->resize(1280, 820);
        view->show();
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        ASSERT_TRUE(waitUntil([&] { return view->controller().images().size() == std::size_t(photographs); }));
        ASSERT_TRUE(waitForFuture(view->controller().scheduledLoad()));
        ASSERT_EQ(view->modeContent(), view->loupeView());
        QObject::connect(view->loupeView(), &LoupeView::photographPainted, view.get(), [this](const QString &id) {
            const LoupeImage *image = view->loupeView()->image();
            const auto shown = image ? image->shownImage() : std::nullopt;
            const auto final = image ? image->loader().finalImage() : std::nullopt;
            const std::int64_t index = view->controller().indexOf(id.toStdString()).value_or(-1);
            bool own = false;
            if (shown && index >= 0) {
                const PreviewImageRequest request = view->controller().displayRequest(index);
                ImageCache &cache = ImageCache::shared();
                for (const auto &held : {cache.cachedDisplayImage(request, image->displayBox()),
                                         cache.cachedQuickImage(request), cache.cachedImage(request)})
                    own = own || (held && held->cacheKey() == shown->cacheKey());
            }
            paints.push_back({index, shown && final && shown->cacheKey() == final->cacheKey(), own});
        });
        ASSERT_TRUE(idle());
    }
    void TearDown() override
    {
        if (view)
            waitForFuture(view->controller().reload());
        view.reset();
        ImageCache::shared().waitForBackgroundWork();
        drainBackgroundWork();
    }

    CullController &controller() { return view->controller(); }

    // Every load and prefetch has ended and what they sent back is handled.
    bool idle()
    {
        const LoupeView *loupe = view->loupeView();
        if (!waitUntil([&] {
                return loupe->displayPrefetch().running().isFinished() && loupe->quickPrefetch().running().isFinished()
                    && loupe->thumbnailPrefetch().running().isFinished();
            }))
            return false;
        ImageCache::shared().waitForBackgroundWork();
        return deliverPostedEvents();
    }

    // `count` presses of the key, one every `interval` ms.
    void hold(Qt::Key key, int count, int interval)
    {
        int sent = 0;
        QTimer pacer;
        pacer.setTimerType(Qt::PreciseTimer);
        pacer.setInterval(interval);
        QObject::connect(&pacer, &QTimer::timeout, [&] {
            if (sent < count) {
                QTest::keyClick(view->windowHandle(), key);
                ++sent;
            }
        });
        pacer.start();
        ASSERT_TRUE(waitUntil([&] { return sent == count; }));
    }

    UIEnvironment env;
    CullShoot shoot;
    AppStateCullScreenHost host{*shoot.state};
    std::unique_ptr<CullingView> view;
    std::vector<Paint> paints;
};

TEST_F(HeldArrowKey, EndsOnTheCurrentPhotographAndNeverPaintsOneLeftBehind)
{
    // At 30 keys a second, and at a repeat rate faster than a photograph
    // decodes, so that loads are still under way when the next key comes.
    const struct {
        Qt::Key key;
        int presses;
        int interval;
        std::int64_t endsAt;
    } holds[] = {{Qt::Key_Right, 24, 33, 24},
                 {Qt::Key_Left, 15, 33, 9},
                 {Qt::Key_Right, 40, 33, photographs - 1},
                 {Qt::Key_Left, 25, 5, photographs - 26}};
    for (const auto &held : holds) {
        const bool forward = held.key == Qt::Key_Right;
        paints.clear();
        hold(held.key, held.presses, held.interval);
        ASSERT_EQ(controller().currentIndex(), held.endsAt);
        ASSERT_TRUE(waitUntil([&] {
            return std::any_of(paints.begin(), paints.end(),
                               [&](const Paint &paint) { return paint.index == held.endsAt && paint.final; });
        })) << "the current photograph's final image was not painted";
        ASSERT_TRUE(idle());

        ASSERT_FALSE(paints.empty());
        for (const Paint &paint : paints)
            EXPECT_TRUE(paint.ofItsPhotograph) << "photograph " << paint.index << " drawn with another's image";
        for (std::size_t k = 1; k < paints.size(); ++k) {
            const std::int64_t step = paints[k].index - paints[k - 1].index;
            EXPECT_TRUE(forward ? step >= 0 : step <= 0)
                << "photograph " << paints[k].index << " painted after " << paints[k - 1].index;
        }
        const auto first =
            std::find_if(paints.begin(), paints.end(), [&](const Paint &paint) { return paint.index == held.endsAt; });
        for (auto later = first; later != paints.end(); ++later)
            EXPECT_EQ(later->index, held.endsAt) << "another photograph painted once the last was on the screen";
        EXPECT_TRUE(paints.back().final);
        const LoupeImage *image = view->loupeView()->image();
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->inputs().photoID, controller().currentImage()->id);
    }
}

} // namespace
} // namespace quillmere::testing
