/*
 * Translates a key press into a description of what to do, without doing any of it. The small
 * helpers each fill the one field their kind of action needs, and cullKeyAction runs through its
 * rules in order, the first match winning. Loupe keys therefore come before the general letters,
 * and the keys that depend on Compare or the grid come last.
 */
#include "cullscreen/CullKeyMap.h"

namespace quillmere {

namespace {

using Kind = CullKeyAction::Kind;

CullKeyAction make(Kind kind)
{
    CullKeyAction action;
    action.kind = kind;
    return action;
}

CullKeyAction backwardsIf(Kind kind, bool backwards)
{
    CullKeyAction action = make(kind);
    action.backwards = backwards;
    return action;
}

CullKeyAction moving(Kind kind, std::int64_t step)
{
    CullKeyAction action = make(kind);
    action.step = step;
    return action;
}

CullKeyAction modeAction(CullViewMode mode)
{
    CullKeyAction action = make(Kind::setMode);
    action.mode = mode;
    return action;
}

CullKeyAction flagAction(FlagState flag)
{
    CullKeyAction action = make(Kind::flag);
    action.flag = flag;
    return action;
}

} // namespace

CullKeyAction cullKeyAction(const CullKeyPress &press, CullViewMode mode, std::size_t selectedCount)
{
    // Dropping repeats means a held key acts once: holding Right moves one photograph, not a run
    // of them.
    if (mode == CullViewMode::keeper || press.isAutoRepeat)
        return {};
    // Ctrl, Meta and Alt stand for Command, Control and Option; any of them
    // leaves the press to the menu commands.
    if (press.modifiers & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier))
        return {};

    const bool shift = press.modifiers.testFlag(Qt::ShiftModifier);
    // Shift+Tab may arrive as Backtab or as Tab with Shift held; both count as backwards.
    const bool isTab = press.key == Qt::Key_Tab || press.key == Qt::Key_Backtab;
    const bool backTab = press.key == Qt::Key_Backtab || (isTab && shift);
    // Lower-cased so that letters work with Caps Lock or Shift; where Shift matters, as for f in
    // the loupe, it is tested separately.
    const QString characters = press.text.toLower();

    if (isTab && mode == CullViewMode::loupe)
        return backwardsIf(Kind::cycleLayout, backTab);

    if (mode == CullViewMode::loupe) {
        if (press.key == Qt::Key_Space)
            return make(Kind::toggleZoom);
        if (characters == QStringLiteral("f"))
            return make(shift ? Kind::moveFocusCorner : Kind::toggleFocusMonitor);
        if (characters == QStringLiteral("i"))
            return make(Kind::toggleInfo);
    }

    if (!press.text.isEmpty()) {
        const QChar first = press.text.front();
        // Read from the typed text, not the key code. A 3 gives three stars and 0 gives none,
        // while 6 matches no later rule and does nothing.
        if (first >= QLatin1Char('0') && first <= QLatin1Char('5')) {
            CullKeyAction action = make(Kind::rate);
            action.stars = first.digitValue() < 0 ? 0 : first.digitValue();
            return action;
        }
    }

    if (characters == QStringLiteral("p"))
        return flagAction(FlagState::pick);
    if (characters == QStringLiteral("x"))
        return flagAction(FlagState::reject);
    if (characters == QStringLiteral("u"))
        return flagAction(FlagState::none);
    if (characters == QStringLiteral("g"))
        return modeAction(CullViewMode::grid);
    if (characters == QStringLiteral("l"))
        return modeAction(CullViewMode::loupe);
    if (characters == QStringLiteral("c")) {
        // Two selected photographs in the grid lead to the keeper check; one selected, or two in
        // the loupe, leads to Compare.
        if (mode == CullViewMode::grid && selectedCount >= 2)
            return make(Kind::keeperPreflight);
        return make(Kind::compare);
    }

    const bool compare = mode == CullViewMode::compare;
    const bool grid = mode == CullViewMode::grid;
    switch (press.key) {
    case Qt::Key_Tab:
    // The loupe's Tab was answered above, so here it acts only in Compare.
    case Qt::Key_Backtab: return compare ? backwardsIf(Kind::stepCompareTile, backTab) : CullKeyAction{};
    case Qt::Key_Return:
        if (compare)
            return make(Kind::nextCompareGroup);
        return grid ? modeAction(CullViewMode::loupe) : CullKeyAction{};
    case Qt::Key_Left: return compare ? backwardsIf(Kind::stepCompareTile, true) : moving(Kind::movePrevious, 1);
    case Qt::Key_Right: return compare ? backwardsIf(Kind::stepCompareTile, false) : moving(Kind::moveNext, 1);
    // Outside Compare, Up and Down move five photographs where Left and Right move one.
    case Qt::Key_Up: return compare ? make(Kind::previousCompareGroup) : moving(Kind::movePrevious, 5);
    case Qt::Key_Down: return compare ? make(Kind::nextCompareGroup) : moving(Kind::moveNext, 5);
    case Qt::Key_Escape: return modeAction(CullViewMode::loupe);
    default: return {};
    }
}

// Goes clockwise from topLeft through topRight, bottomRight and bottomLeft, then back to topLeft.
// An unknown name gives bottomLeft, which puts it back into the cycle.
QString nextFocusCorner(const QString &corner)
{
    if (corner == QStringLiteral("topLeft"))
        return QStringLiteral("topRight");
    if (corner == QStringLiteral("topRight"))
        return QStringLiteral("bottomRight");
    if (corner == QStringLiteral("bottomRight"))
        return QStringLiteral("bottomLeft");
    return QStringLiteral("bottomLeft") == corner ? QStringLiteral("topLeft") : QStringLiteral("bottomLeft");
}

} // namespace quillmere
