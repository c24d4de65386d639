#pragma once

#include "scanning/FileScanner.h"

#include <QSet>
#include <QString>

#include <expected>
#include <filesystem>
#include <functional>

namespace quillmere::ScanWalk {

// The walk of FileScanner::scan for a caller that learns the excluded
// companion paths only while the walk runs (the readiness check reads them
// from the catalogue meanwhile). excludedCompanionPaths is called once, after
// the walk and before the pairing, on the walking thread; the set it returns
// must live until the walk returns. Progress and cancellation are those of
// FileScanner::scan.
[[nodiscard]] std::expected<ScanResult, FileScannerError>
scan(const std::filesystem::path &root, const std::function<const QSet<QString> &()> &excludedCompanionPaths,
     const FileScanner::Progress &progress, const FileScanner::CancelCheck &isCancelled);

// The same walk below rootFd, a folder already open (it stays the caller's
// and open), which root names in the results and errors. The path form opens
// root with O_NOFOLLOW and hands it here. folders, when given, hears each
// folder the walk enters.
[[nodiscard]] std::expected<ScanResult, FileScannerError>
scan(int rootFd, const std::filesystem::path &root,
     const std::function<const QSet<QString> &()> &excludedCompanionPaths, const FileScanner::Progress &progress,
     const FileScanner::CancelCheck &isCancelled, const FileScanner::FolderCount &folders = {});

// True when the process may hold so few open files that work should not
// overlap: each thread reading ahead holds a file open, and the walk needs
// one for every folder it is in.
bool descriptorsAreScarce();

// How many threads of its own a scan step may use to work ahead of its
// caller on per-file reads; 0 when descriptors are scarce or there is a
// single processor.
unsigned helpersAhead();

} // namespace quillmere::ScanWalk
