#pragma once

#include "metadata/SyncRoute.h"

#include <QAbstractButton>

namespace quillmere {

// One method of the Lightroom route as a card whose whole rectangle is the
// button, named "methodCard-<method>"; selected when its method is the one
// in effect. A click asks for the method; the selection follows the stored
// method, never the click by itself.
class SyncMethodCard : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int minimumCardHeight = 88;

    SyncMethodCard(SyncMethod method, bool selected, QWidget *parent);

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void nextCheckState() override {}
    void paintEvent(QPaintEvent *) override;

private:
    bool m_selected;
};

} // namespace quillmere
