#pragma once

#include "design/QMPalette.h"

#include <QPushButton>
#include <QStyleOption>
#include <QToolButton>

namespace quillmere {

// The button styles the pages use beside the toolkit's default push button.
// Each is a QPushButton, so text, shortcuts, tooltips, enabled state and
// accessibility behave as usual; only the drawing is ours. A disabled button
// draws at half opacity.

// The one main action of a page: white label (symbol and text) on a filled
// rounded rectangle in the action tint, at large control size.
class QMProminentButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr int controlHeight = 34;
    static constexpr qreal cornerRadius = 8;
    static constexpr int horizontalPadding = 12;

    QMProminentButton(const QString &symbol, const QString &text, QWidget *parent = nullptr);

    QString symbolName() const { return m_symbol; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
};

// A text link in the accent colour, underlined while the pointer is on it.
class QMLinkButton : public QPushButton {
    Q_OBJECT
public:
    explicit QMLinkButton(const QString &text, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    bool m_hovering = false;
};

// A bare symbol in a frame of at least 32 x 32 whose whole rectangle is
// clickable; its text is its accessibility label and is not drawn.
class QMSymbolButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr int minimumSide = 32;

    QMSymbolButton(const QString &symbol, const QString &label, qreal pointSize = 14,
                   const QMDynamicColor &color = QMPalette::secondaryText, QWidget *parent = nullptr);

    QString symbolName() const { return m_symbol; }
    QSize sizeHint() const override { return {minimumSide, minimumSide}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    qreal m_pointSize;
    QMDynamicColor m_color;
};

// A plain row button: symbol and title, leading-aligned over the full width,
// at least 32 high, in a given font and the secondary text colour.
class QMLabelButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr int minimumHeight = 32;
    static constexpr int spacing = 8;

    QMLabelButton(const QString &symbol, const QString &text, const QFont &font, QWidget *parent = nullptr);

    QString symbolName() const { return m_symbol; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
};

// A tool button that opens its menu on a press, with the menu's arrow
// beside its label in room of its own rather than squeezed into a corner.
class QMMenuButton : public QToolButton {
    Q_OBJECT
public:
    static constexpr int arrowWidth = 8;
    static constexpr int arrowGap = 4;

    explicit QMMenuButton(QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // Where the arrow is drawn, inside the button's right edge.
    QRect arrowRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QStyleOptionToolButton labelOption() const;
};

} // namespace quillmere
