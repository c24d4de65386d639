/*
 * Locates shipped files relative to the running program, so a QCoreApplication must exist before
 * either function is called.
 */
#include "platform/Resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>

namespace quillmere {

QString resourceDirectory()
{
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/quillmere"));
}

QString resourcePath(const QString &relative)
{
    if (relative.isEmpty() || QDir::isAbsolutePath(relative))
        return {};
    const QStringList parts = relative.split(QLatin1Char('/'));
    // Checked before cleanPath folds the dots away. Whole components are compared, so "a..b"
    // passes while "icons/../x" is refused.
    for (const QString &part : parts)
        if (part == QLatin1String(".."))
            return {};
    return QDir::cleanPath(resourceDirectory() + QLatin1Char('/') + relative);
}

} // namespace quillmere
