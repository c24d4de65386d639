#pragma once

#include <QObject>

#include <memory>

class QWidget;

namespace quillmere {

class CullController;
class CullScreenHost;
class PhotoPresentation;

// The culling screen's clean full-screen presentation of the current
// photograph: whether the rules allow it now, the screen's own Ctrl+Shift+F
// (so it works whichever header shows), and the presentation itself, owned
// for the screen's whole life. Main thread only.
class CullFullScreen : public QObject {
    Q_OBJECT
public:
    CullFullScreen(CullController &controller, CullScreenHost &host, QWidget &screen);
    ~CullFullScreen() override;

    // A current photograph, a mode of the screen's own, and nothing running.
    bool allowed() const;
    // Presents when allowed and the screen sits in a shown window, which
    // owns the presentation; otherwise refused.
    void present();
    // Closes the full-screen window, if one is up.
    void dismiss();
    PhotoPresentation &presentation() const { return *m_presentation; }

Q_SIGNALS:
    // What allowed() reads may have changed.
    void allowedChanged();

private:
    CullController &m_controller;
    CullScreenHost &m_host;
    QWidget &m_screen;
    std::unique_ptr<PhotoPresentation> m_presentation;
};

} // namespace quillmere
