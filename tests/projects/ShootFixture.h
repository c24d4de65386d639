#pragma once

// Shoots with a real catalogue for the opening and readiness tests: opens a
// folder as a project and records what a scan of it would store.

#include "catalogue/CatalogueConnection.h"
#include "catalogue/Digest.h"
#include "catalogue/RecordStore.h"
#include "catalogue/Timestamp.h"
#include "platform/ErrorVariant.h"
#include "projects/ProjectService.h"
#include "scanning/FileScanner.h"
#include "scanning/ScanService.h"

#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillmere::testing {

// Opens folder as a new or existing project; fails the test on an error.
inline ProjectService::OpenedProject openShoot(const std::filesystem::path &folder)
{
    CancelToken cancel;
    auto opened = ProjectService::open(folder, std::nullopt, {}, cancel);
    if (!opened) {
        ADD_FAILURE() << "open failed: " << errorMessage(opened.error()).toStdString();
        std::abort();
    }
    return std::move(*opened);
}

// Scans the shoot and stores a row for every photograph, as the scan maps
// it and with its metadata read (so a reset to discovered shows), and a
// pending previews row each; returns the rows in scan order.
inline std::vector<ImageRecord> recordScan(const ProjectService::OpenedProject &opened)
{
    auto scanned = FileScanner::scan(opened.root, {});
    EXPECT_TRUE(scanned.has_value());
    std::vector<ImageRecord> rows;
    for (const auto &file : scanned->files) {
        rows.push_back(ScanService::imageRecord(file, opened.project.id, catalogueNow()));
        rows.back().status = std::string(toString(ImageStatus::metadataReady));
    }
    auto written =
        opened.database->dbWriter().write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
            for (const auto &row : rows) {
                if (auto ok = RecordStore::insert(db, row); !ok)
                    return ok;
                PreviewRecord preview;
                preview.imageID = row.id;
                if (auto ok = RecordStore::insert(db, preview); !ok)
                    return ok;
            }
            return {};
        });
    EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().message().toStdString());
    return rows;
}

template <class R>
std::vector<R> allRows(AppDatabase &database)
{
    auto rows = database.dbWriter().read([](CatalogueConnection &db) { return RecordStore::fetchAll<R>(db); });
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<R>{};
}

// Runs statements on the open catalogue in one write.
inline void execute(AppDatabase &database, const std::vector<std::string> &statements)
{
    auto done = database.dbWriter().write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
        for (const auto &sql : statements)
            if (auto ok = db.execute(sql); !ok)
                return std::unexpected(ok.error());
        return {};
    });
    ASSERT_TRUE(done.has_value()) << (done ? "" : done.error().message().toStdString());
}

inline std::string sqlText(const std::string &text)
{
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out + "'";
}

// Every entry of folder and below it, with its kind, size, change and
// modification times and, for a file, a hash of its bytes; the folder's own
// times too, so an entry made and removed again shows. Equal snapshots mean
// nothing there was written, created, removed or changed.
inline std::string folderSnapshot(const std::filesystem::path &folder)
{
    std::vector<std::string> lines;
    const auto describe = [&](const std::filesystem::path &path) {
        struct stat st {};
        std::string line = std::filesystem::relative(path, folder).native();
        if (::lstat(path.c_str(), &st) != 0) {
            lines.push_back(line + " missing");
            return;
        }
        line += " mode=" + std::to_string(st.st_mode) + " size=" + std::to_string(st.st_size)
            + " mtime=" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec)
            + " ctime=" + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
        if (S_ISREG(st.st_mode))
            line += " bytes=" + std::to_string(std::hash<std::string>{}(readFile(path)));
        lines.push_back(line);
    };
    describe(folder);
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder))
        describe(entry.path());
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto &line : lines)
        out += line + "\n";
    return out;
}

} // namespace quillmere::testing
