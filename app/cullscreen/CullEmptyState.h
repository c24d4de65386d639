#pragma once

#include "catalogue/ValueSets.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace quillmere {

// Which empty state the culling screen shows in place of an empty list, and
// what its button does.
struct CullEmptyState {
    enum class Action { showAllPhotographs, scanStep, generateStep };
    QString message;
    QString button;
    Action action = Action::showAllPhotographs;
    friend bool operator==(const CullEmptyState &, const CullEmptyState &) = default;
};

// A rating filter other than all, or any folder restriction (an empty name
// counts).
bool hasActiveFilters(const RatingFilter &filter, const std::optional<QString> &folderFilter);

// The first rule that holds: active filters, nothing scanned, no previews
// and no run to continue, anything else.
CullEmptyState cullEmptyState(bool activeFilters, std::int64_t totalFound, bool previewCanContinue,
                              std::int64_t previewsDone);

} // namespace quillmere
