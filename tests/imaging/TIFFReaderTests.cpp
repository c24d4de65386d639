/*
 * Tests for reading TIFF headers, directories and values, for walking linked directories, and for
 * looking up an orientation. Most tests hold a table of cases, build small files with TIFFWriter
 * and hand the bytes to Sources, which runs one check on a reader over memory and again on a
 * reader over a descriptor. Offsets come out of addIFD, so a directory has to be added before the
 * header or another directory can name it. The walk tests compare the offsets visited, in order,
 * with those the case's builder returned. The orientation test skips the readers and passes bytes
 * directly.
 */
#include "imaging/TIFFReader.h"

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
using Kind = tiff::Error::Kind;

namespace {

// The same bytes read from memory and from a file through its descriptor:
// every case below is run on both.
class Sources {
public:
    // Writes the bytes to disk and opens them again. Members are built in the order they are
    // declared, so m_dir is ready when the body uses its path, while m_fd is still empty until the
    // assignment below.
    explicit Sources(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes))
    {
        quillmere::testing::writeFile(m_dir / "file.tif", std::string(m_bytes.begin(), m_bytes.end()));
        m_fd = FileDescriptor(::open((m_dir / "file.tif").c_str(), O_RDONLY | O_CLOEXEC));
    }

    // Hands over the factories' results as they are, errors included, so a check must test the
    // result before it dereferences it. An ASSERT that fails inside a check returns from that one
    // call, so the other source still gets its turn. maxRead reaches the file reader alone; the
    // memory reader takes no cap.
    void each(const std::function<void(const std::expected<tiff::Reader, tiff::Error> &, const char *)> &check,
              std::uint64_t maxRead = 1 << 20) const
    {
        check(tiff::Reader::fromBytes(m_bytes), "bytes");
        check(tiff::Reader::fromFile(m_fd.get(), m_bytes.size(), maxRead), "file");
    }

private:
    std::vector<std::uint8_t> m_bytes;
    // Declared before m_fd and so destroyed after it: the descriptor goes first, then the
    // directory its file lies in.
    TempDir m_dir{"quillmere-tiffreader"};
    FileDescriptor m_fd;
};

// Collects the offset of each directory the walk reports, in visiting order. Repeats are kept, so
// a directory visited twice shows up as a mismatch in the caller's comparison.
std::vector<std::uint32_t> walkOffsets(const tiff::Reader &reader, const tiff::WalkLimits &limits = {})
{
    std::vector<std::uint32_t> seen;
    // A walk that goes round a loop is cut off here rather than left to hang.
    int asked = 0;
    // The stop callback turns true on its 1001st call, far above what the small files here need.
    // walkDirectories returns false when it was stopped, so a runaway walk fails the expectation
    // below and the test still finishes.
    const bool ended = tiff::walkDirectories(
        reader, limits, [&] { return ++asked > 1000; },
        [&](const tiff::Directory &d) { seen.push_back(static_cast<std::uint32_t>(d.offset)); });
    EXPECT_TRUE(ended) << "the walk did not end by itself";
    return seen;
}

} // namespace

TEST(TIFFReaderHeader, ReadsEitherByteOrderAndRefusesWhatIsNotTIFF)
{
    // When error is set, the fields after it are not looked at, which is why the refused rows
    // leave them out.
    struct Case {
        const char *name;
        std::vector<std::uint8_t> bytes;
        std::optional<Kind> error;
        bool littleEndian = true;
        std::uint16_t mark = 0;
        std::uint32_t first = 0;
    };
    // A header is eight bytes: two for the byte order, two for the mark, four for the first
    // directory's offset. In the big-endian row the bytes 0, 0, 1, 2 give 0x0102, which read the
    // other way would be 0x02010000. The 0x55 row shows that the reader reports a mark other than
    // 42 instead of refusing it.
    const std::vector<Case> cases = {
        {"little-endian", {'I', 'I', 42, 0, 8, 0, 0, 0}, {}, true, 42, 8},
        {"big-endian", {'M', 'M', 0, 42, 0, 0, 1, 2}, {}, false, 42, 0x0102},
        {"another mark", {'I', 'I', 0x55, 0, 16, 0, 0, 0}, {}, true, 0x55, 16},
        {"mixed order", {'I', 'M', 42, 0, 8, 0, 0, 0}, Kind::notTIFF},
        {"seven bytes", {'I', 'I', 42, 0, 8, 0, 0}, Kind::notTIFF},
        {"two bytes", {'M', 'M'}, Kind::notTIFF},
        {"empty", {}, Kind::notTIFF},
    };
    for (const Case &c : cases) {
        Sources(c.bytes).each([&](const auto &reader, const char *source) {
            SCOPED_TRACE(std::string(c.name) + " from " + source);
            if (c.error) {
                ASSERT_FALSE(reader);
                EXPECT_EQ(reader.error().kind, *c.error);
                // Leaves only this call of the lambda; the loop and the other source go on.
                return;
            }
            ASSERT_TRUE(reader);
            EXPECT_EQ(reader->littleEndian(), c.littleEndian);
            EXPECT_EQ(reader->mark(), c.mark);
            EXPECT_EQ(reader->firstDirectory(), c.first);
        });
    }
}

TEST(TIFFReaderDirectory, ReadsEntriesAndValuesInBothByteOrders)
{
    for (bool little : {true, false}) {
        TIFFWriter writer(little);
        // Three shapes of value: a SHORT that fills half of its four-byte field, a LONG that fills
        // it, and three LONGs, 12 bytes, which do not fit, so the field holds their offset
        // instead.
        const auto ifd = writer.addIFD(
            {TIFFEntry{274, 3, {6}}, TIFFEntry{513, 4, {0x01020304}}, TIFFEntry{330, 4, {100, 200, 300}}}, 0x0A0B0C0D);
        writer.setFirstIFD(ifd);
        Sources(writer.bytes()).each([&](const auto &reader, const char *source) {
            SCOPED_TRACE(std::string(little ? "little" : "big") + " from " + source);
            ASSERT_TRUE(reader);
            auto directory = reader->directory(reader->firstDirectory(), 16);
            ASSERT_TRUE(directory);
            ASSERT_EQ(directory->entries.size(), 3u);
            // Far past the end of this small file, yet returned as stored: directory() reads the
            // next offset but does not check where it leads.
            EXPECT_EQ(directory->next, 0x0A0B0C0Du);
            EXPECT_EQ(directory->entries[0].tag, 274);
            EXPECT_EQ(reader->integer(directory->entries[0]), 6u);
            EXPECT_EQ(reader->integer(directory->entries[1]), 0x01020304u);
            EXPECT_FALSE(reader->integer(directory->entries[2])); // three values, not one
            auto subIFDs = reader->values(directory->entries[2]);
            ASSERT_TRUE(subIFDs);
            ASSERT_EQ(subIFDs->size(), 12u);
            // The second argument is a byte position, not an index: 8 is the third LONG. The bytes
            // stay in the file's order, so the reader has to do the decoding.
            EXPECT_EQ(reader->u32(*subIFDs, 0), 100u);
            EXPECT_EQ(reader->u32(*subIFDs, 8), 300u);
            EXPECT_EQ(tiff::uniqueEntry(*directory, 513)->tag, 513);
            EXPECT_FALSE(tiff::uniqueEntry(*directory, 514));
        });
    }
}

TEST(TIFFReaderDirectory, RefusesRangesPastTheEndAndOverTheLimits)
{
    TIFFWriter writer;
    const auto ifd = writer.addIFD({TIFFEntry{1, 4, {1}}, TIFFEntry{2, 4, {2}}});
    writer.setFirstIFD(ifd);
    // Nothing follows the directory's next offset, so positions counted back from size land on
    // known fields, which the cases below rely on.
    const std::uint64_t size = writer.bytes().size();
    struct Case {
        const char *name;
        std::function<std::expected<void, tiff::Error>(const tiff::Reader &)> read;
        Kind kind;
    };
    // read, directory and values return different types on success. Dropping the value and keeping
    // the error lets them share one table.
    const auto asVoid = [](const auto &result) -> std::expected<void, tiff::Error> {
        if (!result)
            return std::unexpected(result.error());
        return {};
    };
    // UINT64_MAX - 1 plus 4 wraps to 2, which a check on the plain sum would accept. An empty read
    // is refused too, with the same kind as one that is too long. The directory at size - 14
    // starts on the second entry's type field, so its type, 4, is taken for the entry count: 48
    // bytes of entries where 12 are left.
    const std::vector<Case> cases = {
        {"the last byte and one more", [&](const tiff::Reader &r) { return asVoid(r.read(size - 1, 2)); },
         Kind::outsideData},
        {"an offset past the end", [&](const tiff::Reader &r) { return asVoid(r.read(size + 1, 1)); },
         Kind::outsideData},
        {"offset and count that wrap around", [&](const tiff::Reader &r) { return asVoid(r.read(UINT64_MAX - 1, 4)); },
         Kind::outsideData},
        {"nothing", [&](const tiff::Reader &r) { return asVoid(r.read(0, 0)); }, Kind::tooLong},
        {"a directory with more entries than allowed",
         [&](const tiff::Reader &r) { return asVoid(r.directory(ifd, 1)); }, Kind::tooManyEntries},
        {"a directory whose entries run past the end",
         [&](const tiff::Reader &r) { return asVoid(r.directory(size - 14, 1024)); }, Kind::outsideData},
        {"values whose offset and count run past the end",
         [&](const tiff::Reader &r) {
             // Nine one-byte values starting eight bytes before the end, so just the last one lies
             // outside.
             tiff::Entry entry{700, tiff::typeUndefined, 9, {}};
             const auto at = static_cast<std::uint32_t>(size - 8);
             // The field holds raw file bytes, not a number, so the offset is split by hand, low
             // byte first as in a little-endian file.
             entry.valueField = {std::uint8_t(at), std::uint8_t(at >> 8), std::uint8_t(at >> 16),
                                 std::uint8_t(at >> 24)};
             return asVoid(r.values(entry));
         },
         Kind::outsideData},
        {"values of a count that overflows 32 bits",
         [&](const tiff::Reader &r) {
             // Four bytes times 0x40000001 is 0x100000004. Cut to 32 bits that is 4, which would
             // pass for a value held inside the entry, so the size has to be worked out in a wider
             // type.
             return asVoid(r.values(tiff::Entry{700, tiff::typeLong, 0x4000'0001, {}}));
         },
         Kind::outsideData},
    };
    for (const Case &c : cases) {
        Sources(writer.bytes()).each([&](const auto &reader, const char *source) {
            SCOPED_TRACE(std::string(c.name) + " from " + source);
            ASSERT_TRUE(reader);
            const auto result = c.read(*reader);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, c.kind);
        });
    }
    // Reads over the cap are refused before anything is read; the directory
    // itself fits in it.
    const auto file = Sources(writer.bytes());
    file.each(
        [&](const auto &reader, const char *source) {
            // The cap of 28 given at the end of this call does not apply to the memory reader.
            if (std::string(source) != "file")
                return;
            ASSERT_TRUE(reader);
            // This directory takes 2 + 24 + 4 = 30 bytes, two more than the cap, so it passes only
            // because the reader does not fetch it in a single read. Reading it in one piece would
            // break this line.
            EXPECT_TRUE(reader->directory(ifd, 16));
            EXPECT_EQ(reader->read(0, 29).error().kind, Kind::tooLong);
        },
        28);
}

TEST(TIFFReaderDirectory, ANextOffsetPastTheEndIsNoneButTheEntriesStand)
{
    TIFFWriter writer(false);
    const auto ifd = writer.addIFD({TIFFEntry{274, 3, {3}}});
    writer.setFirstIFD(ifd);
    std::vector<std::uint8_t> bytes = writer.bytes();
    // The directory is 2 + 12 + 4 = 18 bytes long and 16 remain: enough for the count and the
    // entry, with two of the next offset's four bytes.
    bytes.resize(bytes.size() - 2); // half of the next offset
    Sources(bytes).each([&](const auto &reader, const char *source) {
        SCOPED_TRACE(source);
        ASSERT_TRUE(reader);
        auto directory = reader->directory(ifd, 16);
        ASSERT_TRUE(directory);
        ASSERT_EQ(directory->entries.size(), 1u);
        EXPECT_EQ(reader->integer(directory->entries[0]), 3u);
        EXPECT_FALSE(directory->next);
        EXPECT_TRUE(walkOffsets(*reader).empty()); // a walk passes such a directory over
    });
}

TEST(TIFFReaderWalk, EveryDirectoryOnceHoweverTheOffsetsLoop)
{
    // The builder both writes the file and returns the expected visits, because the offsets are
    // known only once the directories are placed.
    struct Case {
        const char *name;
        std::function<std::vector<std::uint32_t>(TIFFWriter &)> build; // the offsets a walk must visit, in order
        tiff::WalkLimits limits{};
    };
    const std::vector<Case> cases = {
        {"a chain that loops back to its start",
         [](TIFFWriter &w) {
             const auto a = w.addIFD({TIFFEntry{1, 4, {1}}});
             const auto b = w.addIFD({TIFFEntry{1, 4, {2}}}, a);
             // The loop has to be closed afterwards: when a was written, b had no offset yet.
             w.setNext(a, b);
             w.setFirstIFD(a);
             return std::vector{a, b};
         }},
        {"a directory that is its own next",
         [](TIFFWriter &w) {
             const auto a = w.addIFD({TIFFEntry{1, 4, {1}}});
             w.setNext(a, a);
             w.setFirstIFD(a);
             return std::vector{a};
         }},
        {"a SubIFD list naming the header, and a child whose next is its parent",
         [](TIFFWriter &w) {
             const auto child = w.addIFD({TIFFEntry{1, 4, {1}}});
             // Offsets 0 and 4 fall inside the eight-byte header, so no directory can start there
             // and the walk must skip them. It still takes the child after them, and does not
             // return to top through the child's next.
             const auto top = w.addIFD({TIFFEntry{330, 13, {0, 4, child}}});
             w.setNext(child, top);
             w.setFirstIFD(top);
             return std::vector{top, child};
         }},
        {"a SubIFD's child before the next directory",
         [](TIFFWriter &w) {
             const auto child = w.addIFD({TIFFEntry{1, 4, {1}}});
             const auto second = w.addIFD({TIFFEntry{1, 4, {2}}});
             // Both ways lead on from top. The expected order follows the SubIFD first and the
             // next offset after it.
             const auto top = w.addIFD({TIFFEntry{330, 4, {child}}}, second);
             w.setFirstIFD(top);
             return std::vector{top, child, second};
         }},
        {"a long chain stops at the directory limit",
         [](TIFFWriter &w) {
             std::vector<std::uint32_t> offsets;
             std::uint32_t next = 0;
             for (int i = 0; i < 10; ++i)
                 next = w.addIFD({TIFFEntry{1, 4, {std::uint32_t(i)}}}, next);
             w.setFirstIFD(next);
             // One directory is 2 + 12 + 4 = 18 bytes, so following the chain means stepping back
             // 18 bytes at a time. Three offsets are expected, matching the limit of 3 below, out
             // of ten directories.
             for (std::uint32_t at = next; offsets.size() < 3; at = at - 2 - 12 - 4)
                 offsets.push_back(at);
             return offsets;
         },
         tiff::WalkLimits{3, 32, 1024, 32}},
        {"an unreadable directory is passed over, the rest read",
         [](TIFFWriter &w) {
             const auto good = w.addIFD({TIFFEntry{1, 4, {1}}});
             // The first offset lies far past the end. The good one comes second, so a walk that
             // gave up at the first failure would miss it.
             const auto top = w.addIFD({TIFFEntry{330, 4, {0x7FFF'0000, good}}});
             w.setFirstIFD(top);
             return std::vector{top, good};
         }},
    };
    for (const Case &c : cases) {
        for (bool little : {true, false}) {
            TIFFWriter writer(little);
            const std::vector<std::uint32_t> expected = c.build(writer);
            Sources(writer.bytes()).each([&](const auto &reader, const char *source) {
                SCOPED_TRACE(std::string(c.name) + (little ? ", little" : ", big") + " from " + source);
                ASSERT_TRUE(reader);
                EXPECT_EQ(walkOffsets(*reader, c.limits), expected);
            });
        }
    }
}

TEST(TIFFReaderWalk, StopsWhenAskedAndSaysSo)
{
    TIFFWriter writer;
    const auto b = writer.addIFD({TIFFEntry{1, 4, {2}}});
    const auto a = writer.addIFD({TIFFEntry{1, 4, {1}}}, b);
    writer.setFirstIFD(a);
    Sources(writer.bytes()).each([&](const auto &reader, const char *source) {
        SCOPED_TRACE(source);
        ASSERT_TRUE(reader);
        int asked = 0;
        int visited = 0;
        // The callback is asked before each visit: the first answer lets directory a through, the
        // second stops the walk ahead of b. That gives two questions, one visit and a false
        // result, whereas a walk that runs to its end returns true.
        EXPECT_FALSE(tiff::walkDirectories(
            *reader, {}, [&] { return ++asked == 2; }, [&](const tiff::Directory &) { ++visited; }));
        EXPECT_EQ(asked, 2);
        EXPECT_EQ(visited, 1);
        EXPECT_TRUE(tiff::walkDirectories(
            *reader, {}, [] { return false; }, [](const tiff::Directory &) {}));
    });
}

TEST(TIFFReaderOrientation, ReadsTheFirstDirectorysOrientationOnly)
{
    struct Case {
        const char *name;
        std::vector<TIFFEntry> entries;
        std::optional<int> expected;
        std::size_t cut = 0; // bytes taken off the end
    };
    // A value outside 1 to 8 and a LONG holding a valid 6 both give nothing, as does a missing
    // tag. The cut of 10 bytes takes the next offset's 4 and the last entry's final 6, so the tag
    // and type are still there but the value is gone.
    const std::vector<Case> cases = {
        {"a SHORT orientation", {TIFFEntry{271, 4, {1}}, TIFFEntry{274, 3, {8}}}, 8},
        {"outside one to eight", {TIFFEntry{274, 3, {9}}}, std::nullopt},
        {"a LONG is not read", {TIFFEntry{274, 4, {6}}}, std::nullopt},
        {"none", {TIFFEntry{271, 4, {1}}}, std::nullopt},
        {"entries cut short", {TIFFEntry{271, 4, {1}}, TIFFEntry{274, 3, {6}}}, std::nullopt, 10},
    };
    for (const Case &c : cases) {
        for (bool little : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (little ? ", little" : ", big"));
            TIFFWriter writer(little);
            writer.setFirstIFD(writer.addIFD(c.entries));
            std::vector<std::uint8_t> bytes = writer.bytes();
            bytes.resize(bytes.size() - c.cut);
            EXPECT_EQ(tiff::firstDirectoryOrientation(bytes), c.expected);
        }
    }
}
