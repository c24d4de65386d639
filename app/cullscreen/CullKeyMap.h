#pragma once

#include "catalogue/ValueSets.h"
#include "culling/CullViewMode.h"
#include "preferences/Preferences.h"

#include <QString>
#include <Qt>

#include <cstddef>
#include <cstdint>

namespace quillmere {

// A key press as the culling screen sees it: the key, the characters it
// produced after layout and Shift, the modifiers held and whether it is an
// auto-repeat of a held key. Back-tab arrives as Tab with Shift.
struct CullKeyPress {
    int key = 0;
    QString text;
    Qt::KeyboardModifiers modifiers;
    bool isAutoRepeat = false;
};

// What one key press asks of the culling screen; `ignored` passes the press
// on to the views around it and the menu commands.
struct CullKeyAction {
    enum class Kind {
        ignored,
        cycleLayout,        // backwards: Shift-Tab
        toggleZoom,         // fit <-> 100 %
        moveFocusCorner,    // clockwise
        toggleFocusMonitor, //
        toggleInfo,         //
        rate,               // stars
        flag,               // flag
        setMode,            // mode
        compare,            // compare mode, tile 0
        keeperPreflight,    //
        stepCompareTile,    // backwards
        nextCompareGroup,
        previousCompareGroup,
        moveNext,     // step
        movePrevious, // step
    };
    Kind kind = Kind::ignored;
    bool backwards = false;
    std::int64_t stars = 0;
    FlagState flag = FlagState::none;
    CullViewMode mode = CullViewMode::loupe;
    std::int64_t step = 1;

    bool handled() const { return kind != Kind::ignored; }
    friend bool operator==(const CullKeyAction &, const CullKeyAction &) = default;
};

// The culling screen's key map for the loupe, grid and compare modes and for
// the keys the Play view leaves: one press, the mode and how many photographs
// are selected give the one action, decided before anything changes. Keys
// with Ctrl, Meta or Alt, auto-repeats and every key in Keeper mode are
// ignored, so holding a key acts once.
CullKeyAction cullKeyAction(const CullKeyPress &press, CullViewMode mode, std::size_t selectedCount);

// The focus monitor's next corner clockwise; any text that names no corner
// gives "bottomLeft".
QString nextFocusCorner(const QString &corner);

} // namespace quillmere
