#pragma once

#include <QWidget>

#include <optional>

class QLabel;

namespace quillmere {

// A section heading with an optional wrapping line below it; without a
// subtitle there is no empty second line.
class QMSectionTitle : public QWidget {
    Q_OBJECT
public:
    explicit QMSectionTitle(const QString &title, const std::optional<QString> &subtitle = std::nullopt,
                            QWidget *parent = nullptr);

    QLabel *titleLabel() const { return m_title; }
    // Null when the title has no subtitle.
    QLabel *subtitleLabel() const { return m_subtitle; }

private:
    QLabel *m_title;
    QLabel *m_subtitle = nullptr;
};

} // namespace quillmere
