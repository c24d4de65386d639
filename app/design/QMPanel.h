#pragma once

#include <QWidget>

class QLayout;

namespace quillmere {

// The panel surface: its content padded 22 points, as wide as offered and
// leading-aligned, on the panel colour in a rounded rectangle with a thin
// outline (at full strength when the desktop asks for increased contrast).
// Build one with qmPanel().
class QMPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int padding = 22;
    static constexpr qreal cornerRadius = 16;
    static constexpr qreal outlineOpacityNormal = 0.65;
    static constexpr qreal outlineOpacityIncreased = 1.0;

    explicit QMPanel(QWidget *content = nullptr, QWidget *parent = nullptr);

    QWidget *content() const { return m_content; }
    void setContent(QWidget *content);
    // The outline's opacity as the panel draws it now.
    qreal outlineOpacity() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *m_content = nullptr;
};

// Wraps a view in the panel treatment; the only way to apply it.
QMPanel *qmPanel(QWidget *content, QWidget *parent = nullptr);
// Same for a layout of views, which the panel adopts.
QMPanel *qmPanel(QLayout *content, QWidget *parent = nullptr);

} // namespace quillmere
