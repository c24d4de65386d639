#include "WorkerRawData.h"

namespace quillmere::worker {

RawDataExtent rawDataExtent(LibRaw &raw)
{
    // The unpacker's record is internal to LibRaw but reachable through its
    // public accessor; the fields have kept their names since 0.20, only the
    // size has widened, hence the casts.
    const auto &unpacker = raw.get_internal_data_pointer()->unpacker_data;
    RawDataExtent extent;
    extent.offset = static_cast<std::int64_t>(unpacker.data_offset);
    extent.size = static_cast<std::uint64_t>(unpacker.data_size);
    // Untiled data carry INT_MAX here; tiled loaders read the tile offsets at
    // data_offset, while data_size is the first tile's length.
    constexpr auto untiled = static_cast<unsigned>(std::numeric_limits<int>::max());
    extent.tiled = unpacker.tile_width < untiled || unpacker.tile_length < untiled;
    return extent;
}

bool rawDataWithinInput(const RawDataExtent &extent, std::uint64_t inputBytes) noexcept
{
    if (extent.offset < 0)
        return true; // not a place in the file; nothing to compare
    const auto offset = static_cast<std::uint64_t>(extent.offset);
    if (offset > inputBytes)
        return false;
    if (extent.size == 0 || extent.tiled)
        return true;
    return extent.size <= inputBytes - offset;
}

CountingBufferStream::CountingBufferStream(const void *data, std::size_t size)
    // LibRaw only reads through the stream; the mapping itself is read-only.
    : LibRaw_buffer_datastream(const_cast<void *>(data), size)
{
}

void CountingBufferStream::startCounting(std::uint64_t enough) noexcept
{
    m_enough = enough;
    m_taken.store(0, std::memory_order_relaxed);
}

void CountingBufferStream::take(std::uint64_t bytes) noexcept
{
    if (bytes != 0 && m_taken.load(std::memory_order_relaxed) < m_enough)
        m_taken.fetch_add(bytes, std::memory_order_relaxed);
}

void CountingBufferStream::takeRest() noexcept
{
    const INT64 position = tell();
    const INT64 total = size();
    if (position >= 0 && position < total)
        take(static_cast<std::uint64_t>(total - position));
}

int CountingBufferStream::read(void *buffer, std::size_t size, std::size_t count)
{
    // The position, not the item count: LibRaw counts a partial last item as read.
    const INT64 before = tell();
    const int items = LibRaw_buffer_datastream::read(buffer, size, count);
    if (const INT64 after = tell(); after > before)
        take(static_cast<std::uint64_t>(after - before));
    return items;
}

int CountingBufferStream::get_char()
{
    const int byte = LibRaw_buffer_datastream::get_char();
    if (byte >= 0)
        take(1);
    return byte;
}

char *CountingBufferStream::gets(char *text, int size)
{
    const INT64 before = tell();
    char *result = LibRaw_buffer_datastream::gets(text, size);
    if (const INT64 after = tell(); after > before)
        take(static_cast<std::uint64_t>(after - before));
    return result;
}

int CountingBufferStream::scanf_one(const char *format, void *value)
{
    const INT64 before = tell();
    const int result = LibRaw_buffer_datastream::scanf_one(format, value);
    if (const INT64 after = tell(); after > before)
        take(static_cast<std::uint64_t>(after - before));
    return result;
}

int CountingBufferStream::jpeg_src(void *jpegData)
{
    takeRest();
    return LibRaw_buffer_datastream::jpeg_src(jpegData);
}

void *CountingBufferStream::make_jas_stream()
{
    takeRest();
    return LibRaw_buffer_datastream::make_jas_stream();
}

DataErrorWatch::DataErrorWatch(LibRaw &raw) noexcept : m_raw(raw), m_errorsBefore(raw.error_count())
{
    m_raw.set_dataerror_handler(&DataErrorWatch::onDataError, this);
}

DataErrorWatch::~DataErrorWatch()
{
    // What a decoder constructed with flags 0 has.
    m_raw.set_dataerror_handler(&default_data_callback, nullptr);
}

void DataErrorWatch::onDataError(void *context, const char *file, int offset)
{
    auto *watch = static_cast<DataErrorWatch *>(context);
    watch->m_reported = true;
    // LibRaw passes -1 when the input ended under the decoder.
    watch->m_endOfInput = watch->m_endOfInput || offset < 0;
    default_data_callback(nullptr, file, offset);
}

bool DataErrorWatch::errorReported() const noexcept
{
    // LibRaw calls the handler only for the first error of a decoder, so a
    // rising count also tells of errors after an earlier one.
    return m_reported || m_raw.error_count() > m_errorsBefore;
}

int DataErrorWatch::decoderCode() const noexcept
{
    if (!errorReported())
        return LIBRAW_SUCCESS;
    return m_endOfInput ? LIBRAW_IO_ERROR : LIBRAW_DATA_ERROR;
}

} // namespace quillmere::worker
