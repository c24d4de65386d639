/*
 * Checks how key presses in a photo presentation become actions, and how the current photo is
 * described in words. A key and its modifiers map to an optional action, which carries a payload
 * such as a step count, a rating or a flag. The key table compares whole actions, so it relies on
 * the equality that a later test checks. The description tests reuse the zoom type, turning its
 * scale into a rounded percentage.
 */
#include "loupe/PhotoPresentationAction.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using Action = PhotoPresentationAction;

// One row of the key table. An empty expected value means the key must produce no action, and the
// text is printed on failure to identify the row.
struct KeyCase {
    int key;
    Qt::KeyboardModifiers modifiers;
    std::optional<Action> expected;
    const char *what;
};

TEST(PhotoPresentationActionTest, KeyMap)
{
    const Qt::KeyboardModifiers none = Qt::NoModifier;
    // On macOS, Qt by default reports Command as the control modifier and the Control key as meta,
    // so ctrl with meta is Control+Command there.
    const auto ctrl = Qt::ControlModifier, shift = Qt::ShiftModifier, alt = Qt::AltModifier, meta = Qt::MetaModifier,
               keypad = Qt::KeypadModifier;
    // The keypad flag is ignored, but other modifiers must match exactly: Shift+Right does
    // nothing, and F needs ctrl plus exactly one of shift and meta. Left and Right step by 1, Up
    // and Down by 5. Digits stop at 5, so 6 gives no action.
    const KeyCase cases[] = {
        {Qt::Key_Escape, none, Action::exitPresentation(), "Escape"},
        {Qt::Key_Return, none, Action::exitPresentation(), "Return"},
        {Qt::Key_Enter, keypad, Action::exitPresentation(), "keypad Enter"},
        {Qt::Key_Space, none, Action::cycleZoom(), "Space"},
        {Qt::Key_Left, none, Action::previous(1), "Left"},
        {Qt::Key_Right, none, Action::next(1), "Right"},
        {Qt::Key_Down, none, Action::next(5), "Down"},
        {Qt::Key_Up, none, Action::previous(5), "Up"},
        {Qt::Key_Right, keypad, Action::next(1), "keypad Right"},
        {Qt::Key_0, none, Action::rating(0), "0"},
        {Qt::Key_3, none, Action::rating(3), "3"},
        {Qt::Key_5, none, Action::rating(5), "5"},
        {Qt::Key_4, keypad, Action::rating(4), "keypad 4"},
        {Qt::Key_6, none, std::nullopt, "6"},
        {Qt::Key_P, none, Action::setFlag(FlagState::pick), "p"},
        {Qt::Key_X, none, Action::setFlag(FlagState::reject), "x"},
        {Qt::Key_U, none, Action::setFlag(FlagState::none), "u"},
        {Qt::Key_G, none, Action::setMode(CullViewMode::grid), "g"},
        {Qt::Key_L, none, Action::setMode(CullViewMode::loupe), "l"},
        {Qt::Key_C, none, Action::setMode(CullViewMode::compare), "c"},
        {Qt::Key_F, ctrl | shift, Action::exitPresentation(), "Ctrl+Shift+F"},
        {Qt::Key_F, ctrl | meta, Action::exitPresentation(), "Ctrl+Meta+F"},
        {Qt::Key_F, ctrl | shift | keypad, Action::exitPresentation(), "Ctrl+Shift+F with keypad flag"},
        {Qt::Key_F, none, std::nullopt, "f"},
        {Qt::Key_F, ctrl, std::nullopt, "Ctrl+F"},
        {Qt::Key_F, alt, std::nullopt, "Alt+F"},
        {Qt::Key_F, shift, std::nullopt, "Shift+F"},
        {Qt::Key_F, ctrl | shift | meta, std::nullopt, "Ctrl+Shift+Meta+F"},
        {Qt::Key_F, ctrl | alt, std::nullopt, "Ctrl+Alt+F"},
        {Qt::Key_Right, shift, std::nullopt, "Shift+Right"},
        {Qt::Key_Escape, ctrl, std::nullopt, "Ctrl+Escape"},
        {Qt::Key_3, alt, std::nullopt, "Alt+3"},
        {Qt::Key_P, meta, std::nullopt, "Meta+P"},
        {Qt::Key_Space, shift, std::nullopt, "Shift+Space"},
        {Qt::Key_Tab, none, std::nullopt, "Tab"},
        {Qt::Key_I, none, std::nullopt, "i"},
        {Qt::Key_A, none, std::nullopt, "a"},
    };
    for (const KeyCase &c : cases)
        EXPECT_EQ(Action::fromKey(c.key, c.modifiers), c.expected) << c.what;
}

// Auto-repeat suits moves, where each repeat advances further. A repeated zoom cycle would instead
// keep switching between scales while the key is down.
TEST(PhotoPresentationActionTest, OnlyMovesRepeatWhileHeld)
{
    EXPECT_TRUE(Action::next(1).repeatsWhileHeld());
    EXPECT_TRUE(Action::previous(5).repeatsWhileHeld());
    for (const Action &a : {Action::rating(3), Action::setFlag(FlagState::pick), Action::exitPresentation(),
                            Action::cycleZoom(), Action::setMode(CullViewMode::grid)})
        EXPECT_FALSE(a.repeatsWhileHeld());
}

// If equality looked at the kind alone, the key table would accept a step of 1 where 5 is
// expected.
TEST(PhotoPresentationActionTest, EqualityComparesThePayload)
{
    EXPECT_EQ(Action::next(1), Action::next(1));
    EXPECT_NE(Action::next(1), Action::next(5));
    EXPECT_NE(Action::next(1), Action::previous(1));
    EXPECT_NE(Action::setFlag(FlagState::pick), Action::setFlag(FlagState::reject));
    EXPECT_NE(Action::setMode(CullViewMode::grid), Action::setMode(CullViewMode::compare));
}

TEST(PhotoPresentationActionTest, StatusDescription)
{
    // The arguments are position, total, stars, flag text and zoom. One star takes the singular
    // form.
    EXPECT_EQ(fullscreenStatusDescription(2, 3, 1, "reject", LoupeZoom::actualSize()),
              QStringLiteral("Photo 2 of 3, 1 star, rejected, 100 percent"));
    EXPECT_EQ(fullscreenStatusDescription(12, 480, 3, "pick", LoupeZoom::fit()),
              QStringLiteral("Photo 12 of 480, 3 stars, picked, fit to screen"));
    // Zero stars read as unrated, an unknown flag text as unflagged, and the total is written
    // without a thousands separator.
    EXPECT_EQ(fullscreenStatusDescription(1, 12000, 0, "odd", LoupeZoom::custom(0.5)),
              QStringLiteral("Photo 1 of 12000, unrated, unflagged, 50 percent"));
    struct Case {
        double scale;
        const char *text;
    };
    // Halves round up: 112.5 becomes 113 and 12.5 becomes 13, where rounding to even would give
    // 112 and 12. 2.3 * 100 falls just below 230 in floating point, so truncating would say 229.
    // The scale 0.004 is spoken as given, not raised to the 0.01 minimum used for drawing, which
    // would read as 1 percent.
    for (const Case &c : {Case{1.125, "113 percent"}, Case{0.125, "13 percent"}, Case{0.5, "50 percent"},
                          Case{2.3, "230 percent"}, Case{0.004, "0 percent"}})
        EXPECT_EQ(spokenZoom(LoupeZoom::custom(c.scale)), QString::fromLatin1(c.text)) << c.scale;
}

} // namespace
} // namespace quillmere
