/*
 * Finds and reads the LibRaw notices and source archive that are installed with the library. The
 * paths start from the location of the loaded library: resourceFolder() gives the base,
 * noticesPath() the folder below it, and sourceArchivePath() a file beside that folder. Documents
 * are served only by a listed name and only as valid UTF-8; the archive is handed out only after
 * its size and SHA-256 have been checked. Failures come back as a ResourceError with a code, a
 * path and, for file errors, a POSIX number.
 */
#include "quillmere/rawkit/RAWDistributionResources.h"

#include "RAWDistributionInternal.h"
#include "RAWKitBuildConfig.h"
#include "RAWKitInternal.h"
#include "quillmere/rawkit/RAWRenderer.h"

#include <QCryptographicHash>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quillmere::rawkit {

namespace {

// The library finds its own file through the address of one of its own
// functions, whichever program loaded it.
void resourceAnchor() {}

// Reads until the end of the file or until more than limit bytes are held. Going over the limit is
// not an error here: the result is then longer than limit, by at most one buffer of 65,536 bytes,
// and the caller has to compare the size.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, detail::ResourceError>
readFile(const std::filesystem::path &path, std::size_t limit)
{
    const auto fail = [&](int error) {
        return std::unexpected(detail::ResourceError{detail::ResourceError::Code::fileSystem, path, error});
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(errno);
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65'536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so the same read is tried
            // again.
            if (errno == EINTR)
                continue;
            // Saved first, because close() may change errno.
            const int error = errno;
            ::close(fd);
            return fail(error);
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
        if (bytes.size() > limit)
            break;
    }
    ::close(fd);
    return bytes;
}

} // namespace

std::string RAWDistributionResources::ResourceError::message() const
{
    switch (code) {
    case Code::missing: return "The bundled LibRaw distribution resources are missing. Please reinstall Quillmere.";
    case Code::invalid:
        return "The LibRaw source archive does not match this build\u2019s pinned checksum. Export was stopped.";
    case Code::fileSystem:
        // documentIn() uses EILSEQ to mark text that is not UTF-8, so it gets a sentence of its
        // own in place of the system's wording.
        if (posixCode == EILSEQ)
            return "\u201C" + path.string() + "\u201D is not valid UTF-8 text.";
        return "Could not read \u201C" + path.string() + "\u201D: " + std::generic_category().message(posixCode) + ".";
    }
    return "The bundled LibRaw distribution resources are missing. Please reinstall Quillmere.";
}

const std::string &RAWDistributionResources::version()
{
    return detail::librawVersion();
}

const std::string &RAWDistributionResources::sourceSHA256()
{
    // Built once, on first use, so the returned reference stays valid between calls.
    static const std::string digest = buildconfig::sourceSHA256;
    return digest;
}

const std::string &RAWDistributionResources::sourceDownloadURL()
{
    static const std::string url = std::string("https://www.libraw.org/data/") + buildconfig::sourceArchiveName;
    return url;
}

// This list is also the gate in documentIn(): a document that is not named here cannot be read,
// even if it is installed.
const std::vector<std::string> &RAWDistributionResources::documentNames()
{
    static const std::vector<std::string> names{"README.txt", "COPYRIGHT", "LICENSE.CDDL", "COMPONENT-NOTICES.txt"};
    return names;
}

// Only forms the path and does not look for the archive; a file that is not there shows up later,
// as a fileSystem error from readVerifiedArchive(). Without a pinned checksum there is no path,
// since nothing could be verified.
std::optional<std::filesystem::path> RAWDistributionResources::sourceArchivePath()
{
    const auto notices = RAWRenderer::noticesPath();
    if (!notices || sourceSHA256().empty())
        return std::nullopt;
    return notices->parent_path() / buildconfig::sourceArchiveName;
}

std::expected<std::string, RAWDistributionResources::ResourceError>
RAWDistributionResources::document(std::string_view name)
{
    return detail::documentIn(RAWRenderer::noticesPath(), name);
}

std::expected<std::vector<std::uint8_t>, RAWDistributionResources::ResourceError>
RAWDistributionResources::verifiedSourceArchive()
{
    const auto archive = sourceArchivePath();
    if (!archive)
        return std::unexpected(ResourceError{ResourceError::Code::missing, {}, 0});
    return detail::readVerifiedArchive(*archive, sourceSHA256());
}

std::optional<std::filesystem::path> RAWRenderer::noticesPath()
{
    const auto folder = detail::resourceFolder();
    if (!folder)
        return std::nullopt;
    std::error_code ec;
    const std::filesystem::path notices = *folder / "ThirdParty";
    // The error_code overload makes a failed lookup count as "no folder" instead of throwing.
    if (!std::filesystem::is_directory(notices, ec))
        return std::nullopt;
    return notices;
}

namespace detail {

std::optional<std::filesystem::path> resourceFolder()
{
    Dl_info info{};
    // dladdr() returns 0 on failure, the reverse of most system calls.
    if (::dladdr(reinterpret_cast<void *>(&resourceAnchor), &info) == 0 || info.dli_fname == nullptr
        || info.dli_fname[0] == '\0')
        return std::nullopt;
    std::error_code ec;
    // The loader may report a relative name; it is completed from the current working directory.
    std::filesystem::path library = std::filesystem::absolute(info.dli_fname, ec);
    if (ec)
        return std::nullopt;
    // Removes ".." steps by text alone, without touching the disk: /opt/q/lib joined with
    // ../share/r becomes /opt/q/share/r.
    return (library.parent_path() / buildconfig::resourceFolder).lexically_normal();
}

[[nodiscard]] std::expected<std::string, ResourceError>
documentIn(const std::optional<std::filesystem::path> &noticesFolder, std::string_view name)
{
    const auto &names = RAWDistributionResources::documentNames();
    // The name must equal a list entry exactly, so a name with folder steps in it never becomes
    // part of a path. An unlisted name and an absent folder give the same error.
    if (std::find(names.begin(), names.end(), name) == names.end() || !noticesFolder)
        return std::unexpected(ResourceError{ResourceError::Code::missing, {}, 0});
    const std::filesystem::path path = *noticesFolder / std::string(name);
    // The largest possible size means no limit.
    auto bytes = readFile(path, static_cast<std::size_t>(-1));
    if (!bytes)
        return std::unexpected(bytes.error());
    // The decoded text is thrown away; decoding only proves that the bytes are UTF-8. The caller
    // gets the original bytes.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(QByteArrayView(bytes->data(), static_cast<qsizetype>(bytes->size())));
    if (decoder.hasError())
        return std::unexpected(ResourceError{ResourceError::Code::fileSystem, path, EILSEQ});
    (void)text;
    return std::string(bytes->begin(), bytes->end());
}

[[nodiscard]] std::expected<std::vector<std::uint8_t>, ResourceError>
readVerifiedArchive(const std::filesystem::path &archive, std::string_view expectedSHA256)
{
    const auto invalid = [&] { return std::unexpected(ResourceError{ResourceError::Code::invalid, archive, 0}); };
    struct stat st {};
    // lstat() does not follow links, so a symbolic link fails the regular-file test below.
    if (::lstat(archive.c_str(), &st) != 0)
        return std::unexpected(ResourceError{ResourceError::Code::fileSystem, archive, errno});
    // Also keeps the read small: between 1 byte and 16 MiB, both ends included.
    if (!S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > archiveByteLimit)
        return invalid();
    auto bytes = readFile(archive, static_cast<std::size_t>(st.st_size));
    if (!bytes)
        return std::unexpected(bytes.error());
    // Catches a file that changed length after lstat(). If 100 bytes were announced and 150 are
    // there, the read returns 150 and the archive is refused.
    if (bytes->size() != static_cast<std::size_t>(st.st_size))
        return invalid();
    const QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(bytes->data(), static_cast<qsizetype>(bytes->size())), QCryptographicHash::Sha256);
    const std::string hex = sha256Hex(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t *>(digest.constData()), static_cast<std::size_t>(digest.size())));
    // The comparison is by exact text, and sha256Hex() writes lowercase, so the expected digest
    // must be lowercase too.
    if (expectedSHA256.empty() || hex != expectedSHA256)
        return invalid();
    return std::move(*bytes);
}

// Two digits per byte, high half first: 0xAF becomes "af".
std::string sha256Hex(std::span<const std::uint8_t> digest)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (const std::uint8_t b : digest) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 0x0F]);
    }
    return hex;
}

} // namespace detail

} // namespace quillmere::rawkit
