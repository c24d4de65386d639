// Where a photograph's original is, and whether it is still in the shoot.

#include "culling/CullController.h"

#include "culling/CullHost.h"
#include "files/ShootRoot.h"

#include <cerrno>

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
    // Looked at beneath the root: a folder on the way that became a link is
    // not followed out of the shoot, so the original is not in it then.
    auto status = root->status(image.relativePath);
    return !status && (status.error().code == ENOENT || status.error().code == ENOTDIR);
}

QString CullController::originalGoneMessage(const ImageRecord &image)
{
    return QString::fromStdString(image.filename)
        + QStringLiteral(" is no longer in the shoot folder: its original was moved or deleted. Quillmere keeps its "
                         "preview and rating; scan the shoot again once you have found it or let it go.");
}

} // namespace quillmere
