// The worker's protocol, checked against the built program run as a child
// process: command line, standard input, header and pixels, diagnostics
// lines and exit statuses.

#include "WorkerTestSupport.h"

#include "WorkerImage.h"
#include "WorkerInput.h"

#include "fixtures/DNGWriter.h"
#include "fixtures/Fixtures.h"
#include "fixtures/TempDir.h"

#include "quillmere/rawkit/RAWPreviewSizing.h"

#include <libraw/libraw.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

using namespace quillmere::testing;
namespace worker = quillmere::worker;

namespace {

// Taken from the LibRaw that this test program runs with, so the checks on the decoder name hold
// only if the worker reports the same version.
const std::string librawDecoderName = std::string("LibRaw ") + LibRaw::version();

// Writes a generated DNG and returns its path. It uses EXPECT because ASSERT works only in
// functions that return void; a failed write therefore shows up here first and again when the
// worker meets the file.
std::filesystem::path makeDNGFile(const TempDir &dir, const std::string &name, const DNGOptions &options)
{
    const auto path = dir / name;
    EXPECT_TRUE(writeDNGFile(path, options)) << path;
    return path;
}

// For inputs whose exact bytes matter, such as files too short or of the wrong kind; an existing
// file of that name is meant to be replaced by the given bytes.
std::filesystem::path makeFile(const TempDir &dir, const std::string &name, const std::string &bytes)
{
    const auto path = dir / name;
    writeFile(path, bytes);
    return path;
}

// Every line: five members in order, string details in byte order, the
// common details and the three measurements.
void expectWellFormedLines(const WorkerRun &run)
{
    // Plain digits, a point and exactly six decimals: "0.001250" passes, while "1.25e-03", "0.5"
    // or a negative number does not.
    const std::regex sixDecimals("^[0-9]+\\.[0-9]{6}$");
    ASSERT_EQ(run.lines.size(), run.rawLines.size());
    for (const std::string &raw : run.rawLines) {
        // ordered_json keeps the members as they were written; the plain json type sorts its keys
        // and would hide a wrong order. With exceptions switched off, a broken line comes back as
        // discarded and is reported with its text.
        const auto line = nlohmann::ordered_json::parse(raw, nullptr, false);
        ASSERT_FALSE(line.is_discarded()) << raw;
        std::vector<std::string> members;
        for (const auto &item : line.items())
            members.push_back(item.key());
        EXPECT_EQ(members, (std::vector<std::string>{"version", "component", "stage", "outcome", "details"})) << raw;
        EXPECT_EQ(line["version"], 1);
        EXPECT_EQ(line["component"], "worker");
        // Starts empty, so any non-empty first key passes; after that each key must be strictly
        // greater than the one before. std::string compares by unsigned bytes, which is the order
        // required here.
        std::string previous;
        for (const auto &[key, value] : line["details"].items()) {
            EXPECT_TRUE(value.is_string()) << key;
            EXPECT_LT(previous, key) << raw;
            previous = key;
        }
        const auto &d = line["details"];
        // value() with a default turns a missing detail into an empty string and so into a
        // readable failure; operator[] on a const object must not be used for a key that is
        // absent.
        EXPECT_EQ(d.value("decoder", ""), librawDecoderName);
        EXPECT_EQ(d.value("workerRevision", ""), "raw-preview-v3");
        // 512 × 1024 × 1024 bytes, the limit that the input tests meet exactly and pass by one
        // byte.
        EXPECT_EQ(d.value("inputByteLimit", ""), "536870912");
        EXPECT_EQ(d.value("pixelLimit", ""), "80000000");
        EXPECT_EQ(d.value("edgeLimit", ""), "12000");
        EXPECT_EQ(d.value("librawAllocationLimitMiB", ""), "512");
        EXPECT_EQ(d.value("cropEdgeLimit", ""), "2048");
        EXPECT_EQ(d.value("cpuLimitSeconds", ""), "45");
        EXPECT_TRUE(std::regex_match(d.value("elapsedSeconds", ""), sixDecimals)) << raw;
        EXPECT_TRUE(std::regex_match(d.value("cpuSeconds", ""), sixDecimals)) << raw;
        // Linux reports the peak in KiB, so a forgotten conversion shows up as a small number: 20
        // MiB would read 20480 and fail, while in bytes it is 20971520 and passes.
        EXPECT_GT(std::stoll(d.value("peakRSSBytes", "0")), 1024 * 1024) << "bytes, not KiB: " << raw;
    }
}

// Checks a failed run from its exit status and its last diagnostics line, which must agree on the
// status. librawCode stays "0" for failures that do not come from LibRaw. An ASSERT here leaves
// only this helper, so the caller's later checks still run.
void expectFailure(const WorkerRun &run, int status, const std::string &stage, const std::string &message,
                   const std::string &category, const std::string &librawCode = "0")
{
    ASSERT_TRUE(run.child.exited) << "signal " << run.child.signal << "\n" << run.child.err;
    EXPECT_EQ(run.child.exitStatus, status) << run.child.err;
    ASSERT_FALSE(run.lines.empty()) << run.child.err;
    const auto &last = run.last();
    EXPECT_EQ(last["stage"], stage) << run.child.err;
    EXPECT_EQ(last["outcome"], "failed");
    EXPECT_EQ(last["details"]["message"], message);
    EXPECT_EQ(last["details"]["category"], category);
    EXPECT_EQ(last["details"]["librawCode"], librawCode);
    EXPECT_EQ(last["details"]["exitCode"], std::to_string(status));
}

// The full sequence of a good run, in order. Tests also use the positions: entry 2 is open/begin,
// entry 3 open/completed, and entry 9 preview_resize/begin, which a focus run replaces with
// crop/begin.
const std::vector<std::string> successfulPreview = {"protocol/begin",       "input/begin",      "open/begin",
                                                    "open/completed",       "unpack/begin",     "unpack/completed",
                                                    "render/begin",         "render/completed", "output_buffer/begin",
                                                    "preview_resize/begin", "output/completed"};

// A full-size preview is the decoded image in its displayed frame.
WorkerRun fullSizePreview(const std::filesystem::path &file, int orientation = 0)
{
    // 12000 is the largest edge the command line accepts and a picture is not enlarged, so smaller
    // files come out pixel for pixel. Orientation 0 leaves the choice to the file; 1 to 8 override
    // it.
    return runWorkerOnFile(previewArgs(12000, orientation), file);
}

} // namespace

// Sends each command line to a worker whose input is too short to decode. A refused line must stop
// before the input is looked at, an accepted one must get as far as the input check, so neither
// needs a real picture.
TEST(WorkerProcessTest, CommandLineRefusals)
{
    TempDir dir("worker-args");
    // 15 bytes: an accepted command line is followed by the input check, which fails fast.
    const auto tiny = makeFile(dir, "tiny.raw", std::string(15, 'x'));
    // The arguments are the mode, the region's x, y, width and height, the edge and the
    // orientation.
    struct Case {
        std::vector<std::string> args;
        std::string stage; // empty: the command line is accepted
    };
    // Limits are tried on both sides: an edge of 31 against 32, and for focus 2048 against 2049. A
    // region may touch the border, as 0.5 + 0.5 = 1 does, but not cross it, as 0.6 + 0.5 = 1.1
    // does. A width without a height is refused, and so is any region in preview mode. Orientation
    // 0 is refused for focus only, 9 for both modes. A wrong mode name or number of arguments
    // fails as "Protocol", a wrong value as "Arguments".
    const std::vector<Case> cases = {
        {{"preview-v1", "0", "0", "0", "0", "1024"}, "Protocol"},
        {{"preview-v1", "0", "0", "0", "0", "1024", "0", "0"}, "Protocol"},
        {{"Preview-v1", "0", "0", "0", "0", "1024", "0"}, "Protocol"},
        {{}, "Protocol"},
        {{"preview-v1", "", "0", "0", "0", "1024", "0"}, "Arguments"},
        {{"preview-v1", "0", "0", "0", "0", "1x", "0"}, "Arguments"},
        {{"focus-v1", "nan", "0", "0", "0", "1024", "1"}, "Arguments"},
        {{"focus-v1", "0", "0", "0", "0", "inf", "1"}, "Arguments"},
        {{"preview-v1", "0", "0", "0", "0", "1.024e3", "0"}, ""},
        {{"focus-v1", "0.5", "0", "0.5", "0.5", "1024", "1"}, ""},
        {{"focus-v1", "0.6", "0", "0.5", "0.5", "1024", "1"}, "Arguments"},
        {{"focus-v1", "0", "0", "0.1", "0", "1024", "1"}, "Arguments"},
        {{"focus-v1", "-0.1", "0", "0.1", "0.1", "1024", "1"}, "Arguments"},
        {{"preview-v1", "0", "0", "0", "0", "31", "0"}, "Arguments"},
        {{"preview-v1", "0", "0", "0", "0", "32", "0"}, ""},
        {{"preview-v1", "0", "0", "0", "0", "12000", "0"}, ""},
        {{"focus-v1", "0", "0", "0", "0", "2048", "1"}, ""},
        {{"focus-v1", "0", "0", "0", "0", "2049", "1"}, "Arguments"},
        {{"preview-v1", "0", "0", "0", "0", "1024.5", "0"}, "Arguments"},
        {{"focus-v1", "0", "0", "0", "0", "1024", "0"}, "Arguments"},
        {{"preview-v1", "0", "0", "0", "0", "1024", "9"}, "Arguments"},
        {{"focus-v1", "0", "0", "0", "0", "1024", "9"}, "Arguments"},
        {{"preview-v1", "0", "0", "0.5", "0.5", "1024", "0"}, "Arguments"},
    };
    for (const Case &c : cases) {
        std::string text;
        // The quotes make an empty argument visible in the trace.
        for (const auto &a : c.args)
            text += " '" + a + "'";
        SCOPED_TRACE(text);
        const WorkerRun run = runWorkerOnFile(c.args, tiny);
        expectWellFormedLines(run);
        // Neither outcome may write to standard output, where a reader would take the first bytes
        // for a header.
        EXPECT_TRUE(run.child.out.empty());
        if (c.stage.empty()) {
            // Reaching input/begin is the proof that the command line was accepted; the failure
            // that follows is the one expected for 15 bytes.
            EXPECT_EQ(run.stages(), (std::vector<std::string>{"protocol/begin", "input/begin", "input/failed"}));
            expectFailure(run, 23, "input", "Input must be a regular RAW file of at least 16 bytes", "io");
        } else {
            EXPECT_EQ(run.stages(), (std::vector<std::string>{"protocol/begin", c.stage + "/failed"}));
            expectFailure(run, 23, c.stage, "Invalid or unsupported input", "protocol");
        }
    }
}

// Each block gives the worker one kind of standard input and checks at which stage it stops. Apart
// from the property under test the inputs are kept acceptable, so that the expected reason is the
// only one that can apply.
TEST(WorkerProcessTest, InputDescriptorChecks)
{
    TempDir dir("worker-input");
    const auto args = previewArgs(1024);

    {
        SCOPED_TRACE("15-byte file");
        // One byte below the minimum of 16. The size is reported in the details, so it was read
        // before the refusal.
        const WorkerRun run = runWorkerOnFile(args, makeFile(dir, "tiny.raw", std::string(15, 'x')));
        expectFailure(run, 23, "input", "Input must be a regular RAW file of at least 16 bytes", "io");
        EXPECT_EQ(run.last()["details"]["inputBytes"], "15");
        EXPECT_TRUE(run.child.out.empty());
    }
    {
        SCOPED_TRACE("pipe");
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // The 30 bytes are more than the minimum of 16, so only the kind of the descriptor can be
        // the reason for the refusal. The write end stays open during the run, so a worker that
        // read to the end of the pipe would wait and not fail at once.
        ASSERT_EQ(::write(fds[1], "IIRS0123456789abcdef0123456789", 30), 30);
        const WorkerRun run = runWorker(args, fds[0]);
        ::close(fds[0]);
        ::close(fds[1]);
        expectFailure(run, 23, "input", "Input must be a regular RAW file of at least 16 bytes", "io");
    }
    {
        SCOPED_TRACE("read-write descriptor");
        // A complete DNG, so nothing but the access mode stands in the way.
        const auto path = makeDNGFile(dir, "rw.dng", {});
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const WorkerRun run = runWorker(args, fd);
        ::close(fd);
        expectFailure(run, 23, "input", "Input descriptor must be read-only", "io");
        // The access mode is checked before the size is noted, so this failure carries no
        // inputBytes.
        EXPECT_FALSE(run.last()["details"].contains("inputBytes"));
        EXPECT_EQ(run.stages(), (std::vector<std::string>{"protocol/begin", "input/begin", "input/failed"}));
    }
    {
        SCOPED_TRACE("sparse file one byte over the limit");
        const auto path = dir / "huge.raw";
        makeFile(dir, "huge.raw", "IIRO");
        // Growing the file leaves a hole and writes no data, so a file of 512 MiB plus one byte
        // takes hardly any disk space where the file system supports holes.
        std::filesystem::resize_file(path, 536'870'913);
        const WorkerRun run = runWorkerOnFile(args, path);
        expectFailure(run, 22, "input", "File exceeds the 512 MiB input limit", "limit");
        // Too large is a limit failure with status 22, apart from the status 23 of unusable input,
        // and the details give the real size.
        EXPECT_EQ(run.last()["details"]["inputBytes"], "536870913");
        EXPECT_TRUE(run.child.out.empty());
    }
    {
        SCOPED_TRACE("sparse file of exactly the limit passes the size check");
        const auto path = dir / "limit.raw";
        makeFile(dir, "limit.raw", "not a raw file at all");
        // The limit itself is allowed. The content is no RAW file, so the run still ends, but at a
        // later stage than the input check.
        std::filesystem::resize_file(path, 536'870'912);
        const WorkerRun run = runWorkerOnFile(args, path);
        ASSERT_FALSE(run.lines.empty());
        EXPECT_NE(run.last()["stage"], "input") << run.child.err;
        // The third line, after protocol/begin and input/begin, shows that the worker went on to
        // open the file with the size already noted.
        EXPECT_EQ(run.lines[2]["stage"], "open");
        EXPECT_EQ(run.lines[2]["details"]["inputBytes"], "536870912");
    }
    {
        SCOPED_TRACE("text file");
        std::string text;
        for (int i = 0; i < 40; ++i)
            text += "These are not the pixels you are looking for.\n";
        const WorkerRun run = runWorkerOnFile(args, makeFile(dir, "notes.txt", text));
        expectWellFormedLines(run);
        // The expected message comes from LibRaw's own text for the code, so the test does not
        // depend on its wording.
        expectFailure(run, 20, "Open RAW", libraw_strerror(LIBRAW_FILE_UNSUPPORTED), "unsupported",
                      std::to_string(LIBRAW_FILE_UNSUPPORTED));
        EXPECT_EQ(
            run.stages(),
            (std::vector<std::string>{"protocol/begin", "input/begin", "open/begin", "open/info", "Open RAW/failed"}));
        // The decoder's findings are reported even when it could not open the data.
        EXPECT_TRUE(run.last()["details"].contains("cameraMake"));
        EXPECT_EQ(run.last()["details"]["rawWidth"], "0");
        EXPECT_TRUE(run.child.out.empty());
    }
}

// Decodes the same picture with each orientation tag and compares it with one reference turned by
// the test's own code. The green mark then checks the direction separately, without relying on
// that turning code.
TEST(WorkerProcessTest, PreviewInEveryOrientation)
{
    TempDir dir("worker-orient");
    DNGOptions options;
    options.width = 60;
    options.height = 40;
    // Decoded before the tag is varied, this is the picture in its stored frame that every
    // orientation is compared with. The loop writes o1.dng again, which does no harm because the
    // pixels are already in memory.
    const WorkerRun reference = fullSizePreview(makeDNGFile(dir, "o1.dng", options));
    ASSERT_EQ(reference.child.exitStatus, 0) << reference.child.err;
    // 60 × 40 pixels with three bytes each, 7200 bytes in all.
    ASSERT_EQ(reference.pixels.size(), 60u * 40 * 3);
    expectWellFormedLines(reference);
    EXPECT_EQ(reference.stages(), successfulPreview);

    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        options.orientation = orientation;
        const auto file = makeDNGFile(dir, "o" + std::to_string(orientation) + ".dng", options);
        const WorkerRun run = fullSizePreview(file);
        ASSERT_TRUE(run.child.exited);
        ASSERT_EQ(run.child.exitStatus, 0) << run.child.err;
        EXPECT_EQ(run.stages(), successfulPreview);
        // Orientations 5 to 8 exchange the axes, so the stored 60 × 40 is displayed as 40 × 60.
        const bool swap = orientation >= 5;
        const int dw = swap ? 40 : 60, dh = swap ? 60 : 40;
        // Compares the header byte for byte, including the order of its members and the closing
        // newline. If there is no newline, npos + 1 wraps to 0 and the empty string fails the
        // check. longEdge repeats the edge asked for, not the size of the picture.
        EXPECT_EQ(run.child.out.substr(0, run.child.out.find('\n') + 1),
                  "{\"version\":2,\"decoder\":\"" + librawDecoderName + "\",\"width\":" + std::to_string(dw)
                      + ",\"height\":" + std::to_string(dh) + ",\"nativeWidth\":" + std::to_string(dw)
                      + ",\"nativeHeight\":" + std::to_string(dh) + ",\"orientation\":" + std::to_string(orientation)
                      + ",\"longEdge\":12000}\n");
        ASSERT_EQ(run.pixels.size(), static_cast<std::size_t>(dw) * dh * 3);
        // Compared as a bool, so a mismatch does not print thousands of pixel bytes.
        EXPECT_TRUE(run.pixels == orientPixels(reference.pixels, 60, 40, orientation));

        // The green mark of the stored top-left quadrant lands where the
        // orientation says the stored top-left corner is displayed.
        const auto green = [&](int qx, int qy) {
            // The middle of the chosen quadrant: with a width of 60, qx 0 gives x = 15 and qx 1
            // gives 45; with a height of 40, the rows are 10 and 30. The + 1 below picks the green
            // byte of the pixel.
            const int x = qx * dw / 2 + dw / 4, y = qy * dh / 2 + dh / 4;
            return static_cast<unsigned char>(run.pixels[(static_cast<std::size_t>(y) * dw + x) * 3 + 1]);
        };
        // Stored top-left shown at: 1 TL, 2 TR, 3 BR, 4 BL, 5 TL, 6 TR, 7 BR, 8 BL.
        const int cornerX[] = {0, 0, 1, 1, 0, 0, 1, 1, 0};
        // Both tables are indexed by the orientation itself, so entry 0 is only a filler.
        // Orientation 6 gives X 1 and Y 0, the top right.
        const int cornerY[] = {0, 0, 0, 1, 1, 0, 0, 1, 1};
        const int markX = cornerX[orientation], markY = cornerY[orientation];
        // The marked quadrant must be clearly greener, by more than 40 levels, than its neighbours
        // beside it and above or below it; small decoding differences cannot decide the result.
        EXPECT_GT(green(markX, markY), green(1 - markX, markY) + 40);
        EXPECT_GT(green(markX, markY), green(markX, 1 - markY) + 40);

        // An explicit orientation wins over the file's.
        if (orientation == 6) {
            // The file says 6, the command line says 1: the stored frame must come back, identical
            // to the reference.
            const WorkerRun asStored = fullSizePreview(file, 1);
            ASSERT_EQ(asStored.child.exitStatus, 0);
            EXPECT_EQ(asStored.header["orientation"], 1);
            EXPECT_TRUE(asStored.pixels == reference.pixels);
        }
    }
}

// Checks the reduced size, the reported measurements and the pixels of a turned picture, and that
// a larger edge does not enlarge it.
TEST(WorkerProcessTest, DownscaledPreviewFollowsTheSizeRule)
{
    TempDir dir("worker-scale");
    DNGOptions options;
    options.width = 600;
    options.height = 400;
    // The stored 600 × 400 is displayed as 400 × 600, so the long edge is the height and a mix-up
    // of the axes shows in the numbers.
    options.orientation = 6;
    options.embedJpegPreview = true; // a preview IFD must not confuse the decoder
    const auto file = makeDNGFile(dir, "big.dng", options);

    const WorkerRun full = fullSizePreview(file);
    ASSERT_EQ(full.child.exitStatus, 0) << full.child.err;
    const WorkerRun run = runWorkerOnFile(previewArgs(100), file);
    ASSERT_EQ(run.child.exitStatus, 0) << run.child.err;
    expectWellFormedLines(run);
    EXPECT_EQ(run.header["nativeWidth"], 400);
    EXPECT_EQ(run.header["nativeHeight"], 600);
    // The height takes the long edge of 100, and the width is 400 × 100 / 600 = 66.67, cut down to
    // 66 and not rounded up.
    EXPECT_EQ(run.header["width"], 66);
    EXPECT_EQ(run.header["height"], 100);
    EXPECT_EQ(run.header["longEdge"], 100);
    EXPECT_EQ(run.pixels.size(), 66u * 100 * 3);
    // Entry 9 of the sequence. Its width and height are the displayed result, while the rendered
    // values are still those of the stored frame before turning, hence 600 × 400.
    const auto &resize = run.lines[9];
    EXPECT_EQ(resize["stage"], "preview_resize");
    EXPECT_EQ(resize["details"]["width"], "66");
    EXPECT_EQ(resize["details"]["height"], "100");
    EXPECT_EQ(resize["details"]["renderedWidth"], "600");
    EXPECT_EQ(resize["details"]["renderedHeight"], "400");
    EXPECT_EQ(run.last()["details"]["rawWidth"], "600");

    // The small preview is the box-filtered full-size picture.
    const auto *fullPixels = reinterpret_cast<const std::uint8_t *>(full.pixels.data());
    // Orientation 1, because the full-size pixels already came out turned; passing the file's 6
    // would turn them a second time.
    const worker::OrientedImage displayed(fullPixels, 400, 600, 1);
    std::string expected;
    // Calls the worker's own scaling code on the full-size picture, so this checks that the
    // process gives it the right pixels, size and orientation, not the filter as such. The
    // callback returns true to ask for the next row.
    ASSERT_TRUE(worker::writePreviewRows(displayed, 66, 100, [&](const std::uint8_t *b, std::size_t n) {
        expected.append(reinterpret_cast<const char *>(b), n);
        return true;
    }));
    EXPECT_TRUE(run.pixels == expected);

    // 1.024e3 is the long edge 1024; the picture is never enlarged.
    const WorkerRun edge = runWorkerOnFile({"preview-v1", "0", "0", "0", "0", "1.024e3", "0"}, file);
    ASSERT_EQ(edge.child.exitStatus, 0);
    // The header repeats the requested 1024 although the picture keeps its 400 × 600.
    EXPECT_EQ(edge.header["longEdge"], 1024);
    EXPECT_EQ(edge.header["width"], 400);
    EXPECT_EQ(edge.header["height"], 600);
}

// Compares crops with a piece cut by the test from the full displayed picture. The crop positions
// are written out by hand, so an error in the shared geometry code cannot hide itself.
TEST(WorkerProcessTest, FocusCrops)
{
    TempDir dir("worker-focus");
    DNGOptions options;
    options.width = 300;
    options.height = 200;
    options.orientation = 8; // the file's own orientation is ignored in focus mode
    const auto file = makeDNGFile(dir, "focus.dng", options);
    // Orientation 1 overrides the file's 8 and yields the stored frame, from which each case's
    // displayed picture is made below.
    const WorkerRun stored = fullSizePreview(file, 1);
    ASSERT_EQ(stored.child.exitStatus, 0) << stored.child.err;

    // The region is given in fractions of the stored picture, the expected crop in pixels of the
    // displayed one. hasAF is false just for the cases with an all-zero region, which crop around
    // the centre.
    struct Case {
        const char *name;
        worker::FocusRegion region;
        int edge, orientation;
        int cropX, cropY, width, height;
        bool hasAF;
    };
    // Centre: (300 − 64) / 2 = 118 and (200 − 64) / 2 = 68. Right edge: the region's centre is x =
    // 0.95 × 300 = 285, and 285 − 32 = 253 is pulled back to 300 − 64 = 236. Turned clockwise: the
    // stored centre (0.05, 0.05) is displayed at (190, 15) of 200 × 300; less 20 this is (170,
    // −5), pulled in to (160, 0). An edge larger than the picture gives the whole picture.
    const Case cases[] = {
        {"centre without region", {0, 0, 0, 0}, 64, 1, 118, 68, 64, 64, false},
        {"region at the right edge", {0.9, 0.4, 0.1, 0.2}, 64, 1, 236, 68, 64, 64, true},
        {"upside down", {0, 0, 0, 0}, 64, 3, 118, 68, 64, 64, false},
        {"turned clockwise, region in the stored top-left", {0, 0, 0.1, 0.1}, 40, 6, 160, 0, 40, 40, true},
        {"transverse", {0.2, 0.6, 0.1, 0.3}, 50, 7, 25, 200, 50, 50, true},
        {"edge larger than the picture", {0.4, 0.4, 0.2, 0.2}, 2048, 5, 0, 0, 200, 300, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const WorkerRun run = runWorkerOnFile(
            focusArgs(c.region.x, c.region.y, c.region.width, c.region.height, c.edge, c.orientation), file);
        ASSERT_EQ(run.child.exitStatus, 0) << run.child.err;
        expectWellFormedLines(run);
        std::vector<std::string> expectedStages = successfulPreview;
        // A focus run goes through the same stages, apart from this one entry.
        expectedStages[9] = "crop/begin";
        EXPECT_EQ(run.stages(), expectedStages);

        const bool swap = c.orientation >= 5;
        const int dw = swap ? 200 : 300, dh = swap ? 300 : 200;
        // The header text is checked against the worker's own geometry and formatting functions;
        // the numbers from the table are then checked independently of them.
        const worker::FocusCropGeometry geometry = worker::computeFocusCrop(dw, dh, c.region, c.orientation, c.edge);
        const std::string headerLine = run.child.out.substr(0, run.child.out.find('\n') + 1);
        EXPECT_EQ(headerLine, worker::formatFocusHeader(librawDecoderName, geometry, c.orientation));
        EXPECT_EQ(run.header["cropX"], c.cropX);
        EXPECT_EQ(run.header["cropY"], c.cropY);
        EXPECT_EQ(run.header["width"], c.width);
        EXPECT_EQ(run.header["height"], c.height);
        EXPECT_EQ(run.header["nativeWidth"], dw);
        EXPECT_EQ(run.header["nativeHeight"], dh);
        EXPECT_EQ(run.header["orientation"], c.orientation);
        EXPECT_EQ(run.header["hasAF"], c.hasAF);
        // Looks at the raw text, where the value has to be a JSON true or false and must be
        // followed by another member.
        EXPECT_NE(headerLine.find(c.hasAF ? "\"hasAF\":true," : "\"hasAF\":false,"), std::string::npos);

        // An exact copy of the displayed pixels, no resampling.
        const std::string displayed = orientPixels(stored.pixels, 300, 200, c.orientation);
        std::string expected;
        for (int r = 0; r < c.height; ++r) {
            // Each row starts at ((cropY + r) × width + cropX) × 3 bytes. In the first case row 0
            // starts at (68 × 300 + 118) × 3 = 61554.
            expected += displayed.substr((static_cast<std::size_t>(c.cropY + r) * dw + c.cropX) * 3,
                                         static_cast<std::size_t>(c.width) * 3);
        }
        EXPECT_TRUE(run.pixels == expected);
    }
}

// Oversized pictures must be refused from their header alone, after opening and before the costly
// unpacking.
TEST(WorkerProcessTest, DimensionLimitsStopBeforeUnpacking)
{
    TempDir dir("worker-dims");
    // The two limits are tried apart from each other: 12001 × 22 is only 264,022 pixels but breaks
    // the edge limit, while 10000 × 9000 keeps both edges and breaks the pixel limit with
    // 90,000,000.
    struct Case {
        int width, height;
        bool accepted;
    };
    // A side of exactly the edge limit is decoded; one pixel more is refused.
    const Case cases[] = {
        {12000, 22, true}, {12001, 22, false}, {22, 12000, true}, {22, 12001, false}, {10000, 9000, false}};
    for (const Case c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        DNGOptions options;
        options.width = c.width;
        options.height = c.height;
        options.pixelDataAsHole = true;
        const WorkerRun run = runWorkerOnFile(previewArgs(1024), makeDNGFile(dir, "wide.dng", options));
        expectWellFormedLines(run);
        if (c.accepted) {
            EXPECT_EQ(run.child.exitStatus, 0) << run.child.err;
            EXPECT_EQ(run.stages(), successfulPreview);
            ASSERT_FALSE(run.lines.empty());
            // The details show the real size on success too, so an accepted file was decoded at
            // its full width and height.
            EXPECT_EQ(run.last()["details"].value("rawWidth", ""), std::to_string(c.width));
            EXPECT_EQ(run.last()["details"].value("renderedHeight", ""), std::to_string(c.height));
            continue;
        }
        // open/completed is present because the dimensions are known only after opening; the
        // missing unpack/begin shows that the refusal came in time.
        EXPECT_EQ(run.stages(),
                  (std::vector<std::string>{"protocol/begin", "input/begin", "open/begin", "open/completed",
                                            "dimensions/failed"}));
        // One message names both limits, whichever of them was broken.
        expectFailure(run, 22, "dimensions",
                      "Sensor or visible dimensions exceed 80000000 pixels or 12000 pixels per edge", "limit");
        EXPECT_EQ(run.last()["details"]["rawWidth"], std::to_string(c.width));
        EXPECT_TRUE(run.child.out.empty());
    }
}

TEST(WorkerProcessTest, CameraTextsAreEscapedBytewise)
{
    TempDir dir("worker-names");
    DNGOptions options;
    options.make = "Quillmere";
    // The bytes C3 A9 are one letter in UTF-8, followed later by plain double quotes, so the name
    // tries both the byte-wise escapes and the ordinary JSON one.
    options.model = "Cam\xC3\xA9ra \"Q\"";
    const WorkerRun run = runWorkerOnFile(previewArgs(64), makeDNGFile(dir, "name.dng", options));
    ASSERT_EQ(run.child.exitStatus, 0) << run.child.err;
    expectWellFormedLines(run);
    ASSERT_GE(run.rawLines.size(), 4u);
    EXPECT_NE(run.rawLines[3].find("\"cameraModel\":\"Cam\\u00c3\\u00a9ra \\\"Q\\\"\""), std::string::npos)
        << run.rawLines[3];
    EXPECT_EQ(run.rawLines[2].find("cameraModel"), std::string::npos) << "only after the decoder has opened the data";
    EXPECT_EQ(run.last()["details"]["cameraMake"], "Quillmere");
    EXPECT_EQ(run.last()["details"]["rawBits"], "16");
}

TEST(WorkerProcessTest, OutputThatCannotBeWritten)
{
    TempDir dir("worker-full");
    const auto file = makeDNGFile(dir, "out.dng", {});
    // Linux's /dev/full accepts being opened but fails each write with "no space left", which
    // gives a repeatable output error without filling a disk.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    {
        SCOPED_TRACE("small crop: only the final flush fails");
        // At most 32 × 32 × 3 = 3072 bytes of pixels, few enough to wait in the output buffer, so
        // the error appears only when that is flushed.
        const WorkerRun run = runWorkerOnFile(focusArgs(0, 0, 0, 0, 32, 1), file, 120, full);
        expectFailure(run, 24, "output", "Could not flush crop to parent process", "io");
        // The failure is reported under "output", so the line before it has to show how far the
        // run had come.
        EXPECT_EQ(run.lines[run.lines.size() - 2]["stage"], "crop");
    }
    {
        SCOPED_TRACE("larger preview: a row write fails");
        // The full-size picture does not fit in the buffer, so the error comes while rows are
        // still being written and carries a different message.
        const WorkerRun run = runWorkerOnFile(previewArgs(12000), file, 120, full);
        expectFailure(run, 24, "output", "Could not write preview", "io");
        ASSERT_GE(run.lines.size(), 2u);
        EXPECT_EQ(run.lines[run.lines.size() - 2]["stage"], "preview_resize");
    }
    ::close(full);
}

TEST(WorkerProcessTest, TruncatedCameraFilesEndCleanly)
{
    // Real headers whose pixel data were removed. LibRaw alone fills in the
    // missing data and reports success for some of them; none may come back
    // as a picture.
    struct Case {
        const char *file;
        int librawCode;
        const char *category;
        const char *make;
    };
    const Case cases[] = {
        // LibRaw reports "data corrupted" through its data-error handler.
        {"Nikon.nef", LIBRAW_DATA_ERROR, "corrupt", "Nikon"},
        // The recorded strip runs far past the end of the file.
        {"Panasonic.rw2", LIBRAW_IO_ERROR, "io", "Panasonic"},
        // A 22-byte placeholder where the tile data belong: the decoder gives
        // up silently after two bytes.
        {"DNG.dng", LIBRAW_DATA_ERROR, "corrupt", "Canon"},
    };
    for (const Case &c : cases) {
        // Both modes share the path up to unpacking, so they must fail alike.
        for (const auto &args : {previewArgs(256), focusArgs(0.4, 0.4, 0.2, 0.2, 128, 1)}) {
            SCOPED_TRACE(std::string(c.file) + " " + args[0]);
            const WorkerRun run = runWorkerOnFile(args, testdataDir() / "camera" / c.file);
            ASSERT_TRUE(run.child.exited) << "signal " << run.child.signal;
            expectWellFormedLines(run);
            // The failed line names the step "Unpack RAW", while the begin line before it says
            // "unpack"; the two spellings are both part of what is checked.
            expectFailure(run, 20, "Unpack RAW", libraw_strerror(c.librawCode), c.category,
                          std::to_string(c.librawCode));
            EXPECT_EQ(run.stages(),
                      (std::vector<std::string>{"protocol/begin", "input/begin", "open/begin", "open/completed",
                                                "unpack/begin", "Unpack RAW/failed"}));
            // The header was read in full, so the camera is still named although the pixels are
            // missing.
            EXPECT_EQ(run.last()["details"]["cameraMake"], c.make);
            EXPECT_TRUE(run.child.out.empty());
        }
    }
    // The Panasonic file stops inside its pixel data.
    const WorkerRun run = runWorkerOnFile(previewArgs(256), testdataDir() / "camera" / "Panasonic.rw2");
    expectFailure(run, 20, "Unpack RAW", libraw_strerror(LIBRAW_IO_ERROR), "io", std::to_string(LIBRAW_IO_ERROR));
    EXPECT_EQ(run.last()["details"]["cameraMake"], "Panasonic");
    EXPECT_TRUE(run.child.out.empty());
}

// Cuts generated files inside their pixel strip, down to a single missing byte, and expects
// LibRaw's read error each time; a partly filled picture must not be passed on as a success.
TEST(WorkerProcessTest, GeneratedDNGWithAShortStripFails)
{
    TempDir dir("worker-short");
    DNGOptions plain;
    plain.width = 48;
    plain.height = 32;
    // A copy of the plain options, so both files have a strip of the same size and differ in the
    // orientation and the embedded preview.
    DNGOptions withPreview = plain;
    withPreview.orientation = 6;
    withPreview.embedJpegPreview = true;
    withPreview.previewWidth = 32;
    withPreview.previewHeight = 20;

    struct Cut {
        const char *name;
        std::size_t keptPixelBytes; // of the strip's bytes
    };
    // 48 × 32 pixels of two bytes are 3072 bytes, so the cuts keep 0, 1536 and 3071 of them.
    const std::size_t stripBytes = 48u * 32 * 2;
    const Cut cuts[] = {{"no pixel data", 0}, {"half the strip", stripBytes / 2}, {"one byte short", stripBytes - 1}};
    int index = 0;
    for (const DNGOptions &options : {plain, withPreview}) {
        const DNGFile whole = makeDNG(options);
        // Guards the arithmetic of the cuts: if the strip had another size, "one byte short" could
        // leave it whole or remove much more.
        ASSERT_EQ(whole.rawDataBytes, stripBytes);
        ASSERT_EQ(whole.bytes.size(), whole.totalSize);
        for (const Cut &cut : cuts) {
            std::vector<std::uint8_t> bytes = whole.bytes;
            // Counted from the start of the strip, so the header and all that lies before the
            // strip stay intact and only pixel data are lost.
            bytes.resize(whole.rawDataOffset + cut.keptPixelBytes);
            const auto path = dir / ("short-" + std::to_string(index++) + ".dng");
            ASSERT_TRUE(writeBytes(path, bytes));
            for (const auto &args : {previewArgs(64), focusArgs(0.25, 0.25, 0.5, 0.5, 32, 1)}) {
                SCOPED_TRACE(std::string(cut.name) + (options.embedJpegPreview ? ", with preview " : " ") + args[0]);
                const WorkerRun run = runWorkerOnFile(args, path);
                expectWellFormedLines(run);
                expectFailure(run, 20, "Unpack RAW", libraw_strerror(LIBRAW_IO_ERROR), "io",
                              std::to_string(LIBRAW_IO_ERROR));
                EXPECT_EQ(run.stages(),
                          (std::vector<std::string>{"protocol/begin", "input/begin", "open/begin", "open/completed",
                                                    "unpack/begin", "Unpack RAW/failed"}));
                EXPECT_EQ(run.last()["details"]["rawWidth"], "48");
                EXPECT_TRUE(run.child.out.empty());
            }
        }
        // The same file whole still decodes.
        const auto path = dir / ("whole-" + std::to_string(index++) + ".dng");
        ASSERT_TRUE(writeBytes(path, whole.bytes));
        // The control for the cuts above: it shows that they failed because of the missing bytes
        // and not because of how the file was made.
        const WorkerRun run = runWorkerOnFile(previewArgs(64), path);
        EXPECT_EQ(run.child.exitStatus, 0) << run.child.err;
        EXPECT_EQ(run.stages(), successfulPreview);
    }
}

// The moment at which the decoder meets the cut depends on timing, so several results are allowed
// for a single run. What must hold in each is a regular exit and well-formed diagnostics; over all
// the runs, at least one must show the input failure itself.
TEST(WorkerProcessTest, InputCutShortWhileDecodingEndsWithTheInputFailure)
{
    // The file is cut while the worker runs, at a point it has been seen to
    // reach; the decoder then meets pages that no longer exist.
    TempDir dir("worker-shrink");
    DNGOptions options;
    // At two bytes a pixel this is 12,000,000 bytes, enough that the decoder is likely to be still
    // reading when the cut arrives.
    options.width = 3000;
    options.height = 2000;
    const DNGFile whole = makeDNG(options);
    ASSERT_EQ(whole.bytes.size(), whole.totalSize);
    const auto path = dir / "shrinking.dng";

    struct Cut {
        std::string sign; // the diagnostics line after which the file is cut
        std::uint64_t keptBytes;
    };
    // The first cut removes the whole file, the second leaves the header without pixels, and the
    // third takes away the second half of the strip once unpacking has begun.
    const Cut cuts[] = {
        {"open/begin", 0},
        {"open/begin", whole.rawDataOffset},
        {"unpack/begin", whole.rawDataOffset + whole.rawDataBytes / 2},
    };
    // 0 belongs here because the worker may have read all it needs before the cut takes effect.
    const std::set<int> protocolStatuses{0, 20, 22, 23, 24};
    int inputFailures = 0;
    // Four rounds of three cuts, twelve runs in all, so that the result does not hang on the
    // timing of one of them.
    for (int round = 0; round < 4; ++round) {
        for (const Cut &cut : cuts) {
            SCOPED_TRACE("round " + std::to_string(round) + ": cut to " + std::to_string(cut.keptBytes)
                         + " bytes after " + cut.sign);
            // The run before has cut this file, so it is written anew each time.
            ASSERT_TRUE(writeBytes(path, whole.bytes));
            // Read-only, as the worker refuses any other descriptor. The cut is therefore made
            // through the path, on the same file that this descriptor has open.
            const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            bool cutDone = false;
            // The callback gets the diagnostics lines while the worker is still running, which is
            // what lets the cut follow a stage that was really reached.
            const WorkerRun run = runWorkerWatching(previewArgs(256), fd, [&](const std::string &line) {
                const auto event = nlohmann::json::parse(line, nullptr, false);
                // cutDone keeps the cut to the first matching line. A line that is not a JSON
                // object is passed over here and left for expectWellFormedLines to report.
                if (!cutDone && event.is_object()
                    && event.value("stage", "") + "/" + event.value("outcome", "") == cut.sign) {
                    cutDone = true;
                    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut.keptBytes)), 0);
                }
            });
            ::close(fd);
            // Without the sign there was no cut, and the rest of the round would check an ordinary
            // run.
            ASSERT_TRUE(cutDone) << run.child.err;

            ASSERT_FALSE(run.child.timedOut);
            // Reading a mapped page past the new end of the file raises SIGBUS, which ends a
            // process by default; the worker has to turn this into an exit status of its own.
            ASSERT_TRUE(run.child.exited) << "ended by signal " << run.child.signal << "\n" << run.child.err;
            EXPECT_TRUE(protocolStatuses.contains(run.child.exitStatus)) << run.child.err;
            expectWellFormedLines(run);
            ASSERT_GE(run.lines.size(), 2u) << run.child.err;
            const auto &last = run.last();
            // A run that reports success must have gone through all the stages; the failure checks
            // below do not apply to it.
            if (run.child.exitStatus == 0) {
                EXPECT_EQ(run.stages(), successfulPreview);
                continue;
            }
            EXPECT_EQ(last["outcome"], "failed") << run.child.err;
            EXPECT_EQ(last["details"]["exitCode"], std::to_string(run.child.exitStatus));
            // Other failures, such as a read error from LibRaw itself, are allowed as well; they
            // need only the general checks above.
            if (last["details"]["message"] == worker::inputFaultMessage) {
                ++inputFailures;
                // The stage the run had reached, with the details gathered so far.
                const std::string reached = run.lines[run.lines.size() - 2]["stage"];
                expectFailure(run, 23, reached, std::string(worker::inputFaultMessage), "io");
                // Still the original size: it was noted before the cut and is not measured again.
                EXPECT_EQ(last["details"]["inputBytes"], std::to_string(whole.totalSize));
                EXPECT_TRUE(run.pixels.empty());
            }
        }
    }
    EXPECT_GT(inputFailures, 0) << "no run met the cut; the test did not reach what it checks";
}
