// Next-photograph key presses through the shown culling screen: a shoot of
// 20,000 photographs in a catalogue on disk, each with real full-size and
// compare preview JPEGs, the screen shown in an offscreen window with the
// loupe in its centre, and 1,000 Right-arrow presses sent to the focused
// screen. Each is timed from the key event to the loupe painting the new
// photograph's image. Before each press the program waits, untimed, until
// the loupe's prefetch jobs have finished. Presses alternate: with the
// prefetch warm (the next photograph's previews as the prefetch left them)
// and cold (the next photograph's previews then dropped from the cache, as
// when the keys outrun the prefetch); each kind has its own figures.
//
// A second phase rates: digit keys with auto-advance on while another
// connection holds the catalogue's lock for 300 ms at a time (with 100 ms
// gaps; the hold can be set), so the writes queue up behind it. Each digit is timed from the key
// event to the loupe painting the next photograph, and the longest time the
// main thread went without turning its event loop is reported beside it.
//
//   CullScreenBench [photographs=20000] [presses=1000] [work folder=/tmp]
//                   [rating presses=200] [lock held ms=300]
//
// Run it from a release build; it uses the offscreen platform unless another
// is set. The preview files are hard links to one pair of JPEGs, so the
// disk holds them once while every photograph keeps paths of its own.

#include "catalogue/AppDatabase.h"
#include "catalogue/CatalogueWorkGate.h"
#include "catalogue/Digest.h"
#include "catalogue/PreviewRecord.h"
#include "catalogue/ProjectRecord.h"
#include "catalogue/RecordStore.h"
#include "catalogue/Timestamp.h"
#include "culling/CullController.h"
#include "culling/CullHost.h"
#include "culling/ImageCache.h"
#include "cullscreen/CullScreenHost.h"
#include "cullscreen/CullingView.h"
#include "files/ProjectPaths.h"
#include "fixtures/TestJPEG.h"
#include "focus/ExifToolService.h"
#include "focus/FocusService.h"
#include "loupe/LoupeImage.h"
#include "loupe/LoupeView.h"
#include "preferences/Preferences.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

using namespace quillmere;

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

    // The shoot's state.
    const std::optional<std::filesystem::path> &rootPath() const override { return root; }
    const std::optional<ProjectRecord> &project() const override { return projectRecord; }
    const std::shared_ptr<AppDatabase> &database() const override { return db; }
    const ScanProgress &scanProgress() const override { return scan; }
    CatalogueWorkGate &catalogueWork() const override { return controllerHost.catalogueWork(); }
    bool optionalCapabilityWorkInProgress() const override { return false; }
    // The screen's.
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

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t index =
        std::min(values.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size())));
    return values[index];
}

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    const int photographs = argc > 1 ? std::atoi(argv[1]) : 20'000;
    const int presses = argc > 2 ? std::atoi(argv[2]) : 1'000;
    QTemporaryDir work(QString::fromLocal8Bit(argc > 3 ? argv[3] : "/tmp")
                       + QStringLiteral("/cullscreen-bench-XXXXXX"));
    const int ratingPresses = argc > 4 ? std::atoi(argv[4]) : 200;
    const int holdMs = argc > 5 ? std::atoi(argv[5]) : 300;
    if (!work.isValid() || photographs < presses + ratingPresses + 1 || presses < 1 || ratingPresses < 0)
        return 2;
    const std::filesystem::path root = work.path().toStdString();
    if (!ProjectPaths::prepareWorkingFolder(root))
        return 1;
    auto opened = AppDatabase::open(ProjectPaths::cataloguePath(root), nullptr);
    if (!opened)
        return 1;

    BenchHost host;
    host.db = *opened;
    host.root = root;
    ProjectRecord project;
    project.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    project.rootPath = root.string();
    project.createdAt = project.updatedAt = catalogueNow();
    host.projectRecord = project;
    host.scan.totalFound = photographs;
    host.controllerHost.db = host.db;
    host.controllerHost.projectRecord = project;
    host.controllerHost.root = root;

    // One full-size and one compare preview, as the preview run writes them.
    const std::filesystem::path previews = root / ".Quillmere/previews";
    std::filesystem::create_directories(previews / "full");
    std::filesystem::create_directories(previews / "compare");
    const std::filesystem::path fullSource = previews / "full-source.jpg";
    const std::filesystem::path compareSource = previews / "compare-source.jpg";
    using Pattern = quillmere::testing::TestJPEG::Pattern;
    quillmere::testing::writeTestJPEG(
        fullSource, {.width = PreviewDefaults::fullLongEdge, .height = 2560, .pattern = Pattern::photographic});
    quillmere::testing::writeTestJPEG(
        compareSource, {.width = PreviewDefaults::compareLongEdge, .height = 1280, .pattern = Pattern::photographic});
    auto written = host.db->dbWriter().write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
        if (auto r = RecordStore::insert(db, project); !r)
            return r;
        for (int i = 0; i < photographs; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "DSC%05d.ARW", i);
            ImageRecord image;
            image.projectId = project.id;
            image.relativePath = name;
            image.id = pairHash(QString::fromStdString(project.id), QString::fromLatin1(name)).toStdString();
            image.sourcePath = (root / name).string();
            image.filename = name;
            image.fileExtension = "ARW";
            image.fileSize = 25'000'000;
            image.captureTime = Timestamp{std::chrono::seconds{1'700'000'000 + i}};
            image.status = "preview_ready";
            image.createdAt = image.updatedAt = catalogueNow();
            if (auto r = RecordStore::insert(db, image); !r)
                return r;
            PreviewRecord preview;
            preview.imageId = image.id;
            const std::string stem = image.id.substr(0, 8) + "-" + std::string(name, 8);
            const std::filesystem::path full = previews / "full" / (stem + ".jpg");
            const std::filesystem::path compare = previews / "compare" / (stem + ".jpg");
            std::filesystem::create_hard_link(fullSource, full);
            std::filesystem::create_hard_link(compareSource, compare);
            preview.fullPreviewPath = full.string();
            preview.comparePreviewPath = compare.string();
            preview.fullStatus = preview.compareStatus = "ready";
            if (auto r = RecordStore::insert(db, preview); !r)
                return r;
        }
        return {};
    });
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().message().toUtf8().constData());
        return 1;
    }

    Preferences preferences(
        std::make_unique<QSettings>(work.filePath(QStringLiteral("preferences.ini")), QSettings::IniFormat));
    CullingView view(host, preferences);
    bool painted = false;
    // Painted at the preview's full size, not a quick image on the way.
    int fullSizePaints = 0;
    QObject::connect(&view, &CullingView::contentRefreshed, [&] {
        if (painted)
            return;
        painted = true;
        const LoupeImage *image = view.loupeView() ? view.loupeView()->image() : nullptr;
        const auto shown = image ? image->shownImage() : std::nullopt;
        if (shown && shown->width() == PreviewDefaults::fullLongEdge)
            ++fullSizePaints;
    });
    view.resize(1600, 1000);
    view.show();
    view.activateWindow();
    while (view.controller().images().size() != std::size_t(photographs))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    while (!view.controller().scheduledLoad().isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();

    if (view.modeContent() != view.loupeView()) {
        std::fprintf(stderr, "the centre does not show the loupe\n");
        return 1;
    }

    std::vector<double> times, coldTimes;
    times.reserve(std::size_t(presses));
    int cold = 0;
    int coldFullSizePaints = 0;
    int warmReducedAhead = 0; // drawn from a reduction the prefetch made
    fullSizePaints = 0;       // the first photograph's own paints are not timed
    for (int i = 0; i < presses; ++i) {
        QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : &view;
        const std::int64_t before = view.controller().currentIndex();
        // Untimed: the loupe's prefetch jobs for the photograph shown now
        // have run to their end.
        const LoupeView *loupe = view.loupeView();
        const auto warmStart = std::chrono::steady_clock::now();
        while (!loupe->displayPrefetch().running().isFinished() || !loupe->quickPrefetch().running().isFinished()
               || !loupe->thumbnailPrefetch().running().isFinished()) {
            if (std::chrono::steady_clock::now() - warmStart > std::chrono::seconds(10)) {
                std::fprintf(stderr, "press %d: the prefetch did not finish\n", i);
                return 1;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        const bool coldPress = i % 2 == 1;
        if (coldPress) {
            for (const PreviewImageRequest &next :
                 {view.controller().displayRequest(before + 1), view.controller().thumbnailRequest(before + 1)})
                for (const std::string &path : next.paths)
                    ImageCache::shared().invalidate(path);
        } else if (!ImageCache::shared().cachedSelection(view.controller().displayRequest(before + 1))) {
            ++cold;
        }
        const int fullSizeBefore = fullSizePaints;
        const std::size_t reductionsBefore = LoupeImage::preparedReductionsTaken();
        painted = false;
        const auto start = std::chrono::steady_clock::now();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Right, Qt::NoModifier);
        QApplication::sendEvent(target, &release);
        while (!painted)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        (coldPress ? coldTimes : times).push_back(ms);
        if (!coldPress && LoupeImage::preparedReductionsTaken() > reductionsBefore)
            ++warmReducedAhead;
        if (coldPress) {
            coldFullSizePaints += fullSizePaints - fullSizeBefore;
            fullSizePaints = fullSizeBefore;
        }
        if (view.controller().currentIndex() != before + 1) {
            std::fprintf(stderr, "press %d did not move to the next photograph\n", i);
            return 1;
        }
    }
    std::printf("photographs %d, presses %d, half with the prefetch warm and half cold\n", photographs, presses);
    std::printf("prefetch warm (%zu presses): key event to painted p50 %.3f ms, p99 %.3f ms, max %.3f ms (target p99 "
                "< 16 ms)\n",
                times.size(), percentile(times, 50), percentile(times, 99), percentile(times, 100));
    std::printf("  painted at full preview size %d of %zu; next photograph not in the cache before the press %d\n",
                fullSizePaints, times.size(), cold);
    std::printf("  drawn from a reduction made ahead %d of %zu\n", warmReducedAhead, times.size());
    std::printf("prefetch cold (%zu presses): key event to painted p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                coldTimes.size(), percentile(coldTimes, 50), percentile(coldTimes, 99), percentile(coldTimes, 100));
    std::printf("  painted at full preview size %d of %zu\n", coldFullSizePaints, coldTimes.size());

    // Rating keys while the catalogue's writes wait behind another
    // connection's lock.
    SQLite::Database other(ProjectPaths::cataloguePath(root).string(), SQLite::OPEN_READWRITE);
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
    // The longest time the main thread went without turning its loop.
    QElapsedTimer beat;
    beat.start();
    qint64 longestGap = 0;
    QTimer heartbeat;
    heartbeat.setInterval(1);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] { longestGap = std::max(longestGap, beat.restart()); });
    // Only a paint after the move counts: a rating shown on the photograph
    // still on screen is not the next photograph.
    QObject::connect(&view.controller(), &CullController::currentIndexChanged, [&] { painted = false; });
    std::vector<double> ratingTimes;
    ratingTimes.reserve(std::size_t(ratingPresses));
    int writesWaiting = 0;
    tryHold();
    locker.start();
    heartbeat.start();
    beat.restart();
    for (int i = 0; i < ratingPresses; ++i) {
        QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : &view;
        const std::int64_t before = view.controller().currentIndex();
        painted = false;
        const QString digit = QString::number(1 + i % 5);
        const auto start = std::chrono::steady_clock::now();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_1 + i % 5, Qt::NoModifier, digit);
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_1 + i % 5, Qt::NoModifier, digit);
        QApplication::sendEvent(target, &release);
        while (!painted || view.controller().currentIndex() != before + 1) {
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
                std::fprintf(stderr, "rating press %d: the next photograph was not painted\n", i);
                return 1;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        ratingTimes.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (view.controller().currentIndex() != before + 1) {
            std::fprintf(stderr, "rating press %d did not move to the next photograph\n", i);
            return 1;
        }
        if (held)
            ++writesWaiting;
    }
    heartbeat.stop();
    locker.stop();
    if (held)
        other.exec("ROLLBACK");
    const auto landed = std::chrono::steady_clock::now();
    while (std::count_if(view.controller().ratings().begin(), view.controller().ratings().end(),
                         [](const auto &entry) { return entry.second.rating > 0; })
           < ratingPresses) {
        if (std::chrono::steady_clock::now() - landed > std::chrono::seconds(60)) {
            std::fprintf(stderr, "the ratings were not all stored\n");
            return 1;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    if (ratingPresses > 0)
        std::printf("rating presses %d with writes held back (%d pressed while the lock was held): key event to next "
                    "photograph painted p50 %.3f ms, p99 %.3f ms, max %.3f ms; longest main-thread gap %lld ms\n",
                    ratingPresses, writesWaiting, percentile(ratingTimes, 50), percentile(ratingTimes, 99),
                    percentile(ratingTimes, 100), static_cast<long long>(longestGap));
    return 0;
}
