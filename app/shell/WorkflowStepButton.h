#pragma once

#include "projects/WorkflowStep.h"

#include <QAbstractButton>

namespace quillmere {

// One row of the workspace sidebar: the step's symbol and title, with a
// selection bar and a soft accent background while it is the current step.
class WorkflowStepButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr qreal cornerRadius = 9;
    static constexpr int padding = 12;

    // The step's title and the name of its symbol, as the sidebar shows them.
    static QString title(WorkflowStep step);
    static QString symbol(WorkflowStep step);

    WorkflowStepButton(WorkflowStep step, QWidget *parent = nullptr);

    WorkflowStep step() const { return m_step; }
    bool isSelected() const { return isChecked(); }
    void setSelected(bool selected);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;
    void nextCheckState() override {}
    void focusInEvent(QFocusEvent *event) override;

private:
    WorkflowStep m_step;
    bool m_keyboardFocus = false;
};

} // namespace quillmere
