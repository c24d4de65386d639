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
#include "previews/PreviewRunContext.h"
#include "previews/PreviewRunLogger.h"
#include "previews/PreviewWorkPlan.h"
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

Q_SIGNALS:
    void isRunningChanged(bool isRunning);
    void pausedChanged(bool paused);

private:
    struct Run;
    void setRunning(bool running);
    void setPaused(bool paused);
    void afterPlan(std::shared_ptr<Run> run, std::expected<PreviewWorkPlan, PreviewPlan::PlanError> plan);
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

} // namespace quillmere
