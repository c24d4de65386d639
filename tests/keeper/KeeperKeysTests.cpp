// The Keeper Mode screen's keys, phase by phase: what each key-down asks of
// the engine, and which keys the screen leaves to others.

#include "keeper/KeeperKeys.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using Phase = KeeperModeEngine::Phase;
using Command = KeeperKeyCommand;

// One key-down with the command it must give. The phase is part of the case because one key
// changes its meaning with it: Return finishes while comparing, applies in the summary and does
// nothing in phase idle. The text pointers refer to string literals, so they stay valid for the
// whole table.
struct KeyCase {
    Phase phase;
    int key;
    Qt::KeyboardModifiers modifiers;
    const char *text;
    Command command;
};

TEST(KeeperKeysTest, EachKeyByPhase)
{
    const Qt::KeyboardModifiers none = Qt::NoModifier;
    // Left, A and Shift+A must agree, so neither the arrow nor the letter's case matters. The
    // keypad modifier must not block Enter, while Ctrl, Meta and Alt turn plain keys off. Delete,
    // Backspace and Ctrl+Z share one command, and adding Shift to Ctrl+Z takes it away again. In
    // phase applying even Escape gives nothing, so no key can cancel a write that is under way.
    const KeyCase cases[] = {
        // Comparing.
        {Phase::active, Qt::Key_Left, none, "", Command::keepLeft},
        {Phase::active, Qt::Key_Right, none, "", Command::keepRight},
        {Phase::active, Qt::Key_A, none, "a", Command::keepLeft},
        {Phase::active, Qt::Key_A, Qt::ShiftModifier, "A", Command::keepLeft},
        {Phase::active, Qt::Key_D, none, "d", Command::keepRight},
        {Phase::active, Qt::Key_K, none, "k", Command::saveKeeper},
        {Phase::active, Qt::Key_F, none, "f", Command::toggleFocusCrops},
        {Phase::active, Qt::Key_Z, none, "z", Command::toggleZoom},
        {Phase::active, Qt::Key_Return, none, "\r", Command::finish},
        {Phase::active, Qt::Key_Enter, Qt::KeypadModifier, "\r", Command::finish},
        {Phase::active, Qt::Key_Escape, none, "", Command::cancel},
        {Phase::active, Qt::Key_Backspace, none, "", Command::undo},
        {Phase::active, Qt::Key_Delete, none, "", Command::undo},
        {Phase::active, Qt::Key_Z, Qt::ControlModifier, "\x1a", Command::undo},
        {Phase::active, Qt::Key_Space, none, " ", Command::none},
        {Phase::active, Qt::Key_X, none, "x", Command::none},
        // Ctrl, Meta and Alt belong to the menus, but for Ctrl+Z.
        {Phase::active, Qt::Key_A, Qt::ControlModifier, "\x01", Command::none},
        {Phase::active, Qt::Key_Left, Qt::AltModifier, "", Command::none},
        {Phase::active, Qt::Key_K, Qt::MetaModifier, "k", Command::none},
        {Phase::active, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, "\x1a", Command::none},
        // The summary.
        {Phase::completed, Qt::Key_Return, none, "\r", Command::apply},
        {Phase::completed, Qt::Key_Escape, none, "", Command::cancel},
        {Phase::completed, Qt::Key_Backspace, none, "", Command::undo},
        {Phase::completed, Qt::Key_Z, Qt::ControlModifier, "\x1a", Command::undo},
        {Phase::completed, Qt::Key_Left, none, "", Command::none},
        {Phase::completed, Qt::Key_K, none, "k", Command::none},
        // Nothing to decide.
        {Phase::idle, Qt::Key_Return, none, "\r", Command::none},
        {Phase::applying, Qt::Key_Escape, none, "", Command::none},
        {Phase::applying, Qt::Key_Z, Qt::ControlModifier, "\x1a", Command::none},
        {Phase::applied, Qt::Key_Left, none, "", Command::none},
    };
    // An expectation that does not stop the test lets the remaining rows run after a mismatch. The
    // assertion's own output looks the same for every row, so the message adds phase, key and
    // modifiers to tell which one failed.
    for (const KeyCase &c : cases)
        EXPECT_EQ(keeperKeyCommand(c.phase, c.key, c.modifiers, QString::fromLatin1(c.text)), c.command)
            << "phase " << int(c.phase) << ", key " << c.key << ", modifiers " << int(c.modifiers);
}

} // namespace
} // namespace quillmere
