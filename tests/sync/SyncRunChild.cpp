// A sync run in a process of its own, for the tests that kill it part-way:
// given a shoot folder, it opens the shoot's catalogue, runs one sync of the
// project, and writes one line to standard error after each photograph's
// sidecar step, so the test can pick its moment. With a second argument it
// stops for good while a temporary file of the write exists and says
// "stopped": "publishing" in the first exclusive creation (of a backup or a
// new sidecar), "replacing" once a replaced sidecar's new contents are
// flushed.

#include "catalogue/AppDatabase.h"
#include "files/ProjectPaths.h"
#include "sync/XMPSyncService.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    using namespace quillmere;
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s SHOOT [publishing|replacing]\n", argv[0]);
        return 2;
    }
    const std::string stopAt = argc == 3 ? argv[2] : "";
    const auto stop = [] {
        static const char line[] = "stopped\n";
        (void)::write(STDERR_FILENO, line, sizeof line - 1);
        for (;;)
            ::pause();
    };
    ExclusiveFileWriter::Operations creation = ExclusiveFileWriter::Operations::defaults();
    if (stopAt == "publishing")
        creation.renameExclusive = [&](int, const char *, const char *) {
            stop();
            return -1;
        };
    SidecarReplaceOperations replacing = SidecarReplaceOperations::defaults();
    if (stopAt == "replacing")
        replacing.reached = [&](SidecarReplaceStep step) {
            if (step == SidecarReplaceStep::synchronized)
                stop();
        };
    const std::filesystem::path root(argv[1]);
    auto database = AppDatabase::open(ProjectPaths::cataloguePath(root), nullptr);
    if (!database) {
        std::fprintf(stderr, "catalogue: %s\n", database.error().message().toUtf8().constData());
        return 3;
    }
    auto project = (*database)->fetchProject();
    if (!project || !*project) {
        std::fprintf(stderr, "no project\n");
        return 3;
    }
    CatalogueWorkGate gate;
    const CatalogueWorkTicket operation = gate.tryBegin(WorkKind::sidecar);
    const auto step = [](const ImageRecord &) {
        static const char line[] = "step\n";
        (void)::write(STDERR_FILENO, line, sizeof line - 1);
    };
    auto result = XMPSyncService::runSync(operation, **database, **project, root, creation, step, replacing);
    if (!result) {
        std::fprintf(stderr, "sync: %s\n", describe(result.error()).toUtf8().constData());
        return 4;
    }
    (void)(*database)->close();
    std::fprintf(stderr, "done %d %d %d\n", result->created, result->updated, result->failed);
    return 0;
}
