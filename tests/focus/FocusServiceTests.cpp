/*
 * Checks the life of a focus answer: resolveFocus looks for a stored row, otherwise reads the
 * photograph, through ExifTool or directly for a Sony file, and stores what it learnt. Lasting
 * outcomes, failures included, are answered from the row afterwards; time-outs and failed starts
 * leave no row; a changed file or a drain gives a cancelled result. A fake ExifTool counts its
 * runs, which tells a stored answer from a fresh one. Service and tickets share one gate, so
 * cancelAllAndWait makes tickets stale and refuses new ones until resumeOperations. Later tests
 * cover size parsing, labels, crop paths and the real program.
 */
#include "ARWFixture.h"
#include "FakeExifTool.h"
#include "FocusShoot.h"

#include "files/CancelToken.h"
#include "fixtures/Fixtures.h"
#include "focus/FocusCrop.h"
#include "focus/FocusService.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/time.h>

#include <thread>

namespace quillmere {
namespace {

using testing::FakeExifTool;
using testing::FocusShoot;
namespace fs = std::filesystem;

// The focus point is 3000 2000 in a 6000x4000 frame. The tests expect a box 360 wide around it, so
// its left edge is 3000 - 180 = 2820. No model is given here, so a label that names one took it
// from the image row.
const std::string regionJSON =
    R"([{"SourceFile":"x","EXIF:ExifImageWidth":6000,"EXIF:ExifImageHeight":4000,"EXIF:Make":"Canon",)"
    R"("MakerNotes:FocusPixel":"3000 2000","MakerNotes:AFAreaMode":"Zone"}])";
const std::string noRegionJSON = R"([{"SourceFile":"x","EXIF:ExifImageWidth":6000,"EXIF:Make":"Canon"}])";

// One focus operation as its callers run it: a focus ticket held while it
// resolves.
FocusService::Resolved resolveOnce(FocusService &service, CatalogueWorkGate &gate, const ImageRecord &image,
                                   FocusShoot &shoot)
{
    // An empty ticket means the gate refused the work, as it does after a drain. That counts as
    // cancelled and not as unavailable, and the service is not entered at all.
    const CatalogueWorkTicket operation = gate.tryBegin(WorkKind::focus);
    if (!operation)
        return FocusService::Resolved::cancelled();
    return service.resolveFocus(image, shoot.root, *shoot.database, operation);
}

class FocusServiceTest : public ::testing::Test {
protected:
    // This must be the gate handed to the service under test: a drain started on the service acts
    // on the tickets begun here.
    CatalogueWorkGate gate;
    FocusShoot shoot;
    ImageRecord photo()
    {
        // The file is written before it is catalogued, because resolveFocus compares the image row
        // with the file on disk; changing the file after this call makes it give up.
        testing::writeFile(shoot.path("day/IMG_0001.CR3"), "raw bytes of a photograph");
        return shoot.catalogue("day/IMG_0001.CR3");
    }
};

TEST_F(FocusServiceTest, AnExifToolRegionIsStoredOnceAndThenAnsweredFromTheRow)
{
    const auto fake = FakeExifTool::printing(shoot.dir / "bin", regionJSON);
    const ExifToolService exifTool(fake.program);
    FocusService service(exifTool, gate);
    const ImageRecord image = photo();

    const auto first = resolveOnce(service, gate, image, shoot);
    ASSERT_TRUE(first.region);
    EXPECT_EQ(first.region->x, 2820);
    EXPECT_EQ(first.region->width, 360);
    EXPECT_EQ(first.confidence, FocusConfidence::precise);
    EXPECT_EQ(first.source, FocusSource::exiftool);
    // Make and model come from the image row, the mode from the tags.
    EXPECT_EQ(first.statusLabel, QStringLiteral("Camera-reported focus location \u00B7 Canon EOS R5 \u00B7 Zone"));

    const auto row = shoot.focusRow(image);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->available);
    EXPECT_EQ(row->confidence, "precise");
    EXPECT_EQ(row->source, "exiftool");
    EXPECT_EQ(row->afMode, "Zone");
    EXPECT_EQ(row->coordinateSpace, "image-pixel:6000x4000");
    // Numbers in ExifTool's output are stored as strings (6000 becomes "6000") and the keys stand
    // in sorted order, so the text can be compared exactly.
    EXPECT_EQ(row->rawJSON,
              R"({"EXIF:ExifImageHeight":"4000","EXIF:ExifImageWidth":"6000","EXIF:Make":"Canon",)"
              R"("MakerNotes:AFAreaMode":"Zone","MakerNotes:FocusPixel":"3000 2000","SourceFile":"x"})");
    EXPECT_TRUE(row->parsedAt);

    const auto second = resolveOnce(service, gate, image, shoot);
    // The second answer comes from the row, as the run count staying at 1 shows, so the saved
    // columns must hold enough to rebuild the first result.
    EXPECT_EQ(second, first);
    EXPECT_EQ(fake.runs(), 1);
}

TEST_F(FocusServiceTest, OutcomesThatRepeatAreStoredAndNeverAskedAgain)
{
    struct Case {
        const char *name;
        std::string tail;                   // the fake's exec line
        std::optional<std::string> rawJSON; // what the stored row keeps
    };
    // The exit is wrapped in sh -c because exec takes a program, not a shell builtin. The yes
    // program prints without end, so it runs into the limit on output; that counts as a lasting
    // outcome, unlike a time-out. Only the first case yields tags, so only it has raw JSON to
    // keep.
    const std::vector<Case> cases = {
        {"tags without a region", "cat " + testing::shellQuoted("OUT"),
         R"({"EXIF:ExifImageWidth":"6000","EXIF:Make":"Canon","SourceFile":"x"})"},
        {"exit 1", "sh -c 'exit 1'", std::nullopt},
        {"empty array", "echo []", std::nullopt},
        {"too much output", "yes", std::nullopt},
    };
    for (const Case &c : cases) {
        // Each case gets its own shoot and database, so that no row saved by an earlier case can
        // answer for it.
        FocusShoot local;
        testing::writeFile(local.path("a.jpg"), "jpeg bytes");
        const ImageRecord image = local.catalogue("a.jpg");
        testing::writeFile(local.dir / "out.json", noRegionJSON);
        std::string tail = c.tail;
        // OUT holds the place of a path that is known only once the case's own shoot has been
        // made.
        if (auto at = tail.find("OUT"); at != std::string::npos)
            tail = "cat " + testing::shellQuoted((local.dir / "out.json").string());
        const FakeExifTool fake(local.dir / "bin", tail);
        const ExifToolService exifTool(fake.program);
        FocusService service(exifTool, gate);

        const auto first = resolveOnce(service, gate, image, local);
        EXPECT_FALSE(first.region) << c.name;
        EXPECT_EQ(first, FocusService::Resolved::unavailable()) << c.name;
        const auto row = local.focusRow(image);
        ASSERT_TRUE(row) << c.name;
        EXPECT_FALSE(row->available) << c.name;
        EXPECT_EQ(row->confidence, "unavailable") << c.name;
        EXPECT_EQ(row->source, "fallback") << c.name;
        EXPECT_FALSE(row->focusX) << c.name;
        EXPECT_FALSE(row->coordinateSpace) << c.name;
        EXPECT_EQ(row->rawJSON, c.rawJSON) << c.name;

        // The stored row answers the second call although it holds no region: an unavailable row
        // is an answer, not a reason to ask again.
        EXPECT_EQ(resolveOnce(service, gate, image, local), first) << c.name;
        EXPECT_EQ(fake.runs(), 1) << c.name;
    }
}

TEST_F(FocusServiceTest, ATemporaryFailureIsStoredNowhereAndTriedAgain)
{
    // One image and one database serve all three services below, so a row left behind by a failed
    // run would keep the last service from asking.
    const ImageRecord image = photo();
    // A time-out.
    const FakeExifTool sleeper(shoot.dir / "sleeper", "sleep 600");
    // The second argument sets the time limit that the sleeping fake runs into.
    const ExifToolService slow(sleeper.program, 200'000'000);
    FocusService timingOut(slow, gate);
    EXPECT_EQ(resolveOnce(timingOut, gate, image, shoot), FocusService::Resolved::unavailable());
    EXPECT_FALSE(shoot.focusRow(image));
    EXPECT_EQ(resolveOnce(timingOut, gate, image, shoot), FocusService::Resolved::unavailable());
    // Two calls give two runs: with no row stored, the second call has to start the program again.
    EXPECT_EQ(sleeper.runs(), 2);
    EXPECT_FALSE(shoot.focusRow(image));

    // A program that cannot be started.
    testing::writeFile(shoot.dir / "broken" / "exiftool", "#!/bin/sh\n");
    const ExifToolService broken(shoot.dir / "broken" / "exiftool");
    FocusService failingToStart(broken, gate);
    EXPECT_EQ(resolveOnce(failingToStart, gate, image, shoot), FocusService::Resolved::unavailable());
    EXPECT_FALSE(shoot.focusRow(image));

    // Afterwards a working run stores its answer.
    const auto fake = FakeExifTool::printing(shoot.dir / "bin", regionJSON);
    const ExifToolService working(fake.program);
    FocusService service(working, gate);
    EXPECT_TRUE(resolveOnce(service, gate, image, shoot).region);
    EXPECT_TRUE(shoot.focusRow(image));
}

TEST_F(FocusServiceTest, AFileChangedSinceTheScanIsCancelledAndStoresNothing)
{
    const auto fake = FakeExifTool::printing(shoot.dir / "bin", regionJSON);
    const ExifToolService exifTool(fake.program);
    FocusService service(exifTool, gate);
    const ImageRecord image = photo();
    // Same size and bytes, modification time moved.
    const fs::path file = shoot.path(image.relativePath);
    // The array holds the access time and then the modification time. Size and content still match
    // the row, so the time alone has to give the change away.
    struct timeval times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimes(file.c_str(), times), 0);

    const auto resolved = resolveOnce(service, gate, image, shoot);
    EXPECT_EQ(resolved, FocusService::Resolved::cancelled());
    EXPECT_EQ(resolved.statusLabel, QStringLiteral("Focus loading cancelled."));
    EXPECT_FALSE(shoot.focusRow(image));
    // There is no run at all, because the comparison with the file comes before ExifTool is
    // started.
    EXPECT_EQ(fake.runs(), 0);

    // A file gone, or one outside the shoot, likewise.
    ImageRecord outside = image;
    // Only sourcePath is altered, to a place above the shoot; relativePath still names the
    // photograph, so it is the source path that gets the request cancelled.
    outside.sourcePath = (shoot.dir / ".." / "elsewhere.CR3").string();
    EXPECT_EQ(resolveOnce(service, gate, outside, shoot), FocusService::Resolved::cancelled());
    fs::remove(file);
    EXPECT_EQ(resolveOnce(service, gate, image, shoot), FocusService::Resolved::cancelled());
    EXPECT_FALSE(shoot.focusRow(image));
}

TEST_F(FocusServiceTest, ADrainWhileExifToolRunsCancelsTheResultAndWritesNothing)
{
    const FakeExifTool sleeper(shoot.dir / "bin", "sleep 600");
    const ExifToolService exifTool(sleeper.program);
    FocusService service(exifTool, gate);
    const ImageRecord image = photo();

    // The ticket is begun here and not inside the thread, so that it certainly exists when the
    // drain starts and the drain has to wait for it.
    CatalogueWorkTicket operation = gate.tryBegin(WorkKind::focus);
    ASSERT_TRUE(operation);
    std::optional<FocusService::Resolved> resolved;
    std::thread job([&] {
        resolved = service.resolveFocus(image, shoot.root, *shoot.database, operation);
        // The drain's future finishes only after this ticket has ended. The ticket outlives the
        // thread, so without this call the wait below would not succeed.
        operation.end();
    });
    // Waiting for the fake's pid file makes the drain meet a running program, and not a job that
    // has yet to start one.
    ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(shoot.dir / "bin" / "pid.log"); }));
    QFuture<void> drained = service.cancelAllAndWait();
    EXPECT_TRUE(testing::waitForFuture(drained));
    // Joining first makes the thread's write to resolved visible before it is read here.
    job.join();
    EXPECT_EQ(resolved, FocusService::Resolved::cancelled());
    EXPECT_FALSE(shoot.focusRow(image));
    // Signal 0 sends nothing and only asks whether the process can be reached; -1 shows that the
    // sleeper was ended with the drain and not left to sleep on.
    EXPECT_EQ(::kill(sleeper.pid(), 0), -1);

    // Refused until resumed; then admitted in the new era.
    EXPECT_FALSE(gate.tryBegin(WorkKind::focus));
    service.resumeOperations();
    const CatalogueWorkTicket later = gate.tryBegin(WorkKind::focus);
    EXPECT_TRUE(later.isCurrent());
}

TEST_F(FocusServiceTest, ASonyFileIsReadWithoutExifTool)
{
    // The fake would also lead to a box at 2820, so x alone proves nothing; the approximate
    // confidence, the source and the run count of 0 show which way the file was read.
    const auto fake = FakeExifTool::printing(shoot.dir / "bin", regionJSON);
    const ExifToolService exifTool(fake.program);
    FocusService service(exifTool, gate);
    testing::writeFile(shoot.path("DSC00001.ARW"), testing::buildARW({}));
    const ImageRecord image = shoot.catalogue("DSC00001.ARW", "SONY", "ILCE-7M4");

    const auto resolved = resolveOnce(service, gate, image, shoot);
    ASSERT_TRUE(resolved.region);
    EXPECT_EQ(resolved.region->x, 2820);
    EXPECT_EQ(resolved.confidence, FocusConfidence::approximate);
    EXPECT_EQ(resolved.source, FocusSource::cameraMetadata);
    EXPECT_EQ(resolved.statusLabel,
              QStringLiteral("Camera-reported focus location (approximate) \u00B7 SONY ILCE-7M4"));
    const auto row = shoot.focusRow(image);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->afMode);
    // Tags read straight from the file are kept in the same form as ExifTool's. FocusLocation
    // holds the frame's width and height and then the point, 3000 2000, which again puts the left
    // edge at 3000 - 180 = 2820.
    EXPECT_EQ(row->rawJSON,
              R"({"EXIF:ExifImageHeight":"4000","EXIF:ExifImageWidth":"6000","EXIF:Make":"SONY",)"
              R"("EXIF:Model":"ILCE-7M4","MakerNotes:FocusLocation":"6000 4000 3000 2000"})");
    EXPECT_EQ(fake.runs(), 0);
}

TEST_F(FocusServiceTest, StoredRowsAnswerByWhatTheyHold)
{
    const auto fake = FakeExifTool::printing(shoot.dir / "bin", regionJSON);
    const ExifToolService exifTool(fake.program);
    FocusService service(exifTool, gate);
    const ImageRecord image = photo();

    // The row is written by hand before the first call, so each answer below has to come from
    // these columns and the image row.
    FocusMetadataRecord row;
    row.imageID = image.id;
    row.available = true;
    row.confidence = "precise";
    row.source = "exiftool";
    row.focusX = 100;
    row.focusY = 200;
    row.focusWidth = 300;
    row.focusHeight = 300;
    row.coordinateSpace = "image-pixel:6000x4000";
    shoot.write([&](CatalogueConnection &db) { return RecordStore::save(db, row); });
    auto resolved = resolveOnce(service, gate, image, shoot);
    ASSERT_TRUE(resolved.region);
    // The frame size is parsed from the coordinate space, while the make is taken from the image
    // row. No afMode is set, so the label ends with the camera.
    EXPECT_EQ(resolved.region->imageWidth, 6000);
    EXPECT_EQ(resolved.region->cameraMake, "Canon");
    EXPECT_EQ(resolved.statusLabel, QStringLiteral("Camera-reported focus location \u00B7 Canon EOS R5"));

    // A box past the edge: no region, and ExifTool still is not asked.
    row.focusX = 5800;
    shoot.write([&](CatalogueConnection &db) { return RecordStore::save(db, row); });
    resolved = resolveOnce(service, gate, image, shoot);
    EXPECT_FALSE(resolved.region);
    // The box would end at 5800 + 300 = 6100, past the 6000 frame. The stored confidence is still
    // passed on, but the label follows the missing region.
    EXPECT_EQ(resolved.confidence, FocusConfidence::precise);
    EXPECT_EQ(resolved.statusLabel, QStringLiteral("Camera AF location unavailable \u2014 showing centre crop"));

    // An unknown confidence text: the region, read as unavailable.
    row.focusX = 100;
    row.confidence = "certain";
    shoot.write([&](CatalogueConnection &db) { return RecordStore::save(db, row); });
    resolved = resolveOnce(service, gate, image, shoot);
    ASSERT_TRUE(resolved.region);
    // The text "certain" matches no known confidence. The region is kept for the crop, yet the
    // label follows the confidence and speaks of a centre crop.
    EXPECT_EQ(resolved.confidence, FocusConfidence::unavailable);
    EXPECT_EQ(resolved.statusLabel, QStringLiteral("Camera AF location unavailable \u2014 showing centre crop"));
    EXPECT_EQ(fake.runs(), 0);
}

TEST_F(FocusServiceTest, WithoutExifToolNothingIsStored)
{
    // Having no program is treated like a temporary failure: no row is left, so a later service
    // that has one can still ask.
    const ExifToolService none(std::nullopt);
    FocusService service(none, gate);
    const ImageRecord image = photo();
    EXPECT_EQ(resolveOnce(service, gate, image, shoot), FocusService::Resolved::unavailable());
    EXPECT_FALSE(shoot.focusRow(image));
}

TEST_F(FocusServiceTest, TheSaveChecksCancellationGenerationAndTheCatalogueRow)
{
    const ExifToolService none(std::nullopt);
    FocusService service(none, gate);
    const ImageRecord image = photo();
    FocusMetadataRecord row;
    row.imageID = image.id;
    // One operation superseded by a drain, one begun after it.
    const CatalogueWorkTicket stale = gate.tryBegin(WorkKind::focus);
    (void)service.cancelAllAndWait();
    // The drain's future is dropped, since it cannot finish while the stale ticket is held.
    // Resuming does not revive that ticket; it only lets new ones begin.
    service.resumeOperations();
    const CatalogueWorkTicket current = gate.tryBegin(WorkKind::focus);
    // Reports whether a row exists after the write, not what the save returned. The refusals
    // therefore have to be checked before the first accepted save: once a row is there, this gives
    // true whatever the save did.
    const auto saveWith = [&](const ImageRecord &expected, const CatalogueWorkTicket &operation,
                              const CancelToken *token) {
        shoot.write([&](CatalogueConnection &db) {
            return FocusService::saveFocusMetadata(db, operation, expected, row, token);
        });
        return shoot.focusRow(image).has_value();
    };
    CancelToken cancelled;
    cancelled.cancel();
    // Each refusal spoils one condition and keeps the others good: first the token, then the
    // ticket, then the file size, and last the catalogue row.
    EXPECT_FALSE(saveWith(image, current, &cancelled));
    EXPECT_FALSE(saveWith(image, stale, nullptr));
    ImageRecord otherSize = image;
    otherSize.fileSize = *image.fileSize + 1;
    EXPECT_FALSE(saveWith(otherSize, current, nullptr));
    // The catalogue's row marked missing: not the same source any more.
    ImageRecord missing = image;
    missing.status = "missing";
    shoot.write([&](CatalogueConnection &db) { return RecordStore::update(db, missing); });
    // The caller's copy is the same as before, but the save compares it with the row now in the
    // catalogue, whose status has changed.
    EXPECT_FALSE(saveWith(image, current, nullptr));
    auto unchanged = shoot.database->dbWriter().read(
        [&](CatalogueConnection &db) { return FocusService::isImageRowUnchanged(db, image); });
    EXPECT_EQ(unchanged, false);
    // Putting the original row back makes the next save differ from the refused one in nothing
    // else.
    shoot.write([&](CatalogueConnection &db) { return RecordStore::update(db, image); });
    EXPECT_TRUE(saveWith(image, current, nullptr));
    // Saved again: updated in place, still one row.
    row.available = true;
    EXPECT_TRUE(saveWith(image, current, nullptr));
    // A row was already there, so only its new available value shows that the second save was
    // written.
    EXPECT_TRUE(shoot.focusRow(image)->available);
}

TEST(FocusRecordTest, RecordedSizeComesFromTheSpaceTheRawTagsOrTheImageRow)
{
    ImageRecord image;
    FocusMetadataRecord row;
    row.coordinateSpace = "image-pixel:6000x4000";
    // The coordinate space is asked first, then the raw tags, then the image row. Neither of the
    // others has a size yet, so these numbers can only come from the space.
    EXPECT_EQ(FocusService::recordedImageSize(row, image), (std::pair<std::int64_t, std::int64_t>{6000, 4000}));
    row.coordinateSpace = "image-pixel:6000\u00D74000";
    // The multiplication sign is not the letter x, so the space cannot be read, and there are
    // still no tags and no image size to fall back on.
    EXPECT_EQ(FocusService::recordedImageSize(row, image), std::nullopt);
    row.rawJSON = R"({"EXIF:ExifImageWidth":"3000","EXIF:ExifImageHeight":"2000","MakerNotes:FocusPixel":"10 10"})";
    EXPECT_EQ(FocusService::recordedImageSize(row, image), (std::pair<std::int64_t, std::int64_t>{3000, 2000}));
    // A width without a height does not count, and the two sources are not mixed: the result is
    // the image row's 1200 by 800, not 3000 by 800.
    row.rawJSON = R"({"EXIF:ExifImageWidth":"3000"})";
    image.width = 1200;
    image.height = 800;
    EXPECT_EQ(FocusService::recordedImageSize(row, image), (std::pair<std::int64_t, std::int64_t>{1200, 800}));
}

// A stored coordinate space and the tags' composite size are one notation,
// read by one rule.
TEST(FocusRecordTest, TheStoredSpaceAndTheCompositeSizeReadAPixelSizeAlike)
{
    using Size = std::optional<std::pair<std::int64_t, std::int64_t>>;
    // The text behaves as if split at the small letter x with empty pieces dropped, and exactly
    // two positive whole numbers must remain. So 6000xx4000 and x6000x4000x pass, while
    // 6000x4000x3 has one piece too many. A plus sign is taken, a space is not, and the 20-digit
    // number does not fit in 64 bits.
    const struct {
        const char *text;
        Size size;
    } cases[] = {
        {"6000x4000", Size({6000, 4000})},
        {"+6000x+4000", Size({6000, 4000})},
        {"6000xx4000", Size({6000, 4000})},
        {"x6000x4000x", Size({6000, 4000})},
        {"6000 x 4000", std::nullopt},
        {"6000x4000x3", std::nullopt},
        {"6000X4000", std::nullopt},
        {"6000x-4000", std::nullopt},
        {"0x4000", std::nullopt},
        {"6000x4000.5", std::nullopt},
        {"99999999999999999999x1", std::nullopt},
        {"", std::nullopt},
    };
    // This image has no width or height, so a refused text shows as nullopt and is not hidden by
    // the image row's size.
    ImageRecord sizeless;
    for (const auto &c : cases) {
        EXPECT_EQ(parsePixelSize(c.text), c.size) << c.text;
        EXPECT_EQ(exifImageSize({{"Composite:ImageSize", c.text}}), c.size) << c.text;
        FocusMetadataRecord row;
        row.coordinateSpace = std::string("image-pixel:") + c.text;
        EXPECT_EQ(FocusService::recordedImageSize(row, sizeless), c.size) << c.text;
    }
}

TEST(FocusRecordTest, LabelWithoutCameraButWithAMode)
{
    FocusMetadataRecord row;
    row.confidence = "precise";
    row.afMode = "Wide";
    const AFRegion region{0, 0, 10, 10, 100, 100};
    // Without make and model the camera part goes together with its separator, which leaves a
    // single dot before the mode.
    EXPECT_EQ(FocusService::statusLabel(row, ImageRecord{}, region),
              QStringLiteral("Camera-reported focus location \u00B7 Wide"));
}

TEST(FocusRecordTest, LabelNamesTheCameraOnceWhenTheModelHoldsTheMake)
{
    FocusMetadataRecord row;
    row.confidence = "approximate";
    const AFRegion region{0, 0, 10, 10, 100, 100};
    struct Case {
        std::optional<std::string> make, model;
        const char *camera;
    };
    // The make is dropped only when the model holds all of it. NIKON Z 6 holds just the first word
    // of NIKON CORPORATION, and Canon EOS R6 just the start of Canonical, so both keep their make.
    // An empty make counts as none, which avoids a stray space before X100V.
    const Case cases[] = {
        {"Canon", "Canon EOS R6", " \u00B7 Canon EOS R6"},
        {"NIKON CORPORATION", "NIKON Z 6", " \u00B7 NIKON CORPORATION NIKON Z 6"},
        {"SONY", "ILCE-7M4", " \u00B7 SONY ILCE-7M4"},
        {"FUJIFILM", "FUJIFILM", " \u00B7 FUJIFILM"},
        {"Canonical", "Canon EOS R6", " \u00B7 Canonical Canon EOS R6"},
        {"Sony", std::nullopt, " \u00B7 Sony"},
        {std::nullopt, "X100V", " \u00B7 X100V"},
        {"", "X100V", " \u00B7 X100V"},
        {std::nullopt, std::nullopt, ""},
    };
    for (const Case &c : cases) {
        ImageRecord image;
        image.cameraMake = c.make;
        image.cameraModel = c.model;
        // The table's narrow strings hold the middle dot as more than one byte, hence fromUtf8 for
        // the expected text.
        EXPECT_EQ(FocusService::statusLabel(row, image, region),
                  QStringLiteral("Camera-reported focus location (approximate)") + QString::fromUtf8(c.camera))
            << c.make.value_or("-") << " / " << c.model.value_or("-");
    }
}

TEST(FocusDrainTest, ADrainWaitsForOperationsBegunBeforeItAndAfterAResume)
{
    // Delivering posted events further down needs an application object, and a plain TEST has no
    // fixture to provide one.
    testing::coreApplication();
    CatalogueWorkGate gate;
    const ExifToolService none(std::nullopt);
    FocusService service(none, gate);
    EXPECT_TRUE(service.cancelAllAndWait().isFinished()); // none active: at once
    // Even a drain with nothing to wait for closes the gate, so it has to be reopened before a
    // ticket can begin.
    service.resumeOperations();
    CatalogueWorkTicket before = gate.tryBegin(WorkKind::focus);
    ASSERT_TRUE(before);
    QFuture<void> drained = service.cancelAllAndWait();
    // The ticket turns stale at once, yet the drain goes on counting it as active until end() is
    // called.
    EXPECT_FALSE(before.isCurrent());
    service.resumeOperations();
    CatalogueWorkTicket after = gate.tryBegin(WorkKind::focus);
    ASSERT_TRUE(after);
    // Ending a ticket begun after the resume must not complete the earlier drain. Posted events
    // are delivered before looking, so that a completion already queued would show.
    after.end();
    EXPECT_TRUE(testing::deliverPostedEvents());
    EXPECT_FALSE(drained.isFinished());
    before.end();
    EXPECT_TRUE(testing::waitForFuture(drained));
}

TEST(FocusCropPathTest, OneNameForTheScanAndTheFocusService)
{
    testing::TempDir dir;
    ImageRecord image;
    image.relativePath = "day 1/IMG_0001.CR3";
    image.filename = "IMG_0001.CR3";
    // The digest covers the relative path with its folder, so files called IMG_0001.CR3 in two
    // folders get different crop names. The readable tail is the filename with its extension
    // replaced by .jpg.
    const QString digest = shortPairHash(QStringLiteral("P"), QStringLiteral("day 1/IMG_0001.CR3"));
    const fs::path folder = dir / ".Quillmere/previews/focus-crops";
    // The path is asked for before the folder has been made, so working it out must not depend on
    // the folder being there.
    EXPECT_EQ(FocusService::focusCropPath(dir.path(), "P", image),
              folder / (digest + QStringLiteral("_IMG_0001.jpg")).toStdString());
    // A name the path checks refuse (a link in its place) falls back.
    fs::create_directories(folder);
    fs::create_symlink("/etc/passwd", folder / (digest + QStringLiteral("_IMG_0001.jpg")).toStdString());
    // Only the part taken from the filename gives way to "image"; the digest stays, so the
    // fallback name is still tied to this photograph.
    EXPECT_EQ(FocusService::focusCropPath(dir.path(), "P", image),
              folder / (digest + QStringLiteral("_image.jpg")).toStdString());
}

// The real exiftool on the real camera files: none of them records a focus
// point the parser can use, so each is stored as unavailable with its tags,
// and its crop comes from the centre. The sizes and makes were read once with
// exiftool -j -G -n.
TEST(FocusRealExifToolTest, EachCameraFileGivesItsRecordedOutcome)
{
    // The key is part of each case because the NEF and DNG files are expected to give their width
    // under EXIF:ImageWidth and the others under EXIF:ExifImageWidth. The height only serves to
    // size the test image further down.
    struct Case {
        std::string file;
        std::string make;
        std::string widthKey;
        int width, height;
    };
    const std::vector<Case> cases = {
        {"Apple.jpg", "Apple", "EXIF:ExifImageWidth", 4032, 3024},
        {"Canon.jpg", "Canon", "EXIF:ExifImageWidth", 160, 120},
        {"FujiFilm.jpg", "FUJIFILM", "EXIF:ExifImageWidth", 1600, 1200},
        {"GPS.jpg", "FUJIFILM", "EXIF:ExifImageWidth", 2400, 1600},
        {"Kodak.jpg", "EASTMAN KODAK COMPANY", "EXIF:ExifImageWidth", 2448, 1632},
        {"Nikon.jpg", "NIKON", "EXIF:ExifImageWidth", 1600, 1200},
        {"Olympus.jpg", "OLYMPUS OPTICAL CO.,LTD", "EXIF:ExifImageWidth", 640, 480},
        {"Panasonic.jpg", "Panasonic", "EXIF:ExifImageWidth", 2016, 1512},
        {"Pentax.jpg", "PENTAX Corporation", "EXIF:ExifImageWidth", 3008, 2000},
        {"Sony.jpg", "SONY", "EXIF:ExifImageWidth", 3264, 2448},
        {"Nikon.nef", "NIKON CORPORATION", "EXIF:ImageWidth", 3040, 2014},
        {"Panasonic.rw2", "Panasonic", "EXIF:ExifImageWidth", 1920, 1440},
        {"DNG.dng", "Canon", "EXIF:ImageWidth", 3516, 2328},
    };
    // A missing program fails the test here instead of skipping it.
    ASSERT_TRUE(fs::exists("/usr/bin/exiftool"));
    const ExifToolService exifTool(fs::path("/usr/bin/exiftool"));
    CatalogueWorkGate gate;
    FocusService service(exifTool, gate);
    FocusShoot shoot;
    for (const Case &c : cases) {
        fs::copy_file(testing::testdataDir() / "camera" / c.file, shoot.path(c.file));
        const ImageRecord image = shoot.catalogue(c.file, c.make, std::nullopt);
        const auto resolved = resolveOnce(service, gate, image, shoot);
        EXPECT_EQ(resolved, FocusService::Resolved::unavailable()) << c.file;
        const auto row = shoot.focusRow(image);
        ASSERT_TRUE(row) << c.file;
        EXPECT_FALSE(row->available) << c.file;
        ASSERT_TRUE(row->rawJSON) << c.file;
        auto tags = parseJSON(*row->rawJSON);
        ASSERT_TRUE(tags) << c.file;
        EXPECT_EQ((*tags)["EXIF:Make"], c.make) << c.file;
        EXPECT_EQ((*tags)[c.widthKey], std::to_string(c.width)) << c.file;
        // ExifTool repeats the path it was given, which ties the stored tags to this very file.
        EXPECT_EQ((*tags)["SourceFile"], shoot.path(c.file).string()) << c.file;

        // A centre crop of a quarter-size upright image.
        QImage upright(c.width / 4, c.height / 4, QImage::Format_RGB32);
        upright.fill(Qt::black);
        const auto crop = FocusCrop::make(upright, resolved.region, 1, 20);
        ASSERT_TRUE(crop) << c.file;
        EXPECT_FALSE(crop->indicator) << c.file;
        // Halves are rounded away from zero as in the crop, which matters for odd sizes: a height
        // of 2014 gives 2014 / 4 = 503, half of it is 251.5, less 10 is 241.5, and the crop starts
        // at row 242.
        upright.setPixel(static_cast<int>(std::round(upright.width() / 2.0 - 10)),
                         static_cast<int>(std::round(upright.height() / 2.0 - 10)), qRgb(9, 9, 9));
        EXPECT_EQ(FocusCrop::make(upright, resolved.region, 1, 20)->image.pixel(0, 0), qRgb(9, 9, 9)) << c.file;
    }
}

} // namespace
} // namespace quillmere
