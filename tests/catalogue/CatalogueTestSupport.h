/*
 * Builds the sample records and the temporary on-disk catalogue that catalogue tests work on.
 * WriterFixture opens a writer on a fresh file and, unless told otherwise, migrates it; its
 * helpers then send their reads and writes through that one writer. The record builders give fixed
 * values, so that expected results can be written out in full. Fixture helpers throw when a step
 * fails, while execSQL hands the error back for tests that expect a refusal.
 */
#pragma once

#include "catalogue/CatalogueMigrations.h"
#include "catalogue/DatabaseWriter.h"
#include "catalogue/ImageRecord.h"
#include "catalogue/ProjectRecord.h"
#include "catalogue/RecordStore.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quillmere::testing {

// The first four characters, "6F1C", become the prefix of the image IDs that WriterFixture makes,
// as in "6F1Cimage-0".
inline const std::string sampleProjectID = "6F1C2A3B-0000-4000-8000-00000000AAAA";

inline Timestamp fixedTime(std::int64_t millisecondsSince1970)
{
    return Timestamp{std::chrono::milliseconds{millisecondsSince1970}};
}

inline ProjectRecord sampleProject(const std::string &id = sampleProjectID)
{
    ProjectRecord project;
    project.id = id;
    project.rootPath = "/shoots/" + id;
    // The two times share a second and differ only in milliseconds (123 and 456), so they stay
    // distinct only where milliseconds are kept.
    project.createdAt = fixedTime(1'700'000'000'123);
    project.updatedAt = fixedTime(1'700'000'000'456);
    project.appVersion = std::string(ProjectRecord::currentAppVersion);
    return project;
}

inline ImageRecord sampleImage(const std::string &id, const std::string &relativePath,
                               const std::string &projectID = sampleProjectID)
{
    ImageRecord image;
    image.id = id;
    image.projectId = projectID;
    image.relativePath = relativePath;
    image.sourcePath = "/shoots/" + relativePath;
    // "day1/img-0.ARW" gives the filename "img-0.ARW" and the extension "ARW". Without a slash
    // rfind returns npos, and npos + 1 is 0, so the whole path is the filename; a name without a
    // dot likewise becomes its own extension.
    image.filename = relativePath.substr(relativePath.rfind('/') + 1);
    image.fileExtension = image.filename.substr(image.filename.rfind('.') + 1);
    image.createdAt = fixedTime(1'700'000'001'000);
    image.updatedAt = fixedTime(1'700'000'001'000);
    return image;
}

// One statement with bound values, its change count dropped.
inline std::expected<void, AppDatabaseError> execSQL(CatalogueConnection &db, const std::string &sql,
                                                     const std::vector<DatabaseValue> &values = {})
{
    auto changed = db.execute(sql, values);
    if (!changed)
        return std::unexpected(changed.error());
    return {};
}

// A serial writer on a fresh file in a temporary folder.
struct WriterFixture {
    // The order of these members matters: file is built from dir, and writer, declared last, is
    // destroyed first, before the folder is removed.
    TempDir dir{"quillmere-catalogue"};
    std::filesystem::path file = dir / "project.sqlite";
    std::unique_ptr<DatabaseWriter> writer;

    // With migrate false the file has no tables yet, for tests that run migrations themselves.
    // Failures throw, since gtest's ASSERT macros cannot be used in a constructor.
    explicit WriterFixture(bool migrate = true)
    {
        auto opened = DatabaseWriter::open(file, {});
        if (!opened)
            throw std::runtime_error(opened.error().message().toStdString());
        writer = std::move(*opened);
        if (migrate) {
            auto migrated = writer->withoutTransaction(
                [](CatalogueConnection &db) { return CatalogueMigrator::standard().migrate(db); });
            if (!migrated)
                throw std::runtime_error(migrated.error().message().toStdString());
        }
    }

    // A project and `count` images named img-0 ... with ids "image-0" ...
    void addProjectWithImages(int count, const std::string &projectID = sampleProjectID)
    {
        auto added = writer->write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
            if (auto r = RecordStore::insert(db, sampleProject(projectID)); !r)
                return r;
            for (int i = 0; i < count; ++i) {
                // The ID must match what imageID returns, so change both together. Projects whose
                // IDs share their first four characters would get the same image IDs.
                auto image = sampleImage(projectID.substr(0, 4) + "image-" + std::to_string(i),
                                         "day1/img-" + std::to_string(i) + ".ARW", projectID);
                if (auto r = RecordStore::insert(db, image); !r)
                    return r;
            }
            return {};
        });
        if (!added)
            throw std::runtime_error(added.error().message().toStdString());
    }

    static std::string imageID(int i, const std::string &projectID = sampleProjectID)
    {
        return projectID.substr(0, 4) + "image-" + std::to_string(i);
    }

    // Returns the first column of each row as text, in row order; no rows give an empty list. SQL
    // NULL comes back as "NULL", just like a text of that spelling.
    std::vector<std::string> column(const std::string &sql)
    {
        auto values = writer->read([&](CatalogueConnection &db) {
            std::vector<std::string> out;
            SQLite::Statement statement(db.sqlite(), sql);
            while (statement.executeStep())
                out.push_back(statement.getColumn(0).isNull() ? "NULL" : statement.getColumn(0).getString());
            return out;
        });
        if (!values)
            throw std::runtime_error(values.error().message().toStdString());
        return *values;
    }

    // For statements that must succeed, since a failure throws. Tests that expect a refusal call
    // writer->write and look at the error.
    void exec(const std::string &sql)
    {
        auto done = writer->write([&](CatalogueConnection &db) { return execSQL(db, sql); });
        if (!done)
            throw std::runtime_error(done.error().message().toStdString());
    }
};

} // namespace quillmere::testing
