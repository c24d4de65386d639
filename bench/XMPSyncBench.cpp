// Sidecar sync speed: one run over 10,000 pending RAW photographs, half of
// them with a sidecar to merge into, beside a plain loop that writes the same
// bytes (the backups and the sidecars) with the same steps: a temporary
// sibling written and flushed, renamed into place, its folder flushed.

#include "sync/SyncShoot.h"
#include "sync/XMPPacket.h"

#include "platform/FileIO.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

namespace quillmere {
namespace {

constexpr int kPhotographs = 10'000;

struct Planned {
    std::string relative; // the sidecar below the root
    std::optional<std::string> oldBytes;
    std::string newBytes;
};

std::vector<Planned> makeShoot(testing::SyncShoot &shoot)
{
    std::vector<Planned> plan(kPhotographs);
    std::vector<ImageRecord> images(kPhotographs);
    for (int i = 0; i < kPhotographs; ++i) {
        const std::string name = "day" + std::to_string(i % 8) + "/IMG_" + std::to_string(10000 + i);
        testing::writeFile(shoot.path(name + ".CR2"), "raw " + std::to_string(i));
        const int value = 2 + i % 4;
        Planned &p = plan[std::size_t(i)];
        p.relative = name + ".xmp";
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
    }
    shoot.write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
        for (std::size_t i = 0; i < images.size(); ++i) {
            if (auto inserted = RecordStore::insert(db, images[i]); !inserted)
                return inserted;
            RatingRecord rating;
            rating.imageId = images[i].id;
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

void BM_XMPSyncAgainstPlainLoop(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        testing::SyncShoot shoot;
        const std::vector<Planned> plan = makeShoot(shoot);
        testing::TempDir plainDir("quillmere-plain");
        for (int i = 0; i < 8; ++i)
            std::filesystem::create_directories(plainDir / ("day" + std::to_string(i)));
        std::filesystem::create_directories(plainDir / "backups");
        state.ResumeTiming();

        const auto syncStart = std::chrono::steady_clock::now();
        const XMPSyncResult result = shoot.run();
        const double syncSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - syncStart).count();

        const auto plainStart = std::chrono::steady_clock::now();
        for (const Planned &p : plan) {
            if (p.oldBytes)
                plainWrite(plainDir / "backups" / (std::filesystem::path(p.relative).filename().string()), *p.oldBytes);
            plainWrite(plainDir / p.relative, p.newBytes);
        }
        const double plainSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - plainStart).count();

        if (result.created + result.updated != kPhotographs)
            state.SkipWithError("the run did not write every sidecar");
        state.counters["sidecars_per_s"] = kPhotographs / syncSeconds;
        state.counters["plain_per_s"] = kPhotographs / plainSeconds;
        state.counters["ratio"] = syncSeconds / plainSeconds;
    }
}
BENCHMARK(BM_XMPSyncAgainstPlainLoop)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
} // namespace quillmere

BENCHMARK_MAIN();
