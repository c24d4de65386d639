#pragma once

#include <QWidget>

namespace quillmere {

// A keyboard key cap showing a key's name; decorative, so hidden from
// accessibility (the text beside it says what the key does).
class QMKey : public QWidget {
    Q_OBJECT
public:
    static constexpr int minimumSide = 20;
    static constexpr int horizontalPadding = 5;
    static constexpr qreal cornerRadius = 4;
    static constexpr qreal fillOpacity = 0.06;
    static constexpr qreal outlineOpacity = 0.12;

    explicit QMKey(const QString &text, QWidget *parent = nullptr);

    QString text() const { return m_text; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
};

} // namespace quillmere
