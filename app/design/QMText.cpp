#include "design/QMText.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QResizeEvent>

#include <algorithm>

namespace quillmere {

bool QMLabel::wrapsWithinMaximum() const
{
    return wordWrap() && maximumWidth() < QWIDGETSIZE_MAX && textFormat() == Qt::PlainText;
}

QSize QMLabel::sizeHint() const
{
    if (!wrapsWithinMaximum())
        return QLabel::sizeHint();
    // The widest line as written, then no wider than the maximum.
    const QFontMetrics metrics = fontMetrics();
    int widest = 0;
    for (const QString &line : text().split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    const QMargins margins = contentsMargins();
    const int extra = margins.left() + margins.right() + 2 * margin() + std::max(indent(), 0);
    // One pixel more than the advance, so the text layout never breaks a
    // line that fits exactly.
    const int width = std::clamp(widest + extra + 1, minimumWidth(), maximumWidth());
    return {width, QLabel::heightForWidth(width)};
}

int QMLabel::heightForWidth(int width) const
{
    if (!wrapsWithinMaximum())
        return QLabel::heightForWidth(width);
    // Never measured wider than it will be drawn: aligned in a layout it
    // gets at most its preferred width, otherwise at most its maximum, and a
    // text never needs more lines at the wider of the two.
    return QLabel::heightForWidth(std::min(width, sizeHint().width()));
}

QMElidedLabel::QMElidedLabel(const QString &text, const QFont &font, QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setFont(font);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setMinimumWidth(40);
    setFullText(text);
}

void QMElidedLabel::setFullText(const QString &text)
{
    m_fullText = text;
    setProperty("fullText", text);
    setToolTip(text);
    elide();
}

void QMElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    elide();
}

void QMElidedLabel::elide()
{
    setText(fontMetrics().elidedText(m_fullText, Qt::ElideMiddle, qMax(width(), 40)));
}

QFont QMFont::system(int pixelSize, QFont::Weight weight)
{
    QFont font = QGuiApplication::font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

int QMFont::pixelSize(QMTextStyle style)
{
    switch (style) {
    case QMTextStyle::body: return bodySize;
    case QMTextStyle::callout: return calloutSize;
    case QMTextStyle::caption: return captionSize;
    case QMTextStyle::title2: return title2Size;
    case QMTextStyle::title3: return title3Size;
    }
    return bodySize;
}

QFont QMFont::style(QMTextStyle style, QFont::Weight weight)
{
    return system(pixelSize(style), weight);
}

QFont QMFont::monospaced(int pixelSize, QFont::Weight weight)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    // The system's fixed font is not always of fixed pitch (fontconfig may
    // name one with a few wide glyphs): then the first installed family that is.
    if (!QFontInfo(font).fixedPitch()) {
        static const QString fixedFamily = [] {
            for (const QString &family : QFontDatabase::families())
                if (QFontDatabase::isFixedPitch(family))
                    return family;
            return QString();
        }();
        if (!fixedFamily.isEmpty())
            font.setFamilies({fixedFamily});
    }
    return font;
}

QLabel *qmLabel(const QString &text, const QFont &font, QWidget *parent)
{
    auto *label = new QMLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    return label;
}

void qmSetSecondary(QLabel *label)
{
    // Our palettes hold the secondary text colour in PlaceholderText; Qt's
    // own palettes derive it from the text colour, so it stays secondary
    // under any palette.
    label->setForegroundRole(QPalette::PlaceholderText);
}

} // namespace quillmere
