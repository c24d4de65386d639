#pragma once

#include <QColor>
#include <QWidget>

#include <optional>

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

    // Spokes in this colour instead of the appearance's secondary text, for
    // indicators drawn over a fixed dark backdrop.
    void setTint(const QColor &tint);
    QSize sizeHint() const override { return {m_side, m_side}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_side;
    int m_step = 0;
    std::optional<QColor> m_tint;
    QTimer *m_timer;
};

} // namespace quillmere
