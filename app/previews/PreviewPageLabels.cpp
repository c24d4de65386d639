/*
 * Builds the small labels and spinner rows in layers: a wrapping caption starts as a secondary
 * label, which starts as a plain text label, so a change to the plain one reaches the others.
 * Ownership follows Qt's parent argument.
 */
#include "previews/PreviewPageLabels.h"

#include "design/ActivityIndicatorView.h"

#include <QHBoxLayout>
#include <QLabel>

namespace quillmere {

QLabel *previewTextLabel(const QString &text, QMTextStyle style, QWidget *parent, QFont::Weight weight)
{
    return qmLabel(text, QMFont::style(style, weight), parent);
}

QLabel *previewSecondaryLabel(const QString &text, QMTextStyle style, QWidget *parent)
{
    QLabel *label = previewTextLabel(text, style, parent);
    qmSetSecondary(label);
    return label;
}

QLabel *previewWrappingCaption(const QString &text, QWidget *parent)
{
    QLabel *label = previewSecondaryLabel(text, QMTextStyle::caption, parent);
    label->setWordWrap(true);
    // The Minimum height policy lets a wrapped caption grow but not shrink below its size hint.
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

void previewSetColored(QLabel *label, const QMDynamicColor &color)
{
    // The role comes first so that the text is drawn from the palette entry coloured next.
    label->setForegroundRole(QPalette::WindowText);
    qmBindColor(label, QPalette::WindowText, color);
}

QWidget *previewSpinnerRow(const QString &text, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(new ActivityIndicatorView(14, row), 0, Qt::AlignVCenter);
    QLabel *label = previewSecondaryLabel(text, QMTextStyle::body, row);
    label->setWordWrap(true);
    layout->addWidget(label, 1, Qt::AlignVCenter);
    return row;
}

QMDynamicColor previewToneColor(PreviewStatusTone tone)
{
    switch (tone) {
    case PreviewStatusTone::warning: return QMPalette::systemOrange;
    case PreviewStatusTone::failure: return QMPalette::systemRed;
    case PreviewStatusTone::accent: break;
    }
    // Without a default case, compilers can warn when a tone is added.
    return QMPalette::accent;
}

} // namespace quillmere
