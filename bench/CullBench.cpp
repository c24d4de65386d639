// Culling speed on a large shoot: the list load of a catalogue of 20,000
// photographs with a screen preview each on disk, and the time from moveNext
// to the new photograph's decoded screen preview being available in the image
// cache, over 1,000 moves, with the loupe's neighbour prefetch (warm) and
// without it (cold), beside the plain decode of one screen preview.
//
//   CullBench [photographs=20000] [moves=1000] [preview long edge=2048] [work folder=/tmp]
//
// Run it from a release build. The preview files are hard links to a few
// dozen distinct JPEGs, so every photograph has a file of its own name (the
// cache keys by path) while generating the shoot stays quick; the bytes are
// in the page cache either way, so the times are of decoding, not of disk.

#include "catalogue/AppDatabase.h"
#include "catalogue/Digest.h"
#include "catalogue/RecordMapping.h"
#include "catalogue/Timestamp.h"
#include "culling/CullController.h"
#include "culling/CullHost.h"
#include "culling/ImageCache.h"
#include "files/ProjectPaths.h"
#include "fixtures/TestJPEG.h"
#include "imaging/JPEGFiles.h"

#include <QCoreApplication>
#include <QElapsedTimer>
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
    std::optional<std::filesystem::path> rootURL() const override { return root; }
    bool beginCoreCatalogWork() override { return true; }
    void endCoreCatalogWork() override {}
    bool soundFeedbackEnabled() const override { return false; }
    void playSystemSound(const QString &) override {}
    void announce(const QString &) override {}
};

template <class T>
void waitWithEvents(const QFuture<T> &future)
{
    while (!future.isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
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

// The time until the current photograph's screen preview is decoded: at once
// when the cache holds it, else the view's own load on the cache's threads.
double timeToAvailable(CullController &controller, ImageCache &cache, std::chrono::steady_clock::time_point start)
{
    const PreviewImageRequest request = controller.displayRequest(controller.currentIndex());
    if (!cache.cachedSelection(request)) {
        auto load = cache.loadInBackground(ImageCache::LoadKind::image, request, nullptr);
        load.waitForFinished();
        if (!load.result())
            std::fprintf(stderr, "a preview did not decode: %s\n", request.paths.front().c_str());
    }
    return milliseconds(std::chrono::steady_clock::now() - start);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int photographs = argc > 1 ? std::atoi(argv[1]) : 20'000;
    const int moves = argc > 2 ? std::atoi(argv[2]) : 1'000;
    const int edge = argc > 3 ? std::atoi(argv[3]) : 2048;
    QTemporaryDir work(QString::fromLocal8Bit(argc > 4 ? argv[4] : "/tmp") + QStringLiteral("/cull-bench-XXXXXX"));
    if (!work.isValid() || photographs < 2 || moves < 1 || edge < 16)
        return 2;
    const std::filesystem::path root = work.path().toStdString();
    if (!ProjectService::prepareWorkingFolder(root))
        return 1;

    // A few dozen distinct screen previews, linked under every photograph's name.
    constexpr int distinct = 48;
    const std::filesystem::path sources = root / "sources";
    std::filesystem::create_directories(sources);
    std::vector<std::filesystem::path> originals;
    for (int i = 0; i < distinct; ++i) {
        testing::TestJPEG spec;
        spec.width = edge;
        spec.height = edge * 2 / 3;
        spec.quality = 85;
        spec.pattern = testing::TestJPEG::Pattern::photographic;
        originals.push_back(sources / ("s" + std::to_string(i) + ".jpg"));
        testing::writeTestJPEG(originals.back(), spec);
    }

    auto opened = AppDatabase::open(ProjectService::catalogueURL(root), nullptr);
    if (!opened)
        return 1;
    BenchCullHost host;
    host.db = *opened;
    host.root = root;
    host.projectRecord.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    host.projectRecord.rootPath = root.string();
    host.projectRecord.createdAt = host.projectRecord.updatedAt = catalogueNow();
    const std::filesystem::path fullFolder = root / ".Quillmere/previews/full";
    std::filesystem::create_directories(fullFolder);
    auto written = host.db->dbWriter().write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
        if (auto r = RecordStore::insert(db, host.projectRecord); !r)
            return r;
        for (int i = 0; i < photographs; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "DSC%05d.ARW", i);
            const std::string relative = std::string("day") + std::to_string(i % 4) + "/" + name;
            ImageRecord image;
            image.projectId = host.projectRecord.id;
            image.relativePath = relative;
            image.id =
                pairHash(QString::fromStdString(image.projectId), QString::fromStdString(relative)).toStdString();
            image.sourcePath = (root / relative).string();
            image.filename = name;
            image.fileExtension = "ARW";
            image.fileSize = 25'000'000;
            image.captureTime = Timestamp{std::chrono::seconds{1'700'000'000 + i}};
            image.status = "preview_ready";
            image.createdAt = image.updatedAt = catalogueNow();
            if (auto r = RecordStore::insert(db, image); !r)
                return r;
            const std::filesystem::path preview = fullFolder / (image.id.substr(0, 16) + "-" + name + ".jpg");
            std::filesystem::create_hard_link(originals[static_cast<std::size_t>(i % distinct)], preview);
            PreviewRecord row;
            row.imageId = image.id;
            row.fullPreviewPath = preview.string();
            row.fullStatus = "ready";
            if (auto r = RecordStore::insert(db, row); !r)
                return r;
        }
        return {};
    });
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().message().toUtf8().constData());
        return 1;
    }

    CullController controller;
    controller.setAppState(&host);
    const auto loadStart = std::chrono::steady_clock::now();
    waitWithEvents(controller.reload());
    const double loadMs = milliseconds(std::chrono::steady_clock::now() - loadStart);
    if (static_cast<int>(controller.images().size()) != photographs)
        return 1;
    // The part of it spent in the one catalogue read, off the main thread.
    const auto readStart = std::chrono::steady_clock::now();
    auto read = host.db->dbWriter().read([&](CatalogueConnection &db) {
        return CullController::readCatalogue(db, host.projectRecord.id, RatingFilter::all(), std::nullopt,
                                             CullSortOrder::captureTime);
    });
    const double readMs = milliseconds(std::chrono::steady_clock::now() - readStart);
    if (!read)
        return 1;

    // The plain decode of one screen preview, as a cache miss does it.
    std::vector<double> plain;
    for (int i = 0; i < distinct; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto source = ImageProcessor::openVerifiedJPEG(originals[static_cast<std::size_t>(i)]);
        ImageSource::ThumbnailOptions options;
        options.fromImageAlways = true;
        auto image = source ? source->createThumbnail(0, options) : std::nullopt;
        auto normal = image ? ImageCache::normalizedImage(*image, std::nullopt) : std::nullopt;
        if (!normal)
            return 1;
        plain.push_back(milliseconds(std::chrono::steady_clock::now() - start));
    }

    const auto run = [&](bool prefetch, std::int64_t from) {
        ImageCache cache(ImageCache::sharedSelectionLimit);
        std::vector<double> times;
        controller.setCurrentIndex(from);
        for (int m = 0; m < moves && controller.currentIndex() + 1 < photographs; ++m) {
            const auto start = std::chrono::steady_clock::now();
            controller.moveNext(1);
            times.push_back(timeToAvailable(controller, cache, start));
            // The user looks at the photograph while the loupe prefetches.
            if (prefetch)
                cache.prefetchImages(controller.neighbourRequests(false)).waitForFinished();
        }
        return times;
    };
    const std::vector<double> warm = run(true, 0);
    const std::vector<double> cold = run(false, std::min<std::int64_t>(photographs / 2, photographs - moves - 1));

    std::printf("photographs: %d, screen previews %dx%d\n", photographs, edge, edge * 2 / 3);
    std::printf("list load: %.1f ms (target < 300 ms), of which the catalogue read %.1f ms\n", loadMs, readMs);
    std::printf("plain decode of one screen preview: p50 %.2f ms, p99 %.2f ms\n", percentile(plain, 50),
                percentile(plain, 99));
    std::printf(
        "moveNext to decoded preview, prefetch warm (%zu moves): p50 %.2f ms, p99 %.2f ms (target p99 < 16 ms)\n",
        warm.size(), percentile(warm, 50), percentile(warm, 99));
    std::printf("moveNext to decoded preview, cold (%zu moves): p50 %.2f ms, p99 %.2f ms (target p99 <= one decode)\n",
                cold.size(), percentile(cold, 50), percentile(cold, 99));
    return 0;
}
