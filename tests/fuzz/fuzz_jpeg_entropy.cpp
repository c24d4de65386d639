// The reader of JPEG coded data that finds where the MCU rows of a stream
// without restart markers start: read from guessed starts on several threads
// it must find what one read from the start finds. Our decoder of the
// coefficients, from the first row or from one found in the middle, must
// read what libjpeg reads, wherever libjpeg reads the stream without a
// warning, and must read the whole of any stream whose rows are found.

#include "imaging/JPEGEntropy.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <turbojpeg.h>

// jpeglib.h needs FILE and size_t declared before it.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdlib>
#include <optional>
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

struct Errors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// libjpeg's coefficients of every MCU in coding order, its blocks one after
// the other; none when it reports an error or a warning.
std::optional<std::vector<std::array<std::int16_t, 64>>> libjpegMCUs(const std::vector<std::uint8_t> &d)
{
    jpeg_decompress_struct cinfo{};
    Errors errors{};
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Errors *>(c->err)->jump, 1); };
    errors.pub.emit_message = [](j_common_ptr c, int level) {
        if (level < 0)
            std::longjmp(reinterpret_cast<Errors *>(c->err)->jump, 1);
    };
    jpeg_create_decompress(&cinfo);
    auto *mcus = new std::vector<std::array<std::int16_t, 64>>;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&cinfo);
        delete mcus;
        return std::nullopt;
    }
    jpeg_mem_src(&cinfo, d.data(), static_cast<unsigned long>(d.size()));
    jpeg_read_header(&cinfo, TRUE);
    jvirt_barray_ptr *arrays = jpeg_read_coefficients(&cinfo);
    const bool interleaved = cinfo.comps_in_scan > 1;
    const int rows = static_cast<int>(interleaved ? cinfo.MCU_rows_in_scan : cinfo.cur_comp_info[0]->height_in_blocks);
    const int columns = static_cast<int>(cinfo.MCUs_per_row);
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < columns; ++column)
            for (int i = 0; i < cinfo.comps_in_scan; ++i) {
                jpeg_component_info *info = cinfo.cur_comp_info[i];
                const int h = interleaved ? info->h_samp_factor : 1;
                const int v = interleaved ? info->v_samp_factor : 1;
                for (int y = 0; y < v; ++y) {
                    JBLOCKARRAY line = cinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&cinfo),
                                                                     arrays[info->component_index],
                                                                     static_cast<JDIMENSION>(row * v + y), 1, FALSE);
                    for (int x = 0; x < h; ++x) {
                        std::array<std::int16_t, 64> block{};
                        std::copy_n(line[0][column * h + x], 64, block.begin());
                        mcus->push_back(block);
                    }
                }
            }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::optional<std::vector<std::array<std::int16_t, 64>>> result(std::move(*mcus));
    delete mcus;
    return result;
}

// Our decoder's coefficients from row `row` on, until an MCU fails or the
// frame's MCUs are read; whether it read them all and ended the data.
struct Read {
    std::vector<std::array<std::int16_t, 64>> blocks;
    bool whole = false;
};

Read readFrom(const CoefficientDecoder &decoder, const ScanLayout &layout, const RowStarts &starts, int row)
{
    Read read;
    auto reader = decoder.from(starts, row);
    check(reader.has_value());
    const long long mcus = static_cast<long long>(layout.mcusPerRow) * (layout.mcuRows - row);
    std::vector<std::array<std::int16_t, 64>> mcu(reader->blocks());
    std::vector<std::int16_t *> pointers;
    for (auto &b : mcu)
        pointers.push_back(b.data());
    for (long long i = 0; i < mcus; ++i) {
        for (auto &b : mcu)
            b.fill(0);
        if (!reader->next(pointers.data()))
            return read;
        read.blocks.insert(read.blocks.end(), mcu.begin(), mcu.end());
    }
    read.whole = reader->atEnd();
    return read;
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
    // read, and our decoder reads on from there as from the start.
    const auto decoder = CoefficientDecoder::make(*layout);
    check(decoder.has_value() || !one);
    const int through = std::max(1, layout->mcuRows / 2);
    auto some = findRowStartsThrough(stream, *layout, 3, through, 8);
    if (one)
        check(some.has_value());
    std::optional<Read> fromMiddle;
    if (some) {
        check(some->known == through);
        if (one)
            check(std::equal(some->rows.begin(), some->rows.begin() + through + 1, one->rows.begin()));
        if (decoder && through < layout->mcuRows)
            fromMiddle = readFrom(*decoder, *layout, *some, through);
    }
    if (!one)
        return 0;
    check(one->rows == many->rows);
    check(one->rows.size() == static_cast<std::size_t>(layout->mcuRows) + 1);
    for (std::size_t r = 1; r < one->rows.size(); ++r)
        check(one->rows[r].bit > one->rows[r - 1].bit);
    // Rows found are rows that decode: all of them, to the data's end.
    const Read whole = readFrom(*decoder, *layout, *one, 0);
    check(whole.whole);
    const std::size_t perRow = static_cast<std::size_t>(layout->mcusPerRow) * layout->blockComponents.size();
    if (fromMiddle) {
        check(fromMiddle->whole);
        check(
            std::equal(fromMiddle->blocks.begin(), fromMiddle->blocks.end(),
                       whole.blocks.begin() + static_cast<std::ptrdiff_t>(perRow * static_cast<std::size_t>(through))));
    }
    if (const auto truth = libjpegMCUs(stream))
        check(*truth == whole.blocks);
    return 0;
}
