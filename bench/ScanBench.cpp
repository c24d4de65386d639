// Scanning a synthetic shoot of 10,000 photographs (6,000 DNG files, 2,000 of
// them with a companion JPEG and 2,000 with an XMP sidecar, and 4,000 JPEGs of
// their own, in 50 folders): the first scan into a fresh catalogue and an
// unchanged re-scan, beside two walks of the same folders: a plain one on one
// thread that reads the same sampled bytes (three 64 KiB pieces of every
// photograph) and nothing else, and one that does the same reads and the
// same SHA-256 of them on as many threads as the scan uses (taken, like the
// scan's, from the CPUs the process may run on). Each run measures every
// figure once, one after another, so all meet the same disk and cache; the
// figures are medians and each ratio is the spread over the runs of that
// run's ratio. Target: the unchanged re-scan at most 1.3x the same-work walk.
//
// Beside it stands the least an unchanged re-scan can cost: the same-work
// walk followed by the one write every re-scan makes, each photograph's row
// taking the scan's time in one transaction of the catalogue, committed with
// SQLite's rollback journal as the catalogue keeps it.
//
//   build/release/bin/ScanBench [runs] [folder]
//
// Build with the release preset for meaningful numbers.

#include "catalogue/AppDatabase.h"
#include "catalogue/CatalogueConnection.h"
#include "catalogue/Digest.h"
#include "catalogue/Timestamp.h"
#include "files/CancelToken.h"
#include "fixtures/DNGWriter.h"
#include "fixtures/TempDir.h"
#include "fixtures/TestJPEG.h"
#include "platform/UsableCPUs.h"
#include "projects/ProjectService.h"
#include "scanning/ScanService.h"
#include "scanning/ScanWalk.h"
#include "sync/XMPPacket.h"

#include "BenchSupport.h"

#include <dirent.h>
#include <fcntl.h>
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
#include <string>
#include <thread>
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

// The baseline: the same folders walked, the same three samples read from
// every photograph (RAW files and JPEGs without a RAW file), nothing more.
std::size_t plainWalk(const fs::path &root)
{
    std::size_t photographs = 0;
    std::vector<char> buffer(sampleBytes);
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
        for (const std::string &name : names) {
            const fs::path path = folder / name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                folders.push_back(path);
                continue;
            }
            const std::string extension = fs::path(name).extension().string();
            if (extension == ".DNG")
                stems.push_back(fs::path(name).stem().string());
        }
        std::sort(stems.begin(), stems.end());
        for (const std::string &name : names) {
            const fs::path path = folder / name;
            const std::string extension = fs::path(name).extension().string();
            const bool rawFile = extension == ".DNG";
            const bool jpegOnly = (extension == ".jpg" || extension == ".JPG")
                && !std::binary_search(stems.begin(), stems.end(), fs::path(name).stem().string());
            if (!rawFile && !jpegOnly)
                continue;
            const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                continue;
            struct stat st {};
            ::fstat(fd, &st);
            const off_t size = st.st_size;
            for (off_t offset : {off_t(0), size / 2 - off_t(sampleBytes / 2), size - off_t(sampleBytes)})
                (void)::pread(fd, buffer.data(), sampleBytes, std::max<off_t>(offset, 0));
            ::close(fd);
            ++photographs;
        }
    }
    return photographs;
}

// The same walk handing every photograph to `threads` threads (the walk's
// own included) that open it, read the three samples and digest them as a
// fingerprint is digested: the work a scan cannot do without.
std::size_t hashingWalk(const fs::path &root, unsigned threads)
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
        for (const std::string &name : names) {
            const fs::path path = folder / name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                folders.push_back(path);
                continue;
            }
            if (fs::path(name).extension() == ".DNG")
                stems.push_back(fs::path(name).stem().string());
        }
        std::sort(stems.begin(), stems.end());
        for (const std::string &name : names) {
            const std::string extension = fs::path(name).extension().string();
            const bool rawFile = extension == ".DNG";
            const bool jpegOnly = (extension == ".jpg" || extension == ".JPG")
                && !std::binary_search(stems.begin(), stems.end(), fs::path(name).stem().string());
            if (!rawFile && !jpegOnly)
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

struct Opened {
    ProjectService::OpenedProject project;
};

std::optional<ProjectService::OpenedProject> openFresh(const fs::path &root)
{
    std::error_code ignored;
    fs::remove_all(root / ".Quillmere", ignored);
    CancelToken cancel;
    auto opened = ProjectService::open(root, std::nullopt, {}, cancel);
    if (!opened) {
        std::fprintf(stderr, "could not open the shoot\n");
        return std::nullopt;
    }
    return std::move(*opened);
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::optional<testing::TempDir> temporary;
    fs::path root;
    if (argc > 2) {
        root = argv[2];
        fs::create_directories(root);
    } else {
        temporary.emplace("scan-bench");
        root = temporary->path();
    }
    root = fs::canonical(root) / "shoot";
    if (!fs::exists(root)) {
        std::printf("making the shoot in %s ...\n", root.c_str());
        fs::create_directories(root);
        makeShoot(root);
    }

    // Every measure once per run, one after another, so each ratio is taken
    // between figures of the same run.
    std::vector<double> walkTimes, hashingTimes, fingerprintTimes, firstTimes, rescanTimes, floorTimes;
    const unsigned threads = ScanWalk::helpersAhead() + 1;
    std::size_t walked = 0;
    qint64 scanned = 0;
    qint64 imported = 0;
    qint64 changed = -1;
    for (int run = 0; run < runs; ++run) {
        auto start = Clock::now();
        walked = plainWalk(root);
        walkTimes.push_back(seconds(start));

        start = Clock::now();
        (void)hashingWalk(root, threads);
        hashingTimes.push_back(seconds(start));

        // The folder scan alone: the same walk with every photograph fingerprinted.
        start = Clock::now();
        auto walk = FileScanner::scan(root, {});
        fingerprintTimes.push_back(seconds(start));
        if (!walk)
            return 1;

        auto opened = openFresh(root);
        if (!opened)
            return 1;
        CancelToken cancel;
        start = Clock::now();
        auto first = ScanService::runScan(*opened->database, opened->project.id, opened->root, nullptr, cancel);
        firstTimes.push_back(seconds(start));
        if (!first) {
            std::fprintf(stderr, "scan failed: %s\n", qPrintable(ScanService::failureText(first.error())));
            return 1;
        }
        scanned = first->processed;
        imported = first->imported;

        start = Clock::now();
        auto again = ScanService::runScan(*opened->database, opened->project.id, opened->root, nullptr, cancel);
        rescanTimes.push_back(seconds(start));
        if (!again)
            return 1;
        changed = again->changed + again->missing;

        start = Clock::now();
        (void)hashingWalk(root, threads);
        auto stamped = opened->database->dbWriter().write([&](CatalogueConnection &db) {
            const DatabaseValue values[] = {formatDatabaseTimestamp(catalogueNow()), opened->project.id};
            return db.execute("UPDATE images SET updated_at = ?1 WHERE project_id = ?2", values);
        });
        floorTimes.push_back(seconds(start));
        if (!stamped)
            return 1;
        (void)opened->database->close();
    }

    std::printf("photographs: %lld scanned (%zu walked), %lld ratings imported, %lld changed or missing on re-scan; "
                "%d CPUs usable, %u threads; medians of %d runs, ratios min / median / max over the runs\n",
                static_cast<long long>(scanned), walked, static_cast<long long>(imported),
                static_cast<long long>(changed), usableCPUCount(), threads, runs);
    const double walkMedian = bench::spreadOf(walkTimes).median;
    const double hashingMedian = bench::spreadOf(hashingTimes).median;
    std::printf("plain walk      %8.3f s  %9.0f photographs/s  (one thread, reads only)\n", walkMedian,
                double(walked) / walkMedian);
    std::printf("same-work walk  %8.3f s  %9.0f photographs/s  (the same reads and SHA-256 on %u threads)\n",
                hashingMedian, double(walked) / hashingMedian, threads);
    const auto line = [&](const char *name, const std::vector<double> &times, double count, const char *note) {
        const double median = bench::spreadOf(times).median;
        std::printf("%-15s %8.3f s  %9.0f photographs/s%s\n", name, median, count / median, note);
        std::printf("                  / plain walk %s\n",
                    bench::ratioText(bench::pairRatios(times, walkTimes)).c_str());
        std::printf("                  / same-work walk %s\n",
                    bench::ratioText(bench::pairRatios(times, hashingTimes)).c_str());
    };
    line("folder scan", fingerprintTimes, double(walked), " (fingerprints only)");
    line("first scan", firstTimes, double(scanned), "");
    line("unchanged scan", rescanTimes, double(scanned), " (target at most 1.30x the same-work walk)");
    std::printf("same-work walk and row stamp %8.3f s; / same-work walk %s\n", bench::spreadOf(floorTimes).median,
                bench::ratioText(bench::pairRatios(floorTimes, hashingTimes)).c_str());
    std::printf("unchanged scan / (same-work walk and row stamp, the least a re-scan can cost) %s\n",
                bench::ratioText(bench::pairRatios(rescanTimes, floorTimes)).c_str());
    return 0;
}
