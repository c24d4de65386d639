// Key bursts on the shown culling screen while the catalogue's writes are
// held back by another connection's write lock: digits, P, X and U mixed
// with arrows that go back and forth, one key every 30 ms, in the loupe,
// grid and compare modes with auto-advance on and off. Every key must decide
// on the photograph that was on screen when it was pressed, the next
// photograph must be on screen at the press, and the stored rows must end up
// as the keys meant.

#include "culling/CullingTestSupport.h"
#include "cullscreen/CullModeViews.h"
#include "cullscreen/CullingView.h"
#include "design/QMPalette.h"
#include "design/QMSwitch.h"
#include "shell/AppStateHosts.h"
#include "ui/UITestSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace quillmere::testing {
namespace {

// What the keys meant, followed key by key: the position, the compare tile
// and, for every photograph a key decided on, its rating and flag.
struct Intent {
    // The defaults stand for an undecided photograph, so a key that sets the rating leaves the
    // flag at none, and the other way round. A row exists once any decision key was pressed, even
    // 0 or U, and the catalogue is then expected to hold one too.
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

    // In compare mode index is the first photograph of the group and tile the offset within it, so
    // index 8 with tile 2 means photograph 10. The other modes ignore tile.
    std::int64_t active() const { return mode == CullViewMode::compare ? index + tile : index; }
    // Groups start four apart, except that a start past the end becomes the last photograph: of
    // 48, index 40 goes to 44, and 44 goes to 47, a group of one.
    void nextGroup()
    {
        index = index + 4 < count ? index + 4 : count - 1;
        tile = 0;
    }
    // Lands on the last tile of the earlier group, so that stepping back goes on photograph by
    // photograph: from index 47 it goes to 43 with tile 3, which is photograph 46. The tile is
    // also limited by how many photographs follow index.
    void previousGroup()
    {
        index = index < 5 ? 0 : index - 4;
        tile = std::min<std::int64_t>(3, std::max<std::int64_t>(count - index - 1, 0));
    }
    // Outside compare mode the position stops at both ends. In compare mode the tile moves until
    // it reaches the fourth or the last photograph, and then the group changes. The branches have
    // no braces: the first else after nextGroup() belongs to the inner if, the next one to the
    // test of forward, so a branch added here can change that pairing.
    void step(bool forward)
    {
        if (mode != CullViewMode::compare)
            index = std::clamp<std::int64_t>(index + (forward ? 1 : -1), 0, count - 1);
        else if (forward)
            if (tile >= 3 || active() >= count - 1)
                nextGroup();
            else
                ++tile;
        else if (tile <= 0)
            previousGroup();
        else
            --tile;
    }
    void decided()
    {
        if (autoAdvance)
            step(true);
    }
    // The row is written before decided() moves on, because active() names another photograph
    // after the step. Any key without a case of its own is taken for a digit, so a new kind of key
    // in script() needs a case here.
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
        // Down and up move a whole group in compare mode and five photographs elsewhere, stopping
        // at the ends: from 45 of 48, down gives 47.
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

// Shows a real culling screen over 48 photographs and keeps an Intent beside it. A test sends keys
// to both, then compares the screen and the stored rows with the Intent, which has to start,
// switch mode and switch auto-advance together with the screen.
class CullKeyBurst : public ::testing::Test {
protected:
    static constexpr int photographs = 48;

    void SetUp() override
    {
        // A fixed style and palette keep the screen from depending on the desktop's theme.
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
        // Keys are sent to the window and reach the widget with focus, so the window has to be
        // active before the first one.
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        // The list has to be complete and its scheduled load finished before any key, or the first
        // positions could not be compared with the Intent.
        ASSERT_TRUE(waitUntil([&] { return view->controller().images().size() == std::size_t(photographs); }));
        ASSERT_TRUE(waitForFuture(view->controller().scheduledLoad()));
        intent.count = photographs;
        // Connected after the load, so what is collected comes from the test itself. The signal
        // also fires when no error is set, hence the check. The errors are reported later, by
        // expectStoredAsMeant().
        QObject::connect(&view->controller(), &CullController::errorChanged, [this] {
            if (view->controller().error())
                errors.push_back(view->controller().error()->toStdString());
        });
    }
    // The lock goes first, since a write still in line could not finish while it is held and the
    // reload might wait behind it. The view goes before the drain, so it cannot start more work
    // afterwards.
    void TearDown() override
    {
        lock.release();
        if (view)
            waitForFuture(view->controller().reload());
        view.reset();
        drainBackgroundWork();
    }

    CullController &controller() { return view->controller(); }

    // The key goes to the window, not straight to a widget, so Qt delivers it by focus and
    // shortcut as it does a real one. The window handle exists once the view has been shown.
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
        // Repeats act as weights: 20 of the 26 characters are decisions, three go back and one
        // goes forward.
        static const char keys[] = "0123455543210pxuppxx><<<v^";
        // Both bounds are included and sizeof counts the closing null character: 27 - 2 = 25 is
        // the index of the last key.
        std::uniform_int_distribution<int> pick(0, int(sizeof keys) - 2);
        std::vector<char> out;
        for (int i = 0; i < length; ++i)
            out.push_back(keys[pick(random)]);
        return out;
    }

    // One key every 30 ms while the lock is held for `holdMs` at a time with
    // gaps of `gapMs` between; after every key the screen must already show
    // where the keys took it, and `afterKey` looks at the rest.
    void burst(const std::vector<char> &keys, CatalogueWriteLock &lock, int holdMs = 300, int gapMs = 120,
               const std::function<void()> &afterKey = {})
    {
        // The timers' handlers hold references to these locals. The timers are declared after what
        // they use, so they are destroyed first, also when an assertion leaves early.
        std::size_t next = 0;
        bool onTrack = true;
        QElapsedTimer phase;
        phase.start();
        QTimer locker;
        locker.setInterval(5);
        QObject::connect(&locker, &QTimer::timeout, [&] {
            // The lock is polled every 5 ms and phase measures the present hold or gap. If
            // tryHold() fails because a write is running, phase is not restarted, so the next tick
            // tries again.
            if (lock.held() && phase.elapsed() >= holdMs) {
                lock.release();
                phase.restart();
            } else if (!lock.held() && phase.elapsed() >= gapMs && lock.tryHold()) {
                phase.restart();
                ++holds;
            }
        });
        QTimer pacer;
        pacer.setTimerType(Qt::PreciseTimer);
        pacer.setInterval(30);
        QObject::connect(&pacer, &QTimer::timeout, [&] {
            // The timer goes on ticking after the last key or a failure until the wait below
            // notices, so those ticks must do nothing.
            if (next >= keys.size() || !onTrack)
                return;
            const char k = keys[next++];
            // The Intent moves first and the screen is compared right after the key, with no wait
            // for the catalogue. Both indices are checked because in compare mode the group can be
            // right while the tile is wrong.
            intent.press(k);
            send(k);
            if (controller().currentIndex() != intent.index || controller().activeIndex() != intent.active()) {
                // One key out of step would make those after it fail too, so the burst ends at the
                // first.
                onTrack = false;
                ADD_FAILURE() << "key " << next << " '" << k << "' in " << toString(intent.mode).toStdString()
                              << ": on screen " << controller().activeIndex() << ", meant " << intent.active();
            }
            if (afterKey)
                afterKey();
        });
        // Behind the writes of the keys before, which may still run.
        ASSERT_TRUE(waitUntil([&] { return lock.tryHold(); }));
        ++holds;
        locker.start();
        pacer.start();
        ASSERT_TRUE(waitUntil([&] { return next == keys.size() || !onTrack; }, 120'000));
        locker.stop();
        // The last key may fall within a hold, and its write could not finish unless the lock were
        // given up here.
        lock.release();
    }

    // The index carries over from one mode to the next. Pressing C starts again at the first tile,
    // also when compare mode is already on, as in the last run of the first test.
    void switchMode(char k, CullViewMode mode)
    {
        send(k);
        ASSERT_EQ(controller().mode(), mode);
        intent.mode = mode;
        if (mode == CullViewMode::compare)
            intent.tile = 0;
    }

    // A click toggles, so it is sent only when the state differs. One switch sets auto-advance for
    // ratings and for flags alike, which is why the Intent needs a single value.
    void setAutoAdvance(bool on)
    {
        if (view->autoAdvanceSwitch()->isChecked() != on)
            QTest::mouseClick(view->autoAdvanceSwitch(), Qt::LeftButton);
        ASSERT_EQ(controller().autoAdvanceOnRating(), on);
        ASSERT_EQ(controller().autoAdvanceOnFlag(), on);
        intent.autoAdvance = on;
    }

    // The counts the keys make of a shoot that had no ratings.
    RatingFunnel meantFunnel() const
    {
        RatingFunnel funnel;
        funnel.total = photographs;
        for (const auto &[i, row] : intent.rows) {
            RatingRecord record;
            record.rating = row.rating;
            record.flag = row.flag;
            // Each comparison adds 0 or 1 and the steps are cumulative: a rating of 4 counts as
            // rated and in the first four steps, but not as five stars.
            funnel.rated += record.rating > 0;
            funnel.atLeastOne += record.rating >= 1;
            funnel.atLeastTwo += record.rating >= 2;
            funnel.atLeastThree += record.rating >= 3;
            funnel.atLeastFour += record.rating >= 4;
            funnel.fiveStar += record.rating >= 5;
            funnel.picked += record.flag == "pick";
            funnel.rejected += record.flag == "reject";
        }
        return funnel;
    }

    // The screen shows what the keys gave: every photograph's stars and
    // flag, and the counts, whatever the catalogue has taken so far.
    void expectShownAsMeant(const char *when)
    {
        // Stops at the first photograph that differs, as a single fault could otherwise fill the
        // log after every key.
        for (const auto &[i, row] : intent.rows) {
            const RatingRecord shown = controller().rating(controller().images()[std::size_t(i)]);
            if (shown.rating != row.rating || shown.flag != row.flag) {
                ADD_FAILURE() << when << ": " << photoName(int(i)) << " shows " << shown.rating << "/" << shown.flag
                              << ", the keys gave " << row.rating << "/" << row.flag;
                return;
            }
        }
        const RatingFunnel meant = meantFunnel();
        if (controller().funnel() != meant)
            ADD_FAILURE() << when << ": the counts show " << controller().funnel().atLeastOne << " ≥1★ and "
                          << controller().funnel().picked << " picked, the keys gave " << meant.atLeastOne << " and "
                          << meant.picked;
        const RatingCountStrip *strip = view->countStrip();
        // The strip is checked apart from the controller's counts, since it could lag behind them.
        // Its second chip carries the count of at least one star.
        if (strip->chips()[1]->countText() != QString::number(meant.atLeastOne))
            ADD_FAILURE() << when << ": the strip shows " << strip->chips()[1]->countText().toStdString()
                          << " ≥1★, the keys gave " << meant.atLeastOne;
    }

    void expectStoredAsMeant()
    {
        // With no catalogue work left the rows are final, but the results may still be on their
        // way to the controller, so posted events are delivered before anything is compared.
        ASSERT_TRUE(waitUntil([&] { return shoot.state->coreCatalogWorkCount() == 0; }, 60'000));
        ASSERT_TRUE(deliverPostedEvents());
        for (const std::string &error : errors)
            ADD_FAILURE() << error;
        // Goes over all 48 photographs, not just those decided on, so a decision stored on the
        // wrong one is found by the row that should not be there.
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

    // The order matters: the host and the lock are built from the shoot, so they come after it and
    // are destroyed before it.
    UIEnvironment env;
    CullShoot shoot;
    AppStateCullScreenHost host{*shoot.state};
    std::unique_ptr<CullingView> view;
    CatalogueWriteLock lock{shoot.database->dbWriter().path()};
    Intent intent;
    int holds = 0;
    std::vector<std::string> errors;
};

// Six runs share one screen and one Intent, so each starts where the last ended, and later
// decisions may replace earlier ones. The rows are compared once, after all of them.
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
        burst(script(random, 40), lock);
        // A failed assertion inside a helper returns from that helper alone, so the test itself
        // has to stop here.
        if (HasFailure())
            return;
    }
    // Each burst takes the lock once before its first key, which makes six. More than six shows
    // that it was also taken again between keys.
    EXPECT_GT(holds, 6) << "the writes were hardly held back";
    expectStoredAsMeant();
    EXPECT_EQ(controller().funnel().total, photographs);
}

// Another program holds the catalogue's write lock for several times the
// busy time-out at a stretch, as the keys come every 30 ms: no decision is
// lost, none overtakes an earlier one, the screen shows every key at once
// with its counts and says what is not yet saved, and the mark goes once the
// catalogue has them all.
TEST_F(CullKeyBurst, KeysGoOnWhileAnotherProgramHoldsTheCatalogueLongerThanItsBusyTimeOut)
{
    // Each hold lasts 450 ms against a busy time-out of 60 ms, so a write begun early in a hold
    // runs out of time well before the lock is free.
    shoot.setBusyTimeout(60);
    CatalogueWriteLock writer(shoot.database->dbWriter().path(), CatalogueWriteLock::Kind::write);
    struct Run {
        char modeKey;
        CullViewMode mode;
        bool autoAdvance;
    };
    const Run runs[] = {
        {'l', CullViewMode::loupe, true},
        {'g', CullViewMode::grid, false},
        {'c', CullViewMode::compare, true},
    };
    bool marked = false;
    const auto afterKey = [&] {
        if (writer.held())
            expectShownAsMeant("while the catalogue is held");
        // The line may come and go with the gaps, so it is enough that it was seen after one key.
        marked = marked || view->unsavedLine()->isVisible();
    };
    std::mt19937 random(7);
    for (const Run &run : runs) {
        SCOPED_TRACE(toString(run.mode).toStdString() + (run.autoAdvance ? ", auto-advance" : ", no auto-advance"));
        setAutoAdvance(run.autoAdvance);
        switchMode(run.modeKey, run.mode);
        burst(script(random, 40), writer, 450, 60, afterKey);
        if (HasFailure())
            return;
    }
    EXPECT_GT(holds, 5) << "the writes were hardly held back";
    EXPECT_TRUE(marked) << "the screen never said that decisions were waiting";
    // The decisions must have left the queue before the rows are read, as one may still be waiting
    // for another try.
    ASSERT_TRUE(waitUntil([&] { return controller().unsavedDecisions().empty(); }, 60'000));
    expectStoredAsMeant();
    expectShownAsMeant("once saved");
    EXPECT_EQ(controller().funnel(), shoot.storedFunnel());
    ASSERT_TRUE(waitUntil([&] { return !view->unsavedLine()->isVisible(); }));
}

TEST_F(CullKeyBurst, ARefusedWriteIsNamedUntilItIsSaved)
{
    // With writes turned off both decisions are refused, yet the screen moves on: 3 goes to
    // photograph 0, P to photograph 1, and 2 is shown.
    shoot.setReadOnly(true);
    send('3');
    send('p');
    EXPECT_EQ(controller().currentIndex(), 2);
    ASSERT_TRUE(waitUntil([&] {
        const auto unsaved = controller().unsavedDecisions();
        return unsaved.size() == 2 && unsaved[0].refused && unsaved[1].refused;
    }));
    ASSERT_TRUE(deliverPostedEvents());
    ASSERT_TRUE(view->refusedBanner()->isVisible());
    // The headline tells of the latest refusal, the flag of photograph 1, while the names list
    // both, the earlier first.
    EXPECT_TRUE(view->refusedHeadline()->text().startsWith(QStringLiteral("Could not save the flag for ")
                                                           + photoName(1).c_str() + QStringLiteral(": ")))
        << view->refusedHeadline()->text().toStdString();
    EXPECT_EQ(view->refusedNames()->text(),
              QStringLiteral("Not saved: ") + photoName(0).c_str() + QStringLiteral(", ") + photoName(1).c_str());
    // Not repeated on the error line, and not about the photograph shown.
    EXPECT_FALSE(view->errorLine()->isVisible());
    EXPECT_EQ(controller().currentIndex(), 2);
    // ratings() has no row because nothing was stored, whereas rating() gives the unsaved 3, and
    // the counts include it.
    EXPECT_TRUE(controller().ratings().empty());
    EXPECT_EQ(controller().rating(controller().images()[0]).rating, 3);
    EXPECT_EQ(view->countStrip()->chips()[3]->countText(), QStringLiteral("1"));
    EXPECT_TRUE(shoot.announcements.empty());

    // A save of another decision does not hide the ones still refused.
    shoot.setReadOnly(false);
    // Two steps back lead from photograph 2 to 0, where the 4 takes the place of the refused 3.
    // The refused flag of photograph 1 remains.
    send('<');
    send('<');
    send('4');
    ASSERT_TRUE(waitUntil([&] { return shoot.storedRating(photoName(0)).has_value(); }));
    ASSERT_TRUE(waitUntil([&] { return controller().unsavedDecisions().size() == 1; }));
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_TRUE(view->refusedBanner()->isVisible());
    EXPECT_EQ(view->refusedNames()->text(), QStringLiteral("Not saved: ") + photoName(1).c_str());
    EXPECT_EQ(shoot.storedRating(photoName(0))->rating, 4);
    EXPECT_FALSE(shoot.storedRating(photoName(1)));

    QTest::mouseClick(view->tryAgainButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return controller().unsavedDecisions().empty(); }));
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_FALSE(view->refusedBanner()->isVisible());
    ASSERT_TRUE(shoot.storedRating(photoName(1)));
    EXPECT_EQ(shoot.storedRating(photoName(1))->flag, "pick");
    EXPECT_FALSE(view->errorLine()->isVisible());
    // Announcements follow saves, not key presses, so the replaced 3 stars does not appear.
    EXPECT_EQ(shoot.announcements,
              (std::vector<QString>{QString::fromStdString(photoName(0)) + ", 4 stars",
                                    QString::fromStdString(photoName(1)) + ", picked"}));
    EXPECT_TRUE(view->hasFocus()) << "the keys stay with the screen";
}

TEST_F(CullKeyBurst, DiscardingRefusedDecisionsAsksFirstAndPutsTheCataloguesRowsBack)
{
    shoot.setReadOnly(true);
    send('5');
    ASSERT_TRUE(waitUntil([&] { return view->refusedBanner()->isVisible(); }));
    EXPECT_EQ(view->countStrip()->chips()[5]->countText(), QStringLiteral("1"));
    // Presses the named button of the confirmation. The click on discard has to return before the
    // box is looked for, so the box must not block inside the click.
    const auto confirm = [&](const char *button) {
        QTest::mouseClick(view->discardButton(), Qt::LeftButton);
        QMessageBox *box = nullptr;
        EXPECT_TRUE(waitUntil([&] {
            box = view->findChild<QMessageBox *>(QStringLiteral("discardConfirmation"));
            return box && box->isVisible();
        }));
        if (!box)
            return;
        EXPECT_TRUE(box->informativeText().contains(QString::fromStdString(photoName(0))))
            << box->informativeText().toStdString();
        QPushButton *choice = box->findChild<QPushButton *>(QString::fromLatin1(button));
        EXPECT_NE(choice, nullptr) << button;
        if (choice)
            QTest::mouseClick(choice, Qt::LeftButton);
    };
    // Keeping must change nothing. Posted events are delivered before the check, so a change still
    // under way would be seen.
    confirm("keep");
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_TRUE(view->refusedBanner()->isVisible());
    EXPECT_EQ(controller().rating(controller().images()[0]).rating, 5);

    confirm("discard");
    ASSERT_TRUE(waitUntil([&] { return !view->refusedBanner()->isVisible(); }));
    EXPECT_EQ(controller().rating(controller().images()[0]).rating, 0);
    EXPECT_EQ(view->countStrip()->chips()[5]->countText(), QStringLiteral("0"));
    // Writes are turned on again before the last check. Otherwise a decision that had survived the
    // discard would be missing from the catalogue merely because it was refused.
    shoot.setReadOnly(false);
    ASSERT_TRUE(waitUntil([&] { return shoot.state->coreCatalogWorkCount() == 0; }));
    EXPECT_FALSE(shoot.storedRating(photoName(0)));
}

} // namespace
} // namespace quillmere::testing
