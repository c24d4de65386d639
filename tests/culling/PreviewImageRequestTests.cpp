/*
 * Checks the text of a preview request's cache key, what makes two requests differ, and which
 * image indices are fetched ahead. The key tests build requests by hand and compare strings,
 * equality and hashes. The window tests pass counts and positions to two prefetch functions and
 * compare whole vectors, so the order of fetching is fixed as well as the set of indices.
 */
#include "culling/PreviewImageRequest.h"

#include <gtest/gtest.h>

#include <numeric>

namespace quillmere {
namespace {

using Indices = std::vector<std::int64_t>;

// Both ends are included: range(40, 59) holds 20 indices. A value of through below from - 1 would
// give a negative length, which the cast turns into a huge one.
Indices range(std::int64_t from, std::int64_t through)
{
    Indices out(static_cast<std::size_t>(through - from + 1));
    std::iota(out.begin(), out.end(), from);
    return out;
}

TEST(PreviewImageRequestTest, KeysPrefixEveryPathWithItsByteLength)
{
    // The length before each path keeps {"a:b", "c"} and {"a", "b:c"} apart, since a bare colon
    // may belong to a path. It counts bytes: é takes two in UTF-8, so /é.jpg gives 7.
    const struct {
        std::vector<std::string> paths;
        bool preferLargest;
        std::string key;
    } cases[] = {
        {{"/s/a.jpg"}, false, "false:8:/s/a.jpg"},
        {{"/p/f.jpg", "/p/c.jpg"}, true, "true:8:/p/f.jpg8:/p/c.jpg"},
        {{}, false, "false:"},
        {{}, true, "true:"},
        {{"a:b", "c"}, false, "false:3:a:b1:c"},
        {{"a", "b:c"}, false, "false:1:a3:b:c"},
        {{""}, false, "false:0:"},
        {{"/é.jpg"}, false, "false:7:/é.jpg"},
    };
    for (const auto &c : cases)
        EXPECT_EQ((PreviewImageRequest{c.paths, c.preferLargest, std::nullopt}.cacheKey()), c.key) << c.key;
}

TEST(PreviewImageRequestTest, OrderAndPreferenceMakeDifferentRequests)
{
    const PreviewImageRequest ab{{"a", "b"}, false, std::nullopt};
    const PreviewImageRequest ba{{"b", "a"}, false, std::nullopt};
    const PreviewImageRequest abLargest{{"a", "b"}, true, std::nullopt};
    EXPECT_NE(ab, ba);
    EXPECT_NE(ab.cacheKey(), ba.cacheKey());
    EXPECT_NE(ab, abLargest);
    EXPECT_EQ(ab, (PreviewImageRequest{{"a", "b"}, false, std::nullopt}));
    EXPECT_EQ(std::hash<PreviewImageRequest>{}(ab), std::hash<PreviewImageRequest>{}(PreviewImageRequest(ab)));

    OriginalJPEGSource original;
    original.root = "/shoot";
    original.relativePath = "a.jpg";
    original.size = 10;
    original.fingerprint = "f";
    const PreviewImageRequest withOriginal{{"a", "b"}, false, original};
    EXPECT_NE(ab, withOriginal);
    EXPECT_EQ(withOriginal.cacheKey(), ab.cacheKey() + original.cacheKey());
    OriginalJPEGSource bigger = original;
    bigger.size = 11;
    EXPECT_NE(withOriginal, (PreviewImageRequest{{"a", "b"}, false, bigger}));
}

TEST(PreviewImageRequestTest, NeighbourWindows)
{
    // The current index leads, then the neighbour in the direction of travel, the one behind, and
    // more ahead. Direction 0 counts as forward, and a current index outside the count gives
    // nothing.
    const struct {
        std::int64_t count, current, direction;
        bool wide;
        Indices expected;
    } cases[] = {
        {100, 10, 1, false, {10, 11, 9, 12, 13}},
        {100, 10, -1, false, {10, 9, 11, 8, 7}},
        {100, 10, 1, true, {10, 11, 9, 12, 13, 14, 15, 16, 17, 18, 8}},
        {100, 0, 1, false, {0, 1, 2, 3}},
        {3, 2, 1, true, {2, 1, 0}},
        {100, 10, 0, false, {10, 11, 9, 12, 13}},
        {100, 100, 1, false, {}},
        {100, -1, 1, false, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(neighbourPrefetchIndices(c.count, c.current, c.direction, c.wide), c.expected)
            << c.count << " " << c.current << " " << c.direction << " " << c.wide;
}

TEST(PreviewImageRequestTest, GridWindows)
{
    Indices around40 = range(40, 59);
    for (int i = 1; i <= 12; ++i) {
        around40.push_back(59 + i);
        around40.push_back(40 - i);
    }
    Indices around500{500};
    for (int i = 1; i <= 24; ++i) {
        around500.push_back(500 + i);
        around500.push_back(500 - i);
    }
    // Visible cells come before the margin of 12 on either side. range(0, 119) is cut to 96
    // indices; range(0, 9) has nothing before it and ends at 9 + 12 = 21.
    const struct {
        std::int64_t count, current;
        Indices visible, expected;
    } cases[] = {
        {1000, 0, range(40, 59), around40},
        {1000, 0, range(0, 119), range(0, 95)},
        {1000, 0, range(0, 9), range(0, 21)},
        {1000, 500, {}, around500},
        {10, 12, {}, {}},
        {0, 0, {1}, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gridPrefetchIndices(c.count, c.current, c.visible), c.expected) << c.count << " " << c.current;
    EXPECT_EQ(around40.size(), 44u);
    EXPECT_EQ(around500.size(), 49u);

    // With a count of 1000, the values -3, 1000 and 5000 are out of range, while 59 and 45 are
    // repeats. None of them may change the result or its order.
    Indices noisy = range(40, 59);
    noisy.insert(noisy.begin(), {-3, 59, 1000, 5000, 45});
    EXPECT_EQ(gridPrefetchIndices(1000, 0, noisy), around40);
}

} // namespace
} // namespace quillmere
