/*
 * Checks which embedded JPEG ranges are found by walking the directories of a TIFF file. Each case
 * lays out a small file in memory, works out the expected ranges from the offsets the writer
 * returns, and runs in both byte orders. The bytes then go to a temporary file and are read
 * through a descriptor, and the ranges are compared in order. A stop callback bounds the walk, and
 * a separate test uses it to end a walk early.
 */
#include "imaging/TIFFEmbeddedJPEGs.h"

#include "fixtures/TIFFWriter.h"
#include "fixtures/TempDir.h"
#include "platform/FileDescriptor.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>
#include <string>
#include <vector>

using namespace quillmere;
using quillmere::testing::TempDir;
using quillmere::testing::TIFFEntry;
using quillmere::testing::TIFFWriter;
using tiff::EmbeddedJPEG;

namespace {

// Overwrites two bytes in place, so no other offset in the file moves; both must already exist.
// The value 12 becomes 0x0C 0x00 in little-endian order and 0x00 0x0C in big-endian.
void putShort(std::vector<std::uint8_t> &bytes, std::size_t at, std::uint16_t value, bool little)
{
    bytes[at] = static_cast<std::uint8_t>(little ? value : value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(little ? value >> 8 : value);
}

// The ranges found in `bytes`, read from a file through its descriptor.
std::vector<EmbeddedJPEG> rangesIn(const std::vector<std::uint8_t> &bytes, const tiff::EmbeddedJPEGLimits &limits,
                                   const std::function<bool()> &stop = {})
{
    // Declared before the descriptor and the reader, so it is destroyed after them.
    TempDir dir("quillmere-embeddedjpegs");
    quillmere::testing::writeFile(dir / "file.tif", std::string(bytes.begin(), bytes.end()));
    const FileDescriptor fd(::open((dir / "file.tif").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    const auto reader = tiff::Reader::fromFile(fd.get(), bytes.size(), 1 << 20);
    EXPECT_TRUE(reader);
    if (!reader)
        return {};
    // A walk that goes round a loop is cut off here rather than left to hang.
    int asked = 0;
    // The count comes first, so the walk is told to stop at the 1001st question at the latest,
    // whatever the caller's callback says. An empty callback is not called.
    return tiff::embeddedJPEGs(*reader, limits, [&] { return ++asked > 1000 || (stop && stop()); });
}

} // namespace

TEST(TIFFEmbeddedJPEGs, FindsInRangeJPEGsAndRefusesMalformedDirectories)
{
    // The cases below lean on these numbers: a directory may hold 16 entries, and a JPEG must be 4
    // to 1000 bytes long.
    const tiff::EmbeddedJPEGLimits limits{{8, 8, 16, 4}, 4, 1000};
    struct Built {
        std::vector<std::uint8_t> bytes;
        std::vector<EmbeddedJPEG> expected;
    };
    struct Case {
        const char *name;
        std::function<Built(bool little)> build;
    };
    // Each case builds its file in either byte order and says what must be
    // found; a range or directory past the end must never be taken.
    const std::vector<Case> cases = {
        {"a JPEG in the first directory, its orientation with it",
         [](bool little) {
             TIFFWriter w(little);
             const auto at = w.reserve(100);
             auto entries = TIFFWriter::jpegEntries(at, 100);
             entries.push_back({274, 3, {6}});
             w.setFirstIFD(w.addIFD(entries));
             return Built{w.bytes(), {{at, 100, 6}}};
         }},
        {"a range ending at the last byte",
         [](bool little) {
             // The directory of two entries lies at 8 to 38, the range after it.
             TIFFWriter w(little);
             // The offset must be known before the range is reserved, so it is worked out: an
             // 8-byte header, a 2-byte count, two entries of 12 and a 4-byte link make 38. The
             // range ends at 78, the file's size.
             w.setFirstIFD(w.addIFD(TIFFWriter::jpegEntries(38, 40)));
             EXPECT_EQ(w.reserve(40), 38u);
             return Built{w.bytes(), {{38, 40, std::nullopt}}};
         }},
        {"a range one byte past the end",
         [](bool little) {
             TIFFWriter w(little);
             // 38 + 41 is 79, one more than the file's 78 bytes.
             w.setFirstIFD(w.addIFD(TIFFWriter::jpegEntries(38, 41)));
             EXPECT_EQ(w.reserve(40), 38u);
             return Built{w.bytes(), {}};
         }},
        {"an offset past the end",
         [](bool little) {
             TIFFWriter w(little);
             w.setFirstIFD(w.addIFD(TIFFWriter::jpegEntries(1'000'000, 10)));
             return Built{w.bytes(), {}};
         }},
        {"an offset and length that wrap around 32 bits",
         [](bool little) {
             TIFFWriter w(little);
             w.reserve(64);
             // The sum is 0x1'0000'0010, which in 32 bits wraps to 16, inside the file. An end
             // computed in 32 bits would let this range through.
             w.setFirstIFD(w.addIFD(TIFFWriter::jpegEntries(0xFFFF'FFF0u, 0x20)));
             return Built{w.bytes(), {}};
         }},
        {"lengths under and over the limits",
         [](bool little) {
             TIFFWriter w(little);
             // 1100 bytes are reserved so that the range of 1001 fits in the file and the length
             // limit alone rules it out.
             const auto at = w.reserve(1100);
             const auto second = w.addIFD(TIFFWriter::jpegEntries(at, 1001));
             w.setFirstIFD(w.addIFD(TIFFWriter::jpegEntries(at, 3), second));
             return Built{w.bytes(), {}};
         }},
        {"an offset given twice as many values",
         [](bool little) {
             TIFFWriter w(little);
             const auto at = w.reserve(100);
             // The offset entry holds two values and the length entry one, so neither value may be
             // taken.
             w.setFirstIFD(w.addIFD({TIFFEntry{513, 4, {at, at}}, TIFFEntry{514, 4, {100}}}));
             return Built{w.bytes(), {}};
         }},
        {"a directory with more entries than allowed",
         [](bool little) {
             TIFFWriter w(little);
             const auto at = w.reserve(100);
             auto entries = TIFFWriter::jpegEntries(at, 100);
             // With the two JPEG entries these make 17, one over the limit.
             for (std::uint16_t tag = 1; tag <= 15; ++tag)
                 entries.push_back({static_cast<std::uint16_t>(1000 + tag), 4, {0}});
             w.setFirstIFD(w.addIFD(entries));
             return Built{w.bytes(), {}};
         }},
        {"an entry count that runs past the end of the file",
         [](bool little) {
             TIFFWriter w(little);
             const auto at = w.reserve(100);
             const auto ifd = w.addIFD(TIFFWriter::jpegEntries(at, 100));
             w.setFirstIFD(ifd);
             auto bytes = w.bytes();
             // Two entries were written, so 28 bytes follow the count, while 12 entries would need
             // 144.
             putShort(bytes, ifd, 12, little); // within the limit, but the file ends first
             return Built{bytes, {}};
         }},
        {"a chain that loops back, each directory taken once",
         [](bool little) {
             TIFFWriter w(little);
             const auto a = w.reserve(50);
             const auto b = w.reserve(60);
             auto firstEntries = TIFFWriter::jpegEntries(a, 50);
             firstEntries.push_back({274, 3, {8}});
             const auto first = w.addIFD(firstEntries);
             const auto second = w.addIFD(TIFFWriter::jpegEntries(b, 60), first);
             // The second directory already links to the first, so this link closes the loop. It
             // is set last because the second's offset is not known earlier. The second has no
             // orientation of its own, yet 8 is expected for it too: the first directory's value
             // applies.
             w.setNext(first, second);
             w.setFirstIFD(first);
             return Built{w.bytes(), {{a, 50, 8}, {b, 60, 8}}};
         }},
        {"a SubIFD list that names its own directory and the header",
         [](bool little) {
             // The directory of three entries lies at 8 to 50, its SubIFD list
             // at 50 to 58, the range after them.
             TIFFWriter w(little);
             auto entries = TIFFWriter::jpegEntries(58, 50);
             // Tag 330 lists further directories. Offset 8 is this directory again and 0 is the
             // file header, so neither may add a range.
             entries.push_back({330, 4, {8, 0}});
             w.setFirstIFD(w.addIFD(entries));
             EXPECT_EQ(w.reserve(50), 58u);
             return Built{w.bytes(), {{58, 50, std::nullopt}}};
         }},
    };
    for (const Case &c : cases) {
        for (bool little : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (little ? ", little-endian" : ", big-endian"));
            const Built built = c.build(little);
            EXPECT_EQ(rangesIn(built.bytes, limits), built.expected);
        }
    }
}

TEST(TIFFEmbeddedJPEGs, AStoppedWalkGivesNone)
{
    TIFFWriter w;
    const auto a = w.reserve(50);
    const auto second = w.addIFD(TIFFWriter::jpegEntries(a, 50));
    w.setFirstIFD(w.addIFD(TIFFWriter::jpegEntries(a, 40), second));
    const tiff::EmbeddedJPEGLimits limits{{8, 8, 16, 4}, 4, 1000};
    // Shows that the walk finds both ranges when left alone, though they share an offset, so the
    // empty result below comes from stopping.
    ASSERT_EQ(rangesIn(w.bytes(), limits).size(), 2u);
    int asked = 0;
    // Answers no once and yes from the second question on.
    EXPECT_TRUE(rangesIn(w.bytes(), limits, [&] { return ++asked > 1; }).empty());
}
