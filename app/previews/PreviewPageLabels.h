#pragma once

// The labels the Generate page and its settings panel are written with.

#include "design/QMPalette.h"
#include "design/QMText.h"
#include "previews/PreviewProgressModel.h"

class QLabel;
class QWidget;

namespace quillmere {

QLabel *previewTextLabel(const QString &text, QMTextStyle style, QWidget *parent, QFont::Weight weight = QFont::Normal);
QLabel *previewSecondaryLabel(const QString &text, QMTextStyle style, QWidget *parent);
// A secondary caption that wraps within the column.
QLabel *previewWrappingCaption(const QString &text, QWidget *parent);
// Draws the label's text in `color` in both appearances.
void previewSetColored(QLabel *label, const QMDynamicColor &color);
// A small spinner and a wrapping secondary line beside it.
QWidget *previewSpinnerRow(const QString &text, QWidget *parent);
// The colour of the status header, the ready line and the failure count.
QMDynamicColor previewToneColor(PreviewStatusTone tone);

} // namespace quillmere
