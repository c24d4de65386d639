/*
 * Passes a shoot's star ratings to the Lightroom plug-in through a folder of its own and reads
 * back the receipts left there. Sending opens that folder, locks it, checks the transfer already
 * present, writes a temporary file, renames it into place and reads it back. The status path opens
 * the same folder, checks the transfer and keeps the newest matching receipt for each catalogue.
 * Both sides derive the folder from a hash of project ID and root path, and they work relative to
 * an open folder descriptor, so that links and swapped folders are noticed.
 */
#include "handoff/RatingsHandoff.h"

#include "catalogue/Digest.h"
#include "files/NoFollowDirectory.h"
#include "platform/FileDescriptor.h"
#include "platform/FileIO.h"
#include "platform/Sha256.h"
#include "platform/StatCompare.h"

#include <QFile>
#include <QStandardPaths>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillmere {

namespace RatingsHandoff {

namespace {

using json = nlohmann::json;
using RatingsTransfer::DecodingError;
using RatingsTransfer::Failure;

// Bounds applied, skipped and alreadyMatching one by one. Their sum can then be at most 60,000, so
// adding them cannot overflow.
constexpr std::int64_t receiptCountLimit = 20'000;
// Below this bound a double holds every whole number exactly, so a sequence keeps its value even
// where numbers are stored as doubles.
constexpr std::int64_t sequenceBound = 9'007'199'254'740'992; // 2^53
constexpr double completedAtBound = 100'000'000'000.0;

// Closes a lock file on every way out, unlocking it first.
struct HeldLock {
    FileDescriptor fd;
    // Set only once flock has succeeded, so a failed attempt unlocks nothing. The destructor body
    // runs before fd is destroyed, which means the descriptor is still open for the unlock.
    bool locked = false;
    ~HeldLock()
    {
        if (locked)
            ::flock(fd.get(), LOCK_UN);
    }
};

// Removes the temporary name on every way out; gone already after the rename.
struct TemporaryName {
    // Borrowed, not owned: the folder must stay open for as long as this object lives.
    int dir;
    std::string name;
    ~TemporaryName() { ::unlinkat(dir, name.c_str(), 0); }
};

// A star rating outside 0 to 5 is what a hand-edited or damaged transfer
// most likely carries; the photographer is told which photograph and which
// value, where any other refusal stays the file's fault as a whole.
std::optional<Failure> outOfRangeRating(const RatingsTransfer::Document &document)
{
    // Reports the first offender only. With ratings 3, 7 and -1 the message speaks of the 7.
    const auto entry = std::find_if(document.entries.begin(), document.entries.end(),
                                    [](const RatingsTransfer::Entry &e) { return e.rating < 0 || e.rating > 5; });
    if (entry == document.entries.end())
        return std::nullopt;
    // Only a path the plug-in would take is fit to show.
    const QString photograph = RatingsTransfer::isSafeRelativePath(entry->relativePath)
        ? QStringLiteral("\u201c%1\u201d").arg(QString::fromStdString(entry->relativePath))
        : QStringLiteral("a photograph");
    return Failure{QStringLiteral("The transfer in this shoot\u2019s Lightroom channel gives %1 a rating of %2, but "
                                  "ratings run from 0 to 5 stars, so Lightroom would not apply it. Send the ratings "
                                  "to Lightroom again to replace it.")
                       .arg(photograph)
                       .arg(entry->rating)};
}

// Walks the path again from the base and compares the folder found with the one held open. A
// descriptor keeps working after its folder has been moved or replaced, so without this check a
// transfer could land where the path no longer leads.
std::expected<void, PosixError> sameChannel(int dir, const std::filesystem::path &base, const QStringList &components)
{
    return withNoFollowDirectory(
        base, components, false, false, [dir](int found) { return requireSameDirectory(found, dir); });
}

bool isJSONInteger(const json &value)
{
    // The parser stores non-negative whole numbers as unsigned. One above the signed maximum, such
    // as 9223372036854775808, would change its value when read as int64, so it is refused here. A
    // number written as 5.0 is a float and is refused below.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max());
    return value.is_number_integer();
}

// Exactly 64 ASCII lower-case hex digits; nothing wider passes for a digit.
bool isCatalogueID(const std::string &text)
{
    return text.size() == 64
        && std::all_of(
               text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Code points after canonical composition, so that the order does not depend
// on how a name was spelt.
std::vector<char32_t> sortKey(const std::string &name)
{
    // An é typed as one code point and an e followed by a combining accent give the same key.
    // Comparing code points also avoids UTF-16 order, in which U+1F600 would sort before U+FF01
    // because of its surrogates.
    const QList<uint> scalars = QString::fromStdString(name).normalized(QString::NormalizationForm_C).toUcs4();
    return {scalars.begin(), scalars.end()};
}

} // namespace

std::filesystem::path applicationSupportFolder()
{
    return QFile::encodeName(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).toStdString();
}

// Names the same folders as channelDirectory, here as single steps for the walk that refuses
// links. The two must change together, or the paths in errors and snapshots would no longer match
// the folder really opened.
QStringList channelComponents(const std::string &channelID)
{
    return {QStringLiteral("Quillmere"), QStringLiteral("Lightroom Handoff"), QStringLiteral("v1"),
            QString::fromStdString(channelID)};
}

std::filesystem::path handoffFolder(const std::filesystem::path &base)
{
    return base / "Quillmere" / "Lightroom Handoff" / "v1";
}

std::filesystem::path channelDirectory(const std::filesystem::path &base, const std::string &channelID)
{
    return handoffFolder(base) / channelID;
}

// The line break keeps the two parts apart: ab with c and a with bc hash different texts. The
// plug-in's folder depends on this exact form, so any change to it would send every shoot to a new
// channel and leave earlier transfers and receipts behind.
std::string channelID(const std::string &projectID, const std::string &rootPath)
{
    const std::string joined = projectID + "\n" + rootPath;
    return digestHex(Sha256::of({QByteArrayView(joined.data(), qsizetype(joined.size()))})).toStdString();
}

// Replaces an existing target in one step. A substitute must follow the same convention, returning
// 0 on success and setting errno otherwise, because send builds its error from errno.
RenameOperation plainRename()
{
    return [](int folder, const char *from, const char *to) { return ::renameat(folder, from, folder, to); };
}

// Has three outcomes: the bytes, an empty optional when the name does not exist, and an error for
// everything else. An empty file is an error, not an absence.
std::expected<std::optional<QByteArray>, PosixError> readFile(const char *name, int dir, qsizetype limit)
{
    // O_NOFOLLOW refuses a link under this name. O_NONBLOCK keeps the open from hanging on a pipe,
    // which the test for a regular file then turns away.
    FileDescriptor fd(::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT)
            return std::optional<QByteArray>{};
        return std::unexpected(PosixError::current(name));
    }
    struct stat first {};
    if (::fstat(fd.get(), &first) != 0 || !S_ISREG(first.st_mode) || first.st_size < 1 || first.st_size > limit)
        return std::unexpected(PosixError::fromErrno(EINVAL, name));
    // One byte more than the size reported. For a file of 100 bytes up to 101 are requested: a
    // count of 101 shows that it grew, and one below 100 that it shrank.
    QByteArray bytes(qsizetype(first.st_size) + 1, Qt::Uninitialized);
    auto read = readFull(fd.get(), bytes.data(), std::size_t(bytes.size()));
    if (!read)
        return std::unexpected(PosixError::fromErrno(read.error(), name));
    struct stat second {};
    struct stat named {};
    // The bytes count only if the name still leads to the file that was opened, and if its size
    // and modification time have not moved since the first look. Otherwise they might mix two
    // states of the file, and the caller gets ESTALE.
    if (::fstat(fd.get(), &second) != 0 || ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0
        || !sameFile(first, named) || !S_ISREG(named.st_mode) || qint64(*read) != qint64(first.st_size)
        || second.st_size != first.st_size || !sameModificationTime(first, second))
        return std::unexpected(PosixError::fromErrno(ESTALE, name));
    bytes.truncate(qsizetype(*read));
    return std::optional<QByteArray>{std::move(bytes)};
}

// Expects dir to be the open channel folder and bytes to be the encoded form of document: the
// fields are compared through the one, while the other is what gets written. Until the rename,
// each failure leaves the earlier transfer as it was.
std::expected<Snapshot, Error> send(int dir, const RatingsTransfer::Document &document, const CancelToken &cancel,
                                    const std::filesystem::path &base, const QStringList &components,
                                    const QByteArray &bytes, const RenameOperation &rename,
                                    const std::filesystem::path &directory)
{
    // The lock file is created on first use and left in place afterwards. Deleting it would let
    // two senders hold locks on two different files of the same name.
    HeldLock lock{
        FileDescriptor(::openat(dir, lockFileName, O_RDWR | O_NONBLOCK | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600))};
    if (!lock.fd)
        return std::unexpected(PosixError::current(directory / lockFileName));
    struct stat lockStatus {};
    if (::fstat(lock.fd.get(), &lockStatus) != 0 || !S_ISREG(lockStatus.st_mode))
        return std::unexpected(PosixError::fromErrno(EINVAL, directory / lockFileName));
    // Does not wait: a second sender is told at once, so the window cannot hang behind another
    // one.
    if (::flock(lock.fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return std::unexpected(
                Failure{QStringLiteral("Another Quillmere window is sending this shoot. Try again when it finishes.")});
        // A file system without locks is not another sender.
        return std::unexpected(PosixError::current(directory / lockFileName));
    }
    lock.locked = true;

    // Read under the lock and kept under it until after the rename, so no other sender that takes
    // the lock can slip in a newer transfer between the comparison and the replacement.
    auto existing = readFile(transferFileName, dir, RatingsTransfer::encodedByteLimit);
    if (!existing)
        return std::unexpected(PosixError{existing.error().code, directory / transferFileName});
    if (*existing) {
        auto stored = RatingsTransfer::decode(**existing);
        // A file that cannot be decoded stops the send and is not overwritten, since nothing is
        // known about what it holds.
        if (!stored)
            return std::unexpected(stored.error());
        // Replacement needs the same shoot, the same format and a strictly later creation time. A
        // second send with an equal time is refused like an older one.
        const bool replaceable = stored->projectID == document.projectID && stored->rootPath == document.rootPath
            && stored->format == document.format && stored->version == RatingsTransfer::formatVersion
            && document.createdAt > stored->createdAt;
        if (!replaceable)
            return std::unexpected(Failure{QStringLiteral(
                "A newer or unexpected handoff already exists. Send a fresh snapshot; no existing transfer was "
                "replaced.")});
    }
    if (cancel.isCancelled())
        return std::unexpected(OperationCancelled{});

    QStringList receiptsChain = components;
    receiptsChain << QString::fromLatin1(receiptsFolderName);
    // The walk itself is the point, as the callback does nothing. If the receipts folder cannot be
    // opened, the send ends here, before any transfer data is written.
    auto receipts =
        withNoFollowDirectory(base, receiptsChain, false, true, [](int) { return std::expected<void, PosixError>{}; });
    if (!receipts)
        return std::unexpected(receipts.error());

    // Lies in the same folder as the target, so the rename stays within one file system. The
    // random name together with O_EXCL ensures that the file is newly made by this call.
    const std::string temporary =
        ".send-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString() + ".tmp";
    FileDescriptor out(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return std::unexpected(PosixError::current(directory / temporary));
    // Set up only after the file was created, so it cannot remove one made by somebody else. It is
    // destroyed before the lock, so the tidying also happens while the lock is held.
    TemporaryName cleanup{dir, temporary};
    if (const int failed = writeAll(out.get(), bytes.constData(), std::size_t(bytes.size())); failed != 0)
        return std::unexpected(PosixError::fromErrno(failed, directory / temporary));
    // The data must reach the disk before the name does. Otherwise a crash after the rename could
    // leave the transfer name on an incomplete file.
    if (::fsync(out.get()) != 0)
        return std::unexpected(PosixError::current(directory / temporary));
    // Closed by hand because some file systems report a failed write only at this point, and a
    // destructor could not pass that on.
    if (const int failed = out.close(); failed != 0)
        return std::unexpected(PosixError::fromErrno(failed, directory / temporary));
    // The last point at which cancelling has an effect; the temporary file is removed on the way
    // out.
    if (cancel.isCancelled())
        return std::unexpected(OperationCancelled{});

    if (auto same = sameChannel(dir, base, components); !same)
        return std::unexpected(same.error());
    // A reader sees either the whole old transfer or the whole new one. From here on an error no
    // longer means that the old transfer is still in place.
    if (rename(dir, temporary.c_str(), transferFileName) != 0)
        return std::unexpected(PosixError::current(directory / transferFileName));
    // Makes the rename itself durable; syncing the file covered only its contents.
    if (::fsync(dir) != 0)
        return std::unexpected(PosixError::current(directory));
    // Checked a second time because the folder could have been moved between the first check and
    // the rename.
    if (auto same = sameChannel(dir, base, components); !same)
        return std::unexpected(same.error());
    // Reads the transfer back by its final name and compares every byte, so success is reported
    // only for what is really there.
    auto written = readFile(transferFileName, dir, RatingsTransfer::encodedByteLimit);
    if (!written)
        return std::unexpected(PosixError{written.error().code, directory / transferFileName});
    if (!*written || **written != bytes)
        return std::unexpected(PosixError::fromErrno(ESTALE, directory / transferFileName));

    // The digest covers the exact bytes of the file. readReceipts later counts a receipt only if
    // it quotes this same value.
    return Snapshot{document, digestHex(Sha256::of({bytes})).toStdString(), directory};
}

// The channel is derived from the document itself, so a caller cannot place a transfer in the
// folder of another shoot.
std::expected<Snapshot, Error> sendToChannel(const std::filesystem::path &base,
                                             const RatingsTransfer::Document &document, const QByteArray &bytes,
                                             const CancelToken &cancel, const RenameOperation &rename)
{
    const std::string channel = channelID(document.projectID, document.rootPath);
    const QStringList components = channelComponents(channel);
    const std::filesystem::path directory = channelDirectory(base, channel);
    return withNoFollowDirectory(base, components, true, true, [&](int dir) {
        return send(dir, document, cancel, base, components, bytes, rename, directory);
    });
}

std::expected<Status, Error> status(const std::string &projectID, const std::string &rootPath,
                                    const std::filesystem::path &base)
{
    const std::string channel = channelID(projectID, rootPath);
    const QStringList components = channelComponents(channel);
    const std::filesystem::path directory = channelDirectory(base, channel);
    auto read = withNoFollowDirectory(base, components, false, false, [&](int dir) {
        return readStatus(dir, projectID, rootPath, directory, base, components, channel);
    });
    // A channel folder that does not exist means that nothing was sent yet, which is an empty
    // status and not an error. Other failures are passed on.
    if (!read) {
        if (const auto *posix = std::get_if<PosixError>(&read.error()); posix && posix->code == ENOENT)
            return Status{};
    }
    return read;
}

// A fault in the transfer ends the call with an error, while trouble with receipts only adds a
// warning. The transfer is therefore judged completely before the receipts folder is opened.
std::expected<Status, Error> readStatus(int dir, const std::string &projectID, const std::string &rootPath,
                                        const std::filesystem::path &directory, const std::filesystem::path &base,
                                        const QStringList &components, const std::string &channel)
{
    auto bytes = readFile(transferFileName, dir, RatingsTransfer::encodedByteLimit);
    if (!bytes)
        return std::unexpected(PosixError{bytes.error().code, directory / transferFileName});
    if (!*bytes)
        return Status{};
    auto document = RatingsTransfer::decode(**bytes);
    if (!document)
        return std::unexpected(document.error());
    // What the plug-in would refuse is never shown as ready to apply.
    if (const auto refusal = RatingsTransfer::refusalByThePlugIn(*document)) {
        // The detailed sentence is used only when the rating is the reason the plug-in's rules
        // gave. The literal must match the wording of refusalByThePlugIn, or the case falls
        // through to the general error.
        if (auto rating = outOfRangeRating(*document); rating && *refusal == QLatin1String("bad rating"))
            return std::unexpected(std::move(*rating));
        return std::unexpected(PosixError::fromErrno(EINVAL, directory / transferFileName));
    }
    // Checked by the plug-in's rules above, so its names are fit to show.
    if (document->projectID != projectID || document->rootPath != rootPath)
        return std::unexpected(RatingsTransfer::Failure{
            QStringLiteral("The transfer in this shoot’s Lightroom channel belongs to another shoot: %1 (project %2).")
                .arg(QFile::decodeName(QByteArray::fromStdString(document->rootPath)),
                     QString::fromStdString(document->projectID))});

    Status result;
    result.snapshot = Snapshot{std::move(*document), digestHex(Sha256::of({**bytes})).toStdString(), directory};
    std::map<std::string, Receipt> kept;
    bool unreadable = false;
    QStringList receiptsChain = components;
    receiptsChain << QString::fromLatin1(receiptsFolderName);
    auto walked = withNoFollowDirectory(base, receiptsChain, false, false, [&](int receipts) {
        return readReceipts(receipts, channel, *result.snapshot, kept, unreadable);
    });
    // Covers a missing or unlistable receipts folder. The snapshot is still returned, with a
    // warning instead of an error.
    if (!walked)
        unreadable = true;

    for (auto &[catalogue, receipt] : kept)
        result.receipts.push_back(std::move(receipt));
    // The map hands the receipts over in order of catalogue ID, and the stable sort keeps that
    // order for equal names, so the list does not jump between calls.
    std::stable_sort(result.receipts.begin(), result.receipts.end(), [](const Receipt &a, const Receipt &b) {
        return sortKey(a.catalogueName) < sortKey(b.catalogueName);
    });
    if (unreadable)
        result.warning = QString::fromLatin1(unreadableReceiptsWarning);
    return result;
}

std::expected<std::vector<std::string>, PosixError> listReceiptFiles(int dir)
{
    return listDirectoryNames(
        dir, receiptNameLimit + 1, [](const char *name) { return name[0] == '.'; });
}

// Adds to kept and raises unreadable, both owned by the caller. One bad receipt does not stop the
// others from being read; only a failed listing is returned as an error.
std::expected<void, PosixError> readReceipts(int dir, const std::string &channel, const Snapshot &snapshot,
                                             std::map<std::string, Receipt> &kept, bool &unreadable)
{
    auto names = listReceiptFiles(dir);
    if (!names)
        return std::unexpected(names.error());
    const auto entryCount = std::int64_t(snapshot.document.entries.size());
    for (const std::string &name : *names) {
        // The length test comes first because size() - 5 would wrap around for a shorter name such
        // as a.js.
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0)
            continue;
        auto bytes = readFile(name.c_str(), dir, receiptByteLimit);
        if (!bytes) {
            unreadable = true;
            continue;
        }
        // The file disappeared between the listing and the opening, which is no sign of damage, so
        // no warning is raised.
        if (!*bytes)
            continue;
        auto receipt = decodeReceipt(**bytes);
        if (!receipt || !isValidReceipt(*receipt, channel)) {
            unreadable = true;
            continue;
        }
        // Receipts for an earlier transfer are ordinary leftovers and are passed over without a
        // warning. Both the export ID and the digest of the bytes must match.
        if (receipt->exportID != snapshot.document.exportID || receipt->transferDigest != snapshot.digest)
            continue;
        // An import has to account for every entry, while an undo may cover fewer. For a transfer
        // of 120 entries an import totalling 80 is refused, an undo totalling 80 is kept, and a
        // total of 121 is refused for both.
        if (receipt->total > entryCount || (receipt->total < entryCount && receipt->operation != "undo")) {
            unreadable = true;
            continue;
        }
        // The highest sequence wins whatever the order of the files: after 3 and 5 the 5 is held,
        // and a later 4 changes nothing. With equal sequences the first one read stays.
        const auto held = kept.find(receipt->catalogueID);
        if (held == kept.end())
            kept.emplace(receipt->catalogueID, std::move(*receipt));
        else if (held->second.sequence < receipt->sequence)
            held->second = std::move(*receipt);
    }
    return {};
}

// Parses without exceptions, so broken JSON arrives as a discarded value. Each key is checked for
// presence and type only; ranges are left to isValidReceipt, and unknown keys are ignored.
std::expected<Receipt, DecodingError> decodeReceipt(const QByteArray &bytes)
{
    const json object = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (object.is_discarded() || !object.is_object())
        return std::unexpected(DecodingError{QStringLiteral("not a JSON object")});
    Receipt receipt;
    // The helpers below clear this flag instead of returning, which lets the fields be listed in
    // one plain run. A receipt with a gap is refused at the end and never handed out half filled.
    bool complete = true;
    const auto text = [&](const char *key, std::string &into) {
        const auto found = object.find(key);
        if (found == object.end() || !found->is_string())
            complete = false;
        else
            into = found->get<std::string>();
    };
    const auto integer = [&](const char *key, std::int64_t &into) {
        const auto found = object.find(key);
        if (found == object.end() || !isJSONInteger(*found))
            complete = false;
        else
            into = found->get<std::int64_t>();
    };
    text("format", receipt.format);
    integer("version", receipt.version);
    text("channelID", receipt.channelID);
    text("exportID", receipt.exportID);
    text("transferDigest", receipt.transferDigest);
    integer("sequence", receipt.sequence);
    text("catalogueID", receipt.catalogueID);
    text("catalogueName", receipt.catalogueName);
    // Accepts whole and fractional numbers alike, unlike the integer fields.
    if (const auto found = object.find("completedAt"); found == object.end() || !found->is_number())
        complete = false;
    else
        receipt.completedAt = found->get<double>();
    text("operation", receipt.operation);
    integer("applied", receipt.applied);
    integer("skipped", receipt.skipped);
    integer("alreadyMatching", receipt.alreadyMatching);
    integer("total", receipt.total);
    if (!complete)
        return std::unexpected(DecodingError{QStringLiteral("a receipt key is missing or of the wrong type")});
    return receipt;
}

// The order of the tests matters at the end: the three counts are bounded before they are added.
// The limit of 256 for the catalogue name counts UTF-8 bytes, so a name with accented letters
// reaches it with fewer characters.
bool isValidReceipt(const Receipt &receipt, const std::string &channel)
{
    const auto count = [](std::int64_t value) { return value >= 0 && value <= receiptCountLimit; };
    const QString name = QString::fromStdString(receipt.catalogueName);
    return receipt.format == receiptFormatIdentifier && receipt.version == 1 && receipt.channelID == channel
        && isCatalogueID(receipt.catalogueID) && !receipt.catalogueName.empty() && receipt.catalogueName.size() <= 256
        && !hasControlCharacters(name) && std::isfinite(receipt.completedAt) && receipt.completedAt >= 0
        && receipt.completedAt < completedAtBound && receipt.sequence >= 1 && receipt.sequence < sequenceBound
        && (receipt.operation == "import" || receipt.operation == "undo") && count(receipt.applied)
        && count(receipt.skipped) && count(receipt.alreadyMatching)
        && receipt.total == receipt.applied + receipt.skipped + receipt.alreadyMatching;
}

// Besides control characters this finds invisible format characters, such as U+202E, which
// reverses the direction of the text shown after it. The joiner U+200D belongs to the same
// category, so a name with a joined emoji is refused too.
bool hasControlCharacters(const QString &text)
{
    // Goes through whole code points, so a character stored as a surrogate pair is judged by its
    // own category and not by that of its halves.
    for (const char32_t scalar : text.toUcs4()) {
        const QChar::Category category = QChar::category(scalar);
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            return true;
    }
    return false;
}

} // namespace RatingsHandoff

} // namespace quillmere
