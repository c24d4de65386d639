// Opening a shoot of 10,000 photographs (RAW files, each with a JPEG
// companion) whose catalogue is current, then timing the readiness check
// beside a plain walk of the same tree that reads the same sampled bytes of
// every photograph the check fingerprints. The ratio is what our checks cost
// on top of the reads that cannot be avoided; the check and the walk run in
// interleaved pairs, the order flipping every pair, and the ratio is the
// spread (min / median / max) over the pairs. Run from a release build:
//   build/release/bin/ReadinessBench [photographs] [largest RAW file in KiB]
// The default files are small (2 to 14 KiB). With files past 64 KiB every
// fingerprint hashes up to 192 KiB and SHA-256 itself, not the walk, sets
// the pace.

#include "catalogue/CatalogueConnection.h"
#include "catalogue/Digest.h"
#include "catalogue/RecordStore.h"
#include "catalogue/Timestamp.h"
#include "platform/ErrorVariant.h"
#include "projects/ProjectService.h"
#include "scanning/FileScanner.h"
// The catalogue a scan stores, as the readiness tests make it.
#include "projects/ShootFixture.h"

#include "BenchSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace fs = std::filesystem;
using namespace quillmere;

namespace {

constexpr long sampleBytes = 65536;

void writeBytes(const fs::path &path, std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 7919) & 0xff);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The same reads the fingerprint makes: up to three 64 KiB samples.
std::size_t readSamples(int dirFd, const char *name, std::vector<char> &buffer)
{
    const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    struct stat st {};
    ::fstat(fd, &st);
    std::size_t total = 0;
    const long size = static_cast<long>(st.st_size);
    std::vector<long> offsets{0};
    if (size > sampleBytes)
        offsets.insert(offsets.end(), {size / 2 - sampleBytes / 2, size - sampleBytes});
    for (long offset : offsets) {
        const ssize_t n = ::pread(fd, buffer.data(), sampleBytes, offset);
        total += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    ::close(fd);
    return total;
}

// As plain as the walk: ASCII lower-casing and a set of byte strings, no
// text conversion per name.
bool isRAWName(const std::string &name)
{
    static const std::unordered_set<std::string> extensions = [] {
        std::unordered_set<std::string> set;
        for (const QString &extension : supportedRAWExtensions())
            set.insert(extension.toStdString());
        return set;
    }();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    std::string extension = name.substr(dot + 1);
    for (char &c : extension)
        c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    return extensions.contains(extension);
}

std::size_t plainWalk(int dirFd, std::vector<char> &buffer)
{
    std::size_t bytes = 0;
    // A descriptor of its own: a duplicate would share the read position.
    DIR *dir = ::fdopendir(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return 0;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.front() == '.')
            continue;
        if (entry->d_type == DT_DIR) {
            const int child = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            if (child >= 0) {
                bytes += plainWalk(child, buffer);
                ::close(child);
            }
        } else if (entry->d_type == DT_REG && isRAWName(name)) {
            bytes += readSamples(dirFd, name.c_str(), buffer);
        }
    }
    ::closedir(dir);
    return bytes;
}

template <class F>
double timed(F &&body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class F>
double bestOf(int runs, F &&body)
{
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    const int photographs = argc > 1 ? std::atoi(argv[1]) : 10'000;
    const std::size_t largestKiB = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 14;
    const std::size_t smallestKiB = std::min<std::size_t>(2, largestKiB);
    const int perFolder = 500;
    char pattern[] = "/tmp/quillmere-readiness-XXXXXX";
    const fs::path root = fs::canonical(::mkdtemp(pattern));

    std::printf("making %d RAW files with JPEG companions in %s\n", photographs, root.c_str());
    for (int i = 0; i < photographs; ++i) {
        const fs::path folder = root / ("card" + std::to_string(i / perFolder));
        if (i % perFolder == 0)
            fs::create_directories(folder);
        const std::string base = "IMG_" + std::to_string(10000 + i);
        const std::size_t kib = smallestKiB + (largestKiB - smallestKiB) * static_cast<std::size_t>(i % 7) / 6;
        writeBytes(folder
                       / (base
                          + (i % 3 == 0       ? ".CR2"
                                 : i % 3 == 1 ? ".NEF"
                                              : ".ARW")),
                   kib * 1024, static_cast<unsigned>(i));
        writeBytes(folder / (base + ".JPG"), 2'000, static_cast<unsigned>(i) + 1);
    }

    CancelToken cancel;
    auto created = ProjectService::open(root, std::nullopt, {}, cancel);
    if (!created) {
        std::fprintf(stderr, "open failed: %s\n", qPrintable(errorMessage(created.error())));
        return 1;
    }
    // What a scan would have stored: the catalogue is current.
    const std::vector<ImageRecord> stored = quillmere::testing::recordScan(*created);
    if (stored.empty()) {
        std::fprintf(stderr, "catalogue write failed\n");
        return 1;
    }
    (void)created->database->close();

    const auto openStart = std::chrono::steady_clock::now();
    auto opened = ProjectService::open(root, std::nullopt, {}, cancel);
    const double openSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - openStart).count();
    if (!opened) {
        std::fprintf(stderr, "reopen failed: %s\n", qPrintable(errorMessage(opened.error())));
        return 1;
    }

    std::optional<ProjectReadiness> readiness;
    const auto check = [&] {
        auto result = ProjectService::readiness(opened->root, opened->project, *opened->database, cancel);
        if (result)
            readiness = *result;
    };

    const double scanSeconds = bestOf(
        5, [&] { (void)FileScanner::scan(opened->root, {}); });
    const double readSeconds = bestOf(5, [&] {
        (void)opened->database->dbWriter().read(
            [&](CatalogueConnection &db) { return ProjectService::fetchPreviewsByImage(db, opened->project.id); });
    });

    std::vector<char> buffer(sampleBytes);
    std::size_t bytes = 0;
    const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto walk = [&] { bytes = plainWalk(rootFd, buffer); };
    std::vector<double> checks, walks;
    for (int pair = 0; pair < 7; ++pair) {
        if (pair % 2 == 0) {
            checks.push_back(timed(check));
            walks.push_back(timed(walk));
        } else {
            walks.push_back(timed(walk));
            checks.push_back(timed(check));
        }
    }
    ::close(rootFd);
    const double readinessSeconds = bench::spreadOf(checks).median;
    const double walkSeconds = bench::spreadOf(walks).median;

    std::printf("photographs catalogued:        %zu\n", stored.size());
    std::printf("reopen (verify %zu rows):    %8.1f ms\n", stored.size(), openSeconds * 1000);
    std::printf("readiness check (median):      %8.1f ms   -> %s\n", readinessSeconds * 1000,
                readiness ? qPrintable(toString(readiness->step)) : "failed");
    std::printf("  of which the discovery scan: %8.1f ms\n", scanSeconds * 1000);
    std::printf("  of which the catalogue read: %8.1f ms\n", readSeconds * 1000);
    std::printf("plain walk, same samples:      %8.1f ms   (median; %.1f MiB read)\n", walkSeconds * 1000,
                static_cast<double>(bytes) / (1 << 20));
    std::printf("readiness / plain walk (target 1.5x): %s\n",
                bench::ratioText(bench::pairRatios(checks, walks)).c_str());

    (void)opened->database->close();
    fs::remove_all(root);
    return 0;
}
