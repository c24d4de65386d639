// What one work item of a preview run does with its photograph.

#include "previews/PreviewImageProcessing.h"
#include "previews/PreviewSourceSelection.h"
#include "previews/PreviewTierFiles.h"

#include "catalogue/Digest.h"
#include "files/ProjectPaths.h"
#include "platform/ErrorVariant.h"
#include "platform/StageTrace.h"
#include "platform/WorkPool.h"
#include "scanning/FileScanner.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace quillmere {

namespace {

// Need is tested first because a tier that was skipped also reports itself as written; otherwise
// the log would call it ready.
QString tierResult(bool needed, bool written)
{
    if (!needed)
        return QStringLiteral("unchanged");
    return written ? QStringLiteral("ready") : QStringLiteral("failed");
}

template <class T>
std::optional<std::int64_t> edgeIf(bool needed, T edge)
{
    // An absent edge tells the log that the tier was not asked for.
    return needed ? std::optional<std::int64_t>(std::int64_t(edge)) : std::nullopt;
}

// `what` names the status write that the catalogue refused.
void logStatusWriteFailure(const std::shared_ptr<PreviewRunLogger> &logger, const ImageRecord &image, const char *what,
                           const AppDatabaseError &error)
{
    if (logger)
        logger->write(QStringLiteral("status_write_failed"), &image,
                      {.message = QLatin1String(what) + QStringLiteral(": ") + error.message()});
}

} // namespace

// Works in a fixed order: check the source against the catalogue, mark it queued, choose a
// picture, check the destinations, write the tiers, save the outcome. Cancellation is looked at
// between the steps, and the source is checked again before and after the tiers are written, so
// that previews of a changed file are not recorded as current.
PreviewOutcome PreviewImageProcessing::processImage(const PreviewWorkItem &item, const PreviewRunContext &context)
{
    const StageTrace photograph("photograph", true);
    const auto start = std::chrono::steady_clock::now();
    const CancelToken &cancelToken = *context.cancelToken;
    const ImageRecord &image = item.image;
    // Nothing has been written to the catalogue yet, so there is no status to reset and the plain
    // outcome is enough.
    if (cancelToken.isCancelled())
        return PreviewOutcome::cancelled(image);

    const auto elapsed = [&start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const auto log = [&](const char *event, const PreviewRunLogger::Fields &fields) {
        if (context.logger) {
            const StageTrace stage("log", true);
            context.logger->write(QLatin1String(event), &image, fields);
        }
    };
    DatabaseWriter &writer = context.database->dbWriter();
    // The photograph's ending stands whatever its status write answers, but a
    // write the catalogue refused leaves the row behind, so it is logged.
    const auto logRefusedWrite = [&](const char *what, const std::expected<void, AppDatabaseError> &written) {
        if (!written)
            logStatusWriteFailure(context.logger, image, what, written.error());
    };
    // Kept apart from fail() because the ending without a usable picture saves the failure in the
    // same way but adds its own log event.
    const auto saveFailure = [&](const QString &message) {
        logRefusedWrite("Could not save the failure status", writer.write([&](CatalogueConnection &db) {
            return PreviewTierFiles::saveImageFailure(db, item, message);
        }));
    };
    const auto fail = [&](const QString &message) {
        saveFailure(message);
        return PreviewOutcome::failed(image, message);
    };
    // For every cancellation after the photograph may have been marked queued: the status is reset
    // before the outcome is returned.
    const auto cancelEnding = [&] {
        logRefusedWrite("Could not reset the preview status", writer.write([&](CatalogueConnection &db) {
            return PreviewTierFiles::resetProcessing(db, item);
        }));
        return PreviewOutcome::cancelled(image);
    };

    const std::filesystem::path sourcePath(image.sourcePath);
    const QString extension = QString::fromStdString(image.fileExtension).toLower();
    const bool isJPEG = supportedJPEGExtensions().contains(extension);

    auto identity = traced("source identity", [&] { return readSourceIdentity(*context.shootRoot, sourcePath); });
    // A missing hash is passed on as absent, so that the comparison can tell it from a hash that
    // differs.
    const std::optional<QString> storedHash =
        image.hashShort ? std::optional<QString>(QString::fromStdString(*image.hashShort)) : std::nullopt;
    // Size, modification time and hash are compared with what the scan stored. An unreadable
    // identity ends the same way, and is tested first because it must not be dereferenced.
    if (!identity || !identity->matches(image.fileSize, image.modifiedAt, storedHash))
        return fail(QStringLiteral("The source file is outside the project, unsafe, or has changed since scanning."));
    const SourceFileIdentity sourceIdentity = *identity;

    // Every ending after it writes again through the same serial writer,
    // which runs this one first: the photograph need not wait for the disk
    // here, and the future is dropped. A refusal is only logged.
    (void)writer.writeAsync([item, logger = context.logger](CatalogueConnection &db) {
        // This may run after processImage() has gone on, so the item and the logger are captured
        // by value rather than by reference.
        auto queued = PreviewTierFiles::markQueued(db, item);
        if (!queued)
            logStatusWriteFailure(logger, item.image, "Could not mark the photograph queued", queued.error());
        return queued;
    });
    if (cancelToken.isCancelled())
        return cancelEnding();

    std::optional<std::filesystem::path> companionPath;
    // A companion matters only for a file that is not itself a JPEG; for a JPEG the path stays
    // absent even if the record has one.
    if (!isJPEG && image.jpegCompanionPath)
        companionPath = std::filesystem::path(*image.jpegCompanionPath);

    QString planKind;
    QString failurePlanKind;
    // The two names differ only when there is a companion: the start event names the preferred
    // source, while a failure names both sources that were open to it.
    if (isJPEG) {
        planKind = failurePlanKind = QStringLiteral("jpeg_original");
    } else if (!companionPath) {
        planKind = failurePlanKind = QStringLiteral("raw");
    } else {
        planKind = QStringLiteral("jpeg_companion_preferred");
        failurePlanKind = QStringLiteral("jpeg_companion_then_raw");
    }
    log("image_started",
        {.sourceKind = planKind,
         .fullEdge = edgeIf(item.needsFull, context.fullEdge),
         .compareEdge = edgeIf(item.needsCompare, context.compareEdge),
         .nativeEdge = edgeIf(item.needsNative, context.nativeSetting)});

    PreviewSourceSelection::SourceSelection selection = traced("select source", [&] {
        return PreviewSourceSelection::selectPreviewSource(item, sourcePath, companionPath, isJPEG, sourceIdentity,
                                                           context);
    });
    // Tested before the missing picture, since a cancelled selection must not be recorded as a
    // damaged file.
    if (selection.cancelled)
        return cancelEnding();
    if (!selection.best) {
        QString message;
        if (isJPEG) {
            message = QStringLiteral("The JPEG is damaged, unreadable, or exceeds the supported image size. The "
                                     "original has not been changed.");
        } else {
            message = QStringLiteral("No usable embedded JPEG or decoded image was found. ");
            // The marker and the sentence after it are read back by describePreviewFailure(),
            // which chooses the reader's text from them.
            message += selection.rawFailure ? QStringLiteral("RAW fallback: ") + *selection.rawFailure
                                            : QStringLiteral("This RAW format may require additional decoder support.");
        }
        saveFailure(message);
        log("image_failed", {.sourceKind = failurePlanKind, .elapsedSeconds = elapsed(), .message = message});
        return PreviewOutcome::failed(image, message);
    }
    // The picture is moved out, so selection.best must not be used after this.
    DecodedPreviewSource picture = std::move(*selection.best);
    if (cancelToken.isCancelled())
        return cancelEnding();

    // The same name in every tier folder; all three are checked, needed or not.
    std::filesystem::path destinations[3];
    const std::filesystem::path *folders[3] = {&context.fullFolder, &context.compareFolder, &context.nativeFolder};
    const QString projectID = QString::fromStdString(context.projectID);
    const QString relativePath = QString::fromStdString(image.relativePath);
    for (int i = 0; i < 3; ++i) {
        // A refusal by either check replaces the path with its error, so one test below serves all
        // three steps. The link check runs only once the path is known to lie inside the root. No
        // tier is written until all three destinations have passed.
        auto previewPath = previewFilePath(*folders[i], context.root, projectID, relativePath, image.filename);
        if (previewPath) {
            if (auto inside = ProjectPaths::requireInsideRoot(*previewPath, context.root); !inside)
                previewPath = std::unexpected(inside.error());
            else if (auto noLinks = ProjectPaths::rejectSymlinkedComponents(context.root, *previewPath); !noLinks)
                previewPath = std::unexpected(noLinks.error());
        }
        if (!previewPath)
            return fail(QStringLiteral("Could not create a safe preview destination: ")
                        + previewPath.error().message());
        destinations[i] = *previewPath;
    }

    const QString decodedText =
        QStringLiteral("Decoded preview: %1×%2 pixels.").arg(picture.image.width()).arg(picture.image.height());
    // These fields are reused for the result event. The native edge now comes from the chosen
    // picture, where the start event had only the setting.
    const PreviewRunLogger::Fields sourceFields{
        .sourceKind = picture.sourceKind,
        .width = picture.summary.width,
        .height = picture.summary.height,
        .fullEdge = edgeIf(item.needsFull, context.fullEdge),
        .compareEdge = edgeIf(item.needsCompare, context.compareEdge),
        .nativeEdge = edgeIf(item.needsNative, picture.nativeEdge),
    };
    {
        PreviewRunLogger::Fields opened = sourceFields;
        opened.message = decodedText;
        log("source_opened", opened);
    }

    const ShootRoot &root = *context.shootRoot;
    // The picture may come from another file than the photograph, such as its JPEG companion, and
    // then both files must still match the identities taken earlier.
    const auto sourcesUnchanged = [&] {
        const StageTrace stage("sources unchanged");
        if (!PreviewTierFiles::sourceUnchanged(sourcePath, sourceIdentity, root))
            return false;
        // The picture mostly comes from the very file just looked at, as it
        // was then: looking at it again would answer the same.
        return (picture.file == sourcePath && picture.identity == sourceIdentity)
            || PreviewTierFiles::sourceUnchanged(picture.file, picture.identity, root);
    };
    // Checked before any tier is written, so that a source replaced during decoding does not
    // overwrite existing previews.
    if (!sourcesUnchanged())
        return fail(QStringLiteral("The source file changed while its preview was being decoded."));

    // The tiers are made side by side: each resizes and encodes on its own
    // thread from the one decoded picture. Their messages keep the order
    // screen, comparison, native.
    struct Tier {
        // Each tier carries its own result and messages, so the threads need no lock to report
        // them.
        bool needed;
        int edge;
        const std::filesystem::path *destination;
        const std::filesystem::path *folder;
        int quality;
        QString label;
        bool written = false;
        QStringList messages;
    };
    // The compare tier is a little lighter, but never below the lowest quality.
    Tier tiers[3] = {
        {item.needsFull, context.fullEdge, &destinations[0], &context.fullFolder, context.quality,
         QStringLiteral("screen")},
        {item.needsCompare, context.compareEdge, &destinations[1], &context.compareFolder,
         std::max(context.quality - 4, 1), QStringLiteral("comparison")},
        {item.needsNative, picture.nativeEdge, &destinations[2], &context.nativeFolder, std::max(context.quality, 85),
         QStringLiteral("native")},
    };
    const auto write = [&](Tier &tier) {
        const StageTrace stage("tier");
        tier.written = PreviewTierFiles::writeTier(tier.needed, picture.image, tier.edge, *tier.destination,
                                                   *tier.folder, root, tier.quality, tier.label, cancelToken,
                                                   tier.messages, QString::fromStdString(image.filename));
    };
    {
        std::vector<std::thread> threads;
        Tier *first = nullptr;
        for (Tier &tier : tiers) {
            if (!tier.needed) {
                write(tier); // nothing to do, and true
                continue;
            }
            if (!first) {
                // Held back until the others have been started, so that it runs beside them. Three
                // needed tiers therefore start two threads, and a single one starts none.
                first = &tier; // made on this thread
                continue;
            }
            try {
                // The pool and the turn are read here, on the calling thread, and carried into the
                // new one, which takes them up before it writes.
                threads.emplace_back([&write, &tier, pool = WorkPool::current(), turn = WorkPool::currentTurn()] {
                    const WorkPool::Use use(pool, turn);
                    write(tier);
                });
            } catch (const std::system_error &) {
                // When the system gives no further thread, the tier is made here at once: slower,
                // but with the same result.
                write(tier);
            }
        }
        if (first)
            write(*first);
        const StageTrace joining("join tiers", true);
        // The threads refer to tiers and write on this stack, and destroying a std::thread that is
        // still joinable ends the program, so all are joined before the block is left.
        for (std::thread &thread : threads)
            thread.join();
    }
    QStringList messages;
    // Collected in array order after the join, so the order does not depend on which thread
    // finished first.
    for (const Tier &tier : tiers)
        messages += tier.messages;
    const bool fullWritten = tiers[0].written;
    const bool compareWritten = tiers[1].written;
    const bool nativeWritten = tiers[2].written;
    picture.image = QImage(); // nothing of the photograph is kept beyond its tiers
    // Done before the cancellation and source checks below, because the files on disk have been
    // replaced however the photograph ends.
    if (context.invalidateCachedImage) {
        // A tier that was not needed reports success without a write.
        const bool written[] = {item.needsFull && fullWritten, item.needsCompare && compareWritten,
                                item.needsNative && nativeWritten};
        for (std::size_t tier = 0; tier < 3; ++tier)
            if (written[tier])
                context.invalidateCachedImage(destinations[tier].string());
    }

    // Tier files may exist by now, but the catalogue does not yet record them; this ending resets
    // the status instead of saving them.
    if (cancelToken.isCancelled())
        return cancelEnding();
    // The second look covers the time spent resizing and encoding, which the check before the
    // tiers could not see.
    if (!sourcesUnchanged())
        return fail(QStringLiteral("The source file changed before preview status could be saved."));

    PreviewRunLogger::Fields resultFields = sourceFields;
    resultFields.fullResult = tierResult(item.needsFull, fullWritten);
    resultFields.compareResult = tierResult(item.needsCompare, compareWritten);
    resultFields.nativeResult = tierResult(item.needsNative, nativeWritten);

    const StageTrace saving("save outcome", true);
    // The answer has three forms: an empty optional means saved, a filled one means the save was
    // called off, and an error means the catalogue refused it.
    auto saved = writer.write(
        [&](CatalogueConnection &db) -> std::expected<std::optional<PreviewProcessingError>, AppDatabaseError> {
            auto r = PreviewTierFiles::saveOutcome(db, cancelToken, item, context.projectID,
                                                   {fullWritten, destinations[0]}, {compareWritten, destinations[1]},
                                                   {nativeWritten, destinations[2]}, messages, picture.summary);
            if (r)
                return std::nullopt;
            // Handed back as a value, not as an error, so that the writer does not take it for a
            // failed transaction.
            if (auto *processing = std::get_if<PreviewProcessingError>(&r.error()))
                return *processing; // nothing was written, so the empty transaction may commit
            return std::unexpected(std::get<AppDatabaseError>(r.error()));
        });
    // A filled inner optional is the called-off case, not success, so the photograph ends as
    // cancelled.
    if (saved && *saved)
        return cancelEnding();
    // The refusal is told through the log and the outcome; no further status write is tried here.
    if (!saved) {
        const QString message = QStringLiteral("Could not save preview status: ") + saved.error().message();
        resultFields.elapsedSeconds = elapsed();
        resultFields.message = message;
        log("image_failed", resultFields);
        return PreviewOutcome::failed(image, message);
    }

    // Tiers that were not needed count as written, so a photograph that needed only the comparison
    // completes when that one is made.
    const bool allWritten = fullWritten && compareWritten && nativeWritten;
    resultFields.elapsedSeconds = elapsed();
    if (!messages.isEmpty())
        resultFields.message = messages.join(QLatin1Char(' '));
    // One failed tier makes the whole photograph failed, although the result fields still show
    // which tiers are ready.
    log(allWritten ? "image_completed" : "image_failed", resultFields);
    if (allWritten)
        return PreviewOutcome::succeeded(image);
    return PreviewOutcome::failed(image, messages.join(QLatin1Char(' ')));
}

} // namespace quillmere
