#pragma once

// JPEG decoding and encoding through libjpeg-turbo. Decodes use the codec's
// DCT scaling so that a small image never costs a full-size decode, resample
// the rows as they come out (the full-size image is never held), share
// sequential streams between threads, and treat any libjpeg
// warning (a truncated or corrupt stream) as a failed decode.

#include <QByteArray>
#include <QImage>

#include <cstdint>
#include <optional>
#include <span>

namespace quillmere::jpeg {

struct Header {
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
};

// Reads the frame header. `data` needs to reach only past the first SOS segment.
std::optional<Header> readHeader(std::span<const std::uint8_t> data);

// Decodes the whole stream and returns an image whose long edge is the smaller
// of `maxLongEdge` and what the pixel limits allow, never larger than the
// image itself. None on any error or warning.
std::optional<QImage> decode(std::span<const std::uint8_t> data, int maxLongEdge);

// The same decode shared by at most `pieces` threads. A sequential stream
// with restart markers is cut at them, so that nothing is entropy decoded
// twice; one without them is cut at MCU rows found by reading its coded data
// on several threads first, when the cores are not kept busy by other
// decodes already, and its pieces are entropy decoded by our own decoder
// from there. Any other stream is decoded by one thread. The pixels, and
// what is refused, are those of one decode from the start. decode() takes
// one piece a core.
std::optional<QImage> decodeInPieces(std::span<const std::uint8_t> data, int maxLongEdge, int pieces);

// How many pieces decodeInPieces cuts this stream into, going by its
// headers (what its coded data holds may still have it decoded whole, see
// piecesRedoneWhole()); 1 when one thread decodes it whole.
int pieceCount(std::span<const std::uint8_t> data, int maxLongEdge, int pieces);

// Decodes in pieces, since the process started, that were made by one
// decode of the whole stream instead, as the pieces found in it what libjpeg
// reads in a way of its own, so that it judges such a stream: damage, fill
// bytes in coded data without restart markers, bytes skipped before a
// restart marker, data past the last MCU.
std::uint64_t piecesRedoneWhole();

// Encodes at `quality` (1-100). None when the image is empty or the codec fails.
// A big image is encoded in bands of rows, one thread a core, joined by
// restart markers; it decodes to the very pixels of a one-thread encode.
std::optional<QByteArray> encode(const QImage &image, int quality);

// The same encode in at most `bands` bands; 1 encodes on this thread alone.
std::optional<QByteArray> encodeInBands(const QImage &image, int quality, int bands);

// Scales so the long edge is `longEdge` (aspect kept, each side at least 1),
// with smoothlyScaled.
QImage scaledToLongEdge(const QImage &image, int longEdge);

// Scales to exactly `size` by area averaging: reductions go through
// AreaResampler (RGB32 for opaque images, premultiplied ARGB32 otherwise),
// enlargements through Qt's smooth filter. Null for a null image or size.
QImage smoothlyScaled(const QImage &image, QSize size);

} // namespace quillmere::jpeg
