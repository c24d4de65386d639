#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/CatalogueWorkGate.h"
#include "catalogue/ImageRecord.h"
#include "catalogue/RatingRecord.h"
#include "catalogue/ValueSets.h"
#include "focus/AFRegion.h"
#include "focus/ExifToolService.h"
#include "focus/FocusCrop.h"
#include "focus/RAWFocusCache.h"

#include <quillmere/rawkit/RAWRenderer.h>

#include <QFuture>
#include <QObject>
#include <QRectF>
#include <QString>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace quillmere {

class AppDatabase;
class CancelToken;
class CatalogueConnection;
class ShootRoot;

// Finds where the camera focused in a photograph of the open shoot and keeps
// the answer as the photograph's focus_metadata row, so it is worked out
// once: a stored row with a usable box first, then the Sony maker notes,
// then ExifTool. Owned by the application state; every focus operation holds
// a focus ticket of the work gate from its start to its end, and closing a
// project drains them. Resolutions run on background jobs, any number at
// once; the drain and the resume are called on the main thread.
class FocusService : public QObject {
    Q_OBJECT
public:
    static constexpr int drainPollIntervalMs = 20;

    // The answer of a resolution; the crop fields are the crop loaders'.
    struct Resolved {
        std::optional<AFRegion> region;
        QString statusLabel;
        FocusConfidence confidence = FocusConfidence::unavailable;
        FocusSource source = FocusSource::fallback;
        std::optional<QRectF> cropIndicator;
        std::optional<QString> cropSourceLabel;
        std::optional<QString> cropError;

        // Superseded, cancelled, or the file is no longer the catalogued one.
        static Resolved cancelled();
        // No focus data to show: crops come from the centre.
        static Resolved unavailable();

        friend bool operator==(const Resolved &, const Resolved &) = default;
    };

    // Native RAW pixels around the focus point, for the RAW inspector.
    struct RAWDetail {
        rawkit::RAWFocusResult crop;
        Resolved focus;
        // From the cache file; no worker was started.
        bool cached = false;
        std::optional<QString> cacheWarning;
    };

    // What loading a photograph's focus crop gave: the crop file when it was
    // written and verified by this load, and the focus facts with the crop
    // fields filled in.
    struct FocusCropLoad {
        std::optional<std::filesystem::path> cropPath;
        Resolved resolved;
    };

    // The side of the detail crops the focus monitor shows.
    static constexpr int focusCropEdge = 800;
    static constexpr int focusCropJPEGQuality = 90;

    // The tags asked of ExifTool, in order.
    static const std::array<std::string, 15> &exifToolTagList();

    FocusService(const ExifToolService &exifTool, CatalogueWorkGate &gate, QObject *parent = nullptr);

    const ExifToolService &exifTool() const { return m_exifTool; }

    // Answers where the camera focused in the photograph, within the focus
    // operation the caller holds the ticket of. Blocks its background job;
    // never fails. A stored result is written only while the operation is
    // current and the file, read again, is still the one the catalogue
    // describes.
    Resolved resolveFocus(const ImageRecord &image, const std::filesystem::path &root, AppDatabase &database,
                          const CatalogueWorkTicket &operation, const CancelToken *cancelToken = nullptr) const;

    // Inside one catalogue write: saves the row (update, else insert) unless
    // the job was cancelled, the operation is no longer current, or the
    // catalogue's image row is gone or describes another file.
    [[nodiscard]] static std::expected<void, AppDatabaseError>
    saveFocusMetadata(CatalogueConnection &db, const CatalogueWorkTicket &operation, const ImageRecord &image,
                      const FocusMetadataRecord &row, const CancelToken *cancelToken = nullptr);

    // What a stored row stands for.
    static Resolved resolvedFromRecord(const FocusMetadataRecord &row, const ImageRecord &image);
    // The pixel grid a stored row refers to.
    static std::optional<std::pair<std::int64_t, std::int64_t>> recordedImageSize(const FocusMetadataRecord &row,
                                                                                  const ImageRecord &image);
    static QString statusLabel(const FocusMetadataRecord &row, const ImageRecord &image,
                               const std::optional<AFRegion> &region);
    // Whether the catalogue's row of the image still describes the same file.
    [[nodiscard]] static std::expected<bool, AppDatabaseError> isImageRowUnchanged(CatalogueConnection &db,
                                                                                   const ImageRecord &image);

    // Where the photograph's cached focus crop lives.
    static std::filesystem::path focusCropPath(const std::filesystem::path &root, const std::string &projectID,
                                               const ImageRecord &image);
    // That path when a plain file stands there, looked at beneath the root
    // without following a link; nothing otherwise.
    static std::optional<std::filesystem::path> focusCropOnDisk(const std::filesystem::path &root,
                                                                const std::string &projectID, const ImageRecord &image);

    // Cuts the photograph's focus crop from its largest usable ready preview
    // (from its own file when none serves), stores it as the crop file and
    // returns it with the focus facts; never fails, the crop's outcome is in
    // the crop fields. One whole focus operation; every step that trusts a
    // file reads its identity again, and nothing is stored once the job is
    // cancelled or the operation superseded. Blocks its background job.
    FocusCropLoad loadFocusCrop(const ImageRecord &image, const std::filesystem::path &root,
                                const std::string &projectID, AppDatabase &database,
                                const CancelToken *cancelToken = nullptr);
    // The crop of the photograph's own file: its embedded preview when one is
    // large enough, else a decode of at most 3200 pixels (4 x side above 800).
    static std::optional<FocusCrop> cropFromImageFile(const ShootRoot &shoot, const std::filesystem::path &file,
                                                      const std::optional<AFRegion> &region, int side,
                                                      std::optional<int> orientation,
                                                      const CancelToken *cancelToken = nullptr);
    // Writes the crop as the crop file through a verified stage file beside
    // it; true when the crop file now holds this crop. False, with the old
    // file untouched and no stage file left, on any failure, on a cancelled
    // job or an operation no longer current.
    bool storeFocusCrop(const QImage &crop, const std::filesystem::path &cropPath,
                        const std::filesystem::path &cropFolder, const ShootRoot &shoot,
                        const CatalogueWorkTicket &operation, const CancelToken *cancelToken = nullptr) const;

    // Renders, or reads back from its verified cache, the native crop of
    // cropEdge pixels around the photograph's focus point (or around
    // regionOverride, normalised in display orientation, when given). One
    // whole focus operation: it holds a focus ticket throughout, starts and
    // finishes the diagnostics log and reports each stage into it. The
    // photograph must be a RAW file that is still the catalogued one, before
    // and after the pixels are obtained. Blocks its background job.
    [[nodiscard]] std::expected<RAWDetail, RAWFocusDetailError>
    loadRAWFocusDetail(const ImageRecord &image, const std::filesystem::path &root, AppDatabase &database,
                       rawkit::RAWFocusRendering &renderer, int cropEdge, const std::optional<QRectF> &regionOverride,
                       RAWDiagnosticsLog &diagnostics, const CancelToken *cancelToken = nullptr);

    // Stops new focus work, makes every running operation stale and
    // finishes, on this object's thread, once none is active.
    QFuture<void> cancelAllAndWait();
    // Accepts focus work again.
    void resumeOperations();

private:
    [[nodiscard]] std::expected<RAWDetail, RAWFocusDetailError>
    renderRAWFocusDetail(const ImageRecord &image, const std::filesystem::path &root, AppDatabase &database,
                         rawkit::RAWFocusRendering &renderer, int cropEdge, const std::optional<QRectF> &regionOverride,
                         RAWDiagnosticsLog &diagnostics, const CatalogueWorkTicket &operation,
                         const CancelToken *cancelToken);

    const ExifToolService &m_exifTool;
    CatalogueWorkGate &m_gate;
};

} // namespace quillmere
