#pragma once

#include "platform/PosixError.h"

#include <QByteArray>
#include <QString>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace quillmere {

// Keeps the permission to work in a folder the user chose, from creation until
// it is stopped once. Linux grants folder access without asking, so starting
// and stopping always succeed; the object still records whether access is
// running and stops it exactly once, so code that holds it behaves the same
// wherever access has to be requested.
class ScopedFolderAccess {
public:
    struct Failure {
        enum class Code { reselect };
        Code code = Code::reselect;

        static Failure reselect() { return Failure{Code::reselect}; }
        QString message() const;
        friend bool operator==(const Failure &, const Failure &) = default;
    };

    // Errors of starting access from a stored folder reference: reselect, or the
    // system's error when the reference cannot be read back at all.
    using BookmarkError = std::variant<Failure, PosixError>;

    // Starts access to url; a refusal is not an error, it only leaves nothing to stop.
    explicit ScopedFolderAccess(std::filesystem::path url);
    ~ScopedFolderAccess();
    ScopedFolderAccess(const ScopedFolderAccess &) = delete;
    ScopedFolderAccess &operator=(const ScopedFolderAccess &) = delete;

    // Access from a stored folder reference (see FolderBookmark) that must still
    // lead to expectedPath, compared as bytes after standardising the resolved
    // folder and resolving its links. An absent or stale reference, or one now
    // leading elsewhere, is reselect with access already stopped again.
    [[nodiscard]] static std::expected<std::unique_ptr<ScopedFolderAccess>, BookmarkError>
    fromBookmark(const std::optional<QByteArray> &bookmark, const std::filesystem::path &expectedPath);

    // Stops access if it is running; later calls do nothing. Safe from any thread.
    void stop();

    const std::filesystem::path &url() const { return m_url; }
    bool isActive() const;

private:
    std::filesystem::path m_url;
    mutable std::mutex m_lock;
    bool m_active = false;
};

} // namespace quillmere
