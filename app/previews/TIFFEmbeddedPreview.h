#pragma once

// Finds the JPEG renderings that TIFF-based RAW files carry in their image
// file directories, by walking the TIFF structure with small bounded reads
// (the sensor data are never touched), and decodes the largest usable one,
// upright, at the size asked for. Every failure is "no image".

#include "files/ShootRoot.h"
#include "imaging/TIFFReader.h"

#include <QImage>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

namespace quillmere {

class CancelToken;

namespace TIFFEmbeddedPreview {

// Bounds of one call.
inline constexpr std::uint64_t maxReadBytes = 33'554'432;        // any single read
inline constexpr std::uint64_t candidateReadBudget = 67'108'864; // all candidate bytes of one call
inline constexpr int maxVisitedIFDs = 32;
inline constexpr int maxQueuedIFDs = 32;
inline constexpr std::uint32_t maxEntriesPerIFD = 1024;
inline constexpr std::uint32_t maxSubIFDValues = 32;
inline constexpr std::int64_t minJPEGLength = 4;

// Polled once before the walk, once per directory, once per candidate and
// once at the end; must be safe to call from the calling thread.
using CancellationTest = std::function<bool()>;

// The upright decode of the embedded JPEG with the most pixels, at most
// `maxPixelSize` on its long edge, of `file` below `root`, reached beneath
// it. `orientation` is used for JPEGs whose directories carry none. A
// symbolic link on the way or a non-regular file gives nothing.
std::optional<QImage> largestImage(const ShootRoot &root, const std::filesystem::path &file, int maxPixelSize,
                                   std::optional<int> orientation, const CancellationTest &isCancelled = {});
std::optional<QImage> largestImage(const ShootRoot &root, const std::filesystem::path &file, int maxPixelSize,
                                   std::optional<int> orientation, const CancelToken &cancelToken);

// An unsigned integer of `width` (2 or 4) bytes at `position`.
using tiff::readInteger;

// One JPEG's bytes decoded at most `maxPixelSize` on its long edge and turned
// upright by `orientation`, else by the JPEG's own EXIF orientation.
std::optional<QImage> decodeJPEG(std::span<const std::uint8_t> bytes, int maxPixelSize, std::optional<int> orientation);

} // namespace TIFFEmbeddedPreview

} // namespace quillmere
