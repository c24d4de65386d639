// A sync run in a process of its own, for the tests that kill it part-way:
// given a shoot folder, it opens the shoot's catalogue, runs one sync of the
// project, and writes one line to standard error after each photograph's
// sidecar step, so the test can pick its moment.

#include "catalogue/AppDatabase.h"
#include "files/ProjectPaths.h"
#include "sync/XMPSyncService.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    using namespace quillmere;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SHOOT\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root(argv[1]);
    auto database = AppDatabase::open(ProjectService::catalogueURL(root), nullptr);
    if (!database) {
        std::fprintf(stderr, "catalogue: %s\n", database.error().message().toUtf8().constData());
        return 3;
    }
    auto project = (*database)->fetchProject();
    if (!project || !*project) {
        std::fprintf(stderr, "no project\n");
        return 3;
    }
    XMPOperationTracker tracker;
    const auto generation = tracker.admit();
    const auto step = [](const ImageRecord &) {
        static const char line[] = "step\n";
        (void)::write(STDERR_FILENO, line, sizeof line - 1);
    };
    auto result = XMPSyncService::runSync(tracker, *generation, **database, **project, root,
                                          ExclusiveFileWriter::Operations::defaults(), step);
    if (!result) {
        std::fprintf(stderr, "sync: %s\n", describe(result.error()).toUtf8().constData());
        return 4;
    }
    (void)(*database)->close();
    std::fprintf(stderr, "done %d %d %d\n", result->created, result->updated, result->failed);
    return 0;
}
