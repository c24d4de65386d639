#include "platform/WorkAhead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

class WorkAheadTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(WorkAheadTest, TakesEveryResultInOrderComputedExactlyOnce)
{
    constexpr std::size_t count = 2000;
    std::vector<std::atomic<int>> computed(count);
    WorkAhead<std::string> ahead(count, GetParam(), [&](std::size_t index) {
        computed[index].fetch_add(1);
        // Uneven work, so helpers finish out of order.
        if (index % 97 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        return std::to_string(index * 7);
    });
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(ahead.take(i), std::to_string(i * 7)) << i;
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(computed[i].load(), 1) << i;
}

TEST_P(WorkAheadTest, StoppingPartWayWaitsForTheHelpersAndComputesNothingTwice)
{
    constexpr std::size_t count = 500;
    auto computed = std::make_shared<std::vector<std::atomic<int>>>(count);
    auto computing = std::make_shared<std::atomic<int>>(0);
    {
        WorkAhead<std::unique_ptr<int>> ahead(count, GetParam(), [computed, computing](std::size_t index) {
            computing->fetch_add(1);
            (*computed)[index].fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            computing->fetch_sub(1);
            return std::make_unique<int>(static_cast<int>(index));
        });
        for (std::size_t i = 0; i < 20; ++i) {
            std::unique_ptr<int> value = std::move(ahead.take(i)); // results can be moved from
            ASSERT_EQ(*value, static_cast<int>(i));
        }
    }
    // Every helper has returned: none is still on an item, so nothing
    // changes after the destructor.
    EXPECT_EQ(computing->load(), 0);
    std::vector<int> after;
    for (const auto &n : *computed)
        after.push_back(n.load());
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ((*computed)[i].load(), after[i]);
        EXPECT_LE(after[i], 1) << i;
        if (i < 20)
            EXPECT_EQ(after[i], 1) << i;
    }
}

// As a walk uses it: each folder's items are added when it is entered, while
// items of earlier folders are still being taken.
TEST_P(WorkAheadTest, AGrowingListTakesEveryResultInOrderComputedExactlyOnce)
{
    constexpr std::size_t batches = 60;
    constexpr std::size_t perBatch = 40;
    std::vector<std::atomic<int>> computed(batches * perBatch);
    WorkAhead<std::string> ahead(GetParam());
    std::size_t taken = 0;
    for (std::size_t batch = 0; batch < batches; ++batch) {
        for (std::size_t k = 0; k < perBatch; ++k) {
            const std::size_t n = batch * perBatch + k;
            ASSERT_EQ(ahead.add([&computed, n] {
                computed[n].fetch_add(1);
                if (n % 97 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                return std::to_string(n * 7);
            }),
                      n);
        }
        ahead.release();
        // Half a batch stays untaken when the next one is added.
        for (; taken < (batch + 1) * perBatch - perBatch / 2; ++taken)
            ASSERT_EQ(ahead.take(taken), std::to_string(taken * 7)) << taken;
    }
    for (; taken < batches * perBatch; ++taken)
        ASSERT_EQ(ahead.take(taken), std::to_string(taken * 7)) << taken;
    for (std::size_t i = 0; i < computed.size(); ++i)
        EXPECT_EQ(computed[i].load(), 1) << i;
}

TEST_P(WorkAheadTest, AGrowingListStoppedPartWayWaitsForItsHelpers)
{
    constexpr std::size_t count = 400;
    auto computed = std::make_shared<std::vector<std::atomic<int>>>(count);
    {
        WorkAhead<std::unique_ptr<int>> ahead(GetParam());
        for (std::size_t i = 0; i < count; ++i) {
            ahead.add([computed, i] {
                (*computed)[i].fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                return std::make_unique<int>(static_cast<int>(i));
            });
        }
        ahead.release();
        for (std::size_t i = 0; i < 10; ++i)
            ASSERT_EQ(*ahead.take(i), static_cast<int>(i));
    }
    // A helper still at work now would touch the list it came from, which
    // the sanitiser reports; none computed anything twice.
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_LE((*computed)[i].load(), 1) << i;
        if (i < 10)
            EXPECT_EQ((*computed)[i].load(), 1) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Helpers, WorkAheadTest, ::testing::Values(0u, 1u, 6u, 12u));

// The consumer needs an item a helper is still on: rather than wait, it
// works on the items no thread has started, so no thread idles while there
// is work. Here item 0, which the one helper is on, is held until item 5 is
// done; only the consumer can do that meanwhile, so a consumer that just
// waited would wait until the hold gives up at its deadline, and says so.
class WorkAheadWhileWaitingTest : public ::testing::TestWithParam<bool> {};

TEST_P(WorkAheadWhileWaitingTest, TheConsumerComputesLaterItemsWhileAHelperFinishesTheOneItNeeds)
{
    const bool growing = GetParam();
    constexpr std::size_t count = 12;
    std::mutex lock;
    std::condition_variable changed;
    bool zeroStarted = false;
    bool fiveDone = false;
    std::vector<std::atomic<int>> computed(count);
    std::vector<std::atomic<bool>> byHelper(count);
    const std::thread::id consumer = std::this_thread::get_id();
    const auto work = [&](std::size_t index) -> std::string {
        computed[index].fetch_add(1);
        byHelper[index] = std::this_thread::get_id() != consumer;
        std::unique_lock held(lock);
        if (index == 0) {
            zeroStarted = true;
            changed.notify_all();
            if (!changed.wait_for(held, std::chrono::seconds(10), [&] { return fiveDone; }))
                return "gave up waiting for item 5";
        }
        if (index == 5) {
            fiveDone = true;
            changed.notify_all();
        }
        return std::to_string(index);
    };
    std::optional<WorkAhead<std::string>> fixed;
    std::optional<WorkAhead<std::string>> grown;
    WorkAhead<std::string> *ahead = nullptr;
    if (growing) {
        ahead = &grown.emplace(1u);
        for (std::size_t i = 0; i < count; ++i)
            ahead->add([&work, i] { return work(i); });
        ahead->release();
    } else {
        ahead = &fixed.emplace(count, 1u, work);
    }
    {
        std::unique_lock held(lock);
        ASSERT_TRUE(changed.wait_for(held, std::chrono::seconds(10), [&] { return zeroStarted; }));
    }
    EXPECT_EQ(ahead->take(0), "0");
    EXPECT_TRUE(byHelper[0].load());
    EXPECT_FALSE(byHelper[5].load());
    for (std::size_t i = 1; i < count; ++i)
        EXPECT_EQ(ahead->take(i), std::to_string(i)) << i;
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(computed[i].load(), 1) << i;
}

INSTANTIATE_TEST_SUITE_P(Lists, WorkAheadWhileWaitingTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "growing" : "fixed"; });

TEST(WorkAheadEdgeTest, EmptyAndSingleListsNeedNoThreads)
{
    int calls = 0;
    {
        WorkAhead<int> none(
            0, 8, [&](std::size_t) { return ++calls; });
    }
    EXPECT_EQ(calls, 0);
    WorkAhead<int> one(1, 8, [&](std::size_t) { return ++calls; });
    EXPECT_EQ(one.take(0), 1);
    EXPECT_EQ(calls, 1);
}

TEST(ForEachIndexAtOnceTest, CallsEveryIndexExactlyOnce)
{
    for (std::size_t count : {0u, 1u, 255u, 256u, 257u, 10000u}) {
        for (unsigned helpers : {0u, 3u, 12u}) {
            std::vector<std::atomic<int>> calls(count);
            forEachIndexAtOnce(count, helpers, [&](std::size_t i) { calls[i].fetch_add(1); });
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_EQ(calls[i].load(), 1) << "index " << i << " of " << count << ", helpers " << helpers;
        }
    }
}

} // namespace
} // namespace quillmere
