// The reader of TIFF structures, which meets the headers of every RAW file
// and EXIF block a shoot holds: from memory and through a descriptor alike,
// whatever the offsets say, every read stays inside the data, a walk visits
// each directory once and stops at its limits, and both sources agree.

#include "imaging/JPEGMarkers.h"
#include "imaging/TIFFReader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <vector>

using namespace quillmere;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Every directory the walk reaches and the values of each of its entries.
std::vector<std::vector<std::uint8_t>> everything(const tiff::Reader &reader)
{
    const tiff::WalkLimits limits{8, 8, 256, 8};
    std::vector<std::vector<std::uint8_t>> seen;
    std::set<std::uint64_t> offsets;
    tiff::walkDirectories(reader, limits, {}, [&](const tiff::Directory &directory) {
        check(offsets.insert(directory.offset).second);
        check(directory.entries.size() <= limits.maxEntries);
        for (const tiff::Entry &entry : directory.entries) {
            auto values = reader.values(entry);
            if (values) {
                check(values->size() == std::uint64_t(entry.count) * tiff::typeWidth(entry.type));
                seen.push_back(std::move(*values));
            } else {
                seen.emplace_back();
            }
        }
    });
    check(offsets.size() <= static_cast<std::size_t>(limits.maxDirectories));
    return seen;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const int fd = ::memfd_create("fuzz_tiff_reader", MFD_CLOEXEC);
    check(fd >= 0);
    const std::span<const std::uint8_t> bytes(data, size);

    (void)tiff::firstDirectoryOrientation(bytes);
    (void)jpeg::exifOrientation(bytes);

    const auto inMemory = tiff::Reader::fromBytes(bytes);
    check(::ftruncate(fd, 0) == 0);
    check(size == 0 || ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
    const auto inFile = tiff::Reader::fromFile(fd, size, 1 << 16);
    check(inMemory.has_value() == inFile.has_value());
    if (!inMemory)
        return 0;
    check(inMemory->littleEndian() == inFile->littleEndian() && inMemory->mark() == inFile->mark());
    // Values over the file's cap are refused there alone; the input's own
    // length keeps every read of this size under it.
    if (size <= (1 << 16))
        check(everything(*inMemory) == everything(*inFile));
    else
        (void)everything(*inMemory);
    return 0;
}
