#pragma once

#include "files/ShootRoot.h"
#include "files/SourceFileIdentity.h"
#include "scanning/FileScanner.h"

#include <QByteArray>

#include <expected>
#include <filesystem>

namespace quillmere {

// A file's identity taken as readSourceIdentity takes it (the same
// checks, reads and errors, in the same order), with the sampled bytes kept
// instead of digested. Two looks at one file compare by their bytes, which is
// what comparing their fingerprints stands for; the digest, the dearest part
// of an identity, is made only when a fingerprint is wanted.
struct SampledIdentity {
    qint64 size = 0;
    FileTime modifiedAt{};
    QByteArray samples; // the size in decimal, "|", then the sampled pieces

    // `file` is below root (absolute, or relative to it). The path guard
    // comes first; the file is then looked at and read beneath the root's
    // descriptor, so a folder on the way exchanged for a link after the
    // guard fails the look instead of leading out of the shoot. Errors name
    // `file` (joined to the root when relative).
    [[nodiscard]] static std::expected<SampledIdentity, SourceIdentityError> take(const std::filesystem::path &file,
                                                                                  const ShootRoot &root);

    // The identity readSourceIdentity would have given.
    SourceFileIdentity identity() const;

    friend bool operator==(const SampledIdentity &, const SampledIdentity &) = default;
};

} // namespace quillmere
