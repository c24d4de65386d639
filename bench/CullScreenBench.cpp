// Key to frame on the culling screen, as a photographer meets it: the real
// window on an X server with a window manager, a shoot of distinct noisy
// photographs whose previews the real preview run wrote (BenchShoot.h), keys
// typed through XTest, and every frame read back from the server.
//
// Rounds of `presses` arrow keys at one key every 250 ms (4 keys a second),
// Right in one round and Left in the next, the cache emptied before each
// round, the loupe's prefetch on and off by turns (pairs of rounds, the
// order flipping every pair). For each press:
// - key to frame: from the key typed to the first change of the photograph
//   on the screen (a row of its pixels read back with XGetImage every
//   0.2 ms, every 2 ms once 60 ms have passed);
// - key to paint: from the key to the loupe's paint call for the new
//   photograph, the part of that time spent in this process;
// - two-step: the photograph was painted first with an image that was not its
//   final one (a quick image, or another one cached before) and then again
//   refined; counted beside the presses whose photograph the prefetch had
//   ready when the key came.
// Then bursts like a held-down arrow key (a key every 33 ms): how many
// photographs the screen fell behind the keys at worst, the time from the
// last key to the last photograph's final frame, and any paint of another
// photograph once the last one was on the screen.
// Last, rating keys with auto-advance while another connection holds the
// catalogue's lock for `lock held ms` at a time (100 ms gaps), so the writes
// queue behind it: key to the next photograph painted, and the longest time
// the main thread went without turning its event loop.
//
//   CullScreenBench [photographs=120] [presses a round=100] [round pairs=3]
//                   [shoot folder=/tmp/quillmere-cullscreen-shoot] [burst keys=45]
//                   [rating presses=40] [lock held ms=300]
//   CullScreenBench --make-shoot [photographs=120] [shoot folder]
//
// Run it from a release build, the whole program on two cores (taskset -c
// A,B): the X server and window manager it starts (without DISPLAY it starts
// Xvfb and openbox of its own) share them with it, as on a two-core laptop.
// Make the shoot first with --make-shoot on the cores builds may use; the
// timed runs then open it as it is. Targets: key to frame p99 under 16 ms
// (the goal beyond: under 8 ms), no refined second paint of a photograph the
// prefetch had ready, a held-down key never more than one photograph behind.

#include "BenchShoot.h"
#include "BenchSupport.h"
#include "XWindowProbe.h"

#include "catalogue/CatalogueWorkGate.h"
#include "culling/AsyncCachedImage.h"
#include "culling/CullController.h"
#include "culling/CullHost.h"
#include "culling/ImageCache.h"
#include "cullscreen/CullScreenHost.h"
#include "cullscreen/CullingView.h"
#include "files/ProjectPaths.h"
#include "focus/ExifToolService.h"
#include "focus/FocusService.h"
#include "loupe/LoupeImage.h"
#include "loupe/LoupeView.h"
#include "preferences/Preferences.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace quillmere;
using Clock = std::chrono::steady_clock;

namespace {

class BenchCullHost final : public CullHost {
public:
    std::shared_ptr<AppDatabase> db;
    std::optional<ProjectRecord> projectRecord;
    std::optional<std::filesystem::path> root;
    std::shared_ptr<AppDatabase> database() const override { return db; }
    std::optional<ProjectRecord> project() const override { return projectRecord; }
    std::optional<std::filesystem::path> rootPath() const override { return root; }
    mutable CatalogueWorkGate gate;
    CatalogueWorkGate &catalogueWork() const override { return gate; }
    bool soundFeedbackEnabled() const override { return false; }
    void playSystemSound(const QString &) override {}
    void announce(const QString &) override {}
};

class BenchHost final : public CullScreenHost {
public:
    BenchCullHost controllerHost;
    std::shared_ptr<AppDatabase> db;
    std::optional<ProjectRecord> projectRecord;
    std::optional<std::filesystem::path> root;
    ScanProgress scan;
    PreviewProgress previews;
    ExifToolService exifTool{std::nullopt};
    CatalogueWorkGate gate;
    FocusService focus{exifTool, gate};

    const std::optional<std::filesystem::path> &rootPath() const override { return root; }
    const std::optional<ProjectRecord> &project() const override { return projectRecord; }
    const std::shared_ptr<AppDatabase> &database() const override { return db; }
    const ScanProgress &scanProgress() const override { return scan; }
    CatalogueWorkGate &catalogueWork() const override { return controllerHost.catalogueWork(); }
    bool optionalCapabilityWorkInProgress() const override { return false; }
    CullHost &cullHost() override { return controllerHost; }
    const PreviewProgress &previewProgress() const override { return previews; }
    bool isIdle() const override { return true; }
    bool keeperModeEntryRequested() const override { return false; }
    void setKeeperModeEntryRequested(bool) override {}
    quint64 previewCatalogueRevision() const override { return 0; }
    FocusService &focusService() override { return focus; }
    void showScanStep() override {}
    void showGenerateStep() override {}
};

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t index =
        std::min(values.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size())));
    return values[index];
}

// A paint of a photograph's image by the loupe, seen on the main thread.
struct Paint {
    Clock::time_point at;
    std::int64_t index = -1;
    bool final = false;
};

// A key as the screen received it, on the main thread.
struct Arrival {
    Clock::time_point at;
    std::int64_t target = -1;
    bool ready = false; // the target's final image was cached already
};

// One typed key and what the screen showed until the next one.
struct Press {
    Clock::time_point sent;
    std::vector<Clock::time_point> changes; // of the sampled row
};

// Where the probe reads: a row across the middle of the photograph, above
// the spinner and below the header.
struct SampleRow {
    unsigned long window = 0;
    int x = 0;
    int y = 0;
    int width = 0;
};

// Types `count` keys, one every `interval`, and watches the row until
// `interval` (or `settle` after the last key) has passed. Runs on its own
// thread with its own connection.
std::vector<Press> typeKeys(bench::XWindowProbe &probe, const SampleRow &row, bench::XWindowProbe::Key key, int count,
                            std::chrono::milliseconds interval, std::chrono::milliseconds settle)
{
    std::vector<Press> presses;
    std::vector<std::uint32_t> before, now;
    probe.readRow(row.window, row.x, row.y, row.width, before);
    Clock::time_point next = Clock::now();
    for (int k = 0; k < count; ++k) {
        std::this_thread::sleep_until(next);
        Press press;
        press.sent = probe.type(key);
        next = press.sent + interval;
        const Clock::time_point until = k + 1 < count ? next : press.sent + settle;
        while (Clock::now() < until) {
            const bool early = Clock::now() - press.sent < std::chrono::milliseconds(60);
            std::this_thread::sleep_for(early ? std::chrono::microseconds(150) : std::chrono::milliseconds(2));
            if (!probe.readRow(row.window, row.x, row.y, row.width, now))
                continue;
            if (now != before) {
                press.changes.push_back(Clock::now());
                std::swap(before, now);
            }
        }
        presses.push_back(std::move(press));
    }
    return presses;
}

struct RoundFigures {
    std::vector<double> keyToFrame, keyToPaint, keyToArrival;
    int notOnScreen = 0; // no change of the photograph before the next key
    int twoStep = 0;
    int ready = 0;
    int twoStepOfReady = 0;
    int screenChangedTwice = 0;
};

// The figures of one round: the probe's presses matched with the main
// thread's arrivals and paints, in order.
RoundFigures figuresOf(const std::vector<Press> &presses, const std::vector<Arrival> &arrivals,
                       const std::vector<Paint> &paints)
{
    RoundFigures figures;
    for (std::size_t k = 0; k < presses.size(); ++k) {
        const Press &press = presses[k];
        const Clock::time_point end = k + 1 < presses.size() ? presses[k + 1].sent : Clock::time_point::max();
        if (press.changes.empty())
            ++figures.notOnScreen;
        else
            figures.keyToFrame.push_back(ms(press.changes.front() - press.sent));
        if (press.changes.size() > 1)
            ++figures.screenChangedTwice;
        if (k >= arrivals.size())
            continue;
        const Arrival &arrival = arrivals[k];
        figures.keyToArrival.push_back(ms(arrival.at - press.sent));
        if (arrival.ready)
            ++figures.ready;
        std::optional<bool> firstFinal;
        bool refined = false;
        for (const Paint &paint : paints) {
            if (paint.at < arrival.at || paint.at >= end || paint.index != arrival.target)
                continue;
            if (!firstFinal) {
                firstFinal = paint.final;
                figures.keyToPaint.push_back(ms(paint.at - press.sent));
            } else if (paint.final && !*firstFinal) {
                refined = true;
            }
        }
        if (refined) {
            ++figures.twoStep;
            if (arrival.ready)
                ++figures.twoStepOfReady;
        }
    }
    return figures;
}

void printLine(const char *what, const std::vector<double> &values)
{
    std::printf("    %-15s p50 %6.2f  p90 %6.2f  p99 %6.2f  max %6.2f ms\n", what, percentile(values, 50),
                percentile(values, 90), percentile(values, 99), percentile(values, 100));
}

} // namespace

int main(int argc, char **argv)
{
    const bool makeOnly = argc > 1 && std::strcmp(argv[1], "--make-shoot") == 0;
    if (makeOnly) {
        --argc;
        ++argv;
    }
    const auto argument = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
    const int photographs = argument(1, 120);
    const int presses = argument(2, 100);
    const int pairs = argument(3, 3);
    const std::filesystem::path shootFolder = makeOnly ? (argc > 2 ? argv[2] : "/tmp/quillmere-cullscreen-shoot")
                                                       : (argc > 4 ? argv[4] : "/tmp/quillmere-cullscreen-shoot");
    const int burstKeys = argument(5, 45);
    const int ratingPresses = argument(6, 40);
    const int holdMs = argument(7, 300);
    if (photographs < 3
        || (!makeOnly
            && (presses < 1 || pairs < 1 || presses + 2 > photographs || burstKeys + 2 > photographs
                || ratingPresses + 2 > photographs)))
        return 2;

    std::unique_ptr<bench::VirtualXServer> server;
    if (makeOnly) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else if (!qEnvironmentVariableIsSet("DISPLAY")) {
        std::string failure;
        server = bench::VirtualXServer::start("1920x1200x24", failure);
        if (!server) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            return 1;
        }
        qputenv("DISPLAY", server->display().c_str());
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    int qtArgc = 1;
    QApplication app(qtArgc, argv);

    auto shoot = bench::openBenchShoot(shootFolder, photographs);
    if (!shoot)
        return 1;
    if (makeOnly)
        return 0;
    std::string failure;
    auto probe = bench::XWindowProbe::connect(qEnvironmentVariable("DISPLAY").toStdString(), failure);
    if (!probe) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }

    BenchHost host;
    host.db = shoot->database;
    host.root = shoot->root;
    host.projectRecord = shoot->project;
    host.scan.totalFound = photographs;
    host.controllerHost.db = host.db;
    host.controllerHost.projectRecord = shoot->project;
    host.controllerHost.root = shoot->root;

    QTemporaryDir settings;
    Preferences preferences(
        std::make_unique<QSettings>(settings.filePath(QStringLiteral("preferences.ini")), QSettings::IniFormat));
    CullingView view(host, preferences);
    view.resize(1600, 1000);
    view.show();
    view.activateWindow();
    const auto waitFor = [](const std::function<bool()> &condition, int seconds) {
        const auto start = Clock::now();
        while (!condition()) {
            if (Clock::now() - start > std::chrono::seconds(seconds))
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    };
    if (!waitFor([&] { return view.windowHandle() && view.windowHandle()->isExposed() && view.isActiveWindow(); }, 30)
        || !waitFor([&] { return view.controller().images().size() == std::size_t(photographs); }, 60)
        || !waitFor([&] { return view.controller().scheduledLoad().isFinished(); }, 60)) {
        std::fprintf(stderr, "the culling screen did not come up with the shoot\n");
        return 1;
    }
    LoupeView *loupe = view.loupeView();
    if (view.modeContent() != loupe) {
        std::fprintf(stderr, "the centre does not show the loupe\n");
        return 1;
    }
    CullController &controller = view.controller();

    // What the main thread sees: keys as the screen gets them, paints of the
    // loupe's photograph.
    std::vector<Paint> paints;
    std::vector<Arrival> arrivals;
    QObject::connect(loupe, &LoupeView::photographPainted, [&](const QString &photoID) {
        Paint paint;
        paint.at = Clock::now();
        paint.index = controller.indexOf(photoID.toStdString()).value_or(-1);
        const LoupeImage *image = loupe->image();
        const auto shown = image ? image->shownImage() : std::nullopt;
        const auto final = image ? image->loader().finalImage() : std::nullopt;
        paint.final = shown && final && shown->cacheKey() == final->cacheKey();
        paints.push_back(paint);
    });
    struct KeyWatch : QObject {
        std::function<void(QKeyEvent *)> onKey;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::KeyPress)
                onKey(static_cast<QKeyEvent *>(event));
            return false;
        }
    } keyWatch;
    keyWatch.onKey = [&](QKeyEvent *key) {
        if (key->key() != Qt::Key_Right && key->key() != Qt::Key_Left)
            return;
        Arrival arrival;
        arrival.at = Clock::now();
        arrival.target = std::clamp<std::int64_t>(controller.currentIndex() + (key->key() == Qt::Key_Right ? 1 : -1), 0,
                                                  photographs - 1);
        // What the loupe will ask for: the display image at its size.
        arrival.ready = ImageCache::shared()
                            .cachedDisplayImage(controller.displayRequest(arrival.target), loupe->image()->displayBox())
                            .has_value();
        arrivals.push_back(arrival);
    };
    view.windowHandle()->installEventFilter(&keyWatch);

    const auto sampleRow = [&] {
        const QWidget *photo = loupe->image();
        SampleRow row;
        row.window = view.winId();
        const QPoint origin = photo->mapTo(&view, QPoint(0, 0));
        const double dpr = view.devicePixelRatioF();
        row.x = int((origin.x() + photo->width() * 0.3) * dpr);
        row.y = int((origin.y() + photo->height() * 0.3) * dpr);
        row.width = int(photo->width() * 0.4 * dpr);
        return row;
    };
    // The probe types on its thread while this one turns the event loop.
    const auto typeOnProbe = [&](bench::XWindowProbe::Key key, int count, std::chrono::milliseconds interval,
                                 std::chrono::milliseconds settle) {
        const SampleRow row = sampleRow();
        std::vector<Press> typed;
        QEventLoop loop;
        std::thread typist([&] {
            typed = typeKeys(*probe, row, key, count, interval, settle);
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        loop.exec();
        typist.join();
        return typed;
    };
    // Before a round: an empty cache, then the shown photograph loaded and,
    // with the prefetch on, its neighbours as the prefetch leaves them, after
    // a move in the round's direction.
    const auto settleAt = [&](std::int64_t index, bool forward, bool prefetch) {
        loupe->setPrefetchEnabled(prefetch);
        ImageCache::shared().removeAll();
        controller.setCurrentIndex(forward ? index - 1 : index + 1);
        controller.setCurrentIndex(index);
        // The keys go to the screen, as after a click on it.
        view.activateWindow();
        view.setFocus(Qt::OtherFocusReason);
        const bool settled = waitFor(
            [&] {
                const LoupeImage *image = loupe->image();
                return view.hasFocus() && image && image->loader().finalImage()
                    && loupe->displayPrefetch().running().isFinished() && loupe->quickPrefetch().running().isFinished()
                    && loupe->thumbnailPrefetch().running().isFinished();
            },
            60);
        waitFor([start = Clock::now()] { return Clock::now() - start > std::chrono::milliseconds(500); }, 5);
        return settled;
    };

    std::printf("%d distinct noisy photographs with the preview run's previews (%s); window 1600 x 1000 on %s%s; "
                "%d CPUs usable\n",
                photographs, shootFolder.c_str(), qgetenv("DISPLAY").constData(),
                server ? (server->hasWindowManager() ? " (Xvfb and openbox of its own)" : " (Xvfb of its own)") : "",
                usableCPUCount());
    std::printf("%d pairs of rounds of %d arrow keys, one every 250 ms, prefetch on and off by turns\n", pairs,
                presses);

    std::vector<RoundFigures> rounds[2]; // [0] prefetch on, [1] off
    for (int pair = 0; pair < pairs; ++pair) {
        for (int half = 0; half < 2; ++half) {
            const bool prefetch = (pair % 2 == 0) == (half == 0);
            const bool forward = (2 * pair + half) % 2 == 0;
            const std::int64_t start = forward ? 1 : presses + 1;
            if (!settleAt(start, forward, prefetch)) {
                std::fprintf(stderr, "the photograph before a round was not loaded\n");
                return 1;
            }
            paints.clear();
            arrivals.clear();
            const std::vector<Press> typed =
                typeOnProbe(forward ? bench::XWindowProbe::Key::right : bench::XWindowProbe::Key::left, presses,
                            std::chrono::milliseconds(250), std::chrono::milliseconds(500));
            if (arrivals.size() != typed.size()) {
                std::fprintf(stderr, "%zu keys typed, %zu reached the screen\n", typed.size(), arrivals.size());
                return 1;
            }
            if (controller.currentIndex() != (forward ? start + presses : start - presses)) {
                std::fprintf(stderr, "a round ended on photograph %lld\n", (long long)controller.currentIndex());
                return 1;
            }
            rounds[prefetch ? 0 : 1].push_back(figuresOf(typed, arrivals, paints));
        }
    }

    for (int mode = 0; mode < 2; ++mode) {
        RoundFigures all;
        std::vector<double> roundP99;
        for (const RoundFigures &round : rounds[mode]) {
            all.keyToFrame.insert(all.keyToFrame.end(), round.keyToFrame.begin(), round.keyToFrame.end());
            all.keyToPaint.insert(all.keyToPaint.end(), round.keyToPaint.begin(), round.keyToPaint.end());
            all.keyToArrival.insert(all.keyToArrival.end(), round.keyToArrival.begin(), round.keyToArrival.end());
            all.notOnScreen += round.notOnScreen;
            all.twoStep += round.twoStep;
            all.ready += round.ready;
            all.twoStepOfReady += round.twoStepOfReady;
            all.screenChangedTwice += round.screenChangedTwice;
            roundP99.push_back(percentile(round.keyToFrame, 99));
        }
        const bench::Spread spread = bench::spreadOf(roundP99);
        std::printf("  prefetch %s, %zu presses:\n", mode == 0 ? "on (ours)" : "off", all.keyToArrival.size());
        printLine("key to frame", all.keyToFrame);
        std::printf("    %-15s p99 of each round: min %.2f / median %.2f / max %.2f ms (target p99 < 16 ms, goal "
                    "< 8 ms)\n",
                    "", spread.min, spread.median, spread.max);
        printLine("key to paint", all.keyToPaint);
        printLine("key to arrival", all.keyToArrival);
        std::printf("    two-step paints %d, of them %d of the %d photographs the prefetch had ready (target 0); the "
                    "screen changed more than once after %d keys; no frame before the next key %d\n",
                    all.twoStep, all.twoStepOfReady, all.ready, all.screenChangedTwice, all.notOnScreen);
    }

    // A held-down arrow key: a key every 33 ms.
    std::printf("bursts of %d keys at 30 a second, prefetch on:\n", burstKeys);
    for (int burst = 0; burst < 2; ++burst) {
        const bool forward = burst == 0;
        const std::int64_t start = forward ? 1 : burstKeys + 1;
        if (!settleAt(start, forward, true))
            return 1;
        paints.clear();
        arrivals.clear();
        const std::vector<Press> typed =
            typeOnProbe(forward ? bench::XWindowProbe::Key::right : bench::XWindowProbe::Key::left, burstKeys,
                        std::chrono::milliseconds(33), std::chrono::milliseconds(1500));
        const std::int64_t last = forward ? start + burstKeys : start - burstKeys;
        const auto shownAt = [&](Clock::time_point t) {
            std::int64_t shown = start;
            for (const Paint &paint : paints)
                if (paint.at < t)
                    shown = paint.index;
            return shown;
        };
        // Behind: the photograph of the newest key against the one on screen,
        // just before each key and at the end.
        std::int64_t behind = 0;
        for (std::size_t k = 1; k < typed.size(); ++k) {
            const std::int64_t newest = forward ? start + std::int64_t(k) : start - std::int64_t(k);
            behind = std::max(behind, std::abs(newest - shownAt(typed[k].sent)));
        }
        std::int64_t staleAfter = 0;
        std::optional<Clock::time_point> lastFirstPainted, lastFinal;
        for (const Paint &paint : paints) {
            if (paint.index == last && !lastFirstPainted)
                lastFirstPainted = paint.at;
            else if (lastFirstPainted && paint.index != last)
                ++staleAfter;
            if (paint.index == last && paint.final)
                lastFinal = paint.at;
        }
        const Press &final = typed.back();
        std::printf("  %s: at most %lld photographs behind the keys; last key to its photograph's last frame %.1f ms "
                    "(%s); paints of another photograph after it %lld; ended on the last key's photograph: %s\n",
                    forward ? "Right" : "Left", (long long)behind,
                    final.changes.empty() ? -1.0 : ms(final.changes.back() - final.sent),
                    lastFinal ? "final image" : "never its final image", (long long)staleAfter,
                    controller.currentIndex() == last && shownAt(Clock::now()) == last ? "yes" : "no");
    }

    // Rating keys while the catalogue's writes wait behind another
    // connection's lock.
    if (ratingPresses > 0) {
        if (!settleAt(1, true, true))
            return 1;
        const std::int64_t first = controller.currentIndex();
        SQLite::Database other(ProjectPaths::cataloguePath(shoot->root).string(), SQLite::OPEN_READWRITE);
        bool held = false;
        const auto tryHold = [&] {
            try {
                other.exec("BEGIN EXCLUSIVE");
                held = true;
            } catch (const SQLite::Exception &) {
            }
        };
        QElapsedTimer phase;
        phase.start();
        QTimer locker;
        locker.setInterval(5);
        QObject::connect(&locker, &QTimer::timeout, [&] {
            if (held && phase.elapsed() >= holdMs) {
                other.exec("ROLLBACK");
                held = false;
                phase.restart();
            } else if (!held && phase.elapsed() >= 100) {
                tryHold();
                if (held)
                    phase.restart();
            }
        });
        QElapsedTimer beat;
        beat.start();
        qint64 longestGap = 0;
        QTimer heartbeat;
        heartbeat.setInterval(1);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] { longestGap = std::max(longestGap, beat.restart()); });
        std::vector<double> ratingTimes;
        int writesWaiting = 0;
        tryHold();
        locker.start();
        heartbeat.start();
        beat.restart();
        for (int i = 0; i < ratingPresses; ++i) {
            QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : &view;
            const std::int64_t before = controller.currentIndex();
            paints.clear();
            const QString digit = QString::number(1 + i % 5);
            const auto start = Clock::now();
            QKeyEvent press(QEvent::KeyPress, Qt::Key_1 + i % 5, Qt::NoModifier, digit);
            QApplication::sendEvent(target, &press);
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_1 + i % 5, Qt::NoModifier, digit);
            QApplication::sendEvent(target, &release);
            if (!waitFor(
                    [&] {
                        return std::any_of(paints.begin(), paints.end(),
                                           [&](const Paint &paint) { return paint.index == before + 1; });
                    },
                    30)) {
                std::fprintf(stderr, "rating press %d: the next photograph was not painted\n", i);
                return 1;
            }
            ratingTimes.push_back(ms(Clock::now() - start));
            if (held)
                ++writesWaiting;
            // A photographer's pace.
            waitFor([start] { return Clock::now() - start > std::chrono::milliseconds(250); }, 5);
        }
        heartbeat.stop();
        locker.stop();
        if (held)
            other.exec("ROLLBACK");
        // Every key's rating is stored (the same ones every run, so a kept
        // shoot stays as it was after the first).
        if (!waitFor(
                [&] {
                    auto stored = host.db->dbWriter().read(
                        [](CatalogueConnection &db) { return RecordStore::fetchAll<RatingRecord>(db); });
                    if (!stored)
                        return false;
                    std::unordered_map<std::string, std::int64_t> byID;
                    for (const RatingRecord &row : *stored)
                        byID[row.imageID] = row.rating;
                    for (int i = 0; i < ratingPresses; ++i)
                        if (byID[controller.images()[std::size_t(first + i)].id] != 1 + i % 5)
                            return false;
                    return true;
                },
                60)) {
            std::fprintf(stderr, "the ratings were not all stored\n");
            return 1;
        }
        std::printf("rating presses %d with writes held back (%d pressed while the lock was held): key event to next "
                    "photograph painted p50 %.3f ms, p99 %.3f ms, max %.3f ms; longest main-thread gap %lld ms\n",
                    ratingPresses, writesWaiting, percentile(ratingTimes, 50), percentile(ratingTimes, 99),
                    percentile(ratingTimes, 100), static_cast<long long>(longestGap));
    }
    return 0;
}
