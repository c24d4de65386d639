#pragma once

#include "catalogue/OriginalJPEGSource.h"
#include "files/ProjectServiceError.h"
#include "files/SourceFileIdentity.h"
#include "imaging/RAWExtensions.h"
#include "platform/PosixError.h"

#include <QSet>
#include <QString>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quillmere {

class CancelToken;

// One photograph found by a folder scan: a RAW file (with its companion JPEG
// and sidecar, when found) or a JPEG that has no RAW file.
struct DiscoveredFile {
    std::filesystem::path sourcePath; // standardised
    QString relativePath;             // below the standardised root, "/"-separated
    QString filename;
    QString fileExtension; // lower-cased
    qint64 fileSize = 0;
    FileTime modifiedAt{};
    QString hashShort;
    bool hasXMPSidecar = false;
    std::optional<std::filesystem::path> xmpSidecarPath;
    std::optional<std::filesystem::path> jpegCompanionPath;
    // The first bytes the fingerprint read settle that the file holds no
    // embedded XMP (RatingImport::headHoldsNoXMP), so a rating import need
    // not open it again.
    bool headShowsNoXMP = false;

    friend bool operator==(const DiscoveredFile &, const DiscoveredFile &) = default;
};

// A problem with one folder or file that did not stop the walk.
struct ScanIssue {
    // Who reported it: only the walk's own issues mean that the walk may
    // have missed files (and so marked nothing missing). A skipped item was
    // seen and left out on purpose: a name that is not valid UTF-8 cannot be
    // held as catalogue text, so neither it nor anything below it is listed.
    enum class Kind { walk, ratingImport, skipped };

    QString path; // absolute
    QString message;
    Kind kind = Kind::walk;

    // Identifies an issue in lists: path, NUL, message.
    QString key() const { return path + QChar(u'\0') + message; }
    friend bool operator==(const ScanIssue &, const ScanIssue &) = default;
};

struct ScanResult {
    std::vector<DiscoveredFile> files; // RAW files in walk order, then JPEG-only files by path
    qint64 existingXMPCount = 0;
    qint64 unsupportedCount = 0;
    qint64 jpegCompanionCount = 0;
    qint64 foldersScanned = 0;
    qint64 skippedHiddenCount = 0;
    qint64 totalBytes = 0; // saturates instead of overflowing
    std::vector<ScanIssue> issues;

    // The JPEG-only photographs of files, in order.
    std::vector<DiscoveredFile> jpegFiles() const;
    // True when no issue says the walk may have missed files (skipped items
    // were seen): only then is a file it did not list known to be gone.
    bool sawEverything() const;
};

// The errors that end a walk.
struct FileScannerError {
    enum class Code { rootDoesNotExist, notADirectory, rootIsSymbolicLink, cancelled };
    Code code = Code::cancelled;
    std::filesystem::path root; // all but cancelled

    static FileScannerError rootDoesNotExist(std::filesystem::path root)
    {
        return {Code::rootDoesNotExist, std::move(root)};
    }
    static FileScannerError notADirectory(std::filesystem::path root) { return {Code::notADirectory, std::move(root)}; }
    // The shoot folder itself is a link: it is refused rather than followed,
    // since the walk reaches nothing through a link.
    static FileScannerError rootIsSymbolicLink(std::filesystem::path root)
    {
        return {Code::rootIsSymbolicLink, std::move(root)};
    }
    static FileScannerError cancelled() { return {Code::cancelled, {}}; }

    QString message() const;
    friend bool operator==(const FileScannerError &, const FileScannerError &) = default;
};

// Pairing key (standardised parent folder, "|", name without its last
// extension) to the sidecars with that key, in the order they were found.
using SidecarIndex = std::unordered_map<std::string, std::vector<std::filesystem::path>>;

class FileScanner {
public:
    // Called on the walking thread with a display name (the folder entered or
    // the file found) and the number of photographs found so far.
    using Progress = std::function<void(const QString &name, qint64 found)>;
    // Called on the walking thread as the walk enters a folder, before that
    // folder's progress call, with the number of folders entered so far.
    using FolderCount = std::function<void(qint64 foldersScanned)>;
    // Asked before each item; true ends the walk with cancelled.
    using CancelCheck = std::function<bool()>;

    // Walks the shoot folder without following links: a root that is a link
    // is refused; hidden items, working folders, names that are not valid
    // UTF-8 and anything reached through a link are skipped; RAW files and
    // JPEGs without a RAW file are fingerprinted; JPEGs are paired with the
    // RAW file of the same base name unless their root-relative path is in
    // excludedCompanionPaths. Only reads. Per-item problems become issues.
    [[nodiscard]] static std::expected<ScanResult, FileScannerError> scan(const std::filesystem::path &root,
                                                                          const QSet<QString> &excludedCompanionPaths,
                                                                          const Progress &progress = {},
                                                                          const CancelCheck &isCancelled = {});
    // The same walk, stopped through a service's cancel token.
    [[nodiscard]] static std::expected<ScanResult, FileScannerError> scan(const std::filesystem::path &root,
                                                                          const QSet<QString> &excludedCompanionPaths,
                                                                          const Progress &progress,
                                                                          const CancelToken &cancelToken);

    // The pairing key of a file: its standardised parent folder, "|", its name
    // without the last extension. Case-sensitive.
    static std::string pairingKey(const std::filesystem::path &file);

    // The sidecar of source in index: base.xmp, base.ext.xmp, base.XMP,
    // base.ext.XMP, then any other spelling found; none when there is none.
    static std::optional<std::filesystem::path> indexedSidecar(const std::filesystem::path &source,
                                                               const SidecarIndex &index);
    // An index of the sidecars in the folders of sources (one listing each,
    // hidden items and names that are not valid UTF-8 skipped; folders that
    // cannot be listed, or are links, ignored).
    static SidecarIndex sidecarIndex(const std::vector<std::filesystem::path> &sources);
    // The sidecar to read or create for source: an existing file under one of
    // the four wanted names, else one found in index, else base.xmp.
    static std::filesystem::path sidecarPath(const std::filesystem::path &source, const SidecarIndex &index);
};

} // namespace quillmere
