// Choosing the one picture a photograph's tiers are made from: the cheapest
// candidate that is large enough, the largest one otherwise, and only then a
// render of the RAW file.

#include "previews/PreviewSourceSelection.h"
#include "previews/PreviewSourceDecoding.h"
#include "previews/PreviewTierFiles.h"

#include "imaging/ImageLimits.h"
#include "imaging/JPEGFiles.h"
#include "imaging/RAWExtensions.h"
#include "platform/StageTrace.h"

#include <fcntl.h>

#include <algorithm>

namespace quillmere {

namespace {

// Widened before multiplying: 50,000 x 50,000 is 2,500,000,000, more than a 32-bit int holds.
qint64 area(const QImage &image)
{
    return qint64(image.width()) * qint64(image.height());
}

double longSide(const QImage &image)
{
    return double(std::max(image.width(), image.height()));
}

} // namespace

// A setting of 1 asks for the photograph's own long edge, held between the native minimum and the
// maximum, or the maximum when no size is known. Other values are clamped as they stand, so 0
// gives the minimum edge; whether a native tier is made at all is decided by needsNative in
// largestNeededEdge.
int PreviewSourceSelection::nativeEdgeFor(const ImageMetadataSummary &summary, std::int64_t nativeSetting)
{
    if (nativeSetting == 1) {
        const std::int64_t longest = std::max(summary.width.value_or(0), summary.height.value_or(0));
        return longest > 0 ? int(std::clamp<std::int64_t>(longest, PreviewDefaults::nativeMinimumEdge,
                                                          PreviewDefaults::maximumLongEdge))
                           : PreviewDefaults::maximumLongEdge;
    }
    return int(
        std::clamp<std::int64_t>(nativeSetting, PreviewDefaults::nativeMinimumEdge, PreviewDefaults::maximumLongEdge));
}

// Only the tiers still needed count: with full at 2,000 and compare at 1,000 the result is 2,000,
// or 1,000 if only compare is missing. The result is 0 when no tier is needed, which the caller
// takes as nothing to decode.
int PreviewSourceSelection::largestNeededEdge(const PreviewWorkItem &item, int fullEdge, int compareEdge,
                                              int nativeEdge)
{
    int edge = 0;
    if (item.needsFull)
        edge = std::max(edge, fullEdge);
    if (item.needsCompare)
        edge = std::max(edge, compareEdge);
    if (item.needsNative)
        edge = std::max(edge, nativeEdge);
    return edge;
}

// Goes through the candidates keeping the largest picture so far, and stops early at one that is
// large enough for its target. A RAW render follows only if the result still falls short.
// Cancellation returns a selection with just the cancelled flag; a failed render returns the best
// decoded picture, if there is one, together with the failure text.
PreviewSourceSelection::SourceSelection
PreviewSourceSelection::selectPreviewSource(const PreviewWorkItem &item, const std::filesystem::path &sourcePath,
                                            const std::optional<std::filesystem::path> &companionPath, bool isJPEG,
                                            const SourceFileIdentity &sourceIdentity, const PreviewRunContext &context)
{
    const CancelToken &cancelToken = *context.cancelToken;
    const ShootRoot &root = *context.shootRoot;
    const auto log = [&](const char *event, const PreviewRunLogger::Fields &fields) {
        if (context.logger)
            context.logger->write(QLatin1String(event), &item.image, fields);
    };
    SourceSelection cancelled;
    cancelled.cancelled = true;

    ImageMetadataSummary sourceSummary;
    bool sourceSummaryRead = false;
    std::optional<DecodedPreviewSource> best;
    // A companion JPEG that won may carry no EXIF of its own (an export, an
    // edited copy); the pair's capture time and camera then come from the
    // RAW file, which was not opened when the companion was enough.
    const auto completeFromSource = [&](std::optional<DecodedPreviewSource> &picture) {
        // A picture from the source itself already carries the source's own facts, so there is
        // nothing to add.
        if (!picture || picture->file == sourcePath)
            return;
        ImageMetadataSummary &facts = picture->summary;
        if (facts.captureTime && facts.cameraMake && facts.cameraModel && facts.lensModel)
            return;
        // The flag is set even when the source cannot be opened, so a failing file is tried once
        // here and the missing facts stay empty.
        if (!sourceSummaryRead) {
            if (std::optional<ImageSource> raw = JPEGFiles::openSource(root, sourcePath, &cancelToken))
                sourceSummary = ImageMetadata::readSummary(*raw);
            sourceSummaryRead = true;
        }
        if (!facts.captureTime)
            facts.captureTime = sourceSummary.captureTime;
        if (!facts.cameraMake)
            facts.cameraMake = sourceSummary.cameraMake;
        if (!facts.cameraModel)
            facts.cameraModel = sourceSummary.cameraModel;
        if (!facts.lensModel)
            facts.lensModel = sourceSummary.lensModel;
    };

    for (const PreviewSourceDecoding::DecodeCandidate &candidate :
         PreviewSourceDecoding::decodeCandidates(companionPath, sourcePath, isJPEG)) {
        if (cancelToken.isCancelled())
            return cancelled;
        // The identity is read before the file is opened and travels with the picture, so it
        // describes the file as it stood before the decode. A candidate without one is skipped.
        auto identity = traced("source identity", [&] { return readSourceIdentity(root, candidate.file); });
        if (!identity)
            continue;
        // isJPEG describes the photograph, not the candidate: the companion of a RAW file
        // therefore goes through openSource, and only a photograph that is itself a JPEG gets the
        // verified open.
        std::optional<ImageSource> opened = traced(
            "open source",
            [&] {
                return isJPEG ? JPEGFiles::openVerifiedJPEG(root, candidate.file, &cancelToken)
                              : JPEGFiles::openSource(root, candidate.file, &cancelToken);
            });
        const ImageMetadataSummary summary = traced(
            "read summary", [&] { return opened ? ImageMetadata::readSummary(*opened) : ImageMetadataSummary{}; });
        // Kept for later: the render takes its orientation and sizes from here, and
        // completeFromSource need not open the file again.
        if (candidate.file == sourcePath) {
            sourceSummary = summary;
            sourceSummaryRead = true;
        }
        // The target is worked out anew for each candidate, because with a native setting of 1 it
        // follows the candidate's own size. Within the edge limits, a companion 3,000 pixels long
        // is asked for 3,000, and a RAW file 6,000 long for 6,000.
        const int candidateNative = nativeEdgeFor(summary, context.nativeSetting);
        const int candidateLargest = largestNeededEdge(item, context.fullEdge, context.compareEdge, candidateNative);
        if (candidateLargest <= 0)
            continue;

        // Each candidate gets a fresh slot, so the key comparison below cannot match a picture
        // from the candidate before it.
        auto slot = std::make_shared<std::optional<QImage>>();
        const std::optional<int> orientation =
            summary.orientation ? std::optional<int>(int(*summary.orientation)) : std::nullopt;
        std::optional<QImage> picture = PreviewSourceDecoding::decodePreviewImage(
            isJPEG, opened, candidateLargest,
            PreviewSourceDecoding::embeddedPreviewFallback(slot, root, candidate.file, candidateLargest, orientation,
                                                           cancelToken));
        opened.reset(); // the source's descriptor and buffers go before the next step

        // A cancelled read fails like a damaged file; it is no decode failure.
        if (!picture && cancelToken.isCancelled())
            return cancelled;
        if (!picture) {
            QString message;
            if (isJPEG)
                message = QStringLiteral("The original JPEG could not be decoded safely.");
            else if (candidate.kind == QLatin1String("jpeg_companion"))
                message = QStringLiteral("JPEG companion was unusable; trying the RAW source.");
            else
                message = QStringLiteral("Neither the embedded JPEG nor the system RAW decoder could provide a "
                                         "usable preview.");
            log("source_decode_failed",
                {.sourceKind = candidate.kind, .width = summary.width, .height = summary.height, .message = message});
            continue;
        }
        QString kind = candidate.kind;
        // Copies of a QImage keep the same cache key until one is modified, so equal keys mean the
        // decode returned the fallback's picture unchanged. The kind then says so, for example
        // "raw_embedded_jpeg".
        if (*slot && (*slot)->cacheKey() == picture->cacheKey())
            kind += QStringLiteral("_embedded_jpeg");
        // The comparison is strict, so on equal areas the earlier candidate stays.
        if (!best || area(best->image) < area(*picture))
            best = DecodedPreviewSource{summary, *picture, candidateNative, kind, candidate.file, *identity};
        // Measured against this candidate's own target, so a sufficient companion ends the loop
        // before the RAW file is opened.
        if (longSide(*picture) >= ImageLimits::embeddedPreviewThreshold * double(candidateLargest))
            break;
    }

    const int finalNative = nativeEdgeFor(sourceSummary, context.nativeSetting);
    const int finalLargest = largestNeededEdge(item, context.fullEdge, context.compareEdge, finalNative);

    // The leading dot is dropped and the rest lowered, so ".NEF" is looked up as "nef"; a file
    // without an extension gives an empty text.
    const QString extension = QString::fromStdString(sourcePath.extension().string()).mid(1).toLower();
    // A render needs three things: a renderer in the run context, no picture yet or one too short
    // for the target, and a listed RAW extension.
    const bool wantsRender = context.rawRender
        && (!best || longSide(best->image) < ImageLimits::embeddedPreviewThreshold * double(finalLargest))
        && supportedRAWExtensions().contains(extension);
    SourceSelection result;
    if (!wantsRender) {
        completeFromSource(best);
        result.best = std::move(best);
        return result;
    }

    if (cancelToken.isCancelled())
        return cancelled;
    // A failed render does not discard what was decoded: the best picture is still returned,
    // completed from the source, with the reason beside it.
    const auto failed = [&](const QString &description) {
        log("raw_preview_failed", {.sourceKind = QStringLiteral("libraw"), .message = description});
        completeFromSource(best);
        SourceSelection r;
        r.best = best;
        r.rawFailure = description;
        return r;
    };
    // The worker reads the file as the run's root reaches it, opened before
    // the check below: never by a path that a swapped folder sends elsewhere.
    auto source = root.openFile(sourcePath, O_RDONLY | O_NONBLOCK);
    // O_NONBLOCK makes the open return at once even if the path is a FIFO without a writer. The
    // handle stays in scope until the function returns, so it is open throughout the render.
    if (!source)
        return failed(source.error().message());
    // Compared with the identity the caller passed in, so a file replaced since then is not
    // rendered under the old identity.
    if (!PreviewTierFiles::sourceUnchanged(sourcePath, sourceIdentity, root))
        return failed(description(PreviewProcessingError::sourceChanged));
    log("raw_preview_started", {.sourceKind = QStringLiteral("libraw"), .fullEdge = finalLargest});
    // The orientation read from the file wins over the one in the catalogue record; with neither,
    // the renderer receives none.
    std::optional<int> orientation;
    if (sourceSummary.orientation)
        orientation = int(*sourceSummary.orientation);
    else if (item.image.orientation)
        orientation = int(*item.image.orientation);

    auto rendered = context.rawRender(sourcePath, source->get(), finalLargest, orientation, cancelToken,
                                      PreviewSourceDecoding::logRAWStage(context.logger, item.image));
    if (!rendered) {
        // Cancellation arrives as an error too; it is sorted out first so that it is not logged as
        // a failed render.
        if (rendered.error().isCancellation())
            return cancelled;
        return failed(QString::fromStdString(rendered.error().message()));
    }
    if (cancelToken.isCancelled())
        return cancelled;
    // Checked again because the file may change while the renderer works; the render is then
    // dropped and the earlier best picture returned.
    if (!PreviewTierFiles::sourceUnchanged(sourcePath, sourceIdentity, root))
        return failed(description(PreviewProcessingError::sourceChanged));
    // The render replaces a decoded picture only if it has more pixels. Sizes and orientation
    // reported by the renderer override those of the source summary, and the remaining facts stay
    // as read from the file.
    if (!best || area(best->image) < area(rendered->image)) {
        ImageMetadataSummary summary = sourceSummary;
        if (rendered->sourceWidth)
            summary.width = *rendered->sourceWidth;
        if (rendered->sourceHeight)
            summary.height = *rendered->sourceHeight;
        if (rendered->orientation)
            summary.orientation = *rendered->orientation;
        best = DecodedPreviewSource{summary,    rendered->image, finalNative, QStringLiteral("libraw"),
                                    sourcePath, sourceIdentity};
    }
    // Does nothing when the render won, as its file is the source; it matters when a companion's
    // picture stayed the larger one.
    completeFromSource(best);
    result.best = std::move(best);
    return result;
}

} // namespace quillmere
