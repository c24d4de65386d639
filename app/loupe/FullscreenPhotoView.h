#pragma once

#include "catalogue/ImageRecord.h"
#include "grid/KeyedPrefetch.h"

#include <QWidget>

#include <optional>
#include <string>

namespace quillmere {

class CullController;
class ImageCache;
class LoupeImage;
class PhotoPresentation;

// The only content of the full-screen window: the controller's current
// photograph alone on black, through the zoomable view in clean
// presentation. It keeps the cache warm ahead of the user, speaks the
// photograph and zoom after every change, and ends full screen by itself
// when the photograph goes away, when the controller reports an error, or
// when the photograph cannot be shown (then with a message for the
// workspace).
class FullscreenPhotoView : public QWidget {
    Q_OBJECT

public:
    static inline const QString hint =
        QStringLiteral("Full-screen photograph. Arrow keys navigate, numbers set stars, P picks, X rejects, and "
                       "Escape returns to the workspace.");

    FullscreenPhotoView(CullController &controller, PhotoPresentation &presentation, ImageCache &cache,
                        QWidget *parent = nullptr);
    ~FullscreenPhotoView() override;

    QString statusDescription() const;
    // The file name and the status, as assistive technology reads the view.
    QString accessibleLabel() const;
    LoupeImage *image() const;
    const KeyedPrefetch &displayPrefetch() const { return m_displayPrefetch; }
    const KeyedPrefetch &quickPrefetch() const { return m_quickPrefetch; }
    const KeyedPrefetch &thumbnailPrefetch() const { return m_thumbnailPrefetch; }
    // The load-failure handler for the photograph the image view was built for.
    void unavailableMessage(const ImageRecord &failed);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void refresh();
    void photographMayHaveChanged();
    void errorChanged();
    void zoomChanged();
    void refreshPrefetch();

    CullController &m_controller;
    PhotoPresentation &m_presentation;
    LoupeImage *m_image;
    std::optional<std::string> m_photoID;
    KeyedPrefetch m_displayPrefetch;
    KeyedPrefetch m_quickPrefetch;
    KeyedPrefetch m_thumbnailPrefetch;
};

} // namespace quillmere
