#pragma once

#include <QWidget>

namespace quillmere {

// A plain surface filled with the canvas colour of its current appearance,
// edge to edge: the body of pages and sheets that are not scrolling QMPages.
class QMCanvas : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace quillmere
