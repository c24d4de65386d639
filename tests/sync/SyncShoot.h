#pragma once

// A real shoot for the sidecar tests: a folder with photograph files, its
// working folder, an open catalogue with the project row, an images row per
// photograph whose identity was read from the file as a scan reads it, and
// ratings rows.

#include "catalogue/AppDatabase.h"
#include "catalogue/Digest.h"
#include "catalogue/RecordMapping.h"
#include "catalogue/Timestamp.h"
#include "files/ProjectPaths.h"
#include "files/SourceFileIdentity.h"
#include "fixtures/TempDir.h"
#include "sync/XMPSyncService.h"

#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace quillmere::testing {

struct SyncShoot {
    TempDir dir{"quillmere-sync"};
    std::filesystem::path root = dir.path();
    std::shared_ptr<AppDatabase> database;
    ProjectRecord project;

    SyncShoot()
    {
        if (!ProjectService::prepareWorkingFolder(root))
            throw std::runtime_error("working folder");
        auto opened = AppDatabase::open(ProjectService::catalogueURL(root), nullptr);
        if (!opened)
            throw std::runtime_error(opened.error().message().toStdString());
        database = *opened;
        project.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
        project.rootPath = root.string();
        project.createdAt = project.updatedAt = catalogueNow();
        write([&](CatalogueConnection &db) { return RecordStore::insert(db, project); });
    }

    template <class F>
    void write(F &&body)
    {
        auto done = database->dbWriter().write(std::forward<F>(body));
        if (!done)
            throw std::runtime_error(done.error().message().toStdString());
    }

    std::filesystem::path path(const std::string &relative) const { return root / relative; }
    std::filesystem::path sidecar(const std::string &relative) const { return root / relative; }

    // A photograph file with contents of its own (the program never decodes
    // it) and its images row as a scan writes it.
    ImageRecord photo(const std::string &relative, const std::string &contents = {})
    {
        writeFile(path(relative), contents.empty() ? "raw bytes of " + relative : contents);
        // A whole millisecond, as the catalogue keeps it, so a test that
        // moves the time knows exactly how far it moved from the record.
        const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
        timespec times[2];
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
        times[1].tv_nsec = long((now - std::chrono::floor<std::chrono::seconds>(now)).count()) * 1'000'000;
        if (::utimensat(AT_FDCWD, path(relative).c_str(), times, 0) != 0)
            throw std::runtime_error("time of " + relative);
        return catalogue(relative);
    }

    ImageRecord catalogue(const std::string &relative)
    {
        ImageRecord image;
        image.projectId = project.id;
        image.relativePath = relative;
        image.id = pairHash(QString::fromStdString(project.id), QString::fromStdString(relative)).toStdString();
        image.sourcePath = path(relative).string();
        image.filename = path(relative).filename().string();
        image.fileExtension = path(relative).extension().string().substr(1);
        auto identity = readSourceIdentity(path(relative), root);
        if (!identity)
            throw std::runtime_error("identity of " + relative);
        image.fileSize = identity->size;
        image.modifiedAt = truncatedToMilliseconds(identity->modifiedAt);
        image.hashShort = identity->hashShort.toStdString();
        image.status = "metadata_ready";
        image.createdAt = image.updatedAt = catalogueNow();
        write([&](CatalogueConnection &db) { return RecordStore::insert(db, image); });
        return image;
    }

    void rate(const ImageRecord &image, int stars, const std::string &flag = "none",
              const std::string &status = "dirty")
    {
        RatingRecord row;
        row.imageId = image.id;
        row.rating = stars;
        row.flag = flag;
        row.ratedAt = catalogueNow();
        row.syncStatus = status;
        write([&](CatalogueConnection &db) { return RecordStore::save(db, row); });
    }

    std::optional<RatingRecord> rating(const ImageRecord &image)
    {
        auto row = database->dbWriter().read(
            [&](CatalogueConnection &db) { return RecordStore::fetchOne<RatingRecord>(db, image.id); });
        if (!row)
            throw std::runtime_error(row.error().message().toStdString());
        return *row;
    }

    std::vector<SyncLogRecord> log()
    {
        auto rows = database->dbWriter().read([&](CatalogueConnection &db) {
            return RecordStore::fetch<SyncLogRecord>(db, "SELECT * FROM sync_log ORDER BY rowid");
        });
        if (!rows)
            throw std::runtime_error(rows.error().message().toStdString());
        return *rows;
    }

    // One sync run in this thread, always current.
    XMPSyncResult run(const XMPSyncService::SidecarStepHook &hook = {},
                      const ExclusiveFileWriter::Operations &operations = ExclusiveFileWriter::Operations::defaults())
    {
        XMPOperationTracker tracker;
        auto generation = tracker.admit();
        auto result = XMPSyncService::runSync(tracker, *generation, *database, project, root, operations, hook);
        if (!result)
            throw std::runtime_error(describe(result.error()).toStdString());
        return *result;
    }

    XMPSyncSummary summary()
    {
        XMPOperationTracker tracker;
        auto generation = tracker.admit();
        auto result = XMPSyncService::computeSummary(tracker, *generation, *database, project, root);
        if (!result)
            throw std::runtime_error(describe(result.error()).toStdString());
        return result->first;
    }

    std::filesystem::path backupFolder() const { return XMPSyncService::backupFolderURL(root); }

    // The backups in the backup folder, by name.
    std::vector<std::filesystem::path> backups() const
    {
        std::vector<std::filesystem::path> found;
        if (std::filesystem::exists(backupFolder()))
            for (const auto &entry : std::filesystem::directory_iterator(backupFolder()))
                found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        return found;
    }
};

} // namespace quillmere::testing
