#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/ImageRecord.h"
#include "files/ProjectServiceError.h"
#include "files/SourceFileIdentity.h"
#include "focus/OriginalGoneError.h"
#include "platform/PosixError.h"

#include <quillmere/rawkit/RAWDiagnosticEvent.h>
#include <quillmere/rawkit/RAWRenderError.h>
#include <quillmere/rawkit/RAWRequests.h>
#include <quillmere/rawkit/RAWResults.h>

#include <QString>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quillmere {

class CancelToken;
class ShootRoot;

// Why native RAW focus detail could not be shown: the renderer's refusal or
// failure (its cancelled case stands for every cancellation), a path check,
// a system file error, a source file that changed while it was read, or the
// catalogue's error; each passed on as it came, except that a photograph
// whose file is gone says so.
using RAWFocusDetailError = std::variant<rawkit::RAWRenderError, ProjectServiceError, PosixError, FileReadError,
                                         AppDatabaseError, OriginalGoneError>;

QString message(const RAWFocusDetailError &error);
bool isCancellation(const RAWFocusDetailError &error);
// The failure's kind and number as the diagnostics log reports them.
std::pair<std::string, std::int64_t> errorDomainAndCode(const RAWFocusDetailError &error);

// The diagnostics log of one RAW inspection attempt, as the focus detail
// uses it; the inspector's session implements it. Writers take lock() around
// each record and write nothing once the log is finished.
class RAWDiagnosticsLog {
public:
    virtual ~RAWDiagnosticsLog() = default;
    virtual std::mutex &lock() = 0;
    // Read under lock().
    virtual bool finished() const = 0;
    // Once, before the attempt: opens the log below the shoot.
    virtual void start(const std::filesystem::path &root) = 0;
    // The caller holds lock(); unforced events obey the log's own limits.
    virtual void record(const rawkit::RAWDiagnosticEvent &event, bool forced) = 0;
    // Once, after the attempt: its error, or none on success.
    virtual void finish(const std::optional<RAWFocusDetailError> &error) = 0;
};

// Sends one event into the log unless it is finished.
void sendDiagnosticEvent(RAWDiagnosticsLog &log, const rawkit::RAWDiagnosticEvent &event);

// The verified on-disk cache of native RAW focus crops:
// <root>/.Quillmere/previews/focus-crops/raw/<key>.qmrawfocus, where the key
// digests everything that affects the pixels, so a file is only ever read
// back for exactly the inputs it was rendered from. A file holds the
// renderer's own encoding of the crop and is read back only through its
// validating decoder.
namespace RAWFocusCache {

inline constexpr std::string_view fileExtension = "qmrawfocus";
// The renderer's output cap: a 2048 x 2048 crop and its header.
inline constexpr std::size_t byteCap = rawkit::RAWFocusResult::byteCap;

// Relative to the shoot folder.
std::filesystem::path folder();
std::filesystem::path folderPath(const std::filesystem::path &root);

// What names one cached crop.
struct Key {
    std::string cacheVersion;
    std::string projectId;
    std::string imageID;
    std::string relativePath;
    SourceFileIdentity identity;
    int orientation = 1;
    int cropEdge = 0;
    std::optional<rawkit::RAWRect> region;
};

// The compact JSON array of the key's thirteen texts (a "/" written as "\/").
std::string keyDocument(const Key &key);
// A double as its shortest round-trip text, with ".0" when it is integral.
std::string doubleText(double value);
std::filesystem::path filePath(const std::filesystem::path &root, const Key &key);

// Inside the shoot and inside the focus-crop folder, with no link on the way
// below either; the path checks' refusal as it came.
[[nodiscard]] std::expected<void, ProjectServiceError> checkLocation(const std::filesystem::path &file,
                                                                     const std::filesystem::path &root);

// The cached crop, or none for a miss (absent, not a regular file, too
// large, grown while read, or not decodable). Never repairs or deletes.
[[nodiscard]] std::expected<std::optional<rawkit::RAWFocusResult>, RAWFocusDetailError>
read(const ShootRoot &shoot, const std::filesystem::path &file);

// Stores a freshly rendered crop through a hidden stage file beside it that
// is renamed into place; the stage file is gone on every path. isStale is
// asked before anything is made and again before the file is published;
// answering true fails with the cancelled error and publishes nothing.
[[nodiscard]] std::expected<void, RAWFocusDetailError> write(const rawkit::RAWFocusResult &crop, const ShootRoot &shoot,
                                                             const std::filesystem::path &file,
                                                             const std::function<bool()> &isStale);

} // namespace RAWFocusCache

} // namespace quillmere
