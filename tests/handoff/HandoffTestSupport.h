#pragma once

// A real shoot for the handoff tests: JPEG photographs (some in a
// sub-folder) written to a fresh folder, opened as a project and catalogued
// as a scan would, rated through the catalogue's own writes, with a separate
// temporary folder standing in for Application Support.

#include "catalogue/AppDatabase.h"
#include "catalogue/Digest.h"
#include "catalogue/RecordStore.h"
#include "fixtures/QtApplication.h"
#include "fixtures/TempDir.h"
#include "fixtures/TestJPEG.h"
#include "projects/ShootFixture.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quillmere::testing {

class HandoffShoot {
public:
    // Photographs named after their relative paths.
    explicit HandoffShoot(const std::vector<std::string> &photos = {"Ceremony/DSC_0001.jpg", "Ceremony/DSC_0002.jpg",
                                                                    "DSC_0100.jpg"})
    {
        widgetApplication();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        std::filesystem::create_directories(m_dir / "shoot");
        for (const std::string &relative : photos) {
            std::filesystem::create_directories((m_dir / "shoot" / relative).parent_path());
            TestJPEG spec;
            spec.width = 64;
            spec.height = 48;
            writeTestJPEG(m_dir / "shoot" / relative, spec);
        }
        m_opened = openShoot(m_dir / "shoot");
        for (const ImageRecord &row : recordScan(m_opened))
            m_images.emplace(row.relativePath, row);
    }
    ~HandoffShoot()
    {
        if (m_opened.database)
            (void)m_opened.database->close();
    }

    const std::filesystem::path &root() const { return m_opened.root; }
    const ProjectRecord &project() const { return m_opened.project; }
    const std::shared_ptr<AppDatabase> &database() const { return m_opened.database; }
    AppDatabase &db() const { return *m_opened.database; }
    const ImageRecord &image(const std::string &relative) const { return m_images.at(relative); }
    // An empty folder standing in for Application Support.
    std::filesystem::path support() const { return m_dir / "support"; }
    std::filesystem::path dir() const { return m_dir.path(); }

    void rate(const std::string &relative, std::int64_t stars)
    {
        auto future = m_opened.database->setRating(image(relative).id, stars);
        future.waitForFinished();
        ASSERT_TRUE(future.result().has_value()) << future.result().error().message().toStdString();
    }

private:
    TempDir m_dir{"quillmere-handoff"};
    ProjectService::OpenedProject m_opened;
    std::map<std::string, ImageRecord> m_images;
};

inline mode_t modeOf(const std::filesystem::path &path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Every name below folder, relative and sorted.
inline std::vector<std::string> treeOf(const std::filesystem::path &folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        names.push_back(std::filesystem::relative(it->path(), folder).native());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace quillmere::testing
