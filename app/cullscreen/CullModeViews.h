#pragma once

#include "catalogue/RatingWrites.h"
#include "catalogue/ValueSets.h"
#include "culling/CullViewMode.h"
#include "cullscreen/CullEmptyState.h"

#include <QAbstractButton>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>

class QLabel;

namespace quillmere {

class CullController;
class QMEmptyState;
class QMProminentButton;

QString modeLabel(CullViewMode mode);
QString modeSymbol(CullViewMode mode);

// The header's title block: the title and, under it, the photograph count
// with the filter's label (or Keeper Mode's line).
class CullHeaderTitle : public QWidget {
    Q_OBJECT
public:
    explicit CullHeaderTitle(CullController &controller, QWidget *parent = nullptr);
    QLabel *title() const { return m_title; }
    QLabel *subtitle() const { return m_subtitle; }

private:
    void refresh();
    CullController &m_controller;
    QLabel *m_title;
    QLabel *m_subtitle;
};

// The segmented view-mode picker, bound to the controller's mode; disabled
// while Keeper Mode runs.
class CullModePicker : public QWidget {
    Q_OBJECT
public:
    static constexpr int width = 320;
    explicit CullModePicker(CullController &controller, QWidget *parent = nullptr);
    QAbstractButton *segment(CullViewMode mode) const;

private:
    void refresh();
    CullController &m_controller;
    std::array<QAbstractButton *, 5> m_segments{};
};

// One count of the strip: grouped count over its label, highlighted while
// its filter is the list's.
class CountChip : public QAbstractButton {
    Q_OBJECT
public:
    CountChip(const QString &label, RatingFilter filter, QWidget *parent = nullptr);
    const RatingFilter &filter() const { return m_filter; }
    const QString &label() const { return m_label; }
    QString countText() const { return m_countText; }
    bool isActive() const { return m_active; }
    void show(std::int64_t count, bool active);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_label;
    RatingFilter m_filter;
    QString m_countText;
    bool m_active = false;
};

// The rating-count strip under the photographs: the project-wide counts
// as chips that set the filter, and the position in the list.
class RatingCountStrip : public QWidget {
    Q_OBJECT
public:
    explicit RatingCountStrip(CullController &controller, QWidget *parent = nullptr);
    const std::array<CountChip *, 8> &chips() const { return m_chips; }
    QLabel *position() const { return m_position; }

private:
    void refresh();
    CullController &m_controller;
    std::array<CountChip *, 8> m_chips{};
    QLabel *m_position;
};

// What takes the photographs' place when the list is empty: the design
// system's empty state with the message of the first rule that holds, and
// that rule's button.
class CullEmptyStateView : public QWidget {
    Q_OBJECT
public:
    explicit CullEmptyStateView(QWidget *parent = nullptr);
    void show(const CullEmptyState &state);
    const CullEmptyState &state() const { return m_state; }
    QMEmptyState *emptyState() const { return m_empty; }
    QMProminentButton *button() const { return m_button; }

Q_SIGNALS:
    void actionRequested(quillmere::CullEmptyState::Action action);

private:
    CullEmptyState m_state;
    QMEmptyState *m_empty;
    QMProminentButton *m_button;
};

} // namespace quillmere
