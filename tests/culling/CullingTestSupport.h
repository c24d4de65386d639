#pragma once

// A real shoot for the culling tests: a folder with photograph files, its
// working folder and an open catalogue on disk with the project row, one
// images row per photograph and, where asked, rating and preview rows, given
// to a real application state as its open project.

#include "catalogue/PreviewRecord.h"
#include "catalogue/RatingWrites.h"
#include "catalogue/RecordStore.h"
#include "catalogue/Timestamp.h"
#include "culling/CullController.h"
#include "design/QMAnnouncer.h"
#include "fixtures/ShootCatalogue.h"
#include "fixtures/TestJPEG.h"
#include "shell/AppState.h"
#include "storage/ProjectStorageRegistry.h"

#include <QFile>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace quillmere::testing {

struct CullShoot : ShootCatalogue {
    std::unique_ptr<AppState> state;
    std::vector<QString> announcements;
    QMetaObject::Connection announcing;

    CullShoot() : ShootCatalogue({.prefix = "quillmere-cull", .shoot = "shoot"})
    {
        state = std::make_unique<AppState>(ProjectStorageRegistry(QFile::decodeName((dir / "projects.json").c_str())));
        state->setRootPath(root);
        state->setDatabase(database);
        state->setProject(project);
        announcing = QObject::connect(&QMAnnouncer::shared(), &QMAnnouncer::announced,
                                      [this](const QString &text) { announcements.push_back(text); });
    }
    ~CullShoot()
    {
        QObject::disconnect(announcing);
        state.reset();
        (void)database->close();
    }

    // A photograph file and its images row; created_at follows the order of
    // the calls. Without onDisk only the row is made (a file catalogued
    // before a folder of the same name took its place).
    ImageRecord addImage(const std::string &relative, std::optional<std::int64_t> captureSeconds = std::nullopt,
                         bool onDisk = true)
    {
        const std::filesystem::path file = root / relative;
        if (onDisk) {
            std::filesystem::create_directories(file.parent_path());
            writeFile(file, "RAW " + relative);
        }
        ImageRecord image;
        image.id = idOf(relative);
        image.projectId = project.id;
        image.relativePath = relative;
        image.sourcePath = file.string();
        image.filename = file.filename().string();
        image.fileExtension = file.extension().empty() ? "" : file.extension().string().substr(1);
        image.fileSize = std::int64_t(relative.size() + 4);
        image.status = "metadata_ready";
        if (captureSeconds)
            image.captureTime = Timestamp{std::chrono::seconds{1'700'000'000 + *captureSeconds}};
        image.createdAt = image.updatedAt = Timestamp{std::chrono::seconds{1'600'000'000 + ++m_created}};
        write([&](CatalogueConnection &db) { return RecordStore::insert(db, image); });
        return image;
    }

    void addRating(const std::string &relative, std::int64_t rating, const std::string &flag = "none")
    {
        RatingRecord row = RatingRecord::untouchedDefault(idOf(relative));
        row.rating = rating;
        row.flag = flag;
        write([&](CatalogueConnection &db) { return RecordStore::save(db, row); });
    }

    // A ready screen and compare preview, real JPEG files in the tier folders:
    // the quadrants, or given a scene number a noisy photograph of its own.
    PreviewRecord addPreviews(const std::string &relative, QSize screen = {96, 64}, QSize compare = {48, 32},
                              std::optional<std::uint32_t> scene = std::nullopt)
    {
        PreviewRecord row;
        row.imageID = idOf(relative);
        const std::string stem = std::filesystem::path(relative).stem().string();
        const auto full = root / ".Quillmere/previews/full" / (row.imageID.substr(0, 8) + "-" + stem + ".jpg");
        const auto small = root / ".Quillmere/previews/compare" / (row.imageID.substr(0, 8) + "-" + stem + ".jpg");
        const auto picture = [&](QSize size) {
            TestJPEG spec{.width = size.width(), .height = size.height()};
            if (scene) {
                spec.pattern = TestJPEG::Pattern::photographic;
                spec.scene = scene;
                spec.noise = 12;
            }
            return spec;
        };
        writeTestJPEG(full, picture(screen));
        writeTestJPEG(small, picture(compare));
        row.fullPreviewPath = full.string();
        row.comparePreviewPath = small.string();
        row.fullStatus = row.compareStatus = "ready";
        write([&](CatalogueConnection &db) { return RecordStore::save(db, row); });
        return row;
    }

    std::optional<RatingRecord> storedRating(const std::string &relative)
    {
        return read([&](CatalogueConnection &db) {
            return RecordStore::fetchOne<RatingRecord>(db, DatabaseValue(idOf(relative)));
        });
    }

    // Refuses or allows writes on the open connection: the catalogue stays
    // readable, and every write fails with SQLite's read-only error.
    void setReadOnly(bool readOnly)
    {
        auto done = database->dbWriter().withoutTransaction([&](CatalogueConnection &db) {
            return db.execute(readOnly ? "PRAGMA query_only = ON" : "PRAGMA query_only = OFF");
        });
        if (!done)
            throw std::runtime_error(done.error().message().toStdString());
    }

    // How long the catalogue's own connection waits for another's lock
    // before its work fails busy: the open project's 5 s, shortened so that
    // a test sees many such failures in a second.
    void setBusyTimeout(int milliseconds)
    {
        auto done = database->dbWriter().withoutTransaction([&](CatalogueConnection &db) {
            return db.fetchInteger("PRAGMA busy_timeout = " + std::to_string(milliseconds));
        });
        if (!done)
            throw std::runtime_error(done.error().message().toStdString());
    }

    // The counts as the catalogue has them now.
    RatingFunnel storedFunnel()
    {
        return read([&](CatalogueConnection &db) { return RatingWrites::ratingFunnel(db, project.id); });
    }

    std::unique_ptr<CullController> controller()
    {
        auto made = std::make_unique<CullController>();
        made->setAppState(&state->cullHost());
        return made;
    }

private:
    int m_created = 0;
};

// A second connection to a catalogue that takes its lock, so that the
// catalogue's own work waits (within its busy time-out) as it does behind a
// slow disk or another program. Exclusive by default, which holds back
// reads too; a write lock (BEGIN IMMEDIATE, as another program writing
// takes it) holds back only the writes, each of which waits out the busy
// time-out before it fails.
class CatalogueWriteLock {
public:
    enum class Kind { exclusive, write };

    explicit CatalogueWriteLock(const std::filesystem::path &catalogue, Kind kind = Kind::exclusive)
        : m_db(catalogue.string(), SQLite::OPEN_READWRITE), m_kind(kind)
    {
    }
    ~CatalogueWriteLock() { release(); }
    CatalogueWriteLock(const CatalogueWriteLock &) = delete;
    CatalogueWriteLock &operator=(const CatalogueWriteLock &) = delete;

    // False, at once, while the catalogue's writer holds the lock itself.
    bool tryHold()
    {
        if (m_held)
            return true;
        try {
            m_db.exec(m_kind == Kind::exclusive ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE");
            m_held = true;
        } catch (const SQLite::Exception &) {
        }
        return m_held;
    }
    void release()
    {
        if (m_held)
            m_db.exec("ROLLBACK");
        m_held = false;
    }
    bool held() const { return m_held; }

private:
    SQLite::Database m_db;
    Kind m_kind;
    bool m_held = false;
};

// The file name of the i-th photograph of a made-up shoot, in camera style.
inline std::string photoName(int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04d.jpg", i);
    return name;
}

inline std::vector<std::string> relativePaths(const CullController &controller)
{
    std::vector<std::string> paths;
    for (const ImageRecord &image : controller.images())
        paths.push_back(image.relativePath);
    return paths;
}

} // namespace quillmere::testing
