#pragma once

// A real shoot for focus tests: a folder with its working folder, an open
// catalogue with the project row, and images rows written as a scan would
// write them (identities read from the files).

#include "catalogue/AppDatabase.h"
#include "catalogue/Digest.h"
#include "catalogue/ImageRecord.h"
#include "catalogue/RatingRecord.h"
#include "catalogue/RecordMapping.h"
#include "catalogue/Timestamp.h"
#include "files/ProjectPaths.h"
#include "files/SourceFileIdentity.h"
#include "fixtures/QtApplication.h"
#include "fixtures/TempDir.h"
#include "scanning/FileScanner.h"

#include <QUuid>

#include <stdexcept>

namespace quillmere::testing {

struct FocusShoot {
    TempDir dir{"quillmere-focus"};
    std::filesystem::path root = dir.path();
    std::shared_ptr<AppDatabase> database;
    ProjectRecord project;

    FocusShoot()
    {
        coreApplication();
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

    std::filesystem::path path(const std::string &relative) const { return root / relative; }

    template <class F>
    void write(F &&closure)
    {
        auto done = database->dbWriter().write(std::forward<F>(closure));
        if (!done)
            throw std::runtime_error(done.error().message().toStdString());
    }

    // The images row a scan would write for the file.
    ImageRecord catalogue(const std::string &relative, std::optional<std::string> make = "Canon",
                          std::optional<std::string> model = "EOS R5")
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
            throw std::runtime_error("identity");
        image.fileSize = identity->size;
        image.modifiedAt = truncatedToMilliseconds(identity->modifiedAt);
        image.hashShort = identity->hashShort.toStdString();
        image.cameraMake = std::move(make);
        image.cameraModel = std::move(model);
        image.status = "metadata_ready";
        image.createdAt = image.updatedAt = catalogueNow();
        write([&](CatalogueConnection &db) { return RecordStore::insert(db, image); });
        return image;
    }

    std::optional<FocusMetadataRecord> focusRow(const ImageRecord &image)
    {
        auto row = database->dbWriter().read([&](CatalogueConnection &db) {
            return RecordStore::fetchOne<FocusMetadataRecord>(db, DatabaseValue(image.id));
        });
        if (!row)
            throw std::runtime_error(row.error().message().toStdString());
        return *row;
    }
};

} // namespace quillmere::testing
