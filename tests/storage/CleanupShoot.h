#pragma once

// A shoot as the Clean Up step finds it: real photographs, a catalogue with
// their rows, previews of every tier made by a real preview run, focus crops
// and AI previews on disk with their references, ratings, and images in each
// status the deletions treat differently. Snapshots of the disk and of the
// catalogue tell exactly what a deletion changed.

#include "catalogue/AppDatabase.h"
#include "catalogue/CatalogueConnection.h"
#include "fixtures/TempDir.h"
#include "previews/PreviewService.h"
#include "previews/PreviewShoot.h"
#include "storage/CleanupService.h"

#include <SQLiteCpp/Statement.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quillmere::testing {

namespace fs = std::filesystem;

struct CleanupShoot : PreviewShoot {
    // Relative paths of the photographs, and the status each ends in.
    static inline const std::vector<std::pair<std::string, std::string>> photos = {
        {"A/IMG_0001.jpg", "preview_ready"}, {"A/IMG_0002.jpg", "preview_queued"}, {"B/IMG_0003.jpg", "failed"},
        {"B/IMG_0004.jpg", "missing"},       {"IMG_0005.jpg", "metadata_ready"},
    };

    CleanupShoot()
    {
        for (const auto &[relative, status] : photos) {
            jpeg(relative, 900, 600);
            catalogue(relative);
        }
        PreviewService service;
        run(service);
        // Native previews (made from RAW files only), focus crops (with RAW
        // ones below raw/) and AI previews come from elsewhere; their files
        // and references are put in place here.
        for (const auto &[relative, status] : photos) {
            const std::string id = imageRow(relative)->id;
            writeFile(previewsFolder() / "focus-crops" / (id + ".jpg"), std::string(700, 'f'));
            writeFile(previewsFolder() / "focus-crops/raw" / (id + ".jpg"), std::string(300, 'r'));
            writeFile(previewsFolder() / "ai" / (id + ".jpg"), std::string(500, 'a'));
            writeFile(previewsFolder() / "native" / (id + ".jpg"), std::string(900, 'n'));
            const DatabaseValue native[] = {".Quillmere/previews/native/" + id + ".jpg", id};
            expectWrite("UPDATE previews SET native_preview_path = ?1, native_status = 'ready', native_generated_at = "
                        "'2025-01-01 00:00:00.000' WHERE image_id = ?2",
                        native);
            const DatabaseValue crop[] = {".Quillmere/previews/focus-crops/" + id + ".jpg", id};
            expectWrite("UPDATE previews SET focus_crop_path = ?1, focus_status = 'ready', focus_generated_at = "
                        "'2025-01-01 00:00:00.000', error_message = 'old' WHERE image_id = ?2",
                        crop);
            const DatabaseValue state[] = {status, id};
            expectWrite("UPDATE images SET status = ?1, error_message = 'stale' WHERE id = ?2", state);
            auto rated = database->setRating(id, 3).result();
            EXPECT_TRUE(rated.has_value());
        }
        writeFile(previewsFolder() / "stray.jpg", "orphan");
    }

    fs::path workingFolder() const { return root / ".Quillmere"; }
    fs::path previewsFolder() const { return workingFolder() / "previews"; }

    void expectWrite(const std::string &sql, std::span<const DatabaseValue> values = {})
    {
        auto done = database->dbWriter().write([&](CatalogueConnection &db) { return db.execute(sql, values); });
        ASSERT_TRUE(done.has_value()) << done.error().message().toStdString();
    }

    // Every row of a table as text, in a fixed order.
    std::vector<std::string> rows(const std::string &table, const std::string &order) const
    {
        auto read = database->dbWriter().read([&](CatalogueConnection &db) {
            std::vector<std::string> out;
            SQLite::Statement query(db.sqlite(), "SELECT * FROM " + table + " ORDER BY " + order);
            while (query.executeStep()) {
                std::string line;
                for (int i = 0; i < query.getColumnCount(); ++i)
                    line += std::string(query.getColumnName(i)) + "="
                        + (query.isColumnNull(i) ? std::string("NULL") : query.getColumn(i).getString()) + ";";
                out.push_back(line);
            }
            return out;
        });
        return read ? *read : std::vector<std::string>{"unreadable"};
    }
    std::vector<std::string> previewRows() const { return rows("previews", "image_id"); }
    std::vector<std::string> imageRows() const { return rows("images", "id"); }
    std::vector<std::string> ratingRows() const { return rows("ratings", "image_id"); }

    // Every file and folder below `folder` with its content, links as links.
    static std::map<std::string, std::string> tree(const fs::path &folder)
    {
        std::map<std::string, std::string> out;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(folder, ec)))
            return out;
        for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const std::string relative = fs::relative(it->path(), folder).string();
            if (it->is_symlink())
                out[relative] = "link:" + fs::read_symlink(it->path()).string();
            else if (it->is_directory())
                out[relative + "/"] = "";
            else
                out[relative] = readFile(it->path());
        }
        return out;
    }
    // The shoot without its working folder: what must never change.
    std::map<std::string, std::string> originals() const
    {
        auto all = tree(root);
        std::erase_if(all, [](const auto &item) { return item.first.starts_with(".Quillmere"); });
        return all;
    }
    std::vector<std::string> filesIn(const std::string &tier) const
    {
        std::vector<std::string> out;
        for (const auto &[name, content] : tree(previewsFolder() / tier))
            if (!name.ends_with('/'))
                out.push_back(name);
        return out;
    }

    // A catalogue that refuses every change of its preview rows.
    void refusePreviewWrites()
    {
        expectWrite("CREATE TRIGGER refuse_preview_writes BEFORE UPDATE ON previews BEGIN SELECT "
                    "RAISE(ABORT, 'injected catalogue failure'); END");
    }
};

} // namespace quillmere::testing
