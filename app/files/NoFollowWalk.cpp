/*
 * Walks a folder tree with an explicit stack of listed folders and reports to the visitor's
 * callbacks. run lists the first folder and enters it; the loop then takes the next entry of the
 * top frame, asks visit, and may descend, which pushes a child frame that is finished before its
 * parent goes on. Once m_stopped is set, the loop only pops frames through leave, so stopping
 * still unwinds the whole stack.
 */
#include "files/NoFollowWalk.h"

#include "platform/FileDescriptor.h"

#include <fcntl.h>

#include <algorithm>
#include <utility>

namespace quillmere {

// "/p" and "a" give "/p/a", "/" and "a" give "/a"; an empty folder also gives "/a".
std::string joinPath(const std::string &folder, std::string_view name)
{
    std::string joined = folder;
    if (joined.empty() || joined.back() != '/')
        joined += '/';
    joined += name;
    return joined;
}

std::expected<ListedFolder, PosixError> ListedFolder::list(int fd, std::string path, std::string relative)
{
    ListedFolder folder;
    folder.m_path = std::move(path);
    folder.m_relative = std::move(relative);
    folder.m_dir = ::fdopendir(fd);
    if (!folder.m_dir) {
        const PosixError error = PosixError::current(folder.m_path);
        ::close(fd);
        return std::unexpected(error);
    }
    for (;;) {
        errno = 0;
        const dirent *item = ::readdir(folder.m_dir);
        if (!item) {
            if (errno != 0)
                return std::unexpected(PosixError::current(folder.m_path));
            break;
        }
        const std::string_view name(item->d_name);
        if (name == "." || name == "..")
            continue;
        folder.m_entries.push_back(FolderEntry{std::string(name), item->d_type});
    }
    // Names compare by bytes, whatever the locale: "10" comes before "9" and "B" before "a".
    std::sort(folder.m_entries.begin(), folder.m_entries.end(),
              [](const FolderEntry &a, const FolderEntry &b) { return a.name < b.name; });
    return folder;
}

// other.m_dir is nulled so that its destructor does not close the stream the new object now owns;
// a growing stack moves its frames this way.
ListedFolder::ListedFolder(ListedFolder &&other) noexcept
    : m_dir(std::exchange(other.m_dir, nullptr)), m_path(std::move(other.m_path)),
      m_relative(std::move(other.m_relative)), m_entries(std::move(other.m_entries))
{
}

ListedFolder::~ListedFolder()
{
    if (m_dir)
        ::closedir(m_dir);
}

struct NoFollowWalk::Frame {
    ListedFolder folder;
    std::size_t next = 0;
};

NoFollowWalk::NoFollowWalk(Visitor visitor, bool readsStatus)
    : m_visitor(std::move(visitor)), m_readsStatus(readsStatus)
{
}

bool NoFollowWalk::run(const std::filesystem::path &folder)
{
    const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return false;
    run(fd.get(), folder.native());
    return true;
}

void NoFollowWalk::run(int fd, std::string path)
{
    m_stopped = false;
    // list takes over the descriptor it is given, so it gets a duplicate and the caller's stays
    // open.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        fail(path, errno);
        return;
    }
    auto first = ListedFolder::list(own, std::move(path));
    if (!first) {
        fail(first.error().path.native(), first.error().code);
        return;
    }
    // Iterative, so that a deep tree costs memory, not stack.
    std::vector<Frame> stack;
    enter(stack, std::move(*first));
    while (!stack.empty()) {
        Frame &frame = stack.back();
        if (m_stopped || frame.next == frame.folder.entries().size()) {
            leave(stack);
            continue;
        }
        // Advanced before visit, so that after a descent the parent goes on with the following
        // entry.
        const std::size_t index = frame.next++;
        const FolderEntry &item = frame.folder.entries()[index];
        struct stat status {};
        bool haveStatus = false;
        int statusErrno = 0;
        if (m_readsStatus) {
            haveStatus = ::fstatat(frame.folder.fd(), item.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
            statusErrno = haveStatus ? 0 : errno;
        }
        // entry holds references into the frame and a pointer to the local status, so a visitor
        // may use it only during the call.
        const Entry entry{frame.folder, index, item, haveStatus ? &status : nullptr, statusErrno};
        const Step step = m_visitor.visit(entry);
        if (step == Step::stop)
            m_stopped = true;
        else if (step == Step::descend && (!m_readsStatus || (haveStatus && S_ISDIR(status.st_mode))))
            descend(stack, entry, haveStatus ? &status : nullptr); // frame may move from here on
    }
}

void NoFollowWalk::fail(const std::string &path, int errnoValue)
{
    if (m_visitor.failed && m_visitor.failed(path, errnoValue))
        m_stopped = true;
}

void NoFollowWalk::descend(std::vector<Frame> &stack, const Entry &entry, const struct stat *seen)
{
    const std::string path = entry.path();
    FileDescriptor child(
        ::openat(entry.folder.fd(), entry.entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) {
        fail(path, errno);
        return;
    }
    if (seen) {
        struct stat opened {};
        if (::fstat(child.get(), &opened) != 0) {
            fail(path, errno);
            return;
        }
        // The name may have been exchanged between fstatat and openat; a different device or inode
        // goes to failed as ESTALE and is not listed.
        if (opened.st_dev != seen->st_dev || opened.st_ino != seen->st_ino) {
            fail(path, ESTALE);
            return;
        }
    }
    // For "b" in "a" this gives "a/b"; directly below the walked folder, whose relative path is
    // empty, just "b".
    const std::string &parent = entry.folder.relative();
    std::string relative = parent.empty() ? entry.entry.name : parent + '/' + entry.entry.name;
    // release hands the descriptor to list, which closes it on failure too, so child must not keep
    // it.
    auto listed = ListedFolder::list(child.release(), path, std::move(relative));
    if (!listed) {
        fail(path, listed.error().code);
        return;
    }
    enter(stack, std::move(*listed));
}

void NoFollowWalk::enter(std::vector<Frame> &stack, ListedFolder folder)
{
    // Pushing may move the frames, so the entry that descend was given must not be used after
    // this. entered comes after the push and so sees the folder in its place on the stack.
    stack.push_back(Frame{std::move(folder)});
    if (m_visitor.entered)
        m_visitor.entered(stack.back().folder);
}

void NoFollowWalk::leave(std::vector<Frame> &stack)
{
    if (m_visitor.left)
        m_visitor.left(stack.back().folder);
    stack.pop_back();
}

} // namespace quillmere
