#pragma once

#include "files/CancelToken.h"
#include "files/ProjectServiceError.h"
#include "files/ShootRoot.h"
#include "files/SourceFileIdentity.h"
#include "metadata/XMPError.h"
#include "platform/PosixError.h"
#include "scanning/FileScanner.h"

#include <QString>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <variant>

namespace quillmere {

class CancelToken;

// Star ratings that other programs already stored for a photograph: in its
// XMP sidecar, or in XMP embedded in the photograph or its companion JPEG.
// Only reads, keeps no state, and refuses a rating read while any of those
// files changed underneath it.
namespace RatingImport {

struct Value {
    int rating = 0;           // -1 (reject) to 5
    bool fromSidecar = false; // false: embedded XMP of the photograph or its companion
    friend bool operator==(const Value &, const Value &) = default;
};

// Larger sidecars are refused before they are opened; the read asks for one
// byte more so that a file that grew meanwhile shows itself.
inline constexpr qint64 sidecarByteCap = 1'048'576;

// Cancellation, the identity errors of the file checks, the system's file
// errors and the XMP reader's errors, each passed on unchanged. A file that
// changed while it was read is FileReadError::fileReadUnknown.
using Error = std::variant<OperationCancelled, ProjectServiceError, PosixError, FileReadError, XMPError>;

QString errorMessage(const Error &error);

// The rating to import for a discovered photograph, or none. The sidecar,
// when the scan found one, is the only place looked at (a sidecar without
// xmp:Rating gives 0); otherwise the photograph's embedded XMP, then its
// companion's. The photograph must still be the file the scan fingerprinted.
// Every file is reached beneath the root's descriptor, after the path guard.
// `cancel` may be null. `afterSidecarRead` runs between reading the sidecar
// and looking at it again (for provoking a change at that moment).
[[nodiscard]] std::expected<std::optional<Value>, Error>
existingRating(const DiscoveredFile &file, const ShootRoot &root, const CancelToken *cancel = nullptr,
               const std::function<void()> &afterSidecarRead = {});

// The embedded rating of one image file below root, refused when the file
// changes while it is read. `cancel` may be null.
[[nodiscard]] std::expected<std::optional<int>, Error>
embeddedRating(const std::filesystem::path &path, const ShootRoot &root, const CancelToken *cancel = nullptr);

// The embedded xmp:Rating of an image file below root (reached beneath its
// descriptor, never through a link), when it is a whole number in -1...5;
// none for every failure, cancellation through `cancel` (may be null)
// included. Reads metadata only.
std::optional<int> parseXMPRating(const std::filesystem::path &path, const ShootRoot &root,
                                  const CancelToken *cancel = nullptr);

// Whether the first bytes of an image file (fileSize long) settle that it
// holds no embedded XMP, so that nothing more of it need be read for a
// rating: a JPEG whose segments up to its first scan all lie in them, with
// no APP1 segment but EXIF and no Photoshop block, or a classic TIFF whose
// first directory lies in them and lists no XMP packet. False whenever they
// do not tell.
bool headHoldsNoXMP(std::span<const std::uint8_t> head, std::uint64_t fileSize);

// The rating a text of embedded XMP holds: surrounding white space ignored,
// an optional sign and decimal digits only, within -1...5.
std::optional<int> parseRatingText(const QString &text);

} // namespace RatingImport

} // namespace quillmere
