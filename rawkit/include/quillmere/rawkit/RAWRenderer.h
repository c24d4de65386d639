#pragma once

#include "quillmere/rawkit/RAWKitExport.h"
#include "quillmere/rawkit/RAWRenderError.h"
#include "quillmere/rawkit/RAWRequests.h"
#include "quillmere/rawkit/RAWResourceLimits.h"
#include "quillmere/rawkit/RAWResults.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::rawkit {

// Asked during a render whether the caller has given up; must be safe to
// call from any thread.
using RAWCancellationTest = std::function<bool()>;

class QUILLMERE_RAWKIT_EXPORT RAWFocusRendering {
public:
    virtual ~RAWFocusRendering() = default;
    [[nodiscard]] virtual std::expected<RAWFocusResult, RAWRenderError>
    render(const RAWFocusRequest &request, const RAWCancellationTest &isCancelled = {}) = 0;
};

class QUILLMERE_RAWKIT_EXPORT RAWPreviewRendering {
public:
    virtual ~RAWPreviewRendering() = default;
    [[nodiscard]] virtual std::expected<RAWPreviewResult, RAWRenderError>
    renderPreview(const RAWPreviewRequest &request, const RAWCancellationTest &isCancelled = {}) = 0;
};

// Renders RAW files by running the worker program, one run at a time per
// renderer; never decodes in this process. The render calls block the
// calling thread (run them off the user-interface thread) and may be made
// from several threads at once: later callers wait until the renderer is
// free, and give up as soon as their cancellation test says so.
class QUILLMERE_RAWKIT_EXPORT RAWRenderer final : public RAWFocusRendering, public RAWPreviewRendering {
public:
    // `workerPath` is used as given (absent: every request fails with
    // unavailable). The time-out is clamped to 0.01 to 60 seconds; a
    // non-finite one becomes 60.
    explicit RAWRenderer(std::optional<std::filesystem::path> workerPath,
                         double timeout = RAWResourceLimits::wallSeconds);
    RAWRenderer(const RAWRenderer &) = delete;
    RAWRenderer &operator=(const RAWRenderer &) = delete;
    ~RAWRenderer() override;

    // The process-wide renderer: the worker beside the running executable,
    // 60 seconds.
    static RAWRenderer &shared();

    // "LibRaw " and the version text of the decoder the worker links; every
    // worker header must carry exactly this.
    static const std::string &decoderName();
    // Tag of the focus rendering recipe, for cache keys and diagnostics.
    static const std::string &cacheVersion();

    // The worker beside `executable`, under the worker name of the build
    // configuration; only "QuillmereRAWWorker" and "QuillmereRAWWorkerStore"
    // are accepted, and only an executable file is returned.
    static std::optional<std::filesystem::path> bundledWorker(const std::filesystem::path &executable);
    static std::optional<std::filesystem::path> bundledWorker(const std::filesystem::path &executable,
                                                              std::string_view workerName);

    // The folder of the decoder's licence documents ("ThirdParty" in the
    // library's resources); absent when the resources lack it.
    static std::optional<std::filesystem::path> noticesPath();

    const std::optional<std::filesystem::path> &workerPath() const { return m_workerPath; }
    double timeout() const { return m_timeout; }

    [[nodiscard]] std::expected<RAWFocusResult, RAWRenderError>
    render(const RAWFocusRequest &request, const RAWCancellationTest &isCancelled = {}) override;
    [[nodiscard]] std::expected<RAWPreviewResult, RAWRenderError>
    renderPreview(const RAWPreviewRequest &request, const RAWCancellationTest &isCancelled = {}) override;

private:
    enum class Mode { focus, preview };
    // Who holds the one worker slot; lives in the library only.
    struct Queue;

    [[nodiscard]] std::expected<std::vector<std::uint8_t>, RAWRenderError>
    runWorker(const RAWFocusRequest &request, int longEdge, Mode mode, bool useFileOrientation,
              const RAWCancellationTest &isCancelled);

    const std::optional<std::filesystem::path> m_workerPath;
    const double m_timeout;
    const std::unique_ptr<Queue> m_queue;
};

} // namespace quillmere::rawkit
