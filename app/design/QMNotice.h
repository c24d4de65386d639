#pragma once

#include "design/QMPalette.h"

#include <QWidget>

#include <optional>

class QLabel;

namespace quillmere {

class QMSymbolView;

// A coloured notice: symbol, title and an optional wrapping detail on a
// faint wash of the notice's colour; read as one accessibility element.
class QMNotice : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal backgroundOpacity = 0.07;
    static constexpr qreal cornerRadius = 12;

    QMNotice(const QString &title, const std::optional<QString> &detail, const QString &symbol,
             const QMDynamicColor &color, QWidget *parent = nullptr);

    QLabel *titleLabel() const { return m_title; }
    // Null when the notice has no detail.
    QLabel *detailLabel() const { return m_detail; }
    QMSymbolView *symbolView() const { return m_symbol; }
    QMDynamicColor color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QMDynamicColor m_color;
    QMSymbolView *m_symbol;
    QLabel *m_title;
    QLabel *m_detail = nullptr;
};

} // namespace quillmere
