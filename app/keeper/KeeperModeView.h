#pragma once

#include "keeper/KeeperModeEngine.h"
#include "keeper/KeeperPane.h"

#include <QFuture>
#include <QWidget>

#include <functional>
#include <vector>

class QKeyEvent;
class QLabel;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace quillmere {

class ActivityIndicatorView;
class CullController;
class Preferences;
class QMProminentButton;

// The screen of a Keeper Mode comparison: the keeper and its contender side
// by side with the saved keepers and the controls below, then the summary of
// the +1 star promotions, applied as one batch. The comparison and the apply
// (write, reload) are the engine's; the screen holds zoom and the cancel
// dialog, and leaves the session once the engine has applied it. It leaves
// only by discarding the session, which returns the workspace to the grid.
// Drawn in the dark appearance on the photograph backdrop. Main thread only.
class KeeperModeView : public QWidget {
    Q_OBJECT
public:
    using AppliedCallback = std::function<void(const std::vector<KeeperModeEngine::PromotionChange> &)>;

    KeeperModeView(CullController &controller, KeeperModeEngine &engine, Preferences &preferences,
                   AppliedCallback onApplied = {}, QWidget *parent = nullptr);
    ~KeeperModeView() override;

    // One key-down; true when the screen consumed it.
    bool handleKey(const QKeyEvent &event);
    void requestCancel();
    void discardSession();
    // Finishes once the flow is over (or did not start).
    QFuture<void> applyAndReload();

    bool zoomedIn() const { return m_zoomedIn; }
    void setZoomedIn(bool zoomed);
    bool showCancelConfirm() const { return m_showCancelConfirm; }
    // The cancel dialog while it is shown.
    QMessageBox *cancelDialog() const { return m_cancelDialog; }
    // No animation of the zoom when set.
    void setReduceMotion(bool reduce) { m_reduceMotion = reduce; }

    KeeperPane *keeperPane() const { return m_keeperPane; }
    KeeperPane *contenderPane() const { return m_contenderPane; }

Q_SIGNALS:
    // The screen was shown with no comparison to run and is going back to
    // the grid; sent just before it goes, so the grid can say why.
    void returningWithoutComparison();

public:
protected:
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QWidget *buildIdle();
    QWidget *buildComparison();
    QWidget *buildSummary();
    void refresh();
    void refreshComparison();
    void refreshSummary();
    void toggleFocusVisible();
    void scheduleReturnToGrid();

    CullController &m_controller;
    KeeperModeEngine &m_engine;
    Preferences &m_preferences;
    AppliedCallback m_onApplied;
    bool m_showCancelConfirm = false;
    bool m_zoomedIn = false;
    bool m_reduceMotion = false;
    bool m_discarding = false;
    bool m_returnScheduled = false;
    KeeperModeEngine::Phase m_shownPhase = KeeperModeEngine::Phase::idle;

    QStackedLayout *m_pages = nullptr;
    QWidget *m_idlePage = nullptr;
    QWidget *m_comparisonPage = nullptr;
    QWidget *m_summaryPage = nullptr;
    QMessageBox *m_cancelDialog = nullptr;

    // Comparison.
    KeeperPane *m_keeperPane = nullptr;
    KeeperPane *m_contenderPane = nullptr;
    QLabel *m_savedCount = nullptr;
    QScrollArea *m_savedScroll = nullptr;
    QWidget *m_savedChips = nullptr;
    QLabel *m_round = nullptr;
    QLabel *m_remaining = nullptr;
    QPushButton *m_undo = nullptr;

    // Summary.
    QLabel *m_reviewed = nullptr;
    QLabel *m_comparisons = nullptr;
    QLabel *m_keepers = nullptr;
    QLabel *m_unchanged = nullptr;
    QLabel *m_excludedNote = nullptr;
    QWidget *m_promotedBlock = nullptr;
    QVBoxLayout *m_promotedRows = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_undoResume = nullptr;
    QPushButton *m_cancel = nullptr;
    QMProminentButton *m_apply = nullptr;
    ActivityIndicatorView *m_applySpinner = nullptr;
};

} // namespace quillmere
