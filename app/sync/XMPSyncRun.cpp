/*
 * Writes a project's pending ratings into XMP sidecars and records how each one went. runSync
 * loads the work list, builds one sidecar index for the run and then takes the photographs one by
 * one: syncImage handles the files, and recordSyncOutcome stores the status and log row in a
 * catalogue write of its own. The file step runs outside that write, so a rating may change in
 * between; the row is therefore compared with the snapshot the sidecar was made from. The source
 * file's identity is read again around the writes, so that a rating is not reported as written for
 * a photograph that was swapped.
 */
#include "sync/XMPSyncService.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/ImageQueries.h"
#include "catalogue/RecordStore.h"
#include "files/ProjectPaths.h"
#include "metadata/XMPPacket.h"
#include "platform/PathForms.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

namespace quillmere {

namespace {

bool isJPEGExtension(std::string_view extension)
{
    const std::string lowered =
        QString::fromUtf8(extension.data(), qsizetype(extension.size())).toLower().toStdString();
    return lowered == "jpg" || lowered == "jpeg";
}

std::string pathExtension(const std::filesystem::path &path)
{
    // extension() keeps its dot, which is cut here: "IMG_1.CR3" gives "CR3", the form
    // isJPEGExtension compares.
    const std::string extension = path.extension().native();
    return extension.empty() ? std::string() : extension.substr(1);
}

const QString jpegRefusal = QStringLiteral("JPEG sidecar sync is not supported. Use the Lightroom ratings-only "
                                           "plug-in; the original JPEG remains unchanged.");

// applied says that the sidecar now agrees with the rating, whether or not anything was written.
// "already up to date" is a skip with applied set, a read-only target is a skip without it, and
// recordSyncOutcome goes by this flag and not by the action.
XMPSyncOneWrite outcome(SyncAction action, const std::filesystem::path &sidecar,
                        std::optional<std::filesystem::path> backup, std::optional<std::string> message, bool applied)
{
    XMPSyncOneWrite write;
    write.action = action;
    write.xmpPath = sidecar.native();
    if (backup)
        write.backupPath = backup->native();
    write.message = std::move(message);
    write.applied = applied;
    return write;
}

template <class T>
std::expected<T, XMPSyncError> widened(std::expected<T, XMPError> result)
{
    if (!result)
        return std::unexpected(XMPSyncError(result.error()));
    // An expected of void holds no value to move out, so it needs a branch of its own.
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// runSync recognises this case by finding "read-only" in the message, so those words must stay in
// step with its search.
const char *const readOnlyTarget = "skipped: read-only target";

} // namespace

bool XMPSyncService::isJPEG(const ImageRecord &image)
{
    return isJPEGExtension(image.fileExtension);
}

int XMPSyncService::desiredRating(const RatingRecord &rating)
{
    // The reject flag outranks the stars: 4 stars with reject give -1. Otherwise the stars are
    // held to 0 to 5, so a stored 7 gives 5.
    if (rating.flag == toString(FlagState::reject))
        return -1;
    return int(std::clamp<std::int64_t>(rating.rating, 0, 5));
}

bool XMPSyncService::identityMatchesRecord(const SourceFileIdentity &identity, const ImageRecord &image)
{
    // A record lacking its size, time or short hash never matches, because then nothing shows that
    // the file is the one catalogued.
    if (!image.fileSize || *image.fileSize < 0 || *image.fileSize != identity.size)
        return false;
    if (!image.modifiedAt)
        return false;
    // The smaller time is taken from the larger, so the difference is not negative whichever is
    // later. A gap of 1.9 ms passes and one of exactly 2 ms does not.
    const auto difference = identity.modifiedAt > *image.modifiedAt ? identity.modifiedAt - *image.modifiedAt
                                                                    : *image.modifiedAt - identity.modifiedAt;
    if (difference >= std::chrono::milliseconds(2))
        return false;
    return image.hashShort && *image.hashShort == identity.hashShort.toStdString();
}

std::expected<void, XMPError> XMPSyncService::verifySourceIdentity(const ShootRoot &root,
                                                                   const std::filesystem::path &source,
                                                                   const SourceFileIdentity &expected)
{
    auto identity = readSourceIdentity(root, source);
    // Unlike identityMatchesRecord, this compares two readings of the file itself and allows no
    // margin in time. A source that cannot be read counts as changed.
    if (!identity || *identity != expected)
        return std::unexpected(XMPError::sourceChanged(displayPath(source)));
    return {};
}

bool XMPSyncService::itemExists(const ShootRoot &root, const std::filesystem::path &path)
{
    auto parent = root.openParent(path);
    // A folder that cannot be opened counts as the item being absent. Links are not followed
    // below, so a dangling link still counts as present.
    if (!parent)
        return false;
    struct stat st {};
    return ::fstatat(parent->folder.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// ---- One photograph --------------------------------------------------------

std::expected<XMPSyncOneWrite, XMPSyncError>
XMPSyncService::syncImage(const ShootRoot &root, const ImageRecord &image, const RatingRecord &rating,
                          const std::filesystem::path &backupFolder, const std::string &backupTimestamp,
                          const XMPSidecarIndex *index, const ExclusiveFileWriter::Operations &fileCreationOperations,
                          const SidecarReplaceOperations &replaceOperations)
{
    using Failure = std::unexpected<XMPSyncError>;
    const std::filesystem::path source(image.sourcePath);
    // The path is tested as well as the catalogue's field. runSync passes over JPEGs by the field
    // alone, so one that only its path gives away ends here as a failure.
    if (isJPEGExtension(image.fileExtension) || isJPEGExtension(pathExtension(source)))
        return Failure(XMPError::writeFailed(displayPath(source), jpegRefusal));

    // Declared outside the branch because index may point to it for the rest of the call.
    XMPSidecarIndex ownIndex;
    if (!index) {
        ownIndex = XMPSidecarIndex::build(root, {source});
        index = &ownIndex;
    }
    const std::filesystem::path target = index->sidecarPath(root, source);

    if (!ProjectPaths::requireInsideRoot(source, root.path()))
        return Failure(XMPError::unsafePath(displayPath(source)));
    // The first reading must fit the catalogue record; from then on the same reading is what
    // verify compares against.
    auto identity = readSourceIdentity(root, source);
    if (!identity || !identityMatchesRecord(*identity, image))
        return Failure(XMPError::sourceChanged(displayPath(source)));
    const SourceFileIdentity expected = *identity;
    // The backup folder is checked even when no backup turns out to be needed, so a bad folder
    // stops the photograph before anything is written.
    for (const auto &checked : {target, backupFolder}) {
        if (auto inside = ProjectPaths::requireInsideRoot(checked, root.path()); !inside)
            return Failure(inside.error());
        if (auto plain = ProjectPaths::rejectSymlinkedComponents(root.path(), checked); !plain)
            return Failure(plain.error());
    }
    if (!itemExists(root, source))
        return Failure(XMPError::writeFailed(displayPath(source), QStringLiteral("source file is unavailable")));

    const int value = desiredRating(rating);
    const auto verify = [&]() { return verifySourceIdentity(root, source, expected); };
    const auto writeFailed = [&](const QString &reason) {
        return Failure(XMPError::writeFailed(displayPath(target), reason));
    };

    if (!itemExists(root, target)) {
        // A missing sidecar already stands for no rating, so no file is made for 0. The result
        // counts as applied, which lets the row become synced.
        if (value == 0) {
            if (auto same = verify(); !same)
                return Failure(same.error());
            return outcome(SyncAction::skipped, target, std::nullopt, "no XMP change required", true);
        }
        const QByteArray contents = XMPPacket::newSidecar(value).toUtf8();
        // The source is compared right before the creation, and a mismatch travels in the same
        // variable as a failed creation.
        std::expected<void, XMPSyncError> created = widened(verify());
        if (created)
            created = createSidecar(root, contents, target, fileCreationOperations);
        if (!created) {
            // A read-only place is reported as a skip, but without applied, so the photograph's
            // status becomes failed and a later run tries it again.
            if (isReadOnlyFailure(created.error()))
                return outcome(SyncAction::skipped, target, std::nullopt, readOnlyTarget, false);
            return writeFailed(describe(created.error()));
        }
        // A source that changed during the write fails the photograph although its sidecar now
        // exists.
        if (auto same = verify(); !same)
            return Failure(same.error());
        return outcome(SyncAction::created, target, std::nullopt, std::nullopt, true);
    }

    // An existing sidecar: read, compare, back up, merge, replace.
    auto bytes = readSidecar(root, target);
    std::expected<QString, XMPSyncError> text =
        bytes ? widened(XMPPacket::decodeUTF8(*bytes)) : std::unexpected(bytes.error());
    if (!text)
        return writeFailed(QStringLiteral("could not read existing: ") + describe(text.error()));
    const auto current = XMPPacket::readRating(*text);
    // A sidecar without a rating matches 0, and a rating from -1 to 5 other than 0 matches its
    // equal. A rating written out as 0 does not match a wanted 0, and an unreadable one matches
    // nothing; both go on to the update.
    const bool matches = current
        && ((!current->has_value() && value == 0) || (current->has_value() && value != 0 && **current == value));
    if (matches) {
        if (auto same = verify(); !same)
            return Failure(same.error());
        return outcome(SyncAction::skipped, target, std::nullopt, "already up to date", true);
    }
    if (auto regular = requireRegularFile(root, target); !regular) {
        if (isReadOnlyFailure(regular.error()))
            return outcome(SyncAction::skipped, target, std::nullopt, readOnlyTarget, false);
        return writeFailed(describe(regular.error()));
    }
    // The photograph is compared before the backup is begun, so a changed source leaves no
    // needless backup behind.
    if (auto same = verify(); !same)
        return Failure(same.error());

    auto name = backupFileName(backupTimestamp, image.id, target.filename().native());
    if (!name)
        return Failure(name.error());
    const std::filesystem::path backup = uniqueBackupPath(root, *name, backupFolder);
    if (auto inside = ProjectPaths::requireInsideRoot(backup, backupFolder); !inside)
        return Failure(inside.error());
    if (auto plain = ProjectPaths::rejectSymlinkedComponents(backupFolder, backup); !plain)
        return Failure(plain.error());

    const auto backupFailed = [&](const QString &reason) {
        return writeFailed(QStringLiteral("backup failed: ") + reason);
    };
    if (auto made = root.makeFolders(backupFolder); !made)
        return backupFailed(made.error().message());
    // The folder may have been created just now, so it is checked once more before a backup goes
    // into it.
    if (auto inside = ProjectPaths::requireInsideRoot(backupFolder, root.path()); !inside)
        return backupFailed(inside.error().message());
    if (auto plain = ProjectPaths::rejectSymlinkedComponents(root.path(), backupFolder); !plain)
        return backupFailed(plain.error().message());
    // The backup must be complete before the sidecar is touched. It holds the bytes as read, which
    // are also handed to replaceSidecar as the current content.
    if (auto saved = createBackup(root, *bytes, backup, fileCreationOperations); !saved)
        return backupFailed(describe(saved.error()));

    // A failure from here on leaves the finished backup in its folder.
    auto merged = XMPPacket::settingRating(*text, value);
    if (!merged)
        return writeFailed(QStringLiteral("update failed: ") + merged.error().message());
    const QByteArray replacement = merged->toUtf8();
    std::expected<void, XMPSyncError> replaced = widened(verify());
    if (replaced)
        replaced = replaceSidecar(root, target, *bytes, replacement, replaceOperations);
    if (!replaced) {
        // The backup's path is still reported, since that file was made even though the sidecar
        // could not be replaced.
        if (isReadOnlyFailure(replaced.error()))
            return outcome(SyncAction::skipped, target, backup, readOnlyTarget, false);
        return writeFailed(describe(replaced.error()));
    }
    if (auto same = verify(); !same)
        return Failure(same.error());
    return outcome(SyncAction::updated, target, backup, std::nullopt, true);
}

// ---- The run ---------------------------------------------------------------

std::expected<XMPSyncService::WorkList, AppDatabaseError> XMPSyncService::loadWorkList(CatalogueConnection &db,
                                                                                       const std::string &projectID)
{
    // Failed rows are fetched along with dirty ones, so what went wrong in one run is tried again
    // in the next.
    auto images =
        ImageQueries::fetchWithSyncStatus(db, projectID, toString(SyncStatus::dirty), toString(SyncStatus::failed));
    if (!images)
        return std::unexpected(images.error());
    WorkList work;
    work.items.reserve(images->size());
    for (ImageRecord &image : *images) {
        auto rating = RecordStore::fetchOne<RatingRecord>(db, image.id);
        if (!rating)
            return std::unexpected(rating.error());
        // A photograph without a rating row has nothing to write and is left out.
        if (*rating)
            work.items.emplace_back(std::move(image), std::move(**rating));
    }
    // Every photograph of the project takes part in the search for shared sidecars, because a
    // pending one may share its sidecar with one that is already synced.
    auto all = fetchProjectImages(db, projectID);
    if (!all)
        return std::unexpected(all.error());
    work.sharedTargets = sharedSidecarKeys(*all);
    return work;
}

std::expected<std::vector<ImageRecord>, AppDatabaseError>
XMPSyncService::fetchProjectImages(CatalogueConnection &db, const std::string &projectID)
{
    return ImageQueries::fetchForProject(db, projectID);
}

std::expected<bool, AppDatabaseError>
XMPSyncService::recordSyncOutcome(CatalogueConnection &db, const ImageRecord &image, const RatingRecord &snapshot,
                                  const std::expected<OneWrite, XMPSyncError> &outcome, Timestamp runStart,
                                  SyncLogRecord &logEntry)
{
    auto current = RecordStore::fetchOne<RatingRecord>(db, image.id);
    if (!current)
        return std::unexpected(current.error());
    bool changed = false;
    if (*current) {
        RatingRecord row = **current;
        if (outcome && outcome->applied) {
            // What counts is the value a sidecar would hold, not the whole row. Going from 3 to 5
            // stars during the run leaves the row dirty, while a change of stars under a standing
            // reject flag still gives -1 and lets it be synced.
            if (desiredRating(row) == desiredRating(snapshot)) {
                row.syncStatus = std::string(toString(SyncStatus::synced));
                row.syncedAt = runStart;
            } else {
                row.syncStatus = std::string(toString(SyncStatus::dirty));
                const std::string note = "rating changed during sync; newer change remains pending";
                logEntry.message = logEntry.message ? *logEntry.message + "; " + note : note;
                changed = true;
            }
        } else {
            // This also takes in skips that were not applied, such as a read-only target.
            row.syncStatus = std::string(toString(SyncStatus::failed));
        }
        if (auto updated = RecordStore::update(db, **current, row); !updated)
            return std::unexpected(updated.error());
    }
    // The log row goes in after the update, because the note about a newer change may have been
    // added to it above. It is written even when the rating row has vanished.
    if (auto inserted = RecordStore::insert(db, logEntry); !inserted)
        return std::unexpected(inserted.error());
    return changed;
}

std::expected<XMPSyncResult, XMPSyncError>
XMPSyncService::runSync(const CatalogueWorkTicket &operation, AppDatabase &database, const ProjectRecord &project,
                        const std::filesystem::path &rootPath,
                        const ExclusiveFileWriter::Operations &fileCreationOperations,
                        const SidecarStepHook &afterSidecarStep, const SidecarReplaceOperations &replaceOperations)
{
    // A run that is stale before it starts returns an error, whereas one that turns stale in the
    // loop returns what it has done so far.
    if (!operation.isCurrent())
        return std::unexpected(XMPSyncCancelled{});
    auto work = database.dbWriter().read([&](CatalogueConnection &db) { return loadWorkList(db, project.id); });
    if (!work)
        return std::unexpected(work.error());
    auto root = ShootRoot::open(rootPath);
    if (!root)
        return std::unexpected(root.error());

    std::vector<std::filesystem::path> sources;
    sources.reserve(work->items.size());
    for (const auto &item : work->items)
        sources.emplace_back(item.first.sourcePath);
    const XMPSidecarIndex index = XMPSidecarIndex::build(*root, sources);

    XMPSyncResult result;
    // One moment serves the whole run: it dates the log rows and synced ratings and names the
    // backups.
    const Timestamp runStart = catalogueNow();
    const std::string timestamp = backupTimestamp(runStart);
    const std::filesystem::path backupFolder = backupFolderPath(rootPath);

    // A run killed part-way leaves its temporary files beside the sidecars
    // and backups it was writing; nobody else makes files of that name.
    std::vector<std::filesystem::path> writtenFolders{backupFolder};
    // JPEG folders are not added, since no sidecar is written for a JPEG. The removal has to come
    // before the loop, where this run starts making temporary files of its own.
    for (const auto &[image, rating] : work->items)
        if (!isJPEG(image))
            writtenFolders.push_back(standardizedPath(image.sourcePath).parent_path());
    removeLeftTemporaryFiles(*root, writtenFolders);

    for (const auto &[image, rating] : work->items) {
        if (isJPEG(image)) {
            // A JPEG is merely counted: it gets no log row and its status stays as it was.
            ++result.jpegSkipped;
            continue;
        }
        // Photographs not reached keep their pending status and are found again by the next run.
        if (!operation.isCurrent())
            break;
        const std::filesystem::path target = index.sidecarPath(*root, image.sourcePath);
        // A photograph that shares its sidecar fails here without its files being touched, since
        // one sidecar cannot hold two ratings.
        const std::expected<OneWrite, XMPSyncError> outcome = work->sharedTargets.contains(image.id)
            ? std::expected<OneWrite, XMPSyncError>(std::unexpect,
                                                    XMPError::ambiguousSidecarTarget(displayPath(target)))
            : syncImage(*root, image, rating, backupFolder, timestamp, &index, fileCreationOperations,
                        replaceOperations);

        SyncLogRecord logEntry;
        logEntry.id = SyncLogRecord::newIdentifier();
        logEntry.imageID = image.id;
        logEntry.createdAt = runStart;
        if (outcome) {
            logEntry.xmpPath = outcome->xmpPath;
            logEntry.action = std::string(toString(outcome->action));
            logEntry.beforeBackupPath = outcome->backupPath;
            logEntry.message = outcome->message;
        } else {
            logEntry.xmpPath = target.native();
            logEntry.action = std::string(toString(SyncAction::failed));
            logEntry.message = describe(outcome.error()).toStdString();
        }

        const SyncAction action = outcome ? outcome->action : SyncAction::failed;
        switch (action) {
        case SyncAction::created: ++result.created; break;
        case SyncAction::updated: ++result.updated; break;
        case SyncAction::skipped:
            ++result.skipped;
            if (logEntry.message && logEntry.message->find("read-only") != std::string::npos)
                ++result.skippedReadOnly;
            break;
        case SyncAction::failed:
        // syncImage does not return restored; the label completes the switch over the actions.
        case SyncAction::restored: ++result.failed; break;
        }

        // The hook runs between the file step and the catalogue write, the stretch in which a
        // rating can still change unnoticed by syncImage.
        if (afterSidecarStep)
            afterSidecarStep(image);

        std::optional<QString> catalogueNote;
        // The row as the write left it; a write rolled back leaves it as made.
        SyncLogRecord written = logEntry;
        auto recorded = database.dbWriter().write([&](CatalogueConnection &db) {
            // Starting from logEntry each time keeps the note about a newer change from being
            // appended twice, should the write call this more than once.
            written = logEntry;
            return recordSyncOutcome(db, image, rating, outcome, runStart, written);
        });
        bool changed = false;
        if (recorded)
            logEntry = std::move(written);
        if (!recorded) {
            // The sidecar step is not undone. The photograph was already counted under its action
            // above, so it appears in both counts.
            ++result.catalogUpdateFailures;
            catalogueNote = QStringLiteral("Catalogue update failed: ") + recorded.error().message()
                + QStringLiteral(". The XMP file action may already have completed; refresh before retrying.");
        } else if (*recorded) {
            changed = true;
            ++result.concurrentChanges;
        }
        // An issue is made for whatever is not settled: a newer rating, a failure, a skip that was
        // not applied or a failed catalogue write. It must be built before logEntry is moved away
        // below.
        if (changed || !outcome || !outcome->applied || catalogueNote)
            result.issues.push_back(XMPSyncIssue::fromLogEntry(logEntry, image.relativePath, catalogueNote));
        result.logEntries.push_back(std::move(logEntry));
    }
    return result;
}

} // namespace quillmere
