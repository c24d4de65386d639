#pragma once

#include "platform/Updater.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace quillmere {

class AppState;

// The one object that talks to the updater. It mirrors the updater's state
// for the user interface and decides, by one rule, that nothing
// update-related interrupts work: while the application is busy no check
// runs and a relaunch into an update waits until it is idle. Main thread
// only; lives as long as the application.
class SoftwareUpdateController : public QObject, public UpdaterDelegate {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
    Q_PROPERTY(bool workInProgress READ workInProgress NOTIFY workInProgressChanged)
    Q_PROPERTY(bool automaticallyChecksForUpdates READ automaticallyChecksForUpdates NOTIFY
                   automaticallyChecksForUpdatesChanged)
public:
    static constexpr char errorDomain[] = "com.quillmere.updates";
    static constexpr int busyErrorCode = 1;
    static constexpr int relaunchPollMilliseconds = 250;

    // What the controller uses of the application's state.
    struct Application {
        // The busy rule: true while the application is not idle, or while it
        // is idle but the storage manager works.
        std::function<bool()> isBusy;
        // Marks the project as closing so no new work starts before a
        // relaunch.
        std::function<void()> beginClosingProject;
    };

    // Bound to the application's state: busy while it is not idle, and a
    // relaunch marks its project as closing. The updater is created but not
    // started.
    explicit SoftwareUpdateController(AppState &appState, std::unique_ptr<UpdaterUserDriver> userDriver = {},
                                      UpdaterConfiguration configuration = UpdaterConfiguration::fromBuild(),
                                      QObject *parent = nullptr);

    // Over any busy check (tests, and callers without the whole state).
    explicit SoftwareUpdateController(Application application, std::unique_ptr<UpdaterUserDriver> userDriver = {},
                                      UpdaterConfiguration configuration = UpdaterConfiguration::fromBuild(),
                                      QObject *parent = nullptr);
    ~SoftwareUpdateController() override;

    bool canCheckForUpdates() const { return m_canCheckForUpdates; }
    bool workInProgress() const { return m_workInProgress; }
    bool automaticallyChecksForUpdates() const { return m_automaticallyChecksForUpdates; }
    std::optional<QDateTime> lastCheckDate() const { return m_lastCheckDate; }
    std::optional<QString> startupError() const { return m_startupError; }
    bool isStarted() const { return m_started; }
    bool hasPendingInstallation() const { return m_hasPendingInstallation; }

    StandardUpdaterController &controller() const { return *m_controller; }
    Updater &updater() const { return m_controller->updater(); }

    // Starts the updater once; a failure is kept in startupError and a later
    // call tries again.
    void start();
    // A user-initiated check, only when started, not busy and the updater
    // can check now.
    void checkForUpdates();
    // What the Updates tab's toggle writes: the updater's own setting, which
    // the mirror follows when the updater reports it.
    void setAutomaticallyChecksForUpdates(bool enabled);

    // Calls refreshWorkInProgress, after the change has been applied, each
    // time `signal` of `sender` fires.
    template <typename Sender, typename Signal>
    void watchBusyState(const Sender *sender, Signal signal)
    {
        connect(sender, signal, this, &SoftwareUpdateController::refreshWorkInProgress, Qt::QueuedConnection);
    }

    [[nodiscard]] std::expected<void, UpdaterError> mayPerformUpdateCheck(Updater &updater) override;
    bool shouldPostponeRelaunch(Updater &updater, const UpdateItem &item, std::function<void()> relaunch) override;

    static UpdaterError busyError();
    // The busy rule over the application's state.
    static Application bindingFor(AppState &appState);

public Q_SLOTS:
    void refreshWorkInProgress();

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool value);
    void workInProgressChanged(bool value);
    void automaticallyChecksForUpdatesChanged(bool value);
    void lastCheckDateChanged();
    void startupErrorChanged();

private:
    bool isBusy() const;
    void waitUntilIdleThenRelaunch(std::function<void()> relaunch);
    void setCanCheck(bool value);
    void setAutomatic(bool value);
    void setLastCheckDate(const QDateTime &date);

    bool m_canCheckForUpdates = false;
    bool m_workInProgress = false;
    bool m_automaticallyChecksForUpdates = false;
    std::optional<QDateTime> m_lastCheckDate;
    std::optional<QString> m_startupError;
    Application m_application;
    std::unique_ptr<StandardUpdaterController> m_controller;
    bool m_started = false;
    bool m_hasPendingInstallation = false;
};

} // namespace quillmere
