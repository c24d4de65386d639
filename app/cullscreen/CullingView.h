#pragma once

#include "culling/CullController.h"
#include "cullscreen/CullKeyMap.h"
#include "cullscreen/KeeperEntry.h"
#include "cullscreen/KeeperEntryViews.h"
#include "keeper/KeeperModeEngine.h"
#include "loupe/LoupeZoom.h"
#include "preferences/Preferences.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAction;
class QActionGroup;
class QComboBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QTimer;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace quillmere {

class AppDatabase;
class CullController;
class CullEmptyStateView;
class CullHeaderTitle;
class CullModePicker;
class CullScreenHost;
class KeeperModeView;
class KeeperPreflightSheet;
class KeeperSelectionGuide;
class LoupeView;
class PassControlBar;
class PhotoPresentation;
class PlayModeView;
class PromotionToastView;
class QMSwitch;
class RatingCountStrip;

// The page of the Cull step: header with the title, mode picker, keeper
// button, layout menu and full-screen button; the toolbar of filters, sort
// and auto-advance; the controller's error line; the pass bar and the
// keeper banners; the view of the current mode (or the empty state); and
// the rating-count strip. It owns its cull controller for as long as it
// exists, turns key presses into controller commands, loads the list on its
// first appearance and reloads it whenever previews change. Main thread
// only.
class CullingView : public QWidget {
    Q_OBJECT
public:
    // Without a controller the screen makes its own and loads on its first
    // appearance; with one it adopts it as already loaded.
    CullingView(CullScreenHost &host, Preferences &preferences, std::unique_ptr<CullController> controller = nullptr,
                QWidget *parent = nullptr);
    ~CullingView() override;

    static constexpr int promotionToastMilliseconds = 4000;
    // Below this height (a laptop's screen with a notice over the page) the
    // header and the pass bar close up, so the photograph gets more room.
    static constexpr int shortHeight = 720;
    // A Space press in Play mode shorter than this toggles playing; a longer
    // one pauses only while held.
    static constexpr double playHoldThresholdSeconds = 0.2;

    CullController &controller() const { return *m_controller; }
    bool hasLoaded() const { return m_hasLoaded; }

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

    const std::optional<KeeperPreflight> &preflight() const { return m_preflight; }
    KeeperPreflightSheet *preflightSheet() const { return m_sheet; }
    bool showsKeeperSelectionGuide() const { return m_showKeeperSelectionGuide; }
    const std::optional<PromotionToast> &promotionToast() const { return m_promotionToast; }
    bool loupeZoomIsFit() const { return m_loupeZoom.zoom().isFit(); }
    LoupeZoomState &loupeZoom() { return m_loupeZoom; }
    PhotoPresentation &presentation() const { return *m_presentation; }
    // The Keeper Mode session, owned for the screen's whole life.
    KeeperModeEngine &keeperEngine() { return m_keeperEngine; }

    // Parts, for the tests and the screenshots.
    QWidget *fullHeader() const { return m_fullHeader; }
    QWidget *minimalHeader() const { return m_minimalHeader; }
    QWidget *toolbar() const { return m_toolbar; }
    QLabel *errorLine() const { return m_errorLine; }
    // The small line that marks decisions still waiting for the catalogue.
    QLabel *unsavedLine() const { return m_unsavedLine; }
    // The banner of decisions the catalogue refused, with its two buttons.
    QWidget *refusedBanner() const { return m_refusedBanner; }
    QLabel *refusedHeadline() const { return m_refusedHeadline; }
    QLabel *refusedNames() const { return m_refusedNames; }
    QPushButton *tryAgainButton() const { return m_tryAgainButton; }
    QPushButton *discardButton() const { return m_discardButton; }
    // Decisions wait this long before the screen marks them, so that the
    // mark does not flicker with every key while the catalogue keeps up.
    static constexpr int unsavedMarkDelayMs = 500;
    PassControlBar *passBar() const { return m_passBar; }
    PromotionToastView *toastView() const { return m_toastView; }
    KeeperSelectionGuide *selectionGuide() const { return m_guide; }
    RatingCountStrip *countStrip() const { return m_strip; }
    CullEmptyStateView *emptyState() const { return m_emptyState; }
    KeeperModeView *keeperView() const { return m_keeperView; }
    PlayModeView *playView() const { return m_playView; }
    CullModePicker *modePicker() const { return m_modePicker; }
    LoupeView *loupeView() const { return m_loupe; }
    CullHeaderTitle *headerTitle() const { return m_title; }
    QWidget *modePickerRow() const { return m_modePickerRow; }
    QPushButton *keeperButton() const { return m_keeperButton; }
    QPushButton *fullScreenButton() const { return m_fullScreenButton; }
    QToolButton *layoutMenuButton() const { return m_layoutButton; }
    QComboBox *ratingPicker() const { return m_ratingPicker; }
    QComboBox *folderPicker() const { return m_folderPicker; }
    QToolButton *sortMenuButton() const { return m_sortButton; }
    QMSwitch *autoAdvanceSwitch() const { return m_autoAdvance; }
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
    void buildHeader();
    void buildToolbar();
    void buildCentre();
    PlayModeView *makePlayView();
    QWidget *makeLayoutMenuButton(QWidget *parent, bool iconOnly);
    QPushButton *makeKeeperButton(QWidget *parent);
    QPushButton *makeFullScreenButton(QWidget *parent, bool iconOnly);
    void refreshChrome();
    void refreshToolbar();
    void refreshCentre();
    void refreshKeeperButtons();
    void refreshFullScreenButtons();
    bool fullScreenAllowed() const;
    void handleKeeperModeRequest();
    void reloadAfterPreviewChange();
    void buildUnsavedParts(QVBoxLayout *stack);
    void refreshUnsaved();
    void refreshErrorLine();
    void confirmDiscard();
    void takeKeyboardFocus();
    // After a click or a wheel turn inside the screen: a widget of the
    // screen that took the focus gives it back.
    void reclaimKeyboardFocus();
    void presentPreflight();
    void setLoupeLayout(LoupeLayout layout);

    CullScreenHost &m_host;
    Preferences &m_preferences;
    std::unique_ptr<CullController> m_controller;
    bool m_hasLoaded = false;
    // A scan ran while the screen was kept out of sight.
    bool m_scannedWhileHidden = false;
    // The catalogue and its count of committed writes when the screen went
    // out of sight: any write since, by another step, reloads the list.
    const AppDatabase *m_catalogueWhenHidden = nullptr;
    std::uint64_t m_writesWhenHidden = 0;
    std::optional<KeeperPreflight> m_preflight;
    QPointer<KeeperPreflightSheet> m_sheet;
    bool m_showKeeperSelectionGuide = false;
    std::optional<PromotionToast> m_promotionToast;
    LoupeZoomState m_loupeZoom;
    std::unique_ptr<PhotoPresentation> m_presentation;
    KeeperModeEngine m_keeperEngine;
    CullViewMode m_shownMode = CullViewMode::loupe;
    bool m_filtering = false;

    QWidget *m_header = nullptr;
    QWidget *m_fullHeader = nullptr;
    QWidget *m_minimalHeader = nullptr;
    QWidget *m_toolbar = nullptr;
    CullHeaderTitle *m_title = nullptr;
    QWidget *m_modePickerRow = nullptr;
    QVBoxLayout *m_fullHeaderLayout = nullptr;
    CullModePicker *m_modePicker = nullptr;
    QPushButton *m_keeperButton = nullptr;
    QPushButton *m_minimalKeeperButton = nullptr;
    QPushButton *m_fullScreenButton = nullptr;
    QPushButton *m_minimalFullScreenButton = nullptr;
    QToolButton *m_layoutButton = nullptr;
    QToolButton *m_minimalLayoutButton = nullptr;
    std::vector<QActionGroup *> m_layoutGroups;
    QComboBox *m_ratingPicker = nullptr;
    QToolButton *m_sortButton = nullptr;
    QActionGroup *m_sortGroup = nullptr;
    QComboBox *m_folderPicker = nullptr;
    QMSwitch *m_autoAdvance = nullptr;
    QLabel *m_errorLine = nullptr;
    QLabel *m_unsavedLine = nullptr;
    QTimer *m_unsavedMarkDelay = nullptr;
    // Since when decisions have been waiting without a pause.
    QElapsedTimer m_waitingSince;
    QWidget *m_refusedBanner = nullptr;
    QLabel *m_refusedHeadline = nullptr;
    QLabel *m_refusedNames = nullptr;
    QPushButton *m_tryAgainButton = nullptr;
    QPushButton *m_discardButton = nullptr;
    QPointer<QMessageBox> m_discardConfirmation;
    PassControlBar *m_passBar = nullptr;
    QWidget *m_passDivider = nullptr;
    PromotionToastView *m_toastView = nullptr;
    QWidget *m_toastDivider = nullptr;
    KeeperSelectionGuide *m_guide = nullptr;
    QWidget *m_guideDivider = nullptr;
    QStackedWidget *m_centre = nullptr;
    CullEmptyStateView *m_emptyState = nullptr;
    QWidget *m_presentationBlack = nullptr;
    LoupeView *m_loupe = nullptr;
    std::vector<std::pair<CullViewMode, QWidget *>> m_modeViews;
    KeeperModeView *m_keeperView = nullptr;
    PlayModeView *m_playView = nullptr;
    bool m_playViewUsed = false;
    QWidget *m_stripDivider = nullptr;
    RatingCountStrip *m_strip = nullptr;
};

} // namespace quillmere
