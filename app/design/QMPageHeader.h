#pragma once

#include <QWidget>

class QLabel;

namespace quillmere {

// The head of a page: a small upper-case eyebrow in the accent colour, the
// title and a wrapping subtitle.
class QMPageHeader : public QWidget {
    Q_OBJECT
public:
    QMPageHeader(const QString &eyebrow, const QString &title, const QString &subtitle, QWidget *parent = nullptr);

    QLabel *eyebrowLabel() const { return m_eyebrow; }
    QLabel *titleLabel() const { return m_title; }
    QLabel *subtitleLabel() const { return m_subtitle; }

private:
    QLabel *m_eyebrow;
    QLabel *m_title;
    QLabel *m_subtitle;
};

} // namespace quillmere
