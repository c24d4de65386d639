/*
 * Exercises a positioned read, a sequential read and a write loop on a real file and on a pipe.
 * The reads give a byte count or an errno value and the write gives 0 or an errno value, so a
 * short count at the end of the data is a success.
 */
#include "platform/FileIO.h"

#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace quillmere {
namespace {

TEST(FileIOTest, PositionedReadsStopOnlyAtTheEndOfTheFile)
{
    testing::TempDir dir;
    testing::writeFile(dir / "ten", "0123456789");
    const int fd = ::open((dir / "ten").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const struct {
        std::uint64_t offset;
        std::size_t wanted;
        std::size_t got;
    } cases[] = {{0, 4, 4}, {0, 10, 10}, {0, 20, 10}, {6, 10, 4}, {10, 1, 0}, {99, 1, 0}, {3, 0, 0}};
    for (const auto &c : cases) {
        std::string buffer(c.wanted, '\0');
        const auto got = preadFull(fd, buffer.data(), buffer.size(), c.offset);
        ASSERT_TRUE(got.has_value()) << c.offset;
        EXPECT_EQ(*got, c.got) << c.offset << "+" << c.wanted;
        // The offset is clamped to 10 because substr throws when its start lies beyond the string,
        // as 99 would.
        EXPECT_EQ(buffer.substr(0, *got), std::string("0123456789").substr(std::min<std::size_t>(c.offset, 10), c.got));
    }
    ::close(fd);
    // fd still holds the number just closed. Opening anything before these calls could reuse it,
    // and EBADF would not come back.
    std::string buffer(4, '\0');
    const auto closed = preadFull(fd, buffer.data(), buffer.size(), 0);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error(), EBADF);
    EXPECT_EQ(writeAll(fd, "x", 1), EBADF);
    EXPECT_EQ(readFull(fd, buffer.data(), buffer.size()).error(), EBADF);
}

// A pipe hands data over in pieces no larger than its buffer: both loops go
// on until everything has passed.
TEST(FileIOTest, PipesAreReadAndWrittenWholeAcrossPartialTransfers)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    std::string sent(1 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = char('a' + i % 26);
    int written = -1;
    std::thread writer([&] {
        written = writeAll(ends[1], sent.data(), sent.size());
        ::close(ends[1]);
    });
    // The 16 spare bytes keep readFull from stopping on a full buffer: it must meet the end of the
    // stream, which comes only once the writer closes its end.
    std::string received(sent.size() + 16, '\0');
    const auto got = readFull(ends[0], received.data(), received.size());
    writer.join();
    ::close(ends[0]);
    EXPECT_EQ(written, 0);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, sent.size());
    EXPECT_EQ(received.substr(0, *got), sent);
}

} // namespace
} // namespace quillmere
