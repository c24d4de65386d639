/*
 * Builds the record of how one photograph's preview work ended and folds such records into running
 * totals. The three makers share one helper that copies the image's identity, so they differ only
 * in status and message.
 */
#include "previews/PreviewWorkRecords.h"

namespace quillmere {

namespace {
PreviewOutcome outcomeFor(const ImageRecord &image, PreviewOutcome::Status status, std::optional<QString> message)
{
    PreviewOutcome outcome;
    outcome.imageID = image.id;
    outcome.relativePath = image.relativePath;
    outcome.filename = image.filename;
    outcome.status = status;
    outcome.message = std::move(message);
    return outcome;
}
} // namespace

PreviewOutcome PreviewOutcome::succeeded(const ImageRecord &image)
{
    return outcomeFor(image, Status::succeeded, std::nullopt);
}

PreviewOutcome PreviewOutcome::failed(const ImageRecord &image, QString message)
{
    return outcomeFor(image, Status::failed, std::move(message));
}

PreviewOutcome PreviewOutcome::cancelled(const ImageRecord &image)
{
    return outcomeFor(image, Status::cancelled, std::nullopt);
}

void PreviewCounts::add(const PreviewOutcome &outcome)
{
    switch (outcome.status) {
    case PreviewOutcome::Status::succeeded: ++done; break;
    case PreviewOutcome::Status::failed:
        ++failed;
        // Only failures are kept in detail. An outcome can still be filled in field by field
        // without a message, so a general sentence stands in for a missing one.
        failures.push_back({QString::fromStdString(outcome.imageID), QString::fromStdString(outcome.relativePath),
                            outcome.message.value_or(QStringLiteral("Preview generation failed."))});
        break;
    case PreviewOutcome::Status::cancelled: ++cancelled; break;
    }
}

QString description(PreviewProcessingError error)
{
    // Gives 0 for cancelled and 1 for sourceChanged, matching their order in the enum.
    const int code = error == PreviewProcessingError::cancelled ? 0 : 1;
    return QStringLiteral("The operation couldn’t be completed. (Quillmere.PreviewProcessingError error %1.)")
        .arg(code);
}

} // namespace quillmere
