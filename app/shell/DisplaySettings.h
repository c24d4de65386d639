#pragma once

#include "preferences/Preferences.h"

#include <QObject>
#include <QString>
#include <QStringList>

namespace quillmere {

// The Display tab's choices over the shared preferences: the options of
// each picker, which one is stored, what choosing one writes, and what the
// stored values make the tab show. A choice outside the options writes
// nothing. Main thread only.
class DisplaySettings : public QObject {
    Q_OBJECT
public:
    static inline const QString layoutFootnoteSuffix =
        QStringLiteral(" Press Tab in Loupe to cycle; Shift-Tab goes back. Other views are unchanged.");

    explicit DisplaySettings(Preferences &preferences, QObject *parent = nullptr);

    static QStringList appearanceOptions();
    static QStringList layoutOptions();
    static QStringList overlayOptions();

    int appearanceIndex() const;
    int layoutIndex() const;
    int overlayIndex() const;

    void chooseAppearance(int index);
    void chooseLayout(int index);
    void chooseOverlay(int index);
    // Back to the full layout; the overlay level and the details keep what
    // the user chose.
    void restoreLoupeControls();

    // The footnote under "Layout" for a layout.
    static QString layoutFootnoteText(LoupeLayout layout);
    QString layoutFootnote() const { return layoutFootnoteText(m_preferences.loupeLayout()); }
    // Every layout but the full one hides the overlay, whatever its level.
    bool layoutHidesOverlay() const { return m_preferences.loupeLayout() != LoupeLayout::full; }
    // The details apply to the full overlay only; the others dim them
    // without resetting them.
    bool detailsApply() const { return m_preferences.hudLevel() == HUDLevel::full; }

Q_SIGNALS:
    // The appearance, the layout or the overlay level has changed.
    void changed();

private:
    Preferences &m_preferences;
};

} // namespace quillmere
