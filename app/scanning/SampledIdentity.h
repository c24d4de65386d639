#pragma once

#include "scanning/FileScanner.h"
#include "files/SourceFileIdentity.h"

#include <QByteArray>

#include <expected>
#include <filesystem>

namespace quillmere {

// A file's identity taken exactly as FileScanner::sourceIdentity takes it (the
// same checks, reads and errors, in the same order), with the sampled bytes
// kept instead of digested. Two looks at one file compare by their bytes,
// which is what comparing their fingerprints stands for; the digest, the
// dearest part of an identity, is made only when a fingerprint is wanted.
struct SampledIdentity {
    qint64 size = 0;
    FileTime modifiedAt{};
    QByteArray samples; // the size in decimal, "|", then the sampled pieces

    static std::expected<SampledIdentity, FileScanner::IdentityError> take(const std::filesystem::path &file,
                                                                           const std::filesystem::path &root);

    // The identity FileScanner::sourceIdentity would have given.
    SourceFileIdentity identity() const;

    friend bool operator==(const SampledIdentity &, const SampledIdentity &) = default;
};

} // namespace quillmere
