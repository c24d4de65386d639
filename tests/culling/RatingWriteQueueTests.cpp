#include "culling/RatingWriteQueue.h"

#include "catalogue/CatalogueWorkGate.h"

#include "CullingTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;

// What one decision's issuer heard, in order.
struct Heard {
    std::vector<std::string> events;
    std::optional<RatingRecord> stored;
    std::optional<AppDatabaseError> refusal;
};

class RatingWriteQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        y = shoot.addImage("y.arw", 1);
        x = shoot.addImage("x.arw", 2);
    }

    // Queues a decision and records what its issuer hears.
    std::shared_ptr<Heard> submit(RatingDecision decision)
    {
        auto heard = std::make_shared<Heard>();
        RatingWriteQueue::Callbacks callbacks;
        callbacks.context = &context;
        callbacks.saved = [heard](const RatingRecord &row) {
            heard->events.push_back("saved");
            heard->stored = row;
        };
        callbacks.refused = [heard](const AppDatabaseError &error) {
            heard->events.push_back("refused");
            heard->refusal = error;
        };
        callbacks.dropped = [heard] { heard->events.push_back("dropped"); };
        EXPECT_TRUE(queue().submit(shoot.database, std::move(decision), std::move(callbacks)));
        return heard;
    }

    RatingWriteQueue &queue() { return shoot.state->ratingWrites(); }
    CatalogueWorkGate &gate() { return shoot.state->catalogueWork(); }
    const AppDatabase *catalogue() const { return shoot.database.get(); }
    // Everything handed to the catalogue's queue so far has run.
    void drainCatalogue()
    {
        shoot.read([](CatalogueConnection &) {});
        ASSERT_TRUE(deliverPostedEvents());
    }

    CullShoot shoot;
    QObject context;
    ImageRecord y;
    ImageRecord x;
};

// Two ways the catalogue refuses a write for a reason other than another
// program holding it: writes turned off on its connection, and a file whose
// header was overwritten. Each refusal is kept, holds no catalogue work, and
// is stored once the catalogue is sound again and the photographer tries
// again; trying again before that is refused again.
TEST_F(RatingWriteQueueTest, ARefusedDecisionIsKeptUntilTriedAgainOnceTheCatalogueIsSound)
{
    const std::filesystem::path file = shoot.database->dbWriter().path();
    struct Fault {
        const char *name;
        std::function<void()> make;
        std::function<void()> mend;
    };
    char header[100] = {};
    const Fault faults[] = {
        {"writes turned off", [&] { shoot.setReadOnly(true); }, [&] { shoot.setReadOnly(false); }},
        {"header overwritten",
         [&] {
             const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pread(fd, header, sizeof header, 0), ssize_t(sizeof header));
             const char zeros[100] = {};
             ASSERT_EQ(::pwrite(fd, zeros, sizeof zeros, 0), ssize_t(sizeof zeros));
             ::close(fd);
         },
         [&] {
             const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, header, sizeof header, 0), ssize_t(sizeof header));
             ::close(fd);
         }},
    };
    std::int64_t stars = 1;
    for (const Fault &fault : faults) {
        SCOPED_TRACE(fault.name);
        fault.make();
        auto heard = submit(RatingDecision::ofRating(y, stars));
        ASSERT_TRUE(waitUntil([&] { return !heard->events.empty(); }));
        EXPECT_EQ(heard->events, (std::vector<std::string>{"refused"}));
        ASSERT_TRUE(heard->refusal);
        EXPECT_FALSE(heard->refusal->catalogueWasBusy()) << heard->refusal->message().toStdString();
        auto unsaved = queue().unsaved(catalogue());
        ASSERT_EQ(unsaved.size(), 1u);
        EXPECT_TRUE(unsaved[0].refused);
        EXPECT_FALSE(unsaved[0].metBusyCatalogue);
        EXPECT_EQ(queue().refusedCount(catalogue()), 1u);
        EXPECT_EQ(queue().waitingCount(catalogue()), 0u);
        EXPECT_EQ(gate().workCount(), 0) << "a refused decision keeps no catalogue work open";

        ASSERT_TRUE(queue().retryRefused(shoot.database));
        ASSERT_TRUE(waitUntil([&] { return heard->events.size() == 2; }));
        EXPECT_EQ(heard->events.back(), "refused");
        EXPECT_EQ(queue().refusedCount(catalogue()), 1u);

        fault.mend();
        ASSERT_TRUE(queue().retryRefused(shoot.database));
        EXPECT_EQ(gate().workCount(), 1);
        ASSERT_TRUE(waitUntil([&] { return heard->events.size() == 3; }));
        EXPECT_EQ(heard->events.back(), "saved");
        EXPECT_TRUE(queue().unsaved(catalogue()).empty());
        ASSERT_TRUE(shoot.storedRating("y.arw"));
        EXPECT_EQ(shoot.storedRating("y.arw")->rating, stars);
        ASSERT_TRUE(heard->stored);
        EXPECT_EQ(heard->stored->rating, stars);
        EXPECT_EQ(gate().workCount(), 0);
        ++stars;
    }
}

TEST_F(RatingWriteQueueTest, ALaterDecisionReplacesARefusedOneAndDiscardedOnesAreNeverStored)
{
    shoot.setReadOnly(true);
    auto first = submit(RatingDecision::ofRating(y, 2));
    auto flag = submit(RatingDecision::ofFlag(y, FlagState::pick));
    ASSERT_TRUE(waitUntil([&] { return !first->events.empty() && !flag->events.empty(); }));
    EXPECT_EQ(queue().refusedCount(catalogue()), 2u);

    // Another rating of y: the refused rating goes, the refused flag stays.
    auto second = submit(RatingDecision::ofRating(y, 4));
    EXPECT_EQ(first->events, (std::vector<std::string>{"refused", "dropped"}));
    ASSERT_TRUE(waitUntil([&] { return !second->events.empty(); }));
    auto unsaved = queue().unsaved(catalogue());
    ASSERT_EQ(unsaved.size(), 2u);
    EXPECT_EQ(unsaved[0].decision, RatingDecision::ofFlag(y, FlagState::pick));
    EXPECT_EQ(unsaved[1].decision, RatingDecision::ofRating(y, 4));

    shoot.setReadOnly(false);
    queue().discardRefused(catalogue());
    EXPECT_EQ(flag->events.back(), "dropped");
    EXPECT_EQ(second->events.back(), "dropped");
    EXPECT_TRUE(queue().unsaved(catalogue()).empty());
    drainCatalogue();
    EXPECT_FALSE(shoot.storedRating("y.arw"));
    EXPECT_EQ(gate().workCount(), 0);
}

// Given up while another program holds the catalogue: none of the waiting
// decisions is written afterwards, and their work ends at once.
TEST_F(RatingWriteQueueTest, AbandonedDecisionsAreNeverWrittenOnceTheCatalogueIsFree)
{
    shoot.setBusyTimeout(30);
    CatalogueWriteLock lock(shoot.database->dbWriter().path(), CatalogueWriteLock::Kind::write);
    ASSERT_TRUE(lock.tryHold());
    std::vector<std::shared_ptr<Heard>> heard;
    heard.push_back(submit(RatingDecision::ofRating(y, 3)));
    heard.push_back(submit(RatingDecision::ofFlag(y, FlagState::reject)));
    heard.push_back(submit(RatingDecision::ofRating(x, 5)));
    EXPECT_EQ(gate().workCount(), 3);
    ASSERT_TRUE(waitUntil([&] {
        const auto unsaved = queue().unsaved(catalogue());
        return !unsaved.empty() && unsaved[0].metBusyCatalogue;
    }));
    EXPECT_EQ(queue().waitingCount(catalogue()), 3u);

    queue().abandon(catalogue());
    EXPECT_EQ(gate().workCount(), 0);
    EXPECT_TRUE(queue().unsaved(catalogue()).empty());
    for (const auto &h : heard)
        EXPECT_EQ(h->events, (std::vector<std::string>{"dropped"}));
    // A try already on the catalogue's queue comes back busy; then it is
    // free, and a decision given now is stored after anything still in line.
    drainCatalogue();
    lock.release();
    auto later = submit(RatingDecision::ofFlag(x, FlagState::pick));
    ASSERT_TRUE(waitUntil([&] { return !later->events.empty(); }));
    EXPECT_EQ(later->events, (std::vector<std::string>{"saved"}));
    drainCatalogue();
    EXPECT_FALSE(shoot.storedRating("y.arw"));
    ASSERT_TRUE(shoot.storedRating("x.arw"));
    EXPECT_EQ(shoot.storedRating("x.arw")->rating, 0);
    EXPECT_EQ(shoot.storedRating("x.arw")->flag, "pick");
    for (const auto &h : heard)
        EXPECT_EQ(h->events.size(), 1u);
    EXPECT_EQ(gate().workCount(), 0);
}

} // namespace
} // namespace quillmere
