// The catalogue's companions (its rollback journal above all) are reached
// through the catalogue's folder held open. Another program exchanging the
// shoot folder, or its working folder, for a link to a look-alike folder
// outside while the catalogue is open may neither send a journal there nor
// bring one from there into the catalogue.

#include "CatalogueTestSupport.h"
#include "fixtures/FolderRaces.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/RatingWrites.h"
#include "platform/FileDescriptor.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

namespace fs = std::filesystem;

constexpr int imageCount = 6;
constexpr const char *journalFileName = "project.sqlite-journal";

// Every entry below a folder, links not followed: a file by its mode, size and
// a hash of its bytes, a folder by its kind, a link by its target.
std::map<std::string, std::string> treeOf(const fs::path &folder)
{
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(folder).native();
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        const std::string mode = " mode " + std::to_string(st.st_mode);
        if (it->is_symlink()) {
            entries[name] = "link to " + fs::read_symlink(it->path()).native();
        } else if (it->is_directory()) {
            entries[name] = "folder" + mode;
        } else {
            const std::string bytes = readFile(it->path());
            entries[name] = "file" + mode + " size " + std::to_string(bytes.size()) + " hash "
                + std::to_string(std::hash<std::string>{}(bytes));
        }
    }
    return entries;
}

// What another program exchanges for a link to the decoy.
enum class Target { shootFolder, workingFolder };

std::string targetName(Target target)
{
    return target == Target::shootFolder ? "the shoot folder" : "the working folder";
}

// A shoot with its catalogue open (a project, imageCount photographs), and a
// decoy outside it with the same layout and a copy of the same catalogue.
struct HeldShoot {
    TempDir dir{"quillmere-held"};
    fs::path shoot = dir / "shoot";
    fs::path decoy = dir / "decoy";
    fs::path catalogue = shoot / ".Quillmere" / "project.sqlite";
    FileDescriptor folder; // the real working folder, whatever its name becomes
    std::shared_ptr<AppDatabase> db;

    HeldShoot()
    {
        writeFile(shoot / "day1" / "IMG_0001.ARW", "raw bytes");
        open();
        auto added = db->dbWriter().write([](CatalogueConnection &c) -> std::expected<void, AppDatabaseError> {
            if (auto r = RecordStore::insert(c, sampleProject()); !r)
                return r;
            for (int i = 0; i < imageCount; ++i)
                if (auto r = RecordStore::insert(c, sampleImage(imageID(i), "day1/img-" + std::to_string(i) + ".ARW"));
                    !r)
                    return r;
            return {};
        });
        if (!added)
            throw std::runtime_error(added.error().message().toStdString());
        fs::copy(shoot, decoy, fs::copy_options::recursive);
        folder.reset(::open((shoot / ".Quillmere").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder)
            throw std::runtime_error("cannot open the working folder");
    }

    static std::string imageID(int i) { return "image-" + std::to_string(i); }

    void open()
    {
        auto opened = AppDatabase::open(catalogue, nullptr);
        if (!opened)
            throw std::runtime_error(opened.error().message().toStdString());
        db = *opened;
    }

    void reopen()
    {
        ASSERT_TRUE(db->close().has_value());
        open();
    }

    // The two names another program exchanges, the link made beside the real one.
    std::pair<fs::path, fs::path> swapPair(Target target) const
    {
        if (target == Target::shootFolder) {
            fs::create_directory_symlink(decoy, dir / "shoot-link");
            return {shoot, dir / "shoot-link"};
        }
        fs::create_directory_symlink(decoy / ".Quillmere", shoot / ".Quillmere-link");
        return {shoot / ".Quillmere", shoot / ".Quillmere-link"};
    }

    bool journalInRealFolder() const
    {
        struct stat st {};
        return ::fstatat(folder.get(), journalFileName, &st, AT_SYMLINK_NOFOLLOW) == 0;
    }

    // Every image rated `rating` in one write transaction.
    std::expected<void, AppDatabaseError> rateAll(std::int64_t rating)
    {
        return db->dbWriter().write([rating](CatalogueConnection &c) -> std::expected<void, AppDatabaseError> {
            for (int i = 0; i < imageCount; ++i)
                if (auto r = RatingWrites::setRating(c, imageID(i), rating, catalogueNow()); !r)
                    return std::unexpected(r.error());
            return {};
        });
    }

    std::map<std::string, std::int64_t> ratings()
    {
        auto rows = db->dbWriter().read([](CatalogueConnection &c) {
            std::map<std::string, std::int64_t> out;
            SQLite::Statement statement(c.sqlite(), "SELECT image_id, rating FROM ratings");
            while (statement.executeStep())
                out[statement.getColumn(0).getString()] = statement.getColumn(1).getInt64();
            return out;
        });
        EXPECT_TRUE(rows.has_value()) << rows.error().message().toStdString();
        return rows.value_or(std::map<std::string, std::int64_t>{});
    }

    static std::map<std::string, std::int64_t> allRated(std::int64_t rating)
    {
        std::map<std::string, std::int64_t> out;
        for (int i = 0; i < imageCount; ++i)
            out[imageID(i)] = rating;
        return out;
    }
};

constexpr Target targets[] = {Target::shootFolder, Target::workingFolder};

} // namespace

TEST(CatalogueFolder, TheJournalComesAndGoesInTheRealFolderEvenWhileItsPathLeadsElsewhere)
{
    for (const Target target : targets) {
        SCOPED_TRACE(targetName(target));
        HeldShoot held;
        const auto [a, b] = held.swapPair(target);
        const auto decoyBefore = treeOf(held.decoy);
        TreeWatch watch(held.decoy);

        // Once with the path as it was, once with it exchanged for the link.
        for (const bool exchanged : {false, true}) {
            SCOPED_TRACE(exchanged ? "exchanged" : "in place");
            if (exchanged)
                ASSERT_TRUE(exchangeNames(a, b));
            bool journalDuringWrite = false;
            bool journalInDecoy = true;
            auto written = held.db->dbWriter().write([&](CatalogueConnection &c) {
                auto rated = RatingWrites::setRating(c, HeldShoot::imageID(0), exchanged ? 4 : 2, catalogueNow());
                journalDuringWrite = held.journalInRealFolder();
                journalInDecoy = fs::exists(fs::symlink_status(held.decoy / ".Quillmere" / journalFileName));
                return rated;
            });
            ASSERT_TRUE(written.has_value()) << written.error().message().toStdString();
            EXPECT_TRUE(journalDuringWrite);
            EXPECT_FALSE(journalInDecoy);
            EXPECT_FALSE(held.journalInRealFolder()) << "the committed transaction's journal is gone";
            if (exchanged)
                ASSERT_TRUE(exchangeNames(a, b));
        }
        EXPECT_EQ(held.db->dbWriter().path(), held.catalogue);

        EXPECT_EQ(watch.take(), std::vector<std::string>{});
        EXPECT_EQ(treeOf(held.decoy), decoyBefore);
        held.reopen();
        EXPECT_EQ(held.ratings()[HeldShoot::imageID(0)], 4);
    }
}

TEST(CatalogueFolder, WritesRacingExchangesAllCommitAndNothingOutsideIsTouched)
{
    for (const Target target : targets) {
        SCOPED_TRACE(targetName(target));
        HeldShoot held;
        const auto [a, b] = held.swapPair(target);
        const auto decoyBefore = treeOf(held.decoy);
        TreeWatch watch(held.decoy);

        // Image k % imageCount gets (k / imageCount) % 5 + 1: each write to an image
        // differs from the one before it, so a rolled-back write shows.
        std::map<std::string, std::int64_t> expected;
        std::vector<std::string> failures;
        int writes = 0;
        {
            NameExchanger exchanger(a, b);
            while (writes < 200 || exchanger.swaps() < 200) {
                const std::string id = HeldShoot::imageID(writes % imageCount);
                const std::int64_t rating = (writes / imageCount) % 5 + 1;
                auto rated = held.db->setRating(id, rating).result();
                if (rated)
                    expected[id] = rating;
                else
                    failures.push_back(rated.error().message().toStdString());
                ++writes;
            }
            exchanger.stop();
            EXPECT_GE(exchanger.swaps(), 200);
        }
        EXPECT_EQ(failures, std::vector<std::string>{});
        EXPECT_EQ(watch.take(), std::vector<std::string>{});
        EXPECT_EQ(treeOf(held.decoy), decoyBefore);
        EXPECT_FALSE(held.journalInRealFolder());

        held.reopen();
        EXPECT_EQ(held.ratings(), expected);
    }
}

TEST(CatalogueFolder, AHotJournalPlantedInTheDecoyIsNeverRolledIntoTheCatalogue)
{
    for (const Target target : targets) {
        SCOPED_TRACE(targetName(target));
        HeldShoot held;
        ASSERT_TRUE(held.rateAll(1).has_value());

        // A journal as a crash in the middle of a write leaves it, made on a
        // copy of the catalogue as it is now: rolled in, it brings back the
        // ratings of 1. Without syncs SQLite marks the journal valid at once.
        TempDir scratch{"quillmere-hot"};
        const fs::path copy = scratch / "project.sqlite";
        fs::copy_file(held.catalogue, copy);
        std::string journal;
        {
            sqlite3 *raw = nullptr;
            ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(raw, "PRAGMA synchronous = OFF; BEGIN IMMEDIATE; UPDATE ratings SET rating = 0",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
            journal = readFile(copy.native() + "-journal");
            sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(raw);
        }
        ASSERT_FALSE(journal.empty());

        ASSERT_TRUE(held.rateAll(4).has_value());

        // The journal is hot: beside a copy of the catalogue as it is now,
        // SQLite rolls it in and the ratings go back to 1.
        fs::remove(copy);
        fs::copy_file(held.catalogue, copy);
        writeFile(copy.native() + "-journal", journal);
        {
            sqlite3 *raw = nullptr;
            ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
            sqlite3_stmt *statement = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT max(rating) FROM ratings", -1, &statement, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
            EXPECT_EQ(sqlite3_column_int64(statement, 0), 1) << "the planted journal would undo committed writes";
            sqlite3_finalize(statement);
            sqlite3_close(raw);
        }

        writeFile(held.decoy / ".Quillmere" / journalFileName, journal);
        const auto [a, b] = held.swapPair(target);
        const auto decoyBefore = treeOf(held.decoy);
        TreeWatch watch(held.decoy);

        ASSERT_TRUE(exchangeNames(a, b));
        auto project = held.db->fetchProject();
        auto rated = held.db->setRating(HeldShoot::imageID(0), 5).result();
        auto after = held.ratings();
        ASSERT_TRUE(exchangeNames(a, b));

        EXPECT_TRUE(project.has_value()) << project.error().message().toStdString();
        EXPECT_TRUE(rated.has_value()) << rated.error().message().toStdString();
        auto expected = HeldShoot::allRated(4);
        expected[HeldShoot::imageID(0)] = 5;
        EXPECT_EQ(after, expected);
        EXPECT_EQ(watch.take(), std::vector<std::string>{});
        EXPECT_EQ(treeOf(held.decoy), decoyBefore);

        held.reopen();
        EXPECT_EQ(held.ratings(), expected);
    }
}

TEST(CatalogueFolder, AFolderOnTheWayThatIsALinkIsRefusedNamingTheCatalogueFolder)
{
    for (const Target target : targets) {
        SCOPED_TRACE(targetName(target));
        HeldShoot held;
        ASSERT_TRUE(held.db->close().has_value());
        const auto [a, b] = held.swapPair(target);
        ASSERT_TRUE(exchangeNames(a, b));
        const auto decoyBefore = treeOf(held.decoy);
        TreeWatch watch(held.decoy);

        auto opened = AppDatabase::open(held.catalogue, nullptr);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().code, AppDatabaseError::Code::fileSystem);
        EXPECT_EQ(opened.error().errorNumber, ELOOP);
        EXPECT_EQ(opened.error().path, (held.shoot / ".Quillmere").native());
        EXPECT_TRUE(opened.error().message().contains(QString::fromStdString((held.shoot / ".Quillmere").native())));

        EXPECT_EQ(watch.take(), std::vector<std::string>{});
        EXPECT_EQ(treeOf(held.decoy), decoyBefore);
        ASSERT_TRUE(exchangeNames(a, b));
    }
}
