#pragma once

// Opening only JPEG files that are whole and within the pixel limits,
// checking them, and writing JPEGs so that a reader never sees half a file.

#include "files/ShootRoot.h"
#include "imaging/ImageSource.h"

#include <QImage>
#include <QString>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>
#include <variant>

namespace quillmere {

struct ImageProcessorError {
    enum class Code { sourceUnavailable, writeFailed, noImageAtIndex, thumbnailFailed };

    Code code = Code::sourceUnavailable;
    std::filesystem::path path; // sourceUnavailable, writeFailed
    QString detail;             // writeFailed: what went wrong

    static ImageProcessorError sourceUnavailable(std::filesystem::path path);
    static ImageProcessorError writeFailed(std::filesystem::path path, QString message);
    static ImageProcessorError noImageAtIndex();
    static ImageProcessorError thumbnailFailed();

    QString message() const;
    bool operator==(const ImageProcessorError &) const = default;
};

// The destination's folder could not be created: the system's own error,
// passed on as it came.
struct FolderCreationError {
    std::filesystem::path path;
    std::error_code code;

    QString message() const;
    bool operator==(const FolderCreationError &) const = default;
};

using WriteJPEGError = std::variant<FolderCreationError, ImageProcessorError>;
QString message(const WriteJPEGError &error);

namespace JPEGFiles {

// A source for a JPEG file that is a regular file (not a symbolic link), at
// least 2 bytes long, ends in 0xFF 0xD9, is a JPEG by its content, is whole
// and is within the pixel limits; none otherwise. Nothing is decoded.
// `cancel` is the source's, as ImageSource::create takes it.
std::optional<ImageSource> openVerifiedJPEG(const std::filesystem::path &path, const CancelToken *cancel = nullptr);

// True when the last two of `fileSize` bytes are 0xFF 0xD9.
bool hasJPEGEndMarker(const std::filesystem::path &path, std::int64_t fileSize);

// Writes through a hidden temporary sibling that then replaces or moves into
// the destination: the destination holds its old content or the whole new
// JPEG, never part of one. Quality in percent, limited to 0-100.
[[nodiscard]] std::expected<void, WriteJPEGError> writeJPEG(const QImage &image,
                                                            const std::filesystem::path &destination, int quality);

// True when the file passes openVerifiedJPEG and its whole stream decodes.
bool verifyJPEG(const std::filesystem::path &path);

// The same three for a file below a shoot: it is reached beneath the root's
// descriptor, never through a link in any component, and every read (the
// source's included) is of the file so reached, whatever is renamed meanwhile.
std::optional<ImageSource> openVerifiedJPEG(const ShootRoot &root, const std::filesystem::path &file,
                                            const CancelToken *cancel = nullptr);
bool verifyJPEG(const ShootRoot &root, const std::filesystem::path &file);
// Missing folders are made beneath the root; the temporary is created
// exclusively in the destination's folder as found beneath it and renamed
// into place on that folder's descriptor.
[[nodiscard]] std::expected<void, WriteJPEGError> writeJPEG(const QImage &image, const ShootRoot &root,
                                                            const std::filesystem::path &destination, int quality);

// A source for a regular file below a shoot, reached as above; none when it
// cannot be opened so or is not a regular file.
std::optional<ImageSource> openSource(const ShootRoot &root, const std::filesystem::path &file,
                                      const CancelToken *cancel = nullptr);

} // namespace JPEGFiles

} // namespace quillmere
