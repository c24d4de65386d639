/*
 * Turns pairs of light and dark colours into concrete ones and builds whole application palettes
 * from them. The lightness of a palette's Window colour decides which half of a pair applies, so
 * no separate appearance flag is stored. Bound roles are kept by small child objects that watch
 * their widget for palette changes and write the resolved colours back. The contrast setting is
 * one process-wide flag that is read on demand.
 */
#include "design/QMPalette.h"

#include <QEvent>
#include <QWidget>

#include <atomic>

namespace quillmere {

namespace {

// Opacity scales the colour's own alpha: primary text at 0.85 with opacity 0.3 comes out at 0.255.
QColor toColor(const QMDynamicColor::Components &c, qreal opacity)
{
    return QColor::fromRgbF(c.red, c.green, c.blue, static_cast<float>(c.alpha * opacity));
}

// Storing a new value repaints nothing by itself; readers see it the next time they ask.
std::atomic<bool> gIncreasedContrast{false};

// One bound role of one widget. The widget is its QObject parent and so deletes it, which keeps
// m_widget valid for the binding's whole life. It has no Q_OBJECT macro, so it is found with
// dynamic_cast.
class ColorBinding : public QObject {
public:
    ColorBinding(QWidget *widget, QPalette::ColorRole role, const QMDynamicColor &color, qreal opacity)
        : QObject(widget), m_widget(widget), m_role(role), m_color(color), m_opacity(opacity)
    {
        widget->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_widget && event->type() == QEvent::PaletteChange)
            reapply(m_widget);
        // The event is only observed; the widget must still receive it to update itself.
        return false;
    }

    QPalette::ColorRole role() const { return m_role; }
    QColor wanted() const { return m_color.resolve(m_widget->palette(), m_opacity); }

    // The widget's own palette holds exactly its bound roles, so every other
    // role, the window colour that decides the appearance among them, keeps
    // following the parent and the application.
    static void reapply(QWidget *widget)
    {
        QPalette own;
        bool changed = false;
        // Colours are gathered from all bindings, not just the one that saw the event, because
        // setPalette replaces the widget's own palette and a role left out would fall back to the
        // inherited colour.
        const QObjectList children = widget->children();
        for (QObject *child : children) {
            auto *binding = dynamic_cast<ColorBinding *>(child);
            if (!binding)
                continue;
            const QColor color = binding->wanted();
            for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
                own.setColor(group, binding->role(), color);
                // Compares with the palette in effect; one differing group is enough to set it
                // again.
                changed = changed || widget->palette().color(group, binding->role()) != color;
            }
        }
        // Setting the palette raises one more PaletteChange, which finds the
        // colours in place and stops here.
        if (changed)
            widget->setPalette(own);
    }

private:
    QWidget *m_widget;
    QPalette::ColorRole m_role;
    QMDynamicColor m_color;
    qreal m_opacity;
};

} // namespace

QColor QMDynamicColor::lightColor() const
{
    return toColor(light, 1.0);
}
QColor QMDynamicColor::darkColor() const
{
    return toColor(dark, 1.0);
}

QColor QMDynamicColor::resolve(bool isDark, qreal opacity) const
{
    return toColor(isDark ? dark : light, opacity);
}

QColor QMDynamicColor::resolve(const QPalette &palette, qreal opacity) const
{
    return resolve(QMPalette::appearanceOf(palette) == QMPalette::Appearance::dark, opacity);
}

QColor QMDynamicColor::resolve(const QWidget *widget, qreal opacity) const
{
    return resolve(QMPalette::appearanceOf(widget) == QMPalette::Appearance::dark, opacity);
}

QMPalette::Appearance QMPalette::appearanceOf(const QPalette &palette)
{
    // The light canvas has a lightness of about 0.95 and the dark one about 0.13, well to either
    // side of the limit. Exactly 0.5 counts as light.
    return palette.color(QPalette::Active, QPalette::Window).lightnessF() < 0.5 ? Appearance::dark : Appearance::light;
}

QMPalette::Appearance QMPalette::appearanceOf(const QWidget *widget)
{
    // Without a widget there is no palette to ask, so light is the default.
    return widget ? appearanceOf(widget->palette()) : Appearance::light;
}

QPalette QMPalette::palette(Appearance appearance)
{
    const bool dark = appearance == Appearance::dark;
    const QColor text = primaryText.resolve(dark);
    const QColor secondary = secondaryText.resolve(dark);
    const QColor disabledText = primaryText.resolve(dark, 0.3);
    // This becomes the Window role that appearanceOf() reads back, so the two canvas values must
    // stay on opposite sides of its 0.5 limit.
    const QColor window = canvas.resolve(dark);
    const QColor base = panel.resolve(dark);
    const QColor alternate = inset.resolve(dark);
    const QColor border = stroke.resolve(dark);

    QPalette p;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Window, window);
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, base);
        p.setColor(group, QPalette::AlternateBase, alternate);
        p.setColor(group, QPalette::Text, text);
        // Buttons are raised by the inset colour in dark, but share the panel colour in light.
        p.setColor(group, QPalette::Button, dark ? alternate : base);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::BrightText, Qt::white);
        p.setColor(group, QPalette::PlaceholderText, secondary);
        p.setColor(group, QPalette::ToolTipBase, base);
        p.setColor(group, QPalette::ToolTipText, text);
        p.setColor(group, QPalette::Highlight, actionTint.resolve(dark));
        p.setColor(group, QPalette::HighlightedText, Qt::white);
        p.setColor(group, QPalette::Link, accent.resolve(dark));
        p.setColor(group, QPalette::LinkVisited, accent.resolve(dark));
        // Fusion draws bevels and frames from these.
        p.setColor(group, QPalette::Light, dark ? alternate.lighter(130) : Qt::white);
        p.setColor(group, QPalette::Midlight, dark ? alternate : alternate.lighter(102));
        p.setColor(group, QPalette::Mid, border);
        p.setColor(group, QPalette::Dark, dark ? border.darker(150) : border.darker(130));
        p.setColor(group, QPalette::Shadow, QColor(0, 0, 0, dark ? 160 : 90));
    }
    // Must follow the loop, which has just written the normal colours into the disabled group too.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Highlight, border);
    return p;
}

bool QMPalette::increasedContrast()
{
    return gIncreasedContrast.load();
}
void QMPalette::setIncreasedContrast(bool increased)
{
    gIncreasedContrast.store(increased);
}

void qmBindColor(QWidget *widget, QPalette::ColorRole role, const QMDynamicColor &color, qreal opacity)
{
    // Binding Window would let a resolved colour change the appearance it was resolved from. Debug
    // builds stop here; release builds ignore the request.
    Q_ASSERT(role != QPalette::Window);
    if (!widget || role == QPalette::Window)
        return;
    // A later binding of the same role replaces the earlier one.
    const QObjectList children = widget->children();
    // Walks a copy, because deleting a binding removes it from the widget's live child list.
    for (QObject *child : children) {
        if (auto *binding = dynamic_cast<ColorBinding *>(child); binding && binding->role() == role) {
            widget->removeEventFilter(binding);
            delete binding;
        }
    }
    // Created after the old ones are removed, or the loop would delete it as well, and before
    // reapply(), which finds bindings among the children. That call applies the colour at once
    // instead of waiting for a palette change.
    new ColorBinding(widget, role, color, opacity);
    ColorBinding::reapply(widget);
}

} // namespace quillmere
