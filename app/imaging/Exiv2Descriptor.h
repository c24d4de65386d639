#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace Exiv2 {
class Image;
}

namespace quillmere {

class CancelToken;

// What Exiv2 may take from one file, in all: a few passes over the file (its
// type checks, the metadata, the previews' copies), a floor so that small
// files still get every type check, and a fixed ceiling. Reads are charged
// the bytes they ask for, even where they are refused, and every call at
// least one byte, so a parse looping on a length its file lies about ends
// at the budget instead of at the length. Where Exiv2 wants the whole file in
// memory it gets a copy, for files up to copyCeilingBytes.
struct Exiv2ReadBudget {
    std::uint64_t fileMultiple;
    std::uint64_t floorBytes;
    std::uint64_t ceilingBytes;
    std::uint64_t copyCeilingBytes;
};
inline constexpr Exiv2ReadBudget exiv2ReadBudget{.fileMultiple = 4,
                                                 .floorBytes = 256 * 1024,
                                                 .ceilingBytes = 1024ull * 1024 * 1024,
                                                 .copyCeilingBytes = 512ull * 1024 * 1024};

// The budget of a file of fileSize bytes.
std::uint64_t exiv2ReadBudgetFor(std::uint64_t fileSize);

// What the input under an image has given Exiv2 so far.
struct Exiv2InputUse {
    enum class Stop { none, budget, cancelled };
    std::uint64_t fileSize = 0; // as the file was when the input was made
    std::uint64_t budget = 0;
    std::uint64_t charged = 0;     // never more than budget
    std::uint64_t bytesHanded = 0; // read, or copied for Exiv2's whole-file view
    std::uint64_t calls = 0;       // reads, seeks and whole-file views asked for
    Stop stop = Stop::none;
};

// An Exiv2 image over a file the caller has already opened: Exiv2 reads the
// very file behind fd (which stays the caller's to close) with bounded reads
// of it, and never maps it, so a file that shrinks meanwhile gives Exiv2 short
// reads, not a fault. The file's size is taken once here: reads past it give
// nothing and seeks past it fail. Once the budget is spent or `cancel` (may
// be null, must outlive the image) is cancelled, every call throws an Exiv2
// error. Metadata is not read yet. Null when Exiv2 does not know the file's
// type, and for the video containers Exiv2 can parse: no photograph's
// metadata comes from them, and a damaged one can keep their parsers busy
// for seconds without reading a byte. Exiv2's own errors are thrown as it
// throws them.
std::unique_ptr<Exiv2::Image> openExiv2Image(int fd, const std::filesystem::path &path,
                                             const CancelToken *cancel = nullptr);

// The same, video containers included; for checking the read budget against
// Exiv2's most trusting parsers.
std::unique_ptr<Exiv2::Image> openExiv2ImageOfAnyType(int fd, const std::filesystem::path &path,
                                                      const CancelToken *cancel = nullptr);

// What the input of an image made by openExiv2Image has given; none for
// any other image.
std::optional<Exiv2InputUse> exiv2InputUse(const Exiv2::Image &image);

} // namespace quillmere
