// Scanning a shoot: the first scan into a fresh catalogue and an unchanged
// re-scan, each beside the least it can cost, at 1, 2 and all the cores the
// process may use.
//
// The least: the same-work walk, the same folders walked with the same reads
// and the same SHA-256 of every photograph (three 64 KiB pieces of every RAW
// file and every JPEG without a RAW file, hashed as a fingerprint is) on as
// many threads as the scan uses, and nothing else. An unchanged re-scan must
// also write the scan's time into every row of the photographs in one
// transaction; the same-work walk followed by that one statement, committed
// as the catalogue commits, is what a re-scan is held against. The folder
// scan alone (the walk with its fingerprints, no catalogue) is shown beside.
//
// Every figure is one child process (this program again) held to its cores:
// its wall and CPU are those of the timed work alone, its peak memory that of
// the whole process. Runs are interleaved, the order flipping every run, and
// each ratio is the spread over the pairs of one run: the first scan against
// the same-work walk, the re-scan against the walk and stamp.
//
// By default on a synthetic shoot of 10,000 photographs (6,000 DNG files,
// 2,000 of them with a companion JPEG and 2,000 with an XMP sidecar, and 4,000
// JPEGs of their own, in 50 folders), made in the work folder. With --shoot,
// on a folder the user gives, which is never written: its catalogue is made
// in the work folder, since a scan needs the shoot only to read. A folder
// that is a project already (it holds a .Quillmere folder, where a scan would
// remove the focus crops of photographs that changed) is scanned through a
// mirror made in the work folder: its folders made anew and its files linked
// there, so the work folder must then be on the shoot's file system. The
// mirror is removed at the end.
//
//   ScanBench [--shoot DIR] [--runs R] [--work DIR] [--cores 1,2,...]
//
// The work folder (default: a fresh one in /tmp, removed at the end; a given
// one is kept, with the synthetic shoot made in it, which later runs use
// again) holds the catalogue, which every first scan makes afresh, so runs
// can be repeated. Build with the release preset for meaningful numbers.
// Target: the unchanged re-scan at most 1.15x the same-work walk and stamp.

#include "catalogue/AppDatabase.h"
#include "catalogue/CatalogueConnection.h"
#include "catalogue/Digest.h"
#include "catalogue/RecordStore.h"
#include "catalogue/Timestamp.h"
#include "files/CancelToken.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/DNGWriter.h"
#include "fixtures/TempDir.h"
#include "fixtures/TestJPEG.h"
#include "imaging/RAWExtensions.h"
#include "metadata/XMPPacket.h"
#include "platform/UsableCPUs.h"
#include "scanning/ScanService.h"
#include "scanning/ScanWalk.h"

#include "BenchSupport.h"

#include <QUuid>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

using namespace quillmere;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int folderCount = 50;
constexpr int rawFileCount = 6000;
constexpr int jpegOnlyCount = 4000;
constexpr std::uint64_t apparentSize = 8ull * 1024 * 1024; // a camera-sized file, mostly a hole
constexpr std::size_t sampleBytes = 65536;

void writeWithHole(const fs::path &path, const std::string &bytes)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Size like a real photograph without costing the disk: the tail is a hole.
    if (::truncate(path.c_str(), static_cast<off_t>(std::max<std::uint64_t>(apparentSize, bytes.size()))) != 0)
        std::perror("truncate");
}

void makeShoot(const fs::path &root)
{
    testing::DNGOptions dng;
    dng.width = 64;
    dng.height = 48;
    const auto dngBytes = testing::makeDNG(dng).bytes;
    const std::string raw(dngBytes.begin(), dngBytes.end());
    testing::TestJPEG jpegSpec;
    jpegSpec.width = 64;
    jpegSpec.height = 48;
    const std::string jpeg = testing::makeJPEG(jpegSpec);
    const std::string sidecar = XMPPacket::newSidecar(3).toStdString();

    for (int f = 0; f < folderCount; ++f)
        fs::create_directories(root / ("card" + std::to_string(f)));
    for (int i = 0; i < rawFileCount; ++i) {
        const fs::path folder = root / ("card" + std::to_string(i % folderCount));
        const std::string base = "DSC" + std::to_string(10000 + i);
        // A distinct first sample for every file, so fingerprints differ.
        std::string bytes = raw;
        bytes += std::to_string(i);
        writeWithHole(folder / (base + ".DNG"), bytes);
        if (i % 3 == 0)
            writeWithHole(folder / (base + ".JPG"), jpeg + std::to_string(i));
        else if (i % 3 == 1)
            std::ofstream(folder / (base + ".xmp")) << sidecar;
    }
    for (int i = 0; i < jpegOnlyCount; ++i) {
        const fs::path folder = root / ("card" + std::to_string(i % folderCount));
        writeWithHole(folder / ("IMG" + std::to_string(20000 + i) + ".jpg"), jpeg + std::to_string(i));
    }
}

// What the scan fingerprints, by name alone: RAW files, and JPEGs without a
// RAW file of the same base name in their folder. The extension sets are
// looked up as plain bytes, so that the walk costs no more than it must.
std::unordered_set<std::string> asBytes(const QSet<QString> &extensions)
{
    std::unordered_set<std::string> set;
    for (const QString &extension : extensions)
        set.insert(extension.toStdString());
    return set;
}

std::string lowerExtension(const std::string &name)
{
    const std::size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
    for (char &c : extension)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return extension;
}

bool isRAWName(const std::string &name)
{
    static const std::unordered_set<std::string> raw = asBytes(supportedRAWExtensions());
    return raw.contains(lowerExtension(name));
}

bool isJPEGName(const std::string &name)
{
    static const std::unordered_set<std::string> jpeg = asBytes(supportedJPEGExtensions());
    return jpeg.contains(lowerExtension(name));
}

// The same folders walked (hidden items and links left out), handing every
// photograph to `threads` threads (the walk's own included) that open it,
// read the three samples and digest them as a fingerprint is digested: the
// work a scan cannot do without.
std::size_t sameWorkWalk(const fs::path &root, unsigned threads)
{
    std::mutex lock;
    std::condition_variable ready;
    std::deque<fs::path> queue;
    bool walked = false;
    std::atomic<std::size_t> photographs{0};
    const auto fingerprint = [&](const fs::path &path, QByteArray &buffer) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return;
        struct stat st {};
        ::fstat(fd, &st);
        const off_t size = st.st_size;
        buffer = QByteArray::number(static_cast<qint64>(size)) + '|';
        const qsizetype start = buffer.size();
        buffer.resize(start + 3 * static_cast<qsizetype>(sampleBytes));
        qsizetype at = start;
        for (off_t offset : {off_t(0), size / 2 - off_t(sampleBytes / 2), size - off_t(sampleBytes)}) {
            const ssize_t got = ::pread(fd, buffer.data() + at, sampleBytes, std::max<off_t>(offset, 0));
            at += std::max<ssize_t>(got, 0);
            if (size <= off_t(sampleBytes))
                break;
        }
        buffer.resize(at);
        ::close(fd);
        (void)shortHash(buffer);
        photographs.fetch_add(1, std::memory_order_relaxed);
    };
    const auto helper = [&] {
        QByteArray buffer;
        for (;;) {
            std::unique_lock held(lock);
            ready.wait(held, [&] { return !queue.empty() || walked; });
            if (queue.empty())
                return;
            fs::path path = std::move(queue.front());
            queue.pop_front();
            held.unlock();
            fingerprint(path, buffer);
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads; ++i)
        helpers.emplace_back(helper);

    QByteArray buffer;
    std::vector<fs::path> folders{root};
    while (!folders.empty()) {
        const fs::path folder = folders.back();
        folders.pop_back();
        DIR *dir = ::opendir(folder.c_str());
        if (!dir)
            continue;
        std::vector<std::string> names;
        while (dirent *entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
        std::vector<std::string> stems;
        std::vector<std::string> files;
        for (const std::string &name : names) {
            const fs::path path = folder / name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                folders.push_back(path);
                continue;
            }
            if (!S_ISREG(st.st_mode))
                continue;
            files.push_back(name);
            if (isRAWName(name))
                stems.push_back(fs::path(name).stem().string());
        }
        std::sort(stems.begin(), stems.end());
        for (const std::string &name : files) {
            const bool jpegOnly =
                isJPEGName(name) && !std::binary_search(stems.begin(), stems.end(), fs::path(name).stem().string());
            if (!isRAWName(name) && !jpegOnly)
                continue;
            if (threads <= 1) {
                fingerprint(folder / name, buffer);
                continue;
            }
            {
                std::lock_guard held(lock);
                queue.push_back(folder / name);
            }
            ready.notify_one();
        }
    }
    {
        std::lock_guard held(lock);
        walked = true;
    }
    ready.notify_all();
    helper(); // the walk's thread takes its share of what is left
    for (std::thread &t : helpers)
        t.join();
    return photographs.load();
}

double seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// User and system CPU of the whole process so far, every thread included.
double processCPU()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What one child measured, as it prints it.
struct Measured {
    double wall = 0;
    double cpu = 0;
    double peakMiB = 0; // the whole child's
    long long photographs = 0;
    long long imported = 0;
    long long changed = 0;
    unsigned threads = 0; // the scan's, and the same-work walk's
};

std::shared_ptr<AppDatabase> openCatalogue(const fs::path &catalogue)
{
    auto opened = AppDatabase::open(catalogue, nullptr);
    if (!opened) {
        std::fprintf(stderr, "could not open the catalogue %s\n", catalogue.c_str());
        return nullptr;
    }
    return *opened;
}

std::optional<std::string> projectOf(AppDatabase &database)
{
    auto project = database.fetchProject();
    if (!project || !*project) {
        std::fprintf(stderr, "the catalogue holds no project\n");
        return std::nullopt;
    }
    return (*project)->id;
}

// The child's side: one measure of `kind` on the shoot at root with the
// catalogue file, printed as "wall cpu photographs imported changed".
int runMeasure(const std::string &kind, const fs::path &root, const fs::path &catalogue)
{
    const unsigned threads = ScanWalk::helpersAhead() + 1;
    CancelToken cancel;
    Measured m;
    Clock::time_point start;
    double cpuStart = 0;
    const auto begin = [&] {
        cpuStart = processCPU();
        start = Clock::now();
    };
    const auto end = [&] {
        m.wall = seconds(start);
        m.cpu = processCPU() - cpuStart;
    };
    if (kind == "walk") {
        begin();
        m.photographs = static_cast<long long>(sameWorkWalk(root, threads));
        end();
    } else if (kind == "folder") {
        begin();
        auto walk = FileScanner::scan(root, {});
        end();
        if (!walk)
            return 1;
        m.photographs = static_cast<long long>(walk->files.size());
    } else if (kind == "first" || kind == "rescan") {
        if (kind == "first") {
            std::error_code ignored;
            fs::remove_all(catalogue.parent_path(), ignored);
        }
        auto database = openCatalogue(catalogue);
        if (!database)
            return 1;
        std::string projectID;
        if (kind == "first") {
            ProjectRecord project;
            project.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
            project.rootPath = root.native();
            project.createdAt = project.updatedAt = catalogueNow();
            auto saved =
                database->dbWriter().write([&](CatalogueConnection &db) { return RecordStore::insert(db, project); });
            if (!saved)
                return 1;
            projectID = project.id;
        } else {
            auto id = projectOf(*database);
            if (!id)
                return 1;
            projectID = *id;
        }
        begin();
        auto scanned = ScanService::runScan(*database, projectID, root, nullptr, cancel);
        end();
        if (!scanned) {
            std::fprintf(stderr, "scan failed: %s\n", qPrintable(ScanService::failureText(scanned.error())));
            return 1;
        }
        m.photographs = scanned->processed;
        m.imported = scanned->imported;
        m.changed = scanned->changed + scanned->missing;
        (void)database->close();
    } else if (kind == "floor") {
        auto database = openCatalogue(catalogue);
        if (!database)
            return 1;
        const auto projectID = projectOf(*database);
        if (!projectID)
            return 1;
        begin();
        m.photographs = static_cast<long long>(sameWorkWalk(root, threads));
        auto stamped = database->dbWriter().write([&](CatalogueConnection &db) {
            const DatabaseValue values[] = {formatDatabaseTimestamp(catalogueNow()), *projectID};
            return db.execute("UPDATE images SET updated_at = ?1 WHERE project_id = ?2", values);
        });
        end();
        if (!stamped)
            return 1;
        (void)database->close();
    } else {
        std::fprintf(stderr, "no such measure: %s\n", kind.c_str());
        return 2;
    }
    std::printf("%.6f %.6f %lld %lld %lld %u\n", m.wall, m.cpu, m.photographs, m.imported, m.changed, threads);
    return 0;
}

std::string coreList(const cpu_set_t &set)
{
    std::string text;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
            text += (text.empty() ? "" : ",") + std::to_string(c);
    return text;
}

// One measure in a child process held to the calling thread's cores.
std::optional<Measured> measure(const std::string &kind, const fs::path &root, const fs::path &catalogue)
{
    testing::ChildOptions options;
    options.argv = {fs::read_symlink("/proc/self/exe").string(), "--measure", kind, root.string(), catalogue.string()};
    options.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=" + catalogue.parent_path().parent_path().string()};
    options.timeoutSeconds = 3600;
    const testing::ChildResult result = testing::runChild(options);
    Measured m;
    if (!result.exited || result.exitStatus != 0
        || std::sscanf(result.out.c_str(), "%lf %lf %lld %lld %lld %u", &m.wall, &m.cpu, &m.photographs, &m.imported,
                       &m.changed, &m.threads)
            != 6) {
        std::fprintf(stderr, "%s failed: %s\n", kind.c_str(), result.err.substr(0, 600).c_str());
        return std::nullopt;
    }
    m.peakMiB = static_cast<double>(result.peakRSSBytes) / (1024.0 * 1024.0);
    return m;
}

// A tree like the shoot's below `to`: its folders made again, its files
// linked (so the same files are read), its links and hidden items as they
// are; the project's working folder at its top left out.
bool mirror(const fs::path &from, const fs::path &to)
{
    std::error_code error;
    fs::create_directories(to, error);
    auto it = fs::recursive_directory_iterator(from, fs::directory_options::none, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::path relative = it->path().lexically_relative(from);
        if (it.depth() == 0 && it->path().filename() == ".Quillmere") {
            it.disable_recursion_pending();
            continue;
        }
        const fs::path target = to / relative;
        const fs::file_status status = it->symlink_status(error);
        if (fs::is_symlink(status))
            fs::copy_symlink(it->path(), target, error);
        else if (fs::is_directory(status))
            fs::create_directory(target, error);
        else if (fs::is_regular_file(status))
            fs::create_hard_link(it->path(), target, error);
        if (error) {
            std::fprintf(stderr, "could not mirror %s in %s: %s\n", it->path().c_str(), to.c_str(),
                         error.message().c_str());
            return false;
        }
    }
    if (error)
        std::fprintf(stderr, "could not walk %s: %s\n", from.c_str(), error.message().c_str());
    return !error;
}

struct Options {
    std::optional<fs::path> shoot;
    std::optional<fs::path> work;
    int runs = 3;
    std::vector<int> cores; // empty: 1, 2 and all
};

std::optional<Options> parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value)
            return std::nullopt;
        ++i;
        if (a == "--shoot") {
            o.shoot = value;
        } else if (a == "--work") {
            o.work = value;
        } else if (a == "--runs") {
            o.runs = std::max(1, std::atoi(value));
        } else if (a == "--cores") {
            std::string list = value;
            for (std::size_t start = 0; start < list.size();) {
                const std::size_t comma = std::min(list.find(',', start), list.size());
                const int count = std::atoi(list.substr(start, comma - start).c_str());
                if (count < 1)
                    return std::nullopt;
                o.cores.push_back(count);
                start = comma + 1;
            }
        } else {
            return std::nullopt;
        }
    }
    return o;
}

struct Series {
    std::vector<double> wall, cpu, peak;
    void add(const Measured &m)
    {
        wall.push_back(m.wall);
        cpu.push_back(m.cpu);
        peak.push_back(m.peakMiB);
    }
};

void printSeries(const char *name, const Series &s, double photographs)
{
    const bench::Spread wall = bench::spreadOf(s.wall);
    std::printf("  %-30s wall %.3f / %.3f / %.3f s  %8.0f photographs/s  CPU %7.3f s  peak %6.1f MiB\n", name, wall.min,
                wall.median, wall.max, photographs / wall.median, bench::spreadOf(s.cpu).median,
                bench::spreadOf(s.peak).median);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::string(argv[1]) == "--measure")
        return runMeasure(argv[2], argv[3], argv[4]);
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: ScanBench [--shoot DIR] [--runs R] [--work DIR] [--cores 1,2,...]\n");
        return 2;
    }

    std::optional<testing::TempDir> temporary;
    fs::path work;
    if (options->work) {
        work = *options->work;
        fs::create_directories(work);
    } else {
        temporary.emplace("scan-bench");
        work = temporary->path();
    }
    work = fs::canonical(work);
    const fs::path catalogue = work / "catalogue" / "catalogue.sqlite";

    fs::path root;
    std::optional<fs::path> mirrored;
    if (options->shoot) {
        std::error_code error;
        const fs::path given = fs::canonical(*options->shoot, error);
        if (error || !fs::is_directory(given)) {
            std::fprintf(stderr, "not a folder: %s\n", options->shoot->c_str());
            return 1;
        }
        root = given;
        if (fs::exists(fs::symlink_status(given / ".Quillmere"))) {
            mirrored = work / "mirror";
            fs::remove_all(*mirrored, error);
            std::printf("%s is a project: scanning a mirror of it in %s\n", given.c_str(), mirrored->c_str());
            if (!mirror(given, *mirrored)) {
                fs::remove_all(*mirrored, error);
                std::fprintf(stderr, "give a work folder on the shoot's file system with --work\n");
                return 1;
            }
            root = *mirrored;
        }
    } else {
        root = work / "shoot";
        if (!fs::exists(root)) {
            std::printf("making the shoot in %s ...\n", root.c_str());
            fs::create_directories(root);
            makeShoot(root);
        }
    }

    cpu_set_t all;
    CPU_ZERO(&all);
    sched_getaffinity(0, sizeof all, &all);
    const int usable = CPU_COUNT(&all);
    std::vector<int> coreCounts = options->cores;
    if (coreCounts.empty())
        coreCounts = {1, 2, usable};
    std::sort(coreCounts.begin(), coreCounts.end());
    coreCounts.erase(std::unique(coreCounts.begin(), coreCounts.end()), coreCounts.end());

    std::printf("shoot %s; medians of %d runs; wall min / median / max; ratios min / median / max over the pairs\n",
                root.c_str(), options->runs);
    bool ok = true;
    for (const int cores : coreCounts) {
        if (cores > usable)
            continue;
        const cpu_set_t set = bench::firstCores(all, cores);
        sched_setaffinity(0, sizeof set, &set);
        Series walk, folder, first, floor, rescan;
        std::vector<double> firstRatios, folderRatios, rescanRatios;
        long long photographs = 0, imported = 0, changed = 0;
        unsigned threads = 0;
        for (int run = 0; run < options->runs && ok; ++run) {
            // Each pair in turn, its order flipping every run; the walk and
            // stamp needs the rows a first scan made.
            const bool flip = run % 2 == 1;
            std::optional<Measured> w, d, f, s, r;
            const auto take = [&](std::optional<Measured> &into, const char *kind) {
                if (ok && !(into = measure(kind, root, catalogue)))
                    ok = false;
            };
            if (flip) {
                take(f, "first");
                take(d, "folder");
                take(w, "walk");
                take(s, "floor");
                take(r, "rescan");
            } else {
                take(w, "walk");
                take(d, "folder");
                take(f, "first");
                take(r, "rescan");
                take(s, "floor");
            }
            if (!ok)
                break;
            walk.add(*w);
            folder.add(*d);
            first.add(*f);
            floor.add(*s);
            rescan.add(*r);
            folderRatios.push_back(d->wall / w->wall);
            firstRatios.push_back(f->wall / w->wall);
            rescanRatios.push_back(r->wall / s->wall);
            photographs = f->photographs;
            imported = f->imported;
            changed = r->changed;
            threads = r->threads;
        }
        sched_setaffinity(0, sizeof all, &all);
        if (!ok)
            break;
        std::printf("\n%d core%s (%s), %u scan threads: %lld photographs, %lld ratings imported, %lld changed or "
                    "missing on re-scan\n",
                    cores, cores == 1 ? "" : "s", coreList(set).c_str(), threads, photographs, imported, changed);
        const double count = static_cast<double>(photographs);
        printSeries("same-work walk", walk, count);
        printSeries("folder scan (fingerprints)", folder, count);
        printSeries("first scan", first, count);
        printSeries("same-work walk and row stamp", floor, count);
        printSeries("unchanged re-scan", rescan, count);
        std::printf("  folder scan / same-work walk                     %s\n", bench::ratioText(folderRatios).c_str());
        std::printf("  first scan / same-work walk                      %s\n", bench::ratioText(firstRatios).c_str());
        std::printf("  unchanged re-scan / (same-work walk and stamp)   %s  (target at most 1.15x)\n",
                    bench::ratioText(rescanRatios).c_str());
        std::fflush(stdout);
    }
    if (mirrored) {
        std::error_code ignored;
        fs::remove_all(*mirrored, ignored);
    }
    return ok ? 0 : 1;
}
