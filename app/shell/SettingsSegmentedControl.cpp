#include "shell/SettingsSegmentedControl.h"

#include "design/QMPalette.h"
#include "design/QMText.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

namespace quillmere {

namespace {

// One segment of a segmented control. The chosen one is filled with the
// selection colour and lettered in its text colour, so it stands apart from
// the others in either appearance; Fusion's checked shade barely does.
class Segment : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QPalette &colours = palette();
        const bool chosen = isChecked();
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
        p.fillPath(shape, colours.color(chosen ? QPalette::Highlight : QPalette::Button));
        if (isDown() && !chosen)
            p.fillPath(shape, QMPalette::primaryText.resolve(this, 0.08));
        p.setPen(QPen(colours.color(QPalette::Mid), 1.0));
        p.drawPath(shape);
        if (hasFocus()) {
            p.setPen(QPen(colours.color(QPalette::Highlight), 2.0));
            p.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 4, 4);
        }
        const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;
        p.setPen(colours.color(group, chosen ? QPalette::HighlightedText : QPalette::ButtonText));
        p.setFont(font());
        p.drawText(rect(), Qt::AlignCenter | Qt::TextShowMnemonic, text());
    }
};

} // namespace

SettingsSegmentedControl::SettingsSegmentedControl(const QString &label, const QStringList &options, QWidget *parent)
    : QWidget(parent), m_label(label)
{
    setAccessibleName(label);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *group = new QButtonGroup(this);
    group->setExclusive(true);
    for (int i = 0; i < options.size(); ++i) {
        auto *button = new Segment(options[i], this);
        button->setCheckable(true);
        button->setFont(QMFont::style(QMTextStyle::callout));
        button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
        group->addButton(button, i);
        layout->addWidget(button);
        m_buttons.append(button);
    }
    connect(group, &QButtonGroup::idClicked, this, &SettingsSegmentedControl::activated);
}

QStringList SettingsSegmentedControl::options() const
{
    QStringList result;
    for (QAbstractButton *button : m_buttons)
        result.append(button->text());
    return result;
}

int SettingsSegmentedControl::currentIndex() const
{
    for (int i = 0; i < m_buttons.size(); ++i)
        if (m_buttons[i]->isChecked())
            return i;
    return -1;
}

QString SettingsSegmentedControl::currentText() const
{
    const int i = currentIndex();
    return i < 0 ? QString() : m_buttons[i]->text();
}

void SettingsSegmentedControl::setCurrentIndex(int index)
{
    if (index >= 0 && index < m_buttons.size())
        m_buttons[index]->setChecked(true);
}

} // namespace quillmere
