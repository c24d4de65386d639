#pragma once

#include "keeper/PlayModeEngine.h"

#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QKeyEvent;
class QLabel;
class QPushButton;

namespace quillmere {

class ActivityIndicatorView;
class AsyncCachedImage;
class CullController;
class Preferences;
class QMElidedLabel;
class QMProminentButton;
class StarRowView;

// The screen of a timed pass: the current photograph with a heads-up display
// over it (position, pace, file name, time left, marks, stars), the control
// bar, and once the pass has ended its summary. It owns its pass engine,
// binds it to the controller when shown and stops it whenever it goes away.
// Rating and flag keys go to the controller through the engine, which counts
// the marks that were stored. Drawn in the dark appearance on the photograph
// backdrop. Main thread only.
class PlayModeView : public QWidget {
    Q_OBJECT
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    PlayModeView(CullController &controller, double holdThreshold, Preferences &preferences, QWidget *parent = nullptr);
    ~PlayModeView() override;

    PlayModeEngine &engine() { return *m_engine; }
    double holdThreshold() const { return m_holdThreshold; }
    // Where Space presses read the time; the steady clock unless replaced.
    void setClock(Clock clock) { m_clock = std::move(clock); }

    // One key-down; true when the screen consumed it.
    bool handleKey(const QKeyEvent &event);
    void spaceDown();
    // False when no Space press was recorded.
    bool spaceUp();
    void togglePlayback();
    void exitPlayMode();

    // Where the information panel starts, below the top bar.
    static constexpr int informationTop = 56;

    // The information panel's place, at the left edge below the top bar,
    // above the bottom panel.
    // Shown while the stored preference says so and a photograph is current.
    // The panel itself comes from the grid's photograph information view;
    // until the workspace hands one in, the place stays empty.
    void setInfoOverlay(QWidget *overlay, std::function<void(QWidget *)> update);

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QWidget *buildTopBar();
    QWidget *buildControlBar();
    QWidget *buildSummary();
    void refresh();
    void layoutLayers();
    void takeFreshEngine();

    CullController &m_controller;
    Preferences &m_preferences;
    // Replaced by a fresh one each time the screen comes back: a pass that
    // ended when the screen went away is not the next visit's.
    std::unique_ptr<PlayModeEngine> m_engine;
    bool m_wentAway = false;
    double m_holdThreshold;
    Clock m_clock;
    std::optional<std::chrono::steady_clock::time_point> m_spaceDownAt;
    bool m_wasPlayingOnSpaceDown = false;

    AsyncCachedImage *m_photo = nullptr;
    ActivityIndicatorView *m_spinner = nullptr;
    QWidget *m_hud = nullptr;
    QWidget *m_infoOverlay = nullptr;
    std::function<void(QWidget *)> m_updateInfoOverlay;

    // Top bar.
    QLabel *m_position = nullptr;
    QLabel *m_speed = nullptr;
    QLabel *m_nameDot = nullptr;
    QMElidedLabel *m_filename = nullptr;
    QLabel *m_remaining = nullptr;
    QLabel *m_marked = nullptr;
    StarRowView *m_stars = nullptr;

    // Control bar, and the bottom room it takes while shown.
    QWidget *m_controlSlot = nullptr;
    QWidget *m_controlBar = nullptr;
    QComboBox *m_speedPicker = nullptr;
    QMProminentButton *m_play = nullptr;
    QMProminentButton *m_pause = nullptr;

    // Summary, and the bottom room it takes while shown.
    QWidget *m_summarySlot = nullptr;
    QWidget *m_summary = nullptr;
    QLabel *m_reviewed = nullptr;
    QLabel *m_timeTaken = nullptr;
    QLabel *m_imagesMarked = nullptr;
    QLabel *m_keepRate = nullptr;
    QLabel *m_average = nullptr;
};

} // namespace quillmere
