// Culling speed on a large shoot.
//
// The list load, for a catalogue of `photographs` and of five times as many
// (20,000 and 100,000 by default), each photograph with a preview row and
// two in three with a rating row: the one catalogue read of a load and the
// whole load through the controller, against the same rows read by the
// `sqlite3` shell in one join. The shell's figure is its own statement timer
// (1 ms resolution), so neither side counts a process start or the opening of
// the catalogue; the shell writes its rows to /dev/null, we decode them into
// records. Runs are interleaved pair by pair, the order flipping every pair;
// each ratio is the spread of the pairs' ratios. Targets: the read within
// 1.2x of the shell at 20,000, the load under 500 ms at 100,000, and the time
// per photograph the same at both sizes.
//
// Then, on a shoot of distinct noisy photographs whose previews the real
// preview run wrote (BenchShoot.h, made once and kept in `shoot folder`),
// the time from moveNext to what the loupe draws for the new photograph
// being in the image cache: its display image for a 1600 x 900 view, as the
// loupe's own load makes it on a miss. Once through the shoot with the
// loupe's neighbour prefetch run while the user looks (warm), once back
// without (cold), beside the plain decode of one screen preview at full size
// and at the display size.
//
//   CullBench [photographs=20000] [shoot photographs=120] [shoot folder=/tmp/quillmere-cullscreen-shoot]
//             [work folder=/tmp]
//
// Run it from a release build; make the shoot first (CullScreenBench
// --make-shoot) on the cores builds may use. Previews are in the page cache,
// so the times are of decoding, not of disk.

#include "BenchShoot.h"
#include "BenchSupport.h"
#include "catalogue/AppDatabase.h"
#include "catalogue/CatalogueWorkGate.h"
#include "catalogue/Digest.h"
#include "catalogue/RecordStore.h"
#include "catalogue/Timestamp.h"
#include "culling/CullController.h"
#include "culling/CullHost.h"
#include "culling/ImageCache.h"
#include "files/ProjectPaths.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

using namespace quillmere;

namespace {

class BenchCullHost : public CullHost {
public:
    std::shared_ptr<AppDatabase> db;
    ProjectRecord projectRecord;
    std::filesystem::path root;
    std::shared_ptr<AppDatabase> database() const override { return db; }
    std::optional<ProjectRecord> project() const override { return projectRecord; }
    std::optional<std::filesystem::path> rootPath() const override { return root; }
    mutable CatalogueWorkGate gate;
    CatalogueWorkGate &catalogueWork() const override { return gate; }
    bool soundFeedbackEnabled() const override { return false; }
    void playSystemSound(const QString &) override {}
    void announce(const QString &) override {}
};

// Waits in the event loop, asleep until the future is done: a loop that
// polls would take a core from the catalogue's thread and the shell.
template <class T>
void waitWithEvents(const QFuture<T> &future)
{
    if (!future.isFinished()) {
        QEventLoop loop;
        QFutureWatcher<T> watcher;
        QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
        watcher.setFuture(future);
        loop.exec();
    }
    QCoreApplication::processEvents();
}

double milliseconds(std::chrono::steady_clock::duration d)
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

constexpr QSize loupeBox(1600, 900);

// The time until what the loupe draws for the current photograph is in the
// cache: at once when it holds it, else the view's own load on the cache's
// threads.
double timeToAvailable(CullController &controller, ImageCache &cache, std::chrono::steady_clock::time_point start)
{
    const PreviewImageRequest request = controller.displayRequest(controller.currentIndex());
    if (!cache.cachedDisplayImage(request, loupeBox)) {
        auto load = cache.loadInBackground(ImageCache::LoadKind::displayImage, request, nullptr,
                                           ImageCache::Urgency::onScreen, loupeBox);
        load.waitForFinished();
        if (!load.result())
            std::fprintf(stderr, "a preview did not decode: %s\n", request.paths.front().c_str());
    }
    return milliseconds(std::chrono::steady_clock::now() - start);
}

ImageRecord benchImage(const std::string &projectID, const std::filesystem::path &root, int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "DSC%06d.ARW", i);
    const std::string relative = std::string("day") + std::to_string(i % 4) + "/" + name;
    ImageRecord image;
    image.projectId = projectID;
    image.relativePath = relative;
    image.id = pairHash(QString::fromStdString(projectID), QString::fromStdString(relative)).toStdString();
    image.sourcePath = (root / relative).string();
    image.filename = name;
    image.fileExtension = "ARW";
    image.fileSize = 25'000'000;
    image.captureTime = Timestamp{std::chrono::seconds{1'700'000'000 + i}};
    image.cameraMake = "SONY";
    image.cameraModel = "ILCE-7RM5";
    image.width = 9504;
    image.height = 6336;
    image.status = "preview_ready";
    image.createdAt = image.updatedAt = catalogueNow();
    return image;
}

// The seconds the shell's own timer gives for the one joined read of the
// list, its rows written to /dev/null; negative when it could not run.
double shellJoinSeconds(const std::filesystem::path &catalogue, const std::string &projectID)
{
    QProcess shell;
    shell.start(QStringLiteral("sqlite3"), {QStringLiteral("-readonly"), QString::fromStdString(catalogue.string())});
    if (!shell.waitForStarted())
        return -1;
    const std::string script = ".timer on\n.output /dev/null\n"
                               "SELECT i.*, r.*, p.* FROM images i\n"
                               "LEFT JOIN ratings r ON r.image_id = i.id\n"
                               "LEFT JOIN previews p ON p.image_id = i.id\n"
                               "WHERE i.project_id = '"
        + projectID
        + "'"
          " ORDER BY i.capture_time IS NULL, i.capture_time, i.relative_path;\n";
    shell.write(script.data(), static_cast<qint64>(script.size()));
    shell.closeWriteChannel();
    if (!shell.waitForFinished(-1) || shell.exitCode() != 0)
        return -1;
    const QByteArray out = shell.readAllStandardOutput();
    const int at = out.indexOf("real ");
    return at < 0 ? -1 : out.mid(at + 5).split(' ').front().toDouble();
}

struct ListLoadFigures {
    int photographs = 0;
    std::vector<double> readMs, loadMs, shellMs, funnelMs;
};

// One catalogue of `photographs`, its list read and loaded against the
// shell's read, pair by pair.
std::optional<ListLoadFigures> measureListLoad(const std::filesystem::path &folder, int photographs, int pairs)
{
    std::filesystem::create_directories(folder);
    if (!ProjectPaths::prepareWorkingFolder(folder))
        return std::nullopt;
    const std::filesystem::path catalogue = ProjectPaths::cataloguePath(folder);
    auto opened = AppDatabase::open(catalogue, nullptr);
    if (!opened)
        return std::nullopt;
    BenchCullHost host;
    host.db = *opened;
    host.root = folder;
    host.projectRecord.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    host.projectRecord.rootPath = folder.string();
    host.projectRecord.createdAt = host.projectRecord.updatedAt = catalogueNow();
    auto written = host.db->dbWriter().write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
        if (auto r = RecordStore::insert(db, host.projectRecord); !r)
            return r;
        for (int i = 0; i < photographs; ++i) {
            const ImageRecord image = benchImage(host.projectRecord.id, folder, i);
            if (auto r = RecordStore::insert(db, image); !r)
                return r;
            if (i % 3 != 0) {
                RatingRecord rating = RatingRecord::untouchedDefault(image.id);
                rating.rating = i % 6;
                rating.flag = i % 7 == 0 ? "reject" : i % 5 == 0 ? "pick" : "none";
                rating.ratedAt = catalogueNow();
                if (auto r = RecordStore::insert(db, rating); !r)
                    return r;
            }
            PreviewRecord preview;
            preview.imageID = image.id;
            preview.fullPreviewPath = (folder / ".Quillmere/previews/full" / (image.id + ".jpg")).string();
            preview.comparePreviewPath = (folder / ".Quillmere/previews/compare" / (image.id + ".jpg")).string();
            preview.fullStatus = preview.compareStatus = "ready";
            preview.fullGeneratedAt = preview.compareGeneratedAt = catalogueNow();
            if (auto r = RecordStore::insert(db, preview); !r)
                return r;
        }
        return {};
    });
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().message().toUtf8().constData());
        return std::nullopt;
    }

    CullController controller;
    controller.setAppState(&host);
    const auto read = [&] {
        const auto start = std::chrono::steady_clock::now();
        auto list = host.db->dbWriter().read([&](CatalogueConnection &db) {
            return CullController::readCatalogue(db, host.projectRecord.id, RatingFilter::all(), std::nullopt,
                                                 CullSortOrder::captureTime);
        });
        const double ms = milliseconds(std::chrono::steady_clock::now() - start);
        return list && static_cast<int>(list->images.size()) == photographs ? ms : -1.0;
    };
    const auto load = [&] {
        const auto start = std::chrono::steady_clock::now();
        waitWithEvents(controller.reload());
        const double ms = milliseconds(std::chrono::steady_clock::now() - start);
        return static_cast<int>(controller.images().size()) == photographs ? ms : -1.0;
    };
    const auto shell = [&] { return shellJoinSeconds(catalogue, host.projectRecord.id) * 1000; };
    // The rating funnel counted alone, as a rating write refreshes it (a
    // load counts it within its own read); timed just after a load, while
    // the replaced list is freed.
    const auto funnel = [&] {
        const auto start = std::chrono::steady_clock::now();
        auto counts = host.db->ratingFunnel(host.projectRecord.id).result();
        return counts ? milliseconds(std::chrono::steady_clock::now() - start) : -1.0;
    };

    // One of each first, so both meet a warm page cache.
    if (read() < 0 || load() < 0 || shell() < 0)
        return std::nullopt;
    ListLoadFigures figures;
    figures.photographs = photographs;
    for (int pair = 0; pair < pairs; ++pair) {
        double ours = 0;
        double theirs = 0;
        if (pair % 2 == 0) {
            ours = read();
            theirs = shell();
        } else {
            theirs = shell();
            ours = read();
        }
        const double whole = load();
        const double counting = funnel();
        if (ours < 0 || theirs <= 0 || whole < 0 || counting < 0)
            return std::nullopt;
        figures.funnelMs.push_back(counting);
        figures.readMs.push_back(ours);
        figures.shellMs.push_back(theirs);
        figures.loadMs.push_back(whole);
    }
    (void)host.db->close();
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int photographs = argc > 1 ? std::atoi(argv[1]) : 20'000;
    const int shootPhotographs = argc > 2 ? std::atoi(argv[2]) : 120;
    const std::filesystem::path shootFolder = argc > 3 ? argv[3] : "/tmp/quillmere-cullscreen-shoot";
    QTemporaryDir work(QString::fromLocal8Bit(argc > 4 ? argv[4] : "/tmp") + QStringLiteral("/cull-bench-XXXXXX"));
    if (!work.isValid() || photographs < 2 || shootPhotographs < 3)
        return 2;
    const std::filesystem::path root = work.path().toStdString();
    std::printf("list load: all photographs, sorted by capture time, %d interleaved pairs\n", 11);
    std::vector<ListLoadFigures> lists;
    for (const int size : {photographs, photographs * 5}) {
        auto figures = measureListLoad(root / ("list-" + std::to_string(size)), size, 11);
        if (!figures) {
            std::fprintf(stderr, "the list load of %d photographs could not be measured\n", size);
            return 1;
        }
        const bench::Spread read = bench::spreadOf(figures->readMs);
        const bench::Spread load = bench::spreadOf(figures->loadMs);
        const bench::Spread shell = bench::spreadOf(figures->shellMs);
        std::printf("  %6d photographs: read %.1f ms, whole load %.1f ms (min %.1f, max %.1f; a funnel count just "
                    "after it %.1f ms), sqlite3 join %.1f ms\n",
                    size, read.median, load.median, load.min, load.max, bench::spreadOf(figures->funnelMs).median,
                    shell.median);
        std::printf("                      read / sqlite3: %s\n",
                    bench::ratioText(bench::pairRatios(figures->readMs, figures->shellMs)).c_str());
        std::printf("                      whole load / sqlite3: %s\n",
                    bench::ratioText(bench::pairRatios(figures->loadMs, figures->shellMs)).c_str());
        lists.push_back(std::move(*figures));
    }
    {
        const double small = bench::spreadOf(lists[0].loadMs).median / lists[0].photographs;
        const double large = bench::spreadOf(lists[1].loadMs).median / lists[1].photographs;
        const double smallRead = bench::spreadOf(lists[0].readMs).median / lists[0].photographs;
        const double largeRead = bench::spreadOf(lists[1].readMs).median / lists[1].photographs;
        std::printf(
            "  whole load per photograph: %.2f us at %d, %.2f us at %d (%.2fx; linear is 1.00x); the read alone "
            "%.2fx\n",
            small * 1000, lists[0].photographs, large * 1000, lists[1].photographs, large / small,
            largeRead / smallRead);
        std::printf("  targets: read / sqlite3 <= 1.2x at %d; whole load < 500 ms at %d (median %.1f ms)\n\n",
                    lists[0].photographs, lists[1].photographs, bench::spreadOf(lists[1].loadMs).median);
    }

    auto shoot = bench::openBenchShoot(shootFolder, shootPhotographs);
    if (!shoot)
        return 1;
    BenchCullHost host;
    host.db = shoot->database;
    host.root = shoot->root;
    host.projectRecord = shoot->project;
    CullController controller;
    controller.setAppState(&host);
    waitWithEvents(controller.reload());
    if (static_cast<int>(controller.images().size()) != shootPhotographs)
        return 1;

    // The plain decode of one screen preview, at full size as a zoom needs
    // it and at the display size as the loupe at fit needs it.
    std::vector<double> plainFull, plainDisplay;
    for (std::int64_t i = 0; i < std::min<std::int64_t>(shootPhotographs, 24); ++i) {
        const PreviewImageRequest request = controller.displayRequest(i);
        for (const bool full : {true, false}) {
            ImageCache cache(ImageCache::sharedSelectionLimit);
            const auto start = std::chrono::steady_clock::now();
            const auto image =
                full ? cache.loadImage(request, false) : cache.loadDisplayImage(request, loupeBox, false);
            if (!image) {
                std::fprintf(stderr, "a preview did not decode: %s\n", request.paths.front().c_str());
                return 1;
            }
            (full ? plainFull : plainDisplay).push_back(milliseconds(std::chrono::steady_clock::now() - start));
        }
    }

    const auto run = [&](bool prefetch, std::int64_t from, int direction) {
        ImageCache cache(ImageCache::sharedSelectionLimit);
        std::vector<double> times;
        controller.setCurrentIndex(from);
        for (;;) {
            const std::int64_t next = controller.currentIndex() + direction;
            if (next < 0 || next >= shootPhotographs)
                break;
            const auto start = std::chrono::steady_clock::now();
            if (direction > 0)
                controller.moveNext(1);
            else
                controller.movePrevious(1);
            times.push_back(timeToAvailable(controller, cache, start));
            // The user looks at the photograph while the loupe prefetches.
            if (prefetch)
                cache.prefetchDisplayImages(controller.neighbourRequests(false), loupeBox).waitForFinished();
        }
        return times;
    };
    const std::vector<double> warm = run(true, 0, 1);
    const std::vector<double> cold = run(false, shootPhotographs - 1, -1);

    std::printf("shoot: %d distinct noisy photographs, screen previews by the preview run (%s); display images for "
                "a %d x %d view\n",
                shootPhotographs, shootFolder.c_str(), loupeBox.width(), loupeBox.height());
    std::printf("plain decode of one screen preview: full size p50 %.2f ms, p99 %.2f ms; display size p50 %.2f ms, "
                "p99 %.2f ms\n",
                percentile(plainFull, 50), percentile(plainFull, 99), percentile(plainDisplay, 50),
                percentile(plainDisplay, 99));
    std::printf("moveNext to display image, prefetch warm (%zu moves): p50 %.2f ms, p99 %.2f ms (target p99 < 16 ms)\n",
                warm.size(), percentile(warm, 50), percentile(warm, 99));
    std::printf("moveNext to display image, cold (%zu moves): p50 %.2f ms, p99 %.2f ms (target p99 <= one decode)\n",
                cold.size(), percentile(cold, 50), percentile(cold, 99));
    return 0;
}
