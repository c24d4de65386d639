#pragma once

#include "design/QMPalette.h"

#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QWidget;

namespace quillmere {

// What is drawn over photographs (the loupe, the focus monitor, the mode
// screens) sits on the photograph backdrop whatever the application's
// appearance, so its colours are fixed.

// A colour that is the same in both appearances.
QMDynamicColor qmFixedColor(const QColor &color);
inline QColor qmWhiteAt(qreal opacity)
{
    return QColor::fromRgbF(1, 1, 1, float(opacity));
}
inline QColor qmBlackAt(qreal opacity)
{
    return QColor::fromRgbF(0, 0, 0, float(opacity));
}

// Draws a label's text in one fixed colour.
void qmSetTextColor(QLabel *label, const QColor &color);
// A label in one fixed colour, shown verbatim.
QLabel *qmColoredLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent = nullptr);

} // namespace quillmere
