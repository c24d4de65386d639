#pragma once

#include "loupe/PhotoPresentationAction.h"

#include <QWidget>

#include <functional>

class QKeyEvent;

namespace quillmere {

// The borderless black window of a full-screen presentation. It routes its
// own keys: a key of the presentation's map is performed (or, held down,
// swallowed unless it moves) and never reaches the rest of the
// application; other keys take the usual way. It hides the pointer until
// the mouse moves, and tells its owner when it stops being the active
// window or is closed.
class PhotoPresentationWindow : public QWidget {
    Q_OBJECT

public:
    // Shown as it is: the application sets no display name, which the
    // platform would otherwise add to it once more.
    static inline const QString title = QStringLiteral("Quillmere — Full Screen");
    static inline const QString accessibilityLabel =
        QStringLiteral("Full-screen photograph. Escape returns to the workspace.");

    explicit PhotoPresentationWindow(const QRect &frame);
    ~PhotoPresentationWindow() override;

    std::function<void(const PhotoPresentationAction &)> onAction;
    // The window was active and no longer is.
    std::function<void()> onResignKey;
    // The window is closing by other means than its owner's dismissal.
    std::function<void()> onClose;

    void hidePointerUntilMouseMoves();
    void showPointer();
    bool isPointerHidden() const { return m_pointerHidden; }

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    bool routeKey(QKeyEvent *event);

    bool m_pointerHidden = false;
    bool m_wasActive = false;
};

} // namespace quillmere
