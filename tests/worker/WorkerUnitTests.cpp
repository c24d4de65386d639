// The worker's pure units: command line, quoting, geometry and sizing.

#include "WorkerDiagnostics.h"
#include "WorkerImage.h"
#include "WorkerRawData.h"

#include "WorkerRequest.h"
#include "fixtures/Fixtures.h"

#include "quillmere/rawkit/RAWPreviewSizing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

using namespace quillmere::worker;
using quillmere::rawkit::expectedPreviewSize;
using quillmere::rawkit::RAWPreviewSize;

namespace {

// Puts a program name in front, since the parser expects argv as main receives it; seven arguments
// therefore give a count of eight. The vector is taken by value so the insertion leaves the
// caller's table row alone. No null pointer ends the array, so the count is its only bound.
std::expected<WorkerRequest, RequestError> parse(std::vector<const char *> args)
{
    args.insert(args.begin(), "QuillmereRAWWorker");
    return parseWorkerRequest(static_cast<int>(args.size()), args.data());
}

} // namespace

TEST(WorkerRequestTest, NumbersFollowStrtodButMustBeWholeAndFinite)
{
    struct Case {
        const char *text;
        bool accepted;
        double value;
    };
    // strtod accepts leading blanks, a plus sign, exponents and hexadecimal, so 0x1p4 is 1 * 2^4 =
    // 16. What it leaves unread makes the text invalid, as in "1x" or "3 ". 1e999 overflows to
    // infinity and is refused along with the spelled-out infinities and nan.
    const Case cases[] = {
        {"1024", true, 1024}, {"1.024e3", true, 1024}, {"  7", true, 7},    {"+3", true, 3},  {"-0.5", true, -0.5},
        {"0x10", true, 16},   {"0x1p4", true, 16},     {"", false, 0},      {"1x", false, 0}, {"nan", false, 0},
        {"inf", false, 0},    {"-INF", false, 0},      {"1e999", false, 0}, {"3 ", false, 0}, {" ", false, 0},
    };
    for (const Case &c : cases) {
        const auto parsed = parseFiniteNumber(c.text);
        EXPECT_EQ(parsed.has_value(), c.accepted) << '"' << c.text << '"';
        // The value is compared only when one exists and was wanted; a wrong verdict has already
        // been reported by the check above, and an empty result must not be dereferenced.
        if (parsed && c.accepted)
            EXPECT_EQ(*parsed, c.value) << c.text;
    }
}

TEST(WorkerRequestTest, CommandLineTable)
{
    struct Case {
        std::vector<const char *> args;
        std::optional<RequestError> error;
    };
    // The rows step across each limit. Previews take a whole edge from 32 to 12000, orientation 0
    // to 8 and an all-zero region. Focus requests stop at edge 2048 and refuse orientation 0. A
    // focus region must end within the unit square, so 0.5 + 0.5 passes and 0.6 + 0.5 fails, and
    // it may not have just one zero side. A wrong count or mode is a protocol error, a bad value
    // an arguments error.
    const std::vector<Case> cases = {
        {{"preview-v1", "0", "0", "0", "0", "1024", "0"}, std::nullopt},
        {{"preview-v1", "0", "0", "0", "0", "1024"}, RequestError::protocol},
        {{"preview-v1", "0", "0", "0", "0", "1024", "0", "x"}, RequestError::protocol},
        {{"Preview-v1", "0", "0", "0", "0", "1024", "0"}, RequestError::protocol},
        {{"focus-v2", "0", "0", "0", "0", "1024", "1"}, RequestError::protocol},
        // A mode check comes before the numbers.
        {{"preview", "nan", "0", "0", "0", "1024", "0"}, RequestError::protocol},
        {{"preview-v1", "0", "0", "0", "0", "1.024e3", "0"}, std::nullopt},
        {{"preview-v1", "0", "0", "0", "0", "31", "0"}, RequestError::arguments},
        {{"preview-v1", "0", "0", "0", "0", "32", "0"}, std::nullopt},
        {{"preview-v1", "0", "0", "0", "0", "12000", "0"}, std::nullopt},
        {{"preview-v1", "0", "0", "0", "0", "12001", "0"}, RequestError::arguments},
        {{"preview-v1", "0", "0", "0", "0", "1024.5", "0"}, RequestError::arguments},
        {{"preview-v1", "0", "0", "0", "0", "1024", "9"}, RequestError::arguments},
        {{"preview-v1", "0", "0", "0", "0", "1024", "-1"}, RequestError::arguments},
        {{"preview-v1", "0", "0", "0", "0", "1024", "6.5"}, RequestError::arguments},
        {{"preview-v1", "0.1", "0.1", "0.2", "0.2", "1024", "0"}, RequestError::arguments},
        {{"preview-v1", "", "0", "0", "0", "1024", "0"}, RequestError::arguments},
        {{"focus-v1", "0", "0", "0", "0", "1024", "1"}, std::nullopt},
        {{"focus-v1", "0", "0", "0", "0", "1024", "0"}, RequestError::arguments},
        {{"focus-v1", "0", "0", "0", "0", "1024", "8"}, std::nullopt},
        {{"focus-v1", "0", "0", "0", "0", "2048", "1"}, std::nullopt},
        {{"focus-v1", "0", "0", "0", "0", "2049", "1"}, RequestError::arguments},
        {{"focus-v1", "0.5", "0", "0.5", "0.5", "1024", "1"}, std::nullopt},
        {{"focus-v1", "0.6", "0", "0.5", "0.5", "1024", "1"}, RequestError::arguments},
        {{"focus-v1", "0", "0.6", "0.5", "0.5", "1024", "1"}, RequestError::arguments},
        {{"focus-v1", "0", "0", "0.1", "0", "1024", "1"}, RequestError::arguments},
        {{"focus-v1", "0", "0", "0", "0.1", "1024", "1"}, RequestError::arguments},
        {{"focus-v1", "-0.1", "0", "0.1", "0.1", "1024", "1"}, RequestError::arguments},
        {{"focus-v1", "0", "0", "0.1", "inf", "1024", "1"}, RequestError::arguments},
        {{"focus-v1", "0", "0", "0.1", "0.1", "1024", "nan"}, RequestError::arguments},
    };
    for (const Case &c : cases) {
        std::string text;
        for (const char *a : c.args)
            text += std::string(" '") + a + "'";
        const auto parsed = parse(c.args);
        if (c.error) {
            // This has to be an ASSERT: calling error() on a result that holds a value is
            // undefined behaviour.
            ASSERT_FALSE(parsed.has_value()) << text;
            EXPECT_EQ(parsed.error(), *c.error) << text;
        } else {
            EXPECT_TRUE(parsed.has_value()) << text;
        }
    }
    // Every number differs in place or size from its neighbours' roles, so swapped fields would
    // show. The fractions are exact in binary, which makes comparing the whole request with ==
    // valid.
    const auto focus = parse({"focus-v1", "0.25", "0.5", "0.125", "0.25", "2.048e3", "6"});
    ASSERT_TRUE(focus);
    EXPECT_EQ(*focus, (WorkerRequest{WorkerMode::focus, 0.25, 0.5, 0.125, 0.25, 2048, 6}));
}

TEST(WorkerDiagnosticsTest, QuotingEscapesEveryByteOutsidePrintableAscii)
{
    EXPECT_EQ(jsonQuote("plain"), "\"plain\"");
    EXPECT_EQ(jsonQuote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(jsonQuote("line\nfeed\t\x7f"), "\"line\\u000afeed\\u0009\\u007f\"");
    EXPECT_EQ(jsonQuote("Cam\xC3\xA9ra"), "\"Cam\\u00c3\\u00a9ra\"");
    // The explicit length carries the zero byte into the view; built from the bare literal, the
    // view would end after "a".
    EXPECT_EQ(jsonQuote(std::string_view("a\0b", 3)), "\"a\\u0000b\"");
    // The limit of 512 counts input bytes and leaves out the two surrounding quotes.
    const std::string longText(600, 'x');
    EXPECT_EQ(jsonQuote(longText), "\"" + std::string(512, 'x') + "\"");
    // The cut is by bytes, before escaping.
    EXPECT_EQ(jsonQuote(std::string(511, 'x') + "\xC3\xA9"), "\"" + std::string(511, 'x') + "\\u00c3\"");
}

TEST(WorkerDiagnosticsTest, LineHasFixedMembersAndKeysInByteOrder)
{
    // The details are given out of order on purpose. By byte value Z (0x5A) comes before a (0x61),
    // and 0xC3 comes last, which holds only if bytes compare as unsigned; as a signed char it
    // would be negative and come first.
    const DiagnosticDetails details = {{"b", "2"}, {"a", "1"}, {"Z", "0"}, {"\xC3", "x"}};
    EXPECT_EQ(formatDiagnosticLine("open", "begin", details),
              "{\"version\":1,\"component\":\"worker\",\"stage\":\"open\",\"outcome\":\"begin\","
              "\"details\":{\"Z\":\"0\",\"a\":\"1\",\"b\":\"2\",\"\\u00c3\":\"x\"}}\n");
    // Seconds are printed with six decimals, so the trailing 1 of 0.0042151 is dropped.
    EXPECT_EQ(formatSeconds(0.0042151), "0.004215");
    EXPECT_EQ(workerGlobals().dimensionLimitText, "80000000 pixels or 12000 pixels per edge");
}

// A blocking write to a pipe that a signal interrupts returns what it had
// passed so far, or EINTR when nothing: the write goes on from there until
// all of it has passed, and a descriptor that fails ends it.
TEST(WorkerDiagnosticsTest, LinesAreWrittenWholeAcrossInterruptedWritesAndAFailureEndsTheWrite)
{
    struct sigaction interrupting {};
    // The handler does nothing, yet it has to be installed: the default action of SIGUSR1 ends the
    // process, and an ignored signal would not interrupt a write.
    interrupting.sa_handler = [](int) {};
    sigemptyset(&interrupting.sa_mask);
    interrupting.sa_flags = 0; // no SA_RESTART: the write itself sees the signal
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &interrupting, &previous), 0);

    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // 4 MiB is far more than a pipe holds by default, so the writer has to block again and again,
    // which gives the signals calls to interrupt.
    std::string sent(4 << 20, '\0');
    // The pattern repeats every 251 bytes, a prime, so losing or repeating a block whose size is a
    // power of two shifts everything after it and breaks the comparison.
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = char('a' + i % 251);
    std::string received;
    // The pipe must be drained while the write is going on; with no reader running, writeWhole
    // would block for good once the pipe was full.
    std::thread reader([&] {
        char buffer[1000];
        for (;;) {
            const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
            // Zero means end of file, which comes only after the write end is closed and the pipe
            // is empty.
            if (n <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    // Taken on the test's own thread, because that is the one that calls writeWhole. pthread_kill
    // then aims each signal there and leaves the reader's calls undisturbed.
    const pthread_t writing = ::pthread_self();
    std::atomic<bool> done = false;
    std::thread interrupter([&] {
        while (!done.load())
            ::pthread_kill(writing, SIGUSR1);
    });
    writeWhole(ends[1], sent.data(), sent.size());
    // The order of this shutdown matters. The interrupter is joined before the old signal action
    // returns, since a late SIGUSR1 could then end the process. The write end is closed before the
    // reader is joined, or the reader would never see end of file.
    done = true;
    interrupter.join();
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(received.size(), sent.size());
    // Compared as a plain condition so that a mismatch does not print two strings of 4 MiB each.
    EXPECT_TRUE(received == sent);

    // A closed descriptor: the write gives up at once instead of spinning.
    writeWhole(ends[1], sent.data(), sent.size());
    EXPECT_EQ(errno, EBADF);
}

TEST(WorkerDiagnosticsTest, DecoderCodesMapToCategoriesAndLimitStatus)
{
    struct Case {
        int code;
        WorkerFailureCategory category;
        bool limit;
    };
    // Memory and limit codes also force the limit status; the other categories leave it alone.
    // Neighbouring codes can differ, as -100012 is a limit while -100011 falls under decoder, so
    // codes cannot be classed by range.
    const Case cases[] = {
        {-100007, WorkerFailureCategory::memory, true},   {-100013, WorkerFailureCategory::memory, true},
        {-100012, WorkerFailureCategory::limit, true},    {-100009, WorkerFailureCategory::io, false},
        {-100008, WorkerFailureCategory::corrupt, false}, {-2, WorkerFailureCategory::unsupported, false},
        {-8, WorkerFailureCategory::unsupported, false},  {-1, WorkerFailureCategory::decoder, false},
        {-100011, WorkerFailureCategory::decoder, false},
    };
    for (const Case &c : cases) {
        const DecoderCodeClass result = classifyDecoderCode(c.code);
        EXPECT_EQ(result.category, c.category) << c.code;
        EXPECT_EQ(result.forcesLimitStatus, c.limit) << c.code;
    }
}

TEST(WorkerImageTest, FlipValuesBecomeExifOrientations)
{
    // The index is the flip value, read as bits: 1 mirrors left-right, 2 mirrors top-bottom and 4
    // swaps the sides. Flip 3 is both mirrors, a half turn, hence orientation 3; flip 4 alone is
    // the transpose, orientation 5.
    const int expected[] = {1, 2, 4, 3, 5, 8, 6, 7};
    for (int flip = 0; flip < 8; ++flip)
        EXPECT_EQ(orientationFromFlip(flip), expected[flip]) << flip;
    // Values outside 0 to 7 fall back to upright. That includes 90, which is not taken as an
    // angle.
    EXPECT_EQ(orientationFromFlip(8), 1);
    EXPECT_EQ(orientationFromFlip(-1), 1);
    EXPECT_EQ(orientationFromFlip(90), 1);
}

TEST(WorkerImageTest, PointMappingInvertsThePixelLookup)
{
    // A stored pixel's centre, mapped as a point, lands on the centre of the
    // displayed pixel whose lookup gives that stored pixel.
    const int w = 7, h = 4;
    // The sides 7 and 4 differ, so using width where height belongs gives a wrong result in the
    // orientations that swap them.
    for (int orientation = 1; orientation <= 8; ++orientation) {
        const bool swap = swapsSides(orientation);
        const int dw = swap ? h : w, dh = swap ? w : h;
        for (int dy = 0; dy < dh; ++dy) {
            for (int dx = 0; dx < dw; ++dx) {
                const StoredPixel s = storedPixelFor(orientation, w, h, dx, dy);
                ASSERT_GE(s.x, 0);
                ASSERT_LT(s.x, w);
                ASSERT_GE(s.y, 0);
                ASSERT_LT(s.y, h);
                // For orientation 6, displayed (0, 0) comes from stored (0, 3). Its centre is
                // (0.5/7, 3.5/4), which maps to (0.125, 0.5/7); times the displayed 4 x 7 that is
                // (0.5, 0.5) again.
                const OrientedPoint p = mapOrientedPoint(orientation, (s.x + 0.5) / w, (s.y + 0.5) / h);
                EXPECT_NEAR(p.x * dw, dx + 0.5, 1e-9) << orientation;
                EXPECT_NEAR(p.y * dh, dy + 0.5, 1e-9) << orientation;
            }
        }
    }
}

TEST(WorkerImageTest, OrientedImageAgreesWithLookupTable)
{
    const int w = 5, h = 3;
    std::vector<std::uint8_t> rgb(w * h * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = static_cast<std::uint8_t>(i);
    // 0 and 9 lie outside the Exif range and are included so that the image class and the lookup
    // must treat such values alike.
    for (int orientation = 0; orientation <= 9; ++orientation) {
        const OrientedImage image(rgb.data(), w, h, orientation);
        for (int dy = 0; dy < image.displayedHeight(); ++dy) {
            for (int dx = 0; dx < image.displayedWidth(); ++dx) {
                const StoredPixel s = storedPixelFor(orientation, w, h, dx, dy);
                // Compares addresses, not colours: pixel() must point into the caller's buffer at
                // exactly the looked-up place.
                EXPECT_EQ(image.pixel(dx, dy), rgb.data() + (s.y * w + s.x) * 3) << orientation;
            }
        }
    }
}

TEST(WorkerImageTest, PreviewSizeRule)
{
    struct Case {
        int w, h, edge;
        RAWPreviewSize expected;
    };
    // Sizes are cut down, not rounded: 4000 * 1000 / 6000 = 666.67 gives 666. In the first row 96
    // million pixels exceed the budget of 64 million, so both sides shrink by sqrt(64/96) =
    // 0.8165, giving 9797.96 and 6531.97 before the cut. The 8000 x 8000 row meets the budget
    // exactly and stays whole.
    const Case cases[] = {
        {12000, 8000, 12000, {9797, 6531}}, // the pixel budget wins
        {8000, 8000, 12000, {8000, 8000}},  // never enlarged
        {100, 50, 32, {32, 16}},
        {4000, 6000, 1000, {666, 1000}}, // a 6000 x 4000 photograph turned upright
        {6000, 4000, 3840, {3840, 2560}},
        {30000, 1, 32, {32, 1}}, // sides never below 1
        {10, 10, 12000, {10, 10}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(expectedPreviewSize(c.w, c.h, c.edge), c.expected) << c.w << "x" << c.h << " @" << c.edge;
        const RAWPreviewSize size = expectedPreviewSize(c.w, c.h, c.edge);
        EXPECT_LE(static_cast<long long>(size.width) * size.height, 64'000'000);
    }
    // An empty side yields the smallest valid size, so callers never get a zero dimension from it.
    EXPECT_EQ(expectedPreviewSize(0, 100, 1000), (RAWPreviewSize{1, 1}));
}

TEST(WorkerImageTest, BoxFilterAveragesByCoveredArea)
{
    // 3 x 1 grey ramp to 2 x 1: each output pixel covers 1.5 source pixels.
    std::vector<std::uint8_t> rgb = {0, 0, 0, 100, 100, 100, 201, 201, 201};
    const OrientedImage image(rgb.data(), 3, 1, 1);
    std::vector<std::uint8_t> out;
    // The sink gets a pointer and a byte count and copies the bytes at once; returning true asks
    // for more output.
    ASSERT_TRUE(writePreviewRows(image, 2, 1, [&](const std::uint8_t *b, std::size_t n) {
        out.insert(out.end(), b, b + n);
        return true;
    }));
    // (0*1 + 100*0.5) / 1.5 = 33.33 -> 33; (100*0.5 + 201*1) / 1.5 = 167.33 -> 167
    EXPECT_EQ(out, (std::vector<std::uint8_t>{33, 33, 33, 167, 167, 167}));

    // Halves round away from zero: (1 + 2) / 2 = 1.5 -> 2.
    std::vector<std::uint8_t> pair = {1, 1, 1, 2, 2, 2};
    out.clear();
    ASSERT_TRUE(writePreviewRows(OrientedImage(pair.data(), 2, 1, 1), 1, 1, [&](const std::uint8_t *b, std::size_t n) {
        out.insert(out.end(), b, b + n);
        return true;
    }));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{2, 2, 2}));

    // A failing sink stops after the first row.
    int rows = 0;
    // Orientation 6 shows the 3 x 1 image as 1 x 3, which gives three output rows. With a single
    // row the test could not tell stopping early from finishing.
    EXPECT_FALSE(writePreviewRows(OrientedImage(rgb.data(), 3, 1, 6), 1, 3, [&](const std::uint8_t *, std::size_t) {
        ++rows;
        return false;
    }));
    EXPECT_EQ(rows, 1);
}

TEST(WorkerImageTest, FocusCropPlacement)
{
    struct Case {
        const char *name;
        int wd, hd;
        FocusRegion region;
        int orientation, edge;
        FocusCropGeometry expected;
    };
    // Without a region the crop is centred: 6000 / 2 - 512 = 2488 and 4000 / 2 - 512 = 1488. The
    // region at the right edge has its centre at 0.975 * 6000 = 5850, so the crop would start at
    // 5338 and is held back to 6000 - 1024 = 4976. The region starts at 5700, hence the 724 /
    // 1024. For the odd width, 3000.5 - 512 = 2488.5 becomes 2489.
    const Case cases[] = {
        {"centred without region",
         6000,
         4000,
         {0, 0, 0, 0},
         1,
         1024,
         {1024, 1024, 6000, 4000, 2488, 1488, false, 0, 0, 0, 0}},
        {"orientation 3 maps the empty corner to (1, 1)",
         6000,
         4000,
         {0, 0, 0, 0},
         3,
         1024,
         {1024, 1024, 6000, 4000, 2488, 1488, false, 1, 1, 0, 0}},
        {"region at the right edge pushes the crop to Wd - width",
         6000,
         4000,
         {0.95, 0.45, 0.05, 0.1},
         1,
         1024,
         {1024, 1024, 6000, 4000, 4976, 1488, true, 724.0 / 1024, 312.0 / 1024, 300.0 / 1024, 400.0 / 1024}},
        {"small image gives the whole picture at the origin",
         300,
         200,
         {0.1, 0.1, 0.2, 0.2},
         1,
         1024,
         {300, 200, 300, 200, 0, 0, true, 0.1, 0.1, 0.2, 0.2}},
        {"half pixel centre rounds away from zero",
         6001,
         4000,
         {0, 0, 0, 0},
         1,
         1024,
         {1024, 1024, 6001, 4000, 2489, 1488, false, 0, 0, 0, 0}},
        {"region larger than the crop is cut to the crop",
         6000,
         4000,
         {0.25, 0.25, 0.5, 0.5},
         1,
         1024,
         {1024, 1024, 6000, 4000, 2488, 1488, true, 0, 0, 1, 1}},
    };
    for (const Case &c : cases) {
        const FocusCropGeometry got = computeFocusCrop(c.wd, c.hd, c.region, c.orientation, c.edge);
        EXPECT_EQ(got.width, c.expected.width) << c.name;
        EXPECT_EQ(got.height, c.expected.height) << c.name;
        EXPECT_EQ(got.cropX, c.expected.cropX) << c.name;
        EXPECT_EQ(got.cropY, c.expected.cropY) << c.name;
        EXPECT_EQ(got.hasAF, c.expected.hasAF) << c.name;
        // The focus area is given as fractions of the crop, not of the picture, and needs a
        // tolerance because it comes from floating-point division; the pixel positions above must
        // match exactly.
        EXPECT_NEAR(got.afX, c.expected.afX, 1e-9) << c.name;
        EXPECT_NEAR(got.afY, c.expected.afY, 1e-9) << c.name;
        EXPECT_NEAR(got.afWidth, c.expected.afWidth, 1e-9) << c.name;
        EXPECT_NEAR(got.afHeight, c.expected.afHeight, 1e-9) << c.name;
    }
}

// The size passed in is the displayed one, while the region is in stored coordinates. The stored
// image is therefore 6000 x 4000, and the region's 600 x 400 pixels show as 400 wide and 600 high.
TEST(WorkerImageTest, FocusRegionFollowsOrientation)
{
    // A region in the stored top-left corner shows at the displayed top-right
    // for a picture turned clockwise (orientation 6).
    const FocusCropGeometry crop = computeFocusCrop(4000, 6000, {0, 0, 0.1, 0.1}, 6, 256);
    // Displayed region: x 3600..4000, y 0..600; centre (3800, 300).
    EXPECT_EQ(crop.cropX, 3800 - 128);
    EXPECT_EQ(crop.cropY, 300 - 128);
    // The crop spans x 3672 to 3928 and y 172 to 428, wholly inside the displayed region, so the
    // focus area is cut to the full crop.
    EXPECT_TRUE(crop.hasAF);
    EXPECT_NEAR(crop.afX, 0, 1e-12);     // the region starts left of the crop
    EXPECT_NEAR(crop.afWidth, 1, 1e-12); // and covers it to its right edge
    EXPECT_NEAR(crop.afY, 0, 1e-12);
    EXPECT_NEAR(crop.afHeight, 1, 1e-12);
}

TEST(WorkerImageTest, HeadersAreCompactWithFixedMemberOrder)
{
    // The line feed belongs to the header: it is what parseRun in the test support splits on to
    // find where the pixels start.
    EXPECT_EQ(formatPreviewHeader("LibRaw 0.20.2-Release", {666, 1000, 4000, 6000, 6, 1000}),
              "{\"version\":2,\"decoder\":\"LibRaw 0.20.2-Release\",\"width\":666,\"height\":1000,"
              "\"nativeWidth\":4000,\"nativeHeight\":6000,\"orientation\":6,\"longEdge\":1000}\n");
    // The fractions are chosen for their printed form: 1/3 is cut to twelve significant digits,
    // 1e-13 keeps its exponent instead of becoming 0, and a whole zero has no decimal point.
    const FocusCropGeometry crop{1024, 1024, 6000, 4000, 2488, 1488, true, 1.0 / 3, 1e-13, 0.5, 0};
    EXPECT_EQ(formatFocusHeader("LibRaw X", crop, 3),
              "{\"version\":1,\"decoder\":\"LibRaw X\",\"width\":1024,\"height\":1024,\"nativeWidth\":6000,"
              "\"nativeHeight\":4000,\"cropX\":2488,\"cropY\":1488,\"orientation\":3,\"hasAF\":true,"
              "\"afX\":0.333333333333,\"afY\":1e-13,\"afWidth\":0.5,\"afHeight\":0}\n");
}

TEST(WorkerImageTest, BoxFilterMatchesAreaWeightsInEveryOrientation)
{
    // A direct per-pixel evaluation of the area-weighted average, against the
    // streamed filter, on a noisy image at awkward scales.
    const int w = 37, h = 23;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    std::uint32_t state = 12345;
    for (auto &byte : rgb) {
        // A fixed seed and unsigned arithmetic that wraps at 32 bits give the same noise on each
        // run. The top byte is used because the low bits of such a generator repeat after short
        // periods.
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    struct Size {
        int w, h;
    };
    for (int orientation = 1; orientation <= 8; ++orientation) {
        const OrientedImage image(rgb.data(), w, h, orientation);
        const int wd = image.displayedWidth(), hd = image.displayedHeight();
        // The sizes cover a fractional reduction, a one-to-one copy, a reduction barely below full
        // size, where most output pixels straddle source pixels, and the average of the whole
        // picture.
        for (const Size out : {Size{10, 7}, Size{wd, hd}, Size{wd - 1, hd - 3}, Size{1, 1}}) {
            std::vector<std::uint8_t> got;
            ASSERT_TRUE(writePreviewRows(image, out.w, out.h, [&](const std::uint8_t *b, std::size_t n) {
                got.insert(got.end(), b, b + n);
                return true;
            }));
            ASSERT_EQ(got.size(), static_cast<std::size_t>(out.w) * out.h * 3);
            for (int r = 0; r < out.h; ++r) {
                // Output row r covers the source span from t0 to t1. With 23 rows reduced to 7,
                // row 1 covers 3.286 to 6.571: source rows 3 to 6 with weights 0.714, 1, 1 and
                // 0.571.
                const double t0 = (static_cast<double>(r) * hd) / out.h, t1 = (static_cast<double>(r + 1) * hd) / out.h;
                for (int c = 0; c < out.w; ++c) {
                    const double s0 = (static_cast<double>(c) * wd) / out.w,
                                 s1 = (static_cast<double>(c + 1) * wd) / out.w;
                    double sum[3] = {0, 0, 0}, total = 0;
                    // Rounding may leave t1 a hair above the height, and its ceiling would then
                    // name a row past the end; the cap keeps the lookup inside the picture.
                    for (int j = static_cast<int>(std::floor(t0)); j < std::min<int>(std::ceil(t1), hd); ++j) {
                        for (int i = static_cast<int>(std::floor(s0)); i < std::min<int>(std::ceil(s1), wd); ++i) {
                            // The weight is the overlap in x times the overlap in y, so source
                            // pixels cut by the edge of the output pixel count in part.
                            const double weight = (std::min(i + 1.0, s1) - std::max<double>(i, s0))
                                * (std::min(j + 1.0, t1) - std::max<double>(j, t0));
                            const StoredPixel s = storedPixelFor(orientation, w, h, i, j);
                            for (int k = 0; k < 3; ++k)
                                sum[k] += weight * rgb[(s.y * w + s.x) * 3 + k];
                            total += weight;
                        }
                    }
                    for (int k = 0; k < 3; ++k) {
                        // std::round sends halves away from zero, the same rule the filter is held
                        // to in the small averaging test.
                        const double expected = std::clamp(std::round(sum[k] / total), 0.0, 255.0);
                        const int actual = got[(static_cast<std::size_t>(r) * out.w + c) * 3 + k];
                        // Only the order of the additions differs, which may
                        // move a value lying within rounding error of a half.
                        EXPECT_NEAR(actual, expected, 1.0) << orientation << " " << out.w << "x" << out.h;
                        // Exact equality is demanded unless the average is within 1e-9 of a half,
                        // such as 99.5, where a different order of additions may tip it to either
                        // neighbour.
                        if (std::abs(sum[k] / total - std::floor(sum[k] / total) - 0.5) > 1e-9)
                            EXPECT_EQ(actual, expected) << orientation << " (" << c << "," << r << ")";
                    }
                }
            }
        }
    }
}

TEST(WorkerImageTest, BigPreviewsMadeByThreadsKeepEveryRowInPlace)
{
    // Halving a picture whose 2 x 2 blocks are flat, each block's colour
    // naming its block row and column: every output pixel is known exactly,
    // so a row of one thread's band written in another's place shows.
    const int wd = 3000, hd = 1400;
    for (int orientation : {1, 6}) {
        const bool swapped = orientation == 6;
        // Orientation 6 swaps the stored sides, so the displayed picture is 3000 x 1400 in both
        // rounds and the same expectations serve for both.
        const int w = swapped ? hd : wd, h = swapped ? wd : hd;
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
        for (int dy = 0; dy < hd; ++dy) {
            for (int dx = 0; dx < wd; ++dx) {
                // The pattern is laid out in displayed coordinates and written through the lookup,
                // so after orientation the blocks line up with the output pixels.
                const StoredPixel s = storedPixelFor(orientation, w, h, dx, dy);
                std::uint8_t *p = rgb.data() + (static_cast<std::size_t>(s.y) * w + s.x) * 3;
                // All four pixels of a block share one colour, so their average is that colour and
                // no rounding enters the comparison.
                p[0] = static_cast<std::uint8_t>((dy / 2) % 256);
                p[1] = static_cast<std::uint8_t>((dx / 2) % 256);
                p[2] = static_cast<std::uint8_t>((dx / 2 + 3 * (dy / 2)) % 256);
            }
        }
        const OrientedImage image(rgb.data(), w, h, orientation);
        std::vector<std::uint8_t> got;
        ASSERT_TRUE(writePreviewRows(image, wd / 2, hd / 2, [&](const std::uint8_t *b, std::size_t n) {
            got.insert(got.end(), b, b + n);
            return true;
        }));
        ASSERT_EQ(got.size(), static_cast<std::size_t>(wd / 2) * (hd / 2) * 3);
        // Mismatches are counted and checked once, because a failed check for each of 1,050,000
        // pixels would flood the log.
        int wrong = 0;
        for (int r = 0; r < hd / 2; ++r) {
            for (int c = 0; c < wd / 2; ++c) {
                const std::uint8_t *p = got.data() + (static_cast<std::size_t>(r) * (wd / 2) + c) * 3;
                wrong += p[0] != r % 256 || p[1] != c % 256 || p[2] != (c + 3 * r) % 256;
            }
        }
        EXPECT_EQ(wrong, 0) << "orientation " << orientation;

        // A short write still ends the output there.
        int calls = 0;
        // The sink accepts 100 calls and refuses the 101st, after which it must not be called
        // again. It changes calls without a lock, so it relies on its calls not overlapping, even
        // when the rows are computed by several threads.
        EXPECT_FALSE(
            writePreviewRows(image, wd / 2, hd / 2, [&](const std::uint8_t *, std::size_t) { return ++calls <= 100; }));
        EXPECT_EQ(calls, 101);
    }
}

TEST(WorkerRawDataTest, ExtentMustLieInsideTheInput)
{
    struct Case {
        RawDataExtent extent;
        std::uint64_t inputBytes;
        bool inside;
    };
    // In the last row a plain sum would wrap in 64 bits: 10 + (2^64 - 1) becomes 9, which looks
    // well inside 1500 bytes. The check must therefore not depend on that sum.
    const Case cases[] = {
        {{1000, 500, false}, 1500, true},  // ends exactly at the end
        {{1000, 501, false}, 1500, false}, // one byte past it
        {{1500, 0, false}, 1500, true},    // size unknown: not refused on that ground
        {{1501, 0, false}, 1500, false},   // but an offset past the end is
        {{2000, 10, false}, 1500, false},
        {{1000, 1u << 30, true}, 1500, true}, // tiled: the size is one tile's, the offset the table's
        {{1501, 10, true}, 1500, false},
        {{0, 1500, false}, 1500, true},
        {{-1, 10, false}, 1500, true},                                         // not a place in the file
        {{10, std::numeric_limits<std::uint64_t>::max(), false}, 1500, false}, // no wrap-around
    };
    for (const Case &c : cases) {
        EXPECT_EQ(rawDataWithinInput(c.extent, c.inputBytes), c.inside)
            << c.extent.offset << "+" << c.extent.size << (c.extent.tiled ? " tiled" : "") << " in " << c.inputBytes;
    }
    EXPECT_TRUE(decodedFromEnoughData(2328, 2328));
    // The first figure is measured against the second, and a need of zero bytes is met by zero.
    EXPECT_FALSE(decodedFromEnoughData(2, 2328));
    EXPECT_TRUE(decodedFromEnoughData(0, 0));
}

TEST(WorkerRawDataTest, StreamCountsEveryByteTheDecoderTakes)
{
    std::vector<unsigned char> data(4096);
    // The count runs to 4095 but is stored in bytes, so each byte holds its offset modulo 256, and
    // offsets below 256 can be recognised by value.
    std::iota(data.begin(), data.end(), 0);
    std::memcpy(data.data() + 100, "line one\nrest", 14);
    CountingBufferStream stream(data.data(), data.size());
    ASSERT_TRUE(stream.valid());
    stream.startCounting();

    unsigned char buffer[64];
    // read returns the number of items, here 10, while the counter records bytes, 2 * 10 = 20.
    EXPECT_EQ(stream.read(buffer, 2, 10), 10);
    EXPECT_EQ(buffer[19], 19);
    EXPECT_EQ(stream.bytesTaken(), 20u);
    // Getting 20 back also shows that the read left the position at offset 20.
    EXPECT_EQ(stream.get_char(), 20);
    EXPECT_EQ(stream.bytesTaken(), 21u);
    ASSERT_EQ(stream.seek(100, SEEK_SET), 0);
    char line[32];
    ASSERT_NE(stream.gets(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "line one\n");
    // gets stops after the line feed, so 9 bytes are counted, not the 32 the buffer could hold.
    EXPECT_EQ(stream.bytesTaken(), 21u + 9);

    // Seeking takes nothing; a read at the end takes only what was there.
    ASSERT_EQ(stream.seek(-6, SEEK_END), 0);
    // Eight bytes are asked for with six left before the end, so the last one lands in buffer[5]
    // and the count grows by six.
    stream.read(buffer, 4, 2);
    EXPECT_EQ(buffer[5], data[4095]);
    EXPECT_EQ(stream.bytesTaken(), 21u + 9 + 6);
    EXPECT_EQ(stream.get_char(), -1);
    EXPECT_EQ(stream.bytesTaken(), 21u + 9 + 6);

    // Counting starts afresh and stops once the threshold is reached.
    stream.startCounting(8);
    ASSERT_EQ(stream.seek(0, SEEK_SET), 0);
    for (int i = 0; i < 100; ++i)
        stream.get_char();
    EXPECT_EQ(stream.bytesTaken(), 8u);
}

TEST(WorkerRawDataTest, DataErrorWatchSeesLibRawsReportDuringUnpack)
{
    std::ifstream in(quillmere::testing::testdataDir() / "camera" / "Nikon.nef", std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // An input that could not be opened gives an empty vector, and this stops the test before
    // LibRaw sees it.
    ASSERT_GT(bytes.size(), 1000u);
    // Declared before the LibRaw object, so it is destroyed after it; LibRaw keeps using the
    // stream through a pointer when unpack() runs.
    CountingBufferStream stream(bytes.data(), bytes.size());
    LibRaw raw(0);
    ASSERT_EQ(raw.open_datastream(&stream), LIBRAW_SUCCESS);
    {
        // The inner scope ends this watch before another is set on the same LibRaw object further
        // down.
        const DataErrorWatch watch(raw);
        EXPECT_FALSE(watch.errorReported());
        // LibRaw's loader fills in the absent strip and still calls this success.
        stream.startCounting();
        EXPECT_EQ(raw.unpack(), LIBRAW_SUCCESS);
        EXPECT_TRUE(watch.errorReported());
        // The watch carries the error code that unpack() does not return, so a caller has to look
        // at both to notice damaged data.
        EXPECT_EQ(watch.decoderCode(), LIBRAW_DATA_ERROR);
        EXPECT_GT(stream.bytesTaken(), 0u);
    }
    // Errors counted before a watch was installed are not its own.
    const DataErrorWatch later(raw);
    EXPECT_EQ(later.decoderCode(), LIBRAW_SUCCESS);
}
