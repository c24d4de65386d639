/*
 * Lays out, elides and draws a path, and lets the user select parts of it. Measuring and painting
 * both go through displayedText() and layoutText(), so the height reported for a width matches
 * what is drawn there. The selection is a pair of offsets into the full m_text, m_anchor where it
 * began and m_cursor where it ends; mouse, keyboard and menu handlers only move these two and
 * repaint. Copying takes its text from them through selectedText().
 */
#include "design/PathTextView.h"

#include "design/QMPalette.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QTextLine>

namespace quillmere {

namespace {
const QChar ellipsis(0x2026);
}

PathTextView::PathTextView(const QString &text, const QFont &font, QWidget *parent)
    : QWidget(parent), m_text(text), m_font(font)
{
    setFont(font);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAccessibleName(text);
}

void PathTextView::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    // Old offsets could point past the end of a shorter text, so the selection is dropped.
    m_anchor = m_cursor = -1;
    setAccessibleName(text);
    updateGeometry();
    update();
}

void PathTextView::setMaximumLines(int lines)
{
    m_maximumLines = qMax(0, lines);
    updateGeometry();
    update();
}

void PathTextView::setSelectable(bool selectable)
{
    m_selectable = selectable;
    setFocusPolicy(selectable ? Qt::ClickFocus : Qt::NoFocus);
    setCursor(selectable ? Qt::IBeamCursor : Qt::ArrowCursor);
    // Without selection, clicks pass through to whatever lies beneath, so a clickable row still
    // works under its path.
    setAttribute(Qt::WA_TransparentForMouseEvents, !selectable);
}

void PathTextView::setSecondary(bool secondary)
{
    m_secondary = secondary;
    update();
}

void PathTextView::layoutText(QTextLayout &layout, const QString &text, int width) const
{
    layout.setText(text);
    layout.setFont(m_font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    const qreal leading = QFontMetricsF(m_font).leading();
    qreal y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // A width of zero or less, as before the first layout, is treated as 1.
        line.setLineWidth(qMax(1, width));
        line.setPosition(QPointF(0, y));
        y += line.height() + leading;
    }
    layout.endLayout();
}

int PathTextView::lineCount(const QString &text, int width) const
{
    QTextLayout layout;
    layoutText(layout, text, width);
    return qMax(1, layout.lineCount());
}

QString PathTextView::displayedText(int width) const
{
    if (m_maximumLines == 0 || m_text.isEmpty() || lineCount(m_text, width) <= m_maximumLines)
        return m_text;
    // The longest head-and-tail that still fits, found by halving.
    auto elided = [this](int kept) {
        // The head gets the odd character: 5 kept means 3 from the start and 2 from the end.
        const int head = (kept + 1) / 2;
        const int tail = kept / 2;
        return m_text.left(head) + ellipsis + m_text.right(tail);
    };
    int low = 0;
    // At least one character is always dropped, since the full text is already known not to fit.
    int high = m_text.size() - 1;
    while (low < high) {
        // Rounds up so that low = middle always makes progress. With low 3 and high 4 the middle
        // is 4; rounding down would give 3 and loop forever. If nothing else fits, low stays 0 and
        // the result is the ellipsis alone.
        const int middle = (low + high + 1) / 2;
        if (lineCount(elided(middle), width) <= m_maximumLines)
            low = middle;
        else
            high = middle - 1;
    }
    return elided(low);
}

int PathTextView::heightForWidth(int width) const
{
    QTextLayout layout;
    layoutText(layout, displayedText(width), width);
    const QRectF bounds = layout.boundingRect();
    // An empty path still takes the height of one line.
    return qMax(QFontMetrics(m_font).height(), qCeil(bounds.height()));
}

QSize PathTextView::sizeHint() const
{
    // A short path asks for its one-line width, with a pixel to spare for rounding; a long one
    // stops at 480 and wraps from there.
    const int width = qMin(QFontMetrics(m_font).horizontalAdvance(m_text) + 1, 480);
    return {width, heightForWidth(width)};
}

QSize PathTextView::minimumSizeHint() const
{
    return {QFontMetrics(m_font).averageCharWidth() * 4, QFontMetrics(m_font).height()};
}

void PathTextView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The height depends on the width, so the surrounding layout has to ask again after each
    // resize.
    updateGeometry();
}

void PathTextView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    QTextLayout layout;
    const QString shown = displayedText(width());
    layoutText(layout, shown, width());
    const QMDynamicColor &color = m_secondary ? QMPalette::secondaryText : QMPalette::primaryText;
    p.setPen(color.resolve(this));
    QList<QTextLayout::FormatRange> selections;
    // The offsets count characters of m_text, so they are highlighted only while the text is drawn
    // whole. In an elided text the same offsets would mark other characters.
    if (m_selectable && m_anchor >= 0 && m_cursor != m_anchor && shown == m_text) {
        QTextLayout::FormatRange range;
        range.start = qMin(m_anchor, m_cursor);
        range.length = qAbs(m_cursor - m_anchor);
        range.format.setBackground(palette().brush(QPalette::Highlight));
        range.format.setForeground(palette().brush(QPalette::HighlightedText));
        selections.append(range);
    }
    layout.draw(&p, QPointF(0, 0), selections);
}

int PathTextView::positionAt(const QPoint &point) const
{
    QTextLayout layout;
    layoutText(layout, m_text, width());
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        // The first line whose bottom edge lies below the point wins, so a point above the text
        // counts as the first line and one below it as the last.
        if (point.y() < line.y() + line.height() || i == layout.lineCount() - 1)
            return line.xToCursor(point.x());
    }
    return 0;
}

QString PathTextView::selectedText() const
{
    if (m_anchor < 0 || m_cursor < 0)
        return {};
    // Dragging backwards works too: anchor 7 with cursor 2 gives the same 5 characters from offset
    // 2 as the reverse.
    return m_text.mid(qMin(m_anchor, m_cursor), qAbs(m_cursor - m_anchor));
}

void PathTextView::copySelection() const
{
    const QString selected = selectedText();
    // With nothing selected, Copy takes the whole path.
    QApplication::clipboard()->setText(selected.isEmpty() ? m_text : selected);
}

void PathTextView::mousePressEvent(QMouseEvent *event)
{
    if (!m_selectable || event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    // Both ends meet at the press, which clears any earlier selection; dragging then moves only
    // the cursor end.
    m_anchor = m_cursor = positionAt(event->position().toPoint());
    update();
}

void PathTextView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_selectable || !(event->buttons() & Qt::LeftButton) || m_anchor < 0)
        return QWidget::mouseMoveEvent(event);
    m_cursor = positionAt(event->position().toPoint());
    update();
}

void PathTextView::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_selectable)
        return QWidget::mouseReleaseEvent(event);
    if (m_anchor >= 0 && m_cursor != m_anchor)
        QApplication::clipboard()->setText(selectedText(), QClipboard::Selection);
}

void PathTextView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (!m_selectable)
        return QWidget::mouseDoubleClickEvent(event);
    // Selects the whole path rather than one word. The release that follows then finds a selection
    // and publishes it.
    m_anchor = 0;
    m_cursor = int(m_text.size());
    update();
}

void PathTextView::keyPressEvent(QKeyEvent *event)
{
    if (m_selectable && event->matches(QKeySequence::Copy)) {
        copySelection();
        return;
    }
    if (m_selectable && event->matches(QKeySequence::SelectAll)) {
        m_anchor = 0;
        m_cursor = int(m_text.size());
        update();
        return;
    }
    // Other keys go to the base class, which ignores them so that the parent can handle them.
    QWidget::keyPressEvent(event);
}

void PathTextView::contextMenuEvent(QContextMenuEvent *event)
{
    if (!m_selectable)
        return QWidget::contextMenuEvent(event);
    QMenu menu(this);
    menu.addAction(tr("Copy"), this, [this] { copySelection(); });
    menu.addAction(tr("Select All"), this, [this] {
        m_anchor = 0;
        m_cursor = int(m_text.size());
        update();
    });
    // Blocks until the menu closes, so the menu on the stack outlives its actions.
    menu.exec(event->globalPos());
}

} // namespace quillmere
