/*
 * Turns the message stored for a failed preview into one sentence for the reader.
 * recordedPreviewFailure() first decides whether there is a failure to show and which record's
 * message counts, then hands that message to describePreviewFailure(). The latter compares it with
 * known openings, so a change to those texts in the preview run must be made here too.
 */
#include "previews/PreviewFailureText.h"

#include "catalogue/ValueSets.h"

namespace quillmere {

PreviewFailureText describePreviewFailure(const QString &recorded, std::optional<std::int64_t> fileSize)
{
    const auto technical = [](const char *reason) { return PreviewFailureText{QString::fromUtf8(reason), true}; };
    const auto plain = [](const char *reason) { return PreviewFailureText{QString::fromUtf8(reason), false}; };

    // The sentences below are the preview run's own fixed texts, so matching
    // their openings is exact.
    const QString rawFallback = QStringLiteral("RAW fallback: ");
    // Searched for anywhere, because the run puts a sentence about the missing embedded JPEG in
    // front. With that sentence the marker stands at index 52 and the reason begins at 66.
    if (const qsizetype at = recorded.indexOf(rawFallback); at >= 0) {
        const QString why = recorded.mid(at + rawFallback.size());
        if (why.startsWith(QLatin1String("LibRaw could not decode this RAW format")))
            return technical("This kind of RAW file can\u2019t be read by this build of Quillmere.");
        if (why.startsWith(QLatin1String("The RAW decoder is not included in this edition")))
            return technical("This build of Quillmere has no RAW decoder, and the file holds no usable preview.");
        if (why.startsWith(QLatin1String("RAW resource limit:")))
            return technical("This file is too large to be read safely.");
        // Refused before the decoder ran. The preview run has checked the
        // file itself already, so what is left is a file too short to hold a
        // photograph.
        if (why.startsWith(QLatin1String("This RAW file or focus region cannot be rendered safely."))) {
            // An unknown size takes the same path as a size above zero; only a known zero is
            // called empty.
            if (fileSize && *fileSize == 0)
                return technical("The file is empty: it holds no photograph.");
            return technical("The file could not be read: it is too short to hold a photograph.");
        }
        if (why.startsWith(QLatin1String("RAW rendering took too long")))
            return technical("Reading this RAW file took too long and was stopped.");
        if (why.startsWith(QLatin1String("The RAW decoder could not be started")))
            return technical("The RAW decoder could not be started, so this file could not be read.");
        if (why.startsWith(QLatin1String("The source file is outside the project, unsafe, or has changed")))
            return technical("The file changed while its preview was being made. Scan again, then retry.");
        // A RAW reason that matches none of the openings above ends here and does not reach the
        // tests below.
        return technical("The file could not be read: it appears to be damaged or incomplete.");
    }
    // The run writes this sentence in place of the fallback marker when the source selection gave
    // no RAW reason.
    if (recorded.contains(QLatin1String("This RAW format may require additional decoder support.")))
        return technical("This kind of RAW file can\u2019t be read by this build of Quillmere.");
    if (recorded.startsWith(QLatin1String("The JPEG is damaged, unreadable, or exceeds the supported image size.")))
        return plain("The file could not be read: it is damaged, or larger than Quillmere can open.");
    if (recorded.startsWith(QLatin1String("The source file is outside the project, unsafe, or has changed")))
        return plain("The file changed or moved since it was scanned. Scan again, then retry.");
    // The shared opening covers both late checks of the run: a change during decoding and one
    // before the status was saved.
    if (recorded.startsWith(QLatin1String("The source file changed ")))
        return plain("The file changed while its preview was being made. Scan again, then retry.");
    return technical("Its preview could not be made.");
}

std::optional<PreviewFailureText> recordedPreviewFailure(const ImageRecord &image,
                                                         const std::optional<PreviewRecord> &preview)
{
    const auto usable = [](const std::optional<std::string> &path) { return path && !path->empty(); };
    // One screen or compare file is enough to show, so a failure of the other tier is not
    // reported. An empty path counts as no file.
    if (preview && (usable(preview->fullPreviewPath) || usable(preview->comparePreviewPath)))
        return std::nullopt;
    const std::string_view failed = PreviewTierStatus::failed;
    const bool tierFailed = preview && (preview->fullStatus == failed || preview->compareStatus == failed);
    // The photograph's own status also counts, which covers one that has no preview record at all.
    // Without either sign of failure the preview is still to come.
    if (!tierFailed && image.status != toString(ImageStatus::failed))
        return std::nullopt;
    // The preview's message goes before the photograph's. One that is present but empty still
    // wins, and leads to the general sentence below.
    const std::optional<std::string> &message =
        preview && preview->errorMessage ? preview->errorMessage : image.errorMessage;
    if (!message || message->empty())
        return PreviewFailureText{QStringLiteral("The file could not be read."), false};
    return describePreviewFailure(QString::fromStdString(*message), image.fileSize);
}

} // namespace quillmere
