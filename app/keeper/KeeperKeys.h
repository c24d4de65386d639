#pragma once

#include "keeper/KeeperModeEngine.h"

#include <QString>
#include <Qt>

namespace quillmere {

// What a key does on the Keeper Mode screen, by the session's phase.
enum class KeeperKeyCommand {
    none,
    undo,
    keepLeft,
    keepRight,
    saveKeeper,
    finish,
    cancel,
    toggleFocusCrops,
    toggleZoom,
    apply,
};

// The command of one key-down: the key, its modifiers and the text it
// types. A key with Ctrl, Meta or Alt does nothing, except Ctrl+Z (undo);
// letters count in either case.
KeeperKeyCommand keeperKeyCommand(KeeperModeEngine::Phase phase, int key, Qt::KeyboardModifiers modifiers,
                                  const QString &text);

} // namespace quillmere
