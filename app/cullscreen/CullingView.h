#pragma once

#include "culling/CullController.h"
#include "cullscreen/CullCentreView.h"
#include "cullscreen/CullFullScreen.h"
#include "cullscreen/CullHeaderView.h"
#include "cullscreen/CullKeyMap.h"
#include "cullscreen/CullListFreshness.h"
#include "cullscreen/CullSaveStatusView.h"
#include "cullscreen/CullScreenPreferences.h"
#include "cullscreen/KeeperEntry.h"
#include "cullscreen/KeeperEntryFlow.h"
#include "cullscreen/KeeperEntryViews.h"
#include "keeper/KeeperModeEngine.h"
#include "loupe/LoupeZoom.h"
#include "preferences/Preferences.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;

namespace quillmere {

class CullEmptyStateView;
class CullHeaderTitle;
class CullKeyRouter;
class CullModePicker;
class CullScreenHost;
class KeeperModeView;
class KeeperPreflightSheet;
class KeeperSelectionGuide;
class LoupeView;
class PassControlBar;
class PlayModeView;
class PromotionToastView;
class QMSwitch;
class RatingCountStrip;

// The page of the Cull step, put together from its parts: the header
// (title, mode picker, keeper, layout and full-screen buttons, the toolbar),
// the save-status lines, the pass bar and the keeper banners, the centre
// with the view of the current mode (or the empty state), and the
// rating-count strip. It owns its cull controller for as long as it exists,
// hands key presses to its key router and the Keeper road to its entry
// flow, loads the list on its first appearance and reloads it whenever
// previews change or another step wrote to the catalogue. Main thread only.
class CullingView : public QWidget {
    Q_OBJECT
public:
    // Without a controller the screen makes its own and loads on its first
    // appearance; with one it adopts it as already loaded.
    CullingView(CullScreenHost &host, Preferences &preferences, std::unique_ptr<CullController> controller = nullptr,
                QWidget *parent = nullptr);
    ~CullingView() override;

    static constexpr int promotionToastMilliseconds = KeeperEntryFlow::promotionToastMilliseconds;
    // Below this height (a laptop's screen with a notice over the page) the
    // header and the pass bar close up, so the photograph gets more room.
    static constexpr int shortHeight = 720;
    static constexpr double playHoldThresholdSeconds = CullCentreView::playHoldThresholdSeconds;

    CullController &controller() const { return *m_controller; }
    bool hasLoaded() const { return m_freshness->hasLoaded(); }

    // The layout the chrome follows: the stored one in the loupe, full in
    // every other mode.
    LoupeLayout effectiveLayout() const;

    // The key handler; true when the press was handled.
    bool handleKeyPress(const CullKeyPress &press);

    // Keeper entry.
    void beginKeeperEntry();
    void requestKeeperMode();
    void startKeeperMode(const std::vector<ImageRecord> &eligible, std::int64_t excluded);
    void showPromotionToast(const std::vector<std::int64_t> &oldRatings);
    void dismissPreflight();
    void restoreLayout();
    void showAllPhotographs();
    // The clean full-screen presentation of the current photograph, when the
    // full-screen button's rules allow it and the screen sits in a window.
    void presentFullScreen();
    // Opens one of the application's windows by its identifier (the
    // licence notices from the RAW inspector).
    void setOpenWindow(std::function<void(const QString &identifier)> openWindow);

    const std::optional<KeeperPreflight> &preflight() const { return m_keeperEntry->preflight(); }
    KeeperPreflightSheet *preflightSheet() const { return m_sheet; }
    bool showsKeeperSelectionGuide() const { return m_keeperEntry->showsSelectionGuide(); }
    const std::optional<PromotionToast> &promotionToast() const { return m_keeperEntry->promotionToast(); }
    bool loupeZoomIsFit() const { return m_loupeZoom.zoom().isFit(); }
    LoupeZoomState &loupeZoom() { return m_loupeZoom; }
    PhotoPresentation &presentation() const { return m_fullScreen->presentation(); }
    // The Keeper Mode session, owned for the screen's whole life.
    KeeperModeEngine &keeperEngine() { return m_keeperEngine; }

    // Parts, for the tests and the screenshots.
    QWidget *fullHeader() const { return m_header->fullHeader(); }
    QWidget *minimalHeader() const { return m_header->minimalHeader(); }
    QWidget *toolbar() const { return m_header->toolbar(); }
    QLabel *errorLine() const { return m_status->errorLine(); }
    // The small line that marks decisions still waiting for the catalogue.
    QLabel *unsavedLine() const { return m_status->unsavedLine(); }
    // The banner of decisions the catalogue refused, with its two buttons.
    QWidget *refusedBanner() const { return m_status->refusedBanner(); }
    QLabel *refusedHeadline() const { return m_status->refusedHeadline(); }
    QLabel *refusedNames() const { return m_status->refusedNames(); }
    QPushButton *tryAgainButton() const { return m_status->tryAgainButton(); }
    QPushButton *discardButton() const { return m_status->discardButton(); }
    static constexpr int unsavedMarkDelayMs = CullSaveStatusView::unsavedMarkDelayMs;
    PassControlBar *passBar() const { return m_passBar; }
    PromotionToastView *toastView() const { return m_toastView; }
    KeeperSelectionGuide *selectionGuide() const { return m_guide; }
    RatingCountStrip *countStrip() const { return m_strip; }
    CullEmptyStateView *emptyState() const { return m_centre->emptyState(); }
    KeeperModeView *keeperView() const { return m_centre->keeperView(); }
    PlayModeView *playView() const { return m_centre->playView(); }
    CullModePicker *modePicker() const { return m_header->modePicker(); }
    LoupeView *loupeView() const { return m_centre->loupeView(); }
    CullHeaderTitle *headerTitle() const { return m_header->headerTitle(); }
    QWidget *modePickerRow() const { return m_header->modePickerRow(); }
    QPushButton *keeperButton() const { return m_header->keeperButton(); }
    QPushButton *fullScreenButton() const { return m_header->fullScreenButton(); }
    QToolButton *layoutMenuButton() const { return m_header->layoutMenuButton(); }
    QComboBox *ratingPicker() const { return m_header->ratingPicker(); }
    QComboBox *folderPicker() const { return m_header->folderPicker(); }
    QToolButton *sortMenuButton() const { return m_header->sortMenuButton(); }
    QMSwitch *autoAdvanceSwitch() const { return m_header->autoAdvanceSwitch(); }
    // The view shown in the centre now.
    QWidget *modeContent() const;

Q_SIGNALS:
    // The centre shows a new photograph or mode (the loupe: it drew the
    // current photograph's image).
    void contentRefreshed();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void refreshChrome();
    void refreshCentre();
    void refreshFullScreenButtons();
    void handleKeeperModeRequest();
    void takeKeyboardFocus();
    // After a click or a wheel turn inside the screen: a widget of the
    // screen that took the focus gives it back.
    void reclaimKeyboardFocus();
    void presentPreflight();
    void setLoupeLayout(LoupeLayout layout);

    CullScreenHost &m_host;
    Preferences &m_preferences;
    CullScreenPreferences m_screenPreferences;
    std::unique_ptr<CullController> m_controller;
    std::unique_ptr<CullKeyRouter> m_keys;
    std::unique_ptr<CullListFreshness> m_freshness;
    QPointer<KeeperPreflightSheet> m_sheet;
    LoupeZoomState m_loupeZoom;
    std::unique_ptr<CullFullScreen> m_fullScreen;
    KeeperEntryFlow *m_keeperEntry = nullptr;
    KeeperModeEngine m_keeperEngine;
    CullViewMode m_shownMode = CullViewMode::loupe;

    CullHeaderView *m_header = nullptr;
    CullSaveStatusView *m_status = nullptr;
    PassControlBar *m_passBar = nullptr;
    QWidget *m_passDivider = nullptr;
    PromotionToastView *m_toastView = nullptr;
    QWidget *m_toastDivider = nullptr;
    KeeperSelectionGuide *m_guide = nullptr;
    QWidget *m_guideDivider = nullptr;
    CullCentreView *m_centre = nullptr;
    QWidget *m_stripDivider = nullptr;
    RatingCountStrip *m_strip = nullptr;
};

} // namespace quillmere
