#include "scanning/RatingImport.h"

#include "catalogue/CancelToken.h"
#include "platform/ErrorVariant.h"
#include "platform/FileDescriptor.h"
#include "scanning/Exiv2Descriptor.h"
#include "scanning/ImageSource.h"
#include "scanning/SampledIdentity.h"
#include "sync/XMPPacket.h"

#include <QByteArray>
#include <QRegularExpression>

#include <exiv2/exiv2.hpp>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quillmere::RatingImport {

namespace {

template <class Narrow>
Error widened(Narrow &&error)
{
    return widenError<Error>(std::forward<Narrow>(error));
}

bool isCancelled(const CancelToken *cancel)
{
    return cancel && cancel->isCancelled();
}

FileReadError changedFile(const std::filesystem::path &path)
{
    return FileReadError{FileReadError::Code::fileReadUnknown, path};
}

// Up to `count` bytes from the start of the open file, fewer only at its end.
std::expected<QByteArray, PosixError> readUpTo(int fd, qint64 count, const std::filesystem::path &path)
{
    QByteArray bytes;
    bytes.resize(count);
    qint64 done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, bytes.data() + done, static_cast<size_t>(count - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(PosixError::current(path));
        }
        if (n == 0)
            break;
        done += n;
    }
    bytes.resize(done);
    return bytes;
}

std::expected<std::optional<Value>, Error> sidecarRating(const std::filesystem::path &sidecar,
                                                         const std::filesystem::path &root,
                                                         const std::function<void()> &afterRead)
{
    // The two looks compare their sampled bytes, which is what comparing
    // their fingerprints stands for.
    auto before = SampledIdentity::take(sidecar, root);
    if (!before)
        return std::unexpected(widened(before.error()));
    if (before->size > sidecarByteCap)
        return std::unexpected(XMPError::parseFailed(QStringLiteral("Rating sidecar exceeds 1 MB")));

    // The identity check refused links; the open refuses one put in place since.
    FileDescriptor fd(::open(sidecar.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return std::unexpected(PosixError::current(sidecar));
    auto bytes = readUpTo(fd.get(), sidecarByteCap + 1, sidecar);
    if (!bytes)
        return std::unexpected(bytes.error());
    if (bytes->size() > sidecarByteCap)
        return std::unexpected(XMPError::invalidUTF8());
    auto text = XMPPacket::decodeUTF8(*bytes);
    if (!text)
        return std::unexpected(text.error());
    auto rating = XMPPacket::readRating(*text);
    if (!rating)
        return std::unexpected(rating.error());

    if (afterRead)
        afterRead();
    auto after = SampledIdentity::take(sidecar, root);
    if (!after)
        return std::unexpected(widened(after.error()));
    if (*after != *before)
        return std::unexpected(changedFile(sidecar));
    return Value{rating->value_or(0), true};
}

} // namespace

QString errorMessage(const Error &error)
{
    return quillmere::errorMessage(error);
}

std::optional<int> parseRatingText(const QString &text)
{
    static const QRegularExpression integer(QStringLiteral("\\A[+-]?[0-9]+\\z"));
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || !integer.match(trimmed).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qlonglong value = trimmed.toLongLong(&ok, 10);
    if (!ok || value < -1 || value > 5)
        return std::nullopt;
    return static_cast<int>(value);
}

std::optional<int> parseXMPRating(const std::filesystem::path &url)
{
    prepareExiv2();
    FileDescriptor fd(::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return std::nullopt;
    try {
        // Exiv2 reads the very file opened here, even if the path changes.
        auto image = openExiv2Image(fd.get(), url);
        if (!image)
            return std::nullopt;
        image->readMetadata();
        const Exiv2::XmpData &xmp = image->xmpData();
        const auto found = xmp.findKey(Exiv2::XmpKey("Xmp.xmp.Rating"));
        if (found == xmp.end())
            return std::nullopt;
        return parseRatingText(QString::fromStdString(found->toString()));
    } catch (...) {
        // Unreadable or damaged metadata holds no rating worth importing.
        return std::nullopt;
    }
}

std::expected<std::optional<int>, Error> embeddedRating(const std::filesystem::path &url,
                                                        const std::filesystem::path &root)
{
    // Most files hold no rating and need no second look, so the looks keep
    // their sampled bytes and compare those; nothing here needs a digest.
    auto before = SampledIdentity::take(url, root);
    if (!before)
        return std::unexpected(widened(before.error()));
    const std::optional<int> rating = parseXMPRating(url);
    if (!rating)
        return std::optional<int>{};
    auto after = SampledIdentity::take(url, root);
    if (!after)
        return std::unexpected(widened(after.error()));
    if (*after != *before)
        return std::unexpected(changedFile(url));
    return rating;
}

std::expected<std::optional<Value>, Error> existingRating(const DiscoveredFile &file,
                                                          const std::filesystem::path &root,
                                                          const CancelToken *cancel,
                                                          const std::function<void()> &afterSidecarRead)
{
    if (isCancelled(cancel))
        return std::unexpected(OperationCancelled{});

    Value value;
    if (file.xmpSidecarURL) {
        // A sidecar decides alone, even when it holds no rating.
        auto found = sidecarRating(*file.xmpSidecarURL, root, afterSidecarRead);
        if (!found)
            return std::unexpected(found.error());
        value = **found;
    } else {
        auto own = embeddedRating(file.sourceURL, root);
        if (!own)
            return std::unexpected(own.error());
        std::optional<int> rating = *own;
        if (!rating && file.jpegCompanionURL) {
            auto companion = embeddedRating(*file.jpegCompanionURL, root);
            if (!companion)
                return std::unexpected(companion.error());
            rating = *companion;
        }
        if (!rating) {
            if (isCancelled(cancel))
                return std::unexpected(OperationCancelled{});
            return std::optional<Value>{};
        }
        value = Value{*rating, false};
    }

    if (isCancelled(cancel))
        return std::unexpected(OperationCancelled{});
    // The rating belongs to the file the scan fingerprinted, or to none.
    auto now = FileScanner::sourceIdentity(file.sourceURL, root);
    if (!now)
        return std::unexpected(widened(now.error()));
    if (now->size != file.fileSize || now->modifiedAt != file.modifiedAt || now->hashShort != file.hashShort)
        return std::unexpected(changedFile(file.sourceURL));
    return value;
}

} // namespace quillmere::RatingImport
