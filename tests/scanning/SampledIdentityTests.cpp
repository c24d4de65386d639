#include "scanning/SampledIdentity.h"

#include "files/ShootRoot.h"
#include "fixtures/TempDir.h"
#include "platform/ErrorVariant.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace quillmere;
using quillmere::testing::TempDir;
using quillmere::testing::writeFile;

namespace {

std::string patterned(std::size_t size, int seed = 0)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251 + static_cast<std::size_t>(seed)) & 0xff);
    return bytes;
}

} // namespace

// The rating import compares sampled bytes where it used to compare
// fingerprints; both must come from the very same look at the file.
TEST(SampledIdentityTest, GivesWhatSourceIdentityGivesForEveryKindOfPath)
{
    TempDir tmp;
    const fs::path root = tmp / "shoot";
    for (const std::size_t size : {0u, 10u, 65536u, 65537u, 196607u, 300000u})
        writeFile(root / ("f" + std::to_string(size) + ".ARW"), patterned(size));
    fs::create_directories(root / "folder.ARW");
    writeFile(tmp / "outside.ARW", "raw");
    writeFile(root / "real" / "x.ARW", "raw");
    fs::create_symlink(root / "real" / "x.ARW", root / "link.ARW");
    fs::create_directory_symlink(root / "real", root / "linked-folder");
    ASSERT_EQ(::mkfifo((root / "pipe.ARW").c_str(), 0600), 0);
    writeFile(root / "locked.ARW", "raw");
    ::chmod((root / "locked.ARW").c_str(), 0);

    const fs::path candidates[] = {
        root / "f0.ARW",
        root / "f10.ARW",
        root / "f65536.ARW",
        root / "f65537.ARW",
        root / "f196607.ARW",
        root / "f300000.ARW",
        root / "folder.ARW",
        root / "pipe.ARW",
        tmp / "outside.ARW",
        root / "link.ARW",
        root / "linked-folder" / "x.ARW",
        root / "missing.ARW",
        root / "locked.ARW",
    };
    const auto held = ShootRoot::open(root);
    ASSERT_TRUE(held);
    for (const fs::path &candidate : candidates) {
        SCOPED_TRACE(candidate.native());
        const auto expected = readSourceIdentity(candidate, root);
        const auto sampled = SampledIdentity::take(candidate, *held);
        ASSERT_EQ(sampled.has_value(), expected.has_value());
        if (expected)
            EXPECT_EQ(sampled->identity(), *expected);
        else
            EXPECT_EQ(sampled.error(), expected.error()) << errorMessage(sampled.error()).toStdString();
    }
}

TEST(SampledIdentityTest, TwoLooksDifferExactlyWhenTheFingerprintsWould)
{
    TempDir tmp;
    const fs::path root = tmp / "shoot";
    const fs::path file = root / "IMG_1.ARW";
    writeFile(file, patterned(300000));
    const auto held = ShootRoot::open(root);
    ASSERT_TRUE(held);
    const auto first = SampledIdentity::take(file, *held);
    ASSERT_TRUE(first);
    EXPECT_EQ(*SampledIdentity::take(file, *held), *first);

    // A change outside the three samples is invisible to both.
    struct Case {
        const char *name;
        std::size_t offset;
        bool seen;
    };
    const Case cases[] = {
        {"first sample", 10, true},
        {"middle sample", 150000, true},
        {"last sample", 299990, true},
        {"between the samples", 70000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = patterned(300000);
        bytes[c.offset] = static_cast<char>(~bytes[c.offset]);
        writeFile(file, bytes);
        const auto before = SampledIdentity::take(file, *held);
        ASSERT_TRUE(before);
        // Only the bytes count here: give both the same time.
        auto again = *first;
        again.modifiedAt = before->modifiedAt;
        EXPECT_EQ(again.samples != before->samples, c.seen);
        EXPECT_EQ(again.identity().hashShort != before->identity().hashShort, c.seen);
    }
}
