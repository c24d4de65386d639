/*
 * Tests for reading the focus entries from the maker notes of a camera raw file. One builder makes
 * a small valid file and records where its parts lie; each case then overwrites a few bytes at
 * those places, and the result is read back through a descriptor. Damage on the way to the maker
 * notes is expected to yield nothing at all, while a bad focus entry costs only that entry. The
 * cases use the recorded offsets, so a change to the builder's layout must keep them right.
 */
#include "imaging/TIFFSonyFocus.h"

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
using tiff::SonyFocusEntries;

namespace {

// Where the parts of a built file lie, for the cases to break them.
struct Layout {
    bool little = true;
    std::uint32_t ifd0 = 0;
    std::uint32_t exif = 0;
    std::uint32_t notes = 0;      // the maker notes start with their directory
    std::uint32_t notesCount = 0; // the maker notes' byte count
    std::vector<std::uint8_t> bytes;

    // Overwrites width bytes in the file's own byte order: 0x0102 in two bytes becomes 02 01 when
    // little-endian and 01 02 when big-endian. The vector does not grow, so a case that writes or
    // points further out must resize it first.
    void put(std::size_t at, std::uint32_t value, int width)
    {
        for (int i = 0; i < width; ++i)
            bytes[at + i] = static_cast<std::uint8_t>(value >> (little ? 8 * i : 8 * (width - 1 - i)));
    }
    // The value field of the `index`th entry of the directory at `ifd`.
    std::size_t field(std::uint32_t ifd, int index) const { return ifd + 2 + 12 * index + 8; }
    // The count sits 4 bytes into a 12-byte entry, after tag and type. For entry 2 that is ifd +
    // 30, with its value field at ifd + 34.
    std::size_t countField(std::uint32_t ifd, int index) const { return ifd + 2 + 12 * index + 4; }
};

// IFD0 (Make, Exif pointer) → Exif (pixel sizes, MakerNote) → the maker
// notes' directory (FocusLocation, FocusFrameSize), laid out as a camera does.
Layout buildSony(bool little, const std::string &make = "SONY")
{
    // Built from the inside out, since each directory needs the offset of what it points to: maker
    // notes, then Exif, then the maker string, then IFD0.
    TIFFWriter w(little);
    Layout layout;
    layout.little = little;
    w.reserve(16); // room before the maker notes for an offset to point at
    layout.notes = w.addIFD({TIFFEntry{0x2027, 3, {6000, 4000, 3000, 2000}}, TIFFEntry{0x2037, 3, {100, 80, 1}}});
    // Taken before anything else is appended, so it covers the notes' directory and the values
    // stored behind it and stops there. Moving this line down would stretch the notes over the
    // Exif directory.
    layout.notesCount = static_cast<std::uint32_t>(w.bytes().size()) - layout.notes;
    // With an explicit count, the listed value is an offset to the data. The maker note is entry 2
    // here, and the cases address it by that index.
    layout.exif = w.addIFD({TIFFEntry{0xA002, 4, {6000}}, TIFFEntry{0xA003, 4, {4000}},
                            TIFFEntry{0x927C, 7, {layout.notes}, layout.notesCount}});
    const auto makeAt = w.append(make + std::string(1, '\0'));
    // The count includes the terminating zero. The Exif pointer is entry 1, as the cases below
    // expect.
    layout.ifd0 = w.addIFD({TIFFEntry{0x010F, 2, {makeAt}, static_cast<std::uint32_t>(make.size() + 1)},
                            TIFFEntry{0x8769, 4, {layout.exif}}});
    w.setFirstIFD(layout.ifd0);
    layout.bytes = w.bytes();
    return layout;
}

// Each call gets its own directory and file, so cases cannot see one another's bytes. The function
// returns a value, which rules out ASSERT, hence EXPECT for the open.
std::optional<SonyFocusEntries> entriesIn(const std::vector<std::uint8_t> &bytes)
{
    TempDir dir("quillmere-sonyfocus");
    quillmere::testing::writeFile(dir / "DSC00001.ARW", std::string(bytes.begin(), bytes.end()));
    const FileDescriptor fd(::open((dir / "DSC00001.ARW").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    return tiff::readSonyFocusEntries(fd.get());
}

// What the unbroken file holds; it must agree with the numbers in buildSony.
SonyFocusEntries intact()
{
    SonyFocusEntries e;
    e.focusLocation = std::array<std::uint16_t, 4>{6000, 4000, 3000, 2000};
    e.focusFrameSize = std::array<std::uint16_t, 3>{100, 80, 1};
    e.pixelWidth = 6000;
    e.pixelHeight = 4000;
    return e;
}

} // namespace

TEST(TIFFSonyFocus, ReadsTheEntriesAndRefusesWhatRunsPastTheFileOrItsMakerNotes)
{
    struct Case {
        const char *name;
        std::function<void(Layout &)> change;
        std::optional<SonyFocusEntries> expected;
    };
    // Takes a pointer to member as auto because the two focus fields are arrays of different
    // lengths.
    const auto without = [](auto member) {
        SonyFocusEntries e = intact();
        e.*member = std::nullopt;
        return e;
    };
    // The limits are met from both sides where possible: notes ending exactly at the end of the
    // file are read, one byte more is not. A length of 2 + 12 * 2 - 1 = 25 is one short of the
    // count and two entries. The location's 8 bytes placed 6 before the end of the notes run 2
    // past them but stay inside the file, so the notes' own bounds must be what refuses them.
    const std::vector<Case> cases = {
        {"as the camera wrote it", [](Layout &) {}, intact()},
        {"another maker", [](Layout &l) { l = buildSony(l.little, "NIKON"); }, std::nullopt},
        {"maker notes one byte past the end of the file",
         [](Layout &l) { l.put(l.countField(l.exif, 2), std::uint32_t(l.bytes.size()) - l.notes + 1, 4); },
         std::nullopt},
        {"maker notes reaching the end of the file",
         [](Layout &l) { l.put(l.countField(l.exif, 2), std::uint32_t(l.bytes.size()) - l.notes, 4); }, intact()},
        {"maker notes of 4 bytes", [](Layout &l) { l.put(l.countField(l.exif, 2), 4, 4); }, std::nullopt},
        {"maker notes over a mebibyte",
         [](Layout &l) {
             // The file is grown to really hold the 1,048,577 bytes, so the refusal comes from the
             // size limit and not from the end of the file.
             l.bytes.resize(l.notes + 1'048'577 + 16);
             l.put(l.countField(l.exif, 2), 1'048'577, 4);
         },
         std::nullopt},
        {"maker notes at an offset past the end", [](Layout &l) { l.put(l.field(l.exif, 2), 0x00FF'FFF0, 4); },
         std::nullopt},
        {"maker notes whose directory runs past their bytes",
         [](Layout &l) { l.put(l.countField(l.exif, 2), 2 + 12 * 2 - 1, 4); }, std::nullopt},
        {"a maker-note entry count past the maker notes", [](Layout &l) { l.put(l.notes, 4, 2); }, std::nullopt},
        {"a maker-note entry count over the limit", [](Layout &l) { l.put(l.notes, 513, 2); }, std::nullopt},
        {"a maker-note directory of no entries", [](Layout &l) { l.put(l.notes, 0, 2); }, std::nullopt},
        {"an Exif entry count over the limit", [](Layout &l) { l.put(l.exif, 513, 2); }, std::nullopt},
        {"an Exif entry count past the end of the file", [](Layout &l) { l.put(l.exif, 400, 2); }, std::nullopt},
        {"an IFD0 entry count past the end of the file", [](Layout &l) { l.put(l.ifd0, 200, 2); }, std::nullopt},
        {"an Exif pointer past the end", [](Layout &l) { l.put(l.field(l.ifd0, 1), 0x0100'0000, 4); }, std::nullopt},
        {"an Exif pointer back to IFD0", [](Layout &l) { l.put(l.field(l.ifd0, 1), l.ifd0, 4); }, std::nullopt},
        {"maker notes pointing back at IFD0",
         [](Layout &l) {
             // IFD0 is a readable directory without either focus tag, so the read succeeds and
             // only the pixel sizes from Exif remain.
             l.put(l.field(l.exif, 2), l.ifd0, 4);
             l.put(l.countField(l.exif, 2), std::uint32_t(l.bytes.size()) - l.ifd0, 4);
         },
         [] {
             SonyFocusEntries e;
             e.pixelWidth = 6000;
             e.pixelHeight = 4000;
             return e;
         }()},
        {"a focus location before the maker notes", [](Layout &l) { l.put(l.field(l.notes, 0), 8, 4); },
         without(&SonyFocusEntries::focusLocation)},
        {"a focus location past the end of the file", [](Layout &l) { l.put(l.field(l.notes, 0), 0x00FF'0000, 4); },
         without(&SonyFocusEntries::focusLocation)},
        {"a focus location whose last value lies past the maker notes",
         [](Layout &l) { l.put(l.field(l.notes, 0), l.notes + l.notesCount - 6, 4); },
         without(&SonyFocusEntries::focusLocation)},
        {"a focus location of five values", [](Layout &l) { l.put(l.countField(l.notes, 0), 5, 4); },
         without(&SonyFocusEntries::focusLocation)},
        {"a frame size past the maker notes",
         [](Layout &l) { l.put(l.field(l.notes, 1), l.notes + l.notesCount - 4, 4); },
         without(&SonyFocusEntries::focusFrameSize)},
    };
    for (const Case &c : cases) {
        for (bool little : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (little ? ", little-endian" : ", big-endian"));
            // Built anew for each case and byte order, because the change writes into the layout.
            Layout layout = buildSony(little);
            c.change(layout);
            EXPECT_EQ(entriesIn(layout.bytes), c.expected);
        }
    }
}
