#pragma once

#include "platform/PosixError.h"

#include <QByteArrayView>
#include <QString>

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

namespace quillmere {

// Publishes a new file under a name without ever replacing or truncating a file
// already there, with its contents on disk before the name appears. The
// contents go to a temporary sibling first, which is then published by an
// exclusive rename, else a hard link, else the target is created exclusively,
// written and read back. Every step works relative to one open descriptor of
// the folder. An existing target gives EEXIST.
namespace ExclusiveFileWriter {

// The system calls the writer publishes through, replaceable so that each
// step's failure can be produced on demand. Each reports failure the system's
// way: a negative result with the reason in errno.
struct Operations {
    // renameat2(RENAME_NOREPLACE) in one folder by default.
    std::function<int(int folder, const char *source, const char *destination)> renameExclusive;
    // linkat in one folder, not following a link, by default.
    std::function<int(int folder, const char *source, const char *destination)> link;
    // write(2) by default; used only when the target is written directly.
    std::function<ssize_t(int fd, const void *bytes, size_t count)> write;
    // fsync(2) by default; used only when the target is written directly.
    std::function<int(int fd)> synchronize;

    static Operations defaults();
};

// The target was created directly but could not be finished: it exists and may
// be incomplete; the temporary file beside it holds the complete contents.
// Neither is removed.
struct IncompleteCreation {
    std::filesystem::path target;
    std::filesystem::path recovery;
    QString reason;

    QString message() const;
    friend bool operator==(const IncompleteCreation &, const IncompleteCreation &) = default;
};

using Error = std::variant<PosixError, IncompleteCreation>;

[[nodiscard]] std::expected<void, Error> create(QByteArrayView contents, const std::filesystem::path &target,
                                                const Operations &operations = Operations::defaults());

// The same in a folder already held open (one found beneath a shoot's root,
// say), so that no rename of a folder on the way can redirect the file. name
// is a plain entry name; target is the path that errors and messages show.
[[nodiscard]] std::expected<void, Error> createAt(QByteArrayView contents, int folder, const std::string &name,
                                                  const std::filesystem::path &target,
                                                  const Operations &operations = Operations::defaults());

} // namespace ExclusiveFileWriter

} // namespace quillmere
