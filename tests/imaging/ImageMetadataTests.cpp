/*
 * Checks how image metadata is converted, formatted and read. The first tests build property
 * groups in memory and pass them to the conversions, or set single fields and compare the short
 * texts. The next write small JPEGs with chosen EXIF, IPTC and XMP entries into a temporary folder
 * and read them back through the detailed reader, and in one case through the summary reader too.
 * The last ones go over the camera files in the test data, comparing fields with what ExifTool
 * reports and reads on several threads with serial reads. An optional without a value stands for a
 * field the image does not give, so many checks compare presence before the value.
 */
#include "imaging/ImageMetadata.h"

#include "fixtures/Fixtures.h"
#include "fixtures/TempDir.h"
#include "fixtures/TestJPEG.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

using namespace quillmere;
using quillmere::testing::TempDir;
using quillmere::testing::TestJPEG;

namespace {

PropertyValue num(double v)
{
    return PropertyValue::ofNumber(v);
}
PropertyValue str(const char *s)
{
    return PropertyValue::ofString(QString::fromUtf8(s));
}
PropertyValue arr(std::vector<PropertyValue> v)
{
    return PropertyValue::ofArray(std::move(v));
}

// Fills the EXIF group alone with a single key, so whatever the conversion yields in a test that
// uses this can come only from that one property.
ImageProperties withExif(const char *key, PropertyValue v)
{
    ImageProperties p;
    p.exif = PropertyDictionary{{key, std::move(v)}};
    return p;
}

// Returns an optional so that the result can stand in a table beside std::nullopt and be compared
// directly with an optional capture time.
std::optional<QDateTime> utc(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), QTimeZone::utc());
}

} // namespace

// ---- capture dates ----------------------------------------------------------

TEST(CaptureDate, ParsesOnlyTheExifSpellingAsUTC)
{
    struct Case {
        const char *text;
        std::optional<QDateTime> expected;
    };
    // Each refused text breaks the fixed spelling or the calendar in its own way: other
    // separators, nothing at all, blanks or zeros in place of digits, 30 February, hour 24, an
    // offset after the seconds, and month and day without their leading zeros.
    const Case cases[] = {
        {"2024:03:05 14:07:09", utc(2024, 3, 5, 14, 7, 9)},
        {"1999:12:31 23:59:59", utc(1999, 12, 31, 23, 59, 59)},
        {"2024-03-05 14:07:09", std::nullopt},
        {"2024:03:05T14:07:09", std::nullopt},
        {"", std::nullopt},
        {"    :  :     :  :  ", std::nullopt},
        {"0000:00:00 00:00:00", std::nullopt},
        {"2024:02:30 10:00:00", std::nullopt},
        {"2024:03:05 24:00:00", std::nullopt},
        {"2024:03:05 14:07:09+02:00", std::nullopt},
        {"2024:3:5 14:07:09", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parseCaptureDate(QString::fromLatin1(c.text));
        // Presence is compared first and ends the test on a mismatch, so both optionals are known
        // to hold a value when they are dereferenced below.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
            // QDateTime's equality compares the moment in time, so an equal value could still
            // carry another time spec; this check pins it to UTC.
            EXPECT_EQ(got->timeSpec(), Qt::UTC);
        }
    }
}

// ---- conversions of property values ----------------------------------------

TEST(DetailedMetadataConversion, NumbersFollowTheirFieldRules)
{
    struct Case {
        const char *name;
        ImageProperties props;
        std::function<bool(const DetailedImageMetadata &)> check;
    };
    // One set of properties serves three rules: 6000 is whole and kept, 12.5 is not whole and
    // gives no height, and 9 is kept as orientation although EXIF defines only 1 to 8.
    ImageProperties sizes;
    sizes.topLevel = {
        {property::pixelWidth, num(6000)}, {property::pixelHeight, num(12.5)}, {property::orientation, num(9)}};
    // The flash state is the lowest bit of the number: 16 is binary 10000, so not fired, and 25 is
    // 11001, so fired. An empty optional is not equal to false, so the check for 16 also fails if
    // the field is missing. Truncation toward zero turns -52.9 into -52, where rounding down would
    // give -53.
    const Case cases[] = {
        {"ISO list gives its first", withExif(property::exifISOSpeedRatings, arr({num(200), num(400)})),
         [](auto &m) { return m.iso == 200; }},
        {"empty ISO list gives none", withExif(property::exifISOSpeedRatings, arr({})), [](auto &m) { return !m.iso; }},
        {"single ISO number", withExif(property::exifISOSpeedRatings, num(640)), [](auto &m) { return m.iso == 640; }},
        {"ISO text is no number", withExif(property::exifISOSpeedRatings, str("100")), [](auto &m) { return !m.iso; }},
        {"flash 16 did not fire", withExif(property::exifFlash, num(16)),
         [](auto &m) { return m.flashFired == false; }},
        {"flash 25 fired", withExif(property::exifFlash, num(25)), [](auto &m) { return m.flashFired == true; }},
        {"no flash property", withExif(property::exifFNumber, num(2.8)),
         [](auto &m) { return !m.flashFired && m.apertureFNumber == 2.8; }},
        {"integer fields truncate toward zero", withExif(property::exifFocalLenIn35mmFilm, num(-52.9)),
         [](auto &m) { return m.focalLengthIn35mmFilm == -52; }},
        {"sizes must be whole; orientation is not range-tested", sizes,
         [](auto &m) { return m.width == 6000 && !m.height && m.orientation == 9; }},
        {"a text where a number belongs", withExif(property::exifExposureTime, str("1/250")),
         [](auto &m) { return !m.shutterSpeedSeconds; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.check(DetailedImageMetadata::fromProperties(c.props)));
    }
}

TEST(DetailedMetadataConversion, PhotographerAndKeywords)
{
    // The TIFF artist is set in every call and the IPTC group exists even when it is empty, so a
    // result of "Tiff Artist" shows that the byline was absent or refused, not that the whole
    // group was missing.
    auto make = [](std::optional<PropertyValue> byline, std::optional<PropertyValue> keywords) {
        ImageProperties p;
        p.tiff = PropertyDictionary{{property::tiffArtist, str("Tiff Artist")}};
        p.iptc = PropertyDictionary{};
        if (byline)
            p.iptc->emplace(property::iptcByline, *byline);
        if (keywords)
            p.iptc->emplace(property::iptcKeywords, *keywords);
        return DetailedImageMetadata::fromProperties(p);
    };
    EXPECT_EQ(make(str("Ann"), std::nullopt).photographer, QStringLiteral("Ann"));
    // A byline that is a list is not joined or cut to its first name; it counts as unusable and
    // the artist takes its place.
    EXPECT_EQ(make(arr({str("Ann"), str("Bob")}), std::nullopt).photographer, QStringLiteral("Tiff Artist"));
    EXPECT_EQ(make(std::nullopt, std::nullopt).photographer, QStringLiteral("Tiff Artist"));
    // Keywords need a list that is not empty and holds only texts. One number among them drops the
    // whole list, and a lone text is not wrapped into a list of one.
    EXPECT_EQ(make(std::nullopt, arr({str("a"), str("b")})).keywords, (QStringList{"a", "b"}));
    EXPECT_FALSE(make(std::nullopt, arr({})).keywords);
    EXPECT_FALSE(make(std::nullopt, arr({str("a"), num(1)})).keywords);
    EXPECT_FALSE(make(std::nullopt, str("single")).keywords);
}

TEST(DetailedMetadataConversion, NoPropertiesGiveAnEmptyValue)
{
    EXPECT_EQ(DetailedImageMetadata::fromProperties(std::nullopt), DetailedImageMetadata{});
    EXPECT_EQ(ImageMetadata::summaryFromProperties(std::nullopt), ImageMetadataSummary{});
    // A missing group leaves only its own fields empty.
    ImageProperties p;
    p.topLevel = {{property::pixelWidth, num(10)}, {property::pixelHeight, num(20)}};
    p.exif = PropertyDictionary{{property::exifLensModel, str("Lens")}};
    auto s = ImageMetadata::summaryFromProperties(p);
    EXPECT_EQ(s.width, 10);
    EXPECT_EQ(s.lensModel, QStringLiteral("Lens"));
    EXPECT_FALSE(s.cameraMake);
}

// ---- formatters -------------------------------------------------------------

TEST(DetailedMetadataFormatters, ProduceTheShortTexts)
{
    using M = DetailedImageMetadata;
    // Starts from an empty value for each row, so the text depends only on the fields the setter
    // touches.
    auto with = [](auto setter) {
        M m;
        setter(m);
        return m;
    };
    struct Case {
        std::optional<QString> got;
        std::optional<QString> expected;
    };
    const double inf = INFINITY;
    // The f-number's decimals are chosen before rounding: 9.96 is below 10 and keeps one decimal,
    // giving "f/10.0", while 10.0 gives "f/10". Exposures under a second become a rounded
    // reciprocal: 1 / 0.3 is 3.33, so "1/3s". For 1e-300 the reciprocal is finite but far too
    // large for a usable denominator, so there is no text. Negative zero must not show a sign.
    // Code 0 has a name as a metering mode but none as an exposure program.
    const Case cases[] = {
        {M::apertureText(with([](M &m) { m.apertureFNumber = 2.8; })), "f/2.8"},
        {M::apertureText(with([](M &m) { m.apertureFNumber = 8; })), "f/8.0"},
        {M::apertureText(with([](M &m) { m.apertureFNumber = 11; })), "f/11"},
        {M::apertureText(with([](M &m) { m.apertureFNumber = 9.96; })), "f/10.0"},
        {M::apertureText(with([](M &m) { m.apertureFNumber = 10.0; })), "f/10"},
        {M::apertureText(with([](M &m) { m.apertureFNumber = 0; })), std::nullopt},
        {M::apertureText(M{}), std::nullopt},
        {M::shutterSpeedText(with([](M &m) { m.shutterSpeedSeconds = 2; })), "2.0s"},
        {M::shutterSpeedText(with([](M &m) { m.shutterSpeedSeconds = 1; })), "1.0s"},
        {M::shutterSpeedText(with([](M &m) { m.shutterSpeedSeconds = 0.004; })), "1/250s"},
        {M::shutterSpeedText(with([](M &m) { m.shutterSpeedSeconds = 0.3; })), "1/3s"},
        {M::shutterSpeedText(with([](M &m) { m.shutterSpeedSeconds = 1e-300; })), std::nullopt},
        {M::shutterSpeedText(with([&](M &m) { m.shutterSpeedSeconds = inf; })), std::nullopt},
        {M::focalLengthText(with([](M &m) {
             m.focalLengthMM = 35;
             m.focalLengthIn35mmFilm = 52;
         })),
         "35mm (52mm eq.)"},
        {M::focalLengthText(with([](M &m) {
             // The equivalent is left out when it would only repeat the focal length.
             m.focalLengthMM = 50;
             m.focalLengthIn35mmFilm = 50;
         })),
         "50mm"},
        {M::focalLengthText(with([](M &m) {
             // The comparison uses the rounded focal length: 24.4 rounds to 24, which equals the
             // equivalent, so nothing is added.
             m.focalLengthMM = 24.4;
             m.focalLengthIn35mmFilm = 24;
         })),
         "24mm"},
        {M::focalLengthText(with([](M &m) {
             // The counterpart of the case above: 24.6 rounds to 25, which differs from 24, so the
             // equivalent is shown although the two values are less than 1 mm apart.
             m.focalLengthMM = 24.6;
             m.focalLengthIn35mmFilm = 24;
         })),
         "25mm (24mm eq.)"},
        {M::focalLengthText(with([](M &m) {
             // An equivalent of 0 is treated as not given, while the focal length itself is still
             // shown.
             m.focalLengthMM = 50;
             m.focalLengthIn35mmFilm = 0;
         })),
         "50mm"},
        {M::focalLengthText(with([](M &m) { m.focalLengthMM = -1; })), std::nullopt},
        {M::exposureBiasText(with([](M &m) { m.exposureBiasEV = 0.3; })), "+0.3 EV"},
        {M::exposureBiasText(with([](M &m) { m.exposureBiasEV = -0.7; })), "-0.7 EV"},
        {M::exposureBiasText(with([](M &m) { m.exposureBiasEV = -0.0; })), "0 EV"},
        {M::exposureBiasText(with([&](M &m) { m.exposureBiasEV = -inf; })), std::nullopt},
        {M::exposureProgramName(with([](M &m) { m.exposureProgram = 3; })), "Aperture Priority"},
        {M::exposureProgramName(with([](M &m) { m.exposureProgram = 5; })), "Creative (depth)"},
        {M::exposureProgramName(with([](M &m) { m.exposureProgram = 0; })), std::nullopt},
        {M::exposureProgramName(with([](M &m) { m.exposureProgram = 9; })), std::nullopt},
        {M::meteringModeName(with([](M &m) { m.meteringMode = 0; })), "Unknown"},
        {M::meteringModeName(with([](M &m) { m.meteringMode = 2; })), "Centre-weighted"},
        {M::meteringModeName(with([](M &m) { m.meteringMode = 7; })), std::nullopt},
        {M::meteringModeName(with([](M &m) { m.meteringMode = 255; })), std::nullopt},
    };
    int i = 0;
    for (const Case &c : cases) {
        // The rows have no names, so a failure is found by its index, counted from 0 in table
        // order.
        SCOPED_TRACE(i++);
        EXPECT_EQ(c.got, c.expected);
    }
}

// ---- reading files we make ---------------------------------------------------

TEST(DetailedMetadataRead, JPEGWithoutMetadataGivesItsSizeOnly)
{
    TempDir dir;
    TestJPEG spec;
    spec.width = 40;
    spec.height = 30;
    quillmere::testing::writeTestJPEG(dir / "plain.jpg", spec);
    auto m = DetailedImageMetadata::read(dir / "plain.jpg");
    ASSERT_TRUE(m);
    // Comparing the whole value, not just the two sizes, also proves that no other field was
    // filled in, orientation included.
    DetailedImageMetadata expected;
    expected.width = 40;
    expected.height = 30;
    EXPECT_EQ(*m, expected);
}

TEST(DetailedMetadataRead, ReadsTheFieldsAFixtureWrote)
{
    TempDir dir;
    TestJPEG spec;
    // The size is left at the fixture's default. With orientation 6, a quarter turn, 48 by 64 is
    // expected below, while the garbage EXIF test expects an unturned default picture to be 64
    // wide, so changing the defaults affects both tests.
    spec.orientation = 6;
    // Fractions are written as rationals that the reader must divide: 28/10 is 2.8, 1/250 is
    // 0.004, and 246/10 is 24.6, shown as 25mm. The ISO entry holds two numbers, of which the
    // first is expected. The artist is present only to lose to the IPTC byline.
    spec.exif = {
        {"Exif.Image.Make", "Make Co "},
        {"Exif.Image.Model", "Model 7"},
        {"Exif.Image.Artist", "Tiff Artist"},
        {"Exif.Image.Copyright", "(c) Someone"},
        {"Exif.Photo.DateTimeOriginal", "2024:03:05 14:07:09"},
        {"Exif.Photo.LensModel", "50mm F1.8"},
        {"Exif.Photo.LensMake", "LensCo"},
        {"Exif.Photo.FNumber", "28/10"},
        {"Exif.Photo.ExposureTime", "1/250"},
        {"Exif.Photo.ISOSpeedRatings", "100 200"},
        {"Exif.Photo.FocalLength", "246/10"},
        {"Exif.Photo.FocalLengthIn35mmFilm", "24"},
        {"Exif.Photo.ExposureBiasValue", "-7/10"},
        {"Exif.Photo.ExposureProgram", "3"},
        {"Exif.Photo.MeteringMode", "5"},
        {"Exif.Photo.WhiteBalance", "1"},
        {"Exif.Photo.Flash", "25"},
    };
    // The Keywords entry is repeated on purpose; both values must come back as one list in the
    // order written.
    spec.iptc = {
        {"Iptc.Application2.ObjectName", "Title"}, {"Iptc.Application2.Caption", "A caption"},
        {"Iptc.Application2.Byline", "Ann"},       {"Iptc.Application2.Keywords", "one"},
        {"Iptc.Application2.Keywords", "two"},
    };
    quillmere::testing::writeTestJPEG(dir / "full.jpg", spec);
    auto m = DetailedImageMetadata::read(dir / "full.jpg");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->width, 48); // the pixel size as stored, not turned upright
    EXPECT_EQ(m->height, 64);
    EXPECT_EQ(m->orientation, 6);
    EXPECT_EQ(m->cameraMake, QStringLiteral("Make Co ")); // not trimmed
    EXPECT_EQ(m->cameraModel, QStringLiteral("Model 7"));
    EXPECT_EQ(m->captureTime, utc(2024, 3, 5, 14, 7, 9));
    EXPECT_EQ(m->lensModel, QStringLiteral("50mm F1.8"));
    EXPECT_EQ(m->lensMake, QStringLiteral("LensCo"));
    EXPECT_DOUBLE_EQ(*m->apertureFNumber, 2.8);
    EXPECT_DOUBLE_EQ(*m->shutterSpeedSeconds, 0.004);
    EXPECT_EQ(m->iso, 100);
    EXPECT_EQ(DetailedImageMetadata::focalLengthText(*m), QStringLiteral("25mm (24mm eq.)"));
    EXPECT_EQ(DetailedImageMetadata::exposureBiasText(*m), QStringLiteral("-0.7 EV"));
    EXPECT_EQ(m->exposureProgram, 3);
    EXPECT_EQ(m->meteringMode, 5);
    EXPECT_EQ(m->whiteBalanceMode, 1);
    EXPECT_EQ(m->flashFired, true);
    EXPECT_EQ(m->title, QStringLiteral("Title"));
    EXPECT_EQ(m->caption, QStringLiteral("A caption"));
    EXPECT_EQ(m->copyright, QStringLiteral("(c) Someone"));
    EXPECT_EQ(m->photographer, QStringLiteral("Ann"));
    EXPECT_EQ(m->keywords, (QStringList{"one", "two"}));

    // The summary reader starts from an ImageSource instead of a path, so the same file is opened
    // again and the facts both readers give must be equal.
    auto source = ImageSource::create(dir / "full.jpg");
    ASSERT_TRUE(source);
    const auto s = ImageMetadata::readSummary(*source);
    EXPECT_EQ(s.width, m->width);
    EXPECT_EQ(s.orientation, 6);
    EXPECT_EQ(s.captureTime, m->captureTime);
    EXPECT_EQ(s.cameraMake, m->cameraMake);
    EXPECT_EQ(s.cameraModel, m->cameraModel);
    EXPECT_EQ(s.lensModel, m->lensModel);
}

TEST(DetailedMetadataRead, RepeatedBylineLeavesTheArtistAndHyphenDateGivesNone)
{
    TempDir dir;
    TestJPEG spec;
    spec.exif = {{"Exif.Image.Artist", "Tiff Artist"},
                 {"Exif.Photo.DateTimeOriginal", "2024-03-05 14:07:09"},
                 {"Exif.Photo.Flash", "16"},
                 {"Exif.Photo.ISOSpeedRatings", "320"}};
    // Two bylines behave like the list in PhotographerAndKeywords: neither name is picked and the
    // EXIF artist is used.
    spec.iptc = {{"Iptc.Application2.Byline", "Ann"}, {"Iptc.Application2.Byline", "Bob"}};
    quillmere::testing::writeTestJPEG(dir / "a.jpg", spec);
    auto m = DetailedImageMetadata::read(dir / "a.jpg");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->photographer, QStringLiteral("Tiff Artist"));
    EXPECT_FALSE(m->captureTime);
    EXPECT_EQ(m->flashFired, false);
    EXPECT_EQ(m->iso, 320);
}

TEST(DetailedMetadataRead, FallsBackToXMPWhereExifAndIptcAreSilent)
{
    TempDir dir;
    TestJPEG spec;
    // Model is given only in EXIF and the other tested fields only in XMP, which shows that the
    // fallback works field by field, not for the file as a whole. 4/1 reads as 4.0, the language
    // prefix does not become part of the title, and the single subject becomes a list of one.
    spec.xmp = {{"Xmp.tiff.Make", "XmpMake"},
                {"Xmp.exif.FNumber", "4/1"},
                {"Xmp.exif.DateTimeOriginal", "2021-06-07T08:09:10+02:00"},
                {"Xmp.dc.title", "lang=x-default XMP title"},
                {"Xmp.dc.subject", "alpha"},
                {"Xmp.dc.creator", "Carol"}};
    spec.exif = {{"Exif.Image.Model", "ExifModel"}};
    quillmere::testing::writeTestJPEG(dir / "x.jpg", spec);
    auto m = DetailedImageMetadata::read(dir / "x.jpg");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cameraMake, QStringLiteral("XmpMake"));
    EXPECT_EQ(m->cameraModel, QStringLiteral("ExifModel"));
    EXPECT_EQ(m->apertureFNumber, 4.0);
    // The +02:00 is dropped, not applied: the expected time is 08:09:10 and not 06:09:10.
    EXPECT_EQ(m->captureTime, utc(2021, 6, 7, 8, 9, 10)); // the wall-clock part
    EXPECT_EQ(m->title, QStringLiteral("XMP title"));
    EXPECT_EQ(m->keywords, QStringList{"alpha"});
    EXPECT_EQ(m->photographer, QStringLiteral("Carol"));
}

TEST(DetailedMetadataRead, UnopenableGivesNoneAndNonImageGivesEmpty)
{
    TempDir dir;
    // The two kinds of failure differ: a path that cannot be read as a file gives no value, while
    // a readable file that is no image gives a value with every field empty.
    EXPECT_FALSE(DetailedImageMetadata::read(dir / "missing.jpg"));
    EXPECT_FALSE(DetailedImageMetadata::read(dir.path())); // a folder
    quillmere::testing::writeFile(dir / "notes.jpg", "just some text, not an image");
    auto m = DetailedImageMetadata::read(dir / "notes.jpg");
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, DetailedImageMetadata{});
    // A JPEG whose EXIF block is garbage still gives its size.
    std::string bytes = quillmere::testing::makeJPEG(TestJPEG{});
    // The length is passed because the bytes contain zeros that would otherwise end the string.
    // The block is an APP1 segment whose length field, 0x0010, counts itself and the 14 bytes
    // after it; with the two marker bytes that makes 18. Its big-endian TIFF header points to a
    // directory at 0xFFFFFFFF, far outside the block. The literal is split because the E of Exif
    // would otherwise be taken as another hex digit of \x10.
    const std::string junk = std::string("\xFF\xE1\x00\x10"
                                         "Exif\0\0MM\0*\xFF\xFF\xFF\xFF",
                                         18);
    // Offset 2 is just behind the two-byte start-of-image marker, so the segment comes before
    // those the fixture wrote.
    bytes.insert(2, junk);
    quillmere::testing::writeFile(dir / "badexif.jpg", bytes);
    auto b = DetailedImageMetadata::read(dir / "badexif.jpg");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->width, 64);
    EXPECT_FALSE(b->cameraMake);
}

// ---- real camera files, compared with ExifTool --------------------------------

namespace {

// Gives the tags of one file as a flat object, or an empty one if the tool is missing, does not
// finish within 60 seconds, fails, or prints something that is not a JSON array holding an object.
// The caller therefore has to test for an empty result.
QJsonObject exiftool(const std::filesystem::path &file)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("exiftool"));
    if (program.isEmpty())
        return {};
    QProcess p;
    // The keys and values compared later depend on these options: -n gives plain numbers instead
    // of descriptive texts, -a keeps duplicate tags, and -G1 puts the specific group before each
    // name, as in "IFD0:Make".
    p.start(program, {"-n", "-json", "-a", "-G1", QString::fromStdString(file.string())});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return {};
    const auto doc = QJsonDocument::fromJson(p.readAllStandardOutput());
    return doc.array().at(0).toObject();
}

// The first key that exists wins, so the order of the list is the order of precedence: callers
// name the EXIF or IPTC tag before its XMP counterpart.
std::optional<QJsonValue> tagValue(const QJsonObject &o, std::initializer_list<const char *> keys)
{
    for (const char *k : keys)
        if (o.contains(QLatin1String(k)))
            return o.value(QLatin1String(k));
    return std::nullopt;
}

QString trimmedEnd(QString s)
{
    // The test for an empty string must come first, since a text of nothing but spaces is chopped
    // down to nothing and back() needs a character.
    while (!s.isEmpty() && s.back().isSpace())
        s.chop(1);
    return s;
}

void expectText(const std::optional<QString> &ours, std::optional<QJsonValue> theirs, const char *what)
{
    SCOPED_TRACE(what);
    // A failed ASSERT here returns only from this helper, so the caller goes on to its other
    // fields.
    ASSERT_EQ(ours.has_value(), theirs.has_value());
    // Going through QVariant matters because ExifTool can print a text that looks like a number as
    // a JSON number, for which QJsonValue::toString() would give an empty string.
    if (ours) // ExifTool trims trailing spaces; we keep the text as stored.
        EXPECT_EQ(trimmedEnd(*ours), trimmedEnd(theirs->toVariant().toString()));
}

template <typename T>
void expectNumber(const std::optional<T> &ours, std::optional<QJsonValue> theirs, const char *what)
{
    SCOPED_TRACE(what);
    ASSERT_EQ(ours.has_value(), theirs.has_value());
    if (ours) {
        const double t = theirs->toDouble();
        // The tolerance is mostly relative: for 0.004 it is 4e-11 plus 1e-12. The fixed part keeps
        // a little room when the expected value is 0.
        EXPECT_NEAR(static_cast<double>(*ours), t, std::abs(t) * 1e-8 + 1e-12);
    }
}

// RAW files report the size of their main image: the largest one ExifTool
// lists outside its computed (Composite) values.
std::optional<QJsonValue> rawPixelSize(const QJsonObject &o, const char *which)
{
    // Matches whole keys such as "IFD0:ImageWidth" or a group's "SensorWidth". Width and height
    // are looked up in separate calls, so each is the largest of its own kind.
    const QRegularExpression key(QStringLiteral("^(?!Composite)[^:]+:(Image|Sensor)%1$").arg(QLatin1String(which)));
    std::optional<double> best;
    for (auto it = o.begin(); it != o.end(); ++it)
        if (key.match(it.key()).hasMatch() && (!best || it.value().toDouble() > *best))
            best = it.value().toDouble();
    return best ? std::optional(QJsonValue(*best)) : std::nullopt;
}

} // namespace

TEST(CameraFiles, MetadataMatchesExifTool)
{
    // Testing for the tool first lets a machine without it skip the test; an empty object further
    // down then means that the tool ran into trouble with a file.
    if (QStandardPaths::findExecutable(QStringLiteral("exiftool")).isEmpty())
        GTEST_SKIP() << "exiftool is not installed";
    const auto dir = quillmere::testing::testdataDir() / "camera";
    int checked = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const auto ext = entry.path().extension().string();
        // The comparison is case-sensitive, so a file ending in ".JPG" is passed over and does not
        // add to the count checked at the end.
        if (ext != ".jpg" && ext != ".nef" && ext != ".rw2" && ext != ".dng")
            continue;
        SCOPED_TRACE(entry.path().filename().string());
        const QJsonObject et = exiftool(entry.path());
        ASSERT_FALSE(et.isEmpty());
        auto m = DetailedImageMetadata::read(entry.path());
        ASSERT_TRUE(m);
        const bool raw = ext != ".jpg";
        expectNumber(m->width, raw ? rawPixelSize(et, "Width") : tagValue(et, {"File:ImageWidth"}), "width");
        expectNumber(m->height, raw ? rawPixelSize(et, "Height") : tagValue(et, {"File:ImageHeight"}), "height");
        expectNumber(m->orientation, tagValue(et, {"IFD0:Orientation", "XMP-tiff:Orientation"}), "orientation");
        {
            auto date = tagValue(et, {"ExifIFD:DateTimeOriginal"});
            ASSERT_EQ(m->captureTime.has_value(), date.has_value());
            if (date) {
                // The parsed value is in local time, so its date and clock time are put unchanged
                // into a UTC value. Comparing it directly would be off by the offset of the
                // machine's time zone.
                const QDateTime local = QDateTime::fromString(date->toString(), "yyyy:MM:dd HH:mm:ss");
                EXPECT_EQ(*m->captureTime, QDateTime(local.date(), local.time(), QTimeZone::utc()));
            }
        }
        expectText(m->cameraMake, tagValue(et, {"IFD0:Make", "XMP-tiff:Make"}), "make");
        expectText(m->cameraModel, tagValue(et, {"IFD0:Model", "XMP-tiff:Model"}), "model");
        expectText(m->lensMake, tagValue(et, {"ExifIFD:LensMake", "XMP-exifEX:LensMake"}), "lens make");
        expectText(m->lensModel, tagValue(et, {"ExifIFD:LensModel", "XMP-exifEX:LensModel"}), "lens model");
        expectNumber(m->apertureFNumber, tagValue(et, {"ExifIFD:FNumber", "XMP-exif:FNumber"}), "f-number");
        expectNumber(m->shutterSpeedSeconds, tagValue(et, {"ExifIFD:ExposureTime", "XMP-exif:ExposureTime"}),
                     "exposure time");
        expectNumber(m->iso, tagValue(et, {"ExifIFD:ISO", "XMP-exif:ISO"}), "iso");
        expectNumber(m->focalLengthMM, tagValue(et, {"ExifIFD:FocalLength", "XMP-exif:FocalLength"}), "focal length");
        expectNumber(m->focalLengthIn35mmFilm, tagValue(et, {"ExifIFD:FocalLengthIn35mmFormat"}), "35mm");
        expectNumber(m->exposureBiasEV, tagValue(et, {"ExifIFD:ExposureCompensation", "XMP-exif:ExposureCompensation"}),
                     "bias");
        expectNumber(m->exposureProgram, tagValue(et, {"ExifIFD:ExposureProgram", "XMP-exif:ExposureProgram"}),
                     "program");
        expectNumber(m->meteringMode, tagValue(et, {"ExifIFD:MeteringMode", "XMP-exif:MeteringMode"}), "metering");
        expectNumber(m->whiteBalanceMode, tagValue(et, {"ExifIFD:WhiteBalance", "XMP-exif:WhiteBalance"}),
                     "white balance");
        {
            auto flash = tagValue(et, {"ExifIFD:Flash"});
            ASSERT_EQ(m->flashFired.has_value(), flash.has_value());
            if (flash)
                EXPECT_EQ(*m->flashFired, (flash->toInt() & 1) != 0);
        }
        expectText(m->title, tagValue(et, {"IPTC:ObjectName", "XMP-dc:Title"}), "title");
        expectText(m->caption, tagValue(et, {"IPTC:Caption-Abstract", "XMP-dc:Description"}), "caption");
        expectText(m->copyright, tagValue(et, {"IFD0:Copyright", "XMP-dc:Rights"}), "copyright");
        {
            auto byline = tagValue(et, {"IPTC:By-line"});
            // Mirrors the reader's rule for repeated bylines: several of them arrive as a JSON
            // array, not a string, and then the artist is expected. With neither tag there must be
            // no photographer.
            auto expected = byline && byline->isString() ? byline : tagValue(et, {"IFD0:Artist"});
            expectText(m->photographer, expected, "photographer");
        }
        {
            auto kw = tagValue(et, {"IPTC:Keywords", "XMP-dc:Subject"});
            ASSERT_EQ(m->keywords.has_value(), kw.has_value());
            if (kw) {
                QStringList theirs;
                // ExifTool prints a single keyword as a plain value and only several as an array,
                // so both forms are brought into one list. The comparison includes the order.
                if (kw->isArray())
                    for (const auto &v : kw->toArray())
                        theirs << v.toVariant().toString();
                else
                    theirs << kw->toVariant().toString();
                EXPECT_EQ(*m->keywords, theirs);
            }
        }
        // The summary agrees with the detailed reader on the facts they share.
        auto source = ImageSource::create(entry.path());
        ASSERT_TRUE(source);
        const auto s = ImageMetadata::readSummary(*source);
        EXPECT_EQ(s.width, m->width);
        EXPECT_EQ(s.height, m->height);
        EXPECT_EQ(s.orientation, m->orientation);
        EXPECT_EQ(s.captureTime, m->captureTime);
        EXPECT_EQ(s.cameraMake, m->cameraMake);
        EXPECT_EQ(s.cameraModel, m->cameraModel);
        EXPECT_EQ(s.lensModel, m->lensModel);
        ++checked;
    }
    // Without a lower bound the test would pass on an empty folder, as the loop would check
    // nothing.
    EXPECT_GE(checked, 13);
}

TEST(CameraFiles, ConcurrentReadsAgreeWithSerialOnes)
{
    const auto dir = quillmere::testing::testdataDir() / "camera";
    // The paths are stored once because the order of a directory listing is unspecified; position
    // i here must match position i in the serial results. Files of any extension are included,
    // since an empty result can be compared as well.
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        files.push_back(entry.path());
    std::vector<std::optional<DetailedImageMetadata>> serial;
    for (const auto &f : files)
        serial.push_back(DetailedImageMetadata::read(f));

    std::vector<std::future<bool>> runs;
    for (int t = 0; t < 8; ++t) {
        // The async policy is needed: under the default one a task may be put off until get() and
        // the reads would then run one after another. The lambda borrows the local lists, which
        // outlive it because get() below waits for the task.
        runs.push_back(std::async(
            std::launch::async,
            [&, t] {
                bool same = true;
                for (int round = 0; round < 5; ++round) {
                    for (std::size_t i = 0; i < files.size(); ++i) {
                        // Each thread starts at a different file and wraps round, so that
                        // different files are read at the same moment. With 13 files, thread 7 at
                        // i = 10 reads file 17 % 13 = 4.
                        const std::size_t k = (i + static_cast<std::size_t>(t)) % files.size();
                        // After the first mismatch the && skips further reads, and the verdict
                        // travels back through the future to be checked on the test's own thread.
                        same = same && DetailedImageMetadata::read(files[k]) == serial[k];
                    }
                }
                return same;
            }));
    }
    for (auto &r : runs)
        EXPECT_TRUE(r.get());
}
