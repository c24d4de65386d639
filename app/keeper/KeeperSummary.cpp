/*
 * Turns the engine's state into the texts, numbers and flags that the comparison and the summary
 * card display. Nothing is kept between calls, so a caller has to ask again after the engine
 * changes. Pane content also draws on the controller for previews and on its host for the place of
 * the focus crop, whereas the summary rests on the engine alone and takes its enabled states from
 * the phase.
 */
#include "keeper/KeeperSummary.h"

#include "catalogue/RatingRecord.h"
#include "culling/CullController.h"
#include "culling/CullHost.h"
#include "focus/FocusService.h"

#include <algorithm>
#include <filesystem>

namespace quillmere {

using Phase = KeeperModeEngine::Phase;

QString keeperRoundText(const KeeperModeEngine &engine)
{
    const auto history = static_cast<std::int64_t>(engine.history().size());
    // Comparing a row of photographs takes one pair fewer than there are photographs: 8 selected
    // and 2 decisions in the history give "Round 3 / 7". The lower bound keeps an empty selection
    // from showing -1.
    const std::int64_t total = std::max<std::int64_t>(engine.totalSelected() - 1, 0);
    return QStringLiteral("Round %1 / %2").arg(history + 1).arg(total);
}

QString keeperRemainingText(const KeeperModeEngine &engine)
{
    return QStringLiteral("%1 remaining").arg(engine.queue().size());
}

QString keeperSavedCountText(const KeeperModeEngine &engine)
{
    return QStringLiteral("Saved keepers: %1").arg(engine.savedKeepers().size());
}

std::int64_t keeperStartingRating(const KeeperModeEngine &engine, const ImageRecord &image)
{
    auto found = engine.startingRatings().find(image.id);
    // The fallback carries through to the summary, where a keeper with no recorded rating is
    // listed as going from 0 to 1 star.
    return found != engine.startingRatings().end() ? found->second : 0;
}

KeeperPaneContent keeperPaneContent(const CullController &controller, const KeeperModeEngine &engine,
                                    const std::optional<ImageRecord> &image, bool showCrops)
{
    KeeperPaneContent content;
    if (!image)
        return content;
    // With no preview known the paths stay empty, but the rating and the crop are still filled in.
    if (auto preview = controller.preview(*image))
        content.paths = {preview->fullPreviewPath, preview->comparePreviewPath};
    content.rating = keeperStartingRating(engine, *image);
    const CullHost *host = controller.appState();
    // The host may be null, and either value may be absent even when it is not. The crop needs
    // both, and it is looked up only when crops are wanted.
    const auto root = host ? host->rootPath() : std::nullopt;
    const auto project = host ? host->project() : std::nullopt;
    if (showCrops && root && project) {
        if (auto crop = FocusService::focusCropOnDisk(*root, project->id, *image))
            content.cropFile = crop->string();
    }
    return content;
}

QString keeperRatingChangeText(std::int64_t from)
{
    // Only the new rating is clamped, so a start of 5 reads as 5 to 5 instead of 5 to 6.
    return QStringLiteral("%1\u2605 \u2192 %2\u2605").arg(from).arg(RatingRecord::clampedStars(from + 1));
}

KeeperSummary keeperSummary(const KeeperModeEngine &engine)
{
    const Phase phase = engine.phase();
    // Fetched once, so that the count, the list and the apply flag below all describe the same
    // keepers.
    const std::vector<ImageRecord> keepers = engine.finalKeepers();
    KeeperSummary summary;
    summary.reviewed = engine.totalSelected();
    summary.comparisons = engine.comparisonsMade();
    summary.keepers = static_cast<std::int64_t>(keepers.size());
    // Everything reviewed that did not end as a keeper: 12 reviewed with 3 keepers leaves 9. The
    // bound keeps the figure from going negative.
    summary.unchanged = std::max<std::int64_t>(engine.totalSelected() - summary.keepers, 0);

    const std::int64_t excluded = engine.excluded5StarCount();
    summary.showsExcludedNote = excluded >= 1;
    // The text is built even for a count of 0; showsExcludedNote decides whether it is to be seen.
    summary.excludedNote = QStringLiteral("%1 excluded 5\u2605 image%2 were not part of this session.")
                               .arg(excluded)
                               .arg(excluded == 1 ? QString() : QStringLiteral("s"));

    for (const ImageRecord &keeper : keepers)
        summary.promotions.push_back(
            {QString::fromStdString(keeper.filename), keeperRatingChangeText(keeperStartingRating(engine, keeper))});

    // Shown and enabled are separate: with a history, undo stays in place while applying but is
    // disabled.
    summary.showsUndo = !engine.history().empty();
    summary.undoEnabled = phase == Phase::completed;
    summary.cancelEnabled = phase == Phase::completed;
    // Undo, cancel and apply are all off outside the completed phase, so during the write the card
    // offers neither a second batch nor a way back. Apply also needs at least one keeper, as the
    // batch would otherwise be empty.
    summary.applyEnabled = phase == Phase::completed && !keepers.empty();
    summary.applyText = phase == Phase::applying ? QStringLiteral("Applying\u2026")
        : phase == Phase::applied                ? QStringLiteral("Applied")
                                                 : QStringLiteral("Apply Promotions");
    summary.applying = phase == Phase::applying;
    return summary;
}

} // namespace quillmere
