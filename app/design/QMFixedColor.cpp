/*
 * Wraps plain colours for code that expects appearance-dependent ones, and applies them to labels
 * through the palette.
 */
#include "design/QMFixedColor.h"

#include "design/QMText.h"

#include <QLabel>

namespace quillmere {

QMDynamicColor qmFixedColor(const QColor &color)
{
    const QMDynamicColor::Components c{float(color.redF()), float(color.greenF()), float(color.blueF()),
                                       float(color.alphaF())};
    // Both appearances get the same components, so resolving gives one colour either way.
    return {c, c};
}

void qmSetTextColor(QLabel *label, const QColor &color)
{
    // Changes a copy of the label's palette, so its other roles keep their values.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

QLabel *qmColoredLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    QLabel *label = qmLabel(text, font, parent);
    qmSetTextColor(label, color);
    return label;
}

} // namespace quillmere
