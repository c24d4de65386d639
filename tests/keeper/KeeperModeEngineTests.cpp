// The winner-stays comparison: its rules on plain records, and its one-batch
// promotion write against a real catalogue on disk.

#include "keeper/KeeperModeEngine.h"
#include "keeper/KeeperSummary.h"

#include "culling/CullingTestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;
using Phase = KeeperModeEngine::Phase;
using Change = KeeperModeEngine::PromotionChange;

// The id also forms the file name, so "A" becomes A.arw. No rating is set here: sessions receive
// their ratings separately, through the map passed to start.
ImageRecord record(const std::string &id)
{
    ImageRecord image;
    image.id = id;
    image.projectId = "P";
    image.relativePath = id + ".arw";
    image.filename = id + ".arw";
    return image;
}

// Reduces records to ids in their given order, so a comparison checks the sequence as well as the
// members.
std::vector<std::string> ids(const std::vector<ImageRecord> &images)
{
    std::vector<std::string> out;
    for (const ImageRecord &image : images)
        out.push_back(image.id);
    return out;
}

// An empty optional reads as "-", so a missing keeper or contender fails the comparison instead of
// being dereferenced.
std::string idOr(const std::optional<ImageRecord> &image)
{
    return image ? image->id : "-";
}

std::vector<ImageRecord> records(std::initializer_list<const char *> names)
{
    std::vector<ImageRecord> out;
    for (const char *name : names)
        out.push_back(record(name));
    return out;
}

// Waits for the future and also requires a stored result. A future can finish without one, for
// instance when cancelled, and the tests call result() right after this check.
template <class T>
bool waitForResult(const QFuture<T> &future)
{
    return waitForFuture(future) && future.resultCount() > 0;
}

// GoogleTest builds a new fixture object for each test, so every rule starts from an engine in
// phase idle with no history.
class KeeperRulesTest : public ::testing::Test {
protected:
    void SetUp() override { coreApplication(); }
    KeeperModeEngine engine;
};

TEST_F(KeeperRulesTest, StartKeepsTheFirstOfEachPhotographAndNeedsTwo)
{
    EXPECT_EQ(engine.phase(), Phase::idle);
    // The second A is dropped, which leaves a total of 2 rather than 3: A and B form the pair and
    // the queue is empty. The excluded count of -3 is raised to 0.
    ASSERT_TRUE(engine.start(records({"A", "B", "A"}), {}, -3));
    EXPECT_EQ(idOr(engine.keeper()), "A");
    EXPECT_EQ(idOr(engine.contender()), "B");
    EXPECT_TRUE(engine.queue().empty());
    EXPECT_EQ(engine.totalSelected(), 2);
    EXPECT_EQ(engine.excluded5StarCount(), 0);
    EXPECT_EQ(engine.phase(), Phase::active);

    engine.keepRight();
    // This is a copy, so it can be compared with the history after the refused starts.
    const auto before = engine.history();
    // C twice is only one photograph once duplicates are dropped, so this start is refused just
    // like the empty one. A refused start must leave the finished session as it was: phase,
    // keeper, history and total.
    EXPECT_FALSE(engine.start(records({"C", "C"}), {}, 4));
    EXPECT_FALSE(engine.start({}, {}, 0));
    EXPECT_EQ(engine.phase(), Phase::completed);
    EXPECT_EQ(idOr(engine.keeper()), "B");
    EXPECT_EQ(engine.history(), before);
    EXPECT_EQ(engine.totalSelected(), 2);
}

TEST_F(KeeperRulesTest, StartingRatingsDefaultToZeroAndAreClamped)
{
    // Ratings are held to 0 through 5: 7 becomes 5 and -2 becomes 0. A has no entry and gets 0,
    // while X is not among the photographs and leaves no entry behind.
    ASSERT_TRUE(engine.start(records({"A", "B", "C"}), {{"B", 7}, {"C", -2}, {"X", 3}}, 2));
    EXPECT_EQ(engine.startingRatings(), (std::unordered_map<std::string, std::int64_t>{{"A", 0}, {"B", 5}, {"C", 0}}));
    EXPECT_EQ(engine.excluded5StarCount(), 2);
}

TEST_F(KeeperRulesTest, DecisionsDrawTheQueueInOrderAndCountComparisons)
{
    ASSERT_TRUE(engine.start(records({"A", "B", "C"}), {}, 0));
    // The contender takes the keeper's place and the next contender comes from the front of the
    // queue, so B now meets C. After keepLeft the queue has nothing left and the session
    // completes: three photographs need two comparisons.
    engine.keepRight();
    EXPECT_EQ(idOr(engine.keeper()), "B");
    EXPECT_EQ(idOr(engine.contender()), "C");
    EXPECT_EQ(engine.phase(), Phase::active);
    engine.keepLeft();
    EXPECT_EQ(engine.phase(), Phase::completed);
    EXPECT_EQ(idOr(engine.keeper()), "B");
    EXPECT_FALSE(engine.contender());
    EXPECT_EQ(engine.comparisonsMade(), 2);
    EXPECT_EQ(ids(engine.finalKeepers()), (std::vector<std::string>{"B"}));

    // Outside phase active every decision is ignored.
    const auto history = engine.history().size();
    // Calls made in phase completed must not add history entries either, or a later undo would
    // step back through decisions that never took effect.
    engine.keepLeft();
    engine.keepRight();
    engine.saveKeeper();
    engine.finish();
    EXPECT_EQ(engine.history().size(), history);
    EXPECT_EQ(engine.comparisonsMade(), 2);
}

TEST_F(KeeperRulesTest, SavingTheKeeperOfTheLastPairEndsWithBothAsKeepers)
{
    ASSERT_TRUE(engine.start(records({"A", "B"}), {}, 0));
    // Setting A aside moves the contender B into the keeper's place. With an empty queue B has no
    // opponent, so the session completes after one comparison, and the final keepers are the saved
    // ones followed by the last keeper.
    engine.saveKeeper();
    EXPECT_EQ(ids(engine.savedKeepers()), (std::vector<std::string>{"A"}));
    EXPECT_EQ(idOr(engine.keeper()), "B");
    EXPECT_FALSE(engine.contender());
    EXPECT_EQ(engine.phase(), Phase::completed);
    EXPECT_EQ(engine.comparisonsMade(), 1);
    EXPECT_EQ(ids(engine.finalKeepers()), (std::vector<std::string>{"A", "B"}));
}

TEST_F(KeeperRulesTest, SavingWithoutAContenderSetsTheKeeperAsideAndCompletes)
{
    ASSERT_TRUE(engine.start(records({"A", "B", "C"}), {}, 0));
    // Each save promotes the contender to keeper and draws the next photograph, so two saves use
    // up three photographs. All of them end as final keepers, in the order they were set aside
    // with the remaining one last.
    engine.saveKeeper(); // A aside; B against C
    EXPECT_EQ(idOr(engine.keeper()), "B");
    EXPECT_EQ(idOr(engine.contender()), "C");
    engine.saveKeeper(); // B aside; C alone
    EXPECT_EQ(idOr(engine.keeper()), "C");
    EXPECT_FALSE(engine.contender());
    EXPECT_EQ(engine.phase(), Phase::completed);
    EXPECT_EQ(ids(engine.finalKeepers()), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(KeeperRulesTest, FinishAndUndoRestoreThePairAndTheCount)
{
    ASSERT_TRUE(engine.start(records({"A", "B", "C", "D"}), {}, 0));
    engine.undo(); // nothing to undo right after the start
    EXPECT_EQ(engine.phase(), Phase::active);
    EXPECT_TRUE(engine.history().empty());

    // Finishing early is no comparison, so the count stays at 0, yet it does enter the history:
    // the undo below reopens the same pair, A against B.
    engine.finish();
    EXPECT_EQ(engine.phase(), Phase::completed);
    EXPECT_EQ(engine.comparisonsMade(), 0);
    engine.undo();
    EXPECT_EQ(engine.phase(), Phase::active);
    EXPECT_EQ(idOr(engine.keeper()), "A");
    EXPECT_EQ(idOr(engine.contender()), "B");

    engine.keepLeft();   // A against C
    engine.saveKeeper(); // A aside; C against D
    EXPECT_EQ(ids(engine.savedKeepers()), (std::vector<std::string>{"A"}));
    EXPECT_EQ(engine.comparisonsMade(), 2);
    // One undo takes back one whole decision. A leaves the saved list and becomes keeper again, C
    // returns to contender, D goes back into the queue and the count drops from 2 to 1.
    engine.undo();
    EXPECT_TRUE(engine.savedKeepers().empty());
    EXPECT_EQ(idOr(engine.keeper()), "A");
    EXPECT_EQ(idOr(engine.contender()), "C");
    EXPECT_EQ(ids(engine.queue()), (std::vector<std::string>{"D"}));
    EXPECT_EQ(engine.comparisonsMade(), 1);
    // The second undo returns C to the front of the queue, ahead of D. Were it put at the back,
    // the following comparisons would run in another order.
    engine.undo();
    EXPECT_EQ(idOr(engine.contender()), "B");
    EXPECT_EQ(ids(engine.queue()), (std::vector<std::string>{"C", "D"}));
    EXPECT_EQ(engine.comparisonsMade(), 0);
}

TEST_F(KeeperRulesTest, ApplyOutsideTheSummaryDoesNothing)
{
    CullShoot shoot;
    // The call still yields a finished future holding an empty list, so a caller can wait for it
    // in any phase. The phase stays idle here and active below, which shows that no write was
    // begun.
    QFuture<std::vector<Change>> idle = engine.applyPromotions(shoot.database);
    ASSERT_TRUE(waitForResult(idle));
    EXPECT_TRUE(idle.result().empty());
    EXPECT_EQ(engine.phase(), Phase::idle);

    ASSERT_TRUE(engine.start(records({"A", "B"}), {}, 0));
    QFuture<std::vector<Change>> active = engine.applyPromotions(shoot.database);
    ASSERT_TRUE(waitForResult(active));
    EXPECT_TRUE(active.result().empty());
    EXPECT_EQ(engine.phase(), Phase::active);
}

TEST_F(KeeperRulesTest, ResetGivesTheStateOfANewEngine)
{
    ASSERT_TRUE(engine.start(records({"A", "B", "C"}), {{"A", 2}}, 3));
    // A save followed by a finish fills the saved list, the history and the comparison count, so
    // the checks below would notice a field that reset forgot.
    engine.saveKeeper();
    engine.finish();
    // The spy is attached after the decisions, so it counts only what reset emits: one signal for
    // the whole change, not one for each field.
    QSignalSpy changed(&engine, &KeeperModeEngine::changed);
    engine.reset();
    EXPECT_EQ(changed.count(), 1);
    KeeperModeEngine fresh;
    EXPECT_EQ(engine.phase(), fresh.phase());
    EXPECT_FALSE(engine.keeper());
    EXPECT_FALSE(engine.contender());
    EXPECT_TRUE(engine.queue().empty());
    EXPECT_TRUE(engine.savedKeepers().empty());
    EXPECT_TRUE(engine.history().empty());
    EXPECT_EQ(engine.totalSelected(), 0);
    EXPECT_EQ(engine.excluded5StarCount(), 0);
    EXPECT_TRUE(engine.startingRatings().empty());
    EXPECT_EQ(engine.comparisonsMade(), 0);
    EXPECT_TRUE(engine.finalKeepers().empty());
}

// ---- The promotion batch on a real catalogue --------------------------------

class KeeperBatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // C gets no rating, so the catalogue holds ratings for A and B only. The flag on B is
        // there to show that a promotion leaves it alone.
        a = shoot.addImage("A.arw", 1);
        b = shoot.addImage("B.arw", 2);
        c = shoot.addImage("C.arw", 3);
        shoot.addRating("A.arw", 2);
        shoot.addRating("B.arw", 4, "pick");
    }

    // Returns -99 where no rating row exists. That lies outside 0 through 5, so a missing row
    // cannot pass for a stored rating of 0.
    std::int64_t stored(const std::string &relative)
    {
        auto row = shoot.storedRating(relative);
        return row ? row->rating : -99;
    }

    // Both photographs kept: A set aside, B the last keeper.
    void keepBoth()
    {
        // The starting ratings must match those SetUp stored, because the batch compares them with
        // the catalogue before it writes. A fatal assertion leaves only this helper, not the test
        // that called it.
        ASSERT_TRUE(engine.start({a, b}, {{a.id, 2}, {b.id, 4}}, 0));
        engine.saveKeeper();
        ASSERT_EQ(engine.phase(), Phase::completed);
    }

    // Must be called in phase completed with at least one keeper, since it expects phase applying
    // straight after the call. The checks are not fatal because the function returns a value, and
    // a future without a result gives an empty list instead of a call to result().
    std::vector<Change> apply()
    {
        QFuture<std::vector<Change>> done = engine.applyPromotions(shoot.database);
        EXPECT_EQ(engine.phase(), Phase::applying);
        EXPECT_TRUE(waitForResult(done));
        return done.resultCount() > 0 ? done.result() : std::vector<Change>{};
    }

    CullShoot shoot;
    ImageRecord a, b, c;
    KeeperModeEngine engine;
};

TEST_F(KeeperBatchTest, KeepingBothPromotesEachByOneStarInOneWrite)
{
    keepBoth();
    // Each change holds the photograph, the rating it had at the start and the new one: 2 becomes
    // 3 and 4 becomes 5.
    const std::vector<Change> expected = {{a, 2, 3}, {b, 4, 5}};
    EXPECT_EQ(apply(), expected);
    EXPECT_EQ(engine.phase(), Phase::applied);
    EXPECT_EQ(engine.lastApplied(), expected);
    EXPECT_FALSE(engine.error());
    EXPECT_EQ(stored("A.arw"), 3);
    EXPECT_EQ(stored("B.arw"), 5);
    // The write touches the rating and keeps the flag, and it leaves the row marked "dirty" in its
    // sync status.
    EXPECT_EQ(shoot.storedRating("B.arw")->flag, "pick");
    EXPECT_EQ(shoot.storedRating("A.arw")->syncStatus, "dirty");
}

TEST_F(KeeperBatchTest, ARatingChangedDuringTheSessionStoresNothing)
{
    keepBoth();
    // Changes the stored rating behind the session's back: the engine still expects 4 for B and
    // now finds 3.
    shoot.addRating("B.arw", 3);
    EXPECT_TRUE(apply().empty());
    // A failed batch returns to the summary rather than to phase idle, so the decisions survive
    // and the user can undo or try again.
    EXPECT_EQ(engine.phase(), Phase::completed);
    ASSERT_TRUE(engine.error());
    EXPECT_EQ(*engine.error(),
              QStringLiteral("Could not apply keeper promotions: A keeper rating changed during the "
                             "session (expected 4\u2605, found 3\u2605). Review the selection and "
                             "try again."));
    EXPECT_TRUE(engine.lastApplied().empty());
    // A came first in the batch and was written before B was refused.
    EXPECT_EQ(stored("A.arw"), 2);
    EXPECT_EQ(stored("B.arw"), 3);

    // Undo keeps the message; applying again clears it first.
    engine.undo();
    EXPECT_EQ(engine.phase(), Phase::active);
    EXPECT_TRUE(engine.error());
    // Puts back the rating that the session expects. The undo brought back the pair A against B,
    // so setting A aside once more completes the session with the same two keepers and its
    // starting ratings still apply.
    shoot.addRating("B.arw", 4);
    engine.saveKeeper();
    EXPECT_EQ(apply().size(), 2u);
    EXPECT_FALSE(engine.error());
    EXPECT_EQ(stored("A.arw"), 3);
    EXPECT_EQ(stored("B.arw"), 5);
}

TEST_F(KeeperBatchTest, TheBatchFollowsTheFinalKeepersSavedFirst)
{
    // Keeper C (unrated) stays to the end; A and B are set aside before it.
    ASSERT_TRUE(engine.start({a, b, c}, {{a.id, 2}, {b.id, 4}}, 0));
    engine.keepRight();  // B beats A
    engine.saveKeeper(); // B aside; C alone
    ASSERT_EQ(engine.phase(), Phase::completed);
    // A lost its comparison and is absent here, so it takes no part in the batch and must keep its
    // 2 stars at the end.
    ASSERT_EQ(ids(engine.finalKeepers()), (std::vector<std::string>{b.id, c.id}));
    // Both changed: the refusal names the first of the batch, B.
    shoot.addRating("B.arw", 1);
    // C had no stored rating and counted as 0 at the start, so a stored 2 is a conflict as well.
    // The message still speaks only of B, which shows that checking follows the batch order and
    // stops at the first mismatch.
    shoot.addRating("C.arw", 2);
    EXPECT_TRUE(apply().empty());
    ASSERT_TRUE(engine.error());
    EXPECT_TRUE(engine.error()->contains(QStringLiteral("expected 4\u2605, found 1\u2605")))
        << engine.error()->toStdString();

    shoot.addRating("B.arw", 4);
    // A stored 0 matches the starting value of a photograph that had no rating, so C goes from 0
    // to 1.
    shoot.addRating("C.arw", 0);
    EXPECT_EQ(apply(), (std::vector<Change>{{b, 4, 5}, {c, 0, 1}}));
    EXPECT_EQ(stored("C.arw"), 1);
    EXPECT_EQ(stored("A.arw"), 2);
}

TEST_F(KeeperBatchTest, AFiveStarKeeperIsWrittenFromFiveToFive)
{
    shoot.addRating("C.arw", 5);
    // The 9 is clamped to 5 at the start and so agrees with the stored 5. Left as 9, it would be
    // refused as a rating that had changed.
    ASSERT_TRUE(engine.start({c, a}, {{c.id, 9}, {a.id, 2}}, 0));
    engine.keepLeft();
    // The promotion stops at five stars, yet the keeper is still listed as a change from 5 to 5
    // instead of being left out.
    EXPECT_EQ(apply(), (std::vector<Change>{{c, 5, 5}}));
    EXPECT_EQ(stored("C.arw"), 5);
    EXPECT_EQ(stored("A.arw"), 2);
}

TEST_F(KeeperBatchTest, ACatalogueMadeReadOnlyFailsTheWholeBatchUntilItIsWritableAgain)
{
    keepBoth();
    shoot.setReadOnly(true);
    EXPECT_TRUE(apply().empty());
    EXPECT_EQ(engine.phase(), Phase::completed);
    ASSERT_TRUE(engine.error());
    EXPECT_TRUE(engine.error()->startsWith(QStringLiteral("Could not apply keeper promotions: ")));
    // The prefix is fixed text, while for the rest the test asks only that some reason follows it.
    EXPECT_GT(engine.error()->size(), QStringLiteral("Could not apply keeper promotions: ").size());
    EXPECT_EQ(stored("A.arw"), 2);
    EXPECT_EQ(stored("B.arw"), 4);

    shoot.setReadOnly(false);
    // No undo or new start is needed: the engine went back to phase completed, where apply is
    // accepted again with the same keepers.
    EXPECT_EQ(apply().size(), 2u);
    EXPECT_EQ(engine.phase(), Phase::applied);
}

TEST_F(KeeperBatchTest, ASessionStartedWhileTheLastOneAppliesNeverReceivesItsResult)
{
    keepBoth();
    QFuture<std::vector<Change>> old = engine.applyPromotions(shoot.database);
    ASSERT_EQ(engine.phase(), Phase::applying);
    // The answer is still on its way back to the main thread.
    ASSERT_TRUE(engine.start({c, a}, {}, 0));
    // The session number tells a late answer whom it belongs to. It is kept here to show that the
    // old answer neither ends nor renumbers the new session.
    const std::uint64_t session = engine.session();
    ASSERT_TRUE(waitForResult(old));
    // The old future finishes, so whoever waits on it is released, but its list is empty although
    // the write succeeded. An empty result therefore does not prove that nothing was stored.
    EXPECT_TRUE(old.result().empty());
    EXPECT_EQ(engine.session(), session);
    EXPECT_EQ(engine.phase(), Phase::active);
    EXPECT_EQ(idOr(engine.keeper()), c.id);
    EXPECT_TRUE(engine.lastApplied().empty());
    EXPECT_FALSE(engine.error());
    // The old write itself went through; it only reports to nobody.
    EXPECT_EQ(stored("A.arw"), 3);
}

TEST_F(KeeperBatchTest, ASessionAppliedBehindTheLastOneGetsOnlyItsOwnResult)
{
    // D has no rating and serves only as the opponent that C beats, so the second batch holds C
    // alone.
    const ImageRecord d = shoot.addImage("D.arw", 4);
    keepBoth();
    QFuture<std::vector<Change>> old = engine.applyPromotions(shoot.database);
    ASSERT_TRUE(engine.start({c, d}, {}, 0));
    engine.keepLeft();
    // Both writes queue on the catalogue's writer; the old one answers first.
    QFuture<std::vector<Change>> current = engine.applyPromotions(shoot.database);
    ASSERT_TRUE(waitForResult(old));
    ASSERT_TRUE(waitForResult(current));
    // When the old answer arrives the engine is in phase applying again, for the second session.
    // The phase alone could not tell the two answers apart, and only the second may fill
    // lastApplied and move the phase on.
    EXPECT_TRUE(old.result().empty());
    const std::vector<Change> expected = {{c, 0, 1}};
    EXPECT_EQ(current.result(), expected);
    EXPECT_EQ(engine.lastApplied(), expected);
    EXPECT_EQ(engine.phase(), Phase::applied);
    EXPECT_EQ(stored("A.arw"), 3);
    EXPECT_EQ(stored("C.arw"), 1);
}

TEST_F(KeeperBatchTest, AFailureOfAReplacedSessionLeavesTheNewOneWithoutAnError)
{
    keepBoth();
    // The session expects 2 stars for A, so storing 1 makes its write fail. The engine is reset
    // before that failure reaches it.
    shoot.addRating("A.arw", 1);
    QFuture<std::vector<Change>> old = engine.applyPromotions(shoot.database);
    engine.reset();
    ASSERT_TRUE(engine.start({a, b, c}, {{a.id, 1}}, 0));
    // Finishing without a decision leaves A as the only keeper. B was given no starting rating and
    // counts as 0 against a stored 4, which does no harm because only final keepers are checked
    // and written.
    engine.finish();
    ASSERT_TRUE(waitForResult(old));
    EXPECT_FALSE(engine.error());
    EXPECT_EQ(engine.phase(), Phase::completed);
    EXPECT_EQ(engine.totalSelected(), 3);
    // The new session applies on its own.
    EXPECT_EQ(apply(), (std::vector<Change>{{a, 1, 2}}));
}

// ---- The whole apply: write, reload, hand over -------------------------------

class KeeperApplyRoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        shoot.addImage("A.arw", 1);
        shoot.addImage("B.arw", 2);
        shoot.addRating("A.arw", 2);
        shoot.addRating("B.arw", 4);
        controller = shoot.controller();
        // The list is filled by this reload, so the photographs may be read from it only after the
        // wait. Taking a and b from the controller ties the session to the same records that the
        // hand-over looks up later.
        ASSERT_TRUE(waitForFuture(controller->reload()));
        ASSERT_EQ(controller->images().size(), 2u);
        a = controller->images()[0];
        b = controller->images()[1];
        // Both kept: A set aside, B the last keeper.
        ASSERT_TRUE(engine.start({a, b}, {{a.id, 2}, {b.id, 4}}, 0));
        engine.saveKeeper();
        ASSERT_EQ(engine.phase(), Phase::completed);
    }

    // What the road had done when it handed the changes over.
    struct HandOver {
        std::vector<Change> changes;
        // Catalogue work counted at the moment of the hand-over. It has to be recorded inside the
        // callback, because the count is back at 0 once the returned future finishes.
        qint64 workHeld = 0;
        std::int64_t listRatingOfB = 0;
        std::int64_t funnelFiveStar = 0;
    };

    // The callback captures this fixture, so a test must wait for the returned future before it
    // ends.
    QFuture<void> applyAndReload()
    {
        return engine.applyAndReload(
            *controller,
            [this](const std::vector<Change> &changes) {
                // The list rating and the funnel are read here, not after the wait, to show that
                // the reload was complete before the changes were handed over.
                handOvers.push_back({changes, shoot.state->coreCatalogWorkCount(), controller->rating(b).rating,
                                     controller->funnel().fiveStar});
            });
    }

    std::int64_t stored(const std::string &relative)
    {
        auto row = shoot.storedRating(relative);
        return row ? row->rating : -99;
    }

    CullShoot shoot;
    std::unique_ptr<CullController> controller;
    ImageRecord a, b;
    KeeperModeEngine engine;
    std::vector<HandOver> handOvers;
};

TEST_F(KeeperApplyRoadTest, StoresReloadsTheListAndTheFunnelThenHandsOverWhileTheWorkIsHeld)
{
    EXPECT_EQ(controller->funnel().fiveStar, 0);
    QFuture<void> done = applyAndReload();
    EXPECT_EQ(engine.phase(), Phase::applying);
    // The work is counted before the call returns, so there is no moment at which a write is under
    // way while the shoot looks idle.
    EXPECT_EQ(shoot.state->coreCatalogWorkCount(), 1);
    const KeeperSummary applying = keeperSummary(engine);
    EXPECT_EQ(applying.applyText, QStringLiteral("Applying\u2026"));
    EXPECT_TRUE(applying.applying);
    EXPECT_FALSE(applying.applyEnabled);
    EXPECT_FALSE(applying.cancelEnabled);
    ASSERT_TRUE(waitForFuture(done));

    ASSERT_EQ(handOvers.size(), 1u);
    EXPECT_EQ(handOvers[0].changes, (std::vector<Change>{{a, 2, 3}, {b, 4, 5}}));
    EXPECT_EQ(handOvers[0].workHeld, 1);
    // The 5 comes from the controller's list, which held 4 before, so the reload ran ahead of the
    // callback. The funnel counts B alone as five stars, since A only reached 3.
    EXPECT_EQ(handOvers[0].listRatingOfB, 5);
    EXPECT_EQ(handOvers[0].funnelFiveStar, 1);
    EXPECT_EQ(shoot.state->coreCatalogWorkCount(), 0);
    EXPECT_EQ(engine.phase(), Phase::applied);
    EXPECT_EQ(keeperSummary(engine).applyText, QStringLiteral("Applied"));
    EXPECT_EQ(stored("A.arw"), 3);
    EXPECT_EQ(stored("B.arw"), 5);
}

TEST_F(KeeperApplyRoadTest, EveryRoadThatStopsEndsTheWorkOnceAndHandsNothingOver)
{
    // The first two stops come before the write and a changed rating makes the write fail. The
    // last two let it succeed but replace the session while it runs.
    enum class Stop { notInTheSummary, closingTheShoot, ratingChanged, sessionReset, nextSessionApplied };
    struct Case {
        const char *name;
        Stop stop;
        Phase phaseAfter;
        // Ratings expected in the catalogue afterwards. They separate a write that never happened
        // or was rolled back from one that went through unannounced.
        std::int64_t storedA, storedB;
    };
    const Case cases[] = {
        {"not in the summary", Stop::notInTheSummary, Phase::active, 2, 4},
        {"closing the shoot", Stop::closingTheShoot, Phase::completed, 2, 4},
        // The batch stores all or nothing.
        {"a rating changed meanwhile", Stop::ratingChanged, Phase::completed, 2, 3},
        // The write itself goes through; nobody is told.
        {"the session reset while writing", Stop::sessionReset, Phase::idle, 3, 5},
        // Both writes go through, and the engine is in phase applied again
        // when the first road comes back: but in another session.
        {"the next session applied while writing", Stop::nextSessionApplied, Phase::applied, 4, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so hand-overs, stored ratings and session are set back each
        // time. Otherwise a case would meet the ratings of the one before it and fail with a
        // changed rating.
        handOvers.clear();
        shoot.addRating("A.arw", 2);
        shoot.addRating("B.arw", 4);
        engine.reset();
        ASSERT_TRUE(engine.start({a, b}, {{a.id, 2}, {b.id, 4}}, 0));
        engine.saveKeeper();
        // Set on every pass, so the flag raised for the closing case is lowered again for the
        // next.
        shoot.state->setIsClosingProject(c.stop == Stop::closingTheShoot);
        if (c.stop == Stop::notInTheSummary)
            engine.undo();
        if (c.stop == Stop::ratingChanged)
            shoot.addRating("B.arw", 3);

        QFuture<void> done = applyAndReload();
        if (c.stop == Stop::sessionReset || c.stop == Stop::nextSessionApplied) {
            // The write is still pending here, so the reset lands between the write and the rest
            // of the road.
            EXPECT_EQ(shoot.state->coreCatalogWorkCount(), 1);
            engine.reset();
        }
        if (c.stop == Stop::nextSessionApplied) {
            // The next session starts from the ratings the first write leaves.
            ASSERT_TRUE(engine.start({a, b}, {{a.id, 3}, {b.id, 5}}, 0));
            engine.saveKeeper();
            // Expects A at 3 and B at 5, which is true only once the first write is stored, so the
            // two writes must run in the order they were made. A then ends at 4 and B stays at 5.
            QFuture<std::vector<Change>> next = engine.applyPromotions(shoot.database);
            // Both writes are done before the main thread hears of either, so
            // the next session's answer is in before the first road goes on.
            (void)shoot.read([](CatalogueConnection &) {});
            ASSERT_TRUE(waitForFuture(done));
            ASSERT_TRUE(waitForFuture(next));
            EXPECT_EQ(next.result(), (std::vector<Change>{{a, 3, 4}, {b, 5, 5}}));
        }
        ASSERT_TRUE(waitForFuture(done));
        EXPECT_TRUE(handOvers.empty());
        // The count must return to exactly 0 on every way out: a missed end would leave work
        // counted for good, and a second end would upset the count.
        EXPECT_EQ(shoot.state->coreCatalogWorkCount(), 0);
        EXPECT_EQ(engine.phase(), c.phaseAfter);
        EXPECT_EQ(stored("A.arw"), c.storedA);
        EXPECT_EQ(stored("B.arw"), c.storedB);
    }
    shoot.state->setIsClosingProject(false);
}

} // namespace
} // namespace quillmere
