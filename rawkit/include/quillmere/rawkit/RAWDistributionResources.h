#pragma once

#include "quillmere/rawkit/RAWKitExport.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::rawkit {

// The decoder's licence documents and its source archive, from the library's
// resources (share/quillmere/rawkit beside the library's lib/ folder). The
// archive is handed out only when it matches the SHA-256 digest pinned when
// the library was built.
class QUILLMERE_RAWKIT_EXPORT RAWDistributionResources {
public:
    RAWDistributionResources() = delete;

    struct ResourceError {
        enum class Code {
            missing,    ///< the resources (or this document or archive) are not there
            invalid,    ///< the archive is not the one this build pinned
            fileSystem, ///< the file system refused a read
        };
        Code code = Code::missing;
        std::filesystem::path path; ///< the offending file, where there is one
        int posixCode = 0;          ///< for fileSystem

        std::string message() const;
        friend bool operator==(const ResourceError &, const ResourceError &) = default;
    };

    // The version of the LibRaw the worker links ("0.20.2").
    static const std::string &version();
    // 64 lower-case hexadecimal characters; empty when this build has no
    // source archive (it could not be fetched when the library was built).
    static const std::string &sourceSHA256();
    // Where the decoder project publishes the same version's source.
    static const std::string &sourceDownloadURL();
    // "README.txt", "COPYRIGHT", "LICENSE.CDDL", "COMPONENT-NOTICES.txt".
    static const std::vector<std::string> &documentNames();
    // "LibRaw-<version>.tar.gz" beside the "ThirdParty" folder; absent when
    // there is no such folder or the build has no archive.
    static std::optional<std::filesystem::path> sourceArchivePath();

    // The UTF-8 text of one of documentNames() (exact, case-sensitive name).
    [[nodiscard]] static std::expected<std::string, ResourceError> document(std::string_view name);
    // The archive's bytes, after the size and digest checks.
    [[nodiscard]] static std::expected<std::vector<std::uint8_t>, ResourceError> verifiedSourceArchive();
};

} // namespace quillmere::rawkit
