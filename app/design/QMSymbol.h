#pragma once

#include "design/QMPalette.h"

#include <QPixmap>
#include <QString>
#include <QWidget>

namespace quillmere {

// Symbol images are monochrome SVG files of our own under
// share/quillmere/icons, named after the symbol ("star.fill.svg").

// Whether the symbol ships with the application.
bool qmSymbolExists(const QString &name);

// The symbol drawn in one colour into a square of pointSize points at the
// given device pixel ratio; a null pixmap when the symbol is missing.
QPixmap qmSymbolPixmap(const QString &name, qreal pointSize, const QColor &color, qreal devicePixelRatio = 1.0);

// A symbol image in a fixed frame, centred, coloured from a dynamic colour
// and hidden from accessibility (symbols here always repeat nearby text).
class QMSymbolView : public QWidget {
    Q_OBJECT
public:
    QMSymbolView(const QString &name, qreal pointSize, const QMDynamicColor &color, QSize frame,
                 QWidget *parent = nullptr);

    QString symbolName() const { return m_name; }
    void setSymbolName(const QString &name);
    qreal pointSize() const { return m_pointSize; }
    // The colour as it draws now, for the widget's appearance.
    QColor color() const;
    QSize sizeHint() const override { return m_frame; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_name;
    qreal m_pointSize;
    QMDynamicColor m_color;
    QSize m_frame;
};

} // namespace quillmere
