#pragma once

#include "files/TaskHandle.h"
#include "projects/ProjectHost.h"
#include "projects/ProjectOpenProgress.h"
#include "projects/ProjectService.h"
#include "projects/WorkflowStep.h"
#include "storage/StoredProject.h"

#include <QPointer>
#include <QString>
#include <QUuid>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace quillmere {

// Progress of one opening on its way from the background job to the main
// thread. Keeps only the newest value not yet taken: a new value replaces an
// older one that was never taken, so a fast producer costs nothing. The
// producer side may be used from any thread; one consumer takes from it.
class ProjectOpenUpdateStream {
public:
    struct Finished {};
    struct Waiting {};
    using Next = std::variant<ProjectOpenUpdate, Finished, Waiting>;

    // Any thread. Ignored once the stream is finished.
    void yield(const ProjectOpenUpdate &update);
    // Any thread; ends the consumer's loop once it has taken what is pending.
    void finish();
    bool isFinished() const;

    // The pending value, or Finished, or Waiting. On Waiting, the next value
    // is not buffered but handed straight to `deliver` (on the producer's
    // thread), or none when the stream finishes first; a later next()
    // replaces a waiting `deliver`.
    using Delivery = std::function<void(std::optional<ProjectOpenUpdate>)>;
    Next next(Delivery deliver);

private:
    mutable std::mutex m_lock;
    std::optional<ProjectOpenUpdate> m_pending;
    bool m_finished = false;
    Delivery m_waiting;
};

namespace ProjectService {

// The page-update loop of one opening: copies the newest progress into the
// host's projectOpening, at most once every 100 ms, while that record
// still carries this opening's id. Lives on the main thread, as long as its
// owner keeps it; callbacks still scheduled when it goes do nothing.
class OpenUpdatesJob : public std::enable_shared_from_this<OpenUpdatesJob> {
public:
    static constexpr int intervalMs = 100;

    OpenUpdatesJob(std::shared_ptr<ProjectOpenUpdateStream> stream, ProjectHost &app, QUuid openingID);
    void start();
    // No further update is applied once cancelled.
    void cancel() { m_cancelled = true; }
    bool isCancelled() const { return m_cancelled; }
    bool isStopped() const { return m_stopped; }

private:
    void takeNext();
    void apply(const ProjectOpenUpdate &update);

    std::shared_ptr<ProjectOpenUpdateStream> m_stream;
    QPointer<ProjectHost> m_app;
    QUuid m_openingID;
    bool m_cancelled = false;
    bool m_stopped = false;
};

using OpenOutcome = std::pair<OpenedProject, ProjectReadiness>;

// Shows the folder chooser and answers the chosen folder, or none when the
// user backed out. The view side supplies the real dialog (OpenFolderDialog).
using FolderChooser = std::function<std::optional<std::filesystem::path>()>;

// Opens the chosen folder with progress, unless a project is open, an
// opening runs or the application is busy (then the chooser is not shown).
void chooseFolderAndOpen(ProjectHost &app, const FolderChooser &chooseFolder);

// Starts the opening job of a folder (a recent shoot passes its stored
// entry), unless a project is open, an opening runs or is recorded, or the
// application is busy. Main thread.
void beginOpening(const std::filesystem::path &folder, std::optional<StoredProject> stored, ProjectHost &app);

// The background half: opening, then readiness, with every stage reported
// into `producer`, which is finished on every outcome. A cancelled token
// ends it with OperationCancelled; a failure after the catalogue was opened
// closes it again.
[[nodiscard]] std::expected<OpenOutcome, OpenError> openInBackground(const std::filesystem::path &folder,
                                                                     const std::optional<StoredProject> &stored,
                                                                     ProjectOpenUpdateStream &producer,
                                                                     const CancelToken &cancel);

// Hands one update to the stream; whether it was taken or dropped is ignored.
void reportOpenProgress(const ProjectOpenUpdate &update, ProjectOpenUpdateStream &producer);

// Starts the page-update loop of the opening `openingID`, reading `stream`.
std::shared_ptr<OpenUpdatesJob> applyOpenUpdates(std::shared_ptr<ProjectOpenUpdateStream> stream, ProjectHost &app,
                                                 QUuid openingID);

// The one place an opened project enters the application state.
void applyOpenedProject(OpenedProject opened, WorkflowStep step, std::optional<QString> message, ProjectHost &app);

// Opens the shoot again, synchronously and without progress, after a cleanup
// closed its catalogue. Refused with appBusy while storage is managed, an
// opening runs or a catalogue is still set; neither records the shoot nor
// refreshes the recent shoots.
[[nodiscard]] std::expected<void, OpenError> reopen(const std::filesystem::path &folder, ProjectHost &app);

// The text the start page shows for a failed opening.
QString openingFailureText(const OpenError &error);

namespace testing {
// Called on the background job with every update before it enters the
// stream, so tests can act at an exact stage. Not for production use.
void setBackgroundProgressHook(std::function<void(const ProjectOpenUpdate &)> hook);
} // namespace testing

} // namespace ProjectService

} // namespace quillmere
