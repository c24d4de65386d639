/*
 * Builds a one-pixel line and returns either the line itself or, when padding is asked for, a
 * holder around it.
 */
#include "design/QMDivider.h"

#include "design/QMPalette.h"

#include <QFrame>
#include <QVBoxLayout>

namespace quillmere {

QWidget *qmDivider(QWidget *parent, int verticalPadding)
{
    auto *line = new QFrame(parent);
    line->setObjectName(QStringLiteral("divider"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // A plain QFrame line is drawn in the WindowText role, so that role carries the stroke colour.
    qmBindColor(line, QPalette::WindowText, QMPalette::stroke);
    if (verticalPadding <= 0)
        return line;
    // With a padding of 8 the holder is 17 high: 8 above, 1 for the line and 8 below.
    auto *holder = new QWidget(parent);
    auto *layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, verticalPadding, 0, verticalPadding);
    line->setParent(holder);
    layout->addWidget(line);
    return holder;
}

} // namespace quillmere
