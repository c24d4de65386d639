// The reader of JPEG coded data that finds where the MCU rows of a stream
// without restart markers start: read from guessed starts on several threads
// it must find what one read from the start finds, and every stream it codes
// afresh for some rows must read back as exactly those rows.

#include "imaging/JPEGEntropy.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using namespace quillmere::jpeg;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// The headers of small TurboJPEG streams of each chroma subsampling, up to
// their coded data.
std::vector<std::vector<std::uint8_t>> makeHeaders()
{
    std::vector<std::vector<std::uint8_t>> headers;
    const int w = 48, h = 40;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i * 37 % 251);
    tjhandle handle = tjInitCompress();
    for (int sampling : {TJSAMP_420, TJSAMP_422, TJSAMP_444, TJSAMP_440, TJSAMP_GRAY}) {
        unsigned char *out = nullptr;
        unsigned long size = 0;
        if (tjCompress2(handle, pixels.data(), w, w * 3, h, TJPF_RGB, &out, &size, sampling, 90, 0) == 0) {
            const std::span<const std::uint8_t> stream(out, size);
            if (const auto layout = readScanLayout(stream))
                headers.emplace_back(out, out + layout->headerEnd);
        }
        tjFree(out);
    }
    tjDestroy(handle);
    return headers;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const std::vector<std::vector<std::uint8_t>> headers = makeHeaders();
    check(headers.size() == 5);
    FuzzedDataProvider input(data, size);
    std::vector<std::uint8_t> stream;
    const int mode = input.ConsumeIntegralInRange<int>(0, static_cast<int>(headers.size()));
    if (mode == 0) {
        // A whole file as it comes, for the markers in front of the data.
        const std::vector<std::uint8_t> rest = input.ConsumeRemainingBytes<std::uint8_t>();
        stream.assign(rest.begin(), rest.end());
    } else {
        // A known header with a fuzzed size and coded data behind it.
        stream = headers[static_cast<std::size_t>(mode - 1)];
        const auto layout = readScanLayout(stream);
        check(layout.has_value());
        const int height = input.ConsumeIntegralInRange<int>(1, 200);
        const int width = input.ConsumeIntegralInRange<int>(1, 200);
        stream[layout->heightAt] = static_cast<std::uint8_t>(height >> 8);
        stream[layout->heightAt + 1] = static_cast<std::uint8_t>(height);
        stream[layout->heightAt + 2] = static_cast<std::uint8_t>(width >> 8);
        stream[layout->heightAt + 3] = static_cast<std::uint8_t>(width);
        const std::vector<std::uint8_t> coded = input.ConsumeRemainingBytes<std::uint8_t>();
        stream.insert(stream.end(), coded.begin(), coded.end());
        stream.push_back(0xFF);
        stream.push_back(0xD9);
    }
    const auto layout = readScanLayout(stream);
    if (!layout)
        return 0;
    check(layout->mcuRows >= 1 && layout->mcusPerRow >= 1 && layout->headerEnd <= stream.size());
    const auto one = findRowStarts(stream, *layout, 1);
    const auto many = findRowStarts(stream, *layout, 5, 8);
    check(one.has_value() == many.has_value());
    // Found through a row only, the rows up to it are those of a whole
    // read, and read on in order from there, so are the rest. Streams to
    // the end copy the data after it unread, and are made only where its
    // bytes stay aligned.
    const int through = std::max(1, layout->mcuRows / 2);
    auto some = findRowStartsThrough(stream, *layout, 3, through, 8);
    if (one)
        check(some.has_value());
    if (some) {
        check(some->known == through);
        if (one)
            check(std::equal(some->rows.begin(), some->rows.begin() + through + 1, one->rows.begin()));
        if (through < layout->mcuRows) {
            for (int row = std::max(1, through - 3); row <= through; ++row) {
                std::vector<std::uint8_t> tail;
                const bool made = appendRowsStream(stream, *layout, *some, row, layout->mcuRows, tail);
                check(made == (alignedRowsStart(*layout, *some, row, row, 1) == row));
                if (!made)
                    continue;
                std::vector<std::uint8_t> usual(rowsStreamRoom(*layout, *some, row, layout->mcuRows, false));
                if (const auto length = writeRowsStream(stream, *layout, *some, row, layout->mcuRows, usual))
                    check(*length == tail.size() && std::equal(tail.begin(), tail.end(), usual.begin()));
                const auto tailLayout = readScanLayout(tail);
                check(tailLayout.has_value() && tailLayout->mcuRows == layout->mcuRows - row);
                std::vector<std::uint8_t> known;
                if (one && appendRowsStream(stream, *layout, *one, row, layout->mcuRows, known)) {
                    // The same but for the padding of the last byte, which
                    // one pads with ones and the other keeps as it was.
                    const std::size_t same = std::min(known.size(), tail.size()) - 4;
                    check(std::equal(known.begin(), known.begin() + static_cast<std::ptrdiff_t>(same), tail.begin()));
                }
            }
        }
        const bool rest = findRemainingRowStarts(*layout, *some);
        if (one)
            check(rest && some->rows == one->rows);
        if (rest)
            for (std::size_t r = 1; r < some->rows.size(); ++r)
                check(some->rows[r].bit > some->rows[r - 1].bit);
    }
    if (!one)
        return 0;
    check(one->rows == many->rows);
    check(one->rows.size() == static_cast<std::size_t>(layout->mcuRows) + 1);
    for (std::size_t r = 1; r < one->rows.size(); ++r)
        check(one->rows[r].bit > one->rows[r - 1].bit);
    // Some rows coded afresh read back as a stream of just those rows.
    const int first = layout->mcuRows / 3;
    const int end = std::max(first + 1, layout->mcuRows * 2 / 3);
    std::vector<std::uint8_t> piece;
    if (!appendRowsStream(stream, *layout, *one, first, end, piece))
        return 0;
    // Written into the usual room, a stream is the same or refused; into
    // less than it needs, always refused.
    std::vector<std::uint8_t> usual(rowsStreamRoom(*layout, *one, first, end, false));
    if (const auto length = writeRowsStream(stream, *layout, *one, first, end, usual))
        check(*length == piece.size() && std::equal(piece.begin(), piece.end(), usual.begin()));
    std::vector<std::uint8_t> tight(piece.size() - 1);
    check(!writeRowsStream(stream, *layout, *one, first, end, tight));
    const auto pieceLayout = readScanLayout(piece);
    check(pieceLayout.has_value());
    check(pieceLayout->mcuRows == end - first);
    const auto pieceRows = findRowStarts(piece, *pieceLayout, 1);
    check(pieceRows.has_value());
    return 0;
}
