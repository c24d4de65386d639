/*
 * Turns one key press into a command from its arguments alone: key chords are thrown out first,
 * then the phase decides which keys count, so that one key can mean different things before and
 * after the duel ends.
 */
#include "keeper/KeeperKeys.h"

namespace quillmere {

KeeperKeyCommand keeperKeyCommand(KeeperModeEngine::Phase phase, int key, Qt::KeyboardModifiers modifiers,
                                  const QString &text)
{
    using Phase = KeeperModeEngine::Phase;
    using Command = KeeperKeyCommand;
    // Drops other modifier flags, such as Qt's keypad one, so that they cannot upset the exact
    // comparison for Ctrl+Z. Ctrl+Shift+Z does not match and gives none.
    modifiers &= Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier | Qt::ShiftModifier;
    const bool commandZ = key == Qt::Key_Z && modifiers == Qt::ControlModifier;
    if ((modifiers & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier)) && !commandZ)
        return Command::none;
    // Letters are matched by the text typed, so they follow the keyboard layout; arrows, Return
    // and Escape go by key code.
    const QString letter = text.toLower();
    const bool isReturn = key == Qt::Key_Return || key == Qt::Key_Enter;
    const bool isDelete = key == Qt::Key_Backspace || key == Qt::Key_Delete;

    switch (phase) {
    case Phase::active:
        if (isDelete || commandZ)
            return Command::undo;
        if (key == Qt::Key_Left)
            return Command::keepLeft;
        if (key == Qt::Key_Right)
            return Command::keepRight;
        if (isReturn)
            return Command::finish;
        if (key == Qt::Key_Escape)
            return Command::cancel;
        if (letter == QLatin1String("a"))
            return Command::keepLeft;
        if (letter == QLatin1String("d"))
            return Command::keepRight;
        if (letter == QLatin1String("k"))
            return Command::saveKeeper;
        if (letter == QLatin1String("f"))
            return Command::toggleFocusCrops;
        if (letter == QLatin1String("z"))
            return Command::toggleZoom;
        return Command::none;
    // Return, which ended the duel in phase active, now applies the promotions; letters do nothing
    // here.
    case Phase::completed:
        if (isReturn)
            return Command::apply;
        if (key == Qt::Key_Escape)
            return Command::cancel;
        if (isDelete || commandZ)
            return Command::undo;
        return Command::none;
    case Phase::idle:
    case Phase::applying:
    case Phase::applied: return Command::none;
    }
    return Command::none;
}

} // namespace quillmere
