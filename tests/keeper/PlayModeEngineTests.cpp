// The clock of a timed pass, driving a real culling controller over a real
// catalogue; the waits are the engine's own, and the tests wait on what the
// engine publishes, never on time.

#include "keeper/PlayModeEngine.h"
#include "keeper/PlayModeFormat.h"

#include "culling/CullingTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillmere {
namespace {

using namespace quillmere::testing;

// Values that are not numbers to wait for. Comparisons with NaN are false, so a plain clamp would
// not reliably catch it, and the cases below test it apart from values that are merely too large
// or small.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(PlayModeFigures, TheEffectiveIntervalStaysWithinItsBounds)
{
    // NaN and both infinities fall back to one second, while finite values are held between 0.05
    // and 60. So infinity gives 1 but 1e300 gives 60, and -5 gives 0.05 rather than the fallback.
    const struct {
        double interval;
        double effective;
        std::int64_t nanoseconds;
    } cases[] = {
        {nan, 1.0, 1'000'000'000},    {inf, 1.0, 1'000'000'000},  {-inf, 1.0, 1'000'000'000},
        {0.01, 0.05, 50'000'000},     {0, 0.05, 50'000'000},      {-5, 0.05, 50'000'000},
        {0.05, 0.05, 50'000'000},     {0.25, 0.25, 250'000'000},  {2.0, 2.0, 2'000'000'000},
        {59.9, 59.9, 59'900'000'000}, {60, 60, 60'000'000'000},   {120, 60, 60'000'000'000},
        {1e300, 60, 60'000'000'000},  {0.0499, 0.05, 50'000'000},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(PlayModeEngine::effectiveInterval(c.interval), c.effective) << c.interval;
        EXPECT_EQ(PlayModeEngine::waitNanoseconds(c.interval), c.nanoseconds) << c.interval;
    }
}

TEST(PlayModeFigures, RemainingTimeIsCappedAtTenYears)
{
    coreApplication();
    // The seconds are the count times the effective interval: 10 photographs at 120 give 600,
    // because the interval is first cut to 60. Ten years of 365.25 days are 315,576,000 seconds,
    // reached by 5,259,600 photographs at 60, and one fewer stays 60 below. The largest count
    // times 3 would not fit into a 64-bit integer.
    const struct {
        std::int64_t count;
        double interval;
        double seconds;
    } cases[] = {
        {0, 1.0, 0},
        {-3, 1.0, 0},
        {1, 1.0, 1},
        {10, 2, 20},
        {10, 120, 600},
        {10, 0.01, 0.5},
        {10, nan, 10},
        {10'000'000, 60, 315'576'000},
        {5'259'600, 60, 315'576'000},
        {5'259'599, 60, 315'575'940},
        {std::numeric_limits<std::int64_t>::max(), 3, 315'576'000},
    };
    for (const auto &c : cases) {
        PlayModeEngine engine;
        engine.setInterval(c.interval);
        EXPECT_DOUBLE_EQ(engine.remainingTime(c.count), c.seconds) << c.count << " at " << c.interval;
    }
}

TEST(PlayModeFigures, DurationsReadAsShortText)
{
    // Seconds are rounded before they are split, so 59.5 reads "1m0s" and never "60s", and 3599.5
    // moves up to "1h0m". From one hour on the seconds are dropped: 7265 is 2h1m and 5 seconds.
    // Values that are negative or not finite read "0s", and large ones stop at ten years, which is
    // 87,660 hours.
    const struct {
        double seconds;
        const char *text;
    } cases[] = {
        {0, "0s"},          {-4, "0s"},
        {nan, "0s"},        {inf, "0s"},
        {-inf, "0s"},       {0.4, "0s"},
        {0.5, "1s"},        {45, "45s"},
        {59.4, "59s"},      {59.5, "1m0s"},
        {125, "2m5s"},      {3599.4, "59m59s"},
        {3599.5, "1h0m"},   {3600, "1h0m"},
        {7265, "2h1m"},     {315'576'000, "87660h0m"},
        {1e12, "87660h0m"}, {std::numeric_limits<double>::max(), "87660h0m"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(formatDuration(c.seconds), QString::fromLatin1(c.text)) << c.seconds;
}

TEST(PlayModeFigures, SpeedLabels)
{
    QStringList labels;
    // Options below one second show two decimals and the others one. The speed text below keeps
    // two in both cases, so 1.0 reads "1.0s" as an option but "1.00s/image" there.
    for (double option : playModeSpeedOptions)
        labels << speedOptionLabel(option);
    EXPECT_EQ(labels, (QStringList{"0.25s", "0.50s", "0.75s", "1.0s", "1.5s", "2.0s", "3.0s"}));
    EXPECT_EQ(speedText(0.25), QStringLiteral("0.25s/image"));
    EXPECT_EQ(speedText(1.0), QStringLiteral("1.00s/image"));
}

class PlayPassTest : public ::testing::Test {
protected:
    // Numbers start at 10, so names have two digits and sort as text in the same order as by
    // number. The reload must finish before the engine gets the controller, or a pass would find
    // an empty list.
    void load(int count)
    {
        for (int i = 0; i < count; ++i)
            shoot.addImage("p" + std::to_string(10 + i) + ".arw", i);
        controller = shoot.controller();
        ASSERT_TRUE(waitForFuture(controller->reload()));
        engine.setController(controller.get());
    }
    // Waits on the engine's own end mark, which works for any interval and pass length.
    bool waitForEnd()
    {
        return waitUntil([&] { return engine.sessionEnded(); });
    }
    // Takes the photograph's index and returns -1 where it has no rating row, which keeps that
    // apart from a stored 0.
    std::int64_t stored(int i)
    {
        auto row = shoot.storedRating("p" + std::to_string(10 + i) + ".arw");
        return row ? row->rating : -1;
    }

    CullShoot shoot;
    std::unique_ptr<CullController> controller;
    PlayModeEngine engine;
};

TEST_F(PlayPassTest, NothingIsCountedBeforeTheFirstPass)
{
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_FALSE(engine.sessionActive());
    EXPECT_FALSE(engine.sessionEnded());
    EXPECT_EQ(engine.interval(), 1.0);
    EXPECT_EQ(engine.averageSecondsPerImage(), 0);
    EXPECT_EQ(engine.keepRate(), 0);
    // Without a controller nothing starts.
    engine.play();
    engine.replay(10);
    engine.restart();
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_FALSE(engine.sessionEnded());
}

TEST_F(PlayPassTest, PlayOnAnEmptyListOnlyEndsThePass)
{
    load(0);
    // Auto-advance is off for ratings and on for flags, so the checks below would notice a pass
    // that switched both or reset both to a default.
    controller->setAutoAdvanceOnRating(false);
    engine.play();
    EXPECT_TRUE(engine.sessionEnded());
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_FALSE(engine.sessionActive());
    EXPECT_FALSE(controller->autoAdvanceOnRating());
    EXPECT_TRUE(controller->autoAdvanceOnFlag());
    engine.restart(); // nothing with an empty list
    EXPECT_FALSE(engine.sessionActive());
}

TEST_F(PlayPassTest, AFivePhotographPassReviewsFiveAndRestoresTheFlags)
{
    load(5);
    // Raised to 0.05 seconds by the lower bound, which keeps the pass short.
    engine.setInterval(0.01);
    // One flag off and one on shows that the pass gives back the saved values and does not simply
    // switch both on.
    controller->setAutoAdvanceOnFlag(false);
    engine.play();
    EXPECT_TRUE(engine.isPlaying());
    EXPECT_TRUE(engine.sessionActive());
    // The photograph on screen counts as soon as the pass starts. Four moves then bring the count
    // to 5 and the index to 4, and a last wait ends the pass without a move.
    EXPECT_EQ(engine.imagesReviewedThisSession(), 1);
    EXPECT_EQ(controller->currentIndex(), 0); // the pass waits first
    EXPECT_FALSE(controller->autoAdvanceOnRating());
    EXPECT_FALSE(controller->autoAdvanceOnFlag());

    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(engine.imagesReviewedThisSession(), 5);
    EXPECT_EQ(controller->currentIndex(), 4);
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_FALSE(engine.sessionActive());
    EXPECT_FALSE(engine.hasTimer());
    EXPECT_TRUE(controller->autoAdvanceOnRating());
    EXPECT_FALSE(controller->autoAdvanceOnFlag());
    EXPECT_GT(engine.averageSecondsPerImage(), 0);
}

TEST_F(PlayPassTest, APassStartedOnTheLastPhotographCountsOneAndEnds)
{
    load(3);
    engine.setInterval(0);
    // With no photograph left to move to, the first wait ends the pass. The count stays at the 1
    // given at the start and the index does not move.
    controller->setCurrentIndex(2);
    engine.play();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(engine.imagesReviewedThisSession(), 1);
    EXPECT_EQ(controller->currentIndex(), 2);
    EXPECT_TRUE(controller->autoAdvanceOnRating());
    EXPECT_TRUE(controller->autoAdvanceOnFlag());
}

TEST_F(PlayPassTest, CallsThatDoNotApplyChangeNothing)
{
    load(4);
    // The longest interval keeps the timer from coming due during the test, so only the calls
    // themselves can change anything.
    engine.setInterval(60);
    engine.pause();  // not playing
    engine.resume(); // no pass
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_FALSE(engine.sessionActive());

    engine.stop(); // no pass: only marks it ended
    EXPECT_TRUE(engine.sessionEnded());
    EXPECT_TRUE(controller->autoAdvanceOnRating());

    engine.play();
    const QDateTime start = engine.sessionStart();
    // A second play during a pass must not begin a new one. The unchanged start time shows it,
    // since a fresh pass would take a new one.
    engine.play();
    engine.resume();
    EXPECT_TRUE(engine.isPlaying());
    EXPECT_EQ(engine.sessionStart(), start);

    // A pause drops the timer but keeps the pass active, so the user's auto-advance settings are
    // given back only by stop.
    engine.pause();
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_FALSE(engine.hasTimer());
    EXPECT_TRUE(engine.sessionActive());
    EXPECT_FALSE(controller->autoAdvanceOnRating()); // a pause keeps them off
    engine.pause();
    engine.play(); // continues the paused pass
    EXPECT_TRUE(engine.isPlaying());
    EXPECT_EQ(engine.sessionStart(), start);

    engine.stop();
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_FALSE(engine.sessionActive());
    EXPECT_TRUE(engine.sessionEnded());
    EXPECT_TRUE(controller->autoAdvanceOnRating());
    EXPECT_TRUE(controller->autoAdvanceOnFlag());
}

TEST_F(PlayPassTest, ReplayStepsBackButNotBeforeTheFirst)
{
    load(8);
    engine.setInterval(60);
    controller->setCurrentIndex(4);
    // Index 4 less 10 would be negative, so it stops at 0. With no pass running, replay also
    // starts one.
    engine.replay(10);
    EXPECT_EQ(controller->currentIndex(), 0);
    EXPECT_TRUE(engine.isPlaying());
    controller->setCurrentIndex(7);
    engine.replay(3); // playing: moves and goes on
    EXPECT_EQ(controller->currentIndex(), 4);
    EXPECT_TRUE(engine.isPlaying());

    engine.pause();
    engine.replay(1); // paused: resumes the same pass
    EXPECT_EQ(controller->currentIndex(), 3);
    EXPECT_TRUE(engine.isPlaying());

    engine.stop();
    // A count left over from the ended pass makes visible that the new one starts from 0. Resuming
    // a paused pass, as above, begins no new pass.
    engine.setRatingsAppliedThisSession(6);
    engine.replay(10); // ended: a new pass from there
    EXPECT_EQ(controller->currentIndex(), 0);
    EXPECT_TRUE(engine.sessionActive());
    EXPECT_FALSE(engine.sessionEnded());
    EXPECT_EQ(engine.imagesReviewedThisSession(), 1);
    EXPECT_EQ(engine.ratingsAppliedThisSession(), 0);
}

TEST_F(PlayPassTest, RestartPlaysAFreshPassFromTheFirstWithTheUsersFlags)
{
    load(5);
    engine.setInterval(60);
    // The user's settings are off for ratings and on for flags. Restart comes while the pass has
    // switched both off, and if it saved them again at that point, stop would leave the flag
    // setting off as well.
    controller->setAutoAdvanceOnRating(false);
    controller->setCurrentIndex(3);
    engine.play();
    engine.setRatingsAppliedThisSession(2);
    engine.restart();
    EXPECT_EQ(controller->currentIndex(), 0);
    EXPECT_TRUE(engine.isPlaying());
    EXPECT_EQ(engine.ratingsAppliedThisSession(), 0);
    EXPECT_EQ(engine.imagesReviewedThisSession(), 1);
    engine.stop();
    EXPECT_FALSE(controller->autoAdvanceOnRating());
    EXPECT_TRUE(controller->autoAdvanceOnFlag());
}

TEST_F(PlayPassTest, OnlyStoredMarksAreCountedWhenTheCatalogueTurnsReadOnly)
{
    load(4);
    engine.setInterval(60);
    engine.play();
    // A fatal assertion inside a lambda leaves only the lambda, so the test goes on after a failed
    // wait.
    const auto send = [](QFuture<void> sent) { ASSERT_TRUE(waitForFuture(sent)); };

    send(engine.sendRating(3));
    send(engine.sendFlag(FlagState::pick));
    // The clearing calls are still written: the stored rating is 0 at the end although 3 was sent
    // first. Only the count passes over them.
    send(engine.sendRating(0));             // clearing never counts
    send(engine.sendFlag(FlagState::none)); // nor does clearing the flag
    EXPECT_EQ(engine.ratingsAppliedThisSession(), 2);
    EXPECT_EQ(controller->currentIndex(), 0); // no auto-advance during a pass

    shoot.setReadOnly(true);
    // Both marks are sent before either is awaited, so two failures are in flight together. Their
    // futures still finish normally and the failure shows in the controller's error, so a finished
    // future does not mean that the mark was stored.
    QFuture<void> rating = engine.sendRating(5);
    QFuture<void> reject = engine.sendFlag(FlagState::reject);
    send(rating);
    send(reject);
    EXPECT_EQ(engine.ratingsAppliedThisSession(), 2);
    ASSERT_TRUE(controller->error());

    shoot.setReadOnly(false);
    send(engine.sendFlag(FlagState::reject));
    EXPECT_EQ(engine.ratingsAppliedThisSession(), 3);
    // The keep rate is marks per photograph reviewed and may exceed 1: three marks over the one
    // photograph seen so far give 3.0.
    EXPECT_DOUBLE_EQ(engine.keepRate(), 3.0);
    EXPECT_EQ(shoot.storedRating("p10.arw")->rating, 0);
    EXPECT_EQ(shoot.storedRating("p10.arw")->flag, "reject");
    // All marks went to the first photograph. The second would have a row if auto-advance had
    // moved on after one of them.
    EXPECT_FALSE(shoot.storedRating("p11.arw"));

    // With no photograph to rate nothing is written or counted.
    controller->setCurrentIndex(40);
    send(engine.sendRating(4));
    EXPECT_EQ(engine.ratingsAppliedThisSession(), 3);
    EXPECT_EQ(shoot.state->coreCatalogWorkCount(), 0);
}

TEST_F(PlayPassTest, AfterThePassTheControllersOwnAutoAdvanceAppliesAgain)
{
    load(2);
    engine.setInterval(0.05);
    engine.play();
    ASSERT_TRUE(waitForEnd());
    // The pass ended on the last photograph, so the test steps back to leave room for an advance.
    controller->setCurrentIndex(0);
    ASSERT_TRUE(waitForFuture(engine.sendRating(2)));
    // Outside a pass a mark sent through the engine moves on again, because the end of the pass
    // gave auto-advance back. The rating still lands on the photograph shown when it was sent.
    EXPECT_EQ(controller->currentIndex(), 1);
    EXPECT_EQ(stored(0), 2);
}

TEST_F(PlayPassTest, AControllerThatGoesAwayStopsTheTimerFromActing)
{
    load(3);
    engine.setInterval(0.05);
    engine.play();
    // The engine does not own the controller and must notice its destruction by itself: its
    // pointer reads null at once, while the timer is still pending.
    controller.reset();
    EXPECT_FALSE(engine.controller());
    // The pending wait comes due and finds nothing to drive.
    ASSERT_TRUE(waitUntil([&] { return !engine.hasTimer(); }));
    // The count stays at the 1 given at the start, so the late wait counted nothing. Stop must
    // also work now, although there is no controller left to give the settings back to.
    EXPECT_EQ(engine.imagesReviewedThisSession(), 1);
    engine.stop();
    EXPECT_TRUE(engine.sessionEnded());
}

} // namespace
} // namespace quillmere
