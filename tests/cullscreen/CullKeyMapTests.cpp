// The culling screen's key map as a function: every row of the map by mode,
// the keys it must leave alone, and the focus-monitor corner cycle.

#include "cullscreen/CullKeyMap.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using Kind = CullKeyAction::Kind;
using M = CullViewMode;

// Builds a press in the field order of CullKeyPress: key code, text, modifiers, repeat. With the
// defaults it is a plain first press without text, which suits Escape and the arrows; rows for
// printable keys also pass the character the keyboard would produce.
CullKeyPress key(int k, QString text = {}, Qt::KeyboardModifiers modifiers = {}, bool repeat = false)
{
    return {k, std::move(text), modifiers, repeat};
}

// Starts from a default action and sets just the kind, so the payload fields (stars, flag, mode,
// step, backwards) keep their defaults. The helpers below add one payload field each on top of
// this.
CullKeyAction act(Kind kind)
{
    CullKeyAction a;
    a.kind = kind;
    return a;
}
// Serves both directions of a cycle, despite its name: the default gives the backward action, and
// a row for the forward key passes false, as Tab in the loupe does.
CullKeyAction back(Kind kind, bool backwards = true)
{
    auto a = act(kind);
    a.backwards = backwards;
    return a;
}
CullKeyAction rate(std::int64_t stars)
{
    auto a = act(Kind::rate);
    a.stars = stars;
    return a;
}
CullKeyAction flag(FlagState f)
{
    auto a = act(Kind::flag);
    a.flag = f;
    return a;
}
CullKeyAction mode(M m)
{
    auto a = act(Kind::setMode);
    a.mode = m;
    return a;
}
// The step is a positive count here and in previous(), since the direction lies in the kind. Up in
// the grid is previous(5), not next(-5).
CullKeyAction next(std::int64_t step)
{
    auto a = act(Kind::moveNext);
    a.step = step;
    return a;
}
CullKeyAction previous(std::int64_t step)
{
    auto a = act(Kind::movePrevious);
    a.step = step;
    return a;
}

// One row: the press, the mode and the number of selected photographs go into cullKeyAction, and
// the expected action is compared with what comes out. The name serves the failure message alone.
struct Case {
    const char *name;
    CullKeyPress press;
    M mode;
    std::size_t selected;
    CullKeyAction expected;
};

TEST(CullKeyMap, EveryKeyOfTheMapInEveryMode)
{
    const Qt::KeyboardModifiers shift = Qt::ShiftModifier;
    // A default-constructed action stands for a key the map leaves alone. The rows that expect it
    // therefore also fix the default kind: giving CullKeyAction another default would break them.
    const CullKeyAction ignored;
    // Rows come in pairs where the mode or the selection decides. C in the grid compares with 1
    // selected but asks for keeperPreflight with 2, while 2 selected in compare still gives
    // compare. Left moves by 1 photograph in the loupe but steps a tile backwards in compare. The
    // keypad flag must not stop a digit or an arrow, whereas Ctrl, Alt and Meta do, and so does
    // auto-repeat. A new mode or key needs both its acting rows and its ignored ones.
    const Case cases[] = {
        {"Tab loupe", key(Qt::Key_Tab, "\t"), M::loupe, 0, back(Kind::cycleLayout, false)},
        {"Shift-Tab loupe", key(Qt::Key_Backtab, {}, shift), M::loupe, 0, back(Kind::cycleLayout)},
        {"Tab grid", key(Qt::Key_Tab, "\t"), M::grid, 0, ignored},
        {"Tab compare", key(Qt::Key_Tab, "\t"), M::compare, 0, back(Kind::stepCompareTile, false)},
        {"Shift-Tab compare", key(Qt::Key_Backtab, {}, shift), M::compare, 0, back(Kind::stepCompareTile)},
        {"Tab play", key(Qt::Key_Tab, "\t"), M::play, 0, ignored},
        {"Space loupe", key(Qt::Key_Space, " "), M::loupe, 0, act(Kind::toggleZoom)},
        {"Space grid", key(Qt::Key_Space, " "), M::grid, 0, ignored},
        {"F loupe", key(Qt::Key_F, "f"), M::loupe, 0, act(Kind::toggleFocusMonitor)},
        {"Shift-F loupe", key(Qt::Key_F, "F", shift), M::loupe, 0, act(Kind::moveFocusCorner)},
        {"F grid", key(Qt::Key_F, "f"), M::grid, 0, ignored},
        {"I loupe", key(Qt::Key_I, "i"), M::loupe, 0, act(Kind::toggleInfo)},
        {"I compare", key(Qt::Key_I, "i"), M::compare, 0, ignored},
        {"0 loupe", key(Qt::Key_0, "0"), M::loupe, 0, rate(0)},
        {"1 loupe", key(Qt::Key_1, "1"), M::loupe, 0, rate(1)},
        {"2 compare", key(Qt::Key_2, "2"), M::compare, 0, rate(2)},
        {"5 grid", key(Qt::Key_5, "5"), M::grid, 0, rate(5)},
        {"3 compare", key(Qt::Key_3, "3"), M::compare, 0, rate(3)},
        {"keypad 4 play", key(Qt::Key_4, "4", Qt::KeypadModifier), M::play, 0, rate(4)},
        {"6", key(Qt::Key_6, "6"), M::loupe, 0, ignored},
        {"7", key(Qt::Key_7, "7"), M::loupe, 0, ignored},
        {"Shift-1 gives !", key(Qt::Key_Exclam, "!", shift), M::loupe, 0, ignored},
        {"P", key(Qt::Key_P, "p"), M::loupe, 0, flag(FlagState::pick)},
        {"Shift-P", key(Qt::Key_P, "P", shift), M::grid, 0, flag(FlagState::pick)},
        {"Caps Lock P", key(Qt::Key_P, "P"), M::compare, 0, flag(FlagState::pick)},
        {"X", key(Qt::Key_X, "x"), M::loupe, 0, flag(FlagState::reject)},
        {"U", key(Qt::Key_U, "u"), M::play, 0, flag(FlagState::none)},
        {"G", key(Qt::Key_G, "g"), M::loupe, 0, mode(M::grid)},
        {"L", key(Qt::Key_L, "l"), M::grid, 0, mode(M::loupe)},
        {"C loupe", key(Qt::Key_C, "c"), M::loupe, 0, act(Kind::compare)},
        {"C grid one selected", key(Qt::Key_C, "c"), M::grid, 1, act(Kind::compare)},
        {"C grid two selected", key(Qt::Key_C, "c"), M::grid, 2, act(Kind::keeperPreflight)},
        {"C compare two selected", key(Qt::Key_C, "c"), M::compare, 2, act(Kind::compare)},
        {"Return grid", key(Qt::Key_Return, "\r"), M::grid, 0, mode(M::loupe)},
        {"Return compare", key(Qt::Key_Return, "\r"), M::compare, 0, act(Kind::nextCompareGroup)},
        {"Return loupe", key(Qt::Key_Return, "\r"), M::loupe, 0, ignored},
        {"Left loupe", key(Qt::Key_Left), M::loupe, 0, previous(1)},
        {"Right grid", key(Qt::Key_Right), M::grid, 0, next(1)},
        {"Right arrow with keypad flag", key(Qt::Key_Right, {}, Qt::KeypadModifier), M::loupe, 0, next(1)},
        {"Left compare", key(Qt::Key_Left), M::compare, 0, back(Kind::stepCompareTile)},
        {"Right compare", key(Qt::Key_Right), M::compare, 0, back(Kind::stepCompareTile, false)},
        {"Up grid", key(Qt::Key_Up), M::grid, 0, previous(5)},
        {"Down play", key(Qt::Key_Down), M::play, 0, next(5)},
        {"Up compare", key(Qt::Key_Up), M::compare, 0, act(Kind::previousCompareGroup)},
        {"Down compare", key(Qt::Key_Down), M::compare, 0, act(Kind::nextCompareGroup)},
        {"Escape grid", key(Qt::Key_Escape), M::grid, 0, mode(M::loupe)},
        {"Escape loupe", key(Qt::Key_Escape), M::loupe, 0, mode(M::loupe)},
        {"R", key(Qt::Key_R, "r"), M::loupe, 0, ignored},
        {"Ctrl-1", key(Qt::Key_1, "1", Qt::ControlModifier), M::loupe, 0, ignored},
        {"Meta-P", key(Qt::Key_P, "p", Qt::MetaModifier), M::grid, 0, ignored},
        {"Alt-Right", key(Qt::Key_Right, {}, Qt::AltModifier), M::loupe, 0, ignored},
        {"Ctrl-Shift-F", key(Qt::Key_F, "F", Qt::ControlModifier | shift), M::loupe, 0, ignored},
        {"Ctrl-Tab", key(Qt::Key_Tab, "\t", Qt::ControlModifier), M::loupe, 0, ignored},
        {"repeated 5", key(Qt::Key_5, "5", {}, true), M::loupe, 0, ignored},
        {"repeated Right", key(Qt::Key_Right, {}, {}, true), M::grid, 0, ignored},
        {"keeper 5", key(Qt::Key_5, "5"), M::keeper, 0, ignored},
        {"keeper Escape", key(Qt::Key_Escape), M::keeper, 0, ignored},
        {"keeper G", key(Qt::Key_G, "g"), M::keeper, 0, ignored},
    };
    for (const Case &c : cases) {
        // The trace puts the row's name into a failure, which would otherwise show the same source
        // position for every row. EXPECT rather than ASSERT lets the remaining rows run after a
        // mismatch.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cullKeyAction(c.press, c.mode, c.selected), c.expected);
    }
}

TEST(CullKeyMap, FocusMonitorCornerMovesClockwiseAndUnknownTextGoesBottomLeft)
{
    // The first four pairs form a closed ring: topLeft, topRight, bottomRight, bottomLeft and back
    // to topLeft. The others are texts outside the ring, and TopLeft among them shows that the
    // match is case-sensitive, so it lands on bottomLeft rather than topRight.
    const std::pair<const char *, const char *> steps[] = {
        {"topLeft", "topRight"}, {"topRight", "bottomRight"}, {"bottomRight", "bottomLeft"}, {"bottomLeft", "topLeft"},
        {"", "bottomLeft"},      {"middle", "bottomLeft"},    {"TopLeft", "bottomLeft"},
    };
    for (const auto &[from, to] : steps)
        EXPECT_EQ(nextFocusCorner(QString::fromLatin1(from)), QString::fromLatin1(to)) << from;
}

} // namespace
} // namespace quillmere
