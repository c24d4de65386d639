#pragma once

#include "culling/CullViewMode.h"
#include "preferences/Preferences.h"

#include <QStackedWidget>

#include <cstdint>
#include <utility>
#include <vector>

namespace quillmere {

class CullController;
class CullEmptyStateView;
class CullScreenHost;
class KeeperModeEngine;
class KeeperModeView;
class LoupeView;
class LoupeZoomState;
class PlayModeView;

// The culling screen's centre: one view per mode, the empty state when the
// list is empty, and black while the photograph is presented full screen.
// Only the view shown counts for the screen's size: a plain stack takes the
// largest minimum of all its views, so Keeper Mode's tall panes, never shown
// in the loupe, made the whole screen taller than a laptop's and cut off its
// bottom. Main thread only.
class CullCentreView : public QStackedWidget {
    Q_OBJECT
public:
    // A Space press in Play mode shorter than this toggles playing; a longer
    // one pauses only while held.
    static constexpr double playHoldThresholdSeconds = 0.2;

    CullCentreView(CullController &controller, Preferences &preferences, CullScreenHost &host,
                   LoupeZoomState &loupeZoom, KeeperModeEngine &keeperEngine, LoupeLayout layout, QWidget *parent);

    // Shows what the controller's mode and list and the host's progress ask
    // for, or black while `presented`.
    void showCurrent(bool presented);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    CullEmptyStateView *emptyState() const { return m_emptyState; }
    LoupeView *loupeView() const { return m_loupe; }
    KeeperModeView *keeperView() const { return m_keeperView; }
    PlayModeView *playView() const { return m_playView; }

Q_SIGNALS:
    // The loupe drew the current photograph's image.
    void contentRefreshed();
    // The grid's keeper command with enough photographs selected.
    void keeperModeRequested();
    // The Keeper summary applied promotions, given by the ratings they
    // started from.
    void promotionsApplied(const std::vector<std::int64_t> &oldRatings);
    // Keeper was chosen with nothing to compare and goes back to the grid.
    void keeperReturnedWithoutComparison();

private:
    PlayModeView *makePlayView();

    CullController &m_controller;
    Preferences &m_preferences;
    CullScreenHost &m_host;
    CullEmptyStateView *m_emptyState = nullptr;
    QWidget *m_presentationBlack = nullptr;
    LoupeView *m_loupe = nullptr;
    std::vector<std::pair<CullViewMode, QWidget *>> m_modeViews;
    KeeperModeView *m_keeperView = nullptr;
    PlayModeView *m_playView = nullptr;
    bool m_playViewUsed = false;
};

} // namespace quillmere
