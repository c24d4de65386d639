// Preview generation throughput: screen (3840, q88) and compare (1920, q84)
// previews for a shoot of 6000 x 4000 JPEGs through the real preview run
// (plan, driver, tiers, catalogue, log), on 1, 2 and all the cores the
// process may use, beside vipsthumbnail run in as many processes as there are
// cores, each making the 3840 from the source and the 1920 from its own 3840.
//
// The photographs are what camera files look like to a decoder: each file
// has content of its own (its own scene, texture and noise), fine texture and
// sensor-like noise over the whole frame, quality 92 and 4:2:2 chroma, with
// libjpeg's standard Huffman tables. Copies of one smooth frame would make
// the entropy decode look cheap. Two shoots: without restart markers and
// with a restart marker every MCU row, as many cameras write them.
//
// Both sides are timed from process start to exit: ours is one child process
// (this program again) that opens the catalogue and runs the previews, theirs
// the shells and vipsthumbnail processes. Making the catalogue's rows (the
// scan's work) is done before either clock starts. Runs are interleaved, the
// order flipping every run, every run held to its cores; the ratio is the
// spread over the pairs. A DNG shoot with a full-size embedded JPEG is timed
// on all cores, without a peer (vipsthumbnail would decode the sensor data,
// not the embedded JPEG).
//
//   PreviewBench [count=30] [runs=3] [work folder=/tmp]
//
// Run it from a release build. Target: never behind vipsthumbnail (ratio of
// photographs per second at least 1.0x) at any core count.

#include "catalogue/AppDatabase.h"
#include "catalogue/CatalogueWorkGate.h"
#include "catalogue/Digest.h"
#include "catalogue/RecordStore.h"
#include "catalogue/Timestamp.h"
#include "files/ProjectPaths.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/DNGWriter.h"
#include "fixtures/Fixtures.h"
#include "fixtures/TestJPEG.h"
#include "platform/UsableCPUs.h"
#include "previews/PreviewHost.h"
#include "previews/PreviewService.h"
#include "scanning/FileScanner.h"

#include "BenchSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <jpeglib.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

using namespace quillmere;

namespace {

class BenchHost : public PreviewHost {
public:
    std::optional<std::string> projectID;
    PreviewProgress progress;
    mutable CatalogueWorkGate gate;
    CatalogueWorkGate &catalogueWork() const override { return gate; }
    bool optionalCapabilityWorkInProgress() const override { return false; }
    const PreviewProgress &previewProgress() const override { return progress; }
    void setPreviewProgress(const PreviewProgress &p) override { progress = p; }
    std::optional<std::string> openProjectID() const override { return projectID; }
    void clearCleanupMessage() override {}
    void invalidateCachedImage(const std::string &) override {}
};

// Catalogues every file of `files` in a fresh project at `root`, as a scan
// leaves it for the preview run.
bool prepareCatalogue(const std::filesystem::path &root, const std::vector<std::string> &files)
{
    std::error_code ignored;
    std::filesystem::remove_all(root / ".Quillmere", ignored);
    if (!ProjectPaths::prepareWorkingFolder(root))
        return -1;
    auto opened = AppDatabase::open(ProjectPaths::cataloguePath(root), nullptr);
    if (!opened)
        return -1;
    std::shared_ptr<AppDatabase> database = *opened;
    ProjectRecord project;
    project.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    project.rootPath = root.string();
    project.createdAt = project.updatedAt = catalogueNow();
    auto written = database->dbWriter().write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
        if (auto r = RecordStore::insert(db, project); !r)
            return r;
        for (const std::string &relative : files) {
            ImageRecord image;
            image.projectId = project.id;
            image.relativePath = relative;
            image.id = pairHash(QString::fromStdString(project.id), QString::fromStdString(relative)).toStdString();
            image.sourcePath = (root / relative).string();
            image.filename = relative;
            image.fileExtension = std::filesystem::path(relative).extension().string().substr(1);
            auto identity = readSourceIdentity(root / relative, root);
            if (!identity)
                return std::unexpected(AppDatabaseError::fileSystem(image.sourcePath, EIO));
            image.fileSize = identity->size;
            image.modifiedAt = truncatedToMilliseconds(identity->modifiedAt);
            image.hashShort = identity->hashShort.toStdString();
            image.status = "metadata_ready";
            image.createdAt = image.updatedAt = catalogueNow();
            if (auto r = RecordStore::insert(db, image); !r)
                return r;
        }
        return {};
    });
    return written && database->close();
}

// Opens the catalogue at `root` and runs one preview run over its `count`
// photographs; returns the seconds of the run, or a negative value on
// failure.
double previewRun(const std::filesystem::path &root, std::size_t count)
{
    auto opened = AppDatabase::open(ProjectPaths::cataloguePath(root), nullptr);
    if (!opened)
        return -1;
    std::shared_ptr<AppDatabase> database = *opened;
    auto projects =
        database->dbWriter().read([](CatalogueConnection &db) { return RecordStore::fetchAll<ProjectRecord>(db); });
    if (!projects || projects->size() != 1)
        return -1;
    const ProjectRecord project = projects->front();

    BenchHost host;
    host.projectID = project.id;
    PreviewService service; // no RAW renderer: every picture must come from an embedded or original JPEG
    QElapsedTimer timer;
    timer.start();
    QFuture<void> ended = service.generatePreviews(project, root, database, host);
    while (!ended.isFinished()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (host.progress.done != std::int64_t(count)) {
        std::fprintf(stderr, "  preview run made %lld of %zu photographs: %s\n", (long long)host.progress.done, count,
                     host.progress.error ? qPrintable(*host.progress.error) : "");
        return -1;
    }
    return seconds;
}

// vipsthumbnail in `processes` processes over the same files, each with its
// share: the 3840 from the source, then the 1920 from its own 3840. Negative
// when it fails.
double vipsRun(const QString &vips, const std::filesystem::path &root, const std::vector<std::string> &files,
               const std::filesystem::path &out, int processes, QString &failure)
{
    std::error_code ignored;
    std::filesystem::remove_all(out, ignored);
    std::vector<std::filesystem::path> folders;
    for (int p = 0; p < processes; ++p) {
        folders.push_back(out / std::to_string(p));
        std::filesystem::create_directories(folders.back());
    }
    QElapsedTimer timer;
    timer.start();
    std::vector<std::unique_ptr<QProcess>> running;
    for (int p = 0; p < processes; ++p) {
        QStringList full{QStringLiteral("--size"), QStringLiteral("3840"), QStringLiteral("-o"),
                         QString::fromStdString((folders[p] / "%s.jpg[Q=88]").string())};
        int mine = 0;
        for (std::size_t f = p; f < files.size(); f += processes, ++mine)
            full << QString::fromStdString((root / files[f]).string());
        if (mine == 0)
            continue;
        // One shell per process runs its two steps in turn.
        QStringList compare;
        for (std::size_t f = p; f < files.size(); f += processes)
            compare << QString::fromStdString(
                (folders[p] / std::filesystem::path(files[f]).filename()).replace_extension(".jpg").string());
        const auto quote = [](const QString &a) { return QLatin1Char('\'') + a + QLatin1Char('\''); };
        QString script = quote(vips);
        for (const QString &a : full)
            script += QLatin1Char(' ') + quote(a);
        script += QStringLiteral(" && ") + quote(vips) + QStringLiteral(" --size 1920 -o ")
            + quote(QString::fromStdString((folders[p] / "%s_compare.jpg[Q=84]").string()));
        for (const QString &a : compare)
            script += QLatin1Char(' ') + quote(a);
        auto process = std::make_unique<QProcess>();
        process->start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
        running.push_back(std::move(process));
    }
    bool ok = true;
    for (auto &process : running) {
        if (!process->waitForFinished(-1) || process->exitStatus() != QProcess::NormalExit
            || process->exitCode() != 0) {
            failure = QString::fromUtf8(process->readAllStandardError()).left(300).trimmed();
            ok = false;
        }
    }
    return ok ? timer.nsecsElapsed() / 1e9 : -1;
}

// CPU seconds (user and system) of every child process waited for so far,
// with the children they waited for: both sides' runs are such children.
double childrenCPU()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// The first `count` cores of the process's own set.
cpu_set_t firstCores(const cpu_set_t &all, int count)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < count; ++c) {
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &set);
            ++taken;
        }
    }
    return set;
}

std::vector<std::string> namesOf(std::size_t count, const char *extension)
{
    std::vector<std::string> files;
    for (std::size_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04zu.%s", i, extension);
        files.push_back(name);
    }
    return files;
}

// One preview run in a child process (this program again) held to `cores`;
// it inherits the calling thread's cores. The seconds from its start to its
// exit, or negative on failure; `inside` is the run's own time.
double childRun(const std::filesystem::path &root, std::size_t count, const char *extension, double *inside = nullptr)
{
    if (!prepareCatalogue(root, namesOf(count, extension)))
        return -1;
    testing::ChildOptions options;
    options.argv = {(testing::binDir() / "PreviewBench").string(), "--child", root.string(), std::to_string(count),
                    extension};
    options.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=" + root.parent_path().string()};
    options.timeoutSeconds = 3600;
    const auto start = std::chrono::steady_clock::now();
    const testing::ChildResult result = testing::runChild(options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result.exited || result.exitStatus != 0) {
        std::fprintf(stderr, "  preview run failed: %s\n", result.err.substr(0, 600).c_str());
        return -1;
    }
    if (inside)
        *inside = std::atof(result.out.c_str());
    return seconds;
}

int childMain(const std::filesystem::path &root, std::size_t count, const char *extension)
{
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QSettings().setValue(PreviewService::preventSleepKey, false);
    (void)extension;
    const double seconds = previewRun(root, count);
    if (seconds < 0)
        return 1;
    std::printf("%.6f\n", seconds);
    return 0;
}

// A small fast generator: the noise must differ per pixel and per file, not
// be good randomness.
struct XorShift {
    std::uint64_t state;
    std::uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::uint32_t>(state >> 32);
    }
    double unit() { return next() / 4294967296.0; }
};

// One camera-like frame, different for every seed: a scene of soft-edged
// shapes over tonal gradients, fine texture (fabric- or foliage-like
// patterns of a few pixels' period, in some regions), and sensor noise
// everywhere. 4:2:2 chroma, quality 92, standard Huffman tables, and a
// restart marker every `restartRows` MCU rows (none for 0).
bool writeCameraLikeJPEG(const std::filesystem::path &path, int width, int height, std::uint64_t seed, int restartRows)
{
    XorShift random{seed * 0x9E3779B97F4A7C15ull + 1};
    struct Shape {
        double x, y, r, c[3];
    };
    std::vector<Shape> shapes(12);
    for (Shape &shape : shapes)
        shape = {random.unit(),
                 random.unit(),
                 0.05 + 0.2 * random.unit(),
                 {40 + 180 * random.unit(), 40 + 180 * random.unit(), 40 + 180 * random.unit()}};
    const double base[3] = {60 + 120 * random.unit(), 60 + 120 * random.unit(), 60 + 120 * random.unit()};
    const double fx = 0.6 + 1.8 * random.unit();
    const double fy = 0.6 + 1.8 * random.unit();
    const double phase = 6.28 * random.unit();
    const double noiseAmplitude = 6 + 8 * random.unit();

    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 92, TRUE);
    cinfo.comp_info[0].h_samp_factor = 2; // 4:2:2: chroma halved across only
    cinfo.comp_info[0].v_samp_factor = 1;
    cinfo.comp_info[1].h_samp_factor = cinfo.comp_info[1].v_samp_factor = 1;
    cinfo.comp_info[2].h_samp_factor = cinfo.comp_info[2].v_samp_factor = 1;
    cinfo.restart_in_rows = restartRows;
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        const double v = static_cast<double>(y) / height;
        for (int x = 0; x < width; ++x) {
            const double u = static_cast<double>(x) / width;
            double c[3] = {base[0] * (0.6 + 0.6 * u), base[1] * (0.7 + 0.5 * v), base[2] * (1.1 - 0.5 * v)};
            for (const Shape &shape : shapes) {
                const double d = ((u - shape.x) * (u - shape.x) + (v - shape.y) * (v - shape.y)) / (shape.r * shape.r);
                if (d < 1.2) {
                    const double w = d < 1 ? 1.0 : (1.2 - d) / 0.2; // a soft edge
                    for (int k = 0; k < 3; ++k)
                        c[k] = c[k] * (1 - w) + shape.c[k] * w;
                }
            }
            // Fine texture of a few pixels' period where a slow wave says so.
            const double region = std::sin(u * 7 * fx + phase) * std::cos(v * 5 * fy);
            const double texture =
                region > 0.2 ? 18 * std::sin(x * 1.9 * fx + y * 0.7) * std::sin(y * 2.3 * fy - x * 0.4) : 0.0;
            const double grain = noiseAmplitude * (random.unit() + random.unit() + random.unit() - 1.5);
            for (int k = 0; k < 3; ++k) {
                const double chromaNoise = (random.next() & 7) - 3.5;
                row[static_cast<std::size_t>(x) * 3 + k] =
                    static_cast<JSAMPLE>(std::clamp(c[k] + texture + grain + chromaNoise, 0.0, 255.0));
            }
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return std::fclose(file) == 0;
}

bool makeJPEGShoot(const std::filesystem::path &root, std::size_t count, int restartRows)
{
    std::filesystem::create_directories(root);
    std::uint64_t seed = 1;
    for (const std::string &name : namesOf(count, "jpg")) {
        if (!writeCameraLikeJPEG(root / name, 6000, 4000, seed++, restartRows))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("QuillmereBench"));
    if (argc == 5 && std::string(argv[1]) == "--child")
        return childMain(argv[2], std::stoul(argv[3]), argv[4]);

    const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 30;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::filesystem::path base =
        argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path();
    const QString vips = QStandardPaths::findExecutable(QStringLiteral("vipsthumbnail"));
    if (vips.isEmpty())
        std::printf("vipsthumbnail not found (install libvips-tools to compare)\n");

    cpu_set_t all;
    CPU_ZERO(&all);
    sched_getaffinity(0, sizeof all, &all);
    const int cores = usableCPUCount();
    std::vector<int> coreCounts{1, 2};
    if (cores > 2)
        coreCounts.push_back(cores);

    const std::filesystem::path work = base / ("quillmere-preview-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(work);

    std::printf("%zu distinct camera-like 6000 x 4000 JPEGs a run (q92, 4:2:2, noise and fine texture), screen 3840 "
                "+ compare 1920, %d interleaved runs\n",
                count, runs);
    std::printf("filters: Quillmere decodes at the largest libjpeg DCT scale that still covers the size, then area "
                "(box) averaging for both tiers; vipsthumbnail%s shrinks on load the same way, then resizes with its "
                "default lanczos3 kernel, the 1920 from its own 3840\n",
                vips.isEmpty() ? " (missing)" : "");
    std::printf("both sides timed from process start to exit; the catalogue's rows are made before either clock\n");
    for (int restartRows : {0, 1}) {
        const std::filesystem::path root = work / (restartRows ? "jpeg-restart" : "jpeg-plain");
        if (!makeJPEGShoot(root, count, restartRows)) {
            std::fprintf(stderr, "could not write the shoot at %s\n", root.c_str());
            return 1;
        }
        const std::vector<std::string> files = namesOf(count, "jpg");
        std::vector<std::vector<double>> ours(coreCounts.size()), theirs(coreCounts.size()), inside(coreCounts.size());
        std::vector<std::vector<double>> oursCPU(coreCounts.size()), theirsCPU(coreCounts.size());
        QString failure;
        for (int run = 0; run < runs; ++run) {
            for (std::size_t c = 0; c < coreCounts.size(); ++c) {
                const cpu_set_t set = firstCores(all, coreCounts[c]);
                sched_setaffinity(0, sizeof set, &set);
                const auto oursOnce = [&] {
                    double own = 0;
                    const double cpu = childrenCPU();
                    ours[c].push_back(childRun(root, count, "jpg", &own));
                    oursCPU[c].push_back(childrenCPU() - cpu);
                    inside[c].push_back(own);
                };
                const auto theirsOnce = [&] {
                    if (vips.isEmpty())
                        return;
                    const double cpu = childrenCPU();
                    theirs[c].push_back(vipsRun(vips, root, files, work / "vips", coreCounts[c], failure));
                    theirsCPU[c].push_back(childrenCPU() - cpu);
                };
                if (run % 2 == 0) {
                    oursOnce();
                    theirsOnce();
                } else {
                    theirsOnce();
                    oursOnce();
                }
                sched_setaffinity(0, sizeof all, &all);
            }
        }
        std::printf("JPEG shoot, %s:\n", restartRows ? "restart marker every MCU row" : "no restart markers");
        for (std::size_t c = 0; c < coreCounts.size(); ++c) {
            const double o = median(ours[c]);
            const double v = median(theirs[c]);
            std::printf("  %2d core%s  Quillmere %6.2f photographs/s (the run alone %.2f/s)", coreCounts[c],
                        coreCounts[c] == 1 ? " " : "s", o > 0 ? count / o : 0.0,
                        median(inside[c]) > 0 ? count / median(inside[c]) : 0.0);
            if (v > 0)
                std::printf("   vipsthumbnail x%-2d %6.2f photographs/s   ours/theirs %s (target >= 1.00x)\n",
                            coreCounts[c], count / v, bench::ratioText(bench::pairRatios(theirs[c], ours[c])).c_str());
            else
                std::printf("   vipsthumbnail %s\n", vips.isEmpty() ? "missing" : qPrintable(failure));
            // Every thread's CPU, process start to exit on both sides: decode,
            // resampling and encoding of both tiers (and on ours the
            // catalogue's writes), against vipsthumbnail's for the same files.
            if (v > 0)
                std::printf("            CPU ours/theirs %s (%.0f ms / %.0f ms a photograph, medians)\n",
                            bench::ratioText(bench::pairRatios(oursCPU[c], theirsCPU[c])).c_str(),
                            median(oursCPU[c]) * 1e3 / static_cast<double>(count),
                            median(theirsCPU[c]) * 1e3 / static_cast<double>(count));
        }
        std::fflush(stdout);
    }

    // DNG shoot: sensor data left as a hole, a full-size JPEG preview inside.
    {
        const std::filesystem::path root = work / "dng-shoot";
        std::filesystem::create_directories(root);
        testing::DNGOptions options;
        options.width = 6000;
        options.height = 4000;
        options.embedJpegPreview = true;
        options.previewAsJPEGInterchange = true;
        options.previewWidth = 6000;
        options.previewHeight = 4000;
        options.pixelDataAsHole = true;
        // Written once; each copy keeps the sensor data as a sparse hole.
        const testing::DNGFile dng = testing::makeDNG(options);
        for (const std::string &name : namesOf(count, "dng")) {
            testing::writeBytes(root / name, dng.bytes);
            std::filesystem::resize_file(root / name, dng.totalSize);
        }
        std::vector<double> seconds;
        for (int run = 0; run < runs; ++run)
            seconds.push_back(childRun(root, count, "dng"));
        const double o = median(seconds);
        std::printf("DNG shoot with a full-size embedded JPEG, %d cores: Quillmere %6.2f photographs/s (no peer)\n",
                    cores, o > 0 ? count / o : 0.0);
    }

    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    return 0;
}
