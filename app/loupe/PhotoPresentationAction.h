#pragma once

#include "catalogue/ValueSets.h"
#include "culling/CullViewMode.h"
#include "loupe/LoupeZoom.h"

#include <QString>
#include <Qt>

#include <cstdint>
#include <optional>

namespace quillmere {

// One command of the full-screen presentation's own key map.
struct PhotoPresentationAction {
    enum class Kind { next, previous, rating, flag, mode, exit, cycleZoom };

    Kind kind = Kind::exit;
    std::int64_t count = 0; // next, previous: steps; rating: stars
    FlagState flag = FlagState::none;
    CullViewMode mode = CullViewMode::loupe;

    static PhotoPresentationAction next(std::int64_t n) { return {Kind::next, n}; }
    static PhotoPresentationAction previous(std::int64_t n) { return {Kind::previous, n}; }
    static PhotoPresentationAction rating(std::int64_t stars) { return {Kind::rating, stars}; }
    static PhotoPresentationAction setFlag(FlagState f) { return {Kind::flag, 0, f}; }
    static PhotoPresentationAction setMode(CullViewMode m) { return {Kind::mode, 0, FlagState::none, m}; }
    static PhotoPresentationAction exitPresentation() { return {Kind::exit}; }
    static PhotoPresentationAction cycleZoom() { return {Kind::cycleZoom}; }

    // Whether holding the key keeps performing it: only moves do.
    bool repeatsWhileHeld() const { return kind == Kind::next || kind == Kind::previous; }

    // The key map. Keys are matched by Qt::Key, so keypad digits and arrows
    // map like the main ones and letters whatever Caps Lock says. Of the
    // modifiers only Shift, Ctrl, Alt and Meta count; "f" with exactly
    // Ctrl+Shift or Ctrl+Meta leaves full screen, and every other key with
    // a modifier held maps to nothing.
    static std::optional<PhotoPresentationAction> fromKey(int key, Qt::KeyboardModifiers modifiers);

    friend bool operator==(const PhotoPresentationAction &a, const PhotoPresentationAction &b)
    {
        if (a.kind != b.kind)
            return false;
        switch (a.kind) {
        case Kind::next:
        case Kind::previous:
        case Kind::rating: return a.count == b.count;
        case Kind::flag: return a.flag == b.flag;
        case Kind::mode: return a.mode == b.mode;
        case Kind::exit:
        case Kind::cycleZoom: return true;
        }
        return true;
    }
};

// The zoom as the full-screen status speaks it: "fit to screen",
// "100 percent", or a custom scale as whole percent, halves away from zero.
QString spokenZoom(const LoupeZoom &zoom);

// "Photo 2 of 3, 1 star, rejected, 100 percent".
QString fullscreenStatusDescription(std::int64_t position, std::int64_t count, std::int64_t rating,
                                    const std::string &flag, const LoupeZoom &zoom);

} // namespace quillmere
