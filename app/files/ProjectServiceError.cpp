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

QString ProjectServiceError::message() const
{
    switch (code) {
    case Code::pathOutsideProject:
        return QStringLiteral("Refused to access a path outside the selected project: ") + displayPath(path);
    case Code::unsafeStoragePath:
        return QStringLiteral("Refused unsafe Quillmere storage path: ") + displayPath(path);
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
