#include "imaging/JPEGCodec.h"
#include "imaging/JPEGEntropy.h"

#include "JPEGTestImages.h"
#include "fixtures/TestJPEG.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

using namespace quillmere;
using namespace quillmere::testing;

// Streams that libjpeg reads without a warning, or refuses, in ways a
// reader of their coded data may not expect: the pieces of a decode must
// give the same pixels and the same verdict as one decode of the whole.

namespace {

struct Stream {
    const char *name;
    std::string jpeg;
};

// Tall and narrow, so that a picture of just over a megapixel has enough MCU
// rows to be cut into a few pieces even where a cut needs the rows around it;
// fine noise, so that its coded data holds many stuffed bytes.
std::string noisyJPEG(TestJPEG::Chroma chroma, int restartRows, int restartInterval)
{
    TestJPEG spec;
    spec.width = 576;
    spec.height = 1936;
    spec.quality = 92;
    spec.pattern = TestJPEG::Pattern::detailed;
    spec.chroma = chroma;
    spec.restartRows = restartRows;
    spec.restartInterval = restartInterval;
    return makeJPEG(spec);
}

std::vector<Stream> unmarkedStreams()
{
    return {{"4:2:0, no markers", noisyJPEG(TestJPEG::Chroma::half, 0, 0)},
            {"4:2:2, no markers", noisyJPEG(TestJPEG::Chroma::halfAcross, 0, 0)}};
}

std::vector<Stream> restartStreams()
{
    return {{"4:2:0, a restart every row", noisyJPEG(TestJPEG::Chroma::half, 1, 0)},
            {"4:2:2, a restart every row", noisyJPEG(TestJPEG::Chroma::halfAcross, 1, 0)},
            {"4:4:4, a restart every 7 MCUs", noisyJPEG(TestJPEG::Chroma::full, 0, 7)}};
}

// Where the coded data of the stream's scan begins, and its end marker.
std::size_t codedStart(const std::string &jpeg)
{
    const auto layout = jpeg::readScanLayout(bytesOf(jpeg));
    return layout ? layout->headerEnd : jpeg.size();
}

std::size_t endMarker(const std::string &jpeg)
{
    return jpeg.rfind("\xFF\xD9");
}

// The first stuffed byte (0xFF 0x00) from `fraction` of the coded data on.
std::size_t stuffedByteFrom(const std::string &jpeg, double fraction)
{
    const std::size_t from = codedStart(jpeg);
    const std::size_t to = endMarker(jpeg);
    for (auto at = from + static_cast<std::size_t>(fraction * static_cast<double>(to - from)); at + 1 < to; ++at)
        if (static_cast<unsigned char>(jpeg[at]) == 0xFF && jpeg[at + 1] == '\0')
            return at;
    return std::string::npos;
}

// The offsets of the restart markers in the coded data, in their order.
std::vector<std::size_t> restartMarkers(const std::string &jpeg)
{
    std::vector<std::size_t> markers;
    for (std::size_t at = codedStart(jpeg); at + 1 < jpeg.size(); ++at)
        if (static_cast<unsigned char>(jpeg[at]) == 0xFF && (static_cast<unsigned char>(jpeg[at + 1]) & 0xF8) == 0xD0)
            markers.push_back(at);
    return markers;
}

// The restart markers within an interval of a row where a cut may fall, at
// or next to such a row where `pieces` pieces are cut.
std::vector<std::size_t> markersNearCuts(const std::string &jpeg, int pieces)
{
    const auto layout = jpeg::readScanLayout(bytesOf(jpeg));
    const std::vector<std::size_t> markers = restartMarkers(jpeg);
    if (!layout || layout->interval <= 0)
        return {};
    const long long interval = layout->interval;
    const long long perRow = layout->mcusPerRow;
    const long long step = interval / std::gcd(interval, perRow); // MCU rows from one such row to the next
    std::vector<std::size_t> near;
    for (int k = 1; k < pieces; ++k) {
        const long long cutRow = layout->mcuRows * k / pieces / step * step;
        for (long long row = cutRow - step; row <= cutRow + step; row += step)
            for (std::size_t i = 0; i < markers.size(); ++i) {
                // Marker i ends interval i, which ends at this MCU.
                const long long end = static_cast<long long>(i + 1) * interval;
                if (std::abs(end - row * perRow) <= interval)
                    near.push_back(markers[i]);
            }
    }
    std::sort(near.begin(), near.end());
    near.erase(std::unique(near.begin(), near.end()), near.end());
    return near;
}

// How the pieces of a decode differ from one decode of the whole stream,
// at full size and made smaller, for each count of pieces; empty when they
// give the same pixels and verdict everywhere.
std::string differenceFromOneDecode(const std::string &jpeg, std::initializer_list<int> pieceCounts,
                                    bool smallerToo = true)
{
    const auto layout = jpeg::readScanLayout(bytesOf(jpeg));
    const int full = layout ? std::max(layout->width, layout->frameHeight) : 2000;
    for (const int edge : {full, 1000}) {
        if (edge != full && !smallerToo)
            break;
        const auto whole = jpeg::decodeInPieces(bytesOf(jpeg), edge, 1);
        for (const int pieces : pieceCounts) {
            const std::string where = " in " + std::to_string(pieces) + " pieces to " + std::to_string(edge);
            if (jpeg::pieceCount(bytesOf(jpeg), edge, pieces) < 2)
                return "not cut" + where;
            const auto cut = jpeg::decodeInPieces(bytesOf(jpeg), edge, pieces);
            if (whole.has_value() != cut.has_value())
                return std::string(whole ? "refused" : "an image") + where + ", where one decode gives "
                    + (whole ? "an image" : "none");
            if (whole && *whole != *cut)
                return "other pixels" + where;
        }
    }
    return {};
}

} // namespace

TEST(JPEGPiecesJudgedAsOneDecode, FillBytesBeforeAStuffedByteOrAMarkerGiveThePixelsOfOneDecode)
{
    // libjpeg takes 0xFF 0xFF 0x00 as one 0xFF without a warning, but how
    // it reads the rest of the MCU hangs on how far it has read ahead.
    struct Edit {
        std::string name;
        std::vector<std::size_t> at;
        std::string inserted;
    };
    std::vector<Stream> streams = unmarkedStreams();
    for (Stream &s : restartStreams())
        streams.push_back(std::move(s));
    for (const Stream &s : streams) {
        ASSERT_FALSE(s.jpeg.empty()) << s.name;
        std::vector<Edit> edits;
        for (const double fraction : {0.1, 0.5, 0.9}) {
            const std::size_t stuffed = stuffedByteFrom(s.jpeg, fraction);
            ASSERT_NE(stuffed, std::string::npos) << s.name;
            edits.push_back({"FF FF 00 at " + std::to_string(fraction), {stuffed}, "\xFF"});
        }
        edits.push_back({"FF FF FF 00", {stuffedByteFrom(s.jpeg, 0.3)}, "\xFF\xFF"});
        edits.push_back({"a fill byte before the end marker", {endMarker(s.jpeg)}, "\xFF"});
        if (const auto markers = markersNearCuts(s.jpeg, 2); !markers.empty())
            edits.push_back({"a fill byte before each restart marker near the cut", markers, "\xFF"});
        const std::uint64_t redone = jpeg::piecesRedoneWhole();
        for (const Edit &edit : edits) {
            SCOPED_TRACE(::testing::Message() << s.name << ", " << edit.name);
            std::string jpeg = s.jpeg;
            for (auto at = edit.at.rbegin(); at != edit.at.rend(); ++at)
                jpeg.insert(*at, edit.inserted);
            // libjpeg reads all of them without a warning.
            ASSERT_TRUE(jpeg::decodeInPieces(bytesOf(jpeg), 1000, 1));
            EXPECT_EQ(differenceFromOneDecode(jpeg, {2, 5}), "");
        }
        // In a stream without markers, our reader of the coded data leaves
        // such a stream to one decode of the whole.
        if (restartMarkers(s.jpeg).empty())
            EXPECT_GT(jpeg::piecesRedoneWhole(), redone) << s.name;
    }
}

TEST(JPEGPiecesJudgedAsOneDecode, BytesBeforeARestartMarkerAtOrNearACutGetTheVerdictOfOneDecode)
{
    // libjpeg counts any byte between an interval's last MCU and the
    // restart marker after it, and reports them ("extraneous bytes before
    // marker") the next time it looks for a marker byte by byte, which may
    // be intervals later or, near a stream's end, never: then it gives the
    // picture. A piece that ends at that marker never reads on to it, and
    // one that begins after it never sees the bytes.
    struct Case {
        const Stream *stream;
        int pieces;
        std::size_t marker;
    };
    const std::vector<Stream> streams = restartStreams();
    std::vector<Case> cases;
    for (const Stream &s : streams)
        for (const int pieces : {2, 3}) {
            const std::vector<std::size_t> near = markersNearCuts(s.jpeg, pieces);
            ASSERT_GE(near.size(), 3u * static_cast<std::size_t>(pieces - 1)) << s.name;
            for (const std::size_t marker : near)
                cases.push_back({&s, pieces, marker});
        }
    // The last of 5 pieces of the 4:2:2 stream is cut where libjpeg no
    // longer looks for a marker byte by byte.
    const std::vector<std::size_t> late = markersNearCuts(streams[1].jpeg, 5);
    for (auto marker = late.end() - std::min<std::ptrdiff_t>(3, std::ssize(late)); marker != late.end(); ++marker)
        cases.push_back({&streams[1], 5, *marker});
    int refused = 0;
    int accepted = 0;
    for (const Case &c : cases) {
        // A byte, and a stuffed 0xFF.
        for (const std::string &inserted : {std::string("\x5A"), std::string("\xFF\x00", 2)}) {
            SCOPED_TRACE(::testing::Message()
                         << c.stream->name << ", " << inserted.size() << " bytes before the restart marker at "
                         << c.marker << ", " << c.pieces << " pieces");
            std::string jpeg = c.stream->jpeg;
            jpeg.insert(c.marker, inserted);
            EXPECT_EQ(differenceFromOneDecode(jpeg, {c.pieces}, inserted.size() == 1), "");
            ++(jpeg::decodeInPieces(bytesOf(jpeg), 1000, 1) ? accepted : refused);
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(accepted, 0);
}
