/*
 * Declares a button that carries its own copy of a stored shoot and replaces Qt's sizing,
 * painting, hit and focus handling to act as one card.
 */
#pragma once

#include "storage/StoredProject.h"

#include <QAbstractButton>

class QLabel;

namespace quillmere {

class PathTextView;

// One recently opened shoot on the start page; clicking it reopens the shoot.
class RecentShootRow : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr qreal cornerRadius = 12;
    static constexpr int padding = 14;

    explicit RecentShootRow(const StoredProject &project, QWidget *parent = nullptr);

    const StoredProject &project() const { return m_project; }
    PathTextView *nameView() const { return m_name; }
    QLabel *lastOpenedLabel() const { return m_lastOpened; }

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;
    void focusInEvent(QFocusEvent *event) override;

private:
    // A copy, so later changes to the caller's project do not reach this row.
    StoredProject m_project;
    PathTextView *m_name = nullptr;
    QLabel *m_lastOpened = nullptr;
    // Stays set after the focus leaves, which is why painting also asks hasFocus().
    bool m_keyboardFocus = false;
};

} // namespace quillmere
