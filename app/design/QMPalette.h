#pragma once

#include <QColor>
#include <QPalette>

class QWidget;

namespace quillmere {

// A colour with one value for the light and one for the dark appearance.
// It is resolved each time it is drawn, from the palette of the widget that
// draws it, so switching the application's palette recolours every view
// without rebuilding it.
struct QMDynamicColor {
    struct Components {
        float red, green, blue, alpha;
    };
    Components light;
    Components dark;

    QColor lightColor() const;
    QColor darkColor() const;
    QColor resolve(bool dark, qreal opacity = 1.0) const;
    QColor resolve(const QPalette &palette, qreal opacity = 1.0) const;
    QColor resolve(const QWidget *widget, qreal opacity = 1.0) const;
    bool operator==(const QMDynamicColor &) const = default;
};

// 0xRRGGBB with each channel divided by 255, alpha 1.
constexpr QMDynamicColor::Components qmHex(unsigned rgb, float alpha = 1.0f)
{
    return {static_cast<float>((rgb >> 16) & 0xFF) / 255.0f, static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
            static_cast<float>(rgb & 0xFF) / 255.0f, alpha};
}

// The application's colours. Six follow the appearance; the backdrop behind
// photographs never does, so photographs always sit on the same neutral dark.
struct QMPalette {
    enum class Appearance { light, dark };

    static constexpr QMDynamicColor accent{qmHex(0x236B60), qmHex(0x79C8B6)};
    static constexpr QMDynamicColor actionTint{qmHex(0x236B60), qmHex(0x287C70)};
    static constexpr QMDynamicColor canvas{qmHex(0xF5F5F2), qmHex(0x202322)};
    static constexpr QMDynamicColor panel{qmHex(0xFFFFFF), qmHex(0x292D2B)};
    static constexpr QMDynamicColor inset{qmHex(0xEEEFEA), qmHex(0x333835)};
    static constexpr QMDynamicColor stroke{qmHex(0xDDDFD8), qmHex(0x424842)};
    static constexpr QMDynamicColor photoBackdrop{{0.075f, 0.083f, 0.080f, 1.0f}, {0.075f, 0.083f, 0.080f, 1.0f}};

    // Text and the status colours. Each is also drawn as text, so each keeps
    // at least 4.5:1 against canvas, panel and inset in its appearance.
    static constexpr QMDynamicColor primaryText{{0.0f, 0.0f, 0.0f, 0.85f}, {1.0f, 1.0f, 1.0f, 0.85f}};
    static constexpr QMDynamicColor secondaryText{{0.0f, 0.0f, 0.0f, 0.58f}, {1.0f, 1.0f, 1.0f, 0.55f}};
    static constexpr QMDynamicColor systemGreen{qmHex(0x1B7A34), qmHex(0x30D158)};
    static constexpr QMDynamicColor systemBlue{qmHex(0x0060DF), qmHex(0x5AA8FF)};
    static constexpr QMDynamicColor systemOrange{qmHex(0xAE4B00), qmHex(0xFF9F0A)};
    static constexpr QMDynamicColor systemRed{qmHex(0xC4281C), qmHex(0xFF7B72)};

    // Which appearance a palette draws for: dark only for a dark window
    // colour; anything else, including a palette we did not build, is light.
    static Appearance appearanceOf(const QPalette &palette);
    static Appearance appearanceOf(const QWidget *widget);

    // The Fusion palette of an appearance: windows on canvas, selection in
    // the action tint, links in the accent.
    static QPalette palette(Appearance appearance);

    // Whether the desktop asks for increased contrast; panels read it when
    // they draw. Set by the appearance controller, never by views.
    static bool increasedContrast();
    static void setIncreasedContrast(bool increased);
};

// Keeps one palette role of a widget at a dynamic colour, re-resolved
// whenever the widget's palette changes (the Window role decides the
// appearance and cannot be bound).
void qmBindColor(QWidget *widget, QPalette::ColorRole role, const QMDynamicColor &color, qreal opacity = 1.0);

} // namespace quillmere
