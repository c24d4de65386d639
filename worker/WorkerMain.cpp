/*
 * Runs one decode from arguments to exit status: it parses the request, applies process limits,
 * maps standard input, lets LibRaw open, unpack and render it, and writes a header and RGB rows to
 * standard output. workerMain owns the resources and their teardown, while decodeAndWrite takes
 * the decoder through its steps and stops at the first failure. A failure is reported where it is
 * found and then travels on as a bare status. Pixel output goes through stdio, so success is
 * settled by the final flush.
 */
#include "WorkerMain.h"

#include "WorkerDiagnostics.h"
#include "WorkerImage.h"
#include "WorkerInput.h"
#include "WorkerLimits.h"
#include "WorkerRawData.h"
#include "WorkerRequest.h"

#include "quillmere/rawkit/RAWPreviewSizing.h"

#include <libraw/libraw.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#if LIBRAW_VERSION < LIBRAW_MAKE_VERSION(0, 20, 0)
#error "QuillmereRAWWorker needs LibRaw 0.20 or later"
#endif

namespace quillmere::worker {

namespace {

// Outside the 0 to 255 a process can exit with, so it cannot be mistaken for a reported status.
constexpr int noFailure = -1;

std::string decoderName()
{
    // The version of the library actually loaded, which is what decoded the pixels.
    return std::string("LibRaw ") + LibRaw::version();
}

void setRawMemoryLimit(LibRaw &raw, unsigned mebibytes)
{
    // The allocation guard moved from the processing parameters to the raw
    // parameters in LibRaw 0.21.
#if LIBRAW_VERSION >= LIBRAW_MAKE_VERSION(0, 21, 0)
    raw.imgdata.rawparams.max_raw_memory_mb = mebibytes;
#else
    raw.imgdata.params.max_raw_memory_mb = mebibytes;
#endif
}

void configureDecoder(LibRaw &raw)
{
    setRawMemoryLimit(raw, RAWAllocationLimitMiB);
    libraw_output_params_t &params = raw.imgdata.params;
    params.half_size = 0;
    params.user_flip = 0; // orientation is applied while writing, not by the decoder
    params.user_qual = 3; // AHD
    params.use_camera_wb = 1;
    params.no_auto_bright = 1;
    params.output_color = 1; // sRGB
    params.output_bps = 8;
    // Inverse power and toe slope of the sRGB curve, in place of LibRaw's BT.709 default. A linear
    // 0.001 falls on the straight part and becomes 0.001 * 12.92 = 0.01292, about 3 of 255.
    params.gamm[0] = 1.0 / 2.4;
    params.gamm[1] = 12.92;
}

std::string boundedText(const char *text, std::size_t limit)
{
    // A field that fills all its bytes may lack a terminator; strnlen then stops at the limit
    // instead of reading on.
    return std::string(text, ::strnlen(text, limit));
}

void recordOpenDetails(LibRaw &raw)
{
    // Called before the result of opening is tested, so whatever LibRaw had parsed by then is on
    // record when a failed open is reported.
    DiagnosticDetails &common = workerGlobals().commonDetails;
    const libraw_image_sizes_t &sizes = raw.imgdata.sizes;
    common["cameraMake"] = boundedText(raw.imgdata.idata.make, 64);
    common["cameraModel"] = boundedText(raw.imgdata.idata.model, 64);
    common["rawWidth"] = std::to_string(sizes.raw_width);
    common["rawHeight"] = std::to_string(sizes.raw_height);
    common["visibleWidth"] = std::to_string(sizes.width);
    common["visibleHeight"] = std::to_string(sizes.height);
    common["rawBits"] = std::to_string(raw.imgdata.color.raw_bps);
    const char *unpackName = raw.unpack_function_name();
    if (unpackName != nullptr && unpackName[0] != '\0')
        common["unpackFunction"] = unpackName;
}

bool writeToStandardOutput(const std::uint8_t *bytes, std::size_t count)
{
    // With an item size of 1 fwrite returns bytes, so a short write shows as an unequal count.
    // True means accepted by stdio and perhaps still buffered; workerMain flushes at the end.
    return std::fwrite(bytes, 1, count, stdout) == count;
}

bool writeText(const std::string &text)
{
    return writeToStandardOutput(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

// LibRaw allocates the image itself, so it must go back through dcraw_clear_mem and not delete.
struct MemImageRelease {
    void operator()(libraw_processed_image_t *image) const noexcept { LibRaw::dcraw_clear_mem(image); }
};
using MemImage = std::unique_ptr<libraw_processed_image_t, MemImageRelease>;

// Sizes the preview from the displayed dimensions and uses that one size for the header and the
// rows, so that they agree. If the header cannot be written, the rows are not attempted.
int writePreview(const libraw_processed_image_t &image, int longEdge, int orientation)
{
    const OrientedImage oriented(image.data, image.width, image.height, orientation);
    const rawkit::RAWPreviewSize size =
        rawkit::expectedPreviewSize(oriented.displayedWidth(), oriented.displayedHeight(), longEdge);
    emitDiagnostic("preview_resize", "begin",
                   {{"width", std::to_string(size.width)}, {"height", std::to_string(size.height)}});
    const PreviewHeader header{size.width,  size.height, oriented.displayedWidth(), oriented.displayedHeight(),
                               orientation, longEdge};
    if (!writeText(formatPreviewHeader(decoderName(), header))
        || !writePreviewRows(oriented, size.width, size.height, writeToStandardOutput)) {
        return reportFailure(toStatus(WorkerExitCode::outputFailed), "output", 0, "Could not write preview",
                             WorkerFailureCategory::io);
    }
    return toStatus(WorkerExitCode::success);
}

int writeFocusCrop(const libraw_processed_image_t &image, const WorkerRequest &request)
{
    emitDiagnostic("crop", "begin");
    const OrientedImage oriented(image.data, image.width, image.height, request.orientation);
    // Computed once and given to both the header and the row writer, so they describe the same
    // rectangle.
    const FocusCropGeometry crop =
        computeFocusCrop(oriented.displayedWidth(), oriented.displayedHeight(),
                         {request.regionX, request.regionY, request.regionWidth, request.regionHeight},
                         request.orientation, request.edge);
    if (!writeText(formatFocusHeader(decoderName(), crop, request.orientation))
        || !writeCropRows(oriented, crop, writeToStandardOutput)) {
        return reportFailure(toStatus(WorkerExitCode::outputFailed), "output", 0,
                             "Could not write crop to parent process", WorkerFailureCategory::io);
    }
    return toStatus(WorkerExitCode::success);
}

// Steps from opening the data to the last pixel row. Returns noFailure or the
// status of the failure already reported.
int decodeAndWrite(LibRaw &raw, CountingBufferStream &stream, const MappedInput &input, WorkerRequest &request)
{
    emitDiagnostic("open", "begin");
    // What open_buffer does, with a stream that lets unpacking be measured.
    const int openCode = stream.valid() ? raw.open_datastream(&stream) : LIBRAW_IO_ERROR;

    // Orientation 0 in a preview request means take it from the file; a focus request keeps what
    // it was given. The flip must be read before dcraw_process, which overwrites it with
    // user_flip, here 0.
    if (request.mode == WorkerMode::preview && request.orientation == 0)
        request.orientation = orientationFromFlip(raw.imgdata.sizes.flip);
    recordOpenDetails(raw);
    if (openCode != LIBRAW_SUCCESS) {
        emitDiagnostic("open", "info");
        return reportFailure(toStatus(WorkerExitCode::decoderError), "Open RAW", openCode,
                             "Invalid or unsupported input", WorkerFailureCategory::protocol);
    }
    emitDiagnostic("open", "completed");

    const libraw_image_sizes_t &sizes = raw.imgdata.sizes;
    // Checked before unpack, which allocates the sensor frame from these header values. The full
    // frame and the visible area are tested separately.
    if (!RAWDimensionsWithinLimits(sizes.raw_width, sizes.raw_height)
        || !RAWDimensionsWithinLimits(sizes.width, sizes.height)) {
        return reportFailure(toStatus(WorkerExitCode::limitReached), "dimensions", 0,
                             "Sensor or visible dimensions exceed " + workerGlobals().dimensionLimitText,
                             WorkerFailureCategory::limit);
    }

    emitDiagnostic("unpack", "begin");
    const auto unpackFailure = [](int code) {
        return reportFailure(toStatus(WorkerExitCode::decoderError), "Unpack RAW", code, "Invalid or unsupported input",
                             WorkerFailureCategory::protocol);
    };
    // LibRaw fills in raw data it cannot read and may still report success;
    // a picture made from absent data must not pass as decoded. Data placed
    // past the end of the input is what LibRaw itself reports as an I/O error
    // when it reaches the end.
    if (!rawDataWithinInput(rawDataExtent(raw), input.size()))
        return unpackFailure(LIBRAW_IO_ERROR);
    int unpackCode = LIBRAW_SUCCESS;
    {
        // Lives just for this block: the constructor installs the error handler and the destructor
        // restores the default, so decoderCode has to be read before the block ends.
        const DataErrorWatch dataErrors(raw);
        // Resets the count, so bytes read while opening do not help a file without pixel data. The
        // threshold is the row count, the same one decodedFromEnoughData compares with, because
        // counting may stop there.
        stream.startCounting(static_cast<std::uint64_t>(sizes.raw_height));
        unpackCode = raw.unpack();
        if (unpackCode == LIBRAW_SUCCESS)
            unpackCode = dataErrors.decoderCode();
    }
    // With 4000 sensor rows, 3999 bytes taken turns success into LIBRAW_DATA_ERROR, while 4000
    // passes.
    if (unpackCode == LIBRAW_SUCCESS && !decodedFromEnoughData(stream.bytesTaken(), sizes.raw_height))
        unpackCode = LIBRAW_DATA_ERROR;
    if (unpackCode != LIBRAW_SUCCESS)
        return unpackFailure(unpackCode);
    emitDiagnostic("unpack", "completed");

    emitDiagnostic("render", "begin");
    if (const int code = raw.dcraw_process(); code != LIBRAW_SUCCESS) {
        return reportFailure(toStatus(WorkerExitCode::decoderError), "Render RAW", code, "Invalid or unsupported input",
                             WorkerFailureCategory::protocol);
    }
    emitDiagnostic("render", "completed");

    // The format is asked for first, so that size and layout are checked before
    // dcraw_make_mem_image allocates its copy.
    int width = 0, height = 0, colours = 0, bits = 0;
    raw.get_mem_image_format(&width, &height, &colours, &bits);
    DiagnosticDetails &common = workerGlobals().commonDetails;
    common["renderedWidth"] = std::to_string(width);
    common["renderedHeight"] = std::to_string(height);
    // Tested again because rendering can change the dimensions, for instance when LibRaw stretches
    // non-square pixels.
    if (!RAWDimensionsWithinLimits(width, height)) {
        return reportFailure(toStatus(WorkerExitCode::limitReached), "rendered_dimensions", 0,
                             "Rendered dimensions exceed " + workerGlobals().dimensionLimitText,
                             WorkerFailureCategory::limit);
    }
    // Eight bits were requested, but the channel count follows the sensor: a monochrome one gives
    // a single channel and ends here.
    if (colours != 3 || bits != 8) {
        return reportFailure(toStatus(WorkerExitCode::outputFailed), "rendered_format", 0,
                             "Expected three-channel RGB8 output", WorkerFailureCategory::protocol);
    }

    emitDiagnostic("output_buffer", "begin");
    int makeCode = 0;
    MemImage image(raw.dcraw_make_mem_image(&makeCode));
    if (makeCode != LIBRAW_SUCCESS || !image) {
        const int status = reportFailure(toStatus(WorkerExitCode::decoderError), "Rendered pixels", makeCode,
                                         "Invalid or unsupported input", WorkerFailureCategory::protocol);
        image.reset();
        return status;
    }
    // Widened before multiplying, so the product is not computed in int. For 6000 by 4000 pixels
    // it is 72,000,000 bytes, with no padding between rows.
    const std::size_t expectedBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    // The writers are handed the pointer and the dimensions but not data_size, so a shorter buffer
    // would be read past its end.
    if (image->type != LIBRAW_IMAGE_BITMAP || image->width != width || image->height != height || image->colors != 3
        || image->bits != 8 || image->data_size != expectedBytes) {
        const int status = reportFailure(toStatus(WorkerExitCode::outputFailed), "output_buffer", 0,
                                         "Rendered buffer does not match its declared RGB8 dimensions",
                                         WorkerFailureCategory::protocol);
        image.reset();
        return status;
    }

    const int status = request.mode == WorkerMode::focus ? writeFocusCrop(*image, request)
                                                         : writePreview(*image, request.edge, request.orientation);
    image.reset();
    // Success becomes noFailure because the run is not finished: workerMain still has to flush and
    // then announce completion.
    return status == toStatus(WorkerExitCode::success) ? noFailure : status;
}

} // namespace

int workerMain(int argc, const char *const *argv)
{
    WorkerGlobals &globals = workerGlobals();
    globals.commonDetails = {
        {"decoder", decoderName()},
        {"workerRevision", "raw-preview-v3"},
        {"inputByteLimit", std::to_string(RAWInputByteLimit)},
        {"pixelLimit", std::to_string(RAWPixelLimit)},
        {"edgeLimit", std::to_string(RAWEdgeLimit)},
        {"librawAllocationLimitMiB", std::to_string(RAWAllocationLimitMiB)},
        {"cropEdgeLimit", std::to_string(RAWCropEdgeLimit)},
        {"cpuLimitSeconds", std::to_string(RAWCPULimitSeconds)},
    };
    emitDiagnostic("protocol", "begin");

    auto parsed = parseWorkerRequest(argc, argv);
    if (!parsed) {
        return reportFailure(toStatus(WorkerExitCode::unusableRequest), toString(parsed.error()), 0,
                             "Invalid or unsupported input", WorkerFailureCategory::protocol);
    }
    WorkerRequest request = *parsed;

    // In force before LibRaw sees the input, so no decoding runs without the CPU limit.
    if (!applyProcessLimits()) {
        return reportFailure(toStatus(WorkerExitCode::unusableRequest), "resource_setup", 0,
                             "Could not apply worker safety limits", WorkerFailureCategory::io);
    }
    emitDiagnostic("input", "begin");

    const auto fail = [](const InputFailure &failure) {
        return reportFailure(failure.status, failure.stage, 0, failure.message, failure.category);
    };
    const auto status = inspectInput(STDIN_FILENO);
    if (!status)
        return fail(status.error());
    // Recorded before the size check, so that a refused size is on record too.
    globals.commonDetails["inputBytes"] = std::to_string(status->size);
    if (const auto sized = checkInputSize(*status); !sized)
        return fail(sized.error());
    auto mapped = MappedInput::map(STDIN_FILENO, status->size);
    if (!mapped)
        return fail(mapped.error());
    // The file may be cut short while the decoder reads its pages.
    auto faultGuard = InputFaultGuard::install(*mapped);
    if (!faultGuard)
        return fail(faultGuard.error());

    int failure = noFailure;
    // Declared before the decoder, which reads through it until destroyed.
    CountingBufferStream stream(mapped->data(), mapped->size());
    std::unique_ptr<LibRaw> raw;
    try {
        raw = std::make_unique<LibRaw>(0);
        configureDecoder(*raw);
        failure = decodeAndWrite(*raw, stream, *mapped, request);
    } catch (const std::bad_alloc &) {
        const std::string stage = globals.lastEmittedStage;
        // Gives back the decoder's memory before the report, which needs some for its own strings.
        raw.reset();
        failure = reportFailure(toStatus(WorkerExitCode::limitReached), stage, 0, "Memory allocation failed",
                                WorkerFailureCategory::memory);
    } catch (...) {
        // Other exceptions end here as a reported failure, so the teardown and the flush below
        // still run.
        const std::string stage = globals.lastEmittedStage;
        raw.reset();
        failure = reportFailure(toStatus(WorkerExitCode::unusableRequest), stage, 0, "Unexpected decoder exception",
                                WorkerFailureCategory::decoder);
    }

    // Order matters: the decoder reads the mapping through the stream, and the guard must cover
    // those reads until the decoder is gone. The pages go last, as the guard needs the mapping to
    // exist until it is removed.
    raw.reset();
    faultGuard->remove();
    mapped->unmap();

    // Runs after a failure as well; if the flush fails too, its status is returned in place of the
    // earlier one.
    if (std::fflush(stdout) != 0) {
        return reportFailure(toStatus(WorkerExitCode::outputFailed), "output", 0,
                             "Could not flush crop to parent process", WorkerFailureCategory::io);
    }
    if (failure != noFailure)
        return failure;
    // Emitted after the flush has succeeded, so this line is not written for output that stdio
    // could not deliver.
    emitDiagnostic("output", "completed");
    return toStatus(WorkerExitCode::success);
}

} // namespace quillmere::worker
