#pragma once

#include <QFont>
#include <QTextLayout>
#include <QWidget>

namespace quillmere {

// A file-system path shown verbatim. Paths rarely have spaces, so it wraps
// anywhere, preferring the places just after a "/"; with a line limit it
// keeps both ends and drops the middle. Optionally the user can select and
// copy the text.
class PathTextView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)
public:
    PathTextView(const QString &text, const QFont &font, QWidget *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);
    // 0: as many lines as the text needs.
    void setMaximumLines(int lines);
    int maximumLines() const { return m_maximumLines; }
    void setSelectable(bool selectable);
    bool isSelectable() const { return m_selectable; }
    // Secondary or primary text colour of the widget's appearance.
    void setSecondary(bool secondary);

    // The text as drawn at a width (elided when it needs more lines).
    QString displayedText(int width) const;
    QString selectedText() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    int lineCount(const QString &text, int width) const;
    void layoutText(QTextLayout &layout, const QString &text, int width) const;
    int positionAt(const QPoint &point) const;
    void copySelection() const;

    QString m_text;
    QFont m_font;
    int m_maximumLines = 0;
    bool m_selectable = false;
    bool m_secondary = true;
    int m_anchor = -1;
    int m_cursor = -1;
};

} // namespace quillmere
