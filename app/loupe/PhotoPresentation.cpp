/*
 * Carries a full-screen photograph from opening to dismissal and hands the controller back
 * afterwards. present checks the request, lets activate switch the controller's state, then builds
 * the window, whose callbacks lead back into perform and dismiss. Screen changes arrive at
 * refitToScreen, which fits the window again or ends the presentation. Instances share s_active,
 * and m_isPresented guards both ends, so a second present or dismiss has no effect.
 */
#include "loupe/PhotoPresentation.h"

#include "culling/CullController.h"
#include "culling/ImageCache.h"
#include "loupe/FullscreenPhotoView.h"
#include "loupe/PhotoPresentationWindow.h"

#include <QApplication>
#include <QDialog>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace quillmere {

namespace {

// Set by present, not by activate, so a presentation started through activate alone is not found
// by active().
PhotoPresentation *s_active = nullptr;

// A window-modal or application-modal dialog open over the window.
bool hasSheet(const QWidget *window)
{
    // The search is recursive, so a dialog parented to a widget deep inside the window counts too.
    const auto dialogs = window->findChildren<QDialog *>();
    return std::any_of(dialogs.begin(), dialogs.end(), [](const QDialog *dialog) {
        return dialog->isVisible() && dialog->windowModality() != Qt::NonModal;
    });
}

} // namespace

PhotoPresentation::PhotoPresentation(QObject *parent) : PhotoPresentation(ImageCache::shared(), parent) {}

PhotoPresentation::PhotoPresentation(ImageCache &cache, QObject *parent) : QObject(parent), m_cache(cache) {}

PhotoPresentation::~PhotoPresentation()
{
    // The window has no parent widget, so this object's destruction would not delete it; dismiss
    // schedules that.
    dismiss(std::nullopt, true);
    if (s_active == this)
        s_active = nullptr;
}

PhotoPresentation *PhotoPresentation::active()
{
    return s_active;
}

bool PhotoPresentation::activate(CullController &controller)
{
    // The same conditions as in present, tested again because activate is public and because
    // ending another presentation may have changed the controller since.
    if (m_isPresented || !controller.currentImage() || controller.mode() == CullViewMode::keeper
        || controller.mode() == CullViewMode::play)
        return false;
    m_controller = &controller;
    m_previousMode = controller.mode();
    // The photograph the workspace addresses, read while the mode is still
    // the old one: in compare mode the active tile's.
    const std::int64_t active = controller.activeIndex();
    controller.setMode(CullViewMode::loupe);
    const auto last = static_cast<std::int64_t>(controller.images().size()) - 1;
    // With 3 images last is 2, so an index of 7 becomes 2 and one of -1 becomes 0.
    controller.setCurrentIndex(std::min(std::max<std::int64_t>(active, 0), last));
    m_zoom.setZoom(LoupeZoom::fit());
    m_isPresented = true;
    // Under present this is emitted before the window is built, so a listener asking for window()
    // gets null.
    Q_EMIT isPresentedChanged();
    return true;
}

void PhotoPresentation::present(CullController &controller, QWidget *owner)
{
    if (m_isPresented || !controller.currentImage() || controller.mode() == CullViewMode::keeper
        || controller.mode() == CullViewMode::play || !owner)
        return;
    QWidget *ownerWindow = owner->window();
    if (hasSheet(ownerWindow))
        return;
    QScreen *screen = ownerWindow->screen();
    if (!screen)
        return;
    // Ended before activate reads the controller: if both presentations use the same one, its mode
    // is restored first, and m_previousMode then remembers the workspace's mode rather than the
    // other's loupe.
    if (s_active && s_active != this)
        s_active->dismiss(std::nullopt, true);
    // Set ahead of activate, so listeners to its signal already find active() and owner().
    s_active = this;
    m_owner = ownerWindow;
    if (!activate(controller)) {
        s_active = nullptr;
        m_owner = nullptr;
        return;
    }

    const QRect frame = screen->geometry();
    auto *window = new PhotoPresentationWindow(frame);
    m_window = window;
    // The callbacks hold a guarded pointer, so one that fires after this object is gone does
    // nothing.
    QPointer<PhotoPresentation> self(this);
    window->onAction = [self](const PhotoPresentationAction &action) {
        if (self)
            self->perform(action);
    };
    window->onResignKey = [self] {
        if (self)
            self->dismiss(std::nullopt, true);
    };
    // The window is already closing when this runs, so dismiss is told not to close it again.
    window->onClose = [self] {
        if (self)
            self->dismiss(std::nullopt, false);
    };
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    m_content = new FullscreenPhotoView(controller, *this, m_cache, window);
    layout->addWidget(m_content);
    window->winId(); // makes the native window, so it can be placed on the screen
    if (QWindow *handle = window->windowHandle())
        handle->setScreen(screen);
    window->setGeometry(frame);
    window->showFullScreen();
    window->raise();
    window->activateWindow();
    window->setFocus(Qt::ActiveWindowFocusReason);
    window->hidePointerUntilMouseMoves();
    // Comes after the native window exists, since its screenChanged signal is one of those
    // connected.
    watchScreens();
}

void PhotoPresentation::watchScreens()
{
    // refitToScreen calls this repeatedly; without starting from an empty list, each refit would
    // add duplicate connections and one change would run the handler several times.
    unwatchScreens();
    QPointer<PhotoPresentation> self(this);
    auto refit = [self] {
        if (self)
            self->refitToScreen();
    };
    m_screenConnections.push_back(connect(qApp, &QGuiApplication::screenAdded, this, refit));
    m_screenConnections.push_back(connect(qApp, &QGuiApplication::screenRemoved, this, refit));
    m_screenConnections.push_back(connect(qApp, &QGuiApplication::primaryScreenChanged, this, refit));
    for (QScreen *screen : QGuiApplication::screens())
        m_screenConnections.push_back(connect(screen, &QScreen::geometryChanged, this, refit));
    if (m_window && m_window->windowHandle())
        m_screenConnections.push_back(connect(m_window->windowHandle(), &QWindow::screenChanged, this, refit));
}

void PhotoPresentation::unwatchScreens()
{
    for (const QMetaObject::Connection &connection : m_screenConnections)
        disconnect(connection);
    m_screenConnections.clear();
}

// Prefers the window's screen, then the owner's, then the primary one, and gives null when none is
// in the current list.
QScreen *PhotoPresentation::currentScreen() const
{
    const QList<QScreen *> screens = QGuiApplication::screens();
    // Compares pointers without following them, so a screen no longer in the list is rejected.
    auto present = [&screens](QScreen *screen) { return screen && screens.contains(screen); };
    if (m_window && m_window->windowHandle() && present(m_window->windowHandle()->screen()))
        return m_window->windowHandle()->screen();
    if (m_owner && present(m_owner->screen()))
        return m_owner->screen();
    if (present(QGuiApplication::primaryScreen()))
        return QGuiApplication::primaryScreen();
    return nullptr;
}

void PhotoPresentation::refitToScreen()
{
    if (!m_isPresented || !m_window)
        return;
    QScreen *screen = currentScreen();
    if (!screen) {
        dismiss(std::nullopt, true);
        return;
    }
    // screenChanged leads back to this method; a nested call finds the screen already matching and
    // does not set it again.
    if (QWindow *handle = m_window->windowHandle(); handle && handle->screen() != screen)
        handle->setScreen(screen);
    m_window->setGeometry(screen->geometry());
    m_window->showFullScreen();
    // A screen that was added brings a geometry of its own to follow.
    watchScreens();
}

// Works in a fixed order: detach the window's callbacks, take the window down, restore the
// controller, clear the state, and only then hand back focus and signal.
void PhotoPresentation::dismiss(std::optional<CullViewMode> returnMode, bool closeWindow)
{
    if (!m_isPresented)
        return;
    QPointer<PhotoPresentationWindow> window = m_window;
    bool wasKey = false;
    if (window) {
        // Read before closing, which makes the window inactive. The owner is raised later only if
        // this was true, so it does not jump in front when the user has switched to another
        // application.
        wasKey = window->isActiveWindow() && QGuiApplication::applicationState() == Qt::ApplicationActive;
        // Closing calls onClose and losing activation calls onResignKey. Either would enter
        // dismiss again while m_isPresented is still true, so they are emptied before close.
        m_window = nullptr;
        window->onAction = {};
        window->onResignKey = {};
        window->onClose = {};
    }
    // Stops a screen change during the teardown from starting a refit.
    unwatchScreens();
    if (window) {
        // Takes the application-wide event filter off now instead of when the deferred deletion
        // runs.
        window->showPointer();
        if (m_content) {
            // Hidden at once, so its loads and prefetches stop; deleted once
            // the call that led here (perhaps one of its own) has returned.
            m_content->hide();
            m_content->deleteLater();
            m_content = nullptr;
        }
        if (closeWindow)
            window->close();
        window->deleteLater();
    }
    // Null when the controller was destroyed during the presentation; there is then no mode to
    // restore.
    if (m_controller) {
        m_controller->setMode(returnMode ? *returnMode : m_previousMode.value_or(CullViewMode::loupe));
        m_controller->setCompareActiveTile(0);
    }
    m_controller = nullptr;
    m_previousMode.reset();
    m_isPresented = false;
    if (s_active == this)
        s_active = nullptr;
    if (wasKey && m_owner) {
        m_owner->raise();
        m_owner->activateWindow();
    }
    m_owner = nullptr;
    // Emitted last, so listeners see isPresented() false and no controller, window or owner.
    Q_EMIT isPresentedChanged();
}

void PhotoPresentation::perform(const PhotoPresentationAction &action)
{
    if (!m_controller)
        return;
    switch (action.kind) {
    case PhotoPresentationAction::Kind::next: m_controller->moveNext(action.count); break;
    case PhotoPresentationAction::Kind::previous: m_controller->movePrevious(action.count); break;
    // Refused decisions are shown through the controller, not these futures.
    case PhotoPresentationAction::Kind::rating: (void)m_controller->setRating(action.count); break;
    case PhotoPresentationAction::Kind::flag: (void)m_controller->setFlag(action.flag); break;
    // The chosen mode replaces the remembered one: entered from compare, G lands in grid, while
    // Escape returns to compare.
    case PhotoPresentationAction::Kind::mode: dismiss(action.mode, true); break;
    case PhotoPresentationAction::Kind::exit: dismiss(std::nullopt, true); break;
    case PhotoPresentationAction::Kind::cycleZoom: m_zoom.setZoom(m_zoom.zoom().cycled()); break;
    }
}

} // namespace quillmere
