#include "imaging/ImageFileIO.h"

#include "platform/WorkPool.h"

#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

using namespace quillmere;
using quillmere::testing::TempDir;

namespace {

std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

} // namespace

// A big file is read in parts, side by side on the pool or on threads of
// their own; the bytes are the file's, whatever the size and however it is
// cut, and nothing past a cap is read.
TEST(ImageFileIO, ReadsAWholeFileInPartsAsItIs)
{
    TempDir dir("quillmere-file-io");
    constexpr std::size_t mib = std::size_t{1} << 20;
    WorkPool pool(3);
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, 2 * mib - 1, 2 * mib, 4 * mib + 1, 9 * mib + 7}) {
        SCOPED_TRACE(size);
        const std::string bytes = randomBytes(size, static_cast<unsigned>(size));
        const auto path = dir / ("f" + std::to_string(size));
        quillmere::testing::writeFile(path, bytes);
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        for (WorkPool *use : {static_cast<WorkPool *>(nullptr), &pool}) {
            const WorkPool::Use installed(use);
            const auto read = ImageFileIO::readWhole(fd.get(), 16 * mib);
            ASSERT_TRUE(read);
            ASSERT_EQ(read->size(), size);
            EXPECT_EQ(std::memcmp(read->data(), bytes.data(), size), 0) << (use ? "on the pool" : "on threads");
        }
        if (size > 0)
            EXPECT_FALSE(ImageFileIO::readWhole(fd.get(), size - 1)) << "over the cap";
    }
    FileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_FALSE(ImageFileIO::readWhole(folder.get(), mib)) << "not a regular file";
}
