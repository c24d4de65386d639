/*
 * Runs the whole preview service over small shoots made on disk and checks what is left behind:
 * tier files, catalogue rows, log lines and the progress the host was given. A test writes
 * photographs into a PreviewShoot, catalogues them, runs the service and then compares.
 * Cataloguing comes after writing, because the service refuses a source that has changed since.
 * Further tests steer a run from the host's publish hook or through pause and cancel, or call the
 * tier writer directly. The RAW renderer is passed in, so it can be real, counted or one that must
 * not be reached.
 */
#include "PreviewShoot.h"

#include "fixtures/Fixtures.h"
#include "fixtures/SmallDisk.h"
#include "fixtures/TIFFWriter.h"
#include "imaging/JPEGFiles.h"

#include <QImageReader>
#include <QSettings>

#include <atomic>
#include <set>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

// Gives the size stored in the file's header, without decoding the picture and without applying
// any orientation tag. The sizes expected of tier files are therefore those of upright pixels. An
// unreadable file gives an invalid size, which equals none of the expected ones.
QSize fileSize(const std::filesystem::path &file)
{
    QImageReader reader(QString::fromStdString(file.string()));
    return reader.size();
}

std::filesystem::file_time_type mtime(const std::filesystem::path &file)
{
    return std::filesystem::last_write_time(file);
}

// Wraps the RAW renderer as the function the service takes. The lambda shares ownership of the
// renderer, so it lives as long as the service keeps the function. The optional counter goes up
// before rendering starts, so failed renders count too; it is atomic so that the count holds on
// whichever thread it runs.
RAWPreviewRender workerRender(std::shared_ptr<rawkit::RAWRenderer> renderer,
                              std::shared_ptr<std::atomic_int> calls = {})
{
    return
        [renderer, calls](const std::filesystem::path &source, int descriptor, int edge, std::optional<int> orientation,
                          const CancelToken &token, const PreviewRAWFallback::LogCallback &log) {
            if (calls)
                ++*calls;
            return PreviewRAWFallback::render(*renderer, source, descriptor, edge, orientation, token, log);
        };
}

// The worker is a separate executable, expected in the folder that binDir() names.
std::shared_ptr<rawkit::RAWRenderer> realWorker()
{
    return std::make_shared<rawkit::RAWRenderer>(binDir() / "QuillmereRAWWorker");
}

// A RAW renderer that must not be reached.
RAWPreviewRender unreachableRender(std::shared_ptr<std::atomic_int> calls)
{
    // Answers with an error instead of stopping the test, and counts the call. A test using it has
    // to check that the count stayed 0.
    return [calls](const std::filesystem::path &, int, int, std::optional<int>, const CancelToken &,
                   const PreviewRAWFallback::LogCallback &)
               -> std::expected<PreviewRAWFallback::Output, rawkit::RAWRenderError> {
        ++*calls;
        return std::unexpected(rawkit::RAWRenderError::unavailable());
    };
}

// Points the user's settings at a temporary folder before any test reads or writes them, so a run
// neither depends on the machine's own settings nor changes them. Sleep prevention is switched off
// here; the test about keeping awake turns it on itself.
struct PreviewRunTest : ::testing::Test {
    TempDir settingsDir{"quillmere-settings"};
    void SetUp() override
    {
        coreApplication();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(settingsDir.path()));
        QSettings().setValue(PreviewService::preventSleepKey, false);
    }
};

} // namespace

TEST_F(PreviewRunTest, JPEGShootMakesEveryTierThenASecondRunHasNothingToDo)
{
    PreviewShoot shoot;
    shoot.jpeg("day1/a.jpg", 800, 600);
    shoot.jpeg("day1/b.JPG", 600, 800);
    shoot.jpeg("day2/My.Shot (1).jpeg", 1000, 500, 6);
    shoot.setProject([](ProjectRecord &p) { p.previewNativeLongEdge = 1; }); // JPEGs never get a native tier
    for (const char *rel : {"day1/a.jpg", "day1/b.JPG", "day2/My.Shot (1).jpeg"})
        shoot.catalogue(rel);

    PreviewService service;
    shoot.run(service);
    const PreviewProgress &p = shoot.host.progress;
    EXPECT_FALSE(service.isRunning());
    EXPECT_FALSE(p.isRunning);
    EXPECT_EQ(p.total, 3);
    EXPECT_EQ(p.done, 3);
    EXPECT_EQ(p.failed, 0);
    EXPECT_EQ(p.message, "Preview generation complete.");
    EXPECT_FALSE(p.error);
    EXPECT_TRUE(p.canContinue);
    EXPECT_FALSE(p.wasCancelled);
    // The host is told to clear its clean-up state once for an accepted start. The test of refused
    // starts expects 0.
    EXPECT_EQ(shoot.host.cleanupClears, 1);

    // The shoot's tier edges here are 400 and 200. The longer side is brought to the edge and the
    // other follows: 800×600 becomes 400×300 and 200×150, and the upright 600×800 becomes 300×400.
    EXPECT_EQ(fileSize(shoot.tierFile("full", "day1/a.jpg")), QSize(400, 300));
    EXPECT_EQ(fileSize(shoot.tierFile("compare", "day1/a.jpg")), QSize(200, 150));
    EXPECT_EQ(fileSize(shoot.tierFile("full", "day1/b.JPG")), QSize(300, 400));
    // Stored on its side; turned upright by its orientation.
    EXPECT_EQ(fileSize(shoot.tierFile("full", "day2/My.Shot (1).jpeg")), QSize(400, 200));
    // Characters other than the dot are replaced one for one: the space and the opening bracket
    // each become an underscore, as does the closing bracket, while the dot inside the name stays.
    EXPECT_NE(shoot.tierFile("full", "day2/My.Shot (1).jpeg").filename().string().find("_My.Shot__1_.jpg"),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(shoot.root / ".Quillmere/previews/native"));

    auto preview = shoot.previewRow("day1/a.jpg");
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->fullStatus, "ready");
    EXPECT_EQ(preview->compareStatus, "ready");
    // No native tier is made for a JPEG, so its column stays pending, and that does not keep the
    // photograph from being preview_ready.
    EXPECT_EQ(preview->nativeStatus, "pending");
    EXPECT_EQ(preview->focusStatus, "pending");
    EXPECT_EQ(preview->fullPreviewPath, shoot.tierFile("full", "day1/a.jpg").string());
    EXPECT_TRUE(preview->fullGeneratedAt);
    EXPECT_FALSE(preview->errorMessage);
    auto image = shoot.imageRow("day1/a.jpg");
    EXPECT_EQ(image->status, "preview_ready");
    // The image row holds the size of the original, not that of a tier.
    EXPECT_EQ(image->width, 800);
    EXPECT_EQ(image->height, 600);

    EXPECT_EQ(shoot.log("run_started").size(), 1u);
    EXPECT_EQ(shoot.log("run_started")[0]["message"].toString(), "quality=88; native_enabled=true");
    EXPECT_EQ(shoot.log("image_started").size(), 3u);
    auto opened = shoot.log("source_opened", "day1/a.jpg");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["sourceKind"].toString(), "jpeg_original");
    EXPECT_EQ(opened[0]["message"].toString(), QString::fromUtf8("Decoded preview: 400×300 pixels."));
    EXPECT_EQ(opened[0]["width"].toInt(), 800);
    auto completed = shoot.log("image_completed", "day1/a.jpg");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0]["fullResult"].toString(), "ready");
    // A tier the photograph does not get is reported as unchanged, and its edge is left out of the
    // line.
    EXPECT_EQ(completed[0]["nativeResult"].toString(), "unchanged");
    EXPECT_FALSE(completed[0].contains("nativeEdge"));
    auto ended = shoot.log("run_completed");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["done"].toInt(), 3);
    EXPECT_EQ(ended[0]["message"].toString(), "Preview generation complete.");
    EXPECT_TRUE(ended[0].contains("elapsedSeconds"));

    // A second run finds everything usable and touches nothing.
    const auto before = mtime(shoot.tierFile("full", "day1/a.jpg"));
    const auto firstLog = shoot.host.progress.diagnosticLogPath;
    shoot.run(service);
    EXPECT_NE(shoot.host.progress.diagnosticLogPath, firstLog);
    EXPECT_EQ(shoot.host.progress.total, 0);
    EXPECT_EQ(shoot.host.progress.message, "All requested previews are already up to date.");
    EXPECT_TRUE(shoot.host.progress.canContinue);
    EXPECT_EQ(mtime(shoot.tierFile("full", "day1/a.jpg")), before);
    // log() gives the lines of the latest run only. With nothing to do these are the start and the
    // end of the run, with no line for a photograph.
    ASSERT_EQ(shoot.log().size(), 2u);
    EXPECT_EQ(shoot.log()[1]["event"].toString(), "run_completed");
    EXPECT_EQ(shoot.log()[1]["done"].toInt(), 0);
    EXPECT_FALSE(shoot.log()[1].contains("elapsedSeconds"));
    // No stage files are left anywhere.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(shoot.root / ".Quillmere/previews"))
        EXPECT_EQ(entry.path().filename().string().find(".stage"), std::string::npos) << entry.path();
}

TEST_F(PreviewRunTest, PhotographsOfOtherSizesInOneRunGiveTheTiersOfRunsOfTheirOwn)
{
    // Big, small, big on its side, at tier sizes whose pictures and tiers
    // are all big enough to be made in memory a photograph before held.
    // Native previews on (JPEGs never get them) keep the run to one
    // photograph at a time, in the order of their names, so that each takes
    // the memory the one before gave up.
    struct Photo {
        const char *name;
        int width, height;
        TestJPEG::Pattern pattern;
    };
    // With edges of 3840 and 1920, a.jpg gives a screen tier of 3840×2880, b.jpg keeps its
    // 2000×1500 because tiers are not enlarged, and c.jpg gives 2560×3840. Each photograph thus
    // needs a different amount of memory from the one before it, and leftovers in reused memory
    // would show as differing bytes.
    const Photo photos[] = {{"a.jpg", 4000, 3000, TestJPEG::Pattern::photographic},
                            {"b.jpg", 2000, 1500, TestJPEG::Pattern::detailed},
                            {"c.jpg", 3000, 4500, TestJPEG::Pattern::photographic}};
    const auto bigTiers = [](ProjectRecord &p) {
        p.previewFullLongEdge = 3840;
        p.previewCompareLongEdge = 1920;
        p.previewNativeLongEdge = 1;
    };
    // Reads the bytes of both tier files. Comparing bytes catches a few stray pixels that a
    // comparison of sizes would miss.
    const auto tiers = [](const PreviewShoot &shoot, const std::string &name) {
        return std::pair{readFile(shoot.tierFile("full", name)), readFile(shoot.tierFile("compare", name))};
    };

    PreviewShoot together;
    together.setProject(bigTiers);
    for (const Photo &photo : photos) {
        TestJPEG spec;
        spec.width = photo.width;
        spec.height = photo.height;
        spec.pattern = photo.pattern;
        together.files.jpeg(photo.name, spec);
        together.catalogue(photo.name);
    }
    PreviewService service;
    together.run(service);
    ASSERT_EQ(together.host.progress.done, 3);

    for (const Photo &photo : photos) {
        SCOPED_TRACE(photo.name);
        PreviewShoot alone;
        alone.setProject(bigTiers);
        // The source is copied byte for byte from the first shoot, so a difference in the tiers
        // can only come from the run.
        alone.bytes(photo.name, readFile(together.path(photo.name)));
        alone.catalogue(photo.name);
        alone.run(service);
        ASSERT_EQ(alone.host.progress.done, 1);
        const auto [full, compare] = tiers(together, photo.name);
        const auto [fullAlone, compareAlone] = tiers(alone, photo.name);
        // Two empty reads would compare as equal, so empty contents are ruled out first.
        ASSERT_FALSE(full.empty() || compare.empty());
        // Compared with == inside EXPECT_TRUE so that a failure does not print whole JPEG files.
        EXPECT_TRUE(full == fullAlone) << "screen tier";
        EXPECT_TRUE(compare == compareAlone) << "compare tier";
    }
}

TEST_F(PreviewRunTest, EveryTierFilePutInPlaceIsForgottenByTheImageCache)
{
    PreviewShoot shoot;
    shoot.jpeg("a.jpg", 800, 600);
    shoot.jpeg("b.jpg", 600, 800);
    shoot.catalogue("a.jpg");
    shoot.catalogue("b.jpg");
    PreviewService service;
    shoot.run(service);
    // The list is sorted on both sides, so the order in which photographs and tiers are finished
    // does not matter. Two photographs with two tiers each give four paths, and a path told twice
    // would fail the comparison.
    std::vector<std::string> told = shoot.host.invalidatedPaths();
    std::sort(told.begin(), told.end());
    std::vector<std::string> rows;
    for (const char *relative : {"a.jpg", "b.jpg"}) {
        auto preview = shoot.previewRow(relative);
        ASSERT_TRUE(preview);
        rows.push_back(*preview->fullPreviewPath);
        rows.push_back(*preview->comparePreviewPath);
    }
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(told, rows);

    // Nothing is replaced by a run with nothing to do.
    shoot.run(service);
    // The host's list keeps growing from run to run, so a count still at 4 means the second run
    // added nothing.
    EXPECT_EQ(shoot.host.invalidatedPaths().size(), 4u);
}

TEST_F(PreviewRunTest, RAWShootWithEmbeddedPreviewsNeverRendersAndRecordsItsSource)
{
    PreviewShoot shoot;
    // A TIFF-based RAW file whose JPEG is found by walking its directories.
    {
        TestJPEG big;
        big.width = 800;
        big.height = 600;
        const std::string jpeg = makeJPEG(big);
        TIFFWriter tiff;
        // A directory refers to its data by file offset, so the JPEG is appended first, then the
        // directory describing it, and last the main directory that points to that one.
        const auto at = tiff.append(jpeg);
        const auto previewIFD = tiff.addIFD(TIFFWriter::jpegEntries(at, std::uint32_t(jpeg.size())));
        // The main directory claims 6000×4000 pixels (tags 256 and 257), upright (274), with the
        // preview's directory as a sub-directory (330). No RAW pixels are stored, so the embedded
        // JPEG is the only picture to be had.
        tiff.setFirstIFD(tiff.addIFD({{256, 4, {6000}}, {257, 4, {4000}}, {274, 3, {1}}, {330, 4, {previewIFD}}}));
        std::filesystem::create_directories(shoot.path("raw"));
        tiff.write(shoot.path("raw/walk.nef"));
    }
    // A DNG whose preview IFD names its JPEG both as a strip and as an
    // interchange-format range.
    DNGOptions withPreview;
    withPreview.embedJpegPreview = true;
    withPreview.previewAsJPEGInterchange = true;
    withPreview.previewWidth = 640;
    withPreview.previewHeight = 480;
    shoot.dng("raw/strip.dng", withPreview);
    shoot.catalogue("raw/walk.nef");
    shoot.catalogue("raw/strip.dng");

    auto calls = std::make_shared<std::atomic_int>(0);
    PreviewService service(unreachableRender(calls));
    shoot.run(service);
    // Both embedded JPEGs, 800×600 and 640×480, are larger than the 400 edge of the screen tier,
    // so neither file needs rendering.
    EXPECT_EQ(*calls, 0);
    EXPECT_EQ(shoot.host.progress.done, 2)
        << (shoot.host.progress.error ? shoot.host.progress.error->toStdString() : "");
    EXPECT_EQ(fileSize(shoot.tierFile("full", "raw/walk.nef")), QSize(400, 300));
    EXPECT_EQ(fileSize(shoot.tierFile("full", "raw/strip.dng")), QSize(400, 300));
    auto walked = shoot.log("source_opened", "raw/walk.nef");
    ASSERT_EQ(walked.size(), 1u);
    // Only the start of the kind is checked here. The next test pins down the exact kind for a
    // JPEG that just the directory walk can find.
    EXPECT_TRUE(walked[0]["sourceKind"].toString().startsWith("raw"))
        << walked[0]["sourceKind"].toString().toStdString();

    EXPECT_EQ(shoot.log("image_started", "raw/walk.nef")[0]["sourceKind"].toString(), "raw");
    EXPECT_TRUE(shoot.log("raw_preview_started").empty());
    EXPECT_EQ(shoot.imageRow("raw/strip.dng")->status, "preview_ready");
}

TEST_F(PreviewRunTest, AJPEGOnlyTheTIFFWalkFindsIsLoggedAsEmbedded)
{
    PreviewShoot shoot;
    // The JPEG sits in the fifth directory of the chain, further than the
    // image library's own reading goes.
    TestJPEG big;
    big.width = 800;
    big.height = 600;
    const std::string jpeg = makeJPEG(big);
    TIFFWriter tiff(false);
    const auto at = tiff.append(jpeg);
    // The chain is written from its end, since each directory stores the offset of the one after
    // it. The JPEG's directory comes first, three small ones are put before it and the main one
    // before those, which makes the JPEG's the fifth to be read.
    std::uint32_t next = tiff.addIFD(TIFFWriter::jpegEntries(at, std::uint32_t(jpeg.size())));
    for (int i = 0; i < 3; ++i)
        next = tiff.addIFD({{254, 4, {1}}}, next);
    tiff.setFirstIFD(tiff.addIFD({{256, 4, {6000}}, {257, 4, {4000}}}, next));
    std::filesystem::create_directories(shoot.path("raw"));
    tiff.write(shoot.path("raw/odd.pef"));
    shoot.catalogue("raw/odd.pef");
    auto calls = std::make_shared<std::atomic_int>(0);
    PreviewService service(unreachableRender(calls));
    shoot.run(service);
    ASSERT_EQ(shoot.host.progress.done, 1);
    EXPECT_EQ(*calls, 0);
    EXPECT_EQ(fileSize(shoot.tierFile("full", "raw/odd.pef")), QSize(400, 300));
    const QString kind = shoot.log("source_opened", "raw/odd.pef")[0]["sourceKind"].toString();
    EXPECT_EQ(kind, "raw_embedded_jpeg");
}

TEST_F(PreviewRunTest, RAWShootWithoutPreviewsRendersThroughTheWorker)
{
    PreviewShoot shoot;
    DNGOptions plain;
    plain.width = 120;
    plain.height = 80;
    // Orientation 6 means the stored picture must be turned by a quarter: 120×80 in the file,
    // 80×120 upright.
    plain.orientation = 6;
    shoot.dng("raw/plain.dng", plain);
    shoot.catalogue("raw/plain.dng");
    shoot.setProject([](ProjectRecord &p) { p.previewNativeLongEdge = 1; });

    auto calls = std::make_shared<std::atomic_int>(0);
    PreviewService service(workerRender(realWorker(), calls));
    shoot.run(service);
    ASSERT_EQ(shoot.host.progress.done, 1)
        << (shoot.host.progress.error ? shoot.host.progress.error->toStdString() : "") << " "
        << shoot.host.progress.failureDetails.size();
    // One render serves all three tiers; a count of 3 would mean a render for each.
    EXPECT_EQ(*calls, 1);
    // Upright (portrait) and never enlarged, in all three tiers.
    EXPECT_EQ(fileSize(shoot.tierFile("full", "raw/plain.dng")), QSize(80, 120));
    EXPECT_EQ(fileSize(shoot.tierFile("compare", "raw/plain.dng")), QSize(80, 120));
    EXPECT_EQ(fileSize(shoot.tierFile("native", "raw/plain.dng")), QSize(80, 120));
    auto preview = shoot.previewRow("raw/plain.dng");
    // Unlike a JPEG, a RAW photograph does get the native tier once the project switches it on.
    EXPECT_EQ(preview->nativeStatus, "ready");
    auto image = shoot.imageRow("raw/plain.dng");
    EXPECT_EQ(image->status, "preview_ready");
    // The row keeps the stored frame of 120×80 together with its orientation, although the tier
    // files are already turned. Size and orientation in the row belong to the original and have to
    // be read together.
    EXPECT_EQ(image->width, 120) << "stored frame";
    EXPECT_EQ(image->height, 80);
    EXPECT_EQ(image->orientation, 6);

    // The embedded JPEG and the system decoder are tried before the worker. Their failure is
    // logged once for the photograph and does not count as a failed photograph, since the render
    // that follows succeeds.
    EXPECT_EQ(shoot.log("source_decode_failed", "raw/plain.dng").size(), 1u);
    EXPECT_EQ(shoot.log("source_decode_failed")[0]["message"].toString(),
              "Neither the embedded JPEG nor the system RAW decoder could provide a usable preview.");
    auto started = shoot.log("raw_preview_started");
    ASSERT_EQ(started.size(), 1u);
    // The native tier follows the size the file reports, at least 1,024.
    EXPECT_EQ(started[0]["fullEdge"].toInt(), 1'024);
    auto stages = shoot.log("raw_preview_stage");
    ASSERT_FALSE(stages.empty());
    for (const auto &line : stages) {
        EXPECT_EQ(line["sourceKind"].toString(), "libraw");
        EXPECT_EQ(line["relativePath"].toString(), "raw/plain.dng");
        EXPECT_TRUE(line["message"].toString().contains(": "));
    }
    EXPECT_EQ(shoot.log("source_opened")[0]["sourceKind"].toString(), "libraw");
    EXPECT_EQ(shoot.log("image_completed")[0]["nativeResult"].toString(), "ready");
    // The start line shows the native setting as the project holds it, 1, whereas the render line
    // above shows the edge worked out from it, 1,024.
    EXPECT_EQ(shoot.log("image_started")[0]["nativeEdge"].toInt(), 1);
}

TEST_F(PreviewRunTest, RAWPlusJPEGPairsUseTheCompanionFirst)
{
    PreviewShoot shoot;
    shoot.dng("pair/IMG_1.dng");
    // The companion's 800 pixels exceed the screen edge of 400, so it is used without reading a
    // picture from the RAW file.
    shoot.jpeg("pair/IMG_1.jpg", 800, 600);
    // A companion too small for the screen tier: the RAW file is tried next.
    shoot.dng("pair/IMG_2.dng");
    shoot.jpeg("pair/IMG_2.jpg", 120, 90);
    // A companion that is gone: no line for it, straight to the RAW file.
    shoot.dng("pair/IMG_3.dng");
    shoot.catalogue("pair/IMG_1.dng", std::string("pair/IMG_1.jpg"));
    shoot.catalogue("pair/IMG_2.dng", std::string("pair/IMG_2.jpg"));
    shoot.catalogue("pair/IMG_3.dng", std::string("pair/IMG_3.jpg"));

    auto calls = std::make_shared<std::atomic_int>(0);
    PreviewService service(workerRender(realWorker(), calls));
    shoot.run(service);
    EXPECT_EQ(shoot.host.progress.done, 3);
    // IMG_1 is settled by its companion. IMG_2 and IMG_3 take one render each, which makes 2.
    EXPECT_EQ(*calls, 2);
    EXPECT_EQ(shoot.log("image_started", "pair/IMG_1.dng")[0]["sourceKind"].toString(), "jpeg_companion_preferred");
    EXPECT_EQ(shoot.log("source_opened", "pair/IMG_1.dng")[0]["sourceKind"].toString(), "jpeg_companion");
    EXPECT_TRUE(shoot.log("raw_preview_started", "pair/IMG_1.dng").empty());
    EXPECT_EQ(fileSize(shoot.tierFile("full", "pair/IMG_1.dng")), QSize(400, 300));

    // IMG_2: the 120x90 companion beats the 96x64 render on area and is kept.
    EXPECT_EQ(shoot.log("raw_preview_started", "pair/IMG_2.dng").size(), 1u);
    // The areas compared are 120 × 90 = 10,800 and 96 × 64 = 6,144 pixels. A render is therefore
    // no guarantee that the RAW picture is used: the larger of the two wins, and the tier keeps
    // the companion's 120×90 without enlarging it.
    EXPECT_EQ(shoot.log("source_opened", "pair/IMG_2.dng")[0]["sourceKind"].toString(), "jpeg_companion");
    EXPECT_EQ(fileSize(shoot.tierFile("full", "pair/IMG_2.dng")), QSize(120, 90));

    // The single failure line belongs to the RAW file's own embedded picture, as its kind
    // raw_fallback shows.
    EXPECT_TRUE(shoot.log("source_decode_failed", "pair/IMG_3.dng").size() == 1);
    EXPECT_EQ(shoot.log("source_decode_failed", "pair/IMG_3.dng")[0]["sourceKind"].toString(), "raw_fallback");
    EXPECT_EQ(shoot.log("source_opened", "pair/IMG_3.dng")[0]["sourceKind"].toString(), "libraw");
}

TEST_F(PreviewRunTest, APairWhoseCompanionHasNoEXIFTakesCaptureTimeAndCameraFromTheRAWFile)
{
    PreviewShoot shoot;
    // A real camera's RAW file (its pixels stripped) beside a JPEG with no
    // EXIF at all; the companion is large enough, so the RAW file is never
    // decoded.
    shoot.bytes("pair/DSC_1.nef", readFile(testdataDir() / "camera" / "Nikon.nef"));
    shoot.jpeg("pair/DSC_1.jpg", 800, 600);
    // A companion with its own capture time keeps it.
    shoot.bytes("pair/DSC_2.nef", readFile(testdataDir() / "camera" / "Nikon.nef"));
    TestJPEG dated;
    dated.width = 800;
    dated.height = 600;
    // This is the only EXIF field the second companion has, so its camera model has to come from
    // somewhere else.
    dated.exif = {{"Exif.Photo.DateTimeOriginal", "2020:01:02 03:04:05"}};
    shoot.files.jpeg("pair/DSC_2.jpg", dated);
    shoot.catalogue("pair/DSC_1.nef", std::string("pair/DSC_1.jpg"));
    shoot.catalogue("pair/DSC_2.nef", std::string("pair/DSC_2.jpg"));

    PreviewService service;
    shoot.run(service);
    EXPECT_EQ(shoot.host.progress.done, 2);
    EXPECT_EQ(shoot.log("source_opened", "pair/DSC_1.nef")[0]["sourceKind"].toString(), "jpeg_companion");

    const auto first = shoot.imageRow("pair/DSC_1.nef");
    // Asserted before use, because reading an empty capture time below would be undefined.
    ASSERT_TRUE(first && first->captureTime);
    EXPECT_EQ(formatDatabaseTimestamp(*first->captureTime), "2004-06-09 16:02:35.000");
    EXPECT_EQ(first->cameraMake, "NIKON CORPORATION");
    EXPECT_EQ(first->cameraModel, "NIKON D70");
    EXPECT_EQ(first->width, 800) << "the picture's size stays the companion's";

    const auto second = shoot.imageRow("pair/DSC_2.nef");
    ASSERT_TRUE(second && second->captureTime);
    EXPECT_EQ(formatDatabaseTimestamp(*second->captureTime), "2020-01-02 03:04:05.000");
    // The two sources are merged field by field: the time is the companion's own 2020 one, the
    // camera that of the RAW file. A companion that has some EXIF does not shut the RAW file out.
    EXPECT_EQ(second->cameraModel, "NIKON D70") << "facts the companion lacks still come from the RAW file";
}

TEST_F(PreviewRunTest, DamagedInputsFailOneByOneWithTheirMessages)
{
    PreviewShoot shoot;
    shoot.jpeg("ok.jpg", 640, 480);
    shoot.jpeg("full.jpg", 640, 480);
    // full.jpg serves only as the source of the truncated copy. It is not catalogued, so it does
    // not appear in any count.
    writeTruncatedCopy(shoot.path("full.jpg"), shoot.path("truncated.jpg"), 500);
    // A valid picture under the wrong name: the .jpg suffix leads it down the JPEG path, where its
    // content is refused with the same message as a damaged JPEG.
    shoot.bytes("png.jpg", makePNG(40, 30, true));
    shoot.bytes("garbage.nef", std::string(4096, 'x'));
    shoot.jpeg("changed.jpg", 64, 48);
    shoot.jpeg("gone.jpg", 64, 48);
    for (const char *rel : {"ok.jpg", "truncated.jpg", "png.jpg", "garbage.nef", "changed.jpg"})
        shoot.catalogue(rel);
    shoot.catalogue("gone.jpg", std::nullopt, "missing");
    shoot.jpeg("changed.jpg", 64, 49); // different since the scan
    const std::string truncatedBytes = readFile(shoot.path("truncated.jpg"));

    PreviewService service; // no RAW renderer in this edition
    shoot.run(service);
    const PreviewProgress &p = shoot.host.progress;
    // Six photographs are catalogued, but gone.jpg is marked missing and left out of the plan,
    // which leaves 5: one done and four failed.
    EXPECT_EQ(p.total, 5);
    EXPECT_EQ(p.done, 1);
    EXPECT_EQ(p.failed, 4);
    // One failed photograph does not end the run. The failures are summed up in the error, which
    // takes the place of the completion message, and canContinue stays true because one photograph
    // has its previews.
    EXPECT_EQ(p.error, "4 images could not be processed. The failed items can be retried.");
    EXPECT_FALSE(p.message);
    EXPECT_TRUE(p.canContinue);
    ASSERT_EQ(p.failureDetails.size(), 4u);

    const QString damagedJPEG = "The JPEG is damaged, unreadable, or exceeds the supported image size. The original "
                                "has not been changed.";
    // Keyed by path, because the order in which photographs fail is not part of what is promised.
    std::map<QString, QString> messages;
    for (const auto &detail : p.failureDetails)
        messages[detail.relativePath] = detail.message;
    EXPECT_EQ(messages["truncated.jpg"], damagedJPEG);
    EXPECT_EQ(messages["png.jpg"], damagedJPEG);
    EXPECT_EQ(messages["garbage.nef"],
              "No usable embedded JPEG or decoded image was found. This RAW format may "
              "require additional decoder support.");
    EXPECT_EQ(messages["changed.jpg"],
              "The source file is outside the project, unsafe, or has changed since scanning.");

    EXPECT_EQ(readFile(shoot.path("truncated.jpg")), truncatedBytes) << "originals are never changed";
    EXPECT_EQ(shoot.imageRow("truncated.jpg")->status, "failed");
    EXPECT_EQ(shoot.imageRow("truncated.jpg")->errorMessage, damagedJPEG.toStdString());
    EXPECT_EQ(shoot.previewRow("truncated.jpg")->fullStatus, "failed");
    EXPECT_EQ(shoot.previewRow("changed.jpg")->compareStatus, "failed");
    // A missing photograph is not touched by the run: it keeps its status and gets no preview row.
    EXPECT_EQ(shoot.imageRow("gone.jpg")->status, "missing");
    EXPECT_FALSE(shoot.previewRow("gone.jpg"));

    auto failedLines = shoot.log("image_failed");
    ASSERT_EQ(failedLines.size(), 3u) << "the changed source writes no line";
    EXPECT_EQ(shoot.log("image_failed", "truncated.jpg")[0]["sourceKind"].toString(), "jpeg_original");
    EXPECT_EQ(shoot.log("image_failed", "garbage.nef")[0]["sourceKind"].toString(), "raw");
    EXPECT_EQ(shoot.log("source_decode_failed", "truncated.jpg")[0]["message"].toString(),
              "The original JPEG could not be decoded safely.");
    // The changed source is turned down before its start line is written, which is why four
    // failures leave only three image_failed lines.
    EXPECT_TRUE(shoot.log("image_started", "changed.jpg").empty());
    EXPECT_EQ(shoot.log("run_completed")[0]["failed"].toInt(), 4);
    EXPECT_EQ(shoot.log("run_completed")[0]["message"].toString(), p.error);

    // The failed ones are tried again; the good one is left alone.
    shoot.run(service);
    EXPECT_EQ(shoot.host.progress.total, 4);
}

TEST_F(PreviewRunTest, StatusWritesTheCatalogueRefusesAreLoggedAndTheRunGoesOn)
{
    PreviewShoot shoot;
    shoot.jpeg("ok.jpg", 640, 480);
    shoot.jpeg("full.jpg", 640, 480);
    writeTruncatedCopy(shoot.path("full.jpg"), shoot.path("truncated.jpg"), 500);
    shoot.jpeg("changed.jpg", 64, 48);
    for (const char *rel : {"ok.jpg", "truncated.jpg", "changed.jpg"})
        shoot.catalogue(rel);
    shoot.jpeg("changed.jpg", 64, 49); // different since the scan
    // Kept to show later that the refused updates left the row as it was.
    const std::string before = shoot.imageRow("truncated.jpg")->status;
    // The catalogue refuses to mark a photograph queued or failed; the final
    // status of a good one still goes in.
    shoot.write([](CatalogueConnection &db) {
        // RAISE(ABORT) makes SQLite undo the statement that fired the trigger and return the given
        // text as its error. That text is what the log lines are searched for below. An update to
        // preview_ready does not match the condition and goes through.
        return db.execute("CREATE TRIGGER refuse_status BEFORE UPDATE ON images WHEN NEW.status IN ('preview_queued', "
                          "'failed') BEGIN SELECT RAISE(ABORT, 'injected catalogue failure'); END");
    });

    PreviewService service;
    shoot.run(service);
    const PreviewProgress &p = shoot.host.progress;
    EXPECT_EQ(p.total, 3);
    EXPECT_EQ(p.done, 1);
    EXPECT_EQ(p.failed, 2);
    std::map<QString, QString> messages;
    for (const auto &detail : p.failureDetails)
        messages[detail.relativePath] = detail.message;
    // The photograph's own problem is what is reported to the user; the catalogue's refusal goes
    // to the log and does not replace it.
    EXPECT_EQ(messages["truncated.jpg"],
              "The JPEG is damaged, unreadable, or exceeds the supported image size. The "
              "original has not been changed.");
    EXPECT_EQ(messages["changed.jpg"],
              "The source file is outside the project, unsafe, or has changed since scanning.");
    EXPECT_EQ(shoot.imageRow("ok.jpg")->status, "preview_ready");
    EXPECT_EQ(shoot.imageRow("truncated.jpg")->status, before) << "the refused write changed nothing";
    EXPECT_EQ(shoot.log("image_failed", "truncated.jpg").size(), 1u);

    // Collects which kinds of write were refused for one photograph, taking the text before the
    // first colon of each message. As a set drops repeats, the total is checked separately at the
    // end.
    const auto refusals = [&](const std::string &relative) {
        std::set<QString> out;
        for (const QJsonObject &line : shoot.log("status_write_failed", relative)) {
            EXPECT_EQ(line["filename"].toString(), QString::fromStdString(relative));
            const QString message = line["message"].toString();
            EXPECT_TRUE(message.contains("injected catalogue failure")) << message.toStdString();
            out.insert(message.section(QLatin1Char(':'), 0, 0));
        }
        return out;
    };
    const QString queued = "Could not mark the photograph queued";
    const QString failure = "Could not save the failure status";
    EXPECT_EQ(refusals("ok.jpg"), std::set<QString>{queued});
    EXPECT_EQ(refusals("truncated.jpg"), (std::set<QString>{queued, failure}));
    EXPECT_EQ(refusals("changed.jpg"), std::set<QString>{failure}) << "it ended before being queued";
    // One line for ok.jpg, two for truncated.jpg and one for changed.jpg make 4, so no refusal is
    // logged twice.
    EXPECT_EQ(shoot.log("status_write_failed").size(), 4u);
}

TEST_F(PreviewRunTest, TruncatedPreviewsAreRepairedAndLinkedOnesRefused)
{
    PreviewShoot shoot;
    shoot.jpeg("a.jpg", 640, 480);
    shoot.jpeg("b.jpg", 640, 480);
    shoot.catalogue("a.jpg");
    shoot.catalogue("b.jpg");
    PreviewService service;
    shoot.run(service);
    ASSERT_EQ(shoot.host.progress.done, 2);

    // a: its screen file loses its end. b: its compare file becomes a link.
    const auto aFull = shoot.tierFile("full", "a.jpg");
    // The cut copy is made elsewhere and then renamed over the tier file, so the file keeps its
    // catalogued name while its end is missing. The catalogue row still says ready, and the second
    // run has to look at the file to notice.
    writeTruncatedCopy(aFull, shoot.dir / "cut.jpg", 300);
    std::filesystem::rename(shoot.dir / "cut.jpg", aFull);
    TempDir outside;
    const auto bCompare = shoot.tierFile("compare", "b.jpg");
    // The link leads to the very JPEG that was there before. Its content is sound, so the link
    // itself is the only reason for the refusal.
    std::filesystem::rename(bCompare, outside / "elsewhere.jpg");
    std::filesystem::create_symlink(outside / "elsewhere.jpg", bCompare);
    const std::string outsideBytes = readFile(outside / "elsewhere.jpg");
    const auto bFullTime = mtime(shoot.tierFile("full", "b.jpg"));

    shoot.run(service);
    // Both photographs are planned again, each because of one tier only.
    EXPECT_EQ(shoot.host.progress.total, 2);
    EXPECT_TRUE(JPEGFiles::verifyJPEG(aFull)) << "repaired";
    EXPECT_EQ(shoot.previewRow("a.jpg")->fullStatus, "ready");
    EXPECT_EQ(shoot.log("image_completed", "a.jpg")[0]["fullResult"].toString(), "ready");
    // Only the tier that needs it is made again; the sound compare file is left alone and reported
    // as unchanged.
    EXPECT_EQ(shoot.log("image_completed", "a.jpg")[0]["compareResult"].toString(), "unchanged");

    ASSERT_EQ(shoot.host.progress.failureDetails.size(), 1u);
    EXPECT_TRUE(shoot.host.progress.failureDetails[0].message.startsWith(
        "Could not create a safe preview destination: Refused "))
        << shoot.host.progress.failureDetails[0].message.toStdString();
    // The refusal neither removes the link nor writes through it, so the link and the file outside
    // both stay as they were.
    EXPECT_TRUE(std::filesystem::is_symlink(bCompare));
    EXPECT_EQ(readFile(outside / "elsewhere.jpg"), outsideBytes);
    EXPECT_EQ(mtime(shoot.tierFile("full", "b.jpg")), bFullTime);
    EXPECT_EQ(shoot.previewRow("b.jpg")->compareStatus, "failed");
    EXPECT_EQ(shoot.previewRow("b.jpg")->fullStatus, "ready") << "a tier not needed keeps its columns";
}

TEST_F(PreviewRunTest, ALinkedTierFolderRefusesEveryWrite)
{
    PreviewShoot shoot;
    shoot.jpeg("a.jpg", 640, 480);
    shoot.jpeg("b.jpg", 640, 480);
    shoot.catalogue("a.jpg");
    shoot.catalogue("b.jpg");
    TempDir outside;
    // remove() deletes a folder only when it is empty, which holds because no run has made
    // previews yet.
    std::filesystem::remove(shoot.root / ".Quillmere/previews/full");
    std::filesystem::create_directory_symlink(outside.path(), shoot.root / ".Quillmere/previews/full");

    PreviewService service;
    shoot.run(service);
    EXPECT_EQ(shoot.host.progress.failed, 2);
    for (const auto &detail : shoot.host.progress.failureDetails)
        EXPECT_TRUE(detail.message.startsWith("Could not create a safe preview destination: Refused "))
            << detail.message.toStdString();
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
    // The compare folder is an ordinary one, yet nothing is written there either: one refused
    // destination stops the photograph before any of its tiers is made.
    EXPECT_TRUE(std::filesystem::is_empty(shoot.root / ".Quillmere/previews/compare"));
}

TEST_F(PreviewRunTest, WriteTierRefusesLinksAndNeverLeavesStageFiles)
{
    PreviewShoot shoot;
    const ShootRoot root = ShootRoot::open(shoot.root).value();
    CancelToken token;
    QImage picture(800, 600, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    const auto folder = shoot.root / ".Quillmere/previews/full";
    const auto destination = folder / "0123_a.jpg";
    // One list collects the messages of all calls in this test. Successful and cancelled calls
    // must add nothing, so the counts checked further down depend on the calls before them.
    QStringList messages;
    // The first argument says whether the tier is needed. If it is not, the call succeeds and
    // writes nothing.
    EXPECT_TRUE(
        PreviewTierFiles::writeTier(false, picture, 400, destination, folder, root, 88, "screen", token, messages));
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_TRUE(
        PreviewTierFiles::writeTier(true, picture, 400, destination, folder, root, 88, "screen", token, messages));
    // The longer side of 800 is brought to 400, so 600 becomes 300. The next call, with an edge of
    // 300, gives 300×225.
    EXPECT_EQ(fileSize(destination), QSize(400, 300));
    // Over an existing file: replaced in place.
    EXPECT_TRUE(
        PreviewTierFiles::writeTier(true, picture, 300, destination, folder, root, 88, "screen", token, messages));
    EXPECT_EQ(fileSize(destination), QSize(300, 225));
    EXPECT_TRUE(messages.isEmpty());

    // Cancelled: no file, no message, the old file untouched.
    token.cancel();
    // Cancelling returns false as a failure does, but adds no message. A caller has to ask the
    // token to tell the two apart.
    EXPECT_FALSE(
        PreviewTierFiles::writeTier(true, picture, 200, destination, folder, root, 88, "screen", token, messages));
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_EQ(fileSize(destination), QSize(300, 225));
    // The calls below use the same token and would stop at once if it stayed cancelled.
    token.reset();

    // A link where the tier folder should be.
    TempDir outside;
    const auto compare = shoot.root / ".Quillmere/previews/compare";
    std::filesystem::remove(compare);
    std::filesystem::create_directory_symlink(outside.path(), compare);
    EXPECT_FALSE(PreviewTierFiles::writeTier(true, picture, 200, compare / "x.jpg", compare, root, 84, "comparison",
                                             token, messages));
    ASSERT_EQ(messages.size(), 1);
    // The label passed to the call is what appears in the message, here comparison for the compare
    // tier.
    EXPECT_EQ(messages[0], "The generated comparison preview path was unsafe.");
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));

    // An empty picture cannot be resized.
    EXPECT_FALSE(
        PreviewTierFiles::writeTier(true, QImage(), 200, destination, folder, root, 88, "native", token, messages));
    EXPECT_EQ(messages.last(), "Could not resize the native preview.");
    // Quality 1, the lowest the compare tier is ever written at, still verifies.
    EXPECT_TRUE(PreviewTierFiles::writeTier(true, picture, 100, folder / "q1.jpg", folder, root, 1, "comparison", token,
                                            messages));
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().front() == '.', false) << entry.path();
    // A stage file's name is a dot, the destination's name, another dot and a further part; the
    // first 12 characters are compared. The leading dot is what the loop above relies on to spot
    // leftovers.
    EXPECT_EQ(PreviewTierFiles::stageFilePath(destination).filename().string().substr(0, 12), ".0123_a.jpg.");
}

// A tier that finds the disk full fails with the photograph's name, never the
// hidden stage file's, and leaves neither a stage file nor a change to the
// preview already there.
TEST_F(PreviewRunTest, ATierThatFindsTheDiskFullNamesItsPhotographAndLeavesNoStageFile)
{
    SmallDisk disk(16 << 20);
    // Not every machine can provide the small disk. The test is then skipped with the reason given
    // instead of failing.
    if (!disk.available())
        GTEST_SKIP() << disk.why();
    // The shoot lies on the small disk, so filling that disk hits the folder the tiers are written
    // to.
    PreviewShoot shoot(PreviewShoot::Layout::inShoot, disk.path());
    const ShootRoot root = ShootRoot::open(shoot.root).value();
    CancelToken token;
    QImage picture(800, 600, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    const auto folder = shoot.root / ".Quillmere/previews/full";
    const auto destination = folder / "0123_IMG_0001.jpg";
    QStringList messages;
    // Written while there is room, this preview is the one that the failed writes below must leave
    // intact.
    ASSERT_TRUE(PreviewTierFiles::writeTier(true, picture, 300, destination, folder, root, 88, "screen", token,
                                            messages, "IMG_0001.CR2"));
    const std::string before = readFile(destination);

    ASSERT_TRUE(disk.fill());
    EXPECT_FALSE(PreviewTierFiles::writeTier(true, picture, 400, destination, folder, root, 88, "screen", token,
                                             messages, "IMG_0001.CR2"));
    // Without a photograph's name, the preview's own.
    EXPECT_FALSE(
        PreviewTierFiles::writeTier(true, picture, 400, destination, folder, root, 88, "screen", token, messages));
    // Joining the list checks three things at once: that there are exactly two messages, their
    // order, and that neither contains the hidden stage file's name.
    EXPECT_EQ(messages.join('\n').toStdString(),
              "Could not write the screen preview: Failed to write the preview of IMG_0001.CR2: finalize failed\n"
              "Could not write the screen preview: Failed to write the preview of 0123_IMG_0001.jpg: finalize failed");
    // The new picture goes into a stage file first and takes the destination's name only when
    // complete, so a write that fails half-way cannot damage the old preview.
    EXPECT_EQ(readFile(destination), before);
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

// The disk fills up while one photograph is worked on, so that neither its
// tiers nor its outcome can be stored, and has room again by the next one:
// the run does not end with the first still marked as being worked on. It is
// set back as an interrupted photograph is, for the next run to make.
TEST_F(PreviewRunTest, APhotographWhoseOutcomeCouldNotBeStoredIsNotLeftProcessing)
{
    SmallDisk disk(32 << 20);
    if (!disk.available())
        GTEST_SKIP() << disk.why();
    PreviewShoot shoot(PreviewShoot::Layout::inShoot, disk.path());
    DNGOptions plain;
    plain.width = 120;
    plain.height = 80;
    for (const char *name : {"a.dng", "b.dng"}) {
        shoot.dng(name, plain);
        shoot.catalogue(name);
    }
    // With the native tier the photographs are worked on one at a time.
    shoot.setProject([](ProjectRecord &p) { p.previewNativeLongEdge = 1; });
    auto renders = std::make_shared<std::atomic_int>(0);
    const RAWPreviewRender real = workerRender(realWorker(), renders);
    // The renderer serves as a hook in the middle of a photograph. The counter is raised inside
    // the real render, so it still reads 0 during the first call, which fills the disk, and 1
    // during the second, which frees it before rendering. The disk is captured by reference and
    // must outlive the service; it is declared earlier, so it does.
    PreviewService service([&disk, renders, real](const std::filesystem::path &source, int descriptor, int edge,
                                                  std::optional<int> orientation, const CancelToken &token,
                                                  const PreviewRAWFallback::LogCallback &log) {
        if (*renders == 0)
            EXPECT_TRUE(disk.fill());
        else
            disk.release();
        return real(source, descriptor, edge, orientation, token, log);
    });
    shoot.run(service);

    ASSERT_EQ(*renders, 2);
    EXPECT_EQ(shoot.host.progress.done, 1);
    EXPECT_EQ(shoot.host.progress.failed, 1);
    ASSERT_EQ(shoot.host.progress.failureDetails.size(), 1u);
    const PreviewFailureDetail &failure = shoot.host.progress.failureDetails[0];
    // What is reported is that the status could not be saved. The reason appended after it is
    // SQLite's own text for a full disk.
    EXPECT_TRUE(failure.message.startsWith("Could not save preview status: ")) << failure.message.toStdString();
    EXPECT_TRUE(failure.message.contains("database or disk is full")) << failure.message.toStdString();
    // Which photograph came first is read from the failure and not assumed; the other one must
    // then be the finished one.
    const std::string failed = failure.relativePath.toStdString();
    const std::string made = failed == "a.dng" ? "b.dng" : "a.dng";

    const auto left = shoot.previewRow(failed);
    ASSERT_TRUE(left);
    // All three tiers go back to pending, not failed: the photograph was not at fault, and a row
    // left as processing would claim work that nobody is doing.
    EXPECT_EQ(left->fullStatus, "pending");
    EXPECT_EQ(left->compareStatus, "pending");
    EXPECT_EQ(left->nativeStatus, "pending");
    EXPECT_EQ(shoot.imageRow(failed)->status, "metadata_ready") << "back to its status when the run was planned";
    EXPECT_EQ(shoot.previewRow(made)->fullStatus, "ready");
    EXPECT_EQ(shoot.imageRow(made)->status, "preview_ready");

    // The next run makes it.
    shoot.run(service);
    EXPECT_EQ(shoot.host.progress.done, 1);
    EXPECT_EQ(shoot.previewRow(failed)->fullStatus, "ready");
}

TEST_F(PreviewRunTest, CancelKeepsFinishedWorkAndTheNextRunFinishesTheRest)
{
    PreviewShoot shoot;
    constexpr int count = 10;
    for (int i = 0; i < count; ++i) {
        const std::string rel = "p" + std::to_string(i) + ".jpg";
        shoot.jpeg(rel, 1600, 1200);
        shoot.catalogue(rel);
    }
    PreviewService service;
    // The publish hook is the way into a run under way. It cancels as soon as a running record
    // shows two photographs done, which leaves finished and unfinished ones side by side.
    shoot.host.onPublish = [&service](const PreviewProgress &p) {
        if (p.isRunning && p.done >= 2)
            service.cancel();
    };
    shoot.run(service);
    // Left in place, the hook would cancel the second run as well.
    shoot.host.onPublish = nullptr;
    // A copy, since the host's record is overwritten by the next run and the counts of the first
    // are still needed then.
    const PreviewProgress first = shoot.host.progress;
    EXPECT_TRUE(first.wasCancelled);
    EXPECT_FALSE(first.message);
    EXPECT_FALSE(first.error);
    EXPECT_GE(first.done, 2);
    EXPECT_LT(first.done, count);
    auto cancelled = shoot.log("run_cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0]["done"].toInt(), first.done);
    // Done and cancelled together may stay below 10, so only the upper limit is checked.
    EXPECT_LE(cancelled[0]["done"].toInt() + cancelled[0]["cancelled"].toInt(), count);

    int ready = 0;
    for (int i = 0; i < count; ++i) {
        // The row is checked for presence before use, as a photograph the cancelled run did not
        // get to may have no preview row.
        auto row = shoot.previewRow("p" + std::to_string(i) + ".jpg");
        if (row && row->fullStatus == "ready")
            ++ready;
        if (row) {
            EXPECT_NE(row->fullStatus, "processing");
            EXPECT_NE(shoot.imageRow("p" + std::to_string(i) + ".jpg")->status, "preview_queued");
        }
    }
    // The count shown to the user and the rows in the catalogue must agree: whatever was reported
    // as done has been stored.
    EXPECT_EQ(ready, first.done);

    shoot.run(service);
    // The next run plans only what is left. If 3 were done before the cancel, its total is 7.
    EXPECT_EQ(shoot.host.progress.total, count - first.done);
    EXPECT_EQ(shoot.host.progress.done, count - first.done);
    EXPECT_EQ(shoot.host.progress.message, "Preview generation complete.");
}

TEST_F(PreviewRunTest, PauseHoldsUnstartedItemsUntilResumed)
{
    PreviewShoot shoot;
    for (int i = 0; i < 6; ++i) {
        const std::string rel = "p" + std::to_string(i) + ".jpg";
        shoot.jpeg(rel, 800, 600);
        shoot.catalogue(rel);
    }
    PreviewService service;
    service.togglePause(); // no run: nothing
    EXPECT_FALSE(service.paused());
    // The call returns while the run is still ahead, so the pause below comes before any
    // photograph has been started.
    QFuture<void> ended = service.generatePreviews(shoot.project, shoot.root, shoot.database, shoot.host);
    service.togglePause();
    EXPECT_TRUE(service.paused());
    // Paused before any item started: once the pause holds the run, nothing
    // has been made, and nothing can be while it lasts.
    ASSERT_TRUE(waitUntil([&] { return service.pauseHasTakenHold(); }, 60'000));
    // Reports reach the host through the event loop. Delivering what is queued first makes sure
    // that a count of 0 is not just a report that has yet to arrive.
    deliverPostedEvents();
    EXPECT_EQ(shoot.host.progress.done, 0);
    EXPECT_FALSE(std::filesystem::exists(shoot.tierFile("full", "p0.jpg")));
    EXPECT_FALSE(shoot.host.progress.paused) << "the run never changes the record's paused flag";
    service.togglePause();
    EXPECT_FALSE(service.paused());
    PreviewShoot::wait(ended);
    EXPECT_EQ(shoot.host.progress.done, 6);

    // Pause then cancel: not paused any more, the run ends cancelled.
    shoot.setProject([](ProjectRecord &p) { p.previewFullLongEdge = 300; });
    for (int i = 0; i < 6; ++i)
        std::filesystem::remove(shoot.tierFile("full", "p" + std::to_string(i) + ".jpg"));
    ended = service.generatePreviews(shoot.project, shoot.root, shoot.database, shoot.host);
    service.togglePause();
    // Cancelling has to lift the pause as well. If the held items kept waiting, the future would
    // not finish and the wait below would not return.
    service.cancel();
    EXPECT_FALSE(service.paused());
    PreviewShoot::wait(ended);
    EXPECT_TRUE(shoot.host.progress.wasCancelled);
    service.cancelAndWait(); // with no run: returns at once
    EXPECT_FALSE(service.isRunning());
}

TEST_F(PreviewRunTest, StartConditionsRefuseSilently)
{
    PreviewShoot shoot;
    shoot.jpeg("a.jpg", 64, 48);
    shoot.catalogue("a.jpg");
    PreviewService service;
    CatalogueWorkTicket otherWork;
    // Builds a gate that takes a work ticket when switched on and drops it when switched off, by
    // assigning an empty ticket over it. The ticket lives outside the lambda because it must stay
    // held after the call returns. The count check proves that the gate really is closed or open.
    const auto holding = [&otherWork](WorkKind kind) {
        return [&otherWork, kind](TestHost &h, bool on) {
            otherWork = on ? h.gate.tryBegin(kind) : CatalogueWorkTicket{};
            ASSERT_EQ(h.gate.count(kind), on ? 1 : 0);
        };
    };
    // Optional capability work, and a run the state still publishes as
    // running, hold tickets of their kinds as the application state does.
    const std::vector<std::function<void(TestHost &, bool)>> gates = {
        [](TestHost &h, bool on) { h.gate.setClosing(on); },
        holding(WorkKind::catalogue),
        [](TestHost &h, bool on) { h.gate.setManagingStorage(on); },
        holding(WorkKind::optionalCapability),
        holding(WorkKind::previewRun),
    };
    for (std::size_t g = 0; g < gates.size(); ++g) {
        gates[g](shoot.host, true);
        // The host's publications are compared with the number before the start: a refused start
        // must not publish anything, not even a record saying so.
        const int before = shoot.host.publications;
        QFuture<void> ended = service.generatePreviews(shoot.project, shoot.root, shoot.database, shoot.host);
        // A refused start returns a future that has already finished, so a caller may wait on it
        // without hanging.
        EXPECT_TRUE(ended.isFinished()) << g;
        EXPECT_FALSE(service.isRunning()) << g;
        EXPECT_EQ(shoot.host.publications, before) << g;
        EXPECT_EQ(shoot.host.cleanupClears, 0) << g;
        // Opened again before the next one is closed, so that each cause is tested alone.
        gates[g](shoot.host, false);
    }
    // A second start while one runs changes nothing.
    QFuture<void> first = service.generatePreviews(shoot.project, shoot.root, shoot.database, shoot.host);
    // The operation ID can be read straight after the call, because an accepted start publishes
    // its record before returning. Copied here, it shows later that the second start did not
    // replace it.
    const QUuid running = *shoot.host.progress.operationID;
    QFuture<void> second = service.generatePreviews(shoot.project, shoot.root, shoot.database, shoot.host);
    EXPECT_TRUE(second.isFinished());
    EXPECT_EQ(shoot.host.progress.operationID, running);
    PreviewShoot::wait(first);
    EXPECT_EQ(shoot.host.progress.done, 1);
}

TEST_F(PreviewRunTest, EmptyPlansSayWhyAndSettingsAreClamped)
{
    PreviewShoot shoot;
    shoot.setProject([](ProjectRecord &p) {
        // Values outside the range are corrected in two ways. A tier edge of 0 or less falls back
        // to 3840 for the screen and 1920 for the compare tier; the quality is moved to the
        // nearest limit, 0 to 1 here and 150 to 100 below. A native edge below zero is logged as
        // it stands and counts as switched off.
        p.previewFullLongEdge = 0;
        p.previewCompareLongEdge = -3;
        p.previewQuality = 0;
        p.previewNativeLongEdge = -5;
    });
    PreviewService service;
    shoot.run(service);
    // No photograph is catalogued at all here. Further down there is one, but it is missing, and
    // the message changes from asking for a scan to asking for the source to be reconnected.
    EXPECT_EQ(shoot.host.progress.message,
              "No images are available. Scan the project folder before generating previews.");
    EXPECT_FALSE(shoot.host.progress.canContinue);
    auto started = shoot.log("run_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["fullEdge"].toInt(), 3840);
    EXPECT_EQ(started[0]["compareEdge"].toInt(), 1920);
    EXPECT_EQ(started[0]["nativeEdge"].toInt(), -5);
    EXPECT_EQ(started[0]["message"].toString(), "quality=1; native_enabled=false");
    EXPECT_EQ(shoot.log("run_completed")[0]["message"].toString(), shoot.host.progress.message);

    shoot.setProject([](ProjectRecord &p) {
        p.previewFullLongEdge = 20'000;
        p.previewQuality = 150;
    });
    shoot.jpeg("gone.jpg", 64, 48);
    shoot.catalogue("gone.jpg", std::nullopt, "missing");
    shoot.run(service);
    EXPECT_EQ(shoot.host.progress.message,
              "No source images are currently available. Reconnect the source and scan again.");
    // Edges that are too large are cut to 12,000 rather than replaced by the default.
    EXPECT_EQ(shoot.log("run_started")[0]["fullEdge"].toInt(), 12'000);
    EXPECT_EQ(shoot.log("run_started")[0]["message"].toString(), "quality=100; native_enabled=false");
}

TEST_F(PreviewRunTest, ALinkedLogsFolderRunsWithoutALogAndSaysSo)
{
    PreviewShoot shoot;
    shoot.jpeg("a.jpg", 64, 48);
    shoot.catalogue("a.jpg");
    TempDir outside;
    // The logs folder must still be empty for remove() to succeed, so this has to happen before
    // the first run.
    std::filesystem::remove(shoot.root / ".Quillmere/logs");
    std::filesystem::create_directory_symlink(outside.path(), shoot.root / ".Quillmere/logs");
    PreviewService service;
    shoot.run(service);
    // The log is an aid and not a condition: the photograph is still made, and the reason for the
    // missing log is passed on as a warning, separate from the error.
    EXPECT_EQ(shoot.host.progress.done, 1);
    EXPECT_FALSE(shoot.host.progress.diagnosticLogPath);
    ASSERT_TRUE(shoot.host.progress.diagnosticWarning);
    EXPECT_TRUE(shoot.host.progress.diagnosticWarning->startsWith("Preview diagnostics could not be saved: Refused "));
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

TEST_F(PreviewRunTest, KeepAwakeOnlyWhenAskedAndOnlyForTheRun)
{
    PreviewShoot shoot;
    shoot.jpeg("a.jpg", 64, 48);
    shoot.catalogue("a.jpg");
    // Shared by pointer because the backend's functions are handed to the service, while the test
    // goes on reading the same counters.
    struct Counts {
        int created = 0;
        int released = 0;
        bool heldDuringRun = false;
    };
    auto counts = std::make_shared<Counts>();
    PowerAssertion::Backend backend;
    // Stands in for the system's power interface. It hands out rising numbers from 1 as handles
    // and counts each request.
    backend.create = [counts](const QString &reason) -> std::optional<std::uint32_t> {
        EXPECT_EQ(reason, "Quillmere preview generation");
        return ++counts->created;
    };
    backend.release = [counts](std::uint32_t) { ++counts->released; };
    PreviewService service({}, backend);
    // Whether the assertion is held can only be seen from inside a run, so it is looked at while a
    // running record is being published.
    shoot.host.onPublish = [&](const PreviewProgress &p) {
        if (p.isRunning && service.powerAssertion().isActive())
            counts->heldDuringRun = true;
    };
    shoot.run(service);
    // The fixture has switched the setting off, so this full run must not ask the system for
    // anything.
    EXPECT_EQ(counts->created, 0);

    // The same service is used again, so the setting has to be read for each run and not once when
    // the service is made.
    QSettings().setValue(PreviewService::preventSleepKey, true);
    shoot.run(service); // nothing to do: still released at the end
    EXPECT_EQ(counts->created, 1);
    EXPECT_EQ(counts->released, 1);
    EXPECT_TRUE(counts->heldDuringRun);
    EXPECT_FALSE(service.powerAssertion().isActive());
}

TEST_F(PreviewRunTest, AReplacedProgressRecordIsLeftAlone)
{
    PreviewShoot shoot;
    for (int i = 0; i < 4; ++i) {
        const std::string rel = "p" + std::to_string(i) + ".jpg";
        shoot.jpeg(rel, 1200, 900);
        shoot.catalogue(rel);
    }
    PreviewService service;
    // Makes sure the record is replaced once only, as the hook is called for later publications
    // too.
    bool replaced = false;
    shoot.host.onPublish = [&](const PreviewProgress &p) {
        if (!replaced && p.isRunning && p.done >= 1) {
            replaced = true;
            // Queued so that the swap happens after the current publication has returned, and not
            // while the record is still in use further up the call stack.
            QMetaObject::invokeMethod(
                &service, [&] { shoot.host.progress = PreviewProgress{}; }, Qt::QueuedConnection);
        }
    };
    shoot.run(service);
    EXPECT_TRUE(replaced);
    // The new record has no operation ID, so it matches no run. The reports still to come and the
    // closing message are dropped instead of filling a record that belongs to something else.
    EXPECT_FALSE(shoot.host.progress.operationID);
    EXPECT_EQ(shoot.host.progress.done, 0);
    EXPECT_FALSE(shoot.host.progress.message);
    EXPECT_FALSE(service.isRunning());
}

TEST_F(PreviewRunTest, DestroyingTheServiceStopsItsRunWithoutHanging)
{
    PreviewShoot shoot;
    for (int i = 0; i < 6; ++i) {
        const std::string rel = "p" + std::to_string(i) + ".jpg";
        shoot.jpeg(rel, 1200, 900);
        shoot.catalogue(rel);
    }
    {
        // The inner scope ends with the run still going and paused. The destructor has to release
        // the held items and wait for the work to stop, or the test would hang here. The shoot is
        // declared outside because the run uses its host and files until then.
        PreviewService service;
        (void)service.generatePreviews(shoot.project, shoot.root, shoot.database, shoot.host);
        service.togglePause();
    }
    // Whatever was finished is recorded; nothing is left half-way.
    for (int i = 0; i < 6; ++i) {
        // How far the run came is left open, so a missing row is accepted; a row that still says
        // processing is not.
        auto row = shoot.previewRow("p" + std::to_string(i) + ".jpg");
        if (row)
            EXPECT_NE(row->fullStatus, "processing");
    }
}
