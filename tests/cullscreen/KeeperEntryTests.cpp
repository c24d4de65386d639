// Keeper Mode's entry as functions: the preflight's verdict on a selection,
// the sheet and banner texts, and the promotion toast's message.

#include "cullscreen/KeeperEntry.h"

#include <gtest/gtest.h>

#include <map>

namespace quillmere {
namespace {

// Feeds made-up records through keeperPreflight and checks both the verdict and the words built
// from it. The records get their ids from their position, so a test can rate one by naming "id-1",
// and decide turns such a map into the rating lookup the preflight asks for. A verdict is start,
// nothing or sheet; a sheet holds either a KeeperConfirm or a KeeperNotEnough, and the text
// functions take that value and nothing else.
std::vector<ImageRecord> photographs(int count)
{
    std::vector<ImageRecord> images;
    for (int i = 0; i < count; ++i) {
        ImageRecord image;
        image.id = "id-" + std::to_string(i);
        image.filename = "IMG_" + std::to_string(i) + ".jpg";
        images.push_back(image);
    }
    return images;
}

using Ratings = std::map<std::string, std::int64_t>;

// An id missing from the map counts as zero stars, so a test lists only the ratings that matter to
// it.
KeeperPreflightDecision decide(const std::vector<ImageRecord> &selected, const Ratings &ratings = {})
{
    return keeperPreflight(
        selected,
        [&](const ImageRecord &image) {
            const auto found = ratings.find(image.id);
            return found == ratings.end() ? std::int64_t(0) : found->second;
        });
}

TEST(KeeperEntry, ThirtyEligibleStartAtOnceAndThirtyOneAsk)
{
    // Both sides of the limit: 30 start without a sheet, 31 ask. The note speaks of 30 comparisons
    // for 31 images, one fewer than the images.
    const auto thirty = decide(photographs(30));
    EXPECT_EQ(thirty.kind, KeeperPreflightDecision::Kind::start);
    EXPECT_EQ(thirty.eligible, photographs(30));
    EXPECT_FALSE(thirty.sheet);

    const auto thirtyOne = decide(photographs(31));
    ASSERT_EQ(thirtyOne.kind, KeeperPreflightDecision::Kind::sheet);
    const auto &confirm = std::get<KeeperConfirm>(*thirtyOne.sheet);
    EXPECT_EQ(confirm.eligible, photographs(31));
    EXPECT_EQ(confirm.excluded5Star, 0);
    EXPECT_EQ(keeperCostNote(confirm),
              QStringLiteral("31 eligible images selected. Up to 30 comparisons may be needed — Keeper Mode works "
                             "best with smaller related groups."));
    // Nobody was left out, so the exclusion line is empty rather than a sentence about zero
    // images.
    EXPECT_EQ(keeperExclusionLine(confirm), QString());
    EXPECT_EQ(keeperConfirmQuestion(confirm), QStringLiteral("Continue with 31 eligible images?"));
}

TEST(KeeperEntry, FiveStarPhotographsAreLeftOutAndAsked)
{
    const auto three = photographs(3);
    // Four stars can still rise by one, so id-0 stays; id-1 at five cannot and goes. Three
    // photographs are far below the limit, so here the exclusion alone brings up the sheet.
    const auto decision = decide(three, {{"id-1", 5}, {"id-0", 4}});
    ASSERT_EQ(decision.kind, KeeperPreflightDecision::Kind::sheet);
    const auto &confirm = std::get<KeeperConfirm>(*decision.sheet);
    EXPECT_EQ(confirm.eligible, (std::vector<ImageRecord>{three[0], three[2]}));
    EXPECT_EQ(confirm.excluded5Star, 1);
    EXPECT_EQ(keeperExclusionLine(confirm),
              QStringLiteral("1 selected image is already 5★ and will be excluded — Keeper Mode promotes by +1★."));
    // Two eligible images are too few for a warning about cost, so only the exclusion line has
    // text.
    EXPECT_EQ(keeperCostNote(confirm), QString());
    EXPECT_EQ(keeperConfirmQuestion(confirm), QStringLiteral("Continue with 2 eligible images?"));

    // Two exclusions switch the sentence to its plural form.
    const auto four = decide(photographs(4), {{"id-1", 5}, {"id-2", 5}});
    EXPECT_EQ(keeperExclusionLine(std::get<KeeperConfirm>(*four.sheet)),
              QStringLiteral("2 selected images are already 5★ and will be excluded — Keeper Mode promotes by +1★."));
}

TEST(KeeperEntry, FewerThanTwoEligibleGiveTheNotEnoughSheet)
{
    const auto both5 = decide(photographs(2), {{"id-0", 5}, {"id-1", 5}});
    ASSERT_EQ(both5.kind, KeeperPreflightDecision::Kind::sheet);
    // The fields are the number selected and the number eligible. The detail line gets its second
    // figure from their difference: 2 - 0 = 2 already at five stars.
    EXPECT_EQ(std::get<KeeperNotEnough>(*both5.sheet), (KeeperNotEnough{2, 0}));
    EXPECT_EQ(keeperNotEnoughDetail(std::get<KeeperNotEnough>(*both5.sheet)),
              QStringLiteral("2 selected; 2 already at 5★."));

    const auto one = decide(photographs(1), {{"id-0", 4}});
    // The one selected is also eligible, so no five-star photograph explains the shortage and the
    // detail stays empty.
    EXPECT_EQ(std::get<KeeperNotEnough>(*one.sheet), (KeeperNotEnough{1, 1}));
    EXPECT_EQ(keeperNotEnoughDetail(std::get<KeeperNotEnough>(*one.sheet)), QString());

    // An empty selection is a verdict of its own, not the not-enough sheet.
    EXPECT_EQ(decide({}).kind, KeeperPreflightDecision::Kind::nothing);
}

TEST(KeeperEntry, ButtonAndGuideFollowTheSelectionCount)
{
    // The count enters the label only from two on, the fewest that can be compared.
    EXPECT_EQ(keeperButtonLabel(0), QStringLiteral("Keeper Mode"));
    EXPECT_EQ(keeperButtonLabel(1), QStringLiteral("Keeper Mode"));
    EXPECT_EQ(keeperButtonLabel(2), QStringLiteral("Compare 2 selected"));
    EXPECT_EQ(keeperSelectionGuideMessage(1),
              QStringLiteral("Select at least two photos to compare. Ctrl-click to add photos; Shift-click to select a "
                             "range."));
    EXPECT_EQ(keeperSelectionGuideMessage(2),
              QStringLiteral("2 selected. Choose Compare selected above or press C. Ratings won't change until you "
                             "apply the summary."));
}

TEST(KeeperEntry, PromotionMessages)
{
    // The numbers are the keepers' ratings before promotion. When they agree the message names the
    // new rating, 2 + 1 = 3 for the first case; when they differ, as 2 and 3 do, it names only the
    // step. A rating of 5 stays at 5.
    const std::pair<std::vector<std::int64_t>, const char *> cases[] = {
        {{2, 2, 2}, "3 keepers promoted to 3★"}, {{2, 3}, "2 keepers promoted by +1★"},
        {{0}, "1 keeper promoted to 1★"},        {{4, 4}, "2 keepers promoted to 5★"},
        {{5}, "1 keeper promoted to 5★"},
    };
    for (const auto &[ratings, message] : cases)
        EXPECT_EQ(promotionToast(ratings)->message, QString::fromUtf8(message)) << message;
    EXPECT_FALSE(promotionToast({}));
    // Two toasts with the same words still get different ids, so one can be told from the other.
    EXPECT_NE(promotionToast({1})->id, promotionToast({1})->id);
}

} // namespace
} // namespace quillmere
