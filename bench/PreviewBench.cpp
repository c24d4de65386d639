// Preview generation throughput: screen and compare previews for a shoot of
// 6000 x 4000 JPEGs, and for a shoot of DNGs that carry a full-size embedded
// JPEG, through the real preview run (plan, driver, tiers, catalogue, log),
// beside vipsthumbnail making the same two sizes from the same files.
//
//   PreviewBench [count=200] [work folder=/tmp]
//
// Run it from a release build; it prints photographs per second.

#include "catalogue/AppDatabase.h"
#include "catalogue/Digest.h"
#include "catalogue/RecordMapping.h"
#include "catalogue/Timestamp.h"
#include "files/ProjectPaths.h"
#include "fixtures/DNGWriter.h"
#include "fixtures/TestJPEG.h"
#include "previews/PreviewHost.h"
#include "previews/PreviewService.h"
#include "scanning/FileScanner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <filesystem>

using namespace quillmere;

namespace {

class BenchHost : public PreviewHost {
public:
    std::optional<std::string> projectID;
    PreviewProgress progress;
    bool isClosingProject() const override { return false; }
    int coreCatalogWorkCount() const override { return 0; }
    bool isManagingStorage() const override { return false; }
    bool optionalCapabilityWorkInProgress() const override { return false; }
    const PreviewProgress &previewProgress() const override { return progress; }
    void setPreviewProgress(const PreviewProgress &p) override { progress = p; }
    std::optional<std::string> openProjectID() const override { return projectID; }
    void clearCleanupMessage() override {}
    void invalidateCachedImage(const std::string &) override {}
};

void copyFile(const std::filesystem::path &from, const std::filesystem::path &to)
{
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// Catalogues every file of `files` in a fresh project at `root` and runs one
// preview run; returns the seconds it took, or a negative value on failure.
double previewRun(const std::filesystem::path &root, const std::vector<std::string> &files)
{
    if (!ProjectService::prepareWorkingFolder(root))
        return -1;
    auto opened = AppDatabase::open(ProjectService::catalogueURL(root), nullptr);
    if (!opened)
        return -1;
    std::shared_ptr<AppDatabase> database = *opened;
    ProjectRecord project;
    project.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    project.rootPath = root.string();
    project.createdAt = project.updatedAt = catalogueNow();
    auto written = database->dbWriter().write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
        if (auto r = RecordStore::insert(db, project); !r)
            return r;
        for (const std::string &relative : files) {
            ImageRecord image;
            image.projectId = project.id;
            image.relativePath = relative;
            image.id = pairHash(QString::fromStdString(project.id), QString::fromStdString(relative)).toStdString();
            image.sourcePath = (root / relative).string();
            image.filename = relative;
            image.fileExtension = std::filesystem::path(relative).extension().string().substr(1);
            auto identity = FileScanner::sourceIdentity(root / relative, root);
            if (!identity)
                return std::unexpected(AppDatabaseError::fileSystem(image.sourcePath, EIO));
            image.fileSize = identity->size;
            image.modifiedAt = truncatedToMilliseconds(identity->modifiedAt);
            image.hashShort = identity->hashShort.toStdString();
            image.status = "metadata_ready";
            image.createdAt = image.updatedAt = catalogueNow();
            if (auto r = RecordStore::insert(db, image); !r)
                return r;
        }
        return {};
    });
    if (!written)
        return -1;

    BenchHost host;
    host.projectID = project.id;
    PreviewService service; // no RAW renderer: every picture must come from an embedded or original JPEG
    QElapsedTimer timer;
    timer.start();
    QFuture<void> ended = service.generatePreviews(project, root, database, host);
    while (!ended.isFinished()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (host.progress.done != std::int64_t(files.size())) {
        std::fprintf(stderr, "  preview run made %lld of %zu photographs: %s\n", (long long)host.progress.done,
                     files.size(), host.progress.error ? qPrintable(*host.progress.error) : "");
        return -1;
    }
    return seconds;
}

// vipsthumbnail over the same files: one invocation per size. Negative when
// it is missing or fails.
double vipsRun(const QString &vips, const std::filesystem::path &root, const std::vector<std::string> &files,
               const std::filesystem::path &out, QString &failure)
{
    std::filesystem::create_directories(out);
    QElapsedTimer timer;
    timer.start();
    for (auto [size, name, quality] : {std::tuple{3840, "full", 88}, std::tuple{1920, "compare", 84}}) {
        QStringList args{QStringLiteral("--size"), QString::number(size), QStringLiteral("-o"),
                         QString::fromStdString(
                             (out / (std::string("%s_") + name + ".jpg[Q=" + std::to_string(quality) + "]")).string())};
        for (const std::string &f : files)
            args << QString::fromStdString((root / f).string());
        QProcess process;
        process.start(vips, args);
        if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            failure = QString::fromUtf8(process.readAllStandardError()).left(300).trimmed();
            return -1;
        }
    }
    return timer.nsecsElapsed() / 1e9;
}

void report(const char *shoot, std::size_t count, double ours, double vips, const QString &vipsPath,
            const QString &vipsFailure)
{
    std::printf("%s (%zu photographs, screen 3840 + compare 1920):\n", shoot, count);
    if (ours > 0)
        std::printf("  Quillmere preview run : %8.2f s  %7.2f photographs/s\n", ours, count / ours);
    else
        std::printf("  Quillmere preview run : failed\n");
    if (vipsPath.isEmpty())
        std::printf("  vipsthumbnail         : not found (install libvips-tools to compare)\n");
    else if (vips > 0)
        std::printf("  vipsthumbnail         : %8.2f s  %7.2f photographs/s\n", vips, count / vips);
    else
        std::printf("  vipsthumbnail         : could not make these previews (%s)\n", qPrintable(vipsFailure));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("QuillmereBench"));
    const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 200;
    const std::filesystem::path base =
        argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path();
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QSettings().setValue(PreviewService::preventSleepKey, false);
    const QString vips = QStandardPaths::findExecutable(QStringLiteral("vipsthumbnail"));

    const std::filesystem::path work = base / ("quillmere-preview-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(work);

    // JPEG shoot: one photographic 6000 x 4000 frame, copied.
    {
        const std::filesystem::path root = work / "jpeg-shoot";
        std::filesystem::create_directories(root);
        testing::TestJPEG spec;
        spec.width = 6000;
        spec.height = 4000;
        spec.quality = 90;
        spec.pattern = testing::TestJPEG::Pattern::photographic;
        testing::writeTestJPEG(root / "frame.jpg", spec);
        std::vector<std::string> files;
        for (std::size_t i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "IMG_%04zu.jpg", i);
            copyFile(root / "frame.jpg", root / name);
            files.push_back(name);
        }
        std::filesystem::remove(root / "frame.jpg");
        QString failure;
        const double v = vips.isEmpty() ? -1 : vipsRun(vips, root, files, work / "vips-jpeg", failure);
        const double ours = previewRun(root, files);
        report("JPEG shoot, 6000 x 4000", count, ours, v, vips, failure);
    }

    // DNG shoot: sensor data left as a hole, a full-size JPEG preview inside.
    {
        const std::filesystem::path root = work / "dng-shoot";
        std::filesystem::create_directories(root);
        testing::DNGOptions options;
        options.width = 6000;
        options.height = 4000;
        options.embedJpegPreview = true;
        options.previewAsJPEGInterchange = true;
        options.previewWidth = 6000;
        options.previewHeight = 4000;
        options.pixelDataAsHole = true;
        // Written once; each copy keeps the sensor data as a sparse hole.
        const testing::DNGFile dng = testing::makeDNG(options);
        std::vector<std::string> files;
        for (std::size_t i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "IMG_%04zu.dng", i);
            testing::writeBytes(root / name, dng.bytes);
            std::filesystem::resize_file(root / name, dng.totalSize);
            files.push_back(name);
        }
        QString failure;
        const double v = vips.isEmpty() ? -1 : vipsRun(vips, root, files, work / "vips-dng", failure);
        const double ours = previewRun(root, files);
        report("DNG shoot with full-size embedded JPEG", count, ours, v, vips, failure);
    }

    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    return 0;
}
