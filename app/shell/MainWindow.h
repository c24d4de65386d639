#pragma once

#include <QMainWindow>
#include <QMargins>
#include <QPointer>

namespace quillmere {

class AppState;
class ContentView;
class PageRegistry;
class UnsavedDecisionsSheet;

// The main window: the root view in a window of 1320 x 860 that cannot be
// made smaller than 1100 x 720; on a screen too small for either, it opens
// at the screen's free area, and that is its minimum. Its frame (title bar
// and borders) counts: the whole window lies on the free area. It deletes
// itself when closed; the application state it shows lives on. While
// ratings or flags are not yet in the catalogue it closes only once they
// are, or once the photographer gave them up.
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
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void fitToScreen(const QMargins &frame);
    void fitToFrameOnce();

    AppState &m_app;
    ContentView *m_content;
    QPointer<UnsavedDecisionsSheet> m_unsavedSheet;
    bool m_shown = false;
    bool m_fittedToFrame = false;
};

} // namespace quillmere
