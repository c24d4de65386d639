#pragma once

#include "catalogue/ImageRecord.h"
#include "grid/KeyedPrefetch.h"
#include "loupe/LoupeZoom.h"
#include "preferences/Preferences.h"

#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <string>

class QLabel;
class QTimer;

namespace quillmere {

class CullController;
class FocusMonitorOverlay;
class FocusService;
class ImageInfoOverlay;
class ImageCache;
class LoupeCapsuleButton;
class LoupeHeader;
class LoupeImage;
class LoupePrefetch;
class LoupeSymbolButton;

// The single-photograph screen of the loupe mode: the controller's current
// photograph as large as the space allows on the photo backdrop, a header
// with its name, flag and stars, a control bar with navigation, rating,
// flag, zoom and overlay controls, and the focus monitor and information
// overlays where they are switched on. Its LoupePrefetch keeps the
// neighbouring photographs warm in the image cache while it is shown. Every
// command goes to the controller; the view writes only the zoom it is given,
// the two overlay preferences and, when a JPEG's original fails at full
// size, the controller's error. Keys are the culling screen's, not this
// view's.
class LoupeView : public QWidget {
    Q_OBJECT

public:
    static inline const QString originalJPEGFailure = QStringLiteral(
        "The original JPEG could not be opened at full resolution. Reconnect its drive or re-scan if it changed. Its "
        "size must be within the 64-megapixel / 12,000-pixel-edge inspection limit.");

    LoupeView(CullController &controller, LoupeZoomState &zoom, LoupeLayout layout, Preferences &preferences,
              FocusService &focusService, QWidget *parent = nullptr);
    LoupeView(CullController &controller, LoupeZoomState &zoom, LoupeLayout layout, Preferences &preferences,
              FocusService &focusService, ImageCache &cache, QWidget *parent = nullptr);
    ~LoupeView() override;

    // The culling screen hands over the effective layout whenever it changes.
    void setLoupeLayout(LoupeLayout layout);
    LoupeLayout loupeLayout() const { return m_layout; }
    // Called by the owner whenever the application may have started or ended
    // work: "RAW 1:1" waits for an idle application.
    void applicationIdleChanged();
    // Opens one of the application's windows by its identifier; the RAW
    // inspector's "Decoder & licences" goes through it.
    void setOpenWindow(std::function<void(const QString &identifier)> openWindow);

    // The neighbours are kept warm unless this is turned off, which only a
    // benchmark does, to show what the prefetch saves.
    void setPrefetchEnabled(bool enabled);
    bool prefetchEnabled() const;

    // What the view shows now, for the culling screen and for tests.
    LoupeImage *image() const;
    QWidget *noPreviewPlaceholder() const;
    QWidget *header() const;
    QWidget *controlBar() const;
    // The place of the focus monitor in its corner and of the information
    // panel at the left edge.
    FocusMonitorOverlay *focusMonitorLayer() const;
    ImageInfoOverlay *informationLayer() const;
    QString positionText() const;
    LoupeSymbolButton *previousButton() const { return m_previous; }
    LoupeSymbolButton *nextButton() const { return m_next; }
    LoupeSymbolButton *starButton(int stars) const { return m_stars.at(static_cast<std::size_t>(stars - 1)); }
    LoupeSymbolButton *clearRatingButton() const { return m_clearRating; }
    LoupeSymbolButton *pickButton() const { return m_pick; }
    LoupeSymbolButton *rejectButton() const { return m_reject; }
    LoupeCapsuleButton *fitChip() const { return m_fitChip; }
    LoupeCapsuleButton *actualSizeChip() const { return m_actualChip; }
    LoupeSymbolButton *focusMonitorToggle() const { return m_focusToggle; }
    LoupeSymbolButton *informationToggle() const { return m_infoToggle; }
    LoupeCapsuleButton *originalInspectionPill() const { return m_originalPill; }
    LoupeCapsuleButton *rawInspectionPill() const { return m_rawPill; }
    const KeyedPrefetch &displayPrefetch() const;
    const KeyedPrefetch &quickPrefetch() const;
    const KeyedPrefetch &thumbnailPrefetch() const;

Q_SIGNALS:
    // The image of the photograph with this identifier was drawn.
    void photographPainted(const QString &photoID);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void buildControlBar();
    void refresh();
    void refreshHeader(const std::optional<ImageRecord> &current);
    void refreshControls(const std::optional<ImageRecord> &current);
    void refreshZoomControls();
    void layoutStage();
    void loadFailed(const ImageRecord &photo);
    bool headerShown() const;
    void inspectRAW();

    CullController &m_controller;
    FocusService &m_focusService;
    std::function<void(const QString &)> m_openWindow;
    LoupeZoomState &m_zoom;
    LoupeLayout m_layout;
    Preferences &m_preferences;
    ImageCache &m_cache;
    std::optional<std::optional<std::string>> m_shownPhotoID; // unset until the first refresh

    QWidget *m_stage = nullptr;
    LoupeImage *m_image = nullptr;
    QWidget *m_placeholder = nullptr;
    QLabel *m_placeholderTitle = nullptr;
    QLabel *m_placeholderReason = nullptr;
    QLabel *m_placeholderName = nullptr;
    LoupeHeader *m_header = nullptr;
    FocusMonitorOverlay *m_focusLayer = nullptr;
    ImageInfoOverlay *m_infoLayer = nullptr;

    QWidget *m_bar = nullptr;
    LoupeSymbolButton *m_previous = nullptr;
    QLabel *m_position = nullptr;
    LoupeSymbolButton *m_next = nullptr;
    QWidget *m_decisionGroup = nullptr;
    std::array<LoupeSymbolButton *, 5> m_stars{};
    LoupeSymbolButton *m_clearRating = nullptr;
    LoupeSymbolButton *m_pick = nullptr;
    LoupeSymbolButton *m_reject = nullptr;
    QWidget *m_chips = nullptr;
    LoupeCapsuleButton *m_fitChip = nullptr;
    LoupeCapsuleButton *m_actualChip = nullptr;
    LoupeSymbolButton *m_focusToggle = nullptr;
    LoupeCapsuleButton *m_originalPill = nullptr;
    LoupeCapsuleButton *m_rawPill = nullptr;
    LoupeSymbolButton *m_infoToggle = nullptr;

    QTimer *m_resizeSettled = nullptr;
    LoupePrefetch *m_prefetch;
};

} // namespace quillmere
