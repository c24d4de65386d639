/*
 * Tests for finding the XMP packet through a TIFF file's first directory and for reading its
 * bytes. A small valid file is built, a case patches header or entry fields in it, and the lookup
 * runs on the descriptor and on the same bytes in memory, which must agree. The lookup only places
 * the packet; its result is then passed to a separate read that has its own cap and must cope with
 * a file that has changed in between.
 */
#include "imaging/TIFFXMPPacket.h"

#include "fixtures/TIFFWriter.h"
#include "fixtures/TempDir.h"
#include "platform/FileDescriptor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

using namespace quillmere;
using quillmere::testing::TempDir;
using quillmere::testing::TIFFEntry;
using quillmere::testing::TIFFWriter;
using tiff::FirstDirectoryXMP;
using XMPKind = tiff::FirstDirectoryXMP::Kind;

namespace {

// Longer than four bytes, so it cannot sit inside its entry and has to be reached by offset.
const std::string packet = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>";

struct Built {
    std::vector<std::uint8_t> bytes;
    std::uint32_t ifd = 0;    // the first directory
    std::uint32_t packet = 0; // where the packet's bytes lie
    bool little = true;

    // Writes in the file's byte order, and first grows the vector with zeros if the target lies
    // past its end.
    void put(std::size_t at, std::uint32_t value, int width)
    {
        if (bytes.size() < at + width)
            bytes.resize(at + width);
        for (int i = 0; i < width; ++i)
            bytes[at + i] = static_cast<std::uint8_t>(value >> (little ? 8 * i : 8 * (width - 1 - i)));
    }
    // Start of a 12-byte entry: type at +2, count at +4, value or offset at +8. There are two
    // entries, so entry(2) is the position of the next offset.
    std::size_t entry(int index) const { return ifd + 2 + 12 * index; }
};

// A first directory of an orientation and the packet entry, with the
// packet's bytes before the directory.
Built buildWithPacket(bool little, std::uint16_t mark = 42)
{
    TIFFWriter w(little, mark);
    Built built;
    built.little = little;
    built.packet = w.append(packet);
    built.ifd = w.addIFD(
        {TIFFEntry{274, 3, {1}}, TIFFEntry{700, 7, {built.packet}, static_cast<std::uint32_t>(packet.size())}});
    w.setFirstIFD(built.ifd);
    built.bytes = w.bytes();
    return built;
}

// Keeps the directory and the open descriptor together; dir is declared first, so it is ready for
// the constructor's body and outlives fd.
struct File {
    explicit File(const std::vector<std::uint8_t> &bytes)
    {
        quillmere::testing::writeFile(dir / "file.tif", std::string(bytes.begin(), bytes.end()));
        fd = FileDescriptor(::open((dir / "file.tif").c_str(), O_RDONLY | O_CLOEXEC));
    }
    TempDir dir{"quillmere-tiffxmp"};
    FileDescriptor fd;
};

} // namespace

TEST(TIFFXMPPacket, PlacesThePacketAndRefusesWhatRunsPastTheFile)
{
    struct Case {
        const char *name;
        std::function<void(Built &)> change;
        XMPKind kind;
        std::uint16_t mark = 42;
    };
    const auto length = static_cast<std::uint32_t>(packet.size());
    // In these rows none means the directory was read and has no packet entry, while unread covers
    // damage and forms that are not accepted, an empty directory among them. The offset that wraps
    // is 0xFFFFFFFF - length + 2: adding length gives 1 in 32 bits, which would look like a place
    // inside the file.
    const std::vector<Case> cases = {
        {"as written", [](Built &) {}, XMPKind::packet},
        {"as bytes", [](Built &b) { b.put(b.entry(1) + 2, 1, 2); }, XMPKind::packet},
        {"another mark", [](Built &b) { b.put(2, 0x55, 2); }, XMPKind::packet, 0x55},
        {"as text, not trusted", [](Built &b) { b.put(b.entry(1) + 2, 2, 2); }, XMPKind::unread},
        {"four bytes, inside the entry", [](Built &b) { b.put(b.entry(1) + 4, 4, 4); }, XMPKind::unread},
        {"a packet reaching the end of the file",
         [](Built &b) { b.put(b.entry(1) + 4, std::uint32_t(b.bytes.size()) - b.packet, 4); }, XMPKind::packet},
        {"a packet one byte past the end of the file",
         [](Built &b) { b.put(b.entry(1) + 4, std::uint32_t(b.bytes.size()) - b.packet + 1, 4); }, XMPKind::unread},
        {"a packet offset past the end", [](Built &b) { b.put(b.entry(1) + 8, 0x0100'0000, 4); }, XMPKind::unread},
        {"a packet whose offset and length wrap around 32 bits",
         [length](Built &b) { b.put(b.entry(1) + 8, 0xFFFF'FFFFu - length + 2, 4); }, XMPKind::unread},
        {"no packet entry", [](Built &b) { b.put(b.entry(1), 701, 2); }, XMPKind::none},
        {"an entry count past the end of the file", [](Built &b) { b.put(b.ifd, 40, 2); }, XMPKind::unread},
        {"an entry count over the limit",
         [](Built &b) {
             b.put(b.ifd, 257, 2);
             // Room for all 257 entries, so the limit on the count is what refuses it. The row
             // below does the same with 256 and is accepted.
             b.bytes.resize(b.ifd + 2 + 12 * 257 + 4);
         },
         XMPKind::unread},
        {"an entry count at the limit, the rest zero entries",
         [](Built &b) {
             b.put(b.ifd, 256, 2);
             b.bytes.resize(b.ifd + 2 + 12 * 256 + 4);
         },
         XMPKind::packet},
        {"no entries", [](Built &b) { b.put(b.ifd, 0, 2); }, XMPKind::unread},
        {"a first directory past the end", [](Built &b) { b.put(4, 0x0100'0000, 4); }, XMPKind::unread},
        {"a first directory in the header", [](Built &b) { b.put(4, 4, 4); }, XMPKind::unread},
        {"a next directory that loops back to the first", [](Built &b) { b.put(b.entry(2), b.ifd, 4); },
         XMPKind::packet},
        {"not TIFF", [](Built &b) { b.bytes[0] = 'X'; }, XMPKind::unread, 0},
    };
    for (const Case &c : cases) {
        for (bool little : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (little ? ", little-endian" : ", big-endian"));
            Built built = buildWithPacket(little);
            c.change(built);
            const File file(built.bytes);
            // Both overloads are held to the same expectations, so a difference between the file
            // and memory paths shows up here.
            for (const FirstDirectoryXMP &found :
                 {tiff::firstDirectoryXMP(file.fd.get()),
                  tiff::firstDirectoryXMP(std::span<const std::uint8_t>(built.bytes))}) {
                EXPECT_EQ(found.kind, c.kind);
                EXPECT_EQ(found.mark, c.mark);
                if (c.kind != XMPKind::packet)
                    continue;
                EXPECT_EQ(found.offset, built.packet);
                // The bytes come from the file even when the lookup ran on memory, as both hold
                // the same content.
                const auto bytes = tiff::xmpPacketBytes(file.fd.get(), found, 1 << 20);
                ASSERT_TRUE(bytes);
                EXPECT_EQ(bytes->size(), found.length);
                // Only the start is compared: in the row where the packet reaches the end of the
                // file, the length also takes in the directory behind it.
                EXPECT_EQ(bytes->substr(0, packet.size()), packet);
            }
        }
    }
}

TEST(TIFFXMPPacket, AHeadThatEndsBeforeTheDirectoryIsUnreadWhileTheFileTells)
{
    const Built built = buildWithPacket(true);
    const File file(built.bytes);
    // The head ends inside the directory's second entry.
    const std::span<const std::uint8_t> head(built.bytes.data(), built.ifd + 2 + 12 + 6);
    EXPECT_EQ(tiff::firstDirectoryXMP(head).kind, XMPKind::unread);
    EXPECT_EQ(tiff::firstDirectoryXMP(file.fd.get()).kind, XMPKind::packet);
}

TEST(TIFFXMPPacket, PacketBytesAreRefusedOverTheCapAndWhenTheFileShrank)
{
    const Built built = buildWithPacket(true);
    const File file(built.bytes);
    const FirstDirectoryXMP found = tiff::firstDirectoryXMP(file.fd.get());
    ASSERT_EQ(found.kind, XMPKind::packet);
    // The cap is inclusive: a packet of exactly that size is returned, and one byte less refuses
    // it whole instead of shortening it.
    EXPECT_EQ(tiff::xmpPacketBytes(file.fd.get(), found, packet.size()), packet);
    EXPECT_FALSE(tiff::xmpPacketBytes(file.fd.get(), found, packet.size() - 1));
    // The copy keeps a valid offset and length, so the kind alone must cause the refusal.
    FirstDirectoryXMP none = found;
    none.kind = XMPKind::none;
    EXPECT_FALSE(tiff::xmpPacketBytes(file.fd.get(), none, 1 << 20));
    // Cut inside the packet after the look.
    ASSERT_EQ(::truncate((file.dir / "file.tif").c_str(), found.offset + found.length - 1), 0);
    // The descriptor is still open on the shortened file, which now lacks the packet's last byte.
    // The earlier result no longer fits, and the read must fail, not return a short packet.
    EXPECT_FALSE(tiff::xmpPacketBytes(file.fd.get(), found, 1 << 20));
}
