#pragma once

// What a preview run must make, and the driver that works through it: at
// most two photographs in flight, honouring pause and cancel, with
// throttled progress.

#include "catalogue/AppDatabase.h"
#include "catalogue/AppDatabaseError.h"
#include "files/CancelToken.h"
#include "files/ShootRoot.h"
#include "previews/PreviewHost.h"
#include "previews/PreviewRunContext.h"
#include "previews/PreviewWorkRecords.h"

#include <QString>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillmere {

namespace PreviewPlan {

using PlanError = std::variant<PreviewProcessingError, AppDatabaseError>;
// The photographs that need tiers. The catalogue is read in one read;
// existing preview files are checked after it, so the writer is never
// held while files are decoded.
[[nodiscard]] std::expected<PreviewWorkPlan, PlanError>
makeWorkPlan(AppDatabase &database, const std::string &projectID, const CancelToken &cancelToken,
             const std::filesystem::path &fullFolder, const ShootRoot &root, const std::filesystem::path &compareFolder,
             bool nativeEnabled, const std::filesystem::path &nativeFolder);
// Whether a tier recorded as `status` at `path` has a usable file.
bool tierIsUsable(const std::optional<std::string> &status, const std::optional<std::string> &path,
                  const std::filesystem::path &tierFolder, const ShootRoot &root);

using ProgressSink = std::function<void(int done, int failed, int total, const QString &currentFile, double rate)>;
// Processes the items `width` at a time, honouring pause and cancel, and
// returns the counts. `report` receives throttled progress (at most every
// 0.05 s, plus the last item), from the driver's thread.
PreviewCounts processPlan(const std::vector<PreviewWorkItem> &items, const PreviewRunContext &context, int width,
                          std::chrono::steady_clock::time_point processingStart, PreviewProgressReporter *reporter,
                          const ProgressSink &report);
// What the driver does with one started item; `jobCancelled` is the
// driver's own stop. Called on the driver's item threads.
using ItemWork = std::function<PreviewOutcome(const PreviewWorkItem &item, const std::function<bool()> &jobCancelled)>;
// The driver of processPlan with each item's work given. At most `width`
// (1 or 2) items are in flight, on that many threads of its own, started
// once for the run; with fewer threads to be had it runs fewer at once,
// with none it runs the items on the calling thread. Never throws.
PreviewCounts drivePlan(const std::vector<PreviewWorkItem> &items, const CancelToken &cancelToken, int width,
                        std::chrono::steady_clock::time_point processingStart, PreviewProgressReporter *reporter,
                        const ProgressSink &report, const ItemWork &work);
// What one started item does: the pause wait, the cancel check, then the
// photograph. `jobCancelled` is the driver's own stop.
PreviewOutcome itemTask(const PreviewWorkItem &item, const PreviewRunContext &context,
                        const std::function<bool()> &jobCancelled);

} // namespace PreviewPlan

} // namespace quillmere
