/*
 * Opens a folder of photographs as a project and hands back its root, its project row and an open
 * catalogue. open sets the order: a remembered project is checked first, then the folder is
 * prepared, the access lock taken, the catalogue opened under it, and a project row created or the
 * stored one brought into line with the folder. That last step is resetAfterRelocation, which
 * either resets the images after a move or has the two preview repairs run, inside a single write
 * transaction, so a failure or a cancel undoes it as a whole. Errors from the layers below are
 * widened to OpenError on the way up. fetchPreviewsByImage stands apart from the opening and is
 * the read on which the readiness check works.
 */
#include "projects/ProjectService.h"

#include "catalogue/CatalogueConnection.h"
#include "catalogue/Digest.h"
#include "catalogue/ImageQueries.h"
#include "catalogue/OriginalJPEGSource.h"
#include "catalogue/PreviewQueries.h"
#include "catalogue/ProjectQueries.h"
#include "catalogue/RecordStore.h"
#include "catalogue/Timestamp.h"
#include "catalogue/ValueSets.h"
#include "files/ProjectAccessLock.h"
#include "imaging/RAWExtensions.h"
#include "platform/ErrorVariant.h"
#include "platform/PathConversion.h"
#include "platform/PathForms.h"
#include "storage/StorageManagerService.h"

#include <QFile>
#include <QUuid>

#include <sys/stat.h>

#include <array>

namespace quillmere::ProjectService {

namespace {

// An empty progress callback makes this do nothing, so callers report without testing for one.
void report(const OpenProgress &progress, ProjectOpenStage stage, qint64 completed, std::optional<qint64> total,
            QString currentPath)
{
    if (progress)
        progress(ProjectOpenUpdate{stage, completed, total, std::move(currentPath)});
}

// Turns a cancelled token into an error, so that a cancel leaves a loop the way a failure does
// and, inside writeTransaction, rolls the write back.
[[nodiscard]] std::expected<void, OpenError> checkCancelled(const CancelToken &cancel)
{
    if (cancel.isCancelled())
        return std::unexpected(OperationCancelled{});
    return {};
}

// The bare std::unexpected converts to an expected of whatever value type the caller returns, so
// one helper serves functions returning void and OpenedProject alike.
template <class Error>
std::unexpected<OpenError> fail(Error &&error)
{
    return std::unexpected(widenError<OpenError>(std::forward<Error>(error)));
}

// SQLite's errors name no file; the opening's say which catalogue they are
// about, so that a read-only or full disk can be named to the photographer.
OpenError atCatalogue(OpenError error, const std::filesystem::path &catalogue)
{
    // The path is filled in only where it is empty, so one set closer to the failure is kept;
    // errors of other kinds pass through unchanged.
    if (auto *database = std::get_if<AppDatabaseError>(&error);
        database && database->code == AppDatabaseError::Code::database && database->path.empty())
        database->path = catalogue.native();
    return error;
}

// The extension without its dot, in lower case: "IMG_0001.JPG" gives "jpg", and a name without an
// extension gives an empty string. The sets of supported extensions are asked in this form.
QString lowerExtension(const std::filesystem::path &path)
{
    std::string ext = path.extension().native();
    if (!ext.empty() && ext.front() == '.')
        ext.erase(0, 1);
    return QString::fromStdString(ext).toLower();
}

// Runs body in one write transaction of the catalogue. body may fail with
// any opening error; a failure of either kind rolls the whole write back.
template <class T, class Body>
[[nodiscard]] std::expected<T, OpenError> writeTransaction(AppDatabase &database, Body &&body)
{
    // The writer's callback can return nothing but an AppDatabaseError, so the body's own error
    // and its value leave through these two.
    std::optional<OpenError> failure;
    std::optional<T> value;
    auto written = database.dbWriter().write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
        std::expected<T, OpenError> result = body(db);
        if (!result) {
            failure = std::move(result).error();
            // Any error makes the writer roll back; the real one is kept above.
            return std::unexpected(AppDatabaseError::databaseError(4 /* SQLITE_ABORT */, "rolled back"));
        }
        value = std::move(*result);
        return {};
    });
    // Asked before the writer's result, which after a failed body holds just the placeholder error
    // that forced the rollback.
    if (failure)
        return std::unexpected(std::move(*failure));
    // The body did not fail, so this is the writer's own error. A value the body has already
    // produced is dropped with the write that did not go through.
    if (!written)
        return std::unexpected(OpenError(written.error()));
    return std::move(*value);
}

// A stored reference stays while it names a place inside its folder that
// is reached without a link; whether the file exists is not asked here.
bool pointsInto(const std::optional<std::string> &stored, const std::filesystem::path &folder)
{
    // A null and an empty reference both count as pointing nowhere, so the repairs below clear
    // them alike.
    if (!stored || stored->empty())
        return false;
    const std::filesystem::path path(*stored);
    return ProjectPaths::requireInsideRoot(path, folder).has_value()
        && ProjectPaths::rejectSymlinkedComponents(folder, path).has_value();
}

// Pointers to members let one loop repair tiers whose status, path and time are separate fields of
// PreviewRecord. The folder is relative to the project's root.
struct TierFields {
    std::string_view folder;
    std::string PreviewRecord::*status;
    std::optional<std::string> PreviewRecord::*path;
    std::optional<Timestamp> PreviewRecord::*generatedAt;
};

// The tiers the opening repairs, in the order it repairs them.
const std::array<TierFields, 4> &repairedTiers()
{
    // Built once, on the first call. The focus crops are repaired here although the readiness
    // check does not ask for them.
    static const std::array<TierFields, 4> tiers = {{
        {".Quillmere/previews/full", &PreviewRecord::fullStatus, &PreviewRecord::fullPreviewPath,
         &PreviewRecord::fullGeneratedAt},
        {".Quillmere/previews/compare", &PreviewRecord::compareStatus, &PreviewRecord::comparePreviewPath,
         &PreviewRecord::compareGeneratedAt},
        {".Quillmere/previews/native", &PreviewRecord::nativeStatus, &PreviewRecord::nativePreviewPath,
         &PreviewRecord::nativeGeneratedAt},
        {".Quillmere/previews/focus-crops", &PreviewRecord::focusStatus, &PreviewRecord::focusCropPath,
         &PreviewRecord::focusGeneratedAt},
    }};
    return tiers;
}

} // namespace

// Confirms that a remembered project still describes its folder: the stored entry verifies itself,
// then the identity read from its root path must carry the same project ID. Neither step changes
// anything here, so open can call it both before and after taking the lock.
std::expected<void, OpenError> verifyStoredProject(const StoredProject &remembered)
{
    // A storage error saying the project changed is given as the same recentProjectChanged that a
    // differing ID gives, so callers have one error to recognise; others keep their own meaning.
    const auto changedToRecent = [](OpenError error) -> OpenError {
        if (const auto *storage = std::get_if<StorageManagerError>(&error);
            storage && storage->code == StorageManagerError::Code::projectChanged)
            return ProjectServiceError::recentProjectChanged();
        return error;
    };

    if (auto verified = remembered.verify(); !verified)
        return std::unexpected(changedToRecent(widenError<OpenError>(verified.error())));
    auto identity = StorageManagerService::readProjectIdentity(fsPath(remembered.rootPath));
    if (!identity)
        return std::unexpected(changedToRecent(widenError<OpenError>(identity.error())));
    if (*identity != remembered.projectID)
        return std::unexpected(ProjectServiceError::recentProjectChanged());
    return {};
}

// On success the caller receives a catalogue that still holds the access lock; on failure the
// catalogue is closed again. The token is looked at on entry and while a stored project is brought
// up to date.
std::expected<OpenedProject, OpenError> open(const std::filesystem::path &folder,
                                             const std::optional<StoredProject> &remembered,
                                             const OpenProgress &progress, const CancelToken &cancel)
{
    if (auto ok = checkCancelled(cancel); !ok)
        return std::unexpected(ok.error());

    // Comes before the working folder is prepared, so a folder that is not the remembered one is
    // refused before that step reaches it.
    if (remembered) {
        if (auto checked = FolderBookmark::check(remembered->folderBookmark, fsPath(remembered->rootPath)); !checked)
            return fail(checked.error());
        if (standardizedPath(folder) != fsPath(remembered->rootPath))
            return std::unexpected(ProjectServiceError::recentProjectChanged());
        if (auto verified = verifyStoredProject(*remembered); !verified)
            return std::unexpected(verified.error());
    }

    // Links are resolved once, here. The stored root, the images' paths and the preview folders
    // are all compared with this form, so using the folder as passed further down would make an
    // unmoved project look moved.
    const std::filesystem::path root = resolvingSymlinksInPath(standardizedPath(folder));
    struct stat rootStat {};
    // A relative folder, one that cannot be reached and one that is no directory all give the same
    // error. Absoluteness is asked of the folder as it was passed, not of the path worked out from
    // it.
    if (!folder.is_absolute() || ::stat(root.c_str(), &rootStat) != 0 || !S_ISDIR(rootStat.st_mode))
        return std::unexpected(StorageManagerError::unavailable());

    if (auto prepared = ProjectPaths::prepareWorkingFolder(root); !prepared)
        return fail(prepared.error());
    const std::filesystem::path catalogue = ProjectPaths::cataloguePath(root);
    if (auto checked = ProjectPaths::checkDatabaseFiles(catalogue, root); !checked)
        return fail(checked.error());

    // Taken before the catalogue is opened and passed to it, so that the opening itself happens
    // under the lock.
    auto locked = ProjectAccessLock::create(root);
    if (!locked)
        return fail(locked.error());
    std::shared_ptr<ProjectAccessLock> lock = std::move(*locked);

    // The folder may have changed between the first check and the taking of the lock, so the check
    // is repeated now that the lock is held.
    if (remembered) {
        if (auto verified = verifyStoredProject(*remembered); !verified)
            return std::unexpected(verified.error());
    }

    auto opened = AppDatabase::open(catalogue, lock);
    if (!opened)
        return std::unexpected(atCatalogue(opened.error(), catalogue));
    std::shared_ptr<AppDatabase> database = std::move(*opened);
    // Gives up this function's own share. Were it kept, closing the catalogue would not release
    // the lock until the function returned.
    lock.reset();

    // From here on the catalogue owns the lock; closing it on failure gives it
    // back.
    struct DatabaseCloser {
        std::shared_ptr<AppDatabase> database;
        bool armed = true;
        ~DatabaseCloser()
        {
            if (armed && database)
                // Unwinding from an earlier error, which is the one reported.
                (void)database->close();
        }
    } closer{database};

    // Asked a second time because opening a SQLite catalogue can create files that were not there
    // for the first check.
    if (auto checked = ProjectPaths::checkDatabaseFiles(catalogue, root); !checked)
        return fail(checked.error());

    // Two rows are enough to tell an empty catalogue, a single project and too many projects
    // apart.
    auto rows = database->dbWriter().read([](CatalogueConnection &db) { return ProjectQueries::fetchFirstTwo(db); });
    if (!rows)
        return std::unexpected(atCatalogue(rows.error(), catalogue));
    if (rows->size() > 1)
        return std::unexpected(ProjectServiceError::multipleProjects());

    ProjectRecord project;
    if (rows->size() == 1) {
        ProjectRecord row = rows->front();
        // The identity was checked before the catalogue was opened; this compares the very row
        // that is about to be used.
        if (remembered && QString::fromStdString(row.id) != remembered->projectID)
            return std::unexpected(ProjectServiceError::recentProjectChanged());
        // A stored root of "/Volumes/A/Shoot" opened at "/Volumes/B/Shoot" counts as moved, which
        // sends the images back to discovered below.
        const bool rootMoved = standardizedPath(std::filesystem::path(row.rootPath)) != root;
        auto verified = writeTransaction<ProjectRecord>(
            *database, [&](CatalogueConnection &db) -> std::expected<ProjectRecord, OpenError> {
                // resetAfterRelocation changes the row in place, so it is given a copy, which
                // reaches project only once the transaction has succeeded.
                ProjectRecord updated = row;
                if (auto reset = resetAfterRelocation(db, updated, progress, root, rootMoved, cancel); !reset)
                    return std::unexpected(reset.error());
                return updated;
            });
        if (!verified)
            return std::unexpected(atCatalogue(verified.error(), catalogue));
        project = std::move(*verified);
    } else {
        // An empty catalogue cannot hold the remembered project, and a new one must not be created
        // in its place.
        if (remembered)
            return std::unexpected(ProjectServiceError::recentProjectChanged());
        const Timestamp now = catalogueNow();
        // Image identifiers are hashed from this text and the relative path, so its spelling,
        // upper case and without braces, has to stay as stored.
        project.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
        project.rootPath = root.native();
        project.createdAt = now;
        project.updatedAt = now;
        project.appVersion = std::string(appVersion);
        project.previewFullLongEdge = PreviewDefaults::fullLongEdge;
        project.previewCompareLongEdge = PreviewDefaults::compareLongEdge;
        // Zero leaves native previews switched off: the readiness check asks for them from a long
        // edge of 1 upwards.
        project.previewNativeLongEdge = 0;
        project.previewQuality = PreviewDefaults::quality;
        // The bool carries no meaning; writeTransaction keeps the body's value in an optional,
        // which cannot hold void.
        auto saved = writeTransaction<bool>(*database, [&](CatalogueConnection &db) -> std::expected<bool, OpenError> {
            if (auto stored = RecordStore::save(db, project); !stored)
                return std::unexpected(OpenError(stored.error()));
            return true;
        });
        if (!saved)
            return std::unexpected(atCatalogue(saved.error(), catalogue));
    }

    // closer is destroyed as the function returns and, still armed, would close the catalogue just
    // handed to the caller.
    closer.armed = false;
    return OpenedProject{root, std::move(project), std::move(database)};
}

// Runs for a stored project whether or not its folder moved, and must be called inside a write
// transaction, since a late failure leaves earlier rows already updated. A first pass checks the
// images and works out their paths in memory, so a bad row is found before anything is written.
// The project row is changed in place near the end, before it is stored, so a caller must discard
// it on failure.
std::expected<void, OpenError> resetAfterRelocation(CatalogueConnection &db, ProjectRecord &row,
                                                    const OpenProgress &progress, const std::filesystem::path &root,
                                                    bool rootMoved, const CancelToken &cancel)
{
    auto images = ImageQueries::fetchForProject(db, row.id);
    if (!images)
        return fail(images.error());
    const auto total = static_cast<qint64>(images->size());
    report(progress, ProjectOpenStage::catalogue, 0, total, QString());

    const QString projectID = QString::fromStdString(row.id);
    bool pathsChanged = false;
    bool namesChanged = false;
    qint64 index = 0;
    for (ImageRecord &image : *images) {
        if (auto ok = checkCancelled(cancel); !ok)
            return std::unexpected(ok.error());
        const QString relativePath = QString::fromStdString(image.relativePath);
        auto resolved = ProjectPaths::resolveRelativePath(relativePath, root);
        // A folder that became a link leads outside; the photographs under it
        // are only unreachable. They keep their path and count as missing.
        if (!resolved && ProjectPaths::linkOnTheWay(relativePath, root))
            resolved = standardizedPath(root / relativePath.toStdString());
        // Reached when the path failed to resolve and no link explains it; one such image ends the
        // whole opening.
        if (!resolved)
            return fail(resolved.error());
        const QString extension = lowerExtension(*resolved);
        if (!supportedRAWExtensions().contains(extension) && !supportedJPEGExtensions().contains(extension))
            return std::unexpected(ProjectServiceError::invalidRelativePath(relativePath));
        // The identifier must be the hash of this project's ID and the relative path, so a row
        // taken from another project, or one whose path was altered, is refused.
        if (QString::fromStdString(image.id) != pairHash(projectID, relativePath))
            return std::unexpected(ProjectServiceError::invalidImageIdentifier(relativePath));

        const std::string filename = resolved->filename().native();
        const std::string fileExtension = extension.toStdString();
        // A differing source path counts as a move even when the stored root is the same.
        if (resolved->native() != image.sourcePath)
            pathsChanged = true;
        if (filename != image.filename || fileExtension != image.fileExtension)
            namesChanged = true;
        image.sourcePath = resolved->native();
        image.filename = filename;
        image.fileExtension = fileExtension;
        report(progress, ProjectOpenStage::catalogue, ++index, total, relativePath);
    }

    // After a move the images start again as discovered. With its companion forgotten, a RAW file
    // that has a JPEG beside it differs from its row in isUnchanged, so the readiness check sends
    // the shoot back to the scan.
    if (rootMoved || pathsChanged) {
        const Timestamp now = catalogueNow();
        for (ImageRecord &image : *images) {
            if (auto ok = checkCancelled(cancel); !ok)
                return std::unexpected(ok.error());
            image.status = std::string(toString(ImageStatus::discovered));
            image.errorMessage.reset();
            image.hasJpegCompanion = false;
            image.jpegCompanionPath.reset();
            image.updatedAt = now;
            if (auto updated = RecordStore::update(db, image); !updated)
                return fail(updated.error());
        }
        if (auto forgotten = PreviewQueries::forgetAfterRelocation(db, row.id); !forgotten)
            return fail(forgotten.error());
    } else {
        // A single differing name has the whole set written again, as the first pass does not note
        // which rows differ. After a move this is not needed, since the rows are written there
        // anyway.
        if (namesChanged) {
            for (const ImageRecord &image : *images) {
                if (auto ok = checkCancelled(cancel); !ok)
                    return std::unexpected(ok.error());
                if (auto updated = RecordStore::update(db, image); !updated)
                    return fail(updated.error());
            }
        }
        if (auto repaired = reconcilePreviewFiles(db, row.id, root, progress, cancel); !repaired)
            return repaired;
        if (auto cleared = clearMissingAIPreviewPaths(db, row.id, root, cancel); !cleared)
            return cleared;
    }

    // The last look at the token: a cancel arriving later no longer stops the write.
    if (auto ok = checkCancelled(cancel); !ok)
        return std::unexpected(ok.error());
    // Done on each successful pass, so updatedAt and appVersion tell of the latest opening even
    // when nothing else changed.
    row.rootPath = root.native();
    row.updatedAt = catalogueNow();
    row.appVersion = std::string(appVersion);
    if (auto updated = RecordStore::update(db, row); !updated)
        return fail(updated.error());
    return {};
}

// Sets a tier back to pending, without path or time, when its stored path does not lead into that
// tier's folder. Tiers are judged separately: a row with a good full preview and no native path
// keeps the first and has the second set to pending. Files on disk are left alone.
std::expected<void, OpenError> reconcilePreviewFiles(CatalogueConnection &db, const std::string &projectID,
                                                     const std::filesystem::path &root, const OpenProgress &progress,
                                                     const CancelToken &cancel)
{
    auto rows = PreviewQueries::fetchForProject(db, projectID);
    if (!rows)
        return fail(rows.error());
    const auto total = static_cast<qint64>(rows->size());
    report(progress, ProjectOpenStage::paths, 0, total, QString());

    const std::string pending(PreviewTierStatus::pending);
    qint64 index = 0;
    for (const PreviewRecord &stored : *rows) {
        if (auto ok = checkCancelled(cancel); !ok)
            return std::unexpected(ok.error());
        PreviewRecord repaired = stored;
        for (const TierFields &tier : repairedTiers()) {
            if (pointsInto(repaired.*tier.path, root / tier.folder))
                continue;
            repaired.*tier.path = std::nullopt;
            repaired.*tier.status = pending;
            repaired.*tier.generatedAt = std::nullopt;
        }
        // Rows the repair did not alter cost no write. A tier without a path that is already
        // pending and has no time comes out equal to what was stored.
        if (repaired != stored) {
            if (auto updated = RecordStore::update(db, repaired); !updated)
                return fail(updated.error());
        }
        // Taken after the repair, so a row whose full preview was just cleared reports an empty
        // name.
        QString current;
        if (repaired.fullPreviewPath)
            current = QString::fromStdString(std::filesystem::path(*repaired.fullPreviewPath).filename().native());
        report(progress, ProjectOpenStage::paths, ++index, total, current);
    }
    return {};
}

// Judges a reference by where it points, not by whether its file exists: a path inside the folder
// stays even if the file has been deleted. What is cleared is found by run and image together.
std::expected<void, OpenError> clearMissingAIPreviewPaths(CatalogueConnection &db, const std::string &projectID,
                                                          const std::filesystem::path &root, const CancelToken &cancel)
{
    auto references = PreviewQueries::fetchAIPreviewReferences(db, projectID);
    if (!references)
        return fail(references.error());

    const std::filesystem::path folder = root / ".Quillmere/previews/ai";
    for (const PreviewQueries::AIPreviewReference &reference : *references) {
        if (auto ok = checkCancelled(cancel); !ok)
            return std::unexpected(ok.error());
        if (pointsInto(reference.previewPath, folder))
            continue;
        if (auto cleared = PreviewQueries::clearAIPreviewPath(db, reference.runID, reference.imageID); !cleared)
            return fail(cleared.error());
    }
    return {};
}

// An image without a preview record simply has no entry in the map; the readiness check then works
// with a null preview and counts the image as needing previews. If either query fails, nothing
// partial is returned.
std::expected<ProjectImages, AppDatabaseError> fetchPreviewsByImage(CatalogueConnection &db,
                                                                    const std::string &projectID)
{
    auto images = ImageQueries::fetchForProject(db, projectID);
    if (!images)
        return std::unexpected(images.error());
    auto previews = PreviewQueries::fetchForProject(db, projectID);
    if (!previews)
        return std::unexpected(previews.error());
    ProjectImages result;
    result.images = std::move(*images);
    result.previewsByImage.reserve(previews->size());
    for (PreviewRecord &preview : *previews) {
        // The key is copied out first because the record, its imageID included, is moved from in
        // the call below. Should two records name the same image, the later one replaces the
        // earlier.
        std::string key = preview.imageID;
        result.previewsByImage.insert_or_assign(std::move(key), std::move(preview));
    }
    return result;
}

} // namespace quillmere::ProjectService
