#pragma once

#include <QMainWindow>
#include <QMargins>
#include <QMetaObject>
#include <QPointer>

class QScreen;

namespace quillmere {

class AppState;
class ContentView;
class PageRegistry;
class WindowManagerWatch;
class UnsavedDecisionsSheet;

// The main window: the root view in a window of 1320 x 860 that cannot be
// made smaller than 1100 x 720; on a screen too small for either, it opens
// at the screen's free area, and that is its minimum. Its frame (title bar
// and borders) counts: the whole window lies on the free area, also when the
// window manager frames it only after it is shown, comes up after it, or
// the free area shrinks (a panel appears). It deletes itself when closed;
// the application state it shows lives on. While ratings or flags are not
// yet in the catalogue it closes only once they are, or once the
// photographer gave them up.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr QSize defaultSize{1320, 860};
    static constexpr QSize minimumContentSize{1100, 720};

    // `pages` are the application's; they outlive the window.
    MainWindow(AppState &appState, const PageRegistry &pages, QWidget *parent = nullptr);

    ContentView *contentView() const { return m_content; }
    UnsavedDecisionsSheet *unsavedDecisionsSheet() const;

Q_SIGNALS:
    // The content came on screen (the first time the window is shown).
    void contentShown();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // Sizes and places the window so that, framed by `frame`, it lies on
    // the free area of its screen: centred there when it first opens
    // (`centre`), otherwise moved and shrunk no more than needed. True when
    // it asked for a new place.
    bool fitToScreen(const QMargins &frame, bool centre);
    // The frame or the free area changed: fits the window again, and looks
    // again shortly after until the window manager has carried it out.
    void refitToScreen();
    void keepOnScreen();
    void watchScreen(QScreen *screen);

    AppState &m_app;
    ContentView *m_content;
    WindowManagerWatch *m_windowManager = nullptr;
    QMetaObject::Connection m_screenWatch;
    QPointer<UnsavedDecisionsSheet> m_unsavedSheet;
    bool m_shown = false;
    int m_checksLeft = 0;
};

} // namespace quillmere
