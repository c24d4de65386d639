#pragma once

#include <QList>
#include <QScrollArea>

class QVBoxLayout;

namespace quillmere {

// The scrolling frame of a workflow page: its views stacked top to bottom,
// in a column at most 960 points wide that is centred in a wide window while
// its content stays leading-aligned, on the canvas colour. In a short window
// (a laptop's, with a notice above the page) the column sits closer to the
// top and its views closer together, so that what a page asks the user to
// do next is seen without scrolling.
class QMPage : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int maximumColumnWidth = 960;
    static constexpr int padding = 36;
    static constexpr int spacing = 24;
    static constexpr int shortHeight = 720;
    static constexpr int shortPadding = 24;
    static constexpr int shortSpacing = 16;

    explicit QMPage(const QList<QWidget *> &content = {}, QWidget *parent = nullptr);

    // Appends a view below the ones already on the page.
    void addContent(QWidget *view);
    // The column that holds the page's views (its geometry is the column's).
    QWidget *column() const { return m_column; }

protected:
    bool viewportEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void layoutColumn();

    QWidget *m_body;
    QWidget *m_column;
    QVBoxLayout *m_columnLayout;
};

// Scrolls the scroll area that holds `widget` so that the widget shows, with
// `margin` points to spare, once the layouts it has just changed are done: a
// message that appears below the control the user chose, out of sight on a
// short screen, comes into view.
void qmScrollIntoView(QWidget *widget, int margin = 40);

} // namespace quillmere
