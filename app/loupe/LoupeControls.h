#pragma once

#include <QColor>
#include <QFont>
#include <QPushButton>
#include <QWidget>

#include <functional>

class QLabel;
class QPainter;

namespace quillmere {

// A widget that paints itself with a function and reports its resizes: the
// loupe's stage, header, bar and the shapes inside them.
class PaintedFrame : public QWidget {
public:
    using Paint = std::function<void(QPainter &, const QRect &)>;
    explicit PaintedFrame(Paint paint, QWidget *parent = nullptr) : QWidget(parent), m_paint(std::move(paint)) {}
    std::function<void()> onResize;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    Paint m_paint;
};

// A label in one fixed colour that lets the pointer through to the
// photograph.
QLabel *passiveLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent);

// A symbol drawn in one colour, centred in its frame; hidden from
// accessibility, since the text beside it or its button says what it means.
class LoupeSymbol : public QWidget {
    Q_OBJECT
public:
    LoupeSymbol(const QString &name, qreal pointSize, const QColor &color, QWidget *parent = nullptr);

    void setSymbol(const QString &name, const QColor &color);
    const QString &symbolName() const { return m_name; }
    const QColor &color() const { return m_color; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_name;
    qreal m_pointSize;
    QColor m_color;
};

// A borderless symbol button of the loupe's bar, at least 32 x 32 and
// clickable across its frame; its symbol and colour follow the state it
// shows. Its accessibility label is its accessible name.
class LoupeSymbolButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr int minimumSide = 32;

    LoupeSymbolButton(const QString &symbol, const QColor &color, const QString &label, const QString &help,
                      QWidget *parent = nullptr);

    void setSymbol(const QString &name, const QColor &color);
    const QString &symbolName() const { return m_symbol; }
    const QColor &color() const { return m_color; }
    QSize sizeHint() const override { return {minimumSide, minimumSide}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    QColor m_color;
};

// A text button over a capsule: the zoom chips (a selected one is drawn
// brighter over a brighter capsule) and the inspection pills.
class LoupeCapsuleButton : public QPushButton {
    Q_OBJECT
public:
    enum class Style { chip, pill };

    LoupeCapsuleButton(const QString &title, Style style, QWidget *parent = nullptr);

    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Style m_style;
    bool m_selected = false;
};

} // namespace quillmere
