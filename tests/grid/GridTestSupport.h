#pragma once

// A real shoot for the grid, compare and information-panel views: the cull
// shoot of the culling tests, with a way to catalogue many photographs in
// one write, each with a real compare preview file.

#include "culling/CullingTestSupport.h"
#include "fixtures/TestJPEG.h"

#include <QWidget>

#include <fstream>

namespace quillmere::testing {

// Made before a shoot in a fixture, so the application object of the test
// program is the widget one.
struct WidgetApplicationFirst {
    WidgetApplicationFirst() { widgetApplication(); }
};

inline void writeBytes(const std::filesystem::path &path, const std::string &bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Catalogues count photographs "IMG_00001.ARW"... (rows only) with one
// small compare preview file each, in one catalogue write.
inline void addManyImages(CullShoot &shoot, int count)
{
    const std::string jpeg = makeJPEG(TestJPEG{.width = 16, .height = 12});
    std::vector<ImageRecord> images;
    std::vector<PreviewRecord> previews;
    for (int i = 1; i <= count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%05d.ARW", i);
        ImageRecord image;
        image.id = shoot.idOf(name);
        image.projectId = shoot.project.id;
        image.relativePath = name;
        image.sourcePath = (shoot.root / name).string();
        image.filename = name;
        image.fileExtension = "ARW";
        image.status = "metadata_ready";
        image.captureTime = Timestamp{std::chrono::seconds{1'700'000'000 + i}};
        image.createdAt = image.updatedAt = Timestamp{std::chrono::seconds{1'600'000'000 + i}};
        PreviewRecord preview;
        preview.imageID = image.id;
        const auto file = shoot.root / ".Quillmere/previews/compare" / (std::string(name) + ".jpg");
        writeBytes(file, jpeg);
        preview.comparePreviewPath = file.string();
        preview.compareStatus = "ready";
        images.push_back(std::move(image));
        previews.push_back(std::move(preview));
    }
    shoot.write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
        for (const ImageRecord &image : images)
            if (auto done = RecordStore::insert(db, image); !done)
                return std::unexpected(done.error());
        for (const PreviewRecord &preview : previews)
            if (auto done = RecordStore::save(db, preview); !done)
                return std::unexpected(done.error());
        return {};
    });
}

} // namespace quillmere::testing
