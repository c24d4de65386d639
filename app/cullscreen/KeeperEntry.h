#pragma once

#include "catalogue/ImageRecord.h"

#include <QString>
#include <QUuid>

#include <cstddef>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace quillmere {

// Fewer than two of the selected photographs can still gain a star.
struct KeeperNotEnough {
    std::int64_t selectedCount = 0;
    std::int64_t eligible = 0;
    friend bool operator==(const KeeperNotEnough &, const KeeperNotEnough &) = default;
};

// The photographs that will be compared, in display order, and how many
// selected ones were left out for already having five stars.
struct KeeperConfirm {
    std::vector<ImageRecord> eligible;
    std::int64_t excluded5Star = 0;
    friend bool operator==(const KeeperConfirm &, const KeeperConfirm &) = default;
};

// What the preflight sheet shows; two values of one case are the same sheet.
using KeeperPreflight = std::variant<KeeperNotEnough, KeeperConfirm>;

// The preflight's verdict on a selection: nothing (empty selection), start
// at once (the eligible list, none excluded), or a sheet.
struct KeeperPreflightDecision {
    enum class Kind { nothing, start, sheet };
    Kind kind = Kind::nothing;
    std::vector<ImageRecord> eligible;
    std::optional<KeeperPreflight> sheet;
};

// Keeps the selected photographs (in display order) rated four stars or
// fewer. Up to this many start without asking.
inline constexpr std::size_t keeperComparisonsWithoutAsking = 30;
KeeperPreflightDecision keeperPreflight(const std::vector<ImageRecord> &selected,
                                        const std::function<std::int64_t(const ImageRecord &)> &ratingOf);

// Texts of the entry road.
QString keeperButtonLabel(std::size_t selectedCount);
QString keeperSelectionGuideMessage(std::size_t selectedCount);
// The detail line of the not-enough sheet; empty when it is not shown.
QString keeperNotEnoughDetail(const KeeperNotEnough &sheet);
// The confirm sheet's exclusion line and cost note (empty when not shown)
// and its question.
QString keeperExclusionLine(const KeeperConfirm &sheet);
QString keeperCostNote(const KeeperConfirm &sheet);
QString keeperConfirmQuestion(const KeeperConfirm &sheet);

// The banner after applied promotions.
struct PromotionToast {
    QUuid id;
    QString message;
    friend bool operator==(const PromotionToast &, const PromotionToast &) = default;
};

// The toast for promotions given by the ratings they started from (0 to 5);
// none for no promotions.
std::optional<PromotionToast> promotionToast(const std::vector<std::int64_t> &oldRatings);

} // namespace quillmere
