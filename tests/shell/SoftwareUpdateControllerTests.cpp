/*
 * Drives the update controller against a feed served on this machine and checks when it lets
 * update checks and relaunches through. The earlier tests replace the application with a flag and
 * two counters; the last three bind the controller to a real application state and let its own
 * signals report the work. Many results arrive only on a later turn of the event loop, so the
 * tests either wait with a time limit or deliver queued events before looking. The server's
 * request count proves that a refused check never reached the network.
 */
#include "shell/SoftwareUpdateController.h"

#include "shell/AppState.h"
#include "storage/CleanupService.h"
#include "storage/ProjectStorageRegistry.h"
#include "storage/StorageManagerService.h"

#include "fixtures/LocalHTTPServer.h"
#include "fixtures/QtApplication.h"
#include "fixtures/TempDir.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>

using namespace quillmere;
using quillmere::testing::LocalHTTPServer;
using quillmere::testing::TempDir;

namespace {

// Stands in for the application's busy flags and closing flag.
struct FakeApplication {
    bool busy = false;
    // Counts how often the controller announced that the application is closing, so a test can
    // tell one announcement from none or several.
    int closingCalls = 0;
    // How often the controller has asked whether the application is busy:
    // the sign that a postponed relaunch looked and held back.
    int busyQueries = 0;
    // Both callbacks hold a pointer to this object, so it must stay in place and outlive the
    // controller. The tests keep it in the fixture and their controllers as locals, which are
    // destroyed first.
    SoftwareUpdateController::Application binding()
    {
        return {[this] {
                    ++busyQueries;
                    return busy;
                },
                [this] { ++closingCalls; }};
    }
};

class SoftwareUpdateControllerTest : public ::testing::Test {
protected:
    // The application object exists before the server member is made.
    struct Application {
        Application() { quillmere::testing::widgetApplication(); }
    } application;

    UpdaterConfiguration configuration(const QUrl &feedURL) const
    {
        UpdaterConfiguration c;
        c.feedURL = feedURL;
        // The feeds in these tests offer 1.4.2, 2.0.0 and 3.0, each newer than this version, so a
        // check that does get through has something to report.
        c.currentVersion = QStringLiteral("1.0.0");
        c.settingsFile = QString::fromStdString((dir / "updater.ini").string());
        return c;
    }

    std::unique_ptr<SoftwareUpdateController> make(const QUrl &feedURL)
    {
        return std::make_unique<SoftwareUpdateController>(app.binding(), nullptr, configuration(feedURL));
    }

    // Runs an action and processes events until the updater reports a finished check or the time
    // runs out; the result is then empty. Use it when an outcome is expected.
    static std::optional<UpdateCheckOutcome> waitForOutcome(Updater &updater, const std::function<void()> &run,
                                                            int milliseconds = 10000)
    {
        std::optional<UpdateCheckOutcome> outcome;
        // Connected before the action runs, so that a result sent during the call itself is not
        // missed.
        auto c = QObject::connect(&updater, &Updater::checkFinished, [&](const UpdateCheckOutcome &o) { outcome = o; });
        run();
        QDeadlineTimer deadline(milliseconds);
        // Each round handles events for about 20 milliseconds at most before the outcome and the
        // deadline are looked at again.
        while (!outcome && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // The slot writes to a local variable, so it must be gone before this function returns; a
        // later check would otherwise write to a dead object.
        QObject::disconnect(c);
        return outcome;
    }

    // What `run` delivers by the time everything it queued has been
    // delivered; a check that was refused before it began delivers nothing.
    static std::optional<UpdateCheckOutcome> outcomeOf(Updater &updater, const std::function<void()> &run)
    {
        std::optional<UpdateCheckOutcome> outcome;
        auto c = QObject::connect(&updater, &Updater::checkFinished, [&](const UpdateCheckOutcome &o) { outcome = o; });
        run();
        // Delivers what is queued but does not wait for the network. An empty result could thus
        // also mean a check still under way, which is why the callers look at sessionInProgress()
        // and the request count as well.
        quillmere::testing::deliverPostedEvents();
        QObject::disconnect(c);
        return outcome;
    }

    // The controller's own timers; a postponed relaunch polls with one.
    static qsizetype timersOf(const SoftwareUpdateController &controller)
    {
        // Only direct children are counted, which leaves out timers belonging to objects nested
        // deeper, such as any the updater's parts may own.
        return controller.findChildren<QTimer *>(Qt::FindDirectChildrenOnly).size();
    }

    TempDir dir;
    LocalHTTPServer server;
    FakeApplication app;
};

TEST_F(SoftwareUpdateControllerTest, ACheckWhileBusyIsRefusedWithTheBusySentence)
{
    // A valid, newer release is on offer, so the refusals below can come only from the busy state
    // and not from an empty feed.
    server.respond(200, "{\"version\": \"2.0.0\", \"releasePage\": \"https://quillmere.app/r\"}");
    auto controller = make(server.url());
    controller->start();
    ASSERT_TRUE(controller->isStarted());
    // Gives the updater's readiness a turn of the event loop to reach the controller.
    QCoreApplication::processEvents();
    EXPECT_TRUE(controller->canCheckForUpdates());

    // A scan or preview run makes the application busy.
    app.busy = true;
    // Flipping the flag sends no signal, so the controller has to be told to ask again.
    controller->refreshWorkInProgress();
    EXPECT_TRUE(controller->workInProgress());

    // The user's check does nothing at all: no request goes out.
    const auto nothing = outcomeOf(controller->updater(), [&] { controller->checkForUpdates(); });
    EXPECT_FALSE(nothing.has_value());
    EXPECT_FALSE(controller->updater().sessionInProgress());
    EXPECT_EQ(server.requestCount(), 0);

    // A check the updater starts itself is refused with the domain, code and sentence.
    const auto refused =
        waitForOutcome(controller->updater(), [&] { controller->updater().checkForUpdatesInBackground(); });
    // Both levels are checked before use: that an outcome arrived in time, and that it carries an
    // error.
    ASSERT_TRUE(refused && refused->error);
    EXPECT_EQ(refused->error->code, UpdaterError::Code::checkRefused);
    EXPECT_EQ(refused->error->domain, QStringLiteral("com.quillmere.updates"));
    EXPECT_EQ(refused->error->domainCode, 1);
    EXPECT_EQ(refused->error->message(),
              QStringLiteral("Updates will be available when Quillmere finishes its current task."));
    EXPECT_EQ(server.requestCount(), 0);

    // Asks the controller directly, as the updater does before a check. A result without a value
    // means no, and its error must equal the one the controller offers as busyError().
    const auto direct = controller->mayPerformUpdateCheck(controller->updater());
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error(), SoftwareUpdateController::busyError());
}

TEST_F(SoftwareUpdateControllerTest, AnIdleCheckAgainstALocalFeedReportsTheNewerVersion)
{
    server.respond(200, "{\"version\": \"1.4.2\", \"releasePage\": \"https://quillmere.app/releases/1.4.2\"}");
    auto controller = make(server.url());
    // Shows that the date found at the end comes from this check and was not there before.
    EXPECT_FALSE(controller->lastCheckDate().has_value());
    controller->start();
    QCoreApplication::processEvents();
    ASSERT_TRUE(controller->canCheckForUpdates());
    EXPECT_FALSE(controller->workInProgress());

    const auto outcome = waitForOutcome(controller->updater(), [&] { controller->checkForUpdates(); });
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->update.has_value());
    // Tells a check asked for through the controller from one the updater starts itself.
    EXPECT_TRUE(outcome->userInitiated);
    EXPECT_EQ(outcome->update->version, QStringLiteral("1.4.2"));
    EXPECT_EQ(server.requestCount(), 1);
    // The controller learns of the date on its own path, so one more round of events is allowed
    // before reading it.
    QCoreApplication::processEvents();
    EXPECT_TRUE(controller->lastCheckDate().has_value());
}

TEST_F(SoftwareUpdateControllerTest, StartRunsOnceAfterSuccessAndRetriesAfterFailure)
{
    auto good = make(server.url());
    good->start();
    // The second call must change nothing: the controller stays started and gains no error.
    good->start();
    EXPECT_TRUE(good->isStarted());
    EXPECT_FALSE(good->startupError().has_value());

    // An empty address means there is no feed, so each start() fails.
    auto bad = make(QUrl());
    int errorReports = 0;
    QObject::connect(bad.get(), &SoftwareUpdateController::startupErrorChanged, [&] { ++errorReports; });
    bad->start();
    EXPECT_FALSE(bad->isStarted());
    ASSERT_TRUE(bad->startupError().has_value());
    EXPECT_EQ(*bad->startupError(), (UpdaterError{UpdaterError::Code::noFeedConfigured, {}}.message()));
    bad->start();
    // Each failed start reports, even though the message is the same both times. A controller that
    // gave up after the first failure would count only 1.
    EXPECT_EQ(errorReports, 2);
    // Not started: the user's check does nothing.
    bad->checkForUpdates();
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(SoftwareUpdateControllerTest, ARelaunchWhileIdleClosesTheProjectAndGoesAhead)
{
    auto controller = make(server.url());
    int relaunches = 0;
    // The last argument is what to run if the relaunch is put off. Returning false tells the
    // updater to carry on by itself, so the callback must stay unused or the relaunch would happen
    // twice.
    const bool postponed = controller->shouldPostponeRelaunch(controller->updater(), {}, [&] { ++relaunches; });
    EXPECT_FALSE(postponed);
    EXPECT_EQ(app.closingCalls, 1);
    EXPECT_EQ(relaunches, 0); // the updater relaunches itself
    EXPECT_FALSE(controller->hasPendingInstallation());
}

TEST_F(SoftwareUpdateControllerTest, ARelaunchDuringAPreviewRunWaitsUntilTheRunEnds)
{
    auto controller = make(server.url());
    // Noted first because the controller may own other timers; the test is about the one that gets
    // added.
    const qsizetype timersBefore = timersOf(*controller);
    app.busy = true;
    int relaunches = 0;
    int closingAtRelaunch = -1;
    int queriesAtRelaunch = -1;
    // The callback copies the counters at the moment it runs. Looking at them only afterwards
    // could not show whether closing came before or after the relaunch.
    const bool postponed = controller->shouldPostponeRelaunch(controller->updater(), {}, [&] {
        ++relaunches;
        closingAtRelaunch = app.closingCalls;
        queriesAtRelaunch = app.busyQueries;
    });
    EXPECT_TRUE(postponed);
    EXPECT_TRUE(controller->hasPendingInstallation());
    EXPECT_EQ(timersOf(*controller), timersBefore + 1);
    // It looks again and again while the run lasts, and holds back each time.
    const int queriesAtPostpone = app.busyQueries;
    // If the controller had asked once when postponing, this waits until it has asked four times,
    // so at least three further looks found the application busy.
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.busyQueries >= queriesAtPostpone + 3; }, 5000));
    EXPECT_EQ(relaunches, 0);
    EXPECT_EQ(app.closingCalls, 0);

    // The first look after the run ends goes ahead.
    app.busy = false;
    // No events are processed between clearing the flag and this reading, so the next query is the
    // first that can see the application idle.
    const int queriesWhenIdle = app.busyQueries;
    ASSERT_TRUE(QTest::qWaitFor([&] { return relaunches > 0; }, 5000));
    // If the count was 4 when the flag was cleared, the relaunch must run at 5: the first idle
    // answer is enough and no further look comes before it.
    EXPECT_EQ(queriesAtRelaunch, queriesWhenIdle + 1);
    EXPECT_EQ(closingAtRelaunch, 1); // closing was marked before the relaunch
    EXPECT_FALSE(controller->hasPendingInstallation());
    // Its timer is gone, so nothing relaunches again.
    quillmere::testing::deliverPostedEvents();
    EXPECT_EQ(timersOf(*controller), timersBefore);
    EXPECT_EQ(relaunches, 1);
}

TEST_F(SoftwareUpdateControllerTest, TheAutomaticCheckMirrorFollowsTheUpdater)
{
    auto controller = make(server.url());
    EXPECT_FALSE(controller->automaticallyChecksForUpdates());
    controller->setAutomaticallyChecksForUpdates(true);
    EXPECT_TRUE(controller->updater().automaticallyChecksForUpdates());
    // The mirror changes when the updater's report arrives, not before.
    EXPECT_FALSE(controller->automaticallyChecksForUpdates());
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->automaticallyChecksForUpdates(); }, 1000));
    // The way back is tested as well, since a copy that could only turn on would pass the first
    // half.
    controller->setAutomaticallyChecksForUpdates(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->automaticallyChecksForUpdates(); }, 1000));
}

TEST_F(SoftwareUpdateControllerTest, BusyStateFollowsWatchedSignalsAfterTheChange)
{
    auto controller = make(server.url());
    // Any object with a signal will do as a source. A plain QObject with its name change keeps
    // real services out of this test.
    QObject source;
    controller->watchBusyState(&source, &QObject::objectNameChanged);
    std::vector<bool> reported;
    QObject::connect(controller.get(), &SoftwareUpdateController::workInProgressChanged,
                     [&](bool busy) { reported.push_back(busy); });
    app.busy = true;
    source.setObjectName(QStringLiteral("scan started"));
    EXPECT_FALSE(controller->workInProgress()); // delivered on the next turn
    // The controller looks at the flag on the turn after the signal, so it reads the state as it
    // is once the code that sent the signal has finished.
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->workInProgress(); }, 1000));
    app.busy = false;
    source.setObjectName(QStringLiteral("scan ended"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->workInProgress(); }, 1000));
    // Exactly one report for each change, in order; a repeated value would make the list longer.
    EXPECT_EQ(reported, (std::vector<bool>{true, false}));
}

TEST_F(SoftwareUpdateControllerTest, TheApplicationStateDecidesWhenChecksAndRelaunchesMayRun)
{
    AppState state(ProjectStorageRegistry(QString::fromStdString((dir / "projects.json").string())));
    server.respond(200, "{\"version\": \"3.0\", \"releasePage\": \"https://quillmere.app/r\"}");
    // Built from the application state and not from callbacks. It is declared after the state, so
    // it is destroyed before it.
    SoftwareUpdateController controller(state, nullptr, configuration(server.url()));
    controller.start();
    EXPECT_FALSE(controller.workInProgress());

    // A scan reported running makes the application busy, on the next turn.
    ScanProgress scanning = state.scanProgress();
    // Changes a copy of the current progress; the state learns of it only through the setter on
    // the next line, which is also what announces it.
    scanning.isRunning = true;
    state.setScanProgress(scanning);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.workInProgress(); }, 1000));
    const auto refused =
        waitForOutcome(controller.updater(), [&] { controller.updater().checkForUpdatesInBackground(); });
    ASSERT_TRUE(refused && refused->error);
    EXPECT_EQ(refused->error->message(),
              QStringLiteral("Updates will be available when Quillmere finishes its current task."));
    EXPECT_FALSE(outcomeOf(controller.updater(), [&] { controller.checkForUpdates(); }).has_value());
    EXPECT_FALSE(controller.updater().sessionInProgress());
    EXPECT_EQ(server.requestCount(), 0);

    // A relaunch waits for the scan, then closes the project state first.
    int relaunches = 0;
    // Filled inside the relaunch callback, as the check after the wait could not tell which of the
    // two happened first.
    bool closingWhenRelaunched = false;
    EXPECT_TRUE(controller.shouldPostponeRelaunch(controller.updater(), {}, [&] {
        ++relaunches;
        closingWhenRelaunched = state.isClosingProject();
    }));
    // A default progress is not running, so this ends the scan and lets the postponed relaunch
    // proceed.
    state.setScanProgress(ScanProgress{});
    ASSERT_TRUE(QTest::qWaitFor([&] { return relaunches == 1; }, 2000));
    EXPECT_TRUE(closingWhenRelaunched);
    EXPECT_TRUE(state.isClosingProject());
    // Closing counts as work: no check runs from now on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.workInProgress(); }, 1000));
}

TEST_F(SoftwareUpdateControllerTest, TheBusyFlagFollowsTheServicesOwnSignals)
{
    AppState state(ProjectStorageRegistry(QString::fromStdString((dir / "projects.json").string())));
    SoftwareUpdateController controller(state, nullptr, configuration(server.url()));
    EXPECT_FALSE(controller.workInProgress());
    // A clean-up that works announces it through its service alone.
    state.cleanupService().setIsWorking(true);
    // Nothing calls refreshWorkInProgress() here, so the flag can only change if the controller
    // listens to the service.
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.workInProgress(); }, 5000));
    state.cleanupService().setIsWorking(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller.workInProgress(); }, 5000));
}

TEST_F(SoftwareUpdateControllerTest, AStorageManagerSearchCountsAsWork)
{
    AppState state(ProjectStorageRegistry(QString::fromStdString((dir / "projects.json").string())));
    SoftwareUpdateController controller(state, nullptr, configuration(server.url()));
    // A second set of callbacks for the same state, so the test can ask the busy question itself
    // at a moment of its choosing.
    const SoftwareUpdateController::Application binding = SoftwareUpdateController::bindingFor(state);
    std::vector<bool> reported;
    QObject::connect(&controller, &SoftwareUpdateController::workInProgressChanged,
                     [&](bool busy) { reported.push_back(busy); });
    bool busyWhileSearching = false;
    // Samples while the search reports itself as working, because that time may be too short to
    // catch from outside. The state calls itself idle then and the binding still answers busy, so
    // the binding must take the storage manager into account separately.
    QObject::connect(&state.storageManager(), &StorageManagerService::isWorkingChanged, [&] {
        if (state.storageManager().isWorking())
            busyWhileSearching = state.isIdle() && binding.isBusy();
    });
    // An empty folder is enough: the test needs the search to begin and end, not to find anything.
    std::filesystem::create_directories(dir / "drive");
    QFuture<void> search = state.storageManager().findProjects(dir / "drive");
    ASSERT_TRUE(QTest::qWaitFor([&] { return search.isFinished(); }, 10000));
    EXPECT_TRUE(busyWhileSearching);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller.workInProgress(); }, 1000));
    // One change to busy and one back, with no flicker in between.
    EXPECT_EQ(reported, (std::vector<bool>{true, false}));
}

} // namespace
