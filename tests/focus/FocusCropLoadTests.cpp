// The focus monitor's detail crops on real shoots: preview tiers written by
// the fixtures as a preview run leaves them, the photograph's own file when
// no preview serves, the crop file stored through a stage file, and the
// outcomes of cancellation, changed files and failed stores.

#include "FakeExifTool.h"
#include "FocusShoot.h"

#include "catalogue/PreviewRecord.h"
#include "culling/ImageCache.h"
#include "files/CancelToken.h"
#include "fixtures/DNGWriter.h"
#include "fixtures/FolderRaces.h"
#include "fixtures/TestJPEG.h"
#include "focus/FocusService.h"
#include "imaging/JPEGFiles.h"

#include <QImageReader>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

namespace quillmere {
namespace {

using testing::FakeExifTool;
using testing::FocusShoot;
using testing::TestJPEG;
namespace fs = std::filesystem;

// Compared as a whole with the service's error text, so a change of wording there has to be made
// here too.
const QString noUsablePreview = QStringLiteral("No usable preview. Generate previews and try again.");

// Focus data for a 6000 x 4000 frame: a 360-pixel box around its centre.
const std::string centreFocusJSON =
    R"([{"SourceFile":"x","EXIF:ExifImageWidth":6000,"EXIF:ExifImageHeight":4000,"EXIF:Make":"Canon",)"
    R"("MakerNotes:FocusPixel":"3000 2000"}])";

// Waits until files in the watched folder were opened `count` times in all.
void waitForOpens(testing::TreeWatch &watch, int count)
{
    // Kept outside the predicate, which runs again on each poll, so opens seen in one poll still
    // count in the next.
    int opens = 0;
    const bool seen = testing::waitUntil([&] {
        // Opening the folder to list it is reported as well; only opens of files inside it may
        // count.
        for (const std::string &event : watch.take())
            if (!event.starts_with("the folder itself") && event.find("opened") != std::string::npos)
                ++opens;
        // One poll can bring several events and step past the target, so an exact match could be
        // missed.
        return opens >= count;
    });
    // A failed ASSERT returns from this helper only. The calling test runs on, and so still
    // releases the lock it holds and joins its loader thread.
    ASSERT_TRUE(seen) << opens << " opens";
}

// One preview for previews() to write. Tests give tiers of the same photograph different patterns
// or sizes, so that the resulting crop or label shows which tier was used.
struct Tier {
    PreviewStorageTier tier;
    QSize size;
    TestJPEG::Pattern pattern;
    std::string status = "ready";
};

// Members are built in the order they are declared, and `service` is constructed from `noExifTool`
// and `gate`, so it must stay below them.
class FocusCropLoadTest : public ::testing::Test {
protected:
    FocusShoot shoot;
    // Has no program to run, so loads through `service` get no focus data and cut around the
    // centre. A test that needs a focus box builds its own service on a FakeExifTool.
    ExifToolService noExifTool{std::nullopt};
    CatalogueWorkGate gate;
    FocusService service{noExifTool, gate};

    // Writes the photograph first and catalogues it afterwards, so the record describes the file
    // as it then stands on disk. A test that wants a mismatch changes the file after this call.
    ImageRecord jpeg(const std::string &relative, QSize size = {600, 400})
    {
        TestJPEG spec;
        spec.width = size.width();
        spec.height = size.height();
        spec.pattern = TestJPEG::Pattern::flatGrey;
        testing::writeTestJPEG(shoot.path(relative), spec);
        return shoot.catalogue(relative);
    }

    // The tier file where a preview run puts it.
    fs::path tierFile(const ImageRecord &image, PreviewStorageTier tier)
    {
        // The path comes from the same helpers that name real previews, not from a pattern spelled
        // out here, so the tests follow any change in the naming.
        auto file = previewFilePath(ProjectPaths::previewTierFolderPath(shoot.root, tier), shoot.root,
                                    QString::fromStdString(image.projectId), QString::fromStdString(image.relativePath),
                                    fs::path(image.sourcePath));
        EXPECT_TRUE(file);
        return *file;
    }

    // Tier files and the preview row a run leaves.
    std::map<PreviewStorageTier, fs::path> previews(const ImageRecord &image, const std::vector<Tier> &tiers)
    {
        // Starts from an empty record on each call: tiers not listed keep the record's defaults,
        // not the values of an earlier call.
        PreviewRecord row;
        row.imageID = image.id;
        std::map<PreviewStorageTier, fs::path> files;
        for (const Tier &t : tiers) {
            const fs::path file = tierFile(image, t.tier);
            TestJPEG spec;
            spec.width = t.size.width();
            spec.height = t.size.height();
            spec.pattern = t.pattern;
            testing::writeTestJPEG(file, spec);
            files[t.tier] = file;
            setTier(row, t.tier, file.string(), t.status);
        }
        // Saved last, when the files its paths name are already on disk.
        saveRow(row);
        return files;
    }

    // Each tier has its own pair of path and status fields; the screen tier's are the ones called
    // `full`. FAIL() returns from the function without a value, so this has to stay void.
    static void setTier(PreviewRecord &row, PreviewStorageTier tier, const std::string &path, const std::string &status)
    {
        switch (tier) {
        case PreviewStorageTier::native:
            row.nativePreviewPath = path;
            row.nativeStatus = status;
            break;
        case PreviewStorageTier::screen:
            row.fullPreviewPath = path;
            row.fullStatus = status;
            break;
        case PreviewStorageTier::compare:
            row.comparePreviewPath = path;
            row.compareStatus = status;
            break;
        default: FAIL();
        }
    }

    void saveRow(const PreviewRecord &row)
    {
        shoot.write([&](CatalogueConnection &db) { return RecordStore::save(db, row); });
    }

    // Runs the load on the calling thread and returns when it is over. Tests that must act in the
    // middle of a load therefore call it from a second thread. A null `cancel` means the load has
    // no token to watch.
    FocusService::FocusCropLoad load(FocusService &on, const ImageRecord &image, const CancelToken *cancel = nullptr)
    {
        return on.loadFocusCrop(image, shoot.root, shoot.project.id, *shoot.database, cancel);
    }
    FocusService::FocusCropLoad load(const ImageRecord &image, const CancelToken *cancel = nullptr)
    {
        return load(service, image, cancel);
    }

    // Spelled out by hand instead of being asked of the service, so a crop stored anywhere else
    // fails the path comparison.
    fs::path cropFolder() const { return shoot.root / ".Quillmere/previews/focus-crops"; }

    // The directory iterator throws when the folder does not exist, so an expectation that this
    // list is empty also requires the folder to be there.
    std::vector<std::string> cropFolderNames() const
    {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(cropFolder()))
            names.push_back(entry.path().filename().string());
        // Directory order is unspecified; sorting makes the list comparable with an expected one.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Decodes the stored pixels as they are, since QImageReader applies no orientation unless
    // asked. A file that cannot be decoded gives a null image of size 0 x 0, which fails the size
    // checks.
    static QImage readCrop(const fs::path &file)
    {
        QImageReader reader(QString::fromStdString(file.string()));
        return reader.read();
    }
};

// Both cases use one photograph, so the second crop must replace the first under the same name;
// the folder listing at the end of each pass would show a leftover from either.
TEST_F(FocusCropLoadTest, TheCropComesFromTheLargestReadyPreviewAndIsStoredUnderThePhotographsName)
{
    struct Case {
        const char *name;
        std::string nativeStatus;
        QString label;
        QColor topLeft; // what the chosen tier shows at the crop's top-left corner
    };
    // An 800-pixel crop centred in the 2400 x 1600 preview starts at x = (2400 - 800) / 2 = 800
    // and y = (1600 - 800) / 2 = 400, a third across and a quarter down. That lies in the same
    // quadrant as (0.4, 0.4). The screen preview is flat grey, so its corner is grey wherever the
    // crop falls.
    const Case cases[] = {
        {"every tier ready", "ready", QStringLiteral("Native preview"), testing::quadrantColour(0.4, 0.4)},
        {"native still processing", "processing", QStringLiteral("Screen preview"), QColor(128, 128, 128)},
    };
    const auto fake = FakeExifTool::printing(shoot.dir / "bin", centreFocusJSON);
    const ExifToolService exifTool(fake.program);
    // Shares the fixture's gate but has a program to run, so its loads receive the focus box that
    // `service` cannot find.
    FocusService withFocus(exifTool, gate);
    const ImageRecord image = jpeg("IMG 0001.JPG");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        previews(image,
                 {{PreviewStorageTier::native, {2400, 1600}, TestJPEG::Pattern::quadrants, c.nativeStatus},
                  {PreviewStorageTier::screen, {1600, 1066}, TestJPEG::Pattern::flatGrey},
                  {PreviewStorageTier::compare, {1000, 666}, TestJPEG::Pattern::photographic}});

        const auto loaded = load(withFocus, image);
        ASSERT_TRUE(loaded.cropPath);
        EXPECT_EQ(loaded.resolved.cropSourceLabel, c.label);
        EXPECT_FALSE(loaded.resolved.cropError);
        EXPECT_EQ(loaded.resolved.confidence, FocusConfidence::precise);
        ASSERT_TRUE(loaded.resolved.cropIndicator);
        // The 360-pixel box of a 6000-pixel frame on a 2400- or 1600-pixel
        // preview, centred in the 800-pixel crop.
        const double side = 360.0 / 6000.0 * (c.nativeStatus == "ready" ? 2400 : 1600) / 800.0;
        // For the native preview 360 / 6000 x 2400 = 144 pixels, and 144 / 800 = 0.18; for the
        // screen preview it is 96 pixels, or 0.12.
        EXPECT_NEAR(loaded.resolved.cropIndicator->width(), side, 1e-9);
        // Expected at 0.41 for the native and 0.44 for the screen preview. The looser tolerance is
        // 0.8 of a pixel in an 800-pixel crop, which leaves room for a crop origin rounded to
        // whole pixels.
        EXPECT_NEAR(loaded.resolved.cropIndicator->x(), 0.5 - side / 2, 1e-3);

        // The hash takes the relative path untouched, with its space and capital extension; only
        // the readable part of the name is changed, to IMG_0001.jpg.
        const std::string hash =
            shortPairHash(QString::fromStdString(shoot.project.id), QStringLiteral("IMG 0001.JPG")).toStdString();
        EXPECT_EQ(*loaded.cropPath, cropFolder() / (hash + "_IMG_0001.jpg"));
        // The check above builds its expectation with the same hash function, so this one pins the
        // form separately: 32 lower-case hex digits.
        EXPECT_TRUE(std::regex_match(loaded.cropPath->filename().string(), std::regex("[0-9a-f]{32}_IMG_0001\\.jpg")));
        EXPECT_TRUE(JPEGFiles::verifyJPEG(*loaded.cropPath));
        const QImage crop = readCrop(*loaded.cropPath);
        EXPECT_EQ(crop.size(), QSize(800, 800));
        // JPEG is lossy, so the colour is compared with a tolerance and a few pixels in from the
        // edge.
        EXPECT_TRUE(testing::closeColour(crop.pixelColor(4, 4), c.topLeft))
            << crop.pixelColor(4, 4).name().toStdString();
        EXPECT_EQ(cropFolderNames(), std::vector<std::string>{hash + "_IMG_0001.jpg"}) << "no stage file left";
    }
}

// Covers both kinds of source: a JPEG that is decoded itself and a raw file that supplies its
// embedded preview.
TEST_F(FocusCropLoadTest, WithoutPreviewsTheCropIsCutFromThePhotographsOwnFile)
{
    const ImageRecord photo = jpeg("IMG_0002.jpg", {1200, 900});
    testing::DNGOptions options;
    options.embedJpegPreview = true;
    options.previewAsJPEGInterchange = true;
    options.previewWidth = 320;
    options.previewHeight = 240;
    ASSERT_TRUE(testing::writeDNGFile(shoot.path("IMG_0003.dng"), options));
    const ImageRecord raw = shoot.catalogue("IMG_0003.dng");

    // The 1200 x 900 JPEG has room for a full 800 x 800 crop. The raw file's embedded preview is
    // smaller than that on both sides, so the crop is the whole 320 x 240 and is not enlarged.
    const struct {
        const ImageRecord &image;
        QSize size;
    } cases[] = {{photo, {800, 800}}, {raw, {320, 240}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.image.filename);
        const auto loaded = load(c.image);
        ASSERT_TRUE(loaded.cropPath) << loaded.resolved.cropError.value_or(QString()).toStdString() << " / "
                                     << loaded.resolved.statusLabel.toStdString();
        EXPECT_EQ(loaded.resolved.cropSourceLabel, QStringLiteral("Source preview"));
        EXPECT_FALSE(loaded.resolved.cropError);
        EXPECT_FALSE(loaded.resolved.cropIndicator) << "no focus data: a centre crop";
        EXPECT_EQ(readCrop(*loaded.cropPath).size(), c.size);
    }
}

TEST_F(FocusCropLoadTest, APhotographThatGivesNoCropSaysThatPreviewsAreNeeded)
{
    testing::writeFile(shoot.path("IMG_0004.CR3"), "no picture in here at all");
    const ImageRecord image = shoot.catalogue("IMG_0004.CR3");
    const auto loaded = load(image);
    EXPECT_FALSE(loaded.cropPath);
    // The label names the photograph's own file even though nothing could be cut from it, because
    // that was the source tried last.
    EXPECT_EQ(loaded.resolved.cropSourceLabel, QStringLiteral("Source preview"));
    EXPECT_EQ(loaded.resolved.cropError, noUsablePreview);
    EXPECT_EQ(loaded.resolved.statusLabel, QStringLiteral("Camera AF location unavailable \u2014 showing centre crop"));
    EXPECT_TRUE(cropFolderNames().empty());
}

TEST_F(FocusCropLoadTest, PreviewsThatCannotBeTrustedAreSkipped)
{
    const ImageRecord image = jpeg("IMG_0005.jpg");
    // The native file is only 40 pixels high: 12001 x 40 is 480,040 pixels, fewer than the
    // 1,705,600 of the accepted screen preview. Its long side alone rules it out, not its area.
    auto files = previews(image,
                          {{PreviewStorageTier::native, {12001, 40}, TestJPEG::Pattern::flatGrey},
                           {PreviewStorageTier::screen, {1600, 1066}, TestJPEG::Pattern::quadrants},
                           {PreviewStorageTier::compare, {1000, 666}, TestJPEG::Pattern::photographic}});
    // Over the side limit: never used.
    EXPECT_EQ(load(image).resolved.cropSourceLabel, QStringLiteral("Screen preview"));

    // A ready screen preview whose stored path lies outside its tier folder,
    // or behind a linked folder, is never opened.
    const fs::path stray = shoot.root / ".Quillmere/previews/compare/stray.jpg";
    // A byte-for-byte copy of a preview that was just accepted, so only its place can be the
    // reason to refuse it.
    fs::copy_file(files[PreviewStorageTier::screen], stray);
    const fs::path linked = shoot.root / ".Quillmere/previews/full-link";
    fs::create_directory_symlink(shoot.root / ".Quillmere/previews/full", linked);
    for (const fs::path &path : {stray, linked / files[PreviewStorageTier::screen].filename()}) {
        SCOPED_TRACE(path.string());
        // Names no native preview, which makes the screen path the first candidate and compare the
        // one to fall back on.
        PreviewRecord row;
        row.imageID = image.id;
        setTier(row, PreviewStorageTier::screen, path.string(), "ready");
        setTier(row, PreviewStorageTier::compare, files[PreviewStorageTier::compare].string(), "ready");
        saveRow(row);
        // Started after the files and the row are written, so the events it reports come from the
        // load.
        testing::TreeWatch watch(shoot.root / ".Quillmere/previews");
        EXPECT_EQ(load(image).resolved.cropSourceLabel, QStringLiteral("Compare preview"));
        for (const std::string &event : watch.take())
            EXPECT_EQ(event.find("stray.jpg: opened"), std::string::npos) << event;
    }
}

TEST_F(FocusCropLoadTest, APreviewRewrittenDuringTheCutIsSkipped)
{
    const ImageRecord image = jpeg("IMG_0006.jpg");
    auto files = previews(image,
                          {{PreviewStorageTier::native, {2400, 1600}, TestJPEG::Pattern::quadrants},
                           {PreviewStorageTier::screen, {1600, 1066}, TestJPEG::Pattern::flatGrey}});
    // The decode of the native preview waits behind this lock; meanwhile the
    // file is rewritten, so its second identity read differs.
    ImageCache &cache = ImageCache::shared();
    // With the cache empty the load has to decode, and so has to wait for the lock taken next.
    cache.removeAll();
    std::unique_lock held(cache.loadLock());
    // Watching begins before the loader starts; otherwise its first opens could be missed and the
    // wait below would run out.
    testing::TreeWatch watch(files[PreviewStorageTier::native].parent_path());
    std::optional<FocusService::FocusCropLoad> loaded;
    std::thread loader([&] { loaded = load(image); });
    // By the second open the loader has measured the file and begun its first identity read.
    // Rewriting it before that would give two matching identities, and the new picture would be
    // accepted.
    waitForOpens(watch, 2);
    TestJPEG spec;
    spec.width = 2400;
    spec.height = 1600;
    spec.pattern = TestJPEG::Pattern::photographic;
    // Same dimensions, different picture: a check of the size in pixels would not notice the
    // change.
    testing::writeTestJPEG(files[PreviewStorageTier::native], spec);
    // Must come before the join: the loader is waiting for this lock, and joining first would
    // leave each thread waiting for the other. `loaded` is read only after the join, when the
    // loader no longer writes it.
    held.unlock();
    loader.join();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->resolved.cropSourceLabel, QStringLiteral("Screen preview"));
    EXPECT_TRUE(loaded->cropPath);
}

// A preview already decoded into the cache is cut at once, even while a
// large decode elsewhere holds the cache's load lock: the crop file is in
// place before the lock is let go (only forgetting the old crop waits).
TEST_F(FocusCropLoadTest, ACachedPreviewIsCutWithoutWaitingForTheLoadLock)
{
    const ImageRecord image = jpeg("IMG_0010.jpg");
    auto files = previews(image, {{PreviewStorageTier::screen, {1600, 1066}, TestJPEG::Pattern::quadrants}});
    ImageCache &cache = ImageCache::shared();
    cache.removeAll();
    {
        // decodeFullImage is called with the load lock held. The inner scope gives the lock back
        // before `held` takes it again on this same thread.
        std::lock_guard lock(cache.loadLock());
        ASSERT_TRUE(cache.decodeFullImage(files[PreviewStorageTier::screen].string()));
    }
    // Polled while the load may not yet have made the folder, and listing a missing folder throws,
    // hence the check first. The name is matched by its ending because a hash stands in front.
    auto cropStored = [&] {
        if (!fs::exists(cropFolder()))
            return false;
        for (const std::string &name : cropFolderNames())
            if (name.ends_with("_IMG_0010.jpg"))
                return true;
        return false;
    };
    std::unique_lock held(cache.loadLock());
    std::optional<FocusService::FocusCropLoad> loaded;
    std::thread loader([&] { loaded = load(image); });
    // Kept in a variable and checked only after the join. An ASSERT here could leave the test with
    // the thread still joinable, and destroying such a std::thread ends the whole program.
    const bool storedWhileHeld = testing::waitUntil(cropStored, 60'000);
    held.unlock();
    loader.join();
    EXPECT_TRUE(storedWhileHeld) << "the cut waited for the lock";
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->resolved.cropSourceLabel, QStringLiteral("Screen preview"));
    EXPECT_TRUE(loaded->cropPath);
}

TEST_F(FocusCropLoadTest, ACancellationAfterThePreviewsWereTriedSetsNoError)
{
    const ImageRecord image = jpeg("IMG_0007.jpg");
    auto files = previews(image, {{PreviewStorageTier::screen, {1600, 1066}, TestJPEG::Pattern::quadrants}});
    ImageCache &cache = ImageCache::shared();
    cache.removeAll();
    std::unique_lock held(cache.loadLock());
    testing::TreeWatch watch(files[PreviewStorageTier::screen].parent_path());
    // Declared before the thread that is given its address, and still alive when that thread is
    // joined.
    CancelToken cancel;
    std::optional<FocusService::FocusCropLoad> loaded;
    std::thread loader([&] { loaded = load(image, &cancel); });
    // Measured, then its identity read: the loader is on its last preview.
    waitForOpens(watch, 2);
    // Cancelled while the decode is still held back, so the token is already set when the loader
    // goes on. Unlocking first would let the crop be finished and stored.
    cancel.cancel();
    held.unlock();
    loader.join();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->cropPath);
    // The counterpart of a photograph that gives no crop: there every source was tried and failed,
    // which is an error; here the load was stopped, so neither an error nor a source label is set.
    EXPECT_FALSE(loaded->resolved.cropError) << "nothing was missing";
    EXPECT_FALSE(loaded->resolved.cropSourceLabel);
    EXPECT_TRUE(cropFolderNames().empty());
}

TEST_F(FocusCropLoadTest, ADrainBeforeStoringLeavesThePreviousCropAndLaterLoadsAreRefused)
{
    const ImageRecord image = jpeg("IMG_0008.jpg");
    previews(image, {{PreviewStorageTier::screen, {1600, 1066}, TestJPEG::Pattern::quadrants}});
    const auto first = load(image);
    ASSERT_TRUE(first.cropPath);
    const std::string before = testing::readFile(*first.cropPath);

    // A second load overwrites the file.
    auto rewrittenFiles =
        previews(image, {{PreviewStorageTier::screen, {1600, 1066}, TestJPEG::Pattern::photographic}});
    // Without this the earlier decode could still be served from the cache, and the second crop
    // would come out the same as the first.
    ImageCache::shared().invalidate(rewrittenFiles[PreviewStorageTier::screen].string()); // as a preview run does
    const auto second = load(image);
    ASSERT_TRUE(second.cropPath);
    const std::string rewritten = testing::readFile(*second.cropPath);
    // Compared inside EXPECT_TRUE so that a failure does not print two whole JPEG files.
    EXPECT_TRUE(rewritten != before);

    CancelToken cancel;
    // Set before the load begins, so this load is stopped from the outset, yet the crop already on
    // disk must keep its bytes.
    cancel.cancel();
    const auto cancelled = load(image, &cancel);
    EXPECT_FALSE(cancelled.cropPath);
    EXPECT_FALSE(cancelled.resolved.cropError);
    EXPECT_TRUE(testing::readFile(*second.cropPath) == rewritten);

    // Comes after the loads that must succeed, because from here on the gate turns focus work
    // away.
    gate.stopAdmitting(WorkKind::focus);
    const auto refused = load(image);
    EXPECT_FALSE(refused.cropPath);
    // A refused load gives the same result as Resolved::cancelled(), status text included, so the
    // caller sees no error.
    EXPECT_EQ(refused.resolved, FocusService::Resolved::cancelled());
    EXPECT_EQ(refused.resolved.statusLabel, QStringLiteral("Focus loading cancelled."));
    EXPECT_TRUE(testing::readFile(*second.cropPath) == rewritten);
    // Neither the finished loads nor the cancelled or refused ones may stay counted as running
    // work.
    EXPECT_EQ(gate.count(WorkKind::focus), 0);
}

TEST_F(FocusCropLoadTest, APhotographChangedSinceTheScanGetsItsFocusFactsButNoCrop)
{
    const ImageRecord image = jpeg("IMG_0009.jpg");
    previews(image, {{PreviewStorageTier::screen, {1600, 1066}, TestJPEG::Pattern::quadrants}});
    // Appending makes the file longer than it was when catalogued. The temporary stream closes at
    // the end of this statement, so the bytes are on disk before the load looks.
    std::ofstream(image.sourcePath, std::ios::app) << "edited elsewhere";
    const auto loaded = load(image);
    EXPECT_FALSE(loaded.cropPath);
    // The ready preview is not used: it was made from the photograph as it was before the change.
    EXPECT_EQ(loaded.resolved, FocusService::Resolved::cancelled());
    EXPECT_TRUE(cropFolderNames().empty());
}

TEST_F(FocusCropLoadTest, AFailedStoreSaysSoAndLeavesNoStageFile)
{
    const ImageRecord image = jpeg("IMG_0010.jpg");
    previews(image, {{PreviewStorageTier::screen, {1600, 1066}, TestJPEG::Pattern::quadrants}});
    // The service names the path, so the obstacle stands exactly where the crop is to go.
    // create_directory makes only the last level and throws if the folder above is missing.
    const fs::path crop = FocusService::focusCropPath(shoot.root, shoot.project.id, image);
    fs::create_directory(crop); // a folder cannot be replaced by the crop
    const auto loaded = load(image);
    EXPECT_FALSE(loaded.cropPath);
    // The source label stays, since the cut itself worked and only the store failed; the path and
    // the indicator are left out because there is no crop file for them to describe.
    EXPECT_EQ(loaded.resolved.cropSourceLabel, QStringLiteral("Screen preview"));
    EXPECT_EQ(loaded.resolved.cropError, QStringLiteral("Could not save the focus preview."));
    EXPECT_FALSE(loaded.resolved.cropIndicator);
    // The one entry left is the folder made above, which shows that the stage file was removed
    // after the failed replacement.
    EXPECT_EQ(cropFolderNames(), std::vector<std::string>{crop.filename().string()});
}

} // namespace
} // namespace quillmere
