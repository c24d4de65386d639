#pragma once

#include <QAbstractButton>
#include <QWidget>

class QLabel;

namespace quillmere {

class QMSymbolView;

// The one look of every collapsible section: a full-width header row with a
// chevron, and the content indented below it while the section is open.
struct QMDisclosureGroupStyle {
    static constexpr int spacing = 8;
    static constexpr int rowSpacing = 10;
    static constexpr int rowHorizontalPadding = 8;
    static constexpr int rowMinimumHeight = 36;
    static constexpr int chevronWidth = 12;
    static constexpr int contentIndent = 22;
    static constexpr char expandedSymbol[] = "chevron.down";
    static constexpr char collapsedSymbol[] = "chevron.right";
};

// How the header row reacts to the pointer.
struct QMDisclosureButtonStyle {
    static constexpr qreal highlightOpacity = 0.09;
    static constexpr qreal highlightRadius = 6;
    static constexpr qreal disabledOpacity = 0.5;
};

// The header row: a button over the whole row that highlights while the
// pointer is over it or while it is held down, unless it is disabled (then
// it draws at half opacity).
class QMDisclosureButtonLabel : public QAbstractButton {
    Q_OBJECT
public:
    QMDisclosureButtonLabel(QWidget *label, QWidget *parent = nullptr);

    QWidget *label() const { return m_label; }
    QMSymbolView *chevron() const { return m_chevron; }
    bool isHovering() const { return m_hovering; }
    // Enabled and (hovering or pressed).
    bool isHighlighted() const;
    // The opacity the whole row draws at.
    qreal rowOpacity() const;
    void setExpandedAppearance(bool expanded);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }

private:
    void updateOpacity();

    QWidget *m_label;
    QMSymbolView *m_chevron;
    bool m_hovering = false;
};

// A collapsible section drawn in QMDisclosureGroupStyle. Clicking anywhere on
// its header row flips it; collapsing removes the content at once.
class QMDisclosureGroup : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool expanded READ isExpanded WRITE setExpanded NOTIFY expandedChanged)
public:
    QMDisclosureGroup(const QString &label, QWidget *content, bool expanded = false, QWidget *parent = nullptr);
    QMDisclosureGroup(QWidget *label, QWidget *content, bool expanded = false, QWidget *parent = nullptr);

    bool isExpanded() const { return m_expanded; }
    void setExpanded(bool expanded);

    QMDisclosureButtonLabel *headerRow() const { return m_row; }
    QWidget *content() const { return m_content; }

Q_SIGNALS:
    void expandedChanged(bool expanded);

private:
    void apply();

    QMDisclosureButtonLabel *m_row;
    QWidget *m_contentHolder;
    QWidget *m_content;
    bool m_expanded;
};

} // namespace quillmere
