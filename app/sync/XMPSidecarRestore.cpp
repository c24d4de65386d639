/*
 * Lists the sidecar backups of a project and puts a chosen one back beside its photograph. Listing
 * splits each backup's name into timestamp, image id prefix and sidecar name, and looks the prefix
 * up in the catalogue. Restoring looks the prefix up again, works out which sidecar the backup
 * belongs to, saves the live sidecar as a new backup, writes the old bytes and then records the
 * result. Path, name and identity checks come before the first sidecar write, and the photograph's
 * identity, read once, is compared again around the writes. The catalogue comes last because it
 * must describe what is already on disk.
 */
#include "sync/XMPSyncService.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/ImageQueries.h"
#include "catalogue/RecordStore.h"
#include "files/NoFollowWalk.h"
#include "files/ProjectPaths.h"
#include "metadata/XMPPacket.h"
#include "sync/XMPSidecarNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

namespace quillmere {

namespace {

// A path check of candidate against base: inside it, and no link below it.
std::expected<void, ProjectServiceError> contained(const std::filesystem::path &candidate,
                                                   const std::filesystem::path &base)
{
    // Containment goes first, so the walk over the path's components is reached only for a
    // candidate already found to lie inside base.
    if (auto inside = ProjectPaths::requireInsideRoot(candidate, base); !inside)
        return inside;
    return ProjectPaths::rejectSymlinkedComponents(base, candidate);
}

XMPSyncError widen(XMPError error)
{
    // The conversion is implicit, since XMPError is one of the alternatives of the XMPSyncError
    // variant.
    return error;
}

} // namespace

// ---- Listing ---------------------------------------------------------------

std::optional<ImageRecord> XMPSyncService::resolveBackupImage(const std::vector<ImageRecord> &images,
                                                              const std::string &prefix)
{
    // An empty prefix begins every id, so without this check a catalogue holding a single
    // photograph would match it.
    if (prefix.empty() || images.empty())
        return std::nullopt;
    // The images must be sorted by id, as loadBackupEntries does before calling. Ids sharing a
    // prefix then stand side by side, starting at the first id not less than the prefix, so one
    // look at the next neighbour shows whether the match is unique. With ids "ab1", "ab2" and
    // "ac1", the prefix "ac" gives "ac1", while "ab" gives nothing because "ab2" follows "ab1".
    const auto first = std::lower_bound(images.begin(), images.end(), prefix,
                                        [](const ImageRecord &image, const std::string &p) { return image.id < p; });
    if (first == images.end() || !first->id.starts_with(prefix))
        return std::nullopt;
    if (const auto next = std::next(first); next != images.end() && next->id.starts_with(prefix))
        return std::nullopt;
    return *first;
}

// A folder that is missing, refused or unreadable gives an empty list, and so does a ticket that
// has gone stale, even when entries were already gathered. The caller cannot tell these cases
// apart from a folder without backups.
std::vector<BackupEntry> XMPSyncService::loadBackupEntries(const std::filesystem::path &rootPath, AppDatabase &database,
                                                           const CatalogueWorkTicket &operation)
{
    if (!operation.isCurrent())
        return {};
    const std::filesystem::path folder = backupFolderPath(rootPath);
    if (!contained(folder, rootPath))
        return {};
    auto root = ShootRoot::open(rootPath);
    if (!root)
        return {};
    auto fd = root->openFile(folder, O_RDONLY | O_DIRECTORY);
    if (!fd)
        return {};
    // release() gives up the descriptor to the listing, whose own fd() then serves the fstatat
    // calls below.
    auto listed = ListedFolder::list(fd->release(), folder.native());
    if (!listed)
        return {};

    std::vector<BackupEntry> entries;
    entries.reserve(256);
    for (const FolderEntry &item : listed->entries()) {
        if (!hasXMPExtension(item.name))
            continue;
        if (!operation.isCurrent())
            return {};
        // The limit counts accepted entries, so files skipped by the checks below do not use it
        // up.
        if (entries.size() >= std::size_t(backupListingLimit))
            break;
        const std::filesystem::path backupFile = folder / item.name;
        if (!contained(backupFile, folder))
            continue;
        struct stat st {};
        // The name is looked up relative to the opened folder and links are not followed, so a
        // link is seen as a link and dropped by the regular file test.
        if (::fstatat(listed->fd(), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (st.st_size < 0 || st.st_size > sidecarSizeLimit)
            continue;
        // Only the first two underscores divide the name; later ones belong to the sidecar's own
        // name. "T_ab12_IMG_01.xmp" gives the timestamp "T", the prefix "ab12" and the sidecar
        // name "IMG_01.xmp". A prefix can therefore hold no underscore itself. Empty parts are let
        // through here, and an empty prefix simply resolves to no photograph.
        const auto firstUnderscore = item.name.find('_');
        if (firstUnderscore == std::string::npos)
            continue;
        const auto secondUnderscore = item.name.find('_', firstUnderscore + 1);
        if (secondUnderscore == std::string::npos)
            continue;
        BackupEntry entry;
        entry.file = backupFile;
        entry.timestamp = item.name.substr(0, firstUnderscore);
        entry.imageIDPrefix = item.name.substr(firstUnderscore + 1, secondUnderscore - firstUnderscore - 1);
        entry.originalXMPName = item.name.substr(secondUnderscore + 1);
        entry.fileSize = st.st_size;
        entries.push_back(std::move(entry));
    }
    if (!operation.isCurrent())
        return {};

    auto images =
        database.dbWriter().read([](CatalogueConnection &db) { return RecordStore::fetchAll<ImageRecord>(db); });
    // A failed catalogue read is treated as an empty catalogue: the backups are still listed, just
    // without the photographs' names.
    std::vector<ImageRecord> sorted = images ? std::move(*images) : std::vector<ImageRecord>{};
    // resolveBackupImage searches by halves and relies on this order, which must stay the same
    // comparison of id strings that it uses.
    std::sort(sorted.begin(), sorted.end(), [](const ImageRecord &a, const ImageRecord &b) { return a.id < b.id; });
    for (BackupEntry &entry : entries) {
        if (!operation.isCurrent())
            return {};
        // An entry whose prefix fits no photograph, or several, stays in the list with both image
        // fields empty.
        if (auto image = resolveBackupImage(sorted, entry.imageIDPrefix)) {
            entry.imageRelativePath = image->relativePath;
            entry.imageFilename = image->filename;
        }
    }
    // Timestamps are compared as text, the greatest first. The stable sort keeps entries with
    // equal timestamps, such as those made by one sync run, in the order the folder listing gave
    // them.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const BackupEntry &a, const BackupEntry &b) { return a.timestamp > b.timestamp; });
    return entries;
}

// ---- Restore ---------------------------------------------------------------

std::expected<std::vector<ImageRecord>, AppDatabaseError> XMPSyncService::findImageByIdPrefix(CatalogueConnection &db,
                                                                                              const std::string &prefix)
{
    // restoreBackup turns this empty list into its "could not find image" failure.
    if (prefix.empty())
        return std::vector<ImageRecord>{};
    return ImageQueries::fetchByIDPrefix(db, prefix);
}

// Works out which file a backup is to be restored to. A source "IMG_1.CR3" can have the sidecar
// "IMG_1.xmp" (candidateA) or "IMG_1.CR3.xmp" (candidateB). The name kept in the backup decides
// between the two, and the folder is then searched for a file that already bears the chosen name,
// whatever the letter case of its extension.
std::expected<std::filesystem::path, XMPSyncError>
XMPSyncService::validateBackupEntry(const ShootRoot &root, const std::filesystem::path &source,
                                    const std::string &originalXMPName)
{
    const std::string &name = originalXMPName;
    if (name.empty() || name.size() > 255 || name.find('/') != std::string::npos || name == "." || name == ".."
        || !hasXMPExtension(name))
        return std::unexpected(XMPError::invalidBackupIdentifier());

    const std::filesystem::path folder = source.parent_path();
    const std::string sourceName = source.filename().native();
    const std::string candidateA = std::string(sidecarStemOf(sourceName)) + ".xmp";
    const std::string candidateB = sourceName + ".xmp";

    // The name is tried as it stands first and then without a trailing counter: "IMG_1-2.xmp" also
    // tries "IMG_1.xmp". That order lets a photograph really called "IMG_1-2.CR3" match by its
    // full name.
    std::vector<std::string> names = {name};
    {
        const std::string stem(sidecarStemOf(name));
        const auto hyphen = stem.rfind('-');
        if (hyphen != std::string::npos) {
            const std::string digits = stem.substr(hyphen + 1);
            std::uint64_t number = 0;
            const bool allDigits = !digits.empty()
                && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
            // A counter is a run of digits worth 2 or more. "IMG_1-1.xmp" and "IMG_1-b.xmp" keep
            // their single reading, as does a number too large for 64 bits, for which from_chars
            // reports an error.
            if (allDigits) {
                const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), number);
                if (parsed.ec == std::errc() && number >= 2)
                    names.push_back(stem.substr(0, hyphen) + ".xmp");
            }
        }
    }
    // The name is compared with the sanitized candidates, but the unsanitized one is selected,
    // because the target must carry the photograph's real name.
    const std::string sanitizedA = sanitizedSidecarName(candidateA);
    const std::string sanitizedB = sanitizedSidecarName(candidateB);
    std::optional<std::string> selected;
    for (const std::string &tried : names) {
        const bool isA = tried == sanitizedA;
        const bool isB = tried == sanitizedB;
        // Exactly one candidate has to match. For a source without an extension, "IMG", both
        // candidates are "IMG.xmp", the two flags are equal and the restore is refused.
        if (isA != isB) {
            selected = isA ? candidateA : candidateB;
            break;
        }
    }
    if (!selected)
        return std::unexpected(XMPError::invalidBackupIdentifier());

    auto parent = root.openParent(source);
    if (!parent)
        return std::unexpected(parent.error());
    // Opening "." gives the listing a descriptor with its own read position, while parent keeps
    // the one it holds.
    const int listedFd = ::openat(parent->folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listedFd < 0)
        return std::unexpected(PosixError::current(folder));
    auto listed = ListedFolder::list(listedFd, folder.native());
    if (!listed)
        return std::unexpected(listed.error());
    // Stems must agree exactly and only the extension may differ in case: for "IMG_1.xmp" an
    // existing "IMG_1.XMP" counts, "img_1.xmp" does not. Two matches leave no way to tell which is
    // live, so the restore is refused. A single match keeps its spelling on disk, so that no
    // second sidecar appears beside it.
    const std::string_view wantedStem = sidecarStemOf(*selected);
    std::vector<std::string> matches;
    for (const FolderEntry &entry : listed->entries())
        if (sidecarStemOf(entry.name) == wantedStem && hasXMPExtension(entry.name))
            matches.push_back(entry.name);
    if (matches.size() >= 2)
        return std::unexpected(XMPError::ambiguousSidecarTarget(displayPath(folder / *selected)));
    if (matches.size() == 1)
        return folder / matches.front();
    return folder / *selected;
}

// Runs inside one catalogue write. It logs the restore and then brings the rating row into line
// with the restored sidecar, unless the row has changed since the snapshot was taken.
std::expected<void, AppDatabaseError>
XMPSyncService::recordRestore(CatalogueConnection &db, const SyncLogRecord &record, const ImageRecord &image,
                              const std::optional<RatingRecord> &snapshot, std::optional<int> restoredRating)
{
    if (auto inserted = RecordStore::insert(db, record); !inserted)
        return inserted;
    auto current = RecordStore::fetchOne<RatingRecord>(db, image.id);
    if (!current)
        return std::unexpected(current.error());
    // No row before and none now also counts as unchanged. A row that appeared or vanished in
    // between counts as changed.
    const bool unchanged = (!snapshot && !*current)
        || (snapshot && *current && snapshot->rating == (*current)->rating && snapshot->flag == (*current)->flag
            && snapshot->syncStatus == (*current)->syncStatus && snapshot->syncedAt == (*current)->syncedAt);
    // A rating changed during the restore wins over the restored one. Its values are kept and the
    // row is marked dirty, which puts it on the next sync's work list. If the row has vanished
    // there is nothing to mark, and the log row alone remains.
    if (!unchanged) {
        if (!*current)
            return {};
        RatingRecord row = **current;
        row.syncStatus = std::string(toString(SyncStatus::dirty));
        return RecordStore::update(db, **current, row);
    }
    RatingRecord row;
    if (*current) {
        row = **current;
    } else {
        row.imageID = image.id;
        row.flag = std::string(toString(FlagState::none));
    }
    const std::string reject(toString(FlagState::reject));
    // A sidecar without a rating becomes 0 stars, -1 becomes 0 stars with the reject flag, and
    // other values are clamped to stars. The reject flag has to go in the first and last case,
    // because desiredRating would otherwise still answer -1 for a row called synced. Any other
    // flag is kept.
    if (!restoredRating) {
        row.rating = 0;
        if (row.flag == reject)
            row.flag = std::string(toString(FlagState::none));
    } else if (*restoredRating == -1) {
        row.rating = 0;
        row.flag = reject;
    } else {
        row.rating = RatingRecord::clampedStars(*restoredRating);
        if (row.flag == reject)
            row.flag = std::string(toString(FlagState::none));
    }
    row.syncStatus = std::string(toString(SyncStatus::synced));
    row.syncedAt = catalogueNow();
    return RecordStore::save(db, row);
}

XMPSyncService::RestoreOutcome XMPSyncService::restoreBackup(const CatalogueWorkTicket &operation,
                                                             const BackupEntry &entry, AppDatabase &database,
                                                             const std::filesystem::path &rootPath,
                                                             const SidecarReplaceOperations &replaceOperations)
{
    // Failures are returned as a record with the failed action; this record is not itself written
    // to the log.
    const auto failed = [](const QString &message) {
        RestoreOutcome outcome;
        outcome.record.action = std::string(toString(SyncAction::failed));
        outcome.record.message = message.toStdString();
        return outcome;
    };
    // The ticket is looked at just this once, so a restore that gets past here is not cut short
    // half way through its file and catalogue steps.
    if (!operation.isCurrent())
        return failed(QStringLiteral("restore cancelled"));

    // The prefix is queried afresh, since the photograph named in the entry dates from the time of
    // listing. Neither no match nor several matches may go on, as the restore must know its one
    // photograph.
    const QString prefix = QString::fromStdString(entry.imageIDPrefix);
    auto rows =
        database.dbWriter().read([&](CatalogueConnection &db) { return findImageByIdPrefix(db, entry.imageIDPrefix); });
    if (!rows)
        return failed(QStringLiteral("could not query image for backup: ") + rows.error().message());
    if (rows->empty())
        return failed(QStringLiteral("could not find image for backup identifier ") + prefix);
    if (rows->size() >= 2)
        return failed(QStringLiteral("backup identifier ") + prefix + QStringLiteral(" is ambiguous; restore refused"));
    const ImageRecord image = rows->front();
    const std::filesystem::path source(image.sourcePath);
    const std::filesystem::path backupFolder = backupFolderPath(rootPath);

    // Validation: any refusal leaves everything as it was.
    const auto refused = [&](const XMPSyncError &error) {
        return failed(QStringLiteral("restore refused: ") + describe(error));
    };
    auto root = ShootRoot::open(rootPath);
    if (!root)
        return refused(root.error());
    if (auto checked = contained(backupFolder, rootPath); !checked)
        return refused(checked.error());
    if (auto checked = contained(entry.file, backupFolder); !checked)
        return refused(checked.error());
    if (!ProjectPaths::requireInsideRoot(source, rootPath))
        return refused(XMPError::unsafePath(displayPath(source)));
    // The target is derived from the source's folder, so it can be checked for containment only
    // after this call.
    auto target = validateBackupEntry(*root, source, entry.originalXMPName);
    if (!target)
        return refused(target.error());
    if (auto checked = contained(*target, rootPath); !checked)
        return refused(checked.error());
    if (!itemExists(*root, source))
        return refused(XMPError::writeFailed(displayPath(source), QStringLiteral("source file is unavailable")));
    // Whether a sidecar is shared shows only against the project's other photographs, so they are
    // all fetched. Restoring a shared sidecar would change the rating of more than one.
    auto projectImages =
        database.dbWriter().read([&](CatalogueConnection &db) { return fetchProjectImages(db, image.projectId); });
    if (!projectImages)
        return refused(projectImages.error());
    if (sharedSidecarKeys(*projectImages).contains(image.id))
        return refused(XMPError::ambiguousSidecarTarget(displayPath(*target)));
    // The file must first fit its catalogue record. After that, reference is the yardstick, and
    // verify compares later readings with it.
    auto reference = readSourceIdentity(*root, source);
    if (!reference || !identityMatchesRecord(*reference, image))
        return refused(XMPError::sourceChanged(displayPath(source)));

    // Taken before any sidecar is written, so that recordRestore can notice a rating changed while
    // the files were being handled.
    auto snapshot = database.dbWriter().read(
        [&](CatalogueConnection &db) { return RecordStore::fetchOne<RatingRecord>(db, image.id); });
    if (!snapshot)
        return failed(QStringLiteral("restore refused because the catalogue snapshot could not be read: ")
                      + snapshot.error().message());

    // Writing: a failure here leaves the live sidecar as it was; a new
    // backup already written stays.
    const auto writeFailed = [&](const XMPSyncError &error) {
        return failed(QStringLiteral("restore failed: ") + describe(error));
    };
    const auto verify = [&]() { return verifySourceIdentity(*root, source, *reference); };
    // What a sync or restore killed part-way left where this one writes.
    removeLeftTemporaryFiles(*root, {backupFolder, target->parent_path()});
    // The backup is read, decoded and searched for its rating before the live sidecar is touched,
    // so a damaged backup cannot replace a working one. An absent rating is accepted and reaches
    // recordRestore as an empty optional; an error from readRating stops the restore.
    auto backupBytes = readSidecar(*root, entry.file);
    if (!backupBytes)
        return writeFailed(backupBytes.error());
    auto text = XMPPacket::decodeUTF8(*backupBytes);
    if (!text)
        return writeFailed(text.error());
    auto restoredRating = XMPPacket::readRating(*text);
    if (!restoredRating)
        return writeFailed(restoredRating.error());
    if (auto same = verify(); !same)
        return writeFailed(same.error());

    const ExclusiveFileWriter::Operations defaults = ExclusiveFileWriter::Operations::defaults();
    std::optional<std::filesystem::path> newBackup;
    // A live sidecar is saved before it is replaced. The bytes read here go both into the new
    // backup and to replaceSidecar, so both steps refer to the same content.
    if (itemExists(*root, *target)) {
        auto current = readSidecar(*root, *target);
        if (!current)
            return writeFailed(current.error());
        if (auto regular = requireRegularFile(*root, *target); !regular)
            return writeFailed(regular.error());
        auto name = backupFileName(backupTimestamp(catalogueNow()), image.id, target->filename().native());
        if (!name)
            return writeFailed(widen(name.error()));
        const std::filesystem::path backup = uniqueBackupPath(*root, *name, backupFolder);
        if (auto checked = contained(backup, backupFolder); !checked)
            return writeFailed(checked.error());
        if (auto made = root->makeFolders(backupFolder); !made)
            return writeFailed(made.error());
        // Checked again because makeFolders may only now have created the folder, which the check
        // during validation could not have seen.
        if (auto checked = contained(backupFolder, rootPath); !checked)
            return writeFailed(checked.error());
        if (auto saved = createBackup(*root, *current, backup, defaults); !saved)
            return writeFailed(saved.error());
        newBackup = backup;
        // Saving the backup took time, so the photograph is compared once more right before its
        // sidecar is replaced.
        if (auto same = verify(); !same)
            return writeFailed(same.error());
        if (auto replaced = replaceSidecar(*root, *target, *current, *backupBytes, replaceOperations); !replaced)
            return writeFailed(replaced.error());
    } else {
        // Without a live sidecar there is nothing to save, and newBackup stays empty.
        if (auto same = verify(); !same)
            return writeFailed(same.error());
        if (auto created = createSidecar(*root, *backupBytes, *target, defaults); !created)
            return writeFailed(created.error());
    }

    SyncLogRecord record;
    record.id = SyncLogRecord::newIdentifier();
    record.imageID = image.id;
    record.xmpPath = target->native();
    if (newBackup)
        record.beforeBackupPath = newBackup->native();
    record.createdAt = catalogueNow();

    // The sidecar now differs from what the catalogue says was written: the
    // row is marked failed with a failed log row, so the photograph is
    // offered again instead of passing for synced.
    const auto markFailed = [&](const QString &message) {
        SyncLogRecord failure = record;
        // A fresh id keeps this row apart from the restore's own log row, from which it is copied.
        failure.id = SyncLogRecord::newIdentifier();
        failure.action = std::string(toString(SyncAction::failed));
        failure.message = message.toStdString();
        // Two writes: the status must change even where the log cannot take
        // its row. Their answers are dropped: the restore already reports
        // this failure, and a catalogue that refuses both has nothing better
        // to record it in.
        (void)database.dbWriter().write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
            // The row is read again inside the write, so the update starts from its present values
            // and alters nothing but the status.
            auto current = RecordStore::fetchOne<RatingRecord>(db, image.id);
            if (!current)
                return std::unexpected(current.error());
            if (!*current)
                return {};
            RatingRecord row = **current;
            row.syncStatus = std::string(toString(SyncStatus::failed));
            return RecordStore::update(db, **current, row);
        });
        (void)database.dbWriter().write([&](CatalogueConnection &db) { return RecordStore::insert(db, failure); });
    };

    // The sidecar is already written at this point and is not taken back; only the catalogue can
    // still show that it no longer belongs to the known photograph.
    if (auto same = verify(); !same) {
        const QString message = same.error().message();
        markFailed(message);
        return failed(message);
    }

    record.action = std::string(toString(SyncAction::restored));
    record.message = "restored from " + entry.file.filename().native();
    auto written = database.dbWriter().write(
        [&](CatalogueConnection &db) { return recordRestore(db, record, image, *snapshot, *restoredRating); });
    RestoreOutcome outcome;
    outcome.record = record;
    if (!written) {
        // This is a warning and not a failure: the record keeps its restored action because the
        // file did change.
        outcome.warning = QStringLiteral("The XMP was restored, but Quillmere could not update its catalogue: ")
            + written.error().message();
        markFailed(*outcome.warning);
    }
    return outcome;
}

} // namespace quillmere
