#pragma once

#include "design/QMPanel.h"

class QLabel;

namespace quillmere {

class QMSymbolView;

// One line of text that first shrinks (down to a minimum scale of its font)
// and only then truncates; it never wraps.
class QMFittingText : public QWidget {
    Q_OBJECT
public:
    QMFittingText(const QString &text, const QFont &font, qreal minimumScale, QWidget *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);
    // The pixel size the text draws at for the current width.
    qreal effectivePixelSize() const;
    // The text as drawn: elided only once the minimum size is reached.
    QString displayedText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QFont fontAt(qreal pixelSize) const;

    QString m_text;
    QFont m_font;
    qreal m_minimumScale;
};

// A number tile on a panel: symbol, large value, label; read as one element.
class QMMetric : public QMPanel {
    Q_OBJECT
public:
    QMMetric(const QString &value, const QString &label, const QString &symbol, QWidget *parent = nullptr);

    QMFittingText *valueText() const { return m_value; }
    QLabel *labelLabel() const { return m_label; }
    QMSymbolView *symbolView() const { return m_symbol; }

private:
    QMSymbolView *m_symbol;
    QMFittingText *m_value;
    QLabel *m_label;
};

} // namespace quillmere
