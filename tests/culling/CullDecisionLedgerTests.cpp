// The ledger of decisions the stored counts have not read yet: a decision is
// shown and counted at once, a read asked for before its save was heard does
// not take it back, an entry goes once the counts have its row, a decision
// replaced by a later one of its kind stays replaced, and another catalogue
// starts afresh.

#include "culling/CullDecisionLedger.h"

#include "catalogue/AppDatabase.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

ImageRecord photograph(const std::string &id)
{
    ImageRecord image;
    image.id = id;
    image.filename = id + ".arw";
    return image;
}

// Ledgers compare catalogues by identity; real ones on disk stand for them.
std::shared_ptr<AppDatabase> openCatalogue(const quillmere::testing::TempDir &dir, const char *name)
{
    auto opened = AppDatabase::open(dir / name / ".Quillmere" / "project.sqlite", nullptr);
    if (!opened)
        ADD_FAILURE() << opened.error().message().toStdString();
    return opened.value_or(nullptr);
}

RatingRecord row(const std::string &id, std::int64_t stars, const std::string &flag = "none")
{
    RatingRecord record = RatingRecord::untouchedDefault(id);
    record.rating = stars;
    record.flag = flag;
    return record;
}

// Three photographs, "a" the one rated.
RatingFunnel storedCounts(std::int64_t starsOfA)
{
    RatingFunnel counts;
    counts.total = 3;
    counts.rated = 1;
    counts.atLeastOne = starsOfA >= 1;
    counts.atLeastTwo = starsOfA >= 2;
    counts.atLeastThree = starsOfA >= 3;
    counts.atLeastFour = starsOfA >= 4;
    counts.fiveStar = starsOfA >= 5;
    return counts;
}

TEST(CullDecisionLedgerTest, ShowsADecisionAtOnceAndKeepsItUntilACountReadAfterItsSave)
{
    const quillmere::testing::TempDir dir("quillmere-ledger");
    const auto catalogue = openCatalogue(dir, "shoot");
    CullDecisionLedger ledger;
    ledger.use(catalogue.get());
    EXPECT_FALSE(ledger.applyStoredCounts(storedCounts(3), ledger.numberRead(), {}));

    const RatingDecision five = RatingDecision::ofRating(photograph("a"), 5);
    const RatingDecision pick = RatingDecision::ofFlag(photograph("b"), FlagState::pick);
    ledger.given(five, 1, row("a", 3));
    ledger.given(pick, 2, std::nullopt);
    EXPECT_EQ(ledger.shownRow("a")->rating, 5);
    EXPECT_EQ(ledger.shownRow("b")->flag, "pick");
    EXPECT_FALSE(ledger.shownRow("c"));
    EXPECT_TRUE(ledger.hasUnsaved("a"));
    RatingFunnel shown = storedCounts(5);
    shown.picked = 1;
    EXPECT_EQ(ledger.shownFunnel(), shown) << "the stored three stars give way to the five given";

    // A read asked for before the save was heard brings the old row.
    const std::uint64_t early = ledger.numberRead();
    ledger.saved(five, 1, row("a", 5));
    ledger.saved(pick, 2, row("b", 0, "pick"));
    EXPECT_FALSE(ledger.hasUnsaved("a"));
    EXPECT_FALSE(ledger.applyStoredCounts(storedCounts(3), early, {{"a", row("a", 3)}, {"b", std::nullopt}}));
    EXPECT_EQ(ledger.shownRow("a")->rating, 5);
    EXPECT_EQ(ledger.shownFunnel(), shown);

    // A read asked for after it has the rows: the entries go, and the counts
    // are the stored ones.
    RatingFunnel stored = storedCounts(5);
    stored.picked = 1;
    EXPECT_FALSE(
        ledger.applyStoredCounts(stored, ledger.numberRead(), {{"a", row("a", 5)}, {"b", row("b", 0, "pick")}}));
    EXPECT_FALSE(ledger.shownRow("a"));
    EXPECT_FALSE(ledger.shownRow("b"));
    EXPECT_TRUE(ledger.ids().empty());
    EXPECT_EQ(ledger.shownFunnel(), stored);
}

TEST(CullDecisionLedgerTest, ALaterDecisionOfAKindOutlivesTheEarlierOnesSaveAndAnotherCatalogueStartsAfresh)
{
    const quillmere::testing::TempDir dir("quillmere-ledger");
    const auto first = openCatalogue(dir, "first");
    const auto second = openCatalogue(dir, "second");
    CullDecisionLedger ledger;
    ledger.use(first.get());
    const RatingDecision two = RatingDecision::ofRating(photograph("a"), 2);
    const RatingDecision four = RatingDecision::ofRating(photograph("a"), 4);
    const RatingDecision reject = RatingDecision::ofFlag(photograph("a"), FlagState::reject);
    ledger.given(two, 1, std::nullopt);
    ledger.given(four, 2, std::nullopt);
    ledger.given(reject, 3, std::nullopt);

    ledger.saved(two, 1, row("a", 2));
    EXPECT_EQ(ledger.shownRow("a")->rating, 4) << "the save of the earlier rating leaves the later one shown";
    EXPECT_TRUE(ledger.hasUnsaved("a"));

    // The later rating given up: the row as stored shows, with the flag
    // still waiting.
    EXPECT_TRUE(ledger.dropped(four, 2));
    EXPECT_EQ(ledger.shownRow("a")->rating, 2);
    EXPECT_EQ(ledger.shownRow("a")->flag, "reject");
    EXPECT_FALSE(ledger.dropped(RatingDecision::ofRating(photograph("z"), 1), 9)) << "no entry for z";

    ledger.use(second.get());
    EXPECT_TRUE(ledger.ids().empty());
    EXPECT_FALSE(ledger.hasUnsaved("a"));
    EXPECT_EQ(ledger.catalogue(), second.get());
}

} // namespace
} // namespace quillmere
