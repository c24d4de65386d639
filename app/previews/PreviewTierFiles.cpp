// Writing one preview tier through a verified stage file, and the four
// catalogue writes around one photograph's processing.

#include "previews/PreviewTierFiles.h"

#include "catalogue/PreviewQueries.h"
#include "catalogue/PreviewRecord.h"
#include "catalogue/RecordStore.h"
#include "catalogue/Timestamp.h"
#include "files/ProjectPaths.h"
#include "imaging/ImageDecoding.h"
#include "imaging/JPEGFiles.h"
#include "platform/ErrorVariant.h"
#include "platform/PosixError.h"
#include "platform/StageTrace.h"
#include "scanning/FileScanner.h"

#include <QUuid>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace quillmere {

namespace {

// What the JPEG writer's failure to write a stage file means: it names the
// file it was given, the hidden stage file, where the photographer needs to
// hear whose preview it was. A folder it could not make is named as it is.
QString stageWriteFailure(const WriteJPEGError &error, const std::filesystem::path &destination,
                          const QString &photograph)
{
    // Any other error passes through with its own text, because it does not name the stage file.
    const auto *failed = std::get_if<ImageProcessorError>(&error);
    if (!failed || failed->code != ImageProcessorError::Code::writeFailed)
        return message(error);
    // Without a photograph name the preview's own file name is used. For photograph "A1.jpg" and
    // detail "disk full" the result is "Failed to write the preview of A1.jpg: disk full", which
    // writeTier() puts behind its own "Could not write" text.
    const QString name = photograph.isEmpty() ? QString::fromStdString(destination.filename().string()) : photograph;
    return QStringLiteral("Failed to write the preview of %1: %2").arg(name, failed->detail);
}

// Inside the tier folder and the project, with no link on the way, both
// below the tier folder and below the root.
[[nodiscard]] std::expected<void, ProjectServiceError> checkTierPath(const std::filesystem::path &file,
                                                                     const std::filesystem::path &tierFolder,
                                                                     const std::filesystem::path &root)
{
    // The first failing check decides the error. The second pair is not redundant: it also covers
    // the folders between the root and the tier folder, which the first pair leaves out.
    if (auto r = ProjectPaths::requireInsideRoot(file, tierFolder); !r)
        return r;
    if (auto r = ProjectPaths::rejectSymlinkedComponents(tierFolder, file); !r)
        return r;
    if (auto r = ProjectPaths::requireInsideRoot(file, root); !r)
        return r;
    return ProjectPaths::rejectSymlinkedComponents(root, file);
}

// The names an interrupted tier write leaves, exactly: the stage file
// ".<preview>.<UUID>.stage" and the JPEG writer's temporary of it,
// "..<preview>.<UUID>.stage.<UUID>.tmp", where <preview> is a name
// previewFilePath makes and each UUID is upper-case.
bool isLeftoverName(const char *name)
{
    static const std::string uuid = "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}";
    static const std::string stage = R"(\.[0-9a-f]{32}_[0-9A-Za-z._-]{1,96}\.jpg\.)" + uuid + R"(\.stage)";
    // Both forms share the stage part; the writer's temporary adds one dot in front and a second
    // UUID with ".tmp" behind. The pattern is static, so it is compiled once and not for each
    // directory entry.
    static const std::regex pattern(stage + "|" + R"(\.)" + stage + R"(\.)" + uuid + R"(\.tmp)");
    // regex_match needs the whole name to fit. A finished preview has no leading dot and ends in
    // ".jpg", so it is not matched.
    return std::regex_match(name, pattern);
}

// An invalid time counts as none, so saveOutcome() keeps the capture time already in the
// catalogue.
std::optional<Timestamp> timestampFrom(const std::optional<QDateTime> &time)
{
    if (!time || !time->isValid())
        return std::nullopt;
    return Timestamp{std::chrono::milliseconds{time->toMSecsSinceEpoch()}};
}

std::optional<std::string> textFrom(const std::optional<QString> &text)
{
    return text ? std::optional<std::string>(text->toStdString()) : std::nullopt;
}

// An empty list gives no value rather than an empty text, so a run without messages clears the
// error of an earlier one.
std::optional<std::string> joinedMessages(const QStringList &messages)
{
    if (messages.isEmpty())
        return std::nullopt;
    return messages.join(QLatin1Char(' ')).toStdString();
}

// The two layers tell different things: the outer one a failed read, the inner one that no such
// row exists.
[[nodiscard]] std::expected<std::optional<ImageRecord>, AppDatabaseError> fetchImage(CatalogueConnection &db,
                                                                                     const std::string &id)
{
    return RecordStore::fetchOne<ImageRecord>(db, DatabaseValue(id));
}

// A fresh record exists only in memory until the caller saves it.
[[nodiscard]] std::expected<PreviewRecord, AppDatabaseError> fetchOrStartPreview(CatalogueConnection &db,
                                                                                 const std::string &id)
{
    auto existing = RecordStore::fetchOne<PreviewRecord>(db, DatabaseValue(id));
    if (!existing)
        return std::unexpected(existing.error());
    if (*existing)
        return std::move(**existing);
    PreviewRecord fresh;
    fresh.imageID = id;
    return fresh;
}

// The photograph's preview row (or a fresh one), provided the catalogue still
// holds the photograph the work item was planned for; none otherwise.
[[nodiscard]] std::expected<std::optional<PreviewRecord>, AppDatabaseError>
previewOfPlannedSource(CatalogueConnection &db, const PreviewWorkItem &item)
{
    auto row = fetchImage(db, item.image.id);
    if (!row)
        return std::unexpected(row.error());
    // A vanished row and a changed photograph both give none. Callers answer that with success and
    // write nothing, because the work item then describes a photograph the catalogue no longer
    // holds.
    if (!*row || !isSameSource(**row, item.image))
        return std::optional<PreviewRecord>{};
    auto preview = fetchOrStartPreview(db, item.image.id);
    if (!preview)
        return std::unexpected(preview.error());
    return std::optional<PreviewRecord>(std::move(*preview));
}

} // namespace

// Compares location, size, modification time and short hash, so a file replaced under the same
// path is a different source: size 100 against 120 is enough. The two arguments are not
// interchangeable, since only the status of the first is tested for "missing"; pass the
// catalogue's present row there.
bool isSameSource(const ImageRecord &row, const ImageRecord &other)
{
    return row.projectId == other.projectId && row.relativePath == other.relativePath
        && row.sourcePath == other.sourcePath && row.fileSize == other.fileSize && row.modifiedAt == other.modifiedAt
        && row.hashShort == other.hashShort && row.status != "missing";
}

// An identity that cannot be read also gives false, so a deleted or unreachable file counts as
// changed.
bool PreviewTierFiles::sourceUnchanged(const std::filesystem::path &file, const SourceFileIdentity &expected,
                                       const ShootRoot &root)
{
    auto identity = readSourceIdentity(root, file);
    return identity && *identity == expected;
}

// The stage lies in the destination's folder, so that the later rename stays within one folder.
// For "a.jpg" it is ".a.jpg.<UUID>.stage". QUuid writes lower-case digits, and isLeftoverName()
// accepts only upper-case ones, so the two have to change together.
std::filesystem::path PreviewTierFiles::stageFilePath(const std::filesystem::path &destination)
{
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return destination.parent_path() / ("." + destination.filename().string() + "." + uuid.toStdString() + ".stage");
}

void PreviewTierFiles::removeStageFile(const ShootRoot &root, const std::filesystem::path &stage)
{
    // Best effort: the failure that counts is the write that left the stage.
    (void)root.removeFile(stage);
}

// Goes by the name alone and cannot tell an abandoned stage from one still being written. It
// therefore must not run while a tier of the same shoot is being written.
void PreviewTierFiles::removeLeftoverStageFiles(const ShootRoot &root)
{
    for (PreviewStorageTier tier : ProjectPaths::generatedPreviewTiers) {
        auto folder = root.openFile(ProjectPaths::previewTierFolder(tier), O_RDONLY | O_DIRECTORY);
        // A tier folder that cannot be opened, for instance because it was never made, is skipped
        // and the other tiers are still handled.
        if (!folder)
            continue;
        // The listing gets a descriptor of its own; the removals act on the
        // folder's, so each name is looked up in this folder and nowhere else.
        const int listed = ::fcntl(folder->get(), F_DUPFD_CLOEXEC, 0);
        if (listed < 0)
            continue;
        // On success the stream owns the descriptor and closedir() closes it. On failure it still
        // belongs to this method, hence the explicit close below.
        DIR *dir = ::fdopendir(listed);
        if (!dir) {
            ::close(listed);
            continue;
        }
        // Names are gathered first and removed after the listing is closed, because readdir()
        // gives no firm promise about entries removed while it is reading.
        std::vector<std::string> leftovers;
        while (const dirent *entry = ::readdir(dir))
            if (isLeftoverName(entry->d_name))
                leftovers.emplace_back(entry->d_name);
        ::closedir(dir);
        for (const std::string &name : leftovers) {
            struct stat st {};
            // The link itself is examined and not its target, so a link or folder that bears such
            // a name stays where it is.
            if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                ::unlinkat(folder->get(), name.c_str(), 0);
        }
    }
}

// True means the tier was not needed or its file is in place. A failure appends one message, while
// a cancellation returns false and appends none, so callers have to look at the token to tell them
// apart. An existing preview stays untouched until the final rename.
bool PreviewTierFiles::writeTier(bool needed, const QImage &picture, int edge, const std::filesystem::path &destination,
                                 const std::filesystem::path &tierFolder, const ShootRoot &shootRoot, int quality,
                                 const QString &tierLabel, const CancelToken &cancelToken, QStringList &messages,
                                 const QString &photograph)
{
    if (!needed)
        return true;
    if (cancelToken.isCancelled())
        return false;
    const std::filesystem::path &root = shootRoot.path();
    // Tested before the resize, so a refused path costs no image work.
    if (!checkTierPath(destination, tierFolder, root)) {
        messages.append(QStringLiteral("The generated %1 preview path was unsafe.").arg(tierLabel));
        return false;
    }
    std::optional<QImage> resized = traced("resize", [&] { return ImageDecoding::resizedImage(picture, edge); });
    if (!resized) {
        messages.append(QStringLiteral("Could not resize the %1 preview.").arg(tierLabel));
        return false;
    }
    // The resize can take a while; stopping here leaves no stage file to remove.
    if (cancelToken.isCancelled())
        return false;

    const std::filesystem::path stage = stageFilePath(destination);
    // Shared end for failures once the stage has a name: it removes the stage, adds the message
    // and returns false. The stage may not exist yet, which is harmless because the removal's
    // result is ignored.
    const auto writeFailed = [&](const QString &description) {
        removeStageFile(shootRoot, stage);
        messages.append(QStringLiteral("Could not write the %1 preview: %2").arg(tierLabel, description));
        return false;
    };
    // The stage file is named nowhere: a failure is told by the preview's
    // destination or by its photograph.
    if (auto checked = checkTierPath(stage, tierFolder, root); !checked)
        return writeFailed(ProjectServiceError::unsafeStoragePath(destination).message());
    if (auto written = JPEGFiles::writeJPEG(*resized, shootRoot, stage, quality); !written)
        return writeFailed(stageWriteFailure(written.error(), destination, photograph));
    // The stage has been written by now, so a cancellation has to remove it as well.
    if (cancelToken.isCancelled()) {
        removeStageFile(shootRoot, stage);
        return false;
    }
    // Verified before the rename, so a file that fails the check does not replace a preview that
    // was good.
    if (!traced("verify", [&] { return JPEGFiles::verifyJPEG(shootRoot, stage); })) {
        messages.append(QStringLiteral("The generated %1 preview failed its integrity check.").arg(tierLabel));
        removeStageFile(shootRoot, stage);
        return false;
    }
    // The folders can have changed while the picture was written and verified, so the destination
    // is checked once more right before it is used.
    if (auto checked = checkTierPath(destination, tierFolder, root); !checked)
        return writeFailed(checked.error().message());
    // The stage sits beside its destination: one descriptor of their folder,
    // found beneath the root, serves the rename, which replaces an existing
    // file or puts the new one in place.
    const StageTrace renaming("rename", true);
    auto folder = shootRoot.openParent(destination);
    if (!folder)
        return writeFailed(folder.error().message());
    // Flags of 0 give plain rename behaviour, which replaces the destination in one step: a reader
    // finds either the old preview or the new one. The error is taken before writeFailed() runs,
    // since removing the stage could overwrite errno.
    if (::renameat2(folder->folder.get(), stage.filename().c_str(), folder->folder.get(), folder->name.c_str(), 0) != 0)
        return writeFailed(PosixError::current(destination).message());
    // A successful rename normally takes the stage name away, and this finds nothing. If both
    // names were already links to the same file, rename reports success and leaves both, and the
    // stage name goes here.
    removeStageFile(shootRoot, stage);
    return true;
}

// Sets the needed tiers to processing and leaves the others as they are. If the photograph was
// removed or changed since the planning, nothing is written and the call still succeeds.
std::expected<void, AppDatabaseError> PreviewTierFiles::markQueued(CatalogueConnection &db, const PreviewWorkItem &item)
{
    auto planned = previewOfPlannedSource(db, item);
    if (!planned)
        return std::unexpected(planned.error());
    if (!*planned)
        return {};
    PreviewRecord *preview = &**planned;
    const std::string processing(PreviewTierStatus::processing);
    if (item.needsFull)
        preview->fullStatus = processing;
    if (item.needsCompare)
        preview->compareStatus = processing;
    if (item.needsNative)
        preview->nativeStatus = processing;
    if (auto saved = RecordStore::save(db, *preview); !saved)
        return saved;
    // An item that needs only the native tier leaves the photograph's status alone, in line with
    // saveOutcome(), where that tier does not decide the status either.
    if (item.needsFull || item.needsCompare) {
        auto again = fetchImage(db, item.image.id);
        if (!again)
            return std::unexpected(again.error());
        if (*again && isSameSource(**again, item.image)) {
            // Starts from the row just read and not from the work item, so columns not set here
            // keep the catalogue's present values.
            ImageRecord image = **again;
            image.status = std::string(toString(ImageStatus::previewQueued));
            image.errorMessage.reset();
            image.updatedAt = catalogueNow();
            return RecordStore::update(db, image);
        }
    }
    return {};
}

// Records the results of one photograph, first in its preview row and then in its image row. All
// checks come before the first write, so a cancelled or outdated run leaves both rows as they
// were. A later error can leave the preview row written unless the caller's transaction undoes it.
std::expected<void, PreviewTierFiles::SaveError>
PreviewTierFiles::saveOutcome(CatalogueConnection &db, const CancelToken &cancelToken, const PreviewWorkItem &item,
                              const std::string &projectID, const TierResult &full, const TierResult &compare,
                              const TierResult &native, const QStringList &messages,
                              const ImageMetadataSummary &summary)
{
    // The tiers then stay at processing until resetProcessing() returns them to pending.
    if (cancelToken.isCancelled())
        return std::unexpected(SaveError(PreviewProcessingError::cancelled));
    auto row = fetchImage(db, item.image.id);
    if (!row)
        return std::unexpected(SaveError(row.error()));
    if (!*row)
        return std::unexpected(SaveError(PreviewProcessingError::sourceChanged));
    {
        // The row has to belong to the project passed in, so that identifier replaces the item's
        // own before the comparison.
        ImageRecord expected = item.image;
        expected.projectId = projectID;
        if (!isSameSource(**row, expected))
            return std::unexpected(SaveError(PreviewProcessingError::sourceChanged));
    }

    // One time serves the tiers and the image row, so their stamps from one run agree exactly.
    const Timestamp now = catalogueNow();
    auto preview = fetchOrStartPreview(db, item.image.id);
    if (!preview)
        return std::unexpected(SaveError(preview.error()));
    // A tier that was not needed keeps its path, status and time. A failed one loses its path and
    // time, so the row does not point to an older file under a failed status.
    const auto apply = [&now](bool needed, const TierResult &result, std::optional<std::string> &path,
                              std::string &status, std::optional<Timestamp> &generatedAt) {
        if (!needed)
            return;
        if (result.succeeded) {
            path = result.destination.string();
            status = std::string(PreviewTierStatus::ready);
            generatedAt = now;
        } else {
            path.reset();
            status = std::string(PreviewTierStatus::failed);
            generatedAt.reset();
        }
    };
    apply(item.needsFull, full, preview->fullPreviewPath, preview->fullStatus, preview->fullGeneratedAt);
    apply(item.needsCompare, compare, preview->comparePreviewPath, preview->compareStatus, preview->compareGeneratedAt);
    apply(item.needsNative, native, preview->nativePreviewPath, preview->nativeStatus, preview->nativeGeneratedAt);
    preview->errorMessage = joinedMessages(messages);
    if (auto saved = RecordStore::save(db, *preview); !saved)
        return std::unexpected(SaveError(saved.error()));

    auto again = fetchImage(db, item.image.id);
    if (!again)
        return std::unexpected(SaveError(again.error()));
    // If the image row is gone by now there is nothing more to update, and this is no error.
    if (!*again)
        return {};
    ImageRecord image = **again;
    // Each value replaces the stored one only if the summary has it, so metadata that could not be
    // read does not erase what an earlier run found.
    if (summary.width)
        image.width = summary.width;
    if (summary.height)
        image.height = summary.height;
    if (summary.orientation)
        image.orientation = summary.orientation;
    if (auto capture = timestampFrom(summary.captureTime))
        image.captureTime = capture;
    if (summary.cameraMake)
        image.cameraMake = textFrom(summary.cameraMake);
    if (summary.cameraModel)
        image.cameraModel = textFrom(summary.cameraModel);
    if (summary.lensModel)
        image.lensModel = textFrom(summary.lensModel);
    // A tier that was not needed counts as succeeded; the native tier never decides.
    const bool screenOK = !item.needsFull || full.succeeded;
    const bool compareOK = !item.needsCompare || compare.succeeded;
    // Example: screen succeeded, compare was not needed and native failed. Both flags are true and
    // the photograph becomes previewReady, while the native failure remains visible in its error
    // message.
    image.status = std::string(toString(screenOK && compareOK ? ImageStatus::previewReady : ImageStatus::failed));
    image.errorMessage = joinedMessages(messages);
    image.updatedAt = now;
    if (auto updated = RecordStore::update(db, image); !updated)
        return std::unexpected(SaveError(updated.error()));
    return {};
}

// For a failure that concerns the whole photograph: every needed tier becomes failed under the one
// message, without separate tier results. As in markQueued(), a changed or removed photograph is
// left alone and the call succeeds.
std::expected<void, AppDatabaseError>
PreviewTierFiles::saveImageFailure(CatalogueConnection &db, const PreviewWorkItem &item, const QString &message)
{
    auto planned = previewOfPlannedSource(db, item);
    if (!planned)
        return std::unexpected(planned.error());
    if (!*planned)
        return {};
    PreviewRecord *preview = &**planned;
    const auto fail = [](bool needed, std::optional<std::string> &path, std::string &status,
                         std::optional<Timestamp> &generatedAt) {
        if (!needed)
            return;
        path.reset();
        status = std::string(PreviewTierStatus::failed);
        generatedAt.reset();
    };
    fail(item.needsFull, preview->fullPreviewPath, preview->fullStatus, preview->fullGeneratedAt);
    fail(item.needsCompare, preview->comparePreviewPath, preview->compareStatus, preview->compareGeneratedAt);
    fail(item.needsNative, preview->nativePreviewPath, preview->nativeStatus, preview->nativeGeneratedAt);
    preview->errorMessage = message.toStdString();
    if (auto saved = RecordStore::save(db, *preview); !saved)
        return saved;
    auto again = fetchImage(db, item.image.id);
    if (!again)
        return std::unexpected(again.error());
    if (!*again)
        return {};
    ImageRecord image = **again;
    // If only the native tier was needed, the status stays as it was, but the message and the time
    // are still written.
    if (item.needsFull || item.needsCompare)
        image.status = std::string(toString(ImageStatus::failed));
    image.errorMessage = message.toStdString();
    image.updatedAt = catalogueNow();
    return RecordStore::update(db, image);
}

// Takes back what markQueued() set for an item that was not finished. Tiers and photograph are
// judged separately, so a result that was saved in the meantime survives.
std::expected<void, AppDatabaseError> PreviewTierFiles::resetProcessing(CatalogueConnection &db,
                                                                        const PreviewWorkItem &item)
{
    auto row = fetchImage(db, item.image.id);
    if (!row)
        return std::unexpected(row.error());
    if (!*row || !isSameSource(**row, item.image))
        return {};
    // Read without starting a fresh record: where no preview row exists there is no processing
    // state to take back.
    auto existing = RecordStore::fetchOne<PreviewRecord>(db, DatabaseValue(item.image.id));
    if (!existing)
        return std::unexpected(existing.error());
    if (*existing) {
        PreviewRecord preview = **existing;
        // Only a needed tier still at processing goes back to pending. If compare is already ready
        // and full is still processing, just full changes.
        const auto reset = [](bool needed, std::string &status) {
            if (needed && status == PreviewTierStatus::processing)
                status = std::string(PreviewTierStatus::pending);
        };
        reset(item.needsFull, preview.fullStatus);
        reset(item.needsCompare, preview.compareStatus);
        reset(item.needsNative, preview.nativeStatus);
        if (auto updated = RecordStore::update(db, preview); !updated)
            return updated;
    }
    auto again = fetchImage(db, item.image.id);
    if (!again)
        return std::unexpected(again.error());
    if (!*again)
        return {};
    ImageRecord image = **again;
    // The status is put back only while it is still previewQueued and the file is still the
    // planned one; a status set by someone else since then is kept. The restored value is the one
    // the item recorded when it was planned.
    if (image.status == toString(ImageStatus::previewQueued) && image.sourcePath == item.image.sourcePath
        && image.modifiedAt == item.image.modifiedAt) {
        image.status = item.image.status;
        image.updatedAt = catalogueNow();
        return RecordStore::update(db, image);
    }
    return {};
}

// Clears the processing states that the given items left behind, all inside one write. The result
// is dropped, so a failed write is not reported and callers cannot rely on every row having been
// reset.
void PreviewTierFiles::resetLeftProcessing(DatabaseWriter &writer, const std::string &projectID,
                                           const std::vector<PreviewWorkItem> &items)
{
    (void)writer.write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
        auto left = PreviewQueries::fetchProcessing(db, projectID);
        if (!left)
            return std::unexpected(left.error());
        if (left->empty())
            return {};
        // The keys are views into the items' own identifiers and the values point at the items, so
        // the list must stay unchanged while the map is in use. For a repeated identifier the
        // first item is kept.
        std::unordered_map<std::string_view, const PreviewWorkItem *> byImage;
        for (const PreviewWorkItem &item : items)
            byImage.emplace(item.image.id, &item);
        for (const PreviewRecord &row : *left) {
            const auto found = byImage.find(row.imageID);
            // A processing row without an item in this list is not this caller's to reset and
            // stays as it is.
            if (found == byImage.end())
                continue;
            // The first error ends the loop and becomes the result of the write, so the remaining
            // rows are not tried.
            if (auto reset = resetProcessing(db, *found->second); !reset)
                return reset;
        }
        return {};
    });
}

} // namespace quillmere
