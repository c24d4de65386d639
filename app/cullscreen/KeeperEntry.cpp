/*
 * Decides whether a selection can enter Keeper Mode and words what the screen says about it. The
 * preflight filters the selection by rating and returns a decision, whose sheet value then feeds
 * the functions that build the sheet's lines. Those functions keep no state, and an empty string
 * from them means the line is left out. The toast is built separately, from the ratings the
 * promoted photographs had before.
 */
#include "cullscreen/KeeperEntry.h"

#include <set>

namespace quillmere {

KeeperPreflightDecision keeperPreflight(const std::vector<ImageRecord> &selected,
                                        const std::function<std::int64_t(const ImageRecord &)> &ratingOf)
{
    KeeperPreflightDecision decision;
    if (selected.empty())
        return decision;
    // Input order is kept, and five-star photographs drop out because they have no star left to
    // gain.
    for (const ImageRecord &image : selected)
        if (ratingOf(image) <= 4)
            decision.eligible.push_back(image);
    const auto selectedCount = std::int64_t(selected.size());
    const auto eligibleCount = std::int64_t(decision.eligible.size());
    if (eligibleCount < 2) {
        decision.kind = KeeperPreflightDecision::Kind::sheet;
        decision.sheet = KeeperNotEnough{selectedCount, eligibleCount};
        // The sheet carries the counts, so the list goes: a caller can't start from a single
        // leftover photograph.
        decision.eligible.clear();
        return decision;
    }
    const std::int64_t excluded = selectedCount - eligibleCount;
    // Both conditions must hold: 30 eligible with none excluded start at once, while 31 eligible,
    // or 5 eligible with 1 excluded, ask first.
    if (decision.eligible.size() <= keeperComparisonsWithoutAsking && excluded == 0) {
        decision.kind = KeeperPreflightDecision::Kind::start;
        return decision;
    }
    decision.kind = KeeperPreflightDecision::Kind::sheet;
    decision.sheet = KeeperConfirm{decision.eligible, excluded};
    return decision;
}

QString keeperButtonLabel(std::size_t selectedCount)
{
    if (selectedCount < 2)
        return QStringLiteral("Keeper Mode");
    return QStringLiteral("Compare %1 selected").arg(selectedCount);
}

QString keeperSelectionGuideMessage(std::size_t selectedCount)
{
    if (selectedCount < 2)
        return QStringLiteral(
            "Select at least two photos to compare. Ctrl-click to add photos; Shift-click to select a "
            "range.");
    return QStringLiteral("%1 selected. Choose Compare selected above or press C. Ratings won't change until you "
                          "apply the summary.")
        .arg(selectedCount);
}

QString keeperNotEnoughDetail(const KeeperNotEnough &sheet)
{
    // Also empty when nothing was excluded, since "0 already at 5★" would explain nothing. With 5
    // selected and 1 eligible it reads "5 selected; 4 already at 5★."
    if (sheet.selectedCount <= 0 || sheet.eligible >= sheet.selectedCount)
        return {};
    return QStringLiteral("%1 selected; %2 already at 5★.")
        .arg(sheet.selectedCount)
        .arg(sheet.selectedCount - sheet.eligible);
}

QString keeperExclusionLine(const KeeperConfirm &sheet)
{
    if (sheet.excluded5Star < 1)
        return {};
    return QStringLiteral("%1 selected image%2 already 5★ and will be excluded — Keeper Mode promotes by +1★.")
        .arg(sheet.excluded5Star)
        .arg(sheet.excluded5Star == 1 ? QStringLiteral(" is") : QStringLiteral("s are"));
}

QString keeperCostNote(const KeeperConfirm &sheet)
{
    const auto count = std::int64_t(sheet.eligible.size());
    if (count <= std::int64_t(keeperComparisonsWithoutAsking))
        return {};
    // Each comparison can drop one photograph, so 31 eligible give at most 30.
    return QStringLiteral("%1 eligible images selected. Up to %2 comparisons may be needed — Keeper Mode works best "
                          "with smaller related groups.")
        .arg(count)
        .arg(count - 1);
}

QString keeperConfirmQuestion(const KeeperConfirm &sheet)
{
    return QStringLiteral("Continue with %1 eligible images?").arg(sheet.eligible.size());
}

std::optional<PromotionToast> promotionToast(const std::vector<std::int64_t> &oldRatings)
{
    if (oldRatings.empty())
        return std::nullopt;
    const std::size_t n = oldRatings.size();
    const QString noun = n == 1 ? QStringLiteral("keeper") : QStringLiteral("keepers");
    const std::set<std::int64_t> distinct(oldRatings.begin(), oldRatings.end());
    QString message;
    // A shared starting rating lets the message name the result: {2, 2, 2} gives "3 keepers
    // promoted to 3★", while {2, 3} gives "2 keepers promoted by +1★". The result stays within 1
    // to 5.
    if (distinct.size() == 1) {
        const std::int64_t r0 = *distinct.begin();
        const std::int64_t r = r0 < 1 ? 1 : (r0 < 5 ? r0 + 1 : 5);
        message = QStringLiteral("%1 %2 promoted to %3★").arg(n).arg(noun).arg(r);
    } else {
        message = QStringLiteral("%1 %2 promoted by +1★").arg(n).arg(noun);
    }
    // The fresh id tells two toasts with the same message apart.
    return PromotionToast{QUuid::createUuid(), message};
}

} // namespace quillmere
