/*
 * Builds errors from errno values and puts them into words, using the C library's own tables of
 * names and descriptions.
 */
#include "platform/PosixError.h"

#include <cstring>
#include <string.h>

namespace quillmere {

bool isKnownErrno(int errnoValue)
{
    // Zero means no error, yet the library has a name for it, so it is ruled out first.
    return errnoValue > 0 && ::strerrorname_np(errnoValue) != nullptr;
}

PosixError PosixError::fromErrno(int errnoValue, std::filesystem::path path)
{
    return PosixError{isKnownErrno(errnoValue) ? errnoValue : EIO, std::move(path)};
}

PosixError PosixError::current(const std::filesystem::path &path)
{
    // Read before anything else: copying the path allocates memory, which may change errno.
    const int code = errno;
    return fromErrno(code, path);
}

QString PosixError::codeName() const
{
    const char *name = ::strerrorname_np(code);
    // code can be set directly without passing through fromErrno(), so an unnamed value is still
    // possible here.
    return name ? QString::fromLatin1(name) : QStringLiteral("EIO");
}

QString PosixError::message() const
{
    const char *description = ::strerrordesc_np(code);
    QString text = description ? QString::fromUtf8(description) : QStringLiteral("Input/output error");
    text += QStringLiteral(" (") + codeName() + QStringLiteral(")");
    if (!path.empty())
        text += QStringLiteral(": ") + displayPath(path);
    return text;
}

QString displayPath(const std::filesystem::path &path)
{
    std::string text = path.native();
    // The length test keeps "/" itself from becoming empty.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace quillmere
