#pragma once

#include "platform/PosixError.h"
#include "projects/ProjectServiceError.h"
#include "scanning/SourceFileIdentity.h"

#include <QSet>
#include <QString>

#include <expected>
#include <filesystem>
#include <functional>
#include <variant>

namespace quillmere {

// Lower-case file extensions without the dot; test a lower-cased extension.
const QSet<QString> &supportedRAWExtensions();
const QSet<QString> &supportedJPEGExtensions();

class FileScanner {
public:
    using IdentityError = std::variant<ProjectServiceError, PosixError, FileReadError>;

    // Reads the identity of a regular file below root now. Refuses files
    // outside root or reached through a link (the path guard's errors); a file
    // that is not regular fails with fileReadInvalidFileName, one that changes
    // while it is sampled with fileReadUnknown; open and read failures are the
    // system's. Reads at most three 64 KiB samples, so it is cheap on any size.
    static std::expected<SourceFileIdentity, IdentityError> sourceIdentity(const std::filesystem::path &file,
                                                                           const std::filesystem::path &root);

    // The same, calling betweenLooks after the samples are read and before the
    // file is looked at again, so a change at that moment can be provoked.
    static std::expected<SourceFileIdentity, IdentityError>
    sourceIdentity(const std::filesystem::path &file, const std::filesystem::path &root,
                   const std::function<void()> &betweenLooks);
};

} // namespace quillmere
