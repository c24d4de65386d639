/*
 * Builds https addresses from a fixed path and the host configured for the build.
 */
#include "shell/ProductLinks.h"

#include "quillmere/BuildInfo.h"

namespace quillmere {

namespace {

QUrl page(const char *path)
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(downloadDomain());
    url.setPath(QString::fromLatin1(path));
    return url;
}

} // namespace

QString downloadDomain()
{
    return QString::fromUtf8(buildinfo::websiteHost);
}

const QUrl &supportURL()
{
    // Built on the first call and kept, so the returned reference stays valid.
    static const QUrl url = page("/support");
    return url;
}

} // namespace quillmere
