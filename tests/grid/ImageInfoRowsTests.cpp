/*
 * Checks the labelled text rows that imageInfoSections builds from up to four optional inputs: a
 * catalogue record, a rating, a preview record and metadata read from the image file. The first
 * tests fill those inputs by hand and compare exact strings, with an empty optional standing for a
 * row that is there without a value. The next group writes real files, records their identity,
 * then changes them on disk to see when readImageInfoDetail still gives metadata and when it calls
 * the source missing. The last group derives the expected texts a second time from ExifTool's
 * numeric output and compares them row by row, and is skipped where that program is not installed.
 */
#include "grid/ImageInfoRows.h"

#include "files/CancelToken.h"
#include "files/SourceFileIdentity.h"
#include "fixtures/Fixtures.h"
#include "fixtures/TempDir.h"
#include "fixtures/TestJPEG.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

// GoogleTest finds PrintTo by argument-dependent lookup, so the overload has to sit in the
// namespace of QString itself. The two macros open and close that namespace when Qt was built with
// one and expand to nothing otherwise. With it a failed comparison prints the text in quotes.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace quillmere {
namespace {

using namespace quillmere::testing;

// Flattens the sections into one lookup by label. A label found in two sections keeps the later
// value. A row without a value stays in the map as an empty optional, so contains() tells a
// missing row from an empty one, and at() throws for a missing row.
std::map<QString, std::optional<QString>> rowsOf(const std::vector<ImageInfoSection> &sections)
{
    std::map<QString, std::optional<QString>> rows;
    for (const ImageInfoSection &section : sections)
        for (const ImageInfoRow &row : section.rows)
            rows[row.label] = row.value;
    return rows;
}

// Keeps display order and repeated labels, which the map from rowsOf loses. The tests count labels
// in it to show that a row was left out.
std::vector<QString> labelsOf(const std::vector<ImageInfoSection> &sections)
{
    std::vector<QString> labels;
    for (const ImageInfoSection &section : sections)
        for (const ImageInfoRow &row : section.rows)
            labels.push_back(row.label);
    return labels;
}

// Builds a record with only path-derived fields, so a test sets just the facts it is about.
// "2024/Day 1/A001.ARW" gives the filename "A001.ARW" and the extension "ARW".
ImageRecord record(const std::string &relative)
{
    ImageRecord image;
    image.id = "id-" + relative;
    image.relativePath = relative;
    image.filename = std::filesystem::path(relative).filename().string();
    // substr(1) drops the leading dot. The path must have an extension: on an empty string
    // substr(1) throws std::out_of_range.
    image.fileExtension = std::filesystem::path(relative).extension().string().substr(1);
    return image;
}

// Metadata alone, without record, rating or preview, still yields the full set of five sections.
TEST(ImageInfoRows, CaptureRowsFormatEachFact)
{
    DetailedImageMetadata m;
    m.apertureFNumber = 2.8;
    m.shutterSpeedSeconds = 1.0 / 250;
    m.iso = 400;
    m.focalLengthMM = 50;
    // Differs from the real focal length, so the row gains its "eq." part. The equal case is among
    // the edge values in the next test.
    m.focalLengthIn35mmFilm = 75;
    m.exposureBiasEV = 0.3;
    m.exposureProgram = 3;
    m.meteringMode = 5;
    m.whiteBalanceMode = 0;
    m.flashFired = false;
    const auto sections = imageInfoSections(std::nullopt, std::nullopt, std::nullopt, m);
    // An ASSERT, because the lines below index into the vector.
    ASSERT_EQ(sections.size(), 5u);
    EXPECT_EQ(sections[0].title, "Capture");
    // A vector of pairs rather than the map from rowsOf, so the order of the rows is compared as
    // well as their texts.
    std::vector<std::pair<QString, std::optional<QString>>> shown;
    for (const ImageInfoRow &row : sections[0].rows)
        shown.emplace_back(row.label, row.value);
    EXPECT_EQ(shown,
              (std::vector<std::pair<QString, std::optional<QString>>>{{"Aperture", "f/2.8"},
                                                                       {"Shutter", "1/250s"},
                                                                       {"ISO", "ISO 400"},
                                                                       {"Focal length", "50mm (75mm eq.)"},
                                                                       {"Exposure", "+0.3 EV"},
                                                                       {"Program", "Aperture Priority"},
                                                                       {"Metering", "Pattern"},
                                                                       {"White bal.", "Auto"},
                                                                       {"Flash", "Off"}}));
}

// Each case sets one fact, or one related pair, on otherwise empty metadata and looks at a single
// row.
TEST(ImageInfoRows, EdgeValuesOfTheCaptureRows)
{
    struct Case {
        const char *what;
        std::function<void(DetailedImageMetadata &)> set;
        const char *label;
        std::optional<QString> value;
    };
    // The numbers sit at the formatting limits. Apertures from ten up lose their decimal, so 11
    // gives "f/11" while 9.94 gives "f/9.9". Times of a second or more are written as decimals and
    // shorter ones as a rounded reciprocal: 1 / 0.3 is 3.33, hence "1/3s". A zero time or focal
    // length counts as unknown, but a zero bias is a real setting and reads "0 EV".
    const std::vector<Case> cases = {
        {"f/11", [](auto &m) { m.apertureFNumber = 11; }, "Aperture", "f/11"},
        {"f/9.95 stays below ten", [](auto &m) { m.apertureFNumber = 9.94; }, "Aperture", "f/9.9"},
        {"2 s", [](auto &m) { m.shutterSpeedSeconds = 2; }, "Shutter", "2.0s"},
        {"1 s", [](auto &m) { m.shutterSpeedSeconds = 1; }, "Shutter", "1.0s"},
        {"0.3 s", [](auto &m) { m.shutterSpeedSeconds = 0.3; }, "Shutter", "1/3s"},
        {"no time", [](auto &m) { m.shutterSpeedSeconds = 0; }, "Shutter", std::nullopt},
        {"bias 0", [](auto &m) { m.exposureBiasEV = 0; }, "Exposure", "0 EV"},
        {"bias -0.7", [](auto &m) { m.exposureBiasEV = -0.7; }, "Exposure", "-0.7 EV"},
        {"equal equivalent",
         [](auto &m) {
             // 35.4 rounds to 35, the same as the equivalent, so the text is plain "35mm" without
             // the bracketed part.
             m.focalLengthMM = 35.4;
             m.focalLengthIn35mmFilm = 35;
         },
         "Focal length", "35mm"},
        {"focal 0", [](auto &m) { m.focalLengthMM = 0; }, "Focal length", std::nullopt},
        {"manual white balance", [](auto &m) { m.whiteBalanceMode = 1; }, "White bal.", "Manual"},
        {"other white balance", [](auto &m) { m.whiteBalanceMode = 7; }, "White bal.", "Manual"},
        {"flash fired", [](auto &m) { m.flashFired = true; }, "Flash", "Fired"},
        {"program 9", [](auto &m) { m.exposureProgram = 9; }, "Program", std::nullopt},
        {"metering 0", [](auto &m) { m.meteringMode = 0; }, "Metering", "Unknown"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DetailedImageMetadata m;
        // The metadata is fresh on every pass, so nothing set by an earlier case can reach this
        // one.
        c.set(m);
        const auto rows = rowsOf(imageInfoSections(std::nullopt, std::nullopt, std::nullopt, m));
        // The row has to exist even where the expected value is empty; an unknown fact blanks the
        // value and keeps the label.
        ASSERT_TRUE(rows.contains(c.label));
        EXPECT_EQ(rows.at(c.label), c.value);
    }
    // Without a flash fact there is no Flash row at all.
    const auto labels = labelsOf(imageInfoSections(std::nullopt, std::nullopt, std::nullopt, DetailedImageMetadata{}));
    // Counts labels because this row behaves unlike the other capture rows: with no fact it is
    // left out instead of being shown empty.
    EXPECT_EQ(std::count(labels.begin(), labels.end(), QStringLiteral("Flash")), 0);
}

// Follows the same record through the sections first without file metadata, then with partial
// metadata, and then checks the small formatting helpers on their own.
TEST(ImageInfoRows, CameraAndFileRowsFallBackToTheCatalogue)
{
    ImageRecord image = record("2024/Day 1/A001.ARW");
    image.cameraMake = "Sony";
    image.cameraModel = "ILCE-7M4";
    image.lensModel = "FE 35mm";
    image.width = 6000;
    image.height = 4000;
    auto rows = rowsOf(imageInfoSections(image, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(rows.at("Body"), "Sony ILCE-7M4");
    EXPECT_EQ(rows.at("Lens"), "FE 35mm");
    EXPECT_EQ(rows.at("Folder"), "2024/Day 1");
    EXPECT_EQ(rows.at("Type"), "ARW");
    EXPECT_EQ(rows.at("Dimensions"), QString::fromUtf8("6000 × 4000"));
    // With no size recorded and no preview passed in, these two rows are dropped, while Sync keeps
    // its row with an empty value.
    EXPECT_FALSE(rows.contains("Size"));
    EXPECT_FALSE(rows.contains("Preview"));
    EXPECT_EQ(rows.at("Sync"), std::nullopt);

    // The file's facts win field by field; the record fills the gaps.
    DetailedImageMetadata detail;
    detail.cameraModel = QStringLiteral("X100V");
    // An empty make is still an answer from the file. The record's make is not pulled in to go
    // with the file's model, so Body becomes "X100V" alone.
    detail.cameraMake = QString();
    // Width stays unset here, so the expected dimensions mix 6000 from the record with 3000 from
    // the file.
    detail.height = 3000;
    rows = rowsOf(imageInfoSections(image, std::nullopt, std::nullopt, detail));
    EXPECT_EQ(rows.at("Body"), "X100V");
    EXPECT_EQ(rows.at("Dimensions"), QString::fromUtf8("6000 × 3000"));

    // Make and model are joined with a space, and an empty string counts the same as an absent
    // one. A make that the model already repeats is not removed, and with neither part there is no
    // value at all.
    EXPECT_EQ(imageInfoBody(QStringLiteral("Sony"), std::nullopt), "Sony");
    EXPECT_EQ(imageInfoBody(QString(), QStringLiteral("X100V")), "X100V");
    EXPECT_EQ(imageInfoBody(std::nullopt, QString()), std::nullopt);
    EXPECT_EQ(imageInfoBody(QStringLiteral("Canon"), QStringLiteral("Canon EOS R5")), "Canon Canon EOS R5");
    EXPECT_EQ(imageInfoFolder("A001.ARW"), "");
    // Leading and doubled slashes vanish from the folder text; a file at the top level has an
    // empty folder, not an absent one.
    EXPECT_EQ(imageInfoFolder("/2024//Day 1/A001.ARW"), "2024/Day 1");
    // One side alone makes no dimensions.
    EXPECT_EQ(imageInfoDimensions(10, std::nullopt), std::nullopt);

    image = record("A001.ARW");
    // Sizes use decimal units: 3,400,000 / 1,000,000 gives "3.4 MB".
    image.fileSize = 3'400'000;
    rows = rowsOf(imageInfoSections(image, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(rows.at("Folder"), ""); // shown as the em dash
    EXPECT_EQ(rows.at("Size"), "3.4 MB");
    EXPECT_EQ(rows.at("Body"), std::nullopt);
}

// Covers the descriptive rows taken from the metadata, then the rows for rating, flag, sync state
// and preview.
TEST(ImageInfoRows, DescriptionAndOwnStateRows)
{
    DetailedImageMetadata detail;
    // A list that is present but empty drops the Keywords row, whereas the unset caption further
    // down keeps its row without a value.
    detail.keywords = QStringList{};
    auto labels = labelsOf(imageInfoSections(std::nullopt, std::nullopt, std::nullopt, detail));
    EXPECT_EQ(std::count(labels.begin(), labels.end(), QStringLiteral("Keywords")), 0);
    detail.keywords = QStringList{"a", "b"};
    detail.title = QStringLiteral("Dawn");
    auto rows = rowsOf(imageInfoSections(std::nullopt, std::nullopt, std::nullopt, detail));
    EXPECT_EQ(rows.at("Keywords"), "a, b");
    EXPECT_EQ(rows.at("Title"), "Dawn");
    EXPECT_EQ(rows.at("Caption"), std::nullopt);

    // One rating record serves all the cases; each pass overwrites the three fields that the rows
    // are read from.
    RatingRecord rating = RatingRecord::untouchedDefault("x");
    PreviewRecord preview;
    preview.fullStatus = "ready";
    struct Case {
        std::int64_t stars;
        std::string flag;
        std::string sync;
        std::optional<QString> rating, flagText, syncText;
    };
    // Zero stars and the flag "none" show as no value. An unknown flag such as "maybe" is blanked
    // too, but an unknown sync state such as "queued later" is passed through as it stands, so a
    // new state stays visible.
    for (const Case &c : std::vector<Case>{{0, "none", "not_synced", std::nullopt, std::nullopt, "Not synced"},
                                           {3, "pick", "dirty", "3", "Pick", "Pending sync"},
                                           {5, "reject", "synced", "5", "Reject", "Synced"},
                                           {1, "maybe", "failed", "1", std::nullopt, "Sync failed"},
                                           {2, "none", "queued later", "2", std::nullopt, "queued later"}}) {
        rating.rating = c.stars;
        rating.flag = c.flag;
        rating.syncStatus = c.sync;
        const auto sections = imageInfoSections(std::nullopt, rating, preview, std::nullopt);
        // Index 4 is the last of the five sections. The title is asserted first, so a reordering
        // stops the test before rows of another section are compared.
        ASSERT_EQ(sections[4].title, "Quillmere");
        EXPECT_EQ(sections[4].rows[0].kind, ImageInfoRow::Kind::rating);
        rows = rowsOf(sections);
        EXPECT_EQ(rows.at("Rating"), c.rating);
        EXPECT_EQ(rows.at("Flag"), c.flagText);
        EXPECT_EQ(rows.at("Sync"), c.syncText);
        EXPECT_EQ(rows.at("Preview"), "Ready");
    }
    // The first letter of each word is raised, not just the first of the text.
    EXPECT_EQ(imageInfoCapitalised(QStringLiteral("pending review")), "Pending Review");
}

// ---- the background read ------------------------------------------------------

class ImageInfoReadTest : public ::testing::Test {
protected:
    // A catalogued photograph: its recorded identity is the file's now.
    ImageRecord catalogue(const std::string &relative)
    {
        // Starts from the path-derived record and adds what the disk says at this moment. A test
        // that changes the file afterwards therefore holds a record that no longer matches, until
        // it calls this again.
        ImageRecord image = record(relative);
        image.sourcePath = (root / relative).string();
        auto identity = readSourceIdentity(root / relative, root);
        // Throws because the ASSERT macros need a function returning void, and this one returns a
        // record. GoogleTest reports the exception as a failure of the running test.
        if (!identity)
            throw std::runtime_error("identity");
        // Size, modification time and short hash together are the recorded identity.
        image.fileSize = identity->size;
        image.modifiedAt = identity->modifiedAt;
        image.hashShort = identity->hashShort.toStdString();
        return image;
    }

    // Declared before root, since members are initialised in this order and root is built from it.
    // The shoot folder itself is not created here; each test makes it.
    TempDir dir{"quillmere-info"};
    std::filesystem::path root = dir / "shoot";
    CancelToken cancel;
};

// Takes a single path through a series of states, each step starting from the disk as the last one
// left it, so the order matters. The result separates two questions: whether metadata could be
// read, and whether the source is there at all.
TEST_F(ImageInfoReadTest, ChangedUnreadableAndMissingSourcesGiveNoDetail)
{
    std::filesystem::create_directories(root / "2024/Day 1");
    TestJPEG spec;
    // A rational as EXIF stores it: 28/10 is the 2.8 expected below.
    spec.exif = {{"Exif.Photo.FNumber", "28/10"}};
    writeTestJPEG(root / "2024/Day 1/A001.jpg", spec);
    const ImageRecord image = catalogue("2024/Day 1/A001.jpg");

    ImageInfoDetailResult result = readImageInfoDetail(image, root, cancel);
    // Must hold before the next line dereferences the detail.
    ASSERT_TRUE(result.detail);
    EXPECT_DOUBLE_EQ(*result.detail->apertureFNumber, 2.8);
    EXPECT_FALSE(result.sourceMissing);

    // Overwritten with an edited copy of another size: no detail, not missing.
    spec.width = 80;
    // The record in image still carries the identity of the first version, so the read has to turn
    // the new bytes down.
    writeTestJPEG(root / "2024/Day 1/A001.jpg", spec);
    result = readImageInfoDetail(image, root, cancel);
    EXPECT_FALSE(result.detail);
    EXPECT_FALSE(result.sourceMissing);

    // A cancelled read gives nothing either, and still says whether it is there.
    CancelToken cancelled;
    cancelled.cancel();
    // Catalogued again so that the identity matches the edited file. The read with the live token
    // then succeeds, which shows that the empty result after it comes from the cancelled token and
    // not from a mismatch.
    const ImageRecord edited = catalogue("2024/Day 1/A001.jpg");
    EXPECT_TRUE(readImageInfoDetail(edited, root, cancel).detail);
    result = readImageInfoDetail(edited, root, cancelled);
    EXPECT_FALSE(result.detail);
    EXPECT_FALSE(result.sourceMissing);

    // A link in its place exists, though it is refused.
    std::filesystem::rename(root / "2024/Day 1/A001.jpg", dir / "outside.jpg");
    // The link leads to the very bytes that were catalogued, now outside the root. Matching
    // content is not enough: no detail comes back, yet the path counts as present.
    std::filesystem::create_symlink(dir / "outside.jpg", root / "2024/Day 1/A001.jpg");
    result = readImageInfoDetail(edited, root, cancel);
    EXPECT_FALSE(result.detail);
    EXPECT_FALSE(result.sourceMissing);

    // Deleted: missing; and so is a folder that went away with the drive.
    std::filesystem::remove(root / "2024/Day 1/A001.jpg");
    result = readImageInfoDetail(edited, root, cancel);
    EXPECT_FALSE(result.detail);
    EXPECT_TRUE(result.sourceMissing);
    // Removes the root as well, so the read fails at the folder instead of at the file, and this
    // too has to count as missing.
    std::filesystem::remove_all(root);
    EXPECT_TRUE(readImageInfoDetail(edited, root, cancel).sourceMissing);
}

// A file that is there but cannot be decoded must not be reported as gone.
TEST_F(ImageInfoReadTest, AFileThatIsNoImageIsNotMissing)
{
    std::filesystem::create_directories(root);
    {
        // The inner scope closes the stream, so the bytes are on disk before catalogue takes the
        // size and hash.
        std::ofstream out(root / "notes.jpg");
        out << "not a picture at all";
    }
    const ImageRecord image = catalogue("notes.jpg");
    const ImageInfoDetailResult result = readImageInfoDetail(image, root, cancel);
    // Accepts either no detail or a detail without a width; what matters is that no image
    // dimensions are claimed.
    EXPECT_FALSE(result.detail && result.detail->width);
    EXPECT_FALSE(result.sourceMissing);
}

// ---- against ExifTool -----------------------------------------------------------

QJsonObject exiftool(const std::filesystem::path &file)
{
    QProcess p;
    // -n asks for plain numbers instead of readable text, and -G1 puts the group in front of each
    // key, as in "ExifIFD:FNumber". The lookups below depend on both.
    p.start(QStandardPaths::findExecutable(QStringLiteral("exiftool")),
            {"-n", "-json", "-G1", QString::fromStdString(file.string())});
    // A timeout or a non-zero exit gives an empty object, which the caller checks before comparing
    // anything.
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return {};
    // The JSON output is an array with one object per file, and one file was asked for.
    return QJsonDocument::fromJson(p.readAllStandardOutput()).array().at(0).toObject();
}

// Returns the first of the keys that holds a JSON number. A key with a string value is passed over
// as if it were absent.
std::optional<double> number(const QJsonObject &o, std::initializer_list<const char *> keys)
{
    for (const char *k : keys)
        if (o.contains(QLatin1String(k)) && o.value(QLatin1String(k)).isDouble())
            return o.value(QLatin1String(k)).toDouble();
    return std::nullopt;
}

// C's own formatting, which rounds an exact tie to even as printf does.
QString cFormat(const char *format, double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return QString::fromLatin1(buffer);
}

// The rows' texts written out from ExifTool's numbers, by the rules the
// panel follows.
std::map<QString, std::optional<QString>> expectedCaptureRows(const QJsonObject &et)
{
    // Works from ExifTool's numbers without calling the row builder, so that the two can disagree.
    // Rows with no value are entered as empty optionals, because the maps are compared key by key.
    std::map<QString, std::optional<QString>> rows;
    const auto f = number(et, {"ExifIFD:FNumber"});
    rows["Aperture"] = f && *f > 0 ? std::optional(cFormat(*f >= 10 ? "f/%.0f" : "f/%.1f", *f)) : std::nullopt;
    const auto t = number(et, {"ExifIFD:ExposureTime"});
    // 0.004 gives 1 / 0.004 = 250 and "1/250s"; 2 gives "2.0s". Testing for a positive time first
    // also keeps the division away from zero.
    if (t && *t > 0)
        rows["Shutter"] =
            *t >= 1 ? cFormat("%.1fs", *t) : QStringLiteral("1/%1s").arg(static_cast<long long>(std::llround(1 / *t)));
    else
        rows["Shutter"] = std::nullopt;
    const auto iso = number(et, {"ExifIFD:ISO"});
    rows["ISO"] = iso ? std::optional(QStringLiteral("ISO %1").arg(static_cast<long long>(*iso))) : std::nullopt;
    const auto focal = number(et, {"ExifIFD:FocalLength"});
    const auto eq = number(et, {"ExifIFD:FocalLengthIn35mmFormat"});
    // The equivalent is compared with the rounded length: 50 with 75 gives "50mm (75mm eq.)", 35
    // with 35 gives "35mm".
    if (focal && *focal > 0) {
        QString text = cFormat("%.0fmm", *focal);
        if (eq && *eq > 0 && *eq != std::round(*focal))
            text += QStringLiteral(" (%1mm eq.)").arg(static_cast<long long>(*eq));
        rows["Focal length"] = text;
    } else {
        rows["Focal length"] = std::nullopt;
    }
    const auto bias = number(et, {"ExifIFD:ExposureCompensation"});
    // Absent and zero are different answers here. Only a positive bias needs a sign added, since
    // printf writes the minus of -0.7 itself.
    if (!bias)
        rows["Exposure"] = std::nullopt;
    else if (*bias == 0)
        rows["Exposure"] = QStringLiteral("0 EV");
    else
        rows["Exposure"] = cFormat(*bias > 0 ? "+%.1f EV" : "%.1f EV", *bias);
    // Indexed by the EXIF value. Slot 0 is a null pointer and must stay out of reach, which the
    // lower bound of 1 in the check below ensures.
    static const char *programs[] = {
        nullptr,  "Manual",   "Program AE", "Aperture Priority", "Shutter Priority", "Creative (depth)",
        "Action", "Portrait", "Landscape"};
    const auto program = number(et, {"ExifIFD:ExposureProgram"});
    rows["Program"] = program && *program >= 1 && *program <= 8
        ? std::optional(QString::fromLatin1(programs[int(*program)]))
        : std::nullopt;
    // Zero is a valid index in this table and reads "Unknown"; a value above 6 leaves the row
    // empty.
    static const char *meterings[] = {"Unknown",    "Average", "Centre-weighted", "Spot",
                                      "Multi-spot", "Pattern", "Partial"};
    const auto metering = number(et, {"ExifIFD:MeteringMode"});
    rows["Metering"] = metering && *metering >= 0 && *metering <= 6
        ? std::optional(QString::fromLatin1(meterings[int(*metering)]))
        : std::nullopt;
    const auto wb = number(et, {"ExifIFD:WhiteBalance"});
    // Zero is automatic and any other number counts as manual, as the edge case with 7 expects of
    // the panel.
    rows["White bal."] =
        wb ? std::optional(*wb == 0 ? QStringLiteral("Auto") : QStringLiteral("Manual")) : std::nullopt;
    // Bit 0 says whether the flash fired: 16 & 1 is 0, so "Off", and 25 & 1 is 1, so "Fired".
    // Without the tag no key is added, to match the row being left out.
    if (const auto flash = number(et, {"ExifIFD:Flash"}))
        rows["Flash"] = (static_cast<int>(*flash) & 1) ? QStringLiteral("Fired") : QStringLiteral("Off");
    return rows;
}

// Compares one catalogued file with ExifTool. A failed ASSERT in here returns from this helper
// alone, and the calling test goes on to its next file.
void expectRowsMatchExifTool(const std::filesystem::path &root, const ImageRecord &image)
{
    const QJsonObject et = exiftool(image.sourcePath);
    ASSERT_FALSE(et.isEmpty());
    CancelToken cancel;
    const ImageInfoDetailResult result = readImageInfoDetail(image, root, cancel);
    ASSERT_TRUE(result.detail);
    const auto sections = imageInfoSections(image, std::nullopt, std::nullopt, result.detail);
    // Collects the first section only. The expected map has nothing but capture rows, and map
    // equality would fail on any extra label.
    std::map<QString, std::optional<QString>> capture;
    for (const ImageInfoRow &row : sections[0].rows)
        capture[row.label] = row.value;
    EXPECT_EQ(capture, expectedCaptureRows(et));
    const auto rows = rowsOf(sections);
    const auto width = number(et, {"File:ImageWidth"});
    const auto height = number(et, {"File:ImageHeight"});
    ASSERT_TRUE(width && height);
    // Width and height are doubles here; arg's default format writes a whole number such as 6000
    // without a decimal point.
    EXPECT_EQ(rows.at("Dimensions"), QStringLiteral("%1 \u00D7 %2").arg(*width).arg(*height));
}

class ExifToolRowsTest : public ImageInfoReadTest {
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running and returns before the folder is
        // made.
        if (QStandardPaths::findExecutable(QStringLiteral("exiftool")).isEmpty())
            GTEST_SKIP() << "exiftool is not installed";
        std::filesystem::create_directories(root);
    }
};

// Runs the comparison over the camera photographs among the test data.
TEST_F(ExifToolRowsTest, CameraJPEGsShowWhatExifToolReads)
{
    int checked = 0;
    for (const auto &entry : std::filesystem::directory_iterator(testdataDir() / "camera")) {
        if (entry.path().extension() != ".jpg")
            continue;
        SCOPED_TRACE(entry.path().filename().string());
        // Works on a copy under root, because catalogue resolves its relative path there.
        std::filesystem::copy_file(entry.path(), root / entry.path().filename());
        expectRowsMatchExifTool(root, catalogue(entry.path().filename().string()));
        ++checked;
    }
    // Without a minimum the test would pass on an empty folder, having compared nothing.
    EXPECT_GE(checked, 10);
}

// Writes files with chosen exposures to reach values that camera samples may not contain, such as
// a zero focal length or a negative bias.
TEST_F(ExifToolRowsTest, GeneratedExposuresShowWhatExifToolReads)
{
    struct Case {
        const char *name;
        // Exiv2-style keys with their values as text; rationals are written as
        // numerator/denominator.
        std::vector<std::pair<std::string, std::string>> exif;
    };
    const std::vector<Case> cases = {
        {"a.jpg",
         {{"Exif.Photo.FNumber", "28/10"},
          {"Exif.Photo.ExposureTime", "1/250"},
          {"Exif.Photo.ISOSpeedRatings", "400"},
          {"Exif.Photo.FocalLength", "50/1"},
          {"Exif.Photo.FocalLengthIn35mmFilm", "75"},
          {"Exif.Photo.ExposureBiasValue", "3/10"},
          {"Exif.Photo.ExposureProgram", "3"},
          {"Exif.Photo.MeteringMode", "5"},
          {"Exif.Photo.WhiteBalance", "0"},
          {"Exif.Photo.Flash", "16"}}},
        {"b.jpg",
         {{"Exif.Photo.FNumber", "11/1"},
          {"Exif.Photo.ExposureTime", "2/1"},
          {"Exif.Photo.ExposureBiasValue", "0/1"},
          {"Exif.Photo.FocalLength", "0/1"},
          {"Exif.Photo.WhiteBalance", "1"}}},
        {"c.jpg",
         {{"Exif.Photo.ExposureTime", "3/10"},
          {"Exif.Photo.ExposureBiasValue", "-7/10"},
          {"Exif.Photo.FocalLength", "35/1"},
          {"Exif.Photo.FocalLengthIn35mmFilm", "35"},
          {"Exif.Photo.Flash", "25"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestJPEG spec;
        spec.exif = c.exif;
        writeTestJPEG(root / c.name, spec);
        expectRowsMatchExifTool(root, catalogue(c.name));
    }
    // The texts these cases are about, spelled out once.
    CancelToken cancel;
    // Checks literal strings as well, because a wrong rule shared by expectedCaptureRows and the
    // panel would pass the comparison above.
    const auto a = rowsOf(imageInfoSections(std::nullopt, std::nullopt, std::nullopt,
                                            readImageInfoDetail(catalogue("a.jpg"), root, cancel).detail));
    EXPECT_EQ(a.at("Aperture"), "f/2.8");
    EXPECT_EQ(a.at("Shutter"), "1/250s");
    EXPECT_EQ(a.at("ISO"), "ISO 400");
    EXPECT_EQ(a.at("Focal length"), "50mm (75mm eq.)");
    EXPECT_EQ(a.at("Exposure"), "+0.3 EV");
    EXPECT_EQ(a.at("Flash"), "Off");
    // Whole seconds, an aperture above ten, a zero bias and a focal length of 0/1, which counts as
    // unknown.
    const auto b = rowsOf(imageInfoSections(std::nullopt, std::nullopt, std::nullopt,
                                            readImageInfoDetail(catalogue("b.jpg"), root, cancel).detail));
    EXPECT_EQ(b.at("Aperture"), "f/11");
    EXPECT_EQ(b.at("Shutter"), "2.0s");
    EXPECT_EQ(b.at("Exposure"), "0 EV");
    EXPECT_EQ(b.at("Focal length"), std::nullopt);
    // 3/10 of a second has the reciprocal 3.33 and shows as "1/3s"; the equivalent of 35 matches
    // the real length and is dropped.
    const auto c = rowsOf(imageInfoSections(std::nullopt, std::nullopt, std::nullopt,
                                            readImageInfoDetail(catalogue("c.jpg"), root, cancel).detail));
    EXPECT_EQ(c.at("Shutter"), "1/3s");
    EXPECT_EQ(c.at("Exposure"), "-0.7 EV");
    EXPECT_EQ(c.at("Focal length"), "35mm");
    EXPECT_EQ(c.at("Flash"), "Fired");
}

} // namespace
} // namespace quillmere
