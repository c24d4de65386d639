#include "files/ProjectServiceError.h"

#include "platform/PosixError.h"

namespace quillmere {

ProjectServiceError ProjectServiceError::pathOutsideProject(std::filesystem::path path)
{
    return {Code::pathOutsideProject, std::move(path), {}};
}

ProjectServiceError ProjectServiceError::unsafeStoragePath(std::filesystem::path path)
{
    return {Code::unsafeStoragePath, std::move(path), {}};
}

ProjectServiceError ProjectServiceError::invalidRelativePath(QString relativePath)
{
    return {Code::invalidRelativePath, {}, std::move(relativePath)};
}

ProjectServiceError ProjectServiceError::invalidImageIdentifier(QString relativePath)
{
    return {Code::invalidImageIdentifier, {}, std::move(relativePath)};
}

ProjectServiceError ProjectServiceError::recentProjectChanged()
{
    return {Code::recentProjectChanged, {}, {}};
}

ProjectServiceError ProjectServiceError::multipleProjects()
{
    return {Code::multipleProjects, {}, {}};
}

namespace {

// What to do about a working folder that is a link: a real folder in its place,
// or none, which the next opening creates empty.
QString linkRemedy(const std::filesystem::path &linkedFolder, const std::filesystem::path &refused)
{
    if (linkedFolder.empty())
        return {};
    const QString subject =
        linkedFolder == refused ? QStringLiteral("It") : QStringLiteral("The folder ") + displayPath(linkedFolder);
    return QStringLiteral(". ") + subject
        + QStringLiteral(" is a symbolic link, which Quillmere does not follow: replace it with a real folder, "
                         "such as the one it links to, or remove it so Quillmere creates an empty one.");
}

} // namespace

QString ProjectServiceError::message() const
{
    switch (code) {
    case Code::pathOutsideProject:
        return QStringLiteral("Refused to access a path outside the selected project: ") + displayPath(path)
            + linkRemedy(linkedFolder, path);
    case Code::unsafeStoragePath:
        return QStringLiteral("Refused unsafe Quillmere storage path: ") + displayPath(path)
            + linkRemedy(linkedFolder, path);
    case Code::invalidRelativePath:
        return QStringLiteral("The Quillmere catalogue contains an unsafe relative image path: ") + relativePath;
    case Code::invalidImageIdentifier:
        return QStringLiteral("The Quillmere catalogue contains an invalid image identifier for: ") + relativePath;
    case Code::recentProjectChanged:
        return QString::fromUtf8("This location no longer matches the saved shoot. Use Storage Manager → Locate "
                                 "for a moved project, or Open a shoot… to choose the exact folder. No "
                                 "replacement project was created.");
    case Code::multipleProjects:
        return QStringLiteral("The Quillmere catalogue contains more than one project record and cannot be "
                              "opened safely.");
    }
    return {};
}

} // namespace quillmere
