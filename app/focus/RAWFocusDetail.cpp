// Native RAW pixels around the focus point: the photograph checked before
// and after, the focus resolved, and the crop read back from its verified
// cache or rendered by the worker and then cached.

#include "catalogue/AppDatabase.h"
#include "files/CancelToken.h"
#include "files/ShootRoot.h"
#include "focus/FocusCrop.h"
#include "focus/FocusService.h"
#include "imaging/RAWExtensions.h"
#include "platform/ErrorVariant.h"

#include <fcntl.h>

namespace quillmere {

namespace {

// Passed as the first argument of the events that send builds below. Events forwarded through
// request.diagnostic keep whatever the renderer put in them.
const std::string app = "app";

// Turns a pixel box into fractions of the image: x 3000 in a width of 6000 becomes 0.5. The region
// must have been through AFRegion::validated first, since an image size of zero would divide by
// zero here.
rawkit::RAWRect normalised(const AFRegion &region)
{
    const auto width = static_cast<double>(region.imageWidth);
    const auto height = static_cast<double>(region.imageHeight);
    return {region.x / width, region.y / height, region.width / width, region.height / height};
}

// The header holds and exactly its pixels follow: only such a crop is
// cached, reported as rendered or handed on.
bool isWholeCrop(const rawkit::RAWFocusResult &crop)
{
    const rawkit::RAWFocusMetadata &m = crop.metadata();
    // The header is checked before its sizes are used, and each factor is widened before
    // multiplying so that a large crop cannot overflow int. A crop of 400 by 300 must carry 360000
    // bytes, three for each pixel.
    return m.validate()
        && crop.rgb().size() == static_cast<std::size_t>(m.width()) * static_cast<std::size_t>(m.height()) * 3;
}

} // namespace

std::expected<FocusService::RAWDetail, RAWFocusDetailError>
FocusService::loadRAWFocusDetail(const ImageRecord &image, const std::filesystem::path &root, AppDatabase &database,
                                 rawkit::RAWFocusRendering &renderer, int cropEdge,
                                 const std::optional<QRectF> &regionOverride, RAWDiagnosticsLog &diagnostics,
                                 const CancelToken *cancelToken)
{
    // The ticket is held for the whole call, and renderRAWFocusDetail asks it repeatedly whether
    // the work is still current. When the gate gives none, the call ends as cancelled before the
    // diagnostics have been started.
    const CatalogueWorkTicket operation = m_gate.tryBegin(WorkKind::focus);
    if (!operation)
        return std::unexpected(rawkit::RAWRenderError::cancelled());
    diagnostics.start(root);
    auto result = renderRAWFocusDetail(image, root, database, renderer, cropEdge, regionOverride, diagnostics,
                                       operation, cancelToken);
    // The early returns all lie inside renderRAWFocusDetail, so this one call closes the log for
    // success and failure alike. The error is copied because the result is still to be returned.
    diagnostics.finish(result ? std::nullopt : std::optional<RAWFocusDetailError>(result.error()));
    return result;
}

std::expected<FocusService::RAWDetail, RAWFocusDetailError>
FocusService::renderRAWFocusDetail(const ImageRecord &image, const std::filesystem::path &root, AppDatabase &database,
                                   rawkit::RAWFocusRendering &renderer, int cropEdge,
                                   const std::optional<QRectF> &regionOverride, RAWDiagnosticsLog &diagnostics,
                                   const CatalogueWorkTicket &operation, const CancelToken *cancelToken)
{
    using rawkit::RAWRenderError;
    // One test for both ways the work can lapse; with a null token only the ticket counts. The
    // renderer and the cache write receive it too, so they can ask while they run. It refers to
    // the ticket by reference and must not outlive this call.
    const auto stale = [&operation, cancelToken] {
        return (cancelToken && cancelToken->isCancelled()) || !operation.isCurrent();
    };
    const auto send = [&](std::string_view stage, std::string_view outcome,
                          const rawkit::RAWDiagnosticEvent::Details &details = {}) {
        sendDiagnosticEvent(diagnostics, rawkit::RAWDiagnosticEvent(app, stage, outcome, details));
    };
    const auto cancelled = [] { return std::unexpected(RAWRenderError::cancelled()); };
    const auto refused = [] { return std::unexpected(RAWRenderError::invalidRequest()); };
    // The photograph's file gone since the scan is told as gone, not in the
    // system's words.
    const auto sourceError = [&image](RAWFocusDetailError error) {
        // posix points into error itself, so the new value is built in full from *posix before the
        // assignment replaces what it points to.
        if (const auto *posix = std::get_if<PosixError>(&error); posix && OriginalGoneError::isGone(*posix))
            error = OriginalGoneError{*posix, image.filename};
        return std::unexpected(std::move(error));
    };

    // The photograph: a RAW file, still the one the catalogue describes.
    send("source_validation", "begin");
    const std::filesystem::path file(image.sourcePath);
    // extension() keeps the dot, which mid(1) removes: "IMG_1.ARW" gives "arw". A file without an
    // extension gives an empty string.
    const QString extension = QString::fromStdString(file.extension().string()).mid(1).toLower();
    if (!supportedRAWExtensions().contains(extension) || image.status == "missing")
        return refused();
    auto shoot = ShootRoot::open(root);
    if (!shoot)
        return std::unexpected(shoot.error());
    // This reading is the reference for the rest of the call: it is compared with the catalogue,
    // goes into the cache key and is compared with a second reading after rendering.
    auto identity = readSourceIdentity(*shoot, file);
    if (!identity)
        return sourceError(widenError<RAWFocusDetailError>(identity.error()));
    // What the worker reads, reached through the held root: a path handed on
    // could lead outside the shoot once its folder is swapped for a link.
    auto source = shoot->openFile(file, O_RDONLY | O_NONBLOCK);
    // O_NONBLOCK in the open above keeps it from waiting for a writer should the path turn out to
    // be a FIFO.
    if (!source)
        return sourceError(source.error());
    // Sent before the comparison, so the log holds the actual size even when the file is then
    // refused.
    send("source_validation", "info", {{"actualFileBytes", std::to_string(identity->size)}});
    const std::optional<QString> storedHash =
        image.hashShort ? std::optional<QString>(QString::fromStdString(*image.hashShort)) : std::nullopt;
    if (!identity->matches(image.fileSize, image.modifiedAt, storedHash)) {
        send("source_validation", "failed",
             {{"message", "Source identity differs from the catalogue; re-scan before rendering."}});
        return refused();
    }

    // Where to look: the camera's focus box, or the caller's own region.
    send("focus_metadata", "begin");
    // Resolved even when the caller gives a region, because the focus is part of the returned
    // detail. It may take time, hence the staleness test straight after.
    Resolved focus = resolveFocus(image, root, database, operation, cancelToken);
    if (stale())
        return cancelled();
    std::optional<rawkit::RAWRect> region;
    // A focus that does not validate is no error: region stays empty and the request goes out
    // without one.
    if (auto validated = AFRegion::validated(focus.region))
        region = normalised(*validated);
    // A row without an orientation counts as 1, the Exif value for an upright picture.
    const int orientation = static_cast<int>(image.orientation.value_or(1));
    // The caller's rectangle is mapped through the orientation to the stored pixels and replaces
    // the camera's box. One that cannot be mapped is refused instead of quietly falling back to
    // the camera's box.
    if (regionOverride) {
        auto stored = FocusCrop::mapRect(orientation, *regionOverride);
        if (!stored)
            return refused();
        region = rawkit::RAWRect{stored->x(), stored->y(), stored->width(), stored->height()};
    }

    send("cache_lookup", "begin");
    rawkit::RAWFocusRequest request;
    request.sourcePath = file;
    // Only the descriptor number is lent, so source has to stay open until render has returned.
    request.sourceDescriptor = source->get();
    request.region = region;
    request.orientation = orientation;
    request.cropEdge = cropEdge;
    request.diagnostic = [&diagnostics](const rawkit::RAWDiagnosticEvent &event) {
        sendDiagnosticEvent(diagnostics, event);
    };
    // The key joins the renderer's cache version with the file's identity and the settings that
    // shape the crop. It uses the final region, so a caller's override and the camera's box have
    // different keys when they differ.
    const RAWFocusCache::Key key{rawkit::RAWRenderer::cacheVersion(),
                                 image.projectId,
                                 image.id,
                                 image.relativePath,
                                 *identity,
                                 orientation,
                                 cropEdge,
                                 region};
    const std::filesystem::path location = RAWFocusCache::filePath(root, key);
    if (auto checked = RAWFocusCache::checkLocation(location, root); !checked)
        return std::unexpected(checked.error());
    auto cachedCrop = RAWFocusCache::read(*shoot, location);
    // Two layers are told apart: a failed read ends the call with its error, while a successful
    // read with nothing in it is a miss and leads to rendering.
    if (!cachedCrop)
        return std::unexpected(cachedCrop.error());
    const bool cached = cachedCrop->has_value();
    std::optional<rawkit::RAWFocusResult> crop;
    if (cached) {
        crop = std::move(**cachedCrop);
        send("cache_lookup", "hit",
             {{"nativeWidth", std::to_string(crop->metadata().nativeWidth())},
              {"nativeHeight", std::to_string(crop->metadata().nativeHeight())},
              {"message", "Used verified cached pixels; no worker was launched."}});
    } else {
        send("cache_lookup", "miss");
        auto rendered = renderer.render(request, stale);
        if (!rendered)
            return std::unexpected(rendered.error());
        crop = std::move(*rendered);
    }
    // Checked for cached and rendered crops alike, before anything is saved or returned.
    if (!isWholeCrop(*crop))
        return std::unexpected(RAWRenderError::invalidOutput());

    // The pixels count only if the file and its catalogue row are still the
    // ones they were taken from.
    send("source_revalidation", "begin");
    if (stale())
        return cancelled();
    auto again = readSourceIdentity(*shoot, file);
    if (!again)
        return sourceError(widenError<RAWFocusDetailError>(again.error()));
    // A file rewritten while the worker was reading it is caught here, and its pixels are neither
    // cached nor returned. Cache hits pass through the same test.
    if (*again != *identity)
        return refused();
    auto unchanged = database.dbWriter().read([&](CatalogueConnection &db) { return isImageRowUnchanged(db, image); });
    if (!unchanged)
        return std::unexpected(unchanged.error());
    if (!*unchanged)
        return refused();

    std::optional<QString> cacheWarning;
    // A hit is not written back. A failed save costs only the cache entry: the crop is still
    // returned, with a warning for the user. A save stopped by stale is the exception and ends the
    // call as cancelled.
    if (!cached) {
        send("cache_save", "begin");
        if (auto saved = RAWFocusCache::write(*crop, *shoot, location, stale); !saved) {
            if (isCancellation(saved.error()))
                return cancelled();
            const auto [domain, code] = errorDomainAndCode(saved.error());
            send("cache_save", "warning", {{"errorDomain", domain}, {"errorCode", std::to_string(code)}});
            cacheWarning =
                QStringLiteral("Rendered successfully, but this crop could not be cached on the project drive.");
        }
    }
    // The work may have lapsed during the save. The caller then gets a cancellation although the
    // crop may already be in the cache for a later call.
    if (stale())
        return cancelled();
    return RAWDetail{std::move(*crop), std::move(focus), cached, std::move(cacheWarning)};
}

} // namespace quillmere
