#pragma once

// What the Keeper Mode screen shows of the engine's state: the counters of
// the comparison and the summary card before the promotions are applied.
// Plain values, no widgets.

#include "keeper/KeeperModeEngine.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

class CullController;

// "Round 3 / 7": decisions taken so far plus one, of the pairs to compare.
QString keeperRoundText(const KeeperModeEngine &engine);
// "4 remaining": contenders still in the queue.
QString keeperRemainingText(const KeeperModeEngine &engine);
// "Saved keepers: 2".
QString keeperSavedCountText(const KeeperModeEngine &engine);
// The rating the photograph had when the session started; 0 when unknown.
std::int64_t keeperStartingRating(const KeeperModeEngine &engine, const ImageRecord &image);
// One promotion as the summary lists it: "2★ → 3★" (five stays five).
QString keeperRatingChangeText(std::int64_t from);

// What one pane shows of its photograph: the previews to draw (the full one
// first), the rating it started the session with and, when crops are shown
// and one is cached, the focus crop file.
struct KeeperPaneContent {
    std::vector<std::optional<std::string>> paths;
    std::int64_t rating = 0;
    std::optional<std::string> cropFile;
    bool operator==(const KeeperPaneContent &) const = default;
};
KeeperPaneContent keeperPaneContent(const CullController &controller, const KeeperModeEngine &engine,
                                    const std::optional<ImageRecord> &image, bool showCrops);

struct KeeperSummary {
    struct Promotion {
        QString filename;
        QString change;
        friend bool operator==(const Promotion &, const Promotion &) = default;
    };

    std::int64_t reviewed = 0;
    std::int64_t comparisons = 0;
    std::int64_t keepers = 0;
    std::int64_t unchanged = 0;
    // The note on five-star photographs left out, shown only for one or more.
    QString excludedNote;
    bool showsExcludedNote = false;
    // The final keepers in order, each with its change.
    std::vector<Promotion> promotions;
    bool showsUndo = false;
    bool undoEnabled = false;
    bool cancelEnabled = false;
    bool applyEnabled = false;
    QString applyText;
    bool applying = false;
};

KeeperSummary keeperSummary(const KeeperModeEngine &engine);

} // namespace quillmere
