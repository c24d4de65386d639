#pragma once

#include <QImage>
#include <QWidget>

namespace quillmere {

// The application's icon in a square of the given edge length; decorative.
// The image is loaded once for the whole process: the shipped
// icons/AppIcon.svg, or else the icon the desktop shows for the program.
class QMAppIcon : public QWidget {
    Q_OBJECT
public:
    explicit QMAppIcon(qreal size, QWidget *parent = nullptr);

    qreal iconSize() const { return m_size; }
    QSize sizeHint() const override;

    // The shared image (null when neither source has one).
    static QImage image();
    // How many times the image has been loaded in this process (at most 1).
    static int imageLoadCount();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_size;
};

} // namespace quillmere
