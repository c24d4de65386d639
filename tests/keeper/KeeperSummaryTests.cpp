// What the Keeper Mode screen shows of a session, read from a real engine
// driven through its decisions.

#include "keeper/KeeperSummary.h"

#include "fixtures/QtApplication.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using Phase = KeeperModeEngine::Phase;
using Promotion = KeeperSummary::Promotion;

// Only the id and the file name are filled in: nothing is stored, and the promotion list shows
// photographs by file name.
std::vector<ImageRecord> records(std::initializer_list<const char *> names)
{
    std::vector<ImageRecord> out;
    for (const char *name : names) {
        ImageRecord image;
        image.id = name;
        image.filename = std::string(name) + ".arw";
        out.push_back(image);
    }
    return out;
}

class KeeperSummaryTest : public ::testing::Test {
protected:
    void SetUp() override { testing::coreApplication(); }
    KeeperModeEngine engine;
};

TEST_F(KeeperSummaryTest, CountersOfTheComparison)
{
    ASSERT_TRUE(engine.start(records({"A", "B", "C", "D"}), {}, 0));
    // Four photographs need at most three comparisons, and the round shown is the comparisons made
    // plus one. The two remaining are C and D, since the current pair no longer counts as waiting.
    EXPECT_EQ(keeperRoundText(engine), QStringLiteral("Round 1 / 3"));
    EXPECT_EQ(keeperRemainingText(engine), QStringLiteral("2 remaining"));
    EXPECT_EQ(keeperSavedCountText(engine), QStringLiteral("Saved keepers: 0"));
    engine.saveKeeper(); // A aside; B meets C
    engine.keepLeft();   // B meets D
    // A save counts as a round just like a choice, so two decisions lead to round 3. D has left
    // the queue to meet B, so nothing remains although a comparison is still open.
    EXPECT_EQ(keeperRoundText(engine), QStringLiteral("Round 3 / 3"));
    EXPECT_EQ(keeperRemainingText(engine), QStringLiteral("0 remaining"));
    EXPECT_EQ(keeperSavedCountText(engine), QStringLiteral("Saved keepers: 1"));
}

TEST_F(KeeperSummaryTest, ThePromotionsListedForEachStartingRating)
{
    ASSERT_TRUE(engine.start(records({"A", "B", "C", "D"}), {{"A", 0}, {"B", 4}, {"C", 5}}, 2));
    // With A and B set aside and C the last keeper, the list covers ratings 0, 4 and 5. D has no
    // starting rating and loses, so it must not be listed.
    engine.saveKeeper(); // A aside
    engine.saveKeeper(); // B aside
    engine.keepLeft();   // C beats D
    ASSERT_EQ(engine.phase(), Phase::completed);
    const KeeperSummary summary = keeperSummary(engine);
    EXPECT_EQ(summary.promotions,
              (std::vector<Promotion>{{QStringLiteral("A.arw"), QStringLiteral("0★ → 1★")},
                                      {QStringLiteral("B.arw"), QStringLiteral("4★ → 5★")},
                                      {QStringLiteral("C.arw"), QStringLiteral("5★ → 5★")}}));
    EXPECT_EQ(summary.reviewed, 4);
    EXPECT_EQ(summary.comparisons, 3);
    EXPECT_EQ(summary.keepers, 3);
    // Unchanged means reviewed but not kept: 4 less 3 keepers leaves D. C goes from 5 to 5 and
    // still counts among the keepers.
    EXPECT_EQ(summary.unchanged, 1);
    EXPECT_TRUE(summary.showsExcludedNote);
    EXPECT_EQ(summary.excludedNote, QStringLiteral("2 excluded 5★ images were not part of this session."));
}

TEST_F(KeeperSummaryTest, TheExcludedNoteOfNoneOneAndMany)
{
    // The text is filled in even for a count of 0, so whether to show the note depends on the
    // separate flag and not on an empty string.
    struct Case {
        std::int64_t excluded;
        bool shown;
        const char *text;
    };
    const Case cases[] = {
        {0, false, "0 excluded 5★ images were not part of this session."},
        {1, true, "1 excluded 5★ image were not part of this session."},
        {3, true, "3 excluded 5★ images were not part of this session."},
    };
    for (const Case &c : cases) {
        // Starting again replaces the session of the previous case, so one engine serves them all.
        ASSERT_TRUE(engine.start(records({"A", "B"}), {}, c.excluded));
        const KeeperSummary summary = keeperSummary(engine);
        EXPECT_EQ(summary.showsExcludedNote, c.shown) << c.excluded;
        EXPECT_EQ(summary.excludedNote, QString::fromUtf8(c.text)) << c.excluded;
    }
}

TEST_F(KeeperSummaryTest, TheButtonsOfEachPhase)
{
    struct Case {
        Phase phase;
        bool undoEnabled, cancelEnabled, applyEnabled, applying;
        const char *applyText;
    };
    // In phase active undo is off because no decision has been made yet. Apply and cancel are on
    // only in the summary, and after a reset every button is off while the text still reads "Apply
    // Promotions".
    const Case cases[] = {
        {Phase::active, false, false, false, false, "Apply Promotions"},
        {Phase::completed, true, true, true, false, "Apply Promotions"},
        {Phase::idle, false, false, false, false, "Apply Promotions"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(engine.start(records({"A", "B"}), {}, 0));
        // The phases are reached by real steps: one decision completes a session of two, and the
        // idle case then resets it. This way idle is tested after a session and not only on a new
        // engine.
        if (c.phase != Phase::active)
            engine.keepLeft();
        if (c.phase == Phase::idle)
            engine.reset();
        ASSERT_EQ(engine.phase(), c.phase);
        const KeeperSummary summary = keeperSummary(engine);
        EXPECT_EQ(summary.undoEnabled, c.undoEnabled) << int(c.phase);
        EXPECT_EQ(summary.cancelEnabled, c.cancelEnabled) << int(c.phase);
        EXPECT_EQ(summary.applyEnabled, c.applyEnabled) << int(c.phase);
        EXPECT_EQ(summary.applying, c.applying) << int(c.phase);
        EXPECT_EQ(summary.applyText, QString::fromUtf8(c.applyText)) << int(c.phase);
        EXPECT_EQ(summary.showsUndo, c.phase == Phase::completed) << int(c.phase);
    }
}

} // namespace
} // namespace quillmere
