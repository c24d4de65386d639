#pragma once

#include <QWidget>

class QLabel;

namespace quillmere {

class QMSymbolView;

// The centred block a page shows when it has nothing to list: a symbol on a
// soft accent tile, a title and a short message.
class QMEmptyState : public QWidget {
    Q_OBJECT
public:
    static constexpr int tileSide = 72;
    static constexpr qreal tileRadius = 22;
    static constexpr qreal tileOpacity = 0.08;
    static constexpr int messageMaximumWidth = 340;

    QMEmptyState(const QString &symbol, const QString &title, const QString &message, QWidget *parent = nullptr);

    QWidget *tile() const { return m_tile; }
    QMSymbolView *symbolView() const { return m_symbol; }
    QLabel *titleLabel() const { return m_title; }
    QLabel *messageLabel() const { return m_message; }

private:
    QWidget *m_tile;
    QMSymbolView *m_symbol;
    QLabel *m_title;
    QLabel *m_message;
};

} // namespace quillmere
