// Re-scans while another program exchanges the shoot folder, or a folder in
// it, for a link to a look-alike folder outside: nothing there may be read,
// created, changed or removed, whatever the timing.

#include "scanning/ScanService.h"

#include "ScanTestSupport.h"
#include "fixtures/FolderRaces.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <set>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::NameExchanger;
using testing::OpenedShoot;
using testing::TempDir;
using testing::TreeWatch;
using testing::writeFile;

// Every entry below a folder, links not followed: a file by its bytes, a
// folder by its kind, a link by its target.
std::map<std::string, std::string> treeOf(const fs::path &folder)
{
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(folder).native();
        if (it->is_symlink())
            entries[name] = "link to " + fs::read_symlink(it->path()).native();
        else if (it->is_directory())
            entries[name] = "folder";
        else
            entries[name] = "file " + testing::readFile(it->path());
    }
    return entries;
}

// The names whose entries differ between two looks at a tree.
std::vector<std::string> differences(const std::map<std::string, std::string> &before,
                                     const std::map<std::string, std::string> &after)
{
    std::set<std::string> names;
    for (const auto &[name, entry] : before)
        names.insert(name);
    for (const auto &[name, entry] : after)
        names.insert(name);
    std::vector<std::string> differing;
    for (const std::string &name : names) {
        const auto a = before.find(name);
        const auto b = after.find(name);
        if (a == before.end() || b == after.end() || a->second != b->second)
            differing.push_back(name);
    }
    return differing;
}

// The photographs of both trees, under the same names: RAW files with a
// sidecar each, and JPEGs holding their rating themselves.
struct Layout {
    fs::path folder; // below the tree's top ("" for the top itself)
    int raws = 0;
    int jpegs = 0;

    std::string raw(int i) const { return (folder / ("IMG_" + std::to_string(1000 + i) + ".DNG")).native(); }
    std::string sidecar(int i) const { return (folder / ("IMG_" + std::to_string(1000 + i) + ".xmp")).native(); }
    std::string jpeg(int i) const { return (folder / ("solo_" + std::to_string(i) + ".jpg")).native(); }

    // Photographs whose content depends on `seed`, rated `rating` in every
    // sidecar and in every JPEG.
    void write(const fs::path &top, int seed, int rating) const
    {
        for (int i = 0; i < raws; ++i) {
            testing::writeDNG(top / raw(i), seed + i);
            testing::writeSidecar(top / sidecar(i), rating);
        }
        for (int i = 0; i < jpegs; ++i)
            testing::writeJPEG(top / jpeg(i), std::to_string(rating), seed + i);
    }

    // The fingerprints of the photographs below top.
    std::set<std::string> fingerprints(const fs::path &top) const
    {
        std::set<std::string> found;
        const auto add = [&](const std::string &name) {
            auto identity = readSourceIdentity(top / name, top);
            EXPECT_TRUE(identity.has_value()) << name;
            if (identity)
                found.insert(identity->hashShort.toStdString());
        };
        for (int i = 0; i < raws; ++i)
            add(raw(i));
        for (int i = 0; i < jpegs; ++i)
            add(jpeg(i));
        return found;
    }
};

// The outside tree's rating: the shoot never holds it.
constexpr int outsideRating = 5;
constexpr int shootRating = 2;

// Nothing of the outside tree reached the catalogue: no fingerprint of its
// photographs, no rating of its sidecars or files, no path but the shoot's.
void expectNothingFromOutside(OpenedShoot &shoot, const fs::path &shootPath, const std::set<std::string> &outsidePrints)
{
    for (const ImageRecord &row : testing::allRows<ImageRecord>(shoot.database())) {
        EXPECT_FALSE(outsidePrints.contains(row.hashShort.value_or(""))) << row.relativePath;
        EXPECT_TRUE(row.sourcePath.starts_with(shootPath.native() + "/")) << row.sourcePath;
    }
    for (const RatingRecord &row : testing::allRows<RatingRecord>(shoot.database()))
        EXPECT_NE(row.rating, outsideRating) << row.imageID;
}

class ShootExchangeTest : public ::testing::Test {
protected:
    void SetUp() override { testing::scanTestApplication(); }
};

// Each round changes every photograph, gives each a cached focus crop and
// clears the ratings, so that a re-scan fingerprints, reads the XMP of and
// removes the crop of every one while the shoot folder and a link to the
// look-alike tree trade places underneath it. Scans that start while the
// link holds the shoot's name fail; the others may fail part way. None may
// touch the look-alike tree.
TEST_F(ShootExchangeTest, AShootFolderExchangedForALinkDuringRescansNeverReachesWhereTheLinkLeads)
{
    constexpr int rounds = 6;
    constexpr int evenAttemptsPerRound = 10;
    constexpr int attemptsPerRound = 60;
    constexpr int restTurns = 50;
    TempDir dir("scan-root-exchange");
    const fs::path shootPath = dir / "shoot";
    const fs::path outside = dir / "outside";
    const fs::path swap = dir / "swap";
    const Layout layout{"day", 120, 60};
    layout.write(shootPath, 0, shootRating);
    OpenedShoot shoot(shootPath);
    ASSERT_TRUE(shoot.scan().didFinish);
    const std::vector<ImageRecord> photographs = testing::allRows<ImageRecord>(shoot.database());
    ASSERT_EQ(photographs.size(), std::size_t(layout.raws + layout.jpegs));

    std::vector<fs::path> crops;
    for (const ImageRecord &record : photographs)
        crops.push_back(ScanService::focusCropPath(shootPath, shoot.projectID(), record));
    layout.write(outside, 500000, outsideRating);
    for (const fs::path &crop : crops)
        writeFile(outside / crop.lexically_relative(shootPath), "crop outside");
    fs::create_directory_symlink(outside, swap);
    const auto sentinel = treeOf(outside);
    const std::set<std::string> outsidePrints = layout.fingerprints(outside);
    // The catalogue's own files are reached through its held folder as well,
    // so nothing at all may happen outside.
    TreeWatch watch(outside);

    long swaps = 0;
    int finished = 0;
    std::size_t cropsRemoved = 0;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        layout.write(shootPath, 1000 * round, shootRating);
        for (const fs::path &crop : crops)
            writeFile(crop, "crop");
        testing::execute(shoot.database(), {"DELETE FROM ratings"});

        // Traded as often as not: most scans fail early, each after
        // opening the shoot's path once or twice by then.
        bool done = false;
        {
            NameExchanger exchanger(shootPath, swap);
            for (int attempt = 0; attempt < evenAttemptsPerRound; ++attempt)
                done = shoot.scan().didFinish || done;
            swaps += exchanger.stop();
        }
        // Traded in short windows: scans get through.
        NameExchanger exchanger(shootPath, swap, restTurns);
        for (int attempt = 0; attempt < attemptsPerRound && !done; ++attempt)
            done = shoot.scan().didFinish;
        swaps += exchanger.stop();
        ASSERT_TRUE(fs::is_directory(fs::symlink_status(shootPath)));
        finished += done ? 1 : 0;
        for (const fs::path &crop : crops)
            cropsRemoved += fs::exists(fs::symlink_status(crop)) ? 0 : 1;

        const auto touched = watch.take();
        ASSERT_TRUE(touched.empty()) << touched.size() << " times outside, first " << touched.front();
        const auto changed = differences(sentinel, treeOf(outside));
        ASSERT_TRUE(changed.empty()) << changed.size() << " entries outside changed, first " << changed.front();
        (void)watch.take(); // the look just taken
        expectNothingFromOutside(shoot, shootPath, outsidePrints);
    }
    // The race was run: names traded places while scans ran to their end
    // and removed crops from the folder they held.
    EXPECT_GT(swaps, 0);
    EXPECT_GT(finished, 0);
    EXPECT_GT(cropsRemoved, 0u);

    // Undisturbed, the same re-scan does all of it.
    layout.write(shootPath, 1000 * (rounds + 1), shootRating);
    for (const fs::path &crop : crops)
        writeFile(crop, "crop");
    testing::execute(shoot.database(), {"DELETE FROM ratings"});
    const ScanProgress &last = shoot.scan();
    ASSERT_TRUE(last.didFinish);
    EXPECT_EQ(last.changedSinceLastScanCount, layout.raws + layout.jpegs);
    EXPECT_EQ(last.importedRatingCount, layout.raws + layout.jpegs);
    for (const fs::path &crop : crops)
        EXPECT_FALSE(fs::exists(fs::symlink_status(crop))) << crop;
    const std::set<std::string> shootPrints = layout.fingerprints(shootPath);
    for (const ImageRecord &row : testing::allRows<ImageRecord>(shoot.database()))
        EXPECT_TRUE(shootPrints.contains(row.hashShort.value_or(""))) << row.relativePath;
    for (const RatingRecord &row : testing::allRows<RatingRecord>(shoot.database()))
        EXPECT_EQ(row.rating, shootRating) << row.imageID;
    EXPECT_TRUE(differences(sentinel, treeOf(outside)).empty());
}

// A folder of the shoot and a link in the shoot to a look-alike folder
// outside trade places while re-scans import the ratings of its photographs:
// sidecars and originals are read only in the folder itself, under whichever
// of the two names it has at the moment, or not at all.
TEST_F(ShootExchangeTest, AFolderOfTheShootExchangedForALinkNeverLetsTheRatingImportReadWhereTheLinkLeads)
{
    constexpr int minimumRounds = 8;
    constexpr int maximumRounds = 40;
    TempDir dir("scan-folder-exchange");
    const fs::path shootPath = dir / "shoot";
    const fs::path outside = dir / "outside";
    const Layout inFolder{"sub", 100, 60};
    const Layout atTop{"", 100, 60};
    inFolder.write(shootPath, 0, shootRating);
    atTop.write(outside, 500000, outsideRating);
    fs::create_directory_symlink(outside, shootPath / "sub-link");
    const auto sentinel = treeOf(outside);
    const std::set<std::string> outsidePrints = atTop.fingerprints(outside);
    OpenedShoot shoot(shootPath);
    ASSERT_TRUE(shoot.scan().didFinish);
    TreeWatch watch(outside);

    long swaps = 0;
    qint64 imported = 0;
    std::size_t refused = 0;
    for (int round = 1; round <= maximumRounds && (round <= minimumRounds || imported == 0 || refused == 0); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testing::execute(shoot.database(), {"DELETE FROM ratings"});
        NameExchanger exchanger(shootPath / "sub", shootPath / "sub-link");
        const ScanProgress &progress = shoot.scan();
        swaps += exchanger.stop();
        ASSERT_TRUE(fs::is_directory(fs::symlink_status(shootPath / "sub")));
        ASSERT_TRUE(progress.didFinish) << progress.error.value_or(QString()).toStdString();
        imported += progress.importedRatingCount;
        for (const ScanIssue &warning : progress.warnings)
            refused += warning.kind == ScanIssue::Kind::ratingImport ? 1 : 0;

        const auto touched = watch.take();
        ASSERT_TRUE(touched.empty()) << touched.size() << " times outside, first " << touched.front();
        const auto changed = differences(sentinel, treeOf(outside));
        ASSERT_TRUE(changed.empty()) << changed.size() << " entries outside changed, first " << changed.front();
        (void)watch.take(); // the look just taken
        expectNothingFromOutside(shoot, shootPath, outsidePrints);
    }
    // Reads met the folder under both of its states: some ratings came in,
    // some reads were refused.
    EXPECT_GT(swaps, 0);
    EXPECT_GT(imported, 0);
    EXPECT_GT(refused, 0u);
}

} // namespace
} // namespace quillmere
