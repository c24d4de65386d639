// Key bursts on the shown culling screen while the catalogue's writes are
// held back by another connection's write lock: digits, P, X and U mixed
// with arrows that go back and forth, one key every 30 ms, in the loupe,
// grid and compare modes with auto-advance on and off. Every key must decide
// on the photograph that was on screen when it was pressed, the next
// photograph must be on screen at the press, and the stored rows must end up
// as the keys meant.

#include "culling/CullingTestSupport.h"
#include "cullscreen/CullingView.h"
#include "design/QMPalette.h"
#include "design/QMSwitch.h"
#include "shell/AppStateHosts.h"
#include "ui/UITestSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <random>

namespace quillmere::testing {
namespace {

// What the keys meant, followed key by key: the position, the compare tile
// and, for every photograph a key decided on, its rating and flag.
struct Intent {
    struct Row {
        std::int64_t rating = 0;
        std::string flag = "none";
    };
    std::int64_t count = 0;
    std::int64_t index = 0;
    std::int64_t tile = 0;
    CullViewMode mode = CullViewMode::loupe;
    bool autoAdvance = true;
    std::map<std::int64_t, Row> rows;

    std::int64_t active() const { return mode == CullViewMode::compare ? index + tile : index; }
    void nextGroup()
    {
        index = index + 4 < count ? index + 4 : count - 1;
        tile = 0;
    }
    void previousGroup()
    {
        index = index < 5 ? 0 : index - 4;
        tile = std::min<std::int64_t>(3, std::max<std::int64_t>(count - index - 1, 0));
    }
    void step(bool forward)
    {
        if (mode != CullViewMode::compare) {
            index = std::clamp<std::int64_t>(index + (forward ? 1 : -1), 0, count - 1);
        } else if (forward) {
            if (tile >= 3 || active() >= count - 1)
                nextGroup();
            else
                ++tile;
        } else if (tile <= 0) {
            previousGroup();
        } else {
            --tile;
        }
    }
    void decided()
    {
        if (autoAdvance)
            step(true);
    }
    void press(char key)
    {
        const bool compare = mode == CullViewMode::compare;
        switch (key) {
        case 'p':
        case 'x':
        case 'u':
            rows[active()].flag = key == 'p' ? "pick" : key == 'x' ? "reject" : "none";
            decided();
            break;
        case '>': step(true); break;
        case '<': step(false); break;
        case 'v':
            if (compare)
                nextGroup();
            else
                index = std::min(index + 5, count - 1);
            break;
        case '^':
            if (compare)
                previousGroup();
            else
                index = std::max<std::int64_t>(index - 5, 0);
            break;
        default:
            rows[active()].rating = key - '0';
            decided();
            break;
        }
    }
};

class CullKeyBurst : public ::testing::Test {
protected:
    static constexpr int photographs = 48;

    void SetUp() override
    {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light));
        for (int i = 0; i < photographs; ++i) {
            shoot.addImage(photoName(i), i);
            shoot.addPreviews(photoName(i), {320 + 4 * i, 214}, {160, 107});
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
        intent.count = photographs;
        QObject::connect(&view->controller(), &CullController::errorChanged, [this] {
            if (view->controller().error())
                errors.push_back(view->controller().error()->toStdString());
        });
    }
    void TearDown() override
    {
        lock.release();
        if (view)
            waitForFuture(view->controller().reload());
        view.reset();
        drainBackgroundWork();
    }

    CullController &controller() { return view->controller(); }

    void send(char k)
    {
        QWindow *window = view->windowHandle();
        switch (k) {
        case '>': QTest::keyClick(window, Qt::Key_Right); break;
        case '<': QTest::keyClick(window, Qt::Key_Left); break;
        case 'v': QTest::keyClick(window, Qt::Key_Down); break;
        case '^': QTest::keyClick(window, Qt::Key_Up); break;
        default: QTest::keyClick(window, k); break;
        }
    }

    // Keys of a photographer at work: mostly decisions, now and then an
    // arrow, going back more often than a long jump.
    static std::vector<char> script(std::mt19937 &random, int length)
    {
        static const char keys[] = "0123455543210pxuppxx><<<v^";
        std::uniform_int_distribution<int> pick(0, int(sizeof keys) - 2);
        std::vector<char> out;
        for (int i = 0; i < length; ++i)
            out.push_back(keys[pick(random)]);
        return out;
    }

    // One key every 30 ms while the write lock is held for 300 ms at a
    // time with short gaps between; after every key the screen must already
    // show where the keys took it.
    void burst(const std::vector<char> &keys)
    {
        std::size_t next = 0;
        bool onTrack = true;
        QElapsedTimer phase;
        phase.start();
        QTimer locker;
        locker.setInterval(5);
        QObject::connect(&locker, &QTimer::timeout, [&] {
            if (lock.held() && phase.elapsed() >= 300) {
                lock.release();
                phase.restart();
            } else if (!lock.held() && phase.elapsed() >= 120 && lock.tryHold()) {
                phase.restart();
                ++holds;
            }
        });
        QTimer pacer;
        pacer.setTimerType(Qt::PreciseTimer);
        pacer.setInterval(30);
        QObject::connect(&pacer, &QTimer::timeout, [&] {
            if (next >= keys.size() || !onTrack)
                return;
            const char k = keys[next++];
            intent.press(k);
            send(k);
            if (controller().currentIndex() != intent.index || controller().activeIndex() != intent.active()) {
                onTrack = false;
                ADD_FAILURE() << "key " << next << " '" << k << "' in " << toString(intent.mode).toStdString()
                              << ": on screen " << controller().activeIndex() << ", meant " << intent.active();
            }
        });
        // Behind the writes of the keys before, which may still run.
        ASSERT_TRUE(waitUntil([&] { return lock.tryHold(); }));
        ++holds;
        locker.start();
        pacer.start();
        ASSERT_TRUE(waitUntil([&] { return next == keys.size() || !onTrack; }, 120'000));
        locker.stop();
        lock.release();
    }

    void switchMode(char k, CullViewMode mode)
    {
        send(k);
        ASSERT_EQ(controller().mode(), mode);
        intent.mode = mode;
        if (mode == CullViewMode::compare)
            intent.tile = 0;
    }

    void setAutoAdvance(bool on)
    {
        if (view->autoAdvanceSwitch()->isChecked() != on)
            QTest::mouseClick(view->autoAdvanceSwitch(), Qt::LeftButton);
        ASSERT_EQ(controller().autoAdvanceOnRating(), on);
        ASSERT_EQ(controller().autoAdvanceOnFlag(), on);
        intent.autoAdvance = on;
    }

    void expectStoredAsMeant()
    {
        ASSERT_TRUE(waitUntil([&] { return shoot.state->coreCatalogWorkCount() == 0; }, 60'000));
        ASSERT_TRUE(deliverPostedEvents());
        for (const std::string &error : errors)
            ADD_FAILURE() << error;
        for (std::int64_t i = 0; i < photographs; ++i) {
            const std::optional<RatingRecord> row = shoot.storedRating(photoName(int(i)));
            const auto meant = intent.rows.find(i);
            if (meant == intent.rows.end()) {
                EXPECT_FALSE(row) << photoName(int(i)) << " was never on screen for a decision";
                continue;
            }
            ASSERT_TRUE(row) << photoName(int(i));
            EXPECT_EQ(row->rating, meant->second.rating) << photoName(int(i));
            EXPECT_EQ(row->flag, meant->second.flag) << photoName(int(i));
            const RatingRecord shown = controller().rating(controller().images()[std::size_t(i)]);
            EXPECT_EQ(shown.rating, row->rating) << photoName(int(i));
            EXPECT_EQ(shown.flag, row->flag) << photoName(int(i));
        }
    }

    UIEnvironment env;
    CullShoot shoot;
    AppStateCullScreenHost host{*shoot.state};
    std::unique_ptr<CullingView> view;
    CatalogueWriteLock lock{shoot.database->dbWriter().path()};
    Intent intent;
    int holds = 0;
    std::vector<std::string> errors;
};

TEST_F(CullKeyBurst, EveryKeyDecidesOnThePhotographOnScreenWhileWritesAreHeldBack)
{
    struct Run {
        char modeKey;
        CullViewMode mode;
        bool autoAdvance;
    };
    const Run runs[] = {
        {'l', CullViewMode::loupe, true}, {'l', CullViewMode::loupe, false},  {'g', CullViewMode::grid, true},
        {'g', CullViewMode::grid, false}, {'c', CullViewMode::compare, true}, {'c', CullViewMode::compare, false},
    };
    std::mt19937 random(41);
    for (const Run &run : runs) {
        SCOPED_TRACE(toString(run.mode).toStdString() + (run.autoAdvance ? ", auto-advance" : ", no auto-advance"));
        setAutoAdvance(run.autoAdvance);
        switchMode(run.modeKey, run.mode);
        burst(script(random, 40));
        if (HasFailure())
            return;
    }
    EXPECT_GT(holds, 6) << "the writes were hardly held back";
    expectStoredAsMeant();
    EXPECT_EQ(controller().funnel().total, photographs);
}

TEST_F(CullKeyBurst, AFailedWriteNamesItsPhotographAndTheScreenStaysWhereTheKeysTookIt)
{
    shoot.setReadOnly(true);
    send('3');
    send('p');
    EXPECT_EQ(controller().currentIndex(), 2);
    ASSERT_TRUE(waitUntil([&] { return shoot.state->coreCatalogWorkCount() == 0; }));
    ASSERT_TRUE(deliverPostedEvents());
    ASSERT_TRUE(view->errorLine()->isVisible());
    EXPECT_TRUE(
        view->errorLine()->text().startsWith(QStringLiteral("Could not save the flag for ") + photoName(1).c_str()))
        << view->errorLine()->text().toStdString();
    EXPECT_EQ(controller().currentIndex(), 2);
    EXPECT_TRUE(controller().ratings().empty());
    EXPECT_TRUE(shoot.announcements.empty());

    shoot.setReadOnly(false);
    send('<');
    send('<');
    send('4');
    ASSERT_TRUE(waitUntil([&] { return shoot.state->coreCatalogWorkCount() == 0; }));
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_FALSE(view->errorLine()->isVisible());
    EXPECT_EQ(shoot.storedRating(photoName(0))->rating, 4);
    EXPECT_FALSE(shoot.storedRating(photoName(1)));
    EXPECT_EQ(shoot.announcements, (std::vector<QString>{QString::fromStdString(photoName(0)) + ", 4 stars"}));
}

} // namespace
} // namespace quillmere::testing
