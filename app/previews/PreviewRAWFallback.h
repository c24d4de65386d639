#pragma once

// The preview generator's bridge to the RAW renderer: one whole-image preview
// of a RAW file when nothing embedded in it is large enough.

#include <QImage>
#include <QString>

#include <quillmere/rawkit/RAWDiagnosticEvent.h>
#include <quillmere/rawkit/RAWRenderError.h>
#include <quillmere/rawkit/RAWRenderer.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

namespace quillmere {

class CancelToken;

namespace PreviewRAWFallback {

struct Output {
    QImage image;                   // upright, 8-bit sRGB
    std::optional<int> sourceWidth; // in the stored (unrotated) frame
    std::optional<int> sourceHeight;
    std::optional<int> orientation; // the EXIF orientation the worker applied
};

// Receives one text line per diagnostic event; called from any thread.
using LogCallback = std::function<void(const QString &line)>;

// Renders on the shared renderer. The worker reads `sourceDescriptor`, the
// file as the caller opened it (below zero: the renderer opens sourcePath).
// A cancelled render fails with RAWRenderError::cancelled; every other
// failure is the renderer's own.
[[nodiscard]] std::expected<Output, rawkit::RAWRenderError>
render(const std::filesystem::path &sourcePath, int sourceDescriptor, int longEdge, std::optional<int> orientation,
       const CancelToken &cancelToken, const LogCallback &log);
// The same on a given renderer.
[[nodiscard]] std::expected<Output, rawkit::RAWRenderError>
render(rawkit::RAWPreviewRendering &renderer, const std::filesystem::path &sourcePath, int sourceDescriptor,
       int longEdge, std::optional<int> orientation, const CancelToken &cancelToken, const LogCallback &log);

// "<stage>: <outcome> <details["message"]>"
QString lineText(const rawkit::RAWDiagnosticEvent &event);
void logLine(const rawkit::RAWDiagnosticEvent &event, const LogCallback &log);

} // namespace PreviewRAWFallback

} // namespace quillmere
