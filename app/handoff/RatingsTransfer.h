#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/ImageRecord.h"
#include "catalogue/ProjectRecord.h"
#include "catalogue/RatingRecord.h"
#include "files/CancelToken.h"
#include "platform/PosixError.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quillmere {

class AppDatabase;
class CatalogueConnection;

// The star ratings of the open shoot as one JSON document the Lightroom
// plug-in applies and checks. A built document is complete and verified: any
// doubt about one photograph refuses the whole build, never a shorter one.
namespace RatingsTransfer {

inline constexpr char formatIdentifier[] = "com.quillmere.ratings";
inline constexpr std::int64_t formatVersion = 1;
inline constexpr std::size_t entryLimit = 20'000;
inline constexpr qsizetype encodedByteLimit = 16 * 1024 * 1024;
inline constexpr std::size_t pathByteLimit = 4'096;

// One exported photograph, with its identity on disk at export time.
struct Entry {
    std::string imageID;
    std::string relativePath;
    std::int64_t rating = 0;
    std::int64_t fileSize = 0;
    double modifiedAt = 0; // seconds since 2001-01-01 00:00:00 UTC
    std::string fingerprint;

    friend bool operator==(const Entry &, const Entry &) = default;
};

struct Document {
    std::string format = formatIdentifier;
    std::int64_t version = formatVersion;
    std::string exportID; // upper-case UUID
    std::string projectID;
    std::string rootPath;
    double createdAt = 0; // seconds since 2001-01-01 00:00:00 UTC
    bool includesReviewedZeroStars = false;
    std::vector<Entry> entries; // ascending relative path
};

// Every refusal of the transfer, in the words the page shows.
struct Failure {
    QString text;

    QString message() const { return text; }
    friend bool operator==(const Failure &, const Failure &) = default;
};

// A stored document (or receipt) that is not JSON of the expected shape.
struct DecodingError {
    QString detail;

    QString message() const;
    friend bool operator==(const DecodingError &, const DecodingError &) = default;
};

using BuildError = std::variant<Failure, OperationCancelled, AppDatabaseError>;

// Candidate rows, in ascending relative path.
using Candidates = std::vector<std::pair<ImageRecord, RatingRecord>>;

// Builds the document from one read of the catalogue, re-reading each
// photograph's identity below root and checking in a second read that no
// exported row changed meanwhile. Synchronous; for a background job. Writes
// nothing anywhere.
[[nodiscard]] std::expected<Document, BuildError> build(const ProjectRecord &project, const std::filesystem::path &root,
                                                        AppDatabase &database, bool includeZeros,
                                                        const CancelToken &cancel);

// The rated photographs of the project (and, when asked, the zero-star ones
// with a review time), inside one catalogue read.
[[nodiscard]] std::expected<Candidates, AppDatabaseError> fetchRows(CatalogueConnection &db,
                                                                    const ProjectRecord &project, bool includeZeros);

// Fails when any pair is no longer stored exactly as it was read.
[[nodiscard]] std::expected<void, std::variant<Failure, AppDatabaseError>> verifyUnchanged(CatalogueConnection &db,
                                                                                           const Candidates &rows);

// Pretty-printed JSON, keys sorted, "/" unescaped; refused above 16 MiB.
[[nodiscard]] std::expected<QByteArray, Failure> encode(const Document &document);

// Reads a document back: every key present with its JSON type, integers
// where integers belong; unknown keys are ignored, nothing else is checked.
[[nodiscard]] std::expected<Document, DecodingError> decode(const QByteArray &bytes);

// The checks the plug-in makes of a decoded document before it touches a
// single star, the same ones: none when it would take the document, else
// what it would refuse it for.
std::optional<QString> refusalByThePlugIn(const Document &document);

// Not empty, at most 4,096 UTF-8 bytes, relative, free of "\", ":" and ASCII
// controls, and no empty, "." or ".." component.
bool isSafeRelativePath(const QString &path);
bool isSafeRelativePath(const std::string &path);

} // namespace RatingsTransfer

// Whether the text holds a scalar below U+0020 or U+007F.
bool containsASCIIControl(const QString &text);

} // namespace quillmere
