#pragma once

#include "catalogue/RatingWrites.h"
#include "catalogue/ValueSets.h"

#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>

namespace quillmere {

class CullController;

// One pass of the culling funnel: its button texts, the list filter it
// selects and the funnel count it shows.
struct CullPass {
    int id;
    QString title;
    QString subtitle;
    RatingFilter filter;
    std::function<std::int64_t(const RatingFunnel &)> count;
};

const std::array<CullPass, 5> &cullPasses();

// The button of one pass: title and grouped count on the first line, the
// subtitle under it, drawn selected when its filter is the list's.
class PassButton : public QAbstractButton {
    Q_OBJECT
public:
    PassButton(const CullPass &pass, QWidget *parent = nullptr);

    const CullPass &pass() const { return m_pass; }
    void show(std::int64_t count, bool selected);
    bool isSelectedPass() const { return m_selected; }
    QString countText() const { return m_countText; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    CullPass m_pass;
    QString m_countText;
    bool m_selected = false;
};

// The row of five pass buttons above the culling views. It keeps nothing of
// its own: it redraws from the controller's filter and funnel, and a click
// switches the list to the pass's set from its first photograph, in the
// loupe unless Play is on.
class PassControlBar : public QWidget {
    Q_OBJECT
public:
    explicit PassControlBar(CullController &controller, QWidget *parent = nullptr);

    PassButton *button(int passID) const;
    static void selectPass(CullController &controller, const CullPass &pass);
    // Closer to its cards in a short window, leaving the photograph more.
    void setCompact(bool compact);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();

    CullController &m_controller;
    std::array<PassButton *, 5> m_buttons{};
};

} // namespace quillmere
