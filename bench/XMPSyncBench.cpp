// Sidecar sync speed: one run over 10,000 pending RAW photographs, half of
// them with a sidecar to merge into, beside a plain loop over a shoot of its
// own made the same way. The plain loop does per photograph what the run
// must: it writes beside the photograph, reads an existing sidecar, merges
// the rating into it and keeps a backup of it in the shoot's backup folder,
// each file written as a temporary sibling, flushed, renamed into place and
// its folder flushed; and it makes the same catalogue commit (the rating row
// marked synced and a sync-log row, in one write transaction through the
// catalogue's queue). It leaves out what makes the run safe rather than what
// makes it write: the source identity checks before and after each write,
// the descriptor walk and path checks, the sidecar index, the search for a
// free backup name and reading the rating row back in the commit.
//
// Runs are interleaved pair by pair, the order flipping every pair, each on
// fresh shoots; the ratio is the spread of the pairs' ratios.

#include "metadata/XMPPacket.h"
#include "sync/SyncShoot.h"

#include "platform/FileIO.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace quillmere {
namespace {

constexpr int photographCount = 10'000;

struct Planned {
    std::string imageID;
    int value = 0;
    std::string relative; // the sidecar below the root
    std::optional<std::string> oldBytes;
    std::string newBytes;
};

std::vector<Planned> makeShoot(testing::SyncShoot &shoot)
{
    std::vector<Planned> plan(photographCount);
    std::vector<ImageRecord> images(photographCount);
    for (int i = 0; i < photographCount; ++i) {
        const std::string name = "day" + std::to_string(i % 8) + "/IMG_" + std::to_string(10000 + i);
        testing::writeFile(shoot.path(name + ".CR2"), "raw " + std::to_string(i));
        const int value = 2 + i % 4;
        Planned &p = plan[std::size_t(i)];
        p.relative = name + ".xmp";
        p.value = value;
        if (i % 2 == 0) {
            p.oldBytes = XMPPacket::newSidecar(1).toStdString();
            testing::writeFile(shoot.path(p.relative), *p.oldBytes);
            p.newBytes = XMPPacket::settingRating(QString::fromStdString(*p.oldBytes), value)->toStdString();
        } else {
            p.newBytes = XMPPacket::newSidecar(value).toStdString();
        }
        ImageRecord &image = images[std::size_t(i)];
        image.relativePath = name + ".CR2";
        image.projectId = shoot.project.id;
        image.id = pairHash(QString::fromStdString(shoot.project.id), QString::fromStdString(image.relativePath))
                       .toStdString();
        image.sourcePath = shoot.path(image.relativePath).string();
        image.filename = shoot.path(image.relativePath).filename().string();
        image.fileExtension = "CR2";
        auto identity = readSourceIdentity(shoot.path(image.relativePath), shoot.root);
        image.fileSize = identity->size;
        image.modifiedAt = truncatedToMilliseconds(identity->modifiedAt);
        image.hashShort = identity->hashShort.toStdString();
        image.createdAt = image.updatedAt = catalogueNow();
        p.imageID = image.id;
    }
    shoot.write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
        for (std::size_t i = 0; i < images.size(); ++i) {
            if (auto inserted = RecordStore::insert(db, images[i]); !inserted)
                return inserted;
            RatingRecord rating;
            rating.imageID = images[i].id;
            rating.rating = 2 + std::int64_t(i % 4);
            rating.syncStatus = "dirty";
            if (auto inserted = RecordStore::insert(db, rating); !inserted)
                return inserted;
        }
        return {};
    });
    return plan;
}

// temporary sibling, write, fsync, rename, fsync of the folder
void plainWrite(const std::filesystem::path &target, const std::string &bytes)
{
    const std::filesystem::path folder = target.parent_path();
    const std::filesystem::path temporary = folder / (".plain-" + target.filename().string() + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || writeAll(fd, bytes.data(), bytes.size()) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0
        || ::rename(temporary.c_str(), target.c_str()) != 0)
        throw std::runtime_error("plain write of " + target.string());
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
}

std::string readWhole(const std::filesystem::path &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        throw std::runtime_error("plain read of " + path.string());
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            ::close(fd);
            throw std::runtime_error("plain read of " + path.string());
        }
        if (got == 0)
            break;
        bytes.append(buffer, std::size_t(got));
    }
    ::close(fd);
    return bytes;
}

// The plain loop over its own shoot: see the top of the file.
void plainLoop(testing::SyncShoot &shoot, const std::vector<Planned> &plan)
{
    const std::filesystem::path backups = XMPSyncService::backupFolderPath(shoot.root);
    std::filesystem::create_directories(backups);
    const Timestamp runStart = catalogueNow();
    for (const Planned &p : plan) {
        const std::filesystem::path target = shoot.root / p.relative;
        std::string bytes;
        std::optional<std::string> backupPath;
        if (std::filesystem::exists(target)) {
            const std::string old = readWhole(target);
            const std::filesystem::path backup = backups / (p.imageID.substr(0, 16) + "-" + target.filename().string());
            plainWrite(backup, old);
            backupPath = backup.string();
            auto merged = XMPPacket::settingRating(QString::fromUtf8(old.data(), qsizetype(old.size())), p.value);
            if (!merged)
                throw std::runtime_error("plain merge of " + target.string());
            bytes = merged->toStdString();
        } else {
            bytes = XMPPacket::newSidecar(p.value).toStdString();
        }
        plainWrite(target, bytes);
        shoot.write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
            RatingRecord before = RatingRecord::untouchedDefault(p.imageID);
            before.rating = p.value;
            before.syncStatus = "dirty";
            RatingRecord after = before;
            after.syncStatus = "synced";
            after.syncedAt = runStart;
            if (auto updated = RecordStore::update(db, before, after); !updated)
                return updated;
            SyncLogRecord entry;
            entry.id = SyncLogRecord::newIdentifier();
            entry.imageID = p.imageID;
            entry.xmpPath = target.string();
            entry.action = backupPath ? "updated" : "created";
            entry.beforeBackupPath = backupPath;
            entry.createdAt = runStart;
            return RecordStore::insert(db, entry);
        });
    }
}

double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_XMPSyncAgainstPlainLoop(benchmark::State &state)
{
    constexpr int pairs = 3;
    for (auto _ : state) {
        std::vector<double> sync, plain;
        for (int pair = 0; pair < pairs; ++pair) {
            state.PauseTiming();
            testing::SyncShoot syncShoot;
            const std::vector<Planned> syncPlan = makeShoot(syncShoot);
            testing::SyncShoot plainShoot;
            const std::vector<Planned> plainPlan = makeShoot(plainShoot);
            state.ResumeTiming();

            const auto runSync = [&] {
                const auto start = std::chrono::steady_clock::now();
                const XMPSyncResult result = syncShoot.run();
                sync.push_back(seconds(start));
                if (result.created + result.updated != photographCount)
                    state.SkipWithError("the run did not write every sidecar");
            };
            const auto runPlain = [&] {
                const auto start = std::chrono::steady_clock::now();
                plainLoop(plainShoot, plainPlan);
                plain.push_back(seconds(start));
            };
            if (pair % 2 == 0) {
                runSync();
                runPlain();
            } else {
                runPlain();
                runSync();
            }
        }
        const bench::Spread s = bench::spreadOf(sync);
        const bench::Spread p = bench::spreadOf(plain);
        state.counters["sidecars_per_s"] = photographCount / s.median;
        state.counters["plain_per_s"] = photographCount / p.median;
        state.counters["ratio"] = bench::spreadOf(bench::pairRatios(sync, plain)).median;
        std::printf("sync run %.2f s, plain loop %.2f s (medians); sync / plain %s\n", s.median, p.median,
                    bench::ratioText(bench::pairRatios(sync, plain)).c_str());
    }
}
BENCHMARK(BM_XMPSyncAgainstPlainLoop)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
} // namespace quillmere

BENCHMARK_MAIN();
