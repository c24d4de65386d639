#pragma once

#include "catalogue/ImageRecord.h"

#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class QLabel;
class QVariantAnimation;

namespace quillmere {

class ActivityIndicatorView;
class AsyncCachedImage;
class QMElidedLabel;
class QMSymbolView;
class StarRowView;

// One of the two panes: the photograph fitted (scaled 2x about the centre
// when zoomed), a header with the pane's title, the file name and the
// starting rating, the zoom badge and, where cached, the focus crop.
class KeeperPane : public QWidget {
    Q_OBJECT
public:
    KeeperPane(bool isKeeper, QWidget *parent = nullptr);

    void setPhotograph(const std::optional<ImageRecord> &image, const std::vector<std::optional<std::string>> &paths,
                       int shownRating, const std::optional<std::string> &cropFile);
    void setZoom(bool zoomed, bool animate);

    const std::optional<ImageRecord> &image() const { return m_image; }
    QString title() const;
    qreal scale() const { return m_scale; }
    bool showsCrop() const;
    bool showsZoomBadge() const;
    int shownRating() const;
    AsyncCachedImage *photo() const { return m_photo; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    class Frame;
    void layoutChildren();
    void updateSpinner();

    bool m_isKeeper;
    std::optional<ImageRecord> m_image;
    qreal m_scale = 1.0;
    AsyncCachedImage *m_photo;
    QMSymbolView *m_missing;
    ActivityIndicatorView *m_spinner;
    QWidget *m_header;
    QLabel *m_titleBadge;
    QMElidedLabel *m_filename;
    StarRowView *m_stars;
    QLabel *m_zoomBadge;
    QWidget *m_cropBox;
    AsyncCachedImage *m_crop;
    Frame *m_frame;
    QVariantAnimation *m_zoomAnimation;
};

} // namespace quillmere
