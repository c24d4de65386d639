/*
 * Checks the steps of a preview run one at a time: planning which photographs still need work,
 * recording outcomes in the catalogue, choosing and decoding a source picture, the RAW fallback,
 * the power assertion and the grouping query behind the storage estimate. The catalogue tests fill
 * a small shoot, call a step through the database writer and read the rows back. A work item is a
 * snapshot from plan time, and the recording steps check it against the current row, so the tests
 * change rows between calls and depend on that order. The decoding tests work on generated JPEG
 * and DNG files, with either a recording renderer or the real worker program behind the fallback.
 */
#include "PreviewShoot.h"

#include "catalogue/PreviewQueries.h"
#include "files/ShootRoot.h"
#include "fixtures/Fixtures.h"
#include "fixtures/ShrinkingFile.h"
#include "fixtures/TIFFWriter.h"
#include "imaging/JPEGFiles.h"
#include "previews/PreviewStorageEstimate.h"

using namespace quillmere;
using namespace quillmere::testing;

namespace {

// Members are initialised in declaration order, so the shoot must stay first: the three tier
// folders are derived from its root, and ShootRoot opens that same folder. value() throws if the
// folder cannot be opened, which fails the test before its body runs.
struct PlanFixture {
    PreviewShoot shoot;
    std::filesystem::path full = shoot.root / ".Quillmere/previews/full";
    std::filesystem::path compare = shoot.root / ".Quillmere/previews/compare";
    std::filesystem::path native = shoot.root / ".Quillmere/previews/native";
    ShootRoot root = ShootRoot::open(shoot.root).value();

    // Binds the planner to this shoot's database and tier folders, leaving the native setting and
    // the token for a test to vary. The default token is a temporary that lives until the call is
    // over, which is long enough because the plan is returned by value.
    std::expected<PreviewWorkPlan, PreviewPlan::PlanError> plan(bool nativeOn, const CancelToken &token = {})
    {
        return PreviewPlan::makeWorkPlan(*shoot.database, shoot.project.id, token, full, root, compare, nativeOn,
                                         native);
    }
    // The ASSERT returns from this helper alone. A failed save is reported, but the calling test
    // carries on with the row absent.
    void setPreview(const PreviewRecord &record)
    {
        auto saved =
            shoot.database->dbWriter().write([&](CatalogueConnection &db) { return RecordStore::save(db, record); });
        ASSERT_TRUE(saved);
    }
    // A valid JPEG in a tier folder.
    std::string tierJPEG(const std::filesystem::path &folder, const std::string &name)
    {
        TestJPEG spec;
        writeTestJPEG(folder / name, spec);
        return (folder / name).string();
    }
};

} // namespace

// Five photographs are catalogued and one is missing, which leaves four available sources.
// Photograph a has both tiers and, being a JPEG, needs no native one, so it drops out of the plan;
// b, c and d stay, each for a different defect.
TEST(PreviewWorkPlan, OnlyUsableFilesCountAsDone)
{
    PlanFixture f;
    f.shoot.jpeg("a.jpg", 64, 48);
    f.shoot.jpeg("b.JPEG", 64, 48);
    f.shoot.dng("c.dng");
    f.shoot.dng("d.dng");
    f.shoot.jpeg("e.jpg", 64, 48);
    const ImageRecord a = f.shoot.catalogue("a.jpg");
    const ImageRecord b = f.shoot.catalogue("b.JPEG");
    const ImageRecord c = f.shoot.catalogue("c.dng");
    const ImageRecord d = f.shoot.catalogue("d.dng");
    f.shoot.catalogue("e.jpg", std::nullopt, "missing");

    // a: both tiers ready and sound. b: screen ready, compare "processing".
    // c: screen ready but the file is a link; compare ready but truncated.
    // d: ready paths outside their folders.
    PreviewRecord pa{.imageID = a.id};
    // Both tiers get the same status in one chained assignment; the native status keeps its
    // default.
    pa.fullStatus = pa.compareStatus = "ready";
    pa.fullPreviewPath = f.tierJPEG(f.full, "a.jpg");
    pa.comparePreviewPath = f.tierJPEG(f.compare, "a.jpg");
    f.setPreview(pa);
    PreviewRecord pb{.imageID = b.id};
    pb.fullStatus = "ready";
    // The compare file written below is a sound JPEG, so the "processing" status is the one thing
    // that keeps this tier from counting as done.
    pb.compareStatus = "processing";
    pb.fullPreviewPath = f.tierJPEG(f.full, "b.jpg");
    pb.comparePreviewPath = f.tierJPEG(f.compare, "b.jpg");
    f.setPreview(pb);
    PreviewRecord pc{.imageID = c.id};
    pc.fullStatus = pc.compareStatus = "ready";
    // The link points to a valid JPEG in the same folder. Its target would pass every other test,
    // so being a link is what rules it out.
    std::filesystem::create_symlink(f.tierJPEG(f.full, "real.jpg"), f.full / "c.jpg");
    pc.fullPreviewPath = (f.full / "c.jpg").string();
    writeTruncatedCopy(f.tierJPEG(f.compare, "whole.jpg"), f.compare / "c.jpg", 100);
    pc.comparePreviewPath = (f.compare / "c.jpg").string();
    f.setPreview(pc);
    PreviewRecord pd{.imageID = d.id};
    pd.fullStatus = pd.compareStatus = "ready";
    // The file itself decodes; its place in the compare folder is what disqualifies it as a screen
    // preview.
    pd.fullPreviewPath = f.tierJPEG(f.compare, "d.jpg"); // the wrong tier's folder
    pd.comparePreviewPath = "";
    f.setPreview(pd);

    auto plan = f.plan(true);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->catalogueCount, 5);
    EXPECT_EQ(plan->availableSourceCount, 4);
    // Counts photographs with a usable screen preview, not tiers. Photograph a has two sound tiers
    // and b has one, which would make three if tiers were counted.
    EXPECT_EQ(plan->usablePreviewCount, 1 + 1) << "a and b";
    // Must be an ASSERT: the lines below index into the items, and a shorter plan would be read
    // out of bounds.
    ASSERT_EQ(plan->items.size(), 3u);
    EXPECT_EQ(plan->items[0].image.relativePath, "b.JPEG");
    EXPECT_FALSE(plan->items[0].needsFull);
    EXPECT_TRUE(plan->items[0].needsCompare);
    EXPECT_FALSE(plan->items[0].needsNative) << "JPEGs never get a native tier";
    EXPECT_EQ(plan->items[1].image.relativePath, "c.dng");
    EXPECT_TRUE(plan->items[1].needsFull && plan->items[1].needsCompare && plan->items[1].needsNative);
    EXPECT_EQ(plan->items[2].image.relativePath, "d.dng");
    EXPECT_TRUE(plan->items[2].needsFull && plan->items[2].needsCompare);

    // Turning native off shortens no list here. b still needs compare, and c still needs screen
    // and compare, so index 1 is c.dng again and only its native flag changes.
    auto withoutNative = f.plan(false);
    ASSERT_TRUE(withoutNative);
    EXPECT_FALSE(withoutNative->items[1].needsNative);

    CancelToken cancelled;
    cancelled.cancel();
    auto stopped = f.plan(true, cancelled);
    ASSERT_FALSE(stopped);
    // The planner's error can hold more than one type. std::get throws if it holds something other
    // than a processing error, and that also fails the test.
    EXPECT_EQ(std::get<PreviewProcessingError>(stopped.error()), PreviewProcessingError::cancelled);
}

// Queues a photograph, changes its row as a re-scan would, then tries each way of finishing the
// work with the old item. The save must be refused, and the reset and failure calls must succeed
// without touching either row.
TEST(PreviewCatalogueWrites, ChangedRowsAreLeftAlone)
{
    PreviewShoot shoot;
    shoot.jpeg("a.jpg", 64, 48);
    ImageRecord image = shoot.catalogue("a.jpg");
    // The flags are full, compare and native in that order. Native is off, so its status below
    // stays "pending" while full moves to "processing". The item keeps the image as it was before
    // the re-scan, old short hash included.
    PreviewWorkItem item{image, true, true, false};
    DatabaseWriter &writer = shoot.database->dbWriter();

    ASSERT_TRUE(writer.write([&](CatalogueConnection &db) { return PreviewTierFiles::markQueued(db, item); }));
    EXPECT_EQ(shoot.previewRow("a.jpg")->fullStatus, "processing");
    EXPECT_EQ(shoot.previewRow("a.jpg")->nativeStatus, "pending");
    EXPECT_EQ(shoot.imageRow("a.jpg")->status, "preview_queued");

    // A re-scan changes the short hash between planning and saving.
    ImageRecord rescanned = *shoot.imageRow("a.jpg");
    rescanned.hashShort = "ffffffffffffffffffffffffffffffff";
    ASSERT_TRUE(writer.write([&](CatalogueConnection &db) { return RecordStore::update(db, rescanned); }));
    // The snapshots are taken after the re-scan and before the three late calls, so any difference
    // at the end comes from those calls and not from the queueing or the new hash.
    const auto previewBefore = shoot.previewRow("a.jpg");
    const auto imageBefore = shoot.imageRow("a.jpg");
    CancelToken token;
    // The refusal is turned into a number because the writer's callback must return a database
    // error type, while saveOutcome reports a wider one. 0 means saved, 1 the expected source
    // change, 2 any other processing error.
    auto saved = writer.write([&](CatalogueConnection &db) -> std::expected<int, AppDatabaseError> {
        auto r =
            PreviewTierFiles::saveOutcome(db, token, item, shoot.project.id, {true, "/x"}, {true, "/y"}, {}, {}, {});
        if (r)
            return 0;
        return std::get<PreviewProcessingError>(r.error()) == PreviewProcessingError::sourceChanged ? 1 : 2;
    });
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, 1);
    // Both calls report success although the item no longer matches the row: a stale item is not
    // an error for them, just nothing to do. The preview row therefore still says "processing"
    // afterwards.
    ASSERT_TRUE(writer.write([&](CatalogueConnection &db) { return PreviewTierFiles::resetProcessing(db, item); }));
    ASSERT_TRUE(
        writer.write([&](CatalogueConnection &db) { return PreviewTierFiles::saveImageFailure(db, item, "x"); }));
    EXPECT_EQ(shoot.previewRow("a.jpg"), previewBefore);
    EXPECT_EQ(shoot.imageRow("a.jpg"), imageBefore);
}

// One RAW photograph goes through a full run with a failed native tier, a native-only retry that
// fails, a cancelled save and a reset. The stages build on each other's rows, so their order
// matters.
TEST(PreviewCatalogueWrites, OutcomesFailuresAndResets)
{
    PreviewShoot shoot;
    shoot.dng("r.dng");
    ImageRecord image = shoot.catalogue("r.dng");
    DatabaseWriter &writer = shoot.database->dbWriter();
    CancelToken token;

    // Screen and compare written, native failed: the image is still ready.
    PreviewWorkItem all{image, true, true, true};
    ASSERT_TRUE(writer.write([&](CatalogueConnection &db) { return PreviewTierFiles::markQueued(db, all); }));
    // The summary read while decoding travels with the outcome, and the save copies it to the
    // image row, as the width and camera checks below show.
    ImageMetadataSummary summary;
    summary.width = 6000;
    summary.cameraModel = QStringLiteral("Fixture Camera");
    // The save joins the messages with one space into a single text and stores the same text on
    // the preview row and on the image row.
    const QStringList messages{"Could not resize the native preview.", "Second sentence."};
    auto saved = writer.write([&](CatalogueConnection &db) -> std::expected<void, AppDatabaseError> {
        auto r = PreviewTierFiles::saveOutcome(db, token, all, shoot.project.id, {true, "/f.jpg"}, {true, "/c.jpg"},
                                               {false, "/n.jpg"}, messages, summary);
        // The particular database error has no meaning here. Any error makes the write fail, and
        // the ASSERT below then stops the test.
        if (!r)
            return std::unexpected(AppDatabaseError::reentrantAccess());
        return {};
    });
    ASSERT_TRUE(saved);
    auto preview = shoot.previewRow("r.dng");
    EXPECT_EQ(preview->fullStatus, "ready");
    EXPECT_EQ(preview->fullPreviewPath, "/f.jpg");
    EXPECT_EQ(preview->nativeStatus, "failed");
    // The outcome carried "/n.jpg", but a tier that was not written must leave no path behind, or
    // a reader could take it for a usable file.
    EXPECT_FALSE(preview->nativePreviewPath);
    EXPECT_EQ(preview->errorMessage, "Could not resize the native preview. Second sentence.");
    auto row = shoot.imageRow("r.dng");
    EXPECT_EQ(row->status, "preview_ready");
    EXPECT_EQ(row->errorMessage, preview->errorMessage);
    EXPECT_EQ(row->width, 6000);
    EXPECT_EQ(row->cameraModel, "Fixture Camera");

    // Only the native tier: the image keeps its status through queue and failure.
    PreviewWorkItem nativeOnly{*shoot.imageRow("r.dng"), false, false, true};
    ASSERT_TRUE(writer.write([&](CatalogueConnection &db) { return PreviewTierFiles::markQueued(db, nativeOnly); }));
    EXPECT_EQ(shoot.imageRow("r.dng")->status, "preview_ready");
    // A native failure adds its message but must not turn the image into a failed one: its screen
    // and compare previews are still good.
    ASSERT_TRUE(writer.write(
        [&](CatalogueConnection &db) { return PreviewTierFiles::saveImageFailure(db, nativeOnly, "Native broke."); }));
    EXPECT_EQ(shoot.imageRow("r.dng")->status, "preview_ready");
    EXPECT_EQ(shoot.imageRow("r.dng")->errorMessage, "Native broke.");
    EXPECT_EQ(shoot.previewRow("r.dng")->fullStatus, "ready");

    // Cancelled before recording: nothing written.
    token.cancel();
    // Read after the cancel and before the refused save, so the comparison below covers exactly
    // that save.
    const auto before = shoot.previewRow("r.dng");
    auto refused = writer.write([&](CatalogueConnection &db) -> std::expected<bool, AppDatabaseError> {
        auto r = PreviewTierFiles::saveOutcome(db, token, nativeOnly, shoot.project.id, {}, {}, {true, "/n"}, {}, {});
        // The order of the two conditions matters: the error may be read only once r is known to
        // hold one.
        return !r && std::get<PreviewProcessingError>(r.error()) == PreviewProcessingError::cancelled;
    });
    EXPECT_TRUE(refused && *refused);
    EXPECT_EQ(shoot.previewRow("r.dng"), before);

    // Reset: only "processing" tiers go back, the image to its plan-time status.
    PreviewWorkItem again{*shoot.imageRow("r.dng"), true, true, true};
    // The row says "preview_ready" at this point, so a different status in the item shows that the
    // reset restores the item's value and not the one the row had before queueing.
    again.image.status = "metadata_ready";
    ASSERT_TRUE(writer.write([&](CatalogueConnection &db) { return PreviewTierFiles::markQueued(db, again); }));
    // Stands for a run stopped halfway: all three tiers were queued, and compare is set to
    // finished before the reset.
    PreviewRecord mixed = *shoot.previewRow("r.dng");
    mixed.compareStatus = "ready";
    ASSERT_TRUE(writer.write([&](CatalogueConnection &db) { return RecordStore::update(db, mixed); }));
    ASSERT_TRUE(writer.write([&](CatalogueConnection &db) { return PreviewTierFiles::resetProcessing(db, again); }));
    EXPECT_EQ(shoot.previewRow("r.dng")->fullStatus, "pending");
    EXPECT_EQ(shoot.previewRow("r.dng")->compareStatus, "ready");
    EXPECT_EQ(shoot.imageRow("r.dng")->status, "metadata_ready");
}

// Covers the small decisions made before decoding: which files to try and in what order, how large
// the native tier may be, and how large a picture the item needs.
TEST(PreviewSourceDecoding, CandidatesAndEdges)
{
    using C = PreviewSourceDecoding::DecodeCandidate;
    // The two spellings name the same file. Paths are normalised before they are compared, so the
    // RAW file is listed once and not as its own companion.
    EXPECT_EQ(PreviewSourceDecoding::decodeCandidates(std::filesystem::path("/s/a/../a/R.dng"), "/s/a/R.dng", false),
              (std::vector<C>{{"/s/a/R.dng", "raw"}}));
    // A separate JPEG companion is tried first, with the RAW file kept as the fallback.
    EXPECT_EQ(PreviewSourceDecoding::decodeCandidates(std::filesystem::path("/s/R.jpg"), "/s/R.dng", false),
              (std::vector<C>{{"/s/R.jpg", "jpeg_companion"}, {"/s/R.dng", "raw_fallback"}}));
    EXPECT_EQ(PreviewSourceDecoding::decodeCandidates(std::nullopt, "/s/A.jpg", true),
              (std::vector<C>{{"/s/A.jpg", "jpeg_original"}}));

    ImageMetadataSummary summary;
    // A native setting of 1 means the long edge of the source. With no size recorded the upper
    // limit of 12,000 is used; once 6000 x 4000 is known the answer is 6,000. Other settings are
    // held between 1,024 and 12,000, whatever the source measures: 700 gives 1,024 and 20,000
    // gives 12,000.
    EXPECT_EQ(PreviewSourceSelection::nativeEdgeFor(summary, 1), 12'000);
    summary.width = 6000;
    summary.height = 4000;
    EXPECT_EQ(PreviewSourceSelection::nativeEdgeFor(summary, 1), 6'000);
    EXPECT_EQ(PreviewSourceSelection::nativeEdgeFor(summary, 700), 1'024);
    EXPECT_EQ(PreviewSourceSelection::nativeEdgeFor(summary, 20'000), 12'000);
    // Full and native are needed, compare is not. The edges 3840, 1920 and 1024 belong to full,
    // compare and native, so the answer is 3840; once full is dropped it is 1024, because the
    // unneeded 1920 must not count.
    PreviewWorkItem item{{}, true, false, true};
    EXPECT_EQ(PreviewSourceSelection::largestNeededEdge(item, 3840, 1920, 1024), 3840);
    item.needsFull = false;
    EXPECT_EQ(PreviewSourceSelection::largestNeededEdge(item, 3840, 1920, 1024), 1024);

    // Without a source, a RAW candidate takes the fallback's picture as it is.
    QImage fromFallback(50, 40, QImage::Format_RGB32);
    auto picture = PreviewSourceDecoding::decodePreviewImage(false, std::nullopt, 100, [&] { return fromFallback; });
    ASSERT_TRUE(picture);
    // Equal cache keys mean the same pixel data, so the 50 x 40 picture was neither scaled towards
    // the edge of 100 nor converted.
    EXPECT_EQ(picture->cacheKey(), fromFallback.cacheKey());
    // A JPEG candidate without an opened source gives nothing, even with a fallback at hand: the
    // fallback is for RAW files.
    EXPECT_FALSE(PreviewSourceDecoding::decodePreviewImage(true, std::nullopt, 100, [&] { return fromFallback; }));
}

// The thumbnail measures exactly what is asked for, 160 x 120, which makes it the tempting
// shortcut. The size alone cannot tell the two apart, so the colour of a pixel decides.
TEST(PreviewSourceDecoding, AJPEGIsDecodedFromItsImageNeverItsThumbnail)
{
    TempDir dir;
    TestJPEG spec;
    spec.width = 400;
    spec.height = 300;
    spec.thumbnail = QSize(160, 120);
    writeTestJPEG(dir / "a.jpg", spec);
    auto source = JPEGFiles::openVerifiedJPEG(dir / "a.jpg");
    ASSERT_TRUE(source);
    // No fallback is passed, so the picture can come from the JPEG source alone. 400 x 300 at a
    // long edge of 160 becomes 160 x 120.
    auto picture = PreviewSourceDecoding::decodePreviewImage(true, source, 160, {});
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->size(), QSize(160, 120));
    EXPECT_TRUE(closeColour(picture->pixelColor(5, 5), quadrantColour(0.05, 0.05))) << "not the magenta thumbnail";
    // An edge of zero gives no picture, even though the source is sound.
    EXPECT_FALSE(PreviewSourceDecoding::decodePreviewImage(true, source, 0, {}));
}

TEST(PreviewSourceDecoding, RAWStageLinesReachTheLog)
{
    TempDir root;
    auto logger = PreviewRunLogger::create(ShootRoot::open(root.path()).value(), QUuid::createUuid());
    ASSERT_TRUE(logger);
    ImageRecord image;
    image.id = "i";
    image.relativePath = "x/y.dng";
    image.filename = "y.dng";
    // Binds the logger and the image once; the callable then takes one stage line at a time and
    // adds the path and source kind to each log entry.
    auto log = PreviewSourceDecoding::logRAWStage(*logger, image);
    log(PreviewRAWFallback::lineText(rawkit::RAWDiagnosticEvent("worker", "render", "completed")));
    log(PreviewRAWFallback::lineText(
        rawkit::RAWDiagnosticEvent("worker", "decode", "failed", {{"message", "Bad data."}})));
    // Without a logger the callable still exists and drops its lines, so callers need no check of
    // their own.
    PreviewSourceDecoding::logRAWStage(nullptr, image)("dropped");
    // The logger is still alive here, so the lines must reach the file as they are logged and not
    // first when the logger is destroyed.
    const std::string text = readFile((*logger)->path());
    // The blank after "completed" belongs to the line: the message is put after a separator even
    // when the event has none.
    EXPECT_NE(text.find("\"message\":\"render: completed \""), std::string::npos) << text;
    EXPECT_NE(text.find("\"message\":\"decode: failed Bad data.\""), std::string::npos);
    EXPECT_NE(text.find("\"event\":\"raw_preview_stage\""), std::string::npos);
    EXPECT_NE(text.find("\"sourceKind\":\"libraw\""), std::string::npos);
    // The log is JSON with its slashes escaped, so the path x/y.dng appears with a backslash
    // before the slash.
    EXPECT_NE(text.find("x\\/y.dng"), std::string::npos);
}

// A thread keeps cutting a RAW file short and writing it back while the
// preview step picks its source again and again: each pick gives the
// embedded picture or none, and the process lives through all of them.
TEST(PreviewSourceSelection, ARAWFileShrinkingWhileItIsReadGivesItsPictureOrNone)
{
    TempDir dir;
    DNGOptions options;
    options.width = 256;
    options.height = 192;
    options.embedJpegPreview = true;
    options.previewAsJPEGInterchange = true;
    options.previewWidth = 640;
    options.previewHeight = 480;
    const std::filesystem::path raw = dir / "r.dng";
    ASSERT_TRUE(writeDNGFile(raw, options));
    // Read while the file is whole, before the shrinking starts. Every pick below is measured
    // against this one identity.
    const auto identity = readSourceIdentity(raw, dir.path());
    ASSERT_TRUE(identity);
    PreviewRunContext context;
    context.root = dir.path();
    context.shootRoot = std::make_shared<const ShootRoot>(ShootRoot::open(dir.path()).value());
    context.cancelToken = std::make_shared<CancelToken>();
    // Only the full tier is needed, which leaves the embedded 640 x 480 picture as an acceptable
    // source.
    const PreviewWorkItem item{{}, true, false, false};

    const auto select = [&] {
        return PreviewSourceSelection::selectPreviewSource(item, raw, std::nullopt, false, *identity, context);
    };
    constexpr int rounds = 200;
    int answered = 0;
    {
        // The inner block ends the shrinking before the last pick, which requires the whole file
        // and a picture.
        ShrinkingFile shrinking(raw);
        for (int round = 0; round < rounds; ++round) {
            const auto selection = select();
            // A file that changes under the reader must not be reported as a cancellation, since
            // that would look like the user stopping the run.
            EXPECT_FALSE(selection.cancelled);
            // Finding no picture is allowed in a round. A picture that is found must have the full
            // size, never that of a half-read one.
            if (selection.best)
                EXPECT_EQ(selection.best->image.size(), QSize(640, 480));
            ++answered;
        }
    }
    EXPECT_EQ(answered, rounds);
    const auto whole = select();
    ASSERT_TRUE(whole.best);
    EXPECT_EQ(whole.best->image.size(), QSize(640, 480));
}

TEST(PreviewRAWFallbackBridge, ClampsTheEdgeAndStopsOnCancel)
{
    // Takes the renderer's place, notes what the bridge asks for and fails each request: with a
    // cancellation if the bridge's test says so, otherwise as unavailable. No RAW file is opened,
    // so the path need not exist.
    struct Recorder : rawkit::RAWPreviewRendering {
        std::vector<int> edges;
        std::vector<std::optional<int>> orientations;
        std::expected<rawkit::RAWPreviewResult, rawkit::RAWRenderError>
        renderPreview(const rawkit::RAWPreviewRequest &request, const rawkit::RAWCancellationTest &isCancelled) override
        {
            edges.push_back(request.longEdge);
            orientations.push_back(request.orientation);
            if (isCancelled && isCancelled())
                return std::unexpected(rawkit::RAWRenderError::cancelled());
            return std::unexpected(rawkit::RAWRenderError::unavailable());
        }
    } recorder;
    CancelToken token;
    EXPECT_FALSE(PreviewRAWFallback::render(recorder, "/x.dng", -1, 10, std::nullopt, token, {}));
    EXPECT_FALSE(PreviewRAWFallback::render(recorder, "/x.dng", -1, 20'000, 6, token, {}));
    // The edge is held between 32 and 12,000, so 10 becomes 32 and 20,000 becomes 12,000. This is
    // checked before the third call, which could add to the lists.
    EXPECT_EQ(recorder.edges, (std::vector<int>{32, 12'000}));
    EXPECT_EQ(recorder.orientations, (std::vector<std::optional<int>>{std::nullopt, 6}));
    token.cancel();
    auto cancelled = PreviewRAWFallback::render(recorder, "/x.dng", -1, 100, std::nullopt, token, {});
    ASSERT_FALSE(cancelled);
    // The bridge must keep a cancellation apart from an ordinary failure, so that a stopped run is
    // not recorded as a broken photograph.
    EXPECT_TRUE(cancelled.error().isCancellation());
}

TEST(PreviewRAWFallbackBridge, TheRealWorkerGivesTheStoredFrame)
{
    TempDir dir;
    DNGOptions options;
    options.width = 96;
    options.height = 64;
    options.orientation = 8;
    ASSERT_TRUE(writeDNGFile(dir / "p.dng", options));
    // Starts the worker program from the build's binary folder, so that program has to be built
    // before this test can pass.
    rawkit::RAWRenderer renderer(binDir() / "QuillmereRAWWorker");
    CancelToken token;
    std::vector<QString> lines;
    std::mutex linesLock;
    auto output =
        PreviewRAWFallback::render(renderer, dir / "p.dng", -1, 10, std::nullopt, token, [&](const QString &l) {
            // The callback guards the list with a lock, so lines may arrive on a thread other than
            // the test's.
            std::lock_guard lock(linesLock);
            lines.push_back(l);
        });
    ASSERT_TRUE(output) << output.error().message();
    EXPECT_EQ(output->orientation, 8);
    // The source size is that of the stored frame, 96 x 64, before orientation 8 turns it. The
    // picture itself comes back already turned, hence taller than wide.
    EXPECT_EQ(output->sourceWidth, 96);
    EXPECT_EQ(output->sourceHeight, 64);
    // The requested edge of 10 was raised to the minimum of 32 on its way to the worker.
    EXPECT_EQ(std::max(output->image.width(), output->image.height()), 32);
    EXPECT_GT(output->image.height(), output->image.width()) << "upright portrait";
    EXPECT_FALSE(lines.empty());
}

TEST(PreviewPowerAssertion, OneAtATimeAndReleasedOnDestruction)
{
    // Declared outside the block because the backend refers to both counters and the assertion's
    // destructor still calls release.
    int created = 0;
    int released = 0;
    {
        PowerAssertion::Backend backend;
        backend.create = [&](const QString &) -> std::optional<std::uint32_t> { return ++created; };
        backend.release = [&](std::uint32_t) { ++released; };
        PowerAssertion assertion(backend);
        assertion.begin("a");
        // A second begin while one assertion is held does nothing; creating another would lose the
        // first id and leave it unreleased.
        assertion.begin("b");
        EXPECT_EQ(created, 1);
        EXPECT_TRUE(assertion.isActive());
        assertion.end();
        // The second end finds nothing held and must not release the same id again.
        assertion.end();
        EXPECT_EQ(released, 1);
        EXPECT_EQ(assertion.id(), 0u);
        // Left open on purpose: the destructor at the end of the block has to make the second
        // release.
        assertion.begin("c");
    }
    EXPECT_EQ(released, 2);
    // A refused assertion leaves nothing held; the login manager may be absent here.
    PowerAssertion::Backend refusing;
    refusing.create = [](const QString &) -> std::optional<std::uint32_t> { return std::nullopt; };
    PowerAssertion none(refusing);
    none.begin("x");
    EXPECT_FALSE(none.isActive());
    PowerAssertion real;
    real.begin("Quillmere preview generation");
    real.end();
    EXPECT_FALSE(real.isActive());
}

TEST(PreviewSourceGroupsQuery, GroupsBySizeAndKindWithoutMissingPhotographs)
{
    PreviewShoot shoot;
    for (const char *rel : {"a.jpg", "b.JPG", "c.jpg"})
        shoot.jpeg(rel, 64, 48);
    shoot.dng("d.dng");
    shoot.catalogue("a.jpg");
    shoot.catalogue("b.JPG");
    // Has the same kind and no size, like the other two JPEGs, so it would raise their count to
    // three if missing photographs were not left out.
    shoot.catalogue("c.jpg", std::nullopt, "missing");
    ImageRecord raw = shoot.catalogue("d.dng");
    raw.width = 6000;
    raw.height = 4000;
    ASSERT_TRUE(
        shoot.database->dbWriter().write([&](CatalogueConnection &db) { return RecordStore::update(db, raw); }));
    auto groups = shoot.database->dbWriter().read(
        [&](CatalogueConnection &db) { return PreviewQueries::fetchSourceGroups(db, shoot.project.id); });
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 2u);
    // Starts at zero so that the last check fails if no JPEG group comes back. The loop tells the
    // groups apart by kind and does not rely on their order.
    std::int64_t jpegs = 0;
    for (const PreviewSourceGroup &g : *groups) {
        if (g.isJPEG) {
            jpegs = g.count;
            EXPECT_FALSE(g.width);
        } else {
            EXPECT_EQ(g.width, 6000);
            EXPECT_EQ(g.height, 4000);
            EXPECT_EQ(g.count, 1);
        }
    }
    EXPECT_EQ(jpegs, 2);
}
