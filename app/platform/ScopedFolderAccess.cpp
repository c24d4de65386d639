/*
 * Ties access to a folder to an object's lifetime: the constructor starts it, and stop() or the
 * destructor ends it. fromBookmark() resolves a stored reference through FolderBookmark, starts
 * access and hands the object over only if the folder is still the expected one. A mutex guards
 * the active flag.
 */
#include "platform/ScopedFolderAccess.h"

#include "platform/FolderBookmark.h"
#include "platform/PathForms.h"

namespace quillmere {

namespace {

// Linux has no per-folder grant to request or give back.
bool startAccessing(const std::filesystem::path &)
{
    return true;
}
void stopAccessing(const std::filesystem::path &) {}

} // namespace

QString ScopedFolderAccess::Failure::message() const
{
    return QString::fromUtf8("Folder permission needs renewing. Use Open a shoot… to select it again, "
                             "or Storage Manager → Locate. Your ratings and files have not been changed.");
}

// m_url is declared before m_active and so is filled first; startAccessing has to read the member,
// as the parameter has been moved from.
ScopedFolderAccess::ScopedFolderAccess(std::filesystem::path url)
    : m_url(std::move(url)), m_active(startAccessing(m_url))
{
}

ScopedFolderAccess::~ScopedFolderAccess()
{
    stop();
}

void ScopedFolderAccess::stop()
{
    std::lock_guard guard(m_lock);
    // Clearing the flag under the lock lets just one caller reach stopAccessing, even when the
    // destructor follows an explicit stop().
    if (m_active) {
        stopAccessing(m_url);
        m_active = false;
    }
}

bool ScopedFolderAccess::isActive() const
{
    std::lock_guard guard(m_lock);
    return m_active;
}

std::expected<std::unique_ptr<ScopedFolderAccess>, ScopedFolderAccess::BookmarkError>
ScopedFolderAccess::fromBookmark(const std::optional<QByteArray> &bookmark, const std::filesystem::path &expectedPath)
{
    if (!bookmark)
        return std::unexpected(Failure::reselect());
    auto resolved = FolderBookmark::resolve(*bookmark);
    if (!resolved)
        return std::unexpected(resolved.error());

    // Access starts before the checks, so both refusals below stop it again.
    auto access = std::make_unique<ScopedFolderAccess>(resolved->path);
    if (resolved->isStale) {
        access->stop();
        return std::unexpected(Failure::reselect());
    }
    if (resolvingSymlinksInPath(standardizedPath(access->url())).native() != expectedPath.native()) {
        access->stop();
        return std::unexpected(Failure::reselect());
    }
    return access;
}

} // namespace quillmere
