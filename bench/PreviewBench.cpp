// Preview generation through the real preview run (plan, driver, tiers,
// catalogue, log): screen (3840, q88) and compare (1920, q84) previews, on
// 1, 2, 4 and all the cores the process may use, beside vipsthumbnail run in
// as many processes as there are cores, each making the 3840 from the source
// and the 1920 from its own 3840.
//
// By default on two shoots of distinct camera-like 6000 x 4000 JPEGs (q92,
// 4:2:2, fine texture and sensor noise, standard Huffman tables; see
// CameraLikeJPEG.h): one without restart markers and one with a marker every
// MCU row, as many cameras write them. With --shoot, on the JPEGs of a
// folder the user gives, at 1, 2 and all cores.
//
// The photographs are never written to: both sides work on a scratch copy of
// them in the work folder (hard links where the file system allows, which
// leaves the files' content and modification time as they are but not their
// link count and change time; with --copy, or across file systems, copies,
// cloned where the file system can), and every run of ours makes its own
// project state there (working folder and catalogue, as a scan leaves them),
// so a run can be repeated on the same folder. Each side is timed from process start to exit, ours less
// the making of its catalogue, which it reports; CPU is every thread's,
// peak memory the largest process's. Runs interleave, the order flipping
// every run, each held to its cores; ratios are the spread over the pairs.
//
// The floor: what the work costs libjpeg-turbo alone, its CPU on one core
// for decoding every file at the DCT scale that covers 3840 and encoding
// both tiers (made by our resampler, not counted), spread over the cores.
// A DNG shoot with a full-size embedded JPEG is timed on all cores, without
// a peer (vipsthumbnail would decode the sensor data, not the JPEG).
//
//   PreviewBench [--shoot DIR] [--count N] [--runs R] [--work DIR]
//                [--cores 1,2,4,...] [--copy] [--keep]
//
// --count takes the first N photographs (by default 60 made, or all of
// DIR's); --work is where the scratch copies, vipsthumbnail's output and the
// made shoots go (default: a fresh folder in /tmp, removed at the end; a
// given one is kept, and its made shoots are used again). With a build
// configured with QUILLMERE_STAGE_TRACE=ON and that variable set to a path,
// each run of ours writes its stage timeline to that path plus the shoot,
// core count and run (see StageTimeline.py).
//
// Run it from a release build. Targets, on both made shoots: ours keeps at
// least 90 % of the cores busy at 2, 4 and all cores; its wall is within
// 1.25x of the floor; it is at least 2.0x ahead of vipsthumbnail on all
// cores; its peak memory stays under vipsthumbnail's largest process.

#include "catalogue/AppDatabase.h"
#include "catalogue/CatalogueWorkGate.h"
#include "catalogue/Digest.h"
#include "catalogue/RecordStore.h"
#include "catalogue/Timestamp.h"
#include "files/ProjectPaths.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/DNGWriter.h"
#include "fixtures/Fixtures.h"
#include "imaging/AreaResampler.h"
#include "imaging/RAWExtensions.h"
#include "platform/UsableCPUs.h"
#include "previews/PreviewHost.h"
#include "previews/PreviewService.h"
#include "scanning/FileScanner.h"

#include "BenchSupport.h"
#include "CameraLikeJPEG.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <time.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

extern char **environ;

using namespace quillmere;
namespace fs = std::filesystem;

namespace {

// Left in every scratch copy; a child run works only in a folder that has it,
// so it never makes a project inside a folder of the user's.
constexpr const char *scratchMarker = ".quillmere-bench-scratch";

class BenchHost : public PreviewHost {
public:
    std::optional<std::string> projectID;
    PreviewProgress progress;
    mutable CatalogueWorkGate gate;
    CatalogueWorkGate &catalogueWork() const override { return gate; }
    const PreviewProgress &previewProgress() const override { return progress; }
    void setPreviewProgress(const PreviewProgress &p) override { progress = p; }
    std::optional<std::string> openProjectID() const override { return projectID; }
    void clearCleanupMessage() override {}
    void invalidateCachedImage(const std::string &) override {}
};

bool isJPEGName(const fs::path &path)
{
    const QString extension = QString::fromStdString(path.extension().string()).mid(1).toLower();
    return supportedJPEGExtensions().contains(extension);
}

bool isPhotographName(const fs::path &path)
{
    const QString extension = QString::fromStdString(path.extension().string()).mid(1).toLower();
    return supportedJPEGExtensions().contains(extension) || supportedRAWExtensions().contains(extension);
}

// The regular files below `dir` that `wanted` accepts, as paths relative to
// it, sorted; links are not followed and hidden folders (a project's
// working folder among them) are skipped.
std::vector<std::string> filesBelow(const fs::path &dir, bool (*wanted)(const fs::path &))
{
    std::vector<std::string> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path name = it->path().filename();
        if (name.string().starts_with(".")) {
            if (it->is_directory(ec))
                it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink(ec) || !it->is_regular_file(ec) || !wanted(it->path()))
            continue;
        files.push_back(fs::relative(it->path(), dir).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A fresh project at `root` (its working folder made again) cataloguing
// every file of `files`, as a scan leaves them for the preview run.
bool prepareCatalogue(const fs::path &root, const std::vector<std::string> &files)
{
    std::error_code ignored;
    fs::remove_all(root / ".Quillmere", ignored);
    if (!ProjectPaths::prepareWorkingFolder(root))
        return false;
    auto opened = AppDatabase::open(ProjectPaths::cataloguePath(root), nullptr);
    if (!opened)
        return false;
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
            image.filename = fs::path(relative).filename().string();
            image.fileExtension = fs::path(relative).extension().string().substr(1);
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

// One preview run over the catalogue at `root`; the seconds it took, or
// negative when it did not make every photograph.
double previewRun(const fs::path &root, std::size_t count)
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
    PreviewService service; // no RAW renderer: every picture comes from an embedded or original JPEG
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

double selfCPU()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The child: a fresh project in the scratch copy at `root`, then one run.
// Prints the seconds and CPU seconds the catalogue took, then the run's seconds.
int childMain(const fs::path &root)
{
    std::error_code ec;
    if (!fs::exists(root / scratchMarker, ec)) {
        std::fprintf(stderr, "%s is not a scratch copy made by PreviewBench\n", root.c_str());
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QSettings().setValue(PreviewService::preventSleepKey, false);
    const std::vector<std::string> files = filesBelow(root, isPhotographName);
    if (files.empty() || !prepareCatalogue(root, files)) {
        std::fprintf(stderr, "could not catalogue %s\n", root.c_str());
        return 1;
    }
    const double prepareSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double prepareCPU = selfCPU();
    const double seconds = previewRun(root, files.size());
    if (seconds < 0)
        return 1;
    std::printf("%.6f %.6f %.6f\n", prepareSeconds, prepareCPU, seconds);
    return 0;
}

// A scratch copy of `files` of `from` (`bytes` in all) at `to`: hard links
// when `link` and the file system allows them, else copies (cloned where it
// can), but only when they leave room to spare. `how` says which, or what
// failed.
bool makeScratchCopy(const fs::path &from, const std::vector<std::string> &files, const fs::path &to,
                     std::uint64_t bytes, bool link, std::string &how)
{
    std::error_code ec;
    fs::remove_all(to, ec);
    fs::create_directories(to, ec);
    if (ec) {
        how = ec.message();
        return false;
    }
    int linked = 0, copied = 0;
    for (const std::string &relative : files) {
        const fs::path source = from / relative;
        const fs::path target = to / relative;
        fs::create_directories(target.parent_path(), ec);
        if (link && ::link(source.c_str(), target.c_str()) == 0) {
            ++linked;
            continue;
        }
        struct statvfs space {};
        if (copied == 0 && statvfs(to.c_str(), &space) == 0
            && static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize < bytes + bytes / 2) {
            how = "no room for a copy of the " + std::to_string(bytes / 1000000)
                + " MB of photographs; give --work on their file system or one with more room";
            return false;
        }
        const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (in < 0)
            return false;
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        bool ok = out >= 0;
        if (ok && ::ioctl(out, FICLONE, in) != 0) {
            ok = false;
            std::vector<char> buffer(1 << 20);
            for (;;) {
                const ssize_t n = ::read(in, buffer.data(), buffer.size());
                if (n == 0) {
                    ok = true;
                    break;
                }
                if (n < 0 || ::write(out, buffer.data(), static_cast<std::size_t>(n)) != n)
                    break;
            }
        }
        ::close(in);
        if (out >= 0)
            ::close(out);
        if (!ok) {
            how = "could not copy " + source.string();
            return false;
        }
        ++copied;
    }
    how = std::to_string(linked) + " hard-linked, " + std::to_string(copied) + " copied";
    std::ofstream(to / scratchMarker).put('\n');
    return true;
}

std::uint64_t bytesOf(const fs::path &root, const std::vector<std::string> &files)
{
    std::uint64_t total = 0;
    std::error_code ec;
    for (const std::string &f : files)
        total += fs::file_size(root / f, ec);
    return total;
}

struct Measured {
    double wall = -1;
    double cpu = 0;
    double peakMiB = 0;
};

std::vector<std::string> inheritedEnvironment()
{
    std::vector<std::string> environment;
    for (char **e = environ; *e; ++e)
        environment.emplace_back(*e);
    return environment;
}

// One run of ours in a child process (this program again), held to the
// calling thread's cores.
Measured oursRun(const fs::path &root, const std::string &traceName)
{
    testing::ChildOptions options;
    options.argv = {(testing::binDir() / "PreviewBench").string(), "--child", root.string()};
    options.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=" + root.parent_path().string()};
    if (const char *trace = std::getenv("QUILLMERE_STAGE_TRACE"); trace && *trace)
        options.environment.push_back("QUILLMERE_STAGE_TRACE=" + std::string(trace) + "-" + traceName);
    options.timeoutSeconds = 3600;
    const testing::ChildResult result = testing::runChild(options);
    Measured m;
    if (!result.exited || result.exitStatus != 0) {
        std::fprintf(stderr, "  preview run failed: %s\n", result.err.substr(0, 600).c_str());
        return m;
    }
    double prepareSeconds = 0, prepareCPU = 0, seconds = 0;
    std::istringstream(result.out) >> prepareSeconds >> prepareCPU >> seconds;
    m.wall = result.wallSeconds - prepareSeconds;
    m.cpu = result.cpuSeconds - prepareCPU;
    m.peakMiB = static_cast<double>(result.peakRSSBytes) / (1 << 20);
    return m;
}

// vipsthumbnail in `processes` processes over the files, each with its
// share: the 3840 from the source, then the 1920 from its own 3840.
Measured vipsRun(const std::string &vips, const fs::path &root, const std::vector<std::string> &files,
                 const fs::path &out, int processes, std::string &failure)
{
    std::error_code ignored;
    fs::remove_all(out, ignored);
    const std::vector<std::string> environment = inheritedEnvironment();
    struct Share {
        fs::path folder;
        std::vector<std::string> sources;
        double cpu = 0;
        double peakMiB = 0;
        std::string failure;
    };
    std::vector<Share> shares(static_cast<std::size_t>(processes));
    for (int p = 0; p < processes; ++p) {
        shares[p].folder = out / std::to_string(p);
        fs::create_directories(shares[p].folder, ignored);
        for (std::size_t f = static_cast<std::size_t>(p); f < files.size(); f += static_cast<std::size_t>(processes))
            shares[p].sources.push_back((root / files[f]).string());
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (Share &share : shares) {
        if (share.sources.empty())
            continue;
        threads.emplace_back([&share, &vips, &environment] {
            const auto step = [&](const std::vector<std::string> &inputs, const char *size, const std::string &name) {
                testing::ChildOptions options;
                options.argv = {vips, "--size", size, "-o", (share.folder / name).string()};
                options.argv.insert(options.argv.end(), inputs.begin(), inputs.end());
                options.environment = environment;
                options.keepStdout = false;
                options.timeoutSeconds = 3600;
                const testing::ChildResult r = testing::runChild(options);
                share.cpu += r.cpuSeconds;
                share.peakMiB = std::max(share.peakMiB, static_cast<double>(r.peakRSSBytes) / (1 << 20));
                if (!r.exited || r.exitStatus != 0)
                    share.failure = r.err.substr(0, 300);
                return share.failure.empty();
            };
            // Never enlarged, as ours never enlarges a tier.
            if (!step(share.sources, "3840>", "%s.jpg[Q=88]"))
                return;
            std::vector<std::string> screens;
            for (const std::string &source : share.sources) {
                const std::string screen = (share.folder / fs::path(source).stem()).string() + ".jpg";
                if (std::find(screens.begin(), screens.end(), screen) == screens.end())
                    screens.push_back(screen);
            }
            step(screens, "1920>", "%s_compare.jpg[Q=84]");
        });
    }
    for (std::thread &t : threads)
        t.join();
    Measured m;
    for (const Share &share : shares) {
        if (!share.failure.empty()) {
            failure = share.failure;
            return m;
        }
        m.cpu += share.cpu;
        m.peakMiB = std::max(m.peakMiB, share.peakMiB);
    }
    m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return m;
}

double threadCPU()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::optional<std::string> readBytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The CPU seconds libjpeg-turbo alone takes for the run's work on this
// thread: every file decoded at the DCT scale that covers the screen edge
// (the fast scales first, as ours chooses), and both tiers encoded at their
// qualities with 4:2:0 chroma, as ours writes them. The tiers are made by
// our resampler, outside the count. Negative when a file cannot be decoded.
double libjpegFloor(const fs::path &root, const std::vector<std::string> &files)
{
    tjhandle decoder = tjInitDecompress();
    tjhandle encoder = tjInitCompress();
    double cpu = 0;
    bool ok = decoder && encoder;
    int count = 0;
    const tjscalingfactor *factors = tjGetScalingFactors(&count);
    for (const std::string &file : files) {
        if (!ok)
            break;
        const auto bytes = readBytes(root / file);
        if (!bytes) {
            ok = false;
            break;
        }
        const auto *data = reinterpret_cast<const unsigned char *>(bytes->data());
        int width = 0, height = 0, subsampling = 0, colorspace = 0;
        if (tjDecompressHeader3(decoder, data, bytes->size(), &width, &height, &subsampling, &colorspace) != 0) {
            ok = false;
            break;
        }
        const int wanted = std::min(3840, std::max(width, height));
        std::optional<tjscalingfactor> fast, any;
        for (int i = 0; i < count; ++i) {
            const tjscalingfactor f = factors[i];
            if (f.num > f.denom)
                continue;
            const int edge = std::max(TJSCALED(width, f), TJSCALED(height, f));
            if (edge < wanted)
                continue;
            const auto smaller = [&](const std::optional<tjscalingfactor> &best) {
                if (!best)
                    return true;
                const tjscalingfactor b = *best;
                return edge < std::max(TJSCALED(width, b), TJSCALED(height, b));
            };
            if ((f.num == f.denom || f.num == 1) && smaller(fast))
                fast = f;
            if (smaller(any))
                any = f;
        }
        const tjscalingfactor scale = fast ? *fast : *any;
        const int w = TJSCALED(width, scale), h = TJSCALED(height, scale);
        QImage decoded(w, h, QImage::Format_RGB32);
        const double c0 = threadCPU();
        if (tjDecompress2(decoder, data, bytes->size(), decoded.bits(), w, static_cast<int>(decoded.bytesPerLine()), h,
                          TJPF_BGRX, 0)
            != 0) {
            ok = false;
            break;
        }
        cpu += threadCPU() - c0;
        for (const auto &[edge, quality] : {std::pair{3840, 88}, std::pair{1920, 84}}) {
            QImage tier = decoded;
            if (std::max(w, h) > edge) {
                const double s = static_cast<double>(edge) / std::max(w, h);
                const QSize size(std::max(1, int(std::lround(w * s))), std::max(1, int(std::lround(h * s))));
                tier = AreaResampler(decoded.size(), size).resample(decoded);
            }
            unsigned char *out = nullptr;
            unsigned long outSize = 0;
            const double e0 = threadCPU();
            const int rc = tjCompress2(encoder, tier.constBits(), tier.width(), static_cast<int>(tier.bytesPerLine()),
                                       tier.height(), TJPF_BGRX, &out, &outSize, TJSAMP_420, quality, 0);
            cpu += threadCPU() - e0;
            tjFree(out);
            if (rc != 0)
                ok = false;
        }
    }
    if (decoder)
        tjDestroy(decoder);
    if (encoder)
        tjDestroy(encoder);
    return ok ? cpu : -1;
}

double median(std::vector<double> v)
{
    return bench::spreadOf(std::move(v)).median;
}

std::string spreadText(const std::vector<double> &values, const char *unit)
{
    const bench::Spread s = bench::spreadOf(values);
    char text[96];
    std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f%s", s.min, s.median, s.max, unit);
    return text;
}

struct Options {
    std::optional<fs::path> shoot;
    std::optional<std::size_t> count;
    int runs = 3;
    std::optional<fs::path> work;
    std::vector<int> cores;
    bool keep = false;
    bool copy = false;
};

struct Summary {
    std::string shoot;
    int cores;
    double ratio;
    double busy;
};

// Both sides on the scratch copy `root` of `files`, run after run; prints
// each core count's figures and returns its summary.
std::vector<Summary> compare(const std::string &title, const fs::path &root, const std::vector<std::string> &files,
                             const fs::path &work, const std::vector<int> &coreCounts, int runs,
                             const std::string &vips, const cpu_set_t &all)
{
    const std::size_t n = coreCounts.size();
    std::vector<std::vector<Measured>> ours(n), theirs(n);
    // The floor is measured next to each run of ours, as the machine is
    // then (how fast a core is moves with the load of the rest), on a
    // sample of the files spread over the shoot, scaled to all of them.
    std::vector<std::vector<double>> floors(n);
    std::vector<std::string> sample;
    const std::size_t sampleSize = std::min<std::size_t>(files.size(), 12);
    for (std::size_t i = 0; i < sampleSize; ++i)
        sample.push_back(files[i * files.size() / sampleSize]);
    std::string failure;
    const cpu_set_t one = bench::firstCores(all, 1);
    for (int run = 0; run < runs; ++run) {
        for (std::size_t c = 0; c < n; ++c) {
            const cpu_set_t set = bench::firstCores(all, coreCounts[c]);
            const auto oursOnce = [&] {
                sched_setaffinity(0, sizeof one, &one);
                const double sampled = libjpegFloor(root, sample);
                floors[c].push_back(sampled > 0 ? sampled * static_cast<double>(files.size()) / sample.size() : -1);
                sched_setaffinity(0, sizeof set, &set);
                ours[c].push_back(
                    oursRun(root, title + "-" + std::to_string(coreCounts[c]) + "-" + std::to_string(run)));
            };
            const auto theirsOnce = [&] {
                if (!vips.empty())
                    theirs[c].push_back(vipsRun(vips, root, files, work / "vips", coreCounts[c], failure));
            };
            sched_setaffinity(0, sizeof set, &set);
            if ((run + c) % 2 == 0) {
                oursOnce();
                theirsOnce();
            } else {
                theirsOnce();
                oursOnce();
            }
            sched_setaffinity(0, sizeof all, &all);
        }
    }
    std::vector<double> allFloors;
    for (const auto &f : floors)
        allFloors.insert(allFloors.end(), f.begin(), f.end());
    const bench::Spread floor = bench::spreadOf(allFloors);
    std::printf("%s: %zu photographs; floor (libjpeg-turbo alone: decode at the covering scale + both encodes, one "
                "core, on %zu of them next to each run of ours) %.1f / %.1f / %.1f ms a photograph\n",
                title.c_str(), files.size(), sample.size(), floor.min * 1e3 / static_cast<double>(files.size()),
                floor.median * 1e3 / static_cast<double>(files.size()),
                floor.max * 1e3 / static_cast<double>(files.size()));
    std::vector<Summary> summaries;
    for (std::size_t c = 0; c < n; ++c) {
        const int cores = coreCounts[c];
        std::vector<double> wall, cpu, busy, peak, overFloor, cpuOverFloor, vWall, vCpu, vBusy, vPeak;
        for (std::size_t r = 0; r < ours[c].size(); ++r) {
            const Measured &m = ours[c][r];
            if (m.wall <= 0)
                continue;
            wall.push_back(m.wall);
            cpu.push_back(m.cpu);
            busy.push_back(m.cpu / m.wall);
            peak.push_back(m.peakMiB);
            if (r < floors[c].size() && floors[c][r] > 0) {
                overFloor.push_back(m.wall / (floors[c][r] / cores));
                cpuOverFloor.push_back(m.cpu / floors[c][r]);
            }
        }
        for (const Measured &m : theirs[c]) {
            if (m.wall <= 0)
                continue;
            vWall.push_back(m.wall);
            vCpu.push_back(m.cpu);
            vBusy.push_back(m.cpu / m.wall);
            vPeak.push_back(m.peakMiB);
        }
        std::printf("  %2d core%s ours: wall %s s, CPU %.2f s (%.0f ms a photograph), busy %s of %d, peak %.0f MiB\n",
                    cores, cores == 1 ? " " : "s", spreadText(wall, "").c_str(), median(cpu),
                    median(cpu) * 1e3 / static_cast<double>(files.size()), spreadText(busy, "").c_str(), cores,
                    peak.empty() ? 0.0 : *std::max_element(peak.begin(), peak.end()));
        std::printf("           ours wall / (floor / cores) %s (target <= 1.25x), CPU / floor %s",
                    spreadText(overFloor, "x").c_str(), spreadText(cpuOverFloor, "x").c_str());
        if (cores > 1)
            std::printf(", busy %.0f %% of the cores (target >= 90 %%)", median(busy) / cores * 100);
        std::printf("\n");
        double ratio = 0;
        if (!vWall.empty()) {
            std::vector<double> wallsOurs;
            for (const Measured &m : ours[c])
                wallsOurs.push_back(m.wall);
            std::vector<double> wallsTheirs;
            for (const Measured &m : theirs[c])
                wallsTheirs.push_back(m.wall);
            const std::vector<double> ratios = bench::pairRatios(wallsTheirs, wallsOurs);
            ratio = bench::spreadOf(ratios).median;
            std::printf("           vipsthumbnail x%d: wall %s s, CPU %.2f s, busy %.1f of %d, largest process %.0f "
                        "MiB\n",
                        cores, spreadText(vWall, "").c_str(), median(vCpu), median(vBusy), cores,
                        *std::max_element(vPeak.begin(), vPeak.end()));
            std::printf("           vipsthumbnail/ours wall %s; ours CPU / theirs %s\n",
                        bench::ratioText(ratios).c_str(), bench::ratioText(bench::pairRatios(cpu, vCpu)).c_str());
        } else if (!vips.empty()) {
            std::printf("           vipsthumbnail failed: %s\n", failure.c_str());
        }
        summaries.push_back({title, cores, ratio, median(busy)});
    }
    std::fflush(stdout);
    return summaries;
}

std::optional<Options> parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc)
                return std::nullopt;
            return std::string(argv[++i]);
        };
        std::optional<std::string> v;
        if (a == "--keep" || a == "--copy") {
            (a == "--keep" ? o.keep : o.copy) = true;
            continue;
        }
        if (!(v = value()))
            return std::nullopt;
        if (a == "--shoot")
            o.shoot = *v;
        else if (a == "--count")
            o.count = std::stoul(*v);
        else if (a == "--runs")
            o.runs = std::max(1, std::stoi(*v));
        else if (a == "--work")
            o.work = *v;
        else if (a == "--cores") {
            std::stringstream s(*v);
            for (std::string part; std::getline(s, part, ',');)
                o.cores.push_back(std::stoi(part));
        } else
            return std::nullopt;
    }
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("QuillmereBench"));
    if (argc == 3 && std::string(argv[1]) == "--child")
        return childMain(argv[2]);
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: PreviewBench [--shoot DIR] [--count N] [--runs R] [--work DIR] "
                     "[--cores 1,2,4] [--copy] [--keep]\n");
        return 2;
    }

    const std::string vips = QStandardPaths::findExecutable(QStringLiteral("vipsthumbnail")).toStdString();
    if (vips.empty())
        std::printf("vipsthumbnail not found (install libvips-tools to compare)\n");
    cpu_set_t all;
    CPU_ZERO(&all);
    sched_getaffinity(0, sizeof all, &all);
    const int usable = usableCPUCount();
    std::vector<int> coreCounts = options->cores;
    if (coreCounts.empty())
        coreCounts = options->shoot ? std::vector<int>{1, 2, usable} : std::vector<int>{1, 2, 4, usable};
    std::erase_if(coreCounts, [&](int c) { return c < 1 || c > usable; });
    std::sort(coreCounts.begin(), coreCounts.end());
    coreCounts.erase(std::unique(coreCounts.begin(), coreCounts.end()), coreCounts.end());

    const bool ownWork = !options->work;
    const fs::path work = options->work
        ? *options->work
        : fs::temp_directory_path() / ("quillmere-preview-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);

    struct Shoot {
        std::string title;
        fs::path folder;
    };
    std::vector<Shoot> shoots;
    if (options->shoot) {
        shoots.push_back({"shoot " + options->shoot->string(), *options->shoot});
    } else {
        const std::size_t count = options->count.value_or(60);
        for (int restartRows : {0, 1}) {
            bench::CameraLikeJPEG spec;
            spec.restartRows = restartRows;
            const fs::path folder = work / ("made-" + std::to_string(count) + (restartRows ? "-restart" : "-plain"));
            std::printf("writing %zu distinct camera-like photographs in %s\n", count, folder.c_str());
            std::fflush(stdout);
            if (!bench::makeCameraLikeShoot(folder, count, spec)) {
                std::fprintf(stderr, "could not write the shoot at %s\n", folder.c_str());
                return 1;
            }
            shoots.push_back(
                {restartRows ? "JPEG shoot, restart marker every MCU row" : "JPEG shoot, no restart markers", folder});
        }
    }
    std::printf("screen 3840 q88 + compare 1920 q84; %d interleaved runs; cores:", options->runs);
    for (int c : coreCounts)
        std::printf(" %d", c);
    std::printf("\nfilters: ours decodes at the smallest libjpeg DCT scale that covers the size, then area (box) "
                "averaging for both tiers; vipsthumbnail shrinks on load the same way, then resizes with its default "
                "lanczos3 kernel, the 1920 from its own 3840\n");

    std::vector<Summary> summaries;
    for (std::size_t s = 0; s < shoots.size(); ++s) {
        std::vector<std::string> files = filesBelow(shoots[s].folder, isJPEGName);
        if (options->count && files.size() > *options->count)
            files.resize(*options->count);
        if (files.empty()) {
            std::fprintf(stderr, "no JPEG files below %s\n", shoots[s].folder.c_str());
            return 1;
        }
        const fs::path scratch = work / ("scratch-" + std::to_string(s));
        const std::uint64_t bytes = bytesOf(shoots[s].folder, files);
        std::string how;
        if (!makeScratchCopy(shoots[s].folder, files, scratch, bytes, !options->copy, how)) {
            std::fprintf(stderr, "could not make the scratch copy at %s: %s\n", scratch.c_str(), how.c_str());
            return 1;
        }
        std::printf("%s: scratch copy of %zu photographs (%.0f MB) at %s, %s\n", shoots[s].title.c_str(), files.size(),
                    static_cast<double>(bytes) / 1e6, scratch.c_str(), how.c_str());
        std::fflush(stdout);
        std::error_code ignored;
        auto part = compare(shoots[s].title, scratch, files, work, coreCounts, options->runs, vips, all);
        summaries.insert(summaries.end(), part.begin(), part.end());
        if (!options->keep)
            fs::remove_all(scratch, ignored);
    }

    if (!options->shoot) {
        // DNG shoot: sensor data left as a hole, a full-size JPEG preview inside.
        const std::size_t count = options->count.value_or(60);
        const fs::path root = work / "dng-shoot";
        fs::create_directories(root);
        testing::DNGOptions dngOptions;
        dngOptions.width = 6000;
        dngOptions.height = 4000;
        dngOptions.embedJpegPreview = true;
        dngOptions.previewAsJPEGInterchange = true;
        dngOptions.previewWidth = 6000;
        dngOptions.previewHeight = 4000;
        dngOptions.pixelDataAsHole = true;
        // Written once; each copy keeps the sensor data as a sparse hole.
        const testing::DNGFile dng = testing::makeDNG(dngOptions);
        for (std::size_t i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "IMG_%04zu.dng", i);
            testing::writeBytes(root / name, dng.bytes);
            fs::resize_file(root / name, dng.totalSize);
        }
        std::ofstream(root / scratchMarker).put('\n');
        std::vector<double> seconds;
        for (int run = 0; run < options->runs; ++run)
            seconds.push_back(oursRun(root, "dng-" + std::to_string(run)).wall);
        const double o = median(seconds);
        std::printf("DNG shoot with a full-size embedded JPEG, %d cores: ours %.2f photographs/s (no peer)\n", usable,
                    o > 0 ? count / o : 0.0);
    }

    std::printf("\nsummary (medians over the runs):\n");
    std::string shown;
    for (const Summary &s : summaries) {
        if (s.shoot != shown) {
            std::printf("%s\n", s.shoot.c_str());
            shown = s.shoot;
        }
        std::printf("cores %d: vipsthumbnail/ours %.2fx wall, ours busy %.1f of %d cores\n", s.cores, s.ratio, s.busy,
                    s.cores);
    }
    if (ownWork && !options->keep) {
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    return 0;
}
