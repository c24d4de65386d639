#pragma once

#include <QFont>
#include <QLabel>
#include <QString>

namespace quillmere {

// The text styles the pages are written in, at the sizes the design uses
// (one point is one device-independent pixel).
enum class QMTextStyle { body, callout, caption, title2, title3 };

struct QMFont {
    static constexpr int bodySize = 13;
    static constexpr int calloutSize = 12;
    static constexpr int captionSize = 10;
    static constexpr int title2Size = 17;
    static constexpr int title3Size = 15;

    // The desktop's interface family at an exact pixel size.
    static QFont system(int pixelSize, QFont::Weight weight = QFont::Normal);
    static QFont style(QMTextStyle style, QFont::Weight weight = QFont::Normal);
    static QFont monospaced(int pixelSize, QFont::Weight weight = QFont::Normal);
    static int pixelSize(QMTextStyle style);
};

// The design system's text label. Its own class lets the design system's
// accessibility traits (heading, hidden) take precedence over Qt's
// built-in description of labels.
//
// A wrapping label with a maximum width asks for that width once its text
// needs more than one line, and reports the height of all its lines for the
// width it will really get: Qt's own label measures its height at whatever
// width the layout offers, ignoring its maximum, and a layout that then
// narrows it to that maximum (or centres it at its preferred width) cuts off
// every line after the first.
class QMLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

    QSize sizeHint() const override;
    int heightForWidth(int width) const override;

private:
    bool wrapsWithinMaximum() const;
};

// One line of plain text that keeps both ends and drops the middle where it
// does not fit: for paths and file names. The whole text is its tool tip and
// its "fullText" property.
class QMElidedLabel : public QLabel {
public:
    QMElidedLabel(const QString &text, const QFont &font, QWidget *parent = nullptr);

    void setFullText(const QString &text);
    const QString &fullText() const { return m_fullText; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void elide();
    QString m_fullText;
};

// A label that shows its text verbatim (never as markup).
QLabel *qmLabel(const QString &text, const QFont &font, QWidget *parent = nullptr);

// Draws a label in the secondary text colour of its appearance.
void qmSetSecondary(QLabel *label);

} // namespace quillmere
