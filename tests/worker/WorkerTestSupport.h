#pragma once

#include "fixtures/ChildProcess.h"
#include "fixtures/DNGWriter.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillmere::testing {

std::string workerPath();

struct WorkerRun {
    ChildResult child;
    std::vector<nlohmann::json> lines;   // the worker's diagnostics lines, in order
    std::vector<std::string> rawLines;   // the same lines exactly as written
    std::vector<std::string> otherLines; // anything else on standard error (LibRaw's own texts)
    nlohmann::json header;               // empty when standard output has no header line
    std::string pixels;                  // the bytes after the header line

    const nlohmann::json &last() const { return lines.back(); }
    std::vector<std::string> stages() const; // "stage/outcome" of every line
};

// Runs the built worker with the given arguments (after the program name)
// and the given descriptor (or file, opened read-only) as standard input.
WorkerRun runWorker(const std::vector<std::string> &args, int stdinFd, double timeoutSeconds = 120, int stdoutFd = -1);
WorkerRun runWorkerOnFile(const std::vector<std::string> &args, const std::filesystem::path &input,
                          double timeoutSeconds = 120, int stdoutFd = -1);

// Like runWorker, but hands each line of standard error to `onLine` (without
// its line feed) as soon as it arrives, while the worker is still running.
WorkerRun runWorkerWatching(const std::vector<std::string> &args, int stdinFd,
                            const std::function<void(const std::string &line)> &onLine, double timeoutSeconds = 120);

std::vector<std::string> previewArgs(int edge, int orientation = 0);
std::vector<std::string> focusArgs(double x, double y, double w, double h, int edge, int orientation);

// The displayed frame of a stored RGB8 image, computed independently of the worker.
std::string orientPixels(const std::string &stored, int width, int height, int orientation);

} // namespace quillmere::testing
