#pragma once

#include <QWidget>

class QTimer;

namespace quillmere {

// The spinning indicator of work that gives no count: twelve fading spokes
// turning while the widget is on screen.
class ActivityIndicatorView : public QWidget {
    Q_OBJECT
public:
    static constexpr int spokeCount = 12;
    static constexpr int stepIntervalMs = 80;

    explicit ActivityIndicatorView(int side = 20, QWidget *parent = nullptr);

    QSize sizeHint() const override { return {m_side, m_side}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_side;
    int m_step = 0;
    QTimer *m_timer;
};

} // namespace quillmere
