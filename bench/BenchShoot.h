#pragma once

// A shoot as a photographer brings one to the culling screen: distinct noisy
// 6000 x 4000 camera-like JPEGs (each its own scene and its own sensor
// noise, quality 92, 4:2:2 chroma), opened as a project by the real opening
// flow, catalogued by the real scan and given their screen (3840) and
// compare (1920) previews by the real preview run. One smooth frame linked
// under every name would make every decode the same cheap one.
//
// Making it takes minutes, so it is made once in a folder of its own and kept:
// a folder that already holds a finished shoot of the same size is opened as
// it is. Make it on the cores builds may use, time on the reserved ones.

#include "catalogue/AppDatabase.h"
#include "catalogue/CatalogueWorkGate.h"
#include "catalogue/PreviewRecord.h"
#include "catalogue/RecordStore.h"
#include "files/CancelToken.h"
#include "fixtures/TestJPEG.h"
#include "platform/UsableCPUs.h"
#include "previews/PreviewHost.h"
#include "previews/PreviewService.h"
#include "projects/ProjectService.h"
#include "scanning/ScanService.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::bench {

struct BenchShoot {
    std::filesystem::path root;
    ProjectRecord project;
    std::shared_ptr<AppDatabase> database;
    // The preview row of every photograph.
    std::vector<PreviewRecord> previews;
};

namespace detail {

class ShootPreviewHost final : public PreviewHost {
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

inline std::string photographName(int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "DSC%05d.JPG", i);
    return name;
}

inline std::optional<ProjectService::OpenedProject> openShoot(const std::filesystem::path &root)
{
    CancelToken cancel;
    auto opened = ProjectService::open(root, std::nullopt, {}, cancel);
    if (!opened)
        return std::nullopt;
    return std::move(*opened);
}

} // namespace detail

// The shoot of `count` photographs in `folder`, made there first unless it
// is already there. Prints what it makes; none (with a line on stderr) when
// something fails.
inline std::optional<BenchShoot> openBenchShoot(const std::filesystem::path &folder, int count)
{
    namespace fs = std::filesystem;
    const fs::path marker = folder / "bench-shoot-complete";
    const auto finished = [&] {
        std::ifstream in(marker);
        int made = 0;
        return in >> made && made == count;
    };
    if (!finished()) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        fs::create_directories(folder);
        std::printf("making a shoot of %d distinct noisy 6000 x 4000 JPEGs in %s ...\n", count, folder.c_str());
        std::fflush(stdout);
        std::atomic<int> next{0};
        std::atomic<bool> failed{false};
        std::vector<std::thread> makers;
        for (int t = 0; t < std::max(1, usableCPUCount()); ++t) {
            makers.emplace_back([&] {
                for (int i = next++; i < count && !failed; i = next++) {
                    testing::TestJPEG spec;
                    spec.width = 6000;
                    spec.height = 4000;
                    spec.quality = 92;
                    spec.chroma = testing::TestJPEG::Chroma::halfAcross;
                    spec.pattern = testing::TestJPEG::Pattern::photographic;
                    spec.scene = static_cast<std::uint32_t>(i + 1);
                    spec.noise = 12;
                    try {
                        testing::writeTestJPEG(folder / detail::photographName(i), spec);
                    } catch (...) {
                        failed = true;
                    }
                }
            });
        }
        for (std::thread &maker : makers)
            maker.join();
        if (failed) {
            std::fprintf(stderr, "the photographs could not be written in %s\n", folder.c_str());
            return std::nullopt;
        }

        auto opened = detail::openShoot(folder);
        if (!opened) {
            std::fprintf(stderr, "the shoot in %s could not be opened\n", folder.c_str());
            return std::nullopt;
        }
        CancelToken cancel;
        auto scanned = ScanService::runScan(*opened->database, opened->project.id, opened->root, nullptr, cancel);
        if (!scanned || scanned->processed != count) {
            std::fprintf(stderr, "the scan of %s failed\n", folder.c_str());
            return std::nullopt;
        }
        detail::ShootPreviewHost host;
        host.projectID = opened->project.id;
        PreviewService service;
        QFuture<void> ended = service.generatePreviews(opened->project, opened->root, opened->database, host);
        while (!ended.isFinished()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
        if (host.progress.done != count) {
            std::fprintf(stderr, "the preview run made %lld of %d photographs\n", (long long)host.progress.done, count);
            return std::nullopt;
        }
        (void)opened->database->close();
        std::ofstream(marker) << count << "\n";
    }

    auto opened = detail::openShoot(folder);
    if (!opened) {
        std::fprintf(stderr, "the shoot in %s could not be opened\n", folder.c_str());
        return std::nullopt;
    }
    BenchShoot shoot{opened->root, opened->project, opened->database, {}};
    auto rows = shoot.database->dbWriter().read(
        [](CatalogueConnection &db) { return RecordStore::fetchAll<PreviewRecord>(db); });
    if (!rows || static_cast<int>(rows->size()) != count) {
        std::fprintf(stderr, "the shoot in %s has not a preview row for each photograph\n", folder.c_str());
        return std::nullopt;
    }
    shoot.previews = std::move(*rows);
    return shoot;
}

} // namespace quillmere::bench
