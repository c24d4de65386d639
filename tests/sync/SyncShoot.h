#pragma once

// A real shoot for the sidecar tests: a folder with photograph files, its
// working folder, an open catalogue with the project row, an images row per
// photograph whose identity was read from the file as a scan reads it, and
// ratings rows.

#include "catalogue/RecordStore.h"
#include "catalogue/Timestamp.h"
#include "fixtures/ShootCatalogue.h"
#include "sync/XMPSyncService.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace quillmere::testing {

struct SyncShoot : ShootCatalogue {
    SyncShoot() : ShootCatalogue({.prefix = "quillmere-sync", .coreApplication = false}) {}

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

    ImageRecord catalogue(const std::string &relative) { return insertImage(scannedRecord(relative)); }

    void rate(const ImageRecord &image, int stars, const std::string &flag = "none",
              const std::string &status = "dirty")
    {
        RatingRecord row;
        row.imageID = image.id;
        row.rating = stars;
        row.flag = flag;
        row.ratedAt = catalogueNow();
        row.syncStatus = status;
        write([&](CatalogueConnection &db) { return RecordStore::save(db, row); });
    }

    std::optional<RatingRecord> rating(const ImageRecord &image)
    {
        return read([&](CatalogueConnection &db) { return RecordStore::fetchOne<RatingRecord>(db, image.id); });
    }

    std::vector<SyncLogRecord> log()
    {
        return read([&](CatalogueConnection &db) {
            return RecordStore::fetch<SyncLogRecord>(db, "SELECT * FROM sync_log ORDER BY rowid");
        });
    }

    // One sync run in this thread, always current.
    XMPSyncResult run(const XMPSyncService::SidecarStepHook &hook = {},
                      const ExclusiveFileWriter::Operations &operations = ExclusiveFileWriter::Operations::defaults(),
                      const SidecarReplaceOperations &replaceOperations = SidecarReplaceOperations::defaults())
    {
        CatalogueWorkGate gate;
        const CatalogueWorkTicket operation = gate.tryBegin(WorkKind::sidecar);
        auto result = XMPSyncService::runSync(operation, *database, project, root, operations, hook, replaceOperations);
        if (!result)
            throw std::runtime_error(describe(result.error()).toStdString());
        return *result;
    }

    XMPSyncSummary summary()
    {
        CatalogueWorkGate gate;
        const CatalogueWorkTicket operation = gate.tryBegin(WorkKind::sidecar);
        auto result = XMPSyncService::computeSummary(operation, *database, project, root);
        if (!result)
            throw std::runtime_error(describe(result.error()).toStdString());
        return result->first;
    }

    std::filesystem::path backupFolder() const { return XMPSyncService::backupFolderPath(root); }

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
