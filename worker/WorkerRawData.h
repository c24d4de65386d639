#pragma once

// Guards against a picture "decoded" from raw data that is not in the file.
// LibRaw fills whatever it could not read (with zeros or with whatever its
// buffer held) and still reports success for several formats, so a file whose
// pixel data were cut off or replaced would otherwise come back as a complete
// image. Three independent signs are checked around unpacking: the data's
// recorded place lies outside the input, LibRaw reported a data error, or the
// decoder took almost nothing from the input.

#include <libraw/libraw.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace quillmere::worker {

// Where the decoder will read the raw data, as it recorded while opening.
struct RawDataExtent {
    std::int64_t offset = 0;
    std::uint64_t size = 0; // 0: not recorded for this format
    bool tiled = false;     // offset then names the tile offset table, not the data
};

RawDataExtent rawDataExtent(LibRaw &raw);

// False when the data plainly lie beyond the input: the offset is past its
// end, or an untiled extent of known size runs past it. An unknown size or
// a tiled layout is not held against the file.
bool rawDataWithinInput(const RawDataExtent &extent, std::uint64_t inputBytes) noexcept;

// No raw encoding stores a sensor row in less than one byte, so a frame
// decoded from fewer bytes than it has rows was not decoded from data.
constexpr bool decodedFromEnoughData(std::uint64_t bytesTaken, int rawHeight) noexcept
{
    return rawHeight <= 0 || bytesTaken >= static_cast<std::uint64_t>(rawHeight);
}

// The mapped input as LibRaw reads it, the same stream open_buffer would
// make, counting the bytes the decoder takes. Counting stops once the
// threshold given to startCounting is reached, so the hot byte-wise reads
// cost nothing afterwards. Where the decoder hands the stream to another
// library (JPEG, JPEG 2000) everything after the position is counted.
class CountingBufferStream final : public LibRaw_buffer_datastream {
public:
    CountingBufferStream(const void *data, std::size_t size);

    void startCounting(std::uint64_t enough = std::numeric_limits<std::uint64_t>::max()) noexcept;
    std::uint64_t bytesTaken() const noexcept { return m_taken.load(std::memory_order_relaxed); }

    int read(void *buffer, std::size_t size, std::size_t count) override;
    int get_char() override;
    char *gets(char *text, int size) override;
    int scanf_one(const char *format, void *value) override;
    int jpeg_src(void *jpegData) override;
    void *make_jas_stream() override;

private:
    void take(std::uint64_t bytes) noexcept;
    void takeRest() noexcept;

    // Some decoders read from several threads (inside their own critical sections).
    std::atomic<std::uint64_t> m_taken{0};
    std::uint64_t m_enough = std::numeric_limits<std::uint64_t>::max();
};

// Records data errors that LibRaw reports while it is installed; LibRaw's own
// message on standard error is kept. Errors already counted before it was
// installed are not held against the run.
class DataErrorWatch {
public:
    explicit DataErrorWatch(LibRaw &raw) noexcept;
    ~DataErrorWatch();
    DataErrorWatch(const DataErrorWatch &) = delete;
    DataErrorWatch &operator=(const DataErrorWatch &) = delete;

    bool errorReported() const noexcept;
    // LIBRAW_IO_ERROR when the data ended early, LIBRAW_DATA_ERROR otherwise;
    // LIBRAW_SUCCESS when nothing was reported.
    int decoderCode() const noexcept;

private:
    static void onDataError(void *context, const char *file, int offset);

    LibRaw &m_raw;
    int m_errorsBefore = 0;
    bool m_reported = false;
    bool m_endOfInput = false;
};

} // namespace quillmere::worker
