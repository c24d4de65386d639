#pragma once

#include "catalogue/ImageRecord.h"
#include "catalogue/RatingRecord.h"

#include <QWidget>

#include <array>
#include <optional>

class QLabel;

namespace quillmere {

class LoupeSymbol;
class Preferences;
class QMElidedLabel;

// The header over the loupe's photograph on a rounded shade: at the full
// level its file name and folder at the left, its flag badge and stars and
// the capture time at the right, each as the preferences show them; at the
// minimal level the badge and stars alone, at the left. Takes no pointer
// events.
class LoupeHeader : public QWidget {
    Q_OBJECT
public:
    LoupeHeader(Preferences &preferences, QWidget *parent = nullptr);

    void setPhotograph(const std::optional<ImageRecord> &current, const std::optional<RatingRecord> &rating);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Preferences &m_preferences;
    QWidget *m_left = nullptr;
    QLabel *m_filename = nullptr;
    QMElidedLabel *m_path = nullptr;
    QWidget *m_badges = nullptr;
    QWidget *m_right = nullptr;
    QLabel *m_captureTime = nullptr;
    QWidget *m_rejectBadge = nullptr;
    QWidget *m_pickBadge = nullptr;
    std::array<LoupeSymbol *, 5> m_stars{};
};

} // namespace quillmere
