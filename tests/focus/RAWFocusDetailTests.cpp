// Native RAW focus detail on generated DNGs through the real worker: the
// verified cache on disk, the checks of the photograph before and after the
// pixels, the diagnostics events of each path, and a drain mid-render. The
// worker is started through a wrapper that counts its launches.

#ifdef QUILLMERE_HAVE_WORKER

#include "FocusShoot.h"

#include "catalogue/RecordStore.h"
#include "files/ProjectPaths.h"
#include "fixtures/DNGWriter.h"
#include "fixtures/Fixtures.h"
#include "fixtures/TestJPEG.h"
#include "focus/FocusService.h"
#include "focus/RAWFocusCache.h"

#include <quillmere/rawkit/RAWRenderer.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <mutex>

namespace quillmere {
namespace {

using testing::FocusShoot;
namespace fs = std::filesystem;

// The exact wording of the "message" detail on the cache-hit event. The comparison is for
// equality, so a reworded message in the service has to be changed here too.
const std::string hitMessage = "Used verified cached pixels; no worker was launched.";

// The log of one attempt as the inspector's session keeps it, in memory.
class RecordingLog : public RAWDiagnosticsLog {
public:
    // Hands out the log's own mutex. None of the overrides below takes it, so any guard over the
    // events and counters comes from the caller holding this lock.
    std::mutex &lock() override { return m_lock; }
    bool finished() const override { return m_finished; }
    void start(const fs::path &) override
    {
        ++starts;
        // Makes finished() answer true before a single event has been offered. record() does not
        // look at that flag itself, so an empty list of events shows that the caller asked first.
        if (finishOnStart)
            m_finished = true;
    }
    void record(const rawkit::RAWDiagnosticEvent &event, bool forced) override
    {
        // A forced event fails the running test but is still kept, so the later checks on order
        // see the full sequence.
        EXPECT_FALSE(forced);
        events.push_back(event);
        // The hook runs inside the call that reports the event, after the event is stored. The
        // operation waits for it to return, which lets a test change a file or drain the gate at
        // an exact point of the render.
        if (onRecord)
            onRecord(event);
    }
    void finish(const std::optional<RAWFocusDetailError> &error) override
    {
        // Counted rather than flagged, so that a test can tell one finish from two, and a refused
        // operation from one that ended well.
        ++finishes;
        finishedWith = error;
        m_finished = true;
    }

    // "stage/outcome" of the application's own events, in order.
    std::vector<std::string> appEvents() const
    {
        std::vector<std::string> out;
        for (const auto &e : events)
            if (e.component() == "app")
                out.push_back(e.stage() + "/" + e.outcome());
        return out;
    }
    // Gives the first match among the application's own events, or null. The pointer leads into
    // the vector, so it holds only until another event is recorded.
    const rawkit::RAWDiagnosticEvent *find(const std::string &stage, const std::string &outcome) const
    {
        for (const auto &e : events)
            if (e.component() == "app" && e.stage() == stage && e.outcome() == outcome)
                return &e;
        return nullptr;
    }

    std::vector<rawkit::RAWDiagnosticEvent> events;
    // Empty unless a test sets it. What it captures must outlive the call to load, since it is
    // called from within.
    std::function<void(const rawkit::RAWDiagnosticEvent &)> onRecord;
    bool finishOnStart = false;
    int starts = 0;
    int finishes = 0;
    // Empty both before finish() and after a success; the finishes counter tells the two apart.
    std::optional<RAWFocusDetailError> finishedWith;

private:
    std::mutex m_lock;
    bool m_finished = false;
};

// Members are initialised in the order they are declared, and the order matters: the launches path
// needs the shoot's folder, the wrapper script needs the launches path, the renderer needs the
// script, and the service needs the ExifTool object and the gate. GoogleTest builds a new fixture
// for each test, so launches count from zero and the cache starts empty.
class RAWFocusDetailTest : public ::testing::Test {
protected:
    FocusShoot shoot;
    // Built from std::nullopt. With it the generated DNGs give no focus location, so a load
    // without an explicit region shows the centre crop.
    ExifToolService noExifTool{std::nullopt};
    // The same gate the service is given: tests drain it in mid-render, and read its focus count
    // afterwards to see that the admission was given back.
    CatalogueWorkGate gate;
    FocusService service{noExifTool, gate};
    fs::path launches = shoot.dir / "launches";
    // The real worker behind a wrapper that notes each start.
    fs::path worker = [this] {
        const fs::path script = shoot.dir / "bin/QuillmereRAWWorker";
        // Each start appends one line, then exec replaces the shell with the real worker. The
        // process the renderer started is therefore the worker itself, so its signals, exit status
        // and pipes need no forwarding by the shell. "$@" passes the arguments on unsplit, and the
        // mode set afterwards makes the script executable.
        testing::writeFile(script,
                           "#!/bin/sh\necho launched >> '" + launches.string() + "'\nexec '"
                               + (testing::binDir() / "QuillmereRAWWorker").string() + "' \"$@\"\n");
        ::chmod(script.c_str(), 0755);
        return script;
    }();
    rawkit::RAWRenderer renderer{worker};

    int workerLaunches() const
    {
        // The file does not exist until the first launch; the stream then fails to open, no line
        // is read and the answer is 0. The count grows over the whole test, so later checks state
        // totals.
        std::ifstream in(launches);
        int lines = 0;
        for (std::string line; std::getline(in, line);)
            ++lines;
        return lines;
    }

    // Writes the file first and catalogues it second, because the row's identity is read from the
    // file on disk. The write is checked with EXPECT, as ASSERT cannot be used in a function that
    // returns a value.
    ImageRecord dng(const std::string &relative, testing::DNGOptions options = {})
    {
        fs::create_directories(shoot.path(relative).parent_path());
        EXPECT_TRUE(testing::writeDNGFile(shoot.path(relative), options));
        return shoot.catalogue(relative);
    }

    // Runs the whole operation synchronously with the fixture's service, database and renderer.
    // The default edge of 48 fits inside the default DNG of 96 by 64 pixels. An override is a
    // region in fractions of the upright picture.
    std::expected<FocusService::RAWDetail, RAWFocusDetailError>
    load(const ImageRecord &image, RecordingLog &log, int cropEdge = 48, std::optional<QRectF> override = std::nullopt)
    {
        return service.loadRAWFocusDetail(image, shoot.root, *shoot.database, renderer, cropEdge, override, log);
    }

    // Lists whatever lies in the cache folder, including staged files and folders, so comparing it
    // with a single path also shows that nothing else was left. The folder is absent until
    // something is cached, which counts as empty.
    std::vector<fs::path> rawCacheFiles() const
    {
        std::vector<fs::path> files;
        const fs::path folder = RAWFocusCache::folderPath(shoot.root);
        if (fs::exists(folder))
            for (const auto &entry : fs::directory_iterator(folder))
                files.push_back(entry.path());
        return files;
    }

    // Works out where the crop must lie, without rendering. The identity is read from the file as
    // it is now, so call this while the photograph is unchanged. The empty region in the key
    // stands for a crop made without a focus region, and the orientation must be the one the row
    // holds.
    fs::path cacheFile(const ImageRecord &image, int cropEdge = 48, int orientation = 1)
    {
        auto identity = readSourceIdentity(fs::path(image.sourcePath), shoot.root);
        EXPECT_TRUE(identity);
        RAWFocusCache::Key key{rawkit::RAWRenderer::cacheVersion(),
                               image.projectId,
                               image.id,
                               image.relativePath,
                               *identity,
                               orientation,
                               cropEdge,
                               std::nullopt};
        return RAWFocusCache::filePath(shoot.root, key);
    }
};

TEST_F(RAWFocusDetailTest, TheFirstRenderIsCachedAndTheSecondReadsTheVerifiedFileWithoutAWorker)
{
    const ImageRecord image = dng("day/IMG_0001.dng");

    RecordingLog first;
    auto rendered = load(image, first);
    ASSERT_TRUE(rendered) << message(rendered.error()).toStdString();
    EXPECT_FALSE(rendered->cached);
    EXPECT_FALSE(rendered->cacheWarning);
    EXPECT_EQ(rendered->crop.metadata().width(), 48);
    EXPECT_EQ(rendered->crop.metadata().nativeWidth(), 96);
    EXPECT_FALSE(rendered->crop.metadata().hasAF()) << "no focus data: a centred crop";
    EXPECT_EQ(rendered->focus.statusLabel, QStringLiteral("Camera AF location unavailable \u2014 showing centre crop"));
    EXPECT_EQ(workerLaunches(), 1);
    // The photograph is checked again after the render and before the save, so pixels reach the
    // cache only once the file is known to be the same one. A save that succeeds adds no closing
    // event; one that fails adds a warning.
    EXPECT_EQ(first.appEvents(),
              (std::vector<std::string>{"source_validation/begin", "source_validation/info", "focus_metadata/begin",
                                        "cache_lookup/begin", "cache_lookup/miss", "source_revalidation/begin",
                                        "cache_save/begin"}));
    ASSERT_TRUE(first.find("source_validation", "info"));
    EXPECT_EQ(first.find("source_validation", "info")->details().at("actualFileBytes"),
              std::to_string(fs::file_size(image.sourcePath)));
    // The renderer's and the worker's own events reach the same log.
    EXPECT_TRUE(
        std::any_of(first.events.begin(), first.events.end(), [](const auto &e) { return e.component() == "worker"; }));
    EXPECT_EQ(first.starts, 1);
    EXPECT_EQ(first.finishes, 1);
    EXPECT_FALSE(first.finishedWith);

    // One file, named by its key, holding exactly the crop; nothing staged.
    const fs::path file = cacheFile(image);
    EXPECT_EQ(rawCacheFiles(), std::vector<fs::path>{file});
    EXPECT_EQ(file.extension(), ".qmrawfocus");
    EXPECT_EQ(file.stem().string().size(), 32u);
    EXPECT_EQ(file.parent_path(), shoot.root / ".Quillmere/previews/focus-crops/raw");
    auto bytes = rendered->crop.encoded();
    ASSERT_TRUE(bytes);
    // Byte for byte the crop's own encoding, which is what lets the second load give back equal
    // pixels and metadata.
    EXPECT_EQ(testing::readFile(file), std::string(bytes->begin(), bytes->end()));

    RecordingLog second;
    auto again = load(image, second);
    ASSERT_TRUE(again) << message(again.error()).toStdString();
    EXPECT_TRUE(again->cached);
    EXPECT_FALSE(again->cacheWarning);
    EXPECT_EQ(workerLaunches(), 1) << "a cache hit starts no worker";
    EXPECT_EQ(again->crop.rgb(), rendered->crop.rgb());
    EXPECT_EQ(again->crop.metadata(), rendered->crop.metadata());
    // A hit ends at the second check of the photograph: there is nothing to save, but cached
    // pixels are still not returned on the strength of the lookup alone.
    EXPECT_EQ(second.appEvents(),
              (std::vector<std::string>{"source_validation/begin", "source_validation/info", "focus_metadata/begin",
                                        "cache_lookup/begin", "cache_lookup/hit", "source_revalidation/begin"}));
    const auto *hit = second.find("cache_lookup", "hit");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->details().at("message"), hitMessage);
    // The size of the full image, not of the 48-pixel crop.
    EXPECT_EQ(hit->details().at("nativeWidth"), "96");
    EXPECT_EQ(hit->details().at("nativeHeight"), "64");
    EXPECT_TRUE(std::none_of(second.events.begin(), second.events.end(), [](const auto &e) {
        return e.component() != "app";
    })) << "no renderer or worker event without a render";
}

// Damages one good cache file in six ways and loads after each. A round that ends well puts the
// good bytes back, and the next round starts from them, as the truncation and the cap cases show
// by measuring against the good copy.
TEST_F(RAWFocusDetailTest, ADamagedCacheFileIsAMissThatIsRenderedAgainAndReplaced)
{
    const ImageRecord image = dng("IMG_0002.dng");
    RecordingLog log;
    auto first = load(image, log);
    ASSERT_TRUE(first);
    const fs::path file = cacheFile(image);
    const std::string good = testing::readFile(file);

    struct Damage {
        const char *name;
        std::function<void(const fs::path &)> apply;
    };
    // Each entry spoils one thing. "Header only" keeps the bytes up to and including the first
    // newline; "garbage" keeps the right length with wrong contents; "over the cap" starts with
    // the good bytes and is then stretched to one byte past the limit. The folder comes last
    // because no later round could write a file at that path.
    const std::vector<Damage> damages = {
        {"truncated", [&](const fs::path &p) { fs::resize_file(p, good.size() - 1); }},
        {"header only", [&](const fs::path &p) { testing::writeFile(p, good.substr(0, good.find('\n') + 1)); }},
        {"garbage", [&](const fs::path &p) { testing::writeFile(p, std::string(good.size(), 'x')); }},
        {"empty", [&](const fs::path &p) { testing::writeFile(p, ""); }},
        {"over the cap",
         [&](const fs::path &p) {
             testing::writeFile(p, good);
             fs::resize_file(p, RAWFocusCache::byteCap + 1);
         }},
        {"a folder", [&](const fs::path &p) {
             fs::remove(p);
             fs::create_directory(p);
         }}};
    // The first load has already launched the worker once, and each damage adds one launch, so the
    // total runs from 2 to 7.
    int expectedLaunches = 1;
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.name);
        damage.apply(file);
        RecordingLog again;
        auto detail = load(image, again);
        ++expectedLaunches;
        EXPECT_EQ(workerLaunches(), expectedLaunches);
        ASSERT_TRUE(detail) << message(detail.error()).toStdString();
        EXPECT_FALSE(detail->cached);
        EXPECT_TRUE(again.find("cache_lookup", "miss"));
        if (std::string(damage.name) == "a folder") {
            // A folder cannot be replaced by a file: the crop is still shown.
            EXPECT_EQ(detail->cacheWarning,
                      QStringLiteral("Rendered successfully, but this crop could not be cached on the project drive."));
            // The render succeeded, so a failed save is a warning beside the crop and not an
            // error. EISDIR is the system's answer to renaming a file onto a folder, and it
            // reaches the log with its domain and number.
            const auto *warning = again.find("cache_save", "warning");
            ASSERT_TRUE(warning);
            EXPECT_EQ(warning->details().at("errorDomain"), "POSIX");
            EXPECT_EQ(warning->details().at("errorCode"), std::to_string(EISDIR));
            EXPECT_TRUE(fs::is_directory(file));
        } else {
            EXPECT_FALSE(detail->cacheWarning);
            EXPECT_FALSE(again.find("cache_save", "warning"));
            EXPECT_EQ(testing::readFile(file), good) << "replaced by a whole file";
        }
        EXPECT_EQ(rawCacheFiles(), std::vector<fs::path>{file}) << "no stage file left";
    }
}

// Unlike a damaged file, which counts as a miss, a symbolic link at the cache path ends the
// operation with an error. It is met before the worker starts, hence no launch.
TEST_F(RAWFocusDetailTest, ALinkAtTheCachePathFailsTheWholeOperationAndIsNeverFollowed)
{
    const ImageRecord image = dng("IMG_0003.dng");
    const fs::path file = cacheFile(image);
    fs::create_directories(file.parent_path());
    const fs::path outside = shoot.dir / "elsewhere.bin";
    testing::writeFile(outside, "not ours");
    fs::create_symlink(outside, file);

    RecordingLog log;
    auto detail = load(image, log);
    ASSERT_FALSE(detail);
    ASSERT_TRUE(std::holds_alternative<ProjectServiceError>(detail.error()));
    EXPECT_EQ(std::get<ProjectServiceError>(detail.error()).code, ProjectServiceError::Code::unsafeStoragePath);
    EXPECT_EQ(message(detail.error()), QStringLiteral("Refused unsafe Quillmere storage path: ") + displayPath(file));
    EXPECT_EQ(workerLaunches(), 0);
    EXPECT_EQ(log.finishes, 1);
    ASSERT_TRUE(log.finishedWith);
    EXPECT_EQ(message(*log.finishedWith), message(detail.error()));
    // The link is still a link and its target still holds its old text, so the path was neither
    // replaced nor written through.
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(testing::readFile(outside), "not ours");
    // The failure path must give its place at the gate back too, or a later drain would wait on
    // work that has already ended.
    EXPECT_EQ(gate.count(WorkKind::focus), 0);
}

TEST_F(RAWFocusDetailTest, APhotographThatIsNotAnAvailableRAWFileIsRefusedAfterTheFirstEventOnly)
{
    testing::TestJPEG spec;
    testing::writeTestJPEG(shoot.path("IMG_0004.JPG"), spec);
    const ImageRecord jpeg = shoot.catalogue("IMG_0004.JPG");
    // The DNG is really on disk; only the row in memory says "missing". The refusal therefore
    // comes from the row's status, while the JPEG is refused for its kind.
    ImageRecord missing = dng("IMG_0005.dng");
    missing.status = "missing";

    for (const ImageRecord &image : {jpeg, missing}) {
        SCOPED_TRACE(image.filename);
        RecordingLog log;
        auto detail = load(image, log);
        ASSERT_FALSE(detail);
        ASSERT_TRUE(std::holds_alternative<rawkit::RAWRenderError>(detail.error()));
        EXPECT_EQ(std::get<rawkit::RAWRenderError>(detail.error()).code(),
                  rawkit::RAWRenderError::Code::invalidRequest);
        EXPECT_EQ(message(detail.error()), QStringLiteral("This RAW file or focus region cannot be rendered safely."));
        EXPECT_EQ(log.appEvents(), std::vector<std::string>{"source_validation/begin"});
        // Counts events of every component, so this also shows that the renderer reported nothing.
        EXPECT_EQ(log.events.size(), 1u);
        EXPECT_EQ(log.finishes, 1);
    }
    EXPECT_EQ(workerLaunches(), 0);
    EXPECT_TRUE(rawCacheFiles().empty());
}

TEST_F(RAWFocusDetailTest, ARAWFileChangedSinceTheScanIsRefusedBeforeAnyRender)
{
    const ImageRecord image = dng("IMG_0006.dng");
    // The row keeps the identity from before this append, while the file grows. The temporary
    // stream closes at the end of the statement, so the extra bytes are on disk before the load
    // begins.
    std::ofstream(image.sourcePath, std::ios::app) << "appended after the scan";

    RecordingLog log;
    auto detail = load(image, log);
    ASSERT_FALSE(detail);
    EXPECT_EQ(message(detail.error()), QStringLiteral("This RAW file or focus region cannot be rendered safely."));
    // The actual size is logged before the comparison fails, and the focus metadata and the cache
    // are not reached.
    EXPECT_EQ(
        log.appEvents(),
        (std::vector<std::string>{"source_validation/begin", "source_validation/info", "source_validation/failed"}));
    EXPECT_EQ(log.find("source_validation", "failed")->details().at("message"),
              "Source identity differs from the catalogue; re-scan before rendering.");
    EXPECT_EQ(workerLaunches(), 0);
    EXPECT_TRUE(rawCacheFiles().empty());
}

TEST_F(RAWFocusDetailTest, ARAWFileChangedDuringTheRenderCachesNothing)
{
    const ImageRecord image = dng("IMG_0007.dng");
    RecordingLog log;
    // By the launch event the first check has passed and the lookup has missed, so only the check
    // after the render can notice this change. The worker has run by then, which is why one launch
    // is counted and yet nothing is cached.
    log.onRecord = [&](const rawkit::RAWDiagnosticEvent &e) {
        if (e.component() == "renderer" && e.stage() == "launch" && e.outcome() == "begin")
            std::ofstream(image.sourcePath, std::ios::app) << "re-saved by another program";
    };
    auto detail = load(image, log);
    ASSERT_FALSE(detail);
    EXPECT_EQ(std::get<rawkit::RAWRenderError>(detail.error()).code(), rawkit::RAWRenderError::Code::invalidRequest);
    EXPECT_EQ(log.appEvents().back(), "source_revalidation/begin");
    EXPECT_EQ(workerLaunches(), 1);
    EXPECT_TRUE(rawCacheFiles().empty());
}

// A photograph whose file went after the scan, before anything was read or
// while the worker ran, fails in the photographer's words, named by its file;
// the log keeps what the system answered.
TEST_F(RAWFocusDetailTest, ARAWFileDeletedOrMovedAfterTheScanIsToldAsGone)
{
    struct Case {
        const char *name;
        std::string relative;
        // What is moved away, and on which renderer event (none: before).
        std::string movedAway;
        std::optional<std::string> during;
        int launches;
    };
    // The last number is how many launches the case adds. In the third case the file goes when the
    // launch begins; the worker is still started, so one launch is counted although the load
    // fails.
    const Case cases[] = {
        {"deleted", "IMG_0020.dng", "IMG_0020.dng", std::nullopt, 0},
        {"its folder renamed", "roll/IMG_0021.dng", "roll", std::nullopt, 0},
        {"deleted while rendered", "IMG_0022.dng", "IMG_0022.dng", "launch", 1},
    };
    int launched = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ImageRecord image = dng(c.relative);
        // Renaming the folder leaves the photograph's path without its parent, which the system
        // also answers with ENOENT, so all three cases share one expected code.
        const auto moveAway = [&] { fs::rename(shoot.path(c.movedAway), shoot.path(c.movedAway + ".elsewhere")); };
        RecordingLog log;
        if (c.during)
            log.onRecord = [&](const rawkit::RAWDiagnosticEvent &e) {
                if (e.component() == "renderer" && e.stage() == *c.during && e.outcome() == "begin")
                    moveAway();
            };
        else
            moveAway();
        auto detail = load(image, log);
        ASSERT_FALSE(detail);
        ASSERT_TRUE(std::holds_alternative<OriginalGoneError>(detail.error())) << message(detail.error()).toStdString();
        EXPECT_EQ(message(detail.error()),
                  QString::fromStdString(image.filename)
                      + QStringLiteral(" is no longer in the shoot folder: its original was moved or deleted. "
                                       "Quillmere keeps its preview and rating; scan the shoot again once you have "
                                       "found it or let it go."));
        EXPECT_EQ(errorDomainAndCode(detail.error()), (std::pair<std::string, std::int64_t>{"POSIX", ENOENT}));
        ASSERT_TRUE(log.finishedWith);
        EXPECT_EQ(*log.finishedWith, detail.error());
        // Launches add up over the cases in one fixture: 0, 0, then 1.
        launched += c.launches;
        EXPECT_EQ(workerLaunches(), launched);
    }
    EXPECT_TRUE(rawCacheFiles().empty());
}

// The photograph's folder is exchanged for a link to a look-alike's as the
// renderer takes its input, after every check and before the worker starts,
// and put back once the worker has ended: the worker read the shoot's file,
// the one opened through the held root, never the look-alike.
TEST_F(RAWFocusDetailTest, TheWorkerReadsTheShootsFileWhenItsFolderIsExchangedBeforeItStarts)
{
    // The two files share a name but not a shape: 120 by 80 in the shoot, 80 by 120 in the decoy.
    // The native size in the result thus tells which one the worker read.
    testing::DNGOptions landscape;
    landscape.width = 120;
    landscape.height = 80;
    const ImageRecord image = dng("day/IMG_0011.dng", landscape);
    testing::TempDir decoy("quillmere-decoy");
    testing::DNGOptions portrait;
    portrait.width = 80;
    portrait.height = 120;
    ASSERT_TRUE(testing::writeDNGFile(decoy / "IMG_0011.dng", portrait));
    const fs::path folder = shoot.path("day");
    const fs::path moved = shoot.path("day-moved");
    bool exchanged = false;
    RecordingLog log;
    log.onRecord = [&](const rawkit::RAWDiagnosticEvent &e) {
        if (e.component() == "renderer" && e.stage() == "input" && e.outcome() == "begin") {
            fs::rename(folder, moved);
            fs::create_directory_symlink(decoy.path(), folder);
            // Keeps the restoring branch from running before the exchange, and lets the test
            // assert that the exchange took place; otherwise a renamed event would let the test
            // pass without trying anything.
            exchanged = true;
        } else if (exchanged && e.component() == "renderer" && e.stage() == "termination") {
            // Removes the link itself and not the folder it leads to, which frees the name for the
            // real folder. It has to be back before the second check looks at the photograph
            // again.
            fs::remove(folder);
            fs::rename(moved, folder);
        }
    };
    auto detail = load(image, log);
    ASSERT_TRUE(exchanged);
    ASSERT_TRUE(detail) << message(detail.error()).toStdString();
    EXPECT_EQ(detail->crop.metadata().nativeWidth(), 120) << "the shoot's landscape file";
    EXPECT_EQ(detail->crop.metadata().nativeHeight(), 80);
}

// Only the stored row is changed to "missing"; the load is given the old record, which still looks
// available. The cache therefore hits, and the refusal comes from the second check, which reads
// the catalogue anew.
TEST_F(RAWFocusDetailTest, ACatalogueRowThatNoLongerDescribesTheFileRefusesTheCachedPixels)
{
    const ImageRecord image = dng("IMG_0008.dng");
    RecordingLog log;
    ASSERT_TRUE(load(image, log));
    ImageRecord rescanned = image;
    rescanned.status = "missing";
    shoot.write([&](CatalogueConnection &db) { return RecordStore::update(db, rescanned); });

    RecordingLog again;
    auto detail = load(image, again);
    ASSERT_FALSE(detail);
    EXPECT_EQ(std::get<rawkit::RAWRenderError>(detail.error()).code(), rawkit::RAWRenderError::Code::invalidRequest);
    EXPECT_TRUE(again.find("cache_lookup", "hit"));
    EXPECT_EQ(again.appEvents().back(), "source_revalidation/begin");
}

TEST_F(RAWFocusDetailTest, AnotherCropEdgeOrOrientationIsAnotherFile)
{
    testing::DNGOptions options;
    options.orientation = 1;
    ImageRecord image = dng("IMG_0009.dng", options);
    RecordingLog log;
    ASSERT_TRUE(load(image, log, 48));
    ASSERT_TRUE(load(image, log, 32));
    // Changed in memory and in the catalogue alike, because the check after the render compares
    // with the stored row and would refuse a record that disagrees with it.
    image.orientation = 6;
    shoot.write([&](CatalogueConnection &db) { return RecordStore::update(db, image); });
    auto turned = load(image, log, 32);
    ASSERT_TRUE(turned);
    EXPECT_FALSE(turned->cached);
    EXPECT_EQ(turned->crop.metadata().orientation(), 6);
    // Three different keys, three renders: edge 48, edge 32, and edge 32 turned. Had the edge or
    // the orientation been left out of the key, a later load would have been a hit with the wrong
    // crop.
    EXPECT_EQ(workerLaunches(), 3);
    const std::vector<fs::path> expected = {cacheFile(image, 48), cacheFile(image, 32), cacheFile(image, 32, 6)};
    auto files = rawCacheFiles();
    // A directory iterator gives its entries in no set order, so both lists are sorted before they
    // are compared.
    std::sort(files.begin(), files.end());
    auto sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(files, sorted);
}

TEST_F(RAWFocusDetailTest, ARegionGivenInDisplayOrientationIsRenderedInTheStoredFrame)
{
    testing::DNGOptions options;
    options.width = 128;
    options.height = 96;
    ImageRecord image = dng("IMG_0010.dng", options);
    image.orientation = 6;
    shoot.write([&](CatalogueConnection &db) { return RecordStore::update(db, image); });

    RecordingLog log;
    // Orientation 6 means the stored frame is turned 90 degrees clockwise for display. So the
    // stored x is the upright y, 0, the stored y is 1 - (0.5 + 0.25) = 0.25, and width and height
    // change places.
    auto detail = load(image, log, 32, QRectF(0.5, 0.0, 0.25, 0.25));
    ASSERT_TRUE(detail) << message(detail.error()).toStdString();
    EXPECT_TRUE(detail->crop.metadata().hasAF());
    const auto request = std::find_if(log.events.begin(), log.events.end(), [](const auto &e) {
        return e.component() == "renderer" && e.stage() == "request";
    });
    ASSERT_NE(request, log.events.end());
    // Upright (0.5, 0, 0.25, 0.25) under orientation 6 is (0, 0.25, 0.25, 0.25) as stored.
    EXPECT_EQ(request->details().at("region"), "0.0,0.25,0.25,0.25");

    RecordingLog refused;
    // The region's right edge would lie at 0.95 + 0.1 = 1.05, beyond the picture. It is refused
    // and not clipped, and the launch count stays at the one from the first load.
    auto outside = load(image, refused, 32, QRectF(0.95, 0.0, 0.1, 0.1));
    ASSERT_FALSE(outside);
    EXPECT_EQ(std::get<rawkit::RAWRenderError>(outside.error()).code(), rawkit::RAWRenderError::Code::invalidRequest);
    EXPECT_EQ(workerLaunches(), 1);
}

// Closing the gate stops work already admitted as well as new work: the running render ends as a
// cancellation, not as a failure of the worker, and the focus count returns to 0.
TEST_F(RAWFocusDetailTest, ADrainWhileTheWorkerRunsCancelsTheRenderAndCachesNothing)
{
    const ImageRecord image = dng("IMG_0011.dng");
    RecordingLog log;
    log.onRecord = [&](const rawkit::RAWDiagnosticEvent &e) {
        if (e.component() == "renderer" && e.stage() == "launch" && e.outcome() == "begin")
            gate.stopAdmitting(WorkKind::focus); // what closing the project does first
    };
    auto detail = load(image, log);
    ASSERT_FALSE(detail);
    EXPECT_TRUE(isCancellation(detail.error()));
    ASSERT_TRUE(log.finishedWith);
    EXPECT_TRUE(isCancellation(*log.finishedWith));
    EXPECT_TRUE(rawCacheFiles().empty());
    EXPECT_EQ(gate.count(WorkKind::focus), 0);

    // Refused outright while draining: the log is neither started nor finished.
    RecordingLog refused;
    auto later = load(image, refused);
    ASSERT_FALSE(later);
    EXPECT_TRUE(isCancellation(later.error()));
    EXPECT_EQ(refused.starts, 0);
    EXPECT_EQ(refused.finishes, 0);
    EXPECT_EQ(workerLaunches(), 1);
}

// A closed log silences the events but does not stop the work: the crop is still rendered and
// cached.
TEST_F(RAWFocusDetailTest, AFinishedLogReceivesNothingAndTheOperationStillCompletes)
{
    const ImageRecord image = dng("IMG_0012.dng");
    RecordingLog log;
    log.finishOnStart = true;
    auto detail = load(image, log);
    ASSERT_TRUE(detail);
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(rawCacheFiles().size(), 1u);
}

// Fixes the key's text to the letter: a different spelling of the same values would no longer
// match. The thirteen are version, project, image, path, size, time, hash, orientation, edge and
// the four numbers of the region.
TEST(RAWFocusCacheKey, TheDocumentIsTheCompactArrayOfThirteenTexts)
{
    RAWFocusCache::Key key;
    key.cacheVersion = "libraw-0.21.1-focus-v1-srgb-ahd";
    key.projectId = "P";
    key.imageID = "abc";
    key.relativePath = "day 1/\"A\"\\IMG.dng";
    key.identity.size = 1234;
    key.identity.modifiedAt = FileTime(std::chrono::seconds(1'700'000'000));
    key.identity.hashShort = QStringLiteral("0123456789abcdef0123456789abcdef");
    key.orientation = 6;
    key.cropEdge = 1536;
    // The slash in the path is escaped as well as the quote and the backslash. Integers are
    // written as texts, whole seconds still end in ".0", and an absent region is written as four
    // zeros.
    EXPECT_EQ(RAWFocusCache::keyDocument(key),
              R"(["libraw-0.21.1-focus-v1-srgb-ahd","P","abc","day 1\/\"A\"\\IMG.dng","1234","1700000000.0",)"
              R"("0123456789abcdef0123456789abcdef","6","1536","0.0","0.0","0.0","0.0"])");
    key.region = rawkit::RAWRect{0.25, 0.5, 0.125, 1};
    // A quarter of a second has an exact binary form, so the text ends in .25 with no rounding
    // digits.
    key.identity.modifiedAt = FileTime(std::chrono::nanoseconds(1'700'000'000'250'000'000));
    const std::string document = RAWFocusCache::keyDocument(key);
    EXPECT_NE(document.find(R"("1700000000.25")"), std::string::npos) << document;
    EXPECT_NE(document.find(R"("0.25","0.5","0.125","1.0"])"), std::string::npos) << document;
    // Large values take the exponent form and get no ".0" added, while whole numbers in plain form
    // do; 0.1 shows that the short form is used and not the full binary expansion.
    EXPECT_EQ(RAWFocusCache::doubleText(1e20), "1e+20");
    EXPECT_EQ(RAWFocusCache::doubleText(0.1), "0.1");
    EXPECT_EQ(RAWFocusCache::doubleText(-3), "-3.0");
}

} // namespace
} // namespace quillmere

#endif
