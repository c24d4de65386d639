// Where a photograph's original is, and whether it is still in the shoot.

#include "culling/CullController.h"

#include "culling/CullHost.h"
#include "files/ShootRoot.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

namespace quillmere {

// ---- Originals in the shoot ------------------------------------------------

std::optional<OriginalJPEGSource> CullController::originalJPEGSource(const ImageRecord &image) const
{
    if (!m_appState)
        return std::nullopt;
    std::optional<std::filesystem::path> root = m_appState->rootPath();
    if (!root)
        return std::nullopt;
    return image.originalJPEGSource(*root);
}

bool CullController::originalIsGone(const ImageRecord &image) const
{
    if (!m_appState || !m_appState->rootPath() || image.relativePath.empty())
        return false;
    auto root = ShootRoot::open(*m_appState->rootPath());
    if (!root)
        return false;
    struct stat status {};
    return ::fstatat(root->fd(), image.relativePath.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0
        && (errno == ENOENT || errno == ENOTDIR);
}

QString CullController::originalGoneMessage(const ImageRecord &image)
{
    return QString::fromStdString(image.filename)
        + QStringLiteral(" is no longer in the shoot folder: its original was moved or deleted. Quillmere keeps its "
                         "preview and rating; scan the shoot again once you have found it or let it go.");
}

} // namespace quillmere
