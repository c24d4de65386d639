/*
 * Makes one preview image from a RAW file by filling a request, running it on a renderer and
 * repacking the result as Output. The overload without a renderer passes the shared one to the
 * other overload, so both take the same path. Errors from rendering and from building the image
 * reach the caller unchanged, while diagnostics go through logLine to the caller's callback.
 */
#include "previews/PreviewRAWFallback.h"

#include "files/CancelToken.h"

#include <quillmere/rawkit/RAWLimits.h>

#include <algorithm>

namespace quillmere::PreviewRAWFallback {

QString lineText(const rawkit::RAWDiagnosticEvent &event)
{
    const auto &details = event.details();
    const auto message = details.find("message");
    // Without a message the separating space stays: stage "decode" and outcome "ok" give "decode:
    // ok ".
    return QString::fromStdString(event.stage()) + QStringLiteral(": ") + QString::fromStdString(event.outcome())
        + QLatin1Char(' ') + (message == details.end() ? QString() : QString::fromStdString(message->second));
}

void logLine(const rawkit::RAWDiagnosticEvent &event, const LogCallback &log)
{
    if (log)
        log(lineText(event));
}

std::expected<Output, rawkit::RAWRenderError> render(rawkit::RAWPreviewRendering &renderer,
                                                     const std::filesystem::path &sourcePath, int sourceDescriptor,
                                                     int longEdge, std::optional<int> orientation,
                                                     const CancelToken &cancelToken, const LogCallback &log)
{
    rawkit::RAWPreviewRequest request;
    request.sourcePath = sourcePath;
    request.sourceDescriptor = sourceDescriptor;
    // A long edge outside the renderer's range moves to the nearest limit instead of failing.
    request.longEdge = std::clamp(longEdge, rawkit::RAWMinimumEdge, rawkit::RAWEdgeLimit);
    request.orientation = orientation;
    // The callback is copied into the handler, while the cancel token below is held by reference
    // and must outlive the call.
    request.diagnostic = [log](const rawkit::RAWDiagnosticEvent &event) { logLine(event, log); };

    auto result = renderer.renderPreview(request, [&cancelToken] { return cancelToken.isCancelled(); });
    if (!result)
        return std::unexpected(result.error());
    auto image = result->makeImage();
    if (!image)
        return std::unexpected(image.error());

    const auto &header = result->metadata();
    const int o = header.orientation();
    Output output;
    output.image = std::move(*image);
    // The header's native sides are those of the upright frame.
    if (o >= 5) {
        // Orientations 5 to 8 exchange the sides: an upright 4000 by 6000 frame with orientation 6
        // is reported as 6000 by 4000.
        output.sourceWidth = header.nativeHeight();
        output.sourceHeight = header.nativeWidth();
    } else {
        output.sourceWidth = header.nativeWidth();
        output.sourceHeight = header.nativeHeight();
    }
    output.orientation = o;
    return output;
}

std::expected<Output, rawkit::RAWRenderError> render(const std::filesystem::path &sourcePath, int sourceDescriptor,
                                                     int longEdge, std::optional<int> orientation,
                                                     const CancelToken &cancelToken, const LogCallback &log)
{
    return render(rawkit::RAWRenderer::shared(), sourcePath, sourceDescriptor, longEdge, orientation, cancelToken, log);
}

} // namespace quillmere::PreviewRAWFallback
