#pragma once

#include "platform/PosixError.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// folder + "/" + name, without doubling a "/" that folder ends with.
std::string joinPath(const std::string &folder, std::string_view name);

// One entry of a listed folder.
struct FolderEntry {
    std::string name;
    unsigned char type = DT_UNKNOWN; // as the listing gave it; DT_UNKNOWN when it did not say
};

// A folder open for reading with its entries, listed once, in name order, so
// that a walk of the same tree always meets them in the same order.
class ListedFolder {
public:
    // Lists the folder open at fd, which it takes over (and closes on failure).
    // path names it in errors; relative is its place below the walked folder.
    [[nodiscard]] static std::expected<ListedFolder, PosixError> list(int fd, std::string path,
                                                                      std::string relative = {});

    ListedFolder(ListedFolder &&other) noexcept;
    ListedFolder &operator=(ListedFolder &&) = delete;
    ListedFolder(const ListedFolder &) = delete;
    ~ListedFolder();

    int fd() const { return ::dirfd(m_dir); }
    const std::string &path() const { return m_path; }
    // Below the walked folder, "/"-separated; "" for that folder itself.
    const std::string &relative() const { return m_relative; }
    const std::vector<FolderEntry> &entries() const { return m_entries; }

private:
    ListedFolder() = default;

    DIR *m_dir = nullptr;
    std::string m_path;
    std::string m_relative;
    std::vector<FolderEntry> m_entries;
};

// Walks a folder tree depth first, in name order, without following a link:
// every folder below the first is opened with O_NOFOLLOW from its parent's
// descriptor, so nothing reached through a link is ever listed. When the walk
// reads each entry's status, a folder is also checked to be the one that was
// looked at, so nothing swapped in between the look and the descent leads the
// walk elsewhere. It only reads.
class NoFollowWalk {
public:
    enum class Step { next, descend, stop };

    struct Entry {
        const ListedFolder &folder;
        std::size_t index; // in folder.entries()
        const FolderEntry &entry;
        const struct stat *status; // its own status (no link followed), when read and readable
        int statusErrno;           // why status is missing, when it was to be read

        std::string path() const { return joinPath(folder.path(), entry.name); }
    };

    struct Visitor {
        // Each entry, in order; descend enters a folder (with statuses read,
        // only one whose status says it is a folder). Required.
        std::function<Step(const Entry &)> visit;
        // A folder listed, before its first entry; the walked folder too.
        std::function<void(const ListedFolder &)> entered;
        // Every entered folder is left, also when the walk stops, before its
        // descriptor closes.
        std::function<void(const ListedFolder &)> left;
        // A folder that could not be opened or listed, with the errno; true
        // stops the walk. Unset: the walk goes on.
        std::function<bool(const std::string &path, int errnoValue)> failed;
    };

    // readsStatus: every entry's status is read for the visitor.
    explicit NoFollowWalk(Visitor visitor, bool readsStatus = false);

    // Walks the open folder fd, which stays the caller's; path names it. A
    // folder that cannot be listed, this one included, goes to failed.
    void run(int fd, std::string path);
    // Opens folder with O_NOFOLLOW first; false when it cannot be opened as a
    // folder (a link in its last place included).
    bool run(const std::filesystem::path &folder);

private:
    struct Frame;

    void fail(const std::string &path, int errnoValue);
    void descend(std::vector<Frame> &stack, const Entry &entry, const struct stat *seen);
    void enter(std::vector<Frame> &stack, ListedFolder folder);
    void leave(std::vector<Frame> &stack);

    Visitor m_visitor;
    bool m_readsStatus;
    bool m_stopped = false;
};

} // namespace quillmere
