#pragma once

#include "files/ProjectServiceError.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <expected>
#include <filesystem>

namespace quillmere {

// Identifiers and generated file names are SHA-256 digests in lower-case hex.
// They are stored in catalogues and used as file names, so their exact form
// (separator, case, length) is part of the file formats.

// The 32 bytes of a finished SHA-256 digest as 64 lower-case hex digits.
QString digestHex(QByteArrayView digest);
// The first 32 hex digits of SHA-256 over data: the file fingerprint.
QString shortHash(QByteArrayView data);
// SHA-256 over the UTF-8 of a, "|", b: the image identifier (project id, relative path).
QString pairHash(const QString &a, const QString &b);
// The first 32 hex digits of pairHash(a, b).
QString shortPairHash(const QString &a, const QString &b);
// The scalar itself when it is 0-9, A-Z, a-z, "-", "." or "_", otherwise "_".
QString safeFileNameCharacter(char32_t scalar);
// The source file's own name made safe for a generated file name: extension
// removed, at most 96 scalars, each made safe, dots trimmed from both ends,
// "image" when nothing is left.
QString sanitizedFileStem(const std::filesystem::path &sourcePath);

// The generated preview file <folder>/<shortPairHash(a, b)>_<sanitized name>.jpg,
// refused by the path guard when it would lie outside root or be reached
// through a symbolic link below root.
[[nodiscard]] std::expected<std::filesystem::path, ProjectServiceError>
previewFilePath(const std::filesystem::path &folder, const std::filesystem::path &root, const QString &a,
                const QString &b, const std::filesystem::path &sourcePath);

// The cached focus crop of a photograph: <root>/.Quillmere/previews/focus-crops/
// <shortPairHash(projectID, relativePath)>_<sanitized name>.jpg, or the same
// digest with "_image.jpg" when the path guard refuses that name. Only names
// the file; whoever writes or removes it checks it again.
std::filesystem::path focusCropFilePath(const std::filesystem::path &root, const QString &projectID,
                                        const QString &relativePath, const std::filesystem::path &filename);

} // namespace quillmere
