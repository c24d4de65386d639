#pragma once

#include <QAbstractButton>

namespace quillmere {

// An on/off switch: a rounded track in the action tint while on, with a
// round knob at its trailing end (leading while off). Its text is its
// accessibility label and is never drawn.
class QMSwitch : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int trackWidth = 38;
    static constexpr int trackHeight = 22;

    explicit QMSwitch(const QString &accessibleLabel, QWidget *parent = nullptr);

    QSize sizeHint() const override { return {trackWidth, trackHeight}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
};

} // namespace quillmere
