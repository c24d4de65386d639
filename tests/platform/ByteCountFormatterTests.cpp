// Byte counts as the pages show them.

#include "platform/ByteCountFormatter.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

// Units are decimal: 14'200 bytes read as 14 KB, and 999'600 would round to 1,000 KB, so it moves
// up to 1 MB. The second form rounds 1 and 622 bytes up to 1 KB and stays in gigabytes at two
// terabytes. Negative counts read as zero in both.
TEST(ByteCountFormatter, FileSizesReadAsInAFileManager)
{
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    struct Case {
        std::int64_t bytes;
        const char *file;
        const char *kilobytesUp;
    };
    const Case cases[] = {
        {-5, "0 KB", "0 KB"},
        {0, "0 KB", "0 KB"},
        {1, "1 byte", "1 KB"},
        {622, "622 bytes", "1 KB"},
        {14'200, "14 KB", "14 KB"},
        {999'600, "1 MB", "1 MB"},
        {3'400'000, "3.4 MB", "3.4 MB"},
        {1'250'000'000, "1.25 GB", "1.25 GB"},
        {2'000'000'000'000, "2 TB", "2,000 GB"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(formatFileByteCount(c.bytes, english), QString::fromUtf8(c.file)) << c.bytes;
        EXPECT_EQ(formatKilobytesToGigabytes(c.bytes, english), QString::fromUtf8(c.kilobytesUp)) << c.bytes;
    }
}

} // namespace
} // namespace quillmere
