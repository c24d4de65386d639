#pragma once

// Generates the JPEG preview tiers of the open shoot: the screen ("full")
// tier, the compare tier and, when the project asks for it, the native tier.
// A run plans what is missing or unusable, processes one or two photographs
// at a time, writes every tier through a verified stage file, records each
// photograph in the catalogue and in the run's log, and publishes its
// progress on the application state. A run keeps what it finished, so an
// interrupted run is resumed by starting another.

#include "catalogue/AppDatabase.h"
#include "catalogue/AppDatabaseError.h"
#include "catalogue/CatalogueConnection.h"
#include "catalogue/CatalogueWorkGate.h"
#include "catalogue/ImageRecord.h"
#include "catalogue/ProjectRecord.h"
#include "files/CancelToken.h"
#include "files/ShootRoot.h"
#include "files/SourceFileIdentity.h"
#include "imaging/ImageMetadata.h"
#include "imaging/ImageSource.h"
#include "previews/PowerAssertion.h"
#include "previews/PreviewHost.h"
#include "previews/PreviewPause.h"
#include "previews/PreviewRAWFallback.h"
#include "previews/PreviewRunLogger.h"
#include "previews/PreviewWorkRecords.h"

#include <QFuture>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace quillmere {

// The bridge to the RAW renderer a run hands to every photograph: source
// file, its descriptor opened through the run's root (the caller's), long
// edge, a known orientation, the run's cancel token and a log callback;
// blocking, callable from any thread.
using RAWPreviewRender = std::function<std::expected<PreviewRAWFallback::Output, rawkit::RAWRenderError>(
    const std::filesystem::path &sourcePath, int sourceDescriptor, int longEdge, std::optional<int> orientation,
    const CancelToken &cancelToken, const PreviewRAWFallback::LogCallback &log)>;

// What every work item of one run shares.
struct PreviewRunContext {
    std::string projectID;
    // The shoot as the path checks see it, and as every file of the run is
    // reached: through the root's descriptor, opened once when the run starts.
    std::filesystem::path root;
    std::shared_ptr<const ShootRoot> shootRoot;
    std::filesystem::path fullFolder;
    std::filesystem::path compareFolder;
    std::filesystem::path nativeFolder;
    int fullEdge = PreviewDefaults::fullLongEdge;
    int compareEdge = PreviewDefaults::compareLongEdge;
    std::int64_t nativeSetting = 0;         // as stored: 0 or less off, 1 the source's size, else an edge
    int quality = PreviewDefaults::quality; // 1 to 100
    std::shared_ptr<AppDatabase> database;
    std::shared_ptr<CancelToken> cancelToken;
    std::shared_ptr<PreviewPause> pause;
    std::shared_ptr<PreviewRunLogger> logger; // none when the run could not make one
    RAWPreviewRender rawRender;               // none when no RAW renderer is available
    // Told the path of every tier file the run has put in place; any thread.
    std::function<void(const std::string &)> invalidateCachedImage;
};

class PreviewService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(bool paused READ paused NOTIFY pausedChanged)

public:
    static constexpr char preventSleepKey[] = "preventSleepDuringPreview";

    explicit PreviewService(RAWPreviewRender rawPreviewRender = {}, QObject *parent = nullptr);
    // With a chosen keep-awake backend.
    PreviewService(RAWPreviewRender rawPreviewRender, PowerAssertion::Backend powerBackend, QObject *parent = nullptr);
    ~PreviewService() override;

    // The RAW preview fallback on the shared renderer: what the application
    // state creates the service with.
    static RAWPreviewRender sharedRendererFallback();

    bool isRunning() const { return m_isRunning; }
    bool paused() const { return m_paused; }
    // Whether the pause holds the run now: no photograph is being worked on
    // and one waits to start, so nothing more is made until it is lifted.
    bool pauseHasTakenHold() const { return m_pause->hasTakenHold(); }
    // The stored preference, default true; read once at the start of a run.
    bool preventSleep() const;
    const PowerAssertion &powerAssertion() const { return m_powerAssertion; }
    const RAWPreviewRender &rawPreviewRender() const { return m_rawPreviewRender; }

    // Starts a run for the open shoot, unless one of the start conditions
    // refuses it (silently). Main thread. The future finishes when the run has
    // ended (at once for a refused start); every outcome is published in the
    // host's progress record.
    QFuture<void> generatePreviews(const ProjectRecord &project, const std::filesystem::path &root,
                                   std::shared_ptr<AppDatabase> database, PreviewHost &host);

    // Stops the current run; does not wait. Also ends a pause.
    void cancel();
    // Pause when running, resume when paused; nothing without a run.
    void togglePause();
    // cancel(), then waits (keeping the main thread's events flowing) until
    // the run has ended.
    void cancelAndWait();

    // ---- Work plan and driver -------------------------------------------
    using PlanError = std::variant<PreviewProcessingError, AppDatabaseError>;
    // The photographs that need tiers. The catalogue is read in one read;
    // existing preview files are checked after it, so the writer is never
    // held while files are decoded.
    [[nodiscard]] static std::expected<PreviewWorkPlan, PlanError>
    makeWorkPlan(AppDatabase &database, const std::string &projectID, const CancelToken &cancelToken,
                 const std::filesystem::path &fullFolder, const ShootRoot &root,
                 const std::filesystem::path &compareFolder, bool nativeEnabled,
                 const std::filesystem::path &nativeFolder);
    // Whether a tier recorded as `status` at `path` has a usable file.
    static bool tierIsUsable(const std::optional<std::string> &status, const std::optional<std::string> &path,
                             const std::filesystem::path &tierFolder, const ShootRoot &root);

    using ProgressSink = std::function<void(int done, int failed, int total, const QString &currentFile, double rate)>;
    // Processes the items `width` at a time, honouring pause and cancel, and
    // returns the counts. `report` receives throttled progress (at most every
    // 0.05 s, plus the last item), from the driver's thread.
    static PreviewCounts processPlan(const std::vector<PreviewWorkItem> &items, const PreviewRunContext &context,
                                     int width, std::chrono::steady_clock::time_point processingStart,
                                     PreviewProgressReporter *reporter, const ProgressSink &report);
    // What the driver does with one started item; `jobCancelled` is the
    // driver's own stop. Called on the driver's item threads.
    using ItemWork =
        std::function<PreviewOutcome(const PreviewWorkItem &item, const std::function<bool()> &jobCancelled)>;
    // The driver of processPlan with each item's work given. At most `width`
    // (1 or 2) items are in flight, on that many threads of its own, started
    // once for the run; with fewer threads to be had it runs fewer at once,
    // with none it runs the items on the calling thread. Never throws.
    static PreviewCounts drivePlan(const std::vector<PreviewWorkItem> &items, const CancelToken &cancelToken, int width,
                                   std::chrono::steady_clock::time_point processingStart,
                                   PreviewProgressReporter *reporter, const ProgressSink &report, const ItemWork &work);
    // What one started item does: the pause wait, the cancel check, then the
    // photograph. `jobCancelled` is the driver's own stop.
    static PreviewOutcome itemTask(const PreviewWorkItem &item, const PreviewRunContext &context,
                                   const std::function<bool()> &jobCancelled);

    // ---- One photograph -------------------------------------------------
    static PreviewOutcome processImage(const PreviewWorkItem &item, const PreviewRunContext &context);

    // ---- Source selection -----------------------------------------------
    struct SourceSelection {
        bool cancelled = false;
        std::optional<DecodedPreviewSource> best;
        std::optional<QString> rawFailure;
    };
    static SourceSelection selectPreviewSource(const PreviewWorkItem &item, const std::filesystem::path &sourcePath,
                                               const std::optional<std::filesystem::path> &companionPath, bool isJPEG,
                                               const SourceFileIdentity &sourceIdentity,
                                               const PreviewRunContext &context);
    // The native tier's edge for a summary, and the largest edge a photograph
    // needs with it.
    static int nativeEdgeFor(const ImageMetadataSummary &summary, std::int64_t nativeSetting);
    static int largestNeededEdge(const PreviewWorkItem &item, int fullEdge, int compareEdge, int nativeEdge);

    // ---- Source decoding ------------------------------------------------
    struct DecodeCandidate {
        std::filesystem::path url;
        QString kind;
        friend bool operator==(const DecodeCandidate &, const DecodeCandidate &) = default;
    };
    static std::vector<DecodeCandidate> decodeCandidates(const std::optional<std::filesystem::path> &companion,
                                                         const std::filesystem::path &source, bool sourceIsJPEG);
    using ImageProducer = std::function<std::optional<QImage>()>;
    static std::optional<QImage> decodePreviewImage(bool sourceIsJPEG, const std::optional<ImageSource> &imageSource,
                                                    int maxPixelSize, const ImageProducer &fallback);
    // The embedded-JPEG fallback of one candidate: it remembers, in `slot`,
    // the picture it last produced.
    static ImageProducer embeddedPreviewFallback(std::shared_ptr<std::optional<QImage>> slot, const ShootRoot &root,
                                                 std::filesystem::path url, int maxPixelSize,
                                                 std::optional<int> orientation, const CancelToken &cancelToken);
    // The RAW renderer's text lines as "raw_preview_stage" entries.
    static PreviewRAWFallback::LogCallback logRAWStage(std::shared_ptr<PreviewRunLogger> logger, ImageRecord image);

    // ---- Tier files and catalogue writes --------------------------------
    static bool sourceUnchanged(const std::filesystem::path &file, const SourceFileIdentity &expected,
                                const ShootRoot &root);
    // `photograph` is the file name its failures are told by (the stage
    // file's name means nothing to anyone); the destination's when empty.
    static bool writeTier(bool needed, const QImage &picture, int edge, const std::filesystem::path &destination,
                          const std::filesystem::path &tierFolder, const ShootRoot &root, int quality,
                          const QString &tierLabel, const CancelToken &cancelToken, QStringList &messages,
                          const QString &photograph = {});
    // ".<destination name>.<UUID>.stage" beside the destination.
    static std::filesystem::path stageFilePath(const std::filesystem::path &destination);
    static void removeStageFile(const ShootRoot &root, const std::filesystem::path &stage);
    // Removes, from the full, compare, focus-crops and native folders, the
    // plain files named as an interrupted tier write leaves them: stage files
    // and the JPEG writer's temporaries of them. Nothing else is touched; a
    // link so named is left. For the start of a run, which holds the session
    // lock, so no other run can own them.
    static void removeLeftoverStageFiles(const ShootRoot &root);

    struct TierResult {
        bool succeeded = false;
        std::filesystem::path destination;
    };
    using SaveError = std::variant<PreviewProcessingError, AppDatabaseError>;
    [[nodiscard]] static std::expected<void, AppDatabaseError> markQueued(CatalogueConnection &db,
                                                                          const PreviewWorkItem &item);
    [[nodiscard]] static std::expected<void, SaveError>
    saveOutcome(CatalogueConnection &db, const CancelToken &cancelToken, const PreviewWorkItem &item,
                const std::string &projectID, const TierResult &full, const TierResult &compare,
                const TierResult &native, const QStringList &messages, const ImageMetadataSummary &summary);
    [[nodiscard]] static std::expected<void, AppDatabaseError>
    saveImageFailure(CatalogueConnection &db, const PreviewWorkItem &item, const QString &message);
    [[nodiscard]] static std::expected<void, AppDatabaseError> resetProcessing(CatalogueConnection &db,
                                                                               const PreviewWorkItem &item);
    // For the end of a run: resetProcessing for every item of the run whose
    // tiers are still "processing" because its outcome could not be stored
    // (a full disk, a catalogue busy elsewhere). Best effort, as the run
    // ends whatever it finds.
    static void resetLeftProcessing(DatabaseWriter &writer, const std::string &projectID,
                                    const std::vector<PreviewWorkItem> &items);

Q_SIGNALS:
    void isRunningChanged(bool isRunning);
    void pausedChanged(bool paused);

private:
    struct Run;
    void setRunning(bool running);
    void setPaused(bool paused);
    void afterPlan(std::shared_ptr<Run> run, std::expected<PreviewWorkPlan, PlanError> plan);
    void complete(std::shared_ptr<Run> run, PreviewCounts counts);
    void finishRun(const std::shared_ptr<Run> &run);

    QFuture<void> m_planJob;
    // The driver runs on a thread of its own, not on Qt's shared pool: an
    // item may wait for that pool inside an image conversion, and with one
    // processor the pool's only thread would be the driver waiting for it.
    std::thread m_driverThread;
    bool m_isRunning = false;
    // Held while a run is admitted, until it has finished.
    CatalogueWorkTicket m_run;
    bool m_paused = false;
    std::shared_ptr<CancelToken> m_cancelToken = std::make_shared<CancelToken>();
    std::shared_ptr<PreviewPause> m_pause = std::make_shared<PreviewPause>();
    PowerAssertion m_powerAssertion;
    RAWPreviewRender m_rawPreviewRender;
};

// Same project, paths and recorded identity, and `row` not "missing".
bool isSameSource(const ImageRecord &row, const ImageRecord &other);

} // namespace quillmere
