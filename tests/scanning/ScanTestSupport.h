#pragma once

// Shoots for the scan tests: real DNG and JPEG files, sidecars in every
// naming, embedded XMP ratings written with Exiv2, an opened project with
// its catalogue and an AppState to scan it from.

#include "catalogue/AppDatabase.h"
#include "files/CancelToken.h"
#include "files/ShootRoot.h"
#include "fixtures/DNGWriter.h"
#include "fixtures/Fixtures.h"
#include "fixtures/QtApplication.h"
#include "fixtures/TempDir.h"
#include "fixtures/TestJPEG.h"
#include "metadata/XMPPacket.h"
#include "projects/ShootFixture.h"
#include "scanning/ScanService.h"
#include "shell/AppState.h"
#include "storage/ProjectStorageRegistry.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFuture>

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace quillmere::testing {

inline QCoreApplication &scanTestApplication()
{
#if defined(QT_WIDGETS_LIB)
    return widgetApplication();
#else
    return coreApplication();
#endif
}

// The shoot's root held open, as a scan holds it for its run.
inline ShootRoot heldRoot(const std::filesystem::path &root)
{
    auto held = ShootRoot::open(root);
    if (!held)
        throw std::runtime_error("cannot hold " + root.string() + ": " + held.error().message().toStdString());
    return std::move(*held);
}

// A small DNG whose pixels differ with `seed`, so every file has its own fingerprint.
inline void writeDNG(const std::filesystem::path &path, int seed = 0)
{
    std::filesystem::create_directories(path.parent_path());
    DNGOptions options;
    options.width = 32 + 2 * (seed % 8);
    options.height = 24;
    options.model = "Fixture " + std::to_string(seed);
    ASSERT_TRUE(writeDNGFile(path, options)) << path;
}

inline void writeJPEG(const std::filesystem::path &path, std::optional<std::string> embeddedRating = std::nullopt,
                      int seed = 0)
{
    std::filesystem::create_directories(path.parent_path());
    TestJPEG spec;
    spec.width = 24 + seed % 16;
    spec.height = 16;
    if (embeddedRating)
        spec.xmp.emplace_back("Xmp.xmp.Rating", *embeddedRating);
    writeTestJPEG(path, spec);
}

// Writes xmp:Rating into the file's own embedded XMP.
inline void embedRating(const std::filesystem::path &path, const std::string &rating)
{
    auto image = Exiv2::ImageFactory::open(path.string());
    image->readMetadata();
    Exiv2::XmpData xmp = image->xmpData();
    xmp["Xmp.xmp.Rating"] = rating;
    image->setXmpData(xmp);
    image->writeMetadata();
}

inline void writeSidecar(const std::filesystem::path &path, int rating)
{
    writeFile(path, XMPPacket::newSidecar(rating).toStdString());
}

// A valid packet with no rating.
inline std::string unratedPacket()
{
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" dc:format=\"image/dng\"/>"
           "</rdf:RDF></x:xmpmeta>";
}

// A sidecar rating `rating`, padded with white space inside the packet to
// exactly `size` bytes.
inline void writePaddedSidecar(const std::filesystem::path &path, int rating, std::size_t size)
{
    std::string packet = XMPPacket::newSidecar(rating).toStdString();
    const auto close = packet.rfind("</x:xmpmeta>");
    EXPECT_NE(close, std::string::npos);
    EXPECT_LT(packet.size(), size);
    packet.insert(close, std::string(size - packet.size(), ' '));
    writeFile(path, packet);
    EXPECT_EQ(std::filesystem::file_size(path), size);
}

// Waits on the main thread, delivering posted events, until the future ends.
inline void waitFor(const QFuture<void> &future, int timeoutMs = 60000)
{
    if (!waitForFuture(future, timeoutMs))
        ADD_FAILURE() << "timed out";
}

inline void drainEvents()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// An opened shoot with an AppState that holds it, as the opening leaves it.
struct OpenedShoot {
    std::unique_ptr<TempDir> registryDir;
    std::unique_ptr<AppState> state;
    ProjectService::OpenedProject opened;

    explicit OpenedShoot(const std::filesystem::path &folder)
        : registryDir(std::make_unique<TempDir>("scan-registry")),
          state(std::make_unique<AppState>(
              ProjectStorageRegistry(QString::fromStdString((registryDir->path() / "projects.json").string())))),
          opened(openShoot(folder))
    {
        state->setProject(opened.project);
        state->setRootPath(opened.root);
        state->setDatabase(opened.database);
    }
    ~OpenedShoot()
    {
        state.reset();
        if (opened.database)
            (void)opened.database->close();
    }

    AppState &appState() { return *state; }
    ScanService &service() { return state->scanService(); }
    AppDatabase &database() { return *opened.database; }
    const std::string &projectID() const { return opened.project.id; }

    QFuture<void> start() { return service().scan(opened.root, opened.project, opened.database, state->scanHost()); }
    const ScanProgress &scan()
    {
        waitFor(start());
        return state->scanProgress();
    }

    std::string idOf(const std::string &relativePath) const
    {
        return pairHash(QString::fromStdString(projectID()), QString::fromStdString(relativePath)).toStdString();
    }
    template <class R>
    std::optional<R> row(const std::string &relativePath)
    {
        const std::string id = idOf(relativePath);
        auto found =
            database().dbWriter().read([&](CatalogueConnection &db) { return RecordStore::fetchOne<R>(db, id); });
        EXPECT_TRUE(found.has_value());
        return found ? *found : std::nullopt;
    }
};

} // namespace quillmere::testing
