#pragma once

// A real shoot for preview tests: a folder with photographs, its working
// folder, an open catalogue with the project row and one images row per
// photograph (identities read from the files as a scan would), and a host
// standing in for the application state.

#include "catalogue/CatalogueWorkGate.h"
#include "catalogue/PreviewRecord.h"
#include "catalogue/RecordStore.h"
#include "fixtures/DNGWriter.h"
#include "fixtures/ShootCatalogue.h"
#include "fixtures/TestJPEG.h"
#include "fixtures/TestShoot.h"
#include "previews/PreviewHost.h"
#include "previews/PreviewImageProcessing.h"
#include "previews/PreviewService.h"
#include "previews/PreviewSourceDecoding.h"
#include "previews/PreviewSourceSelection.h"
#include "previews/PreviewTierFiles.h"
#include "previews/PreviewWorkPlan.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>

namespace quillmere::testing {

class TestHost : public PreviewHost {
public:
    // What holds a run back is set on the gate.
    mutable CatalogueWorkGate gate;
    std::optional<std::string> projectID;
    PreviewProgress progress;
    int cleanupClears = 0;
    int publications = 0;
    std::function<void(const PreviewProgress &)> onPublish;

    CatalogueWorkGate &catalogueWork() const override { return gate; }
    const PreviewProgress &previewProgress() const override { return progress; }
    void setPreviewProgress(const PreviewProgress &p) override
    {
        progress = p;
        ++publications;
        if (onPublish)
            onPublish(progress);
    }
    std::optional<std::string> openProjectID() const override { return projectID; }
    void clearCleanupMessage() override { ++cleanupClears; }
    // Work items call it from their own threads.
    void invalidateCachedImage(const std::string &path) override
    {
        std::lock_guard guard(invalidatedLock);
        invalidated.push_back(path);
    }
    std::vector<std::string> invalidatedPaths()
    {
        std::lock_guard guard(invalidatedLock);
        return invalidated;
    }
    std::mutex invalidatedLock;
    std::vector<std::string> invalidated;
};

struct PreviewShoot : ShootCatalogue {
    // inShoot: the folder is the shoot and the catalogue is in its working
    // folder, as a project keeps them. besideShoot: the shoot is dir/"shoot"
    // and the catalogue dir/"catalogue.sqlite", leaving room beside the shoot
    // for tests that exchange its folders (SQLite reaches its journal by path,
    // which those tests are not about).
    enum class Layout { inShoot, besideShoot };

    TestShoot files;
    TestHost host;

    // Made below `parent` when one is given.
    explicit PreviewShoot(Layout layout = Layout::inShoot, const std::filesystem::path &parent = {})
        : ShootCatalogue({.parent = parent,
                          .shoot = layout == Layout::inShoot ? "" : "shoot",
                          .catalogue = layout == Layout::inShoot ? "" : "catalogue.sqlite",
                          .project =
                              [](ProjectRecord &project) {
                                  project.previewFullLongEdge = 400;
                                  project.previewCompareLongEdge = 200;
                                  project.previewNativeLongEdge = 0;
                                  project.previewQuality = 88;
                              }}),
          files(root)
    {
        host.projectID = project.id;
    }

    void jpeg(const std::string &relative, int width, int height, std::optional<int> orientation = {})
    {
        TestJPEG spec;
        spec.width = width;
        spec.height = height;
        spec.orientation = orientation;
        files.jpeg(relative, spec);
    }
    void dng(const std::string &relative, const DNGOptions &options = {}) { files.dng(relative, options); }
    void bytes(const std::string &relative, const std::string &content) { files.file(relative, content); }

    // The images row a scan would write for the file.
    ImageRecord catalogue(const std::string &relative, std::optional<std::string> companion = {},
                          std::string status = "metadata_ready")
    {
        ImageRecord image = scannedRecord(relative, Identity::optional);
        image.status = status;
        if (companion) {
            image.hasJpegCompanion = true;
            image.jpegCompanionPath = path(*companion).string();
        }
        return insertImage(std::move(image));
    }

    void setProject(const std::function<void(ProjectRecord &)> &change)
    {
        change(project);
        write([&](CatalogueConnection &db) { return RecordStore::update(db, project); });
    }

    // Starts a run and keeps the event loop going until it has ended.
    void run(PreviewService &service, const std::function<void()> &whileRunning = {})
    {
        QFuture<void> ended = service.generatePreviews(project, root, database, host);
        if (whileRunning)
            whileRunning();
        wait(ended);
    }
    static void wait(QFuture<void> future, int timeoutMs = 120'000)
    {
        ASSERT_TRUE(waitForFuture(future, timeoutMs)) << "the run did not end";
    }

    std::optional<ImageRecord> imageRow(const std::string &relative) const
    {
        const std::string id = idOf(relative);
        auto row = database->dbWriter().read(
            [&](CatalogueConnection &db) { return RecordStore::fetchOne<ImageRecord>(db, DatabaseValue(id)); });
        return row ? *row : std::nullopt;
    }
    std::optional<PreviewRecord> previewRow(const std::string &relative) const
    {
        const std::string id = idOf(relative);
        auto row = database->dbWriter().read(
            [&](CatalogueConnection &db) { return RecordStore::fetchOne<PreviewRecord>(db, DatabaseValue(id)); });
        return row ? *row : std::nullopt;
    }
    std::filesystem::path tierFile(const std::string &tier, const std::string &relative) const
    {
        auto previewPath =
            previewFilePath(root / ".Quillmere" / "previews" / tier, root, QString::fromStdString(project.id),
                            QString::fromStdString(relative), path(relative).filename());
        return previewPath ? *previewPath : std::filesystem::path();
    }

    // Every line of the run's log file.
    std::vector<QJsonObject> log() const
    {
        std::vector<QJsonObject> out;
        if (!host.progress.diagnosticLogPath)
            return out;
        const QByteArray all = QByteArray::fromStdString(readFile(host.progress.diagnosticLogPath->toStdString()));
        for (const QByteArray &line : all.split('\n'))
            if (!line.isEmpty())
                out.push_back(QJsonDocument::fromJson(line).object());
        return out;
    }
    std::vector<QJsonObject> log(const QString &event, const std::string &relative = {}) const
    {
        std::vector<QJsonObject> out;
        for (const QJsonObject &line : log())
            if (line["event"].toString() == event
                && (relative.empty() || line["relativePath"].toString() == QString::fromStdString(relative)))
                out.push_back(line);
        return out;
    }
};

} // namespace quillmere::testing
