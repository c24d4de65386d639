#pragma once

#include "culling/CullController.h"
#include "culling/CullViewMode.h"
#include "loupe/FullscreenPhotoView.h"
#include "loupe/LoupeZoom.h"
#include "loupe/PhotoPresentationAction.h"
#include "loupe/PhotoPresentationWindow.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <optional>
#include <vector>

class QScreen;
class QWidget;

namespace quillmere {

class ImageCache;

// One clean full-screen presentation of the cull controller's current
// photograph: a borderless black window over the whole screen of the window
// that asked for it, with its own key map acting on the controller. Leaving
// returns the workspace to the mode it had (or to the mode chosen on the
// way out), on the photograph last shown. At most one presentation is on
// screen at a time. Main thread only.
//
// Presentation options of the desktop (hiding a dock or panels) have no
// counterpart here: the window is simply shown full screen on its screen.
class PhotoPresentation : public QObject {
    Q_OBJECT

public:
    explicit PhotoPresentation(QObject *parent = nullptr);
    explicit PhotoPresentation(ImageCache &cache, QObject *parent = nullptr);
    ~PhotoPresentation() override;

    // The presentation on screen now, if any.
    static PhotoPresentation *active();

    // Opens full screen; silently does nothing when already presented, when
    // the controller has no current photograph or is in Keeper or Play mode,
    // without an owner window, with a sheet open on it, or when it is on no
    // screen.
    void present(CullController &controller, QWidget *owner);
    // The state half of present: checks, remembers the mode, switches the
    // controller to loupe on the photograph it addressed and resets the zoom.
    bool activate(CullController &controller);
    // Ends the presentation; nothing when none is up. The controller returns
    // to `returnMode`, else to the mode it had, with compare tile 0.
    void dismiss(std::optional<CullViewMode> returnMode = std::nullopt, bool closeWindow = true);
    void perform(const PhotoPresentationAction &action);
    // Fills the window's screen again, or ends when there is no screen.
    void refitToScreen();

    bool isPresented() const { return m_isPresented; }
    LoupeZoomState &zoom() { return m_zoom; }
    PhotoPresentationWindow *window() const { return m_window; }
    FullscreenPhotoView *content() const { return m_content; }
    CullController *controller() const { return m_controller; }
    QWidget *owner() const { return m_owner; }
    std::optional<CullViewMode> previousMode() const { return m_previousMode; }

Q_SIGNALS:
    void isPresentedChanged();

private:
    void watchScreens();
    void unwatchScreens();
    QScreen *currentScreen() const;

    ImageCache &m_cache;
    bool m_isPresented = false;
    LoupeZoomState m_zoom;
    QPointer<QWidget> m_owner;
    QPointer<PhotoPresentationWindow> m_window;
    QPointer<FullscreenPhotoView> m_content;
    QPointer<CullController> m_controller;
    std::optional<CullViewMode> m_previousMode;
    std::vector<QMetaObject::Connection> m_screenConnections;
};

} // namespace quillmere
