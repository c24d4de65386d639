/*
 * Exercises the reading, merging and creation of ratings in XMP sidecar text, and pins the exact
 * wording of the errors. Inline XML templates cover one rule at a time, while sidecar files on
 * disk are cross-checked against the exiftool program, which must be runnable for those tests.
 * Text goes through the strict reader to get a rating or an error; for a merge, the result is fed
 * back through the same reader, so output that cannot be read fails the test. The two sides differ
 * on purpose: the merge may accept input that the reader refuses, except where a safety limit
 * applies to both.
 */
#include "metadata/XMPPacket.h"

#include "fixtures/Fixtures.h"
#include "fixtures/TempDir.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quillmere {
namespace {

using testing::TempDir;

const QString rdfNamespaceURI = QString::fromLatin1(XMPPacket::rdfNamespace);
const QString xmpNamespaceURI = QString::fromLatin1(XMPPacket::xmpNamespace);

// A sidecar whose single Description carries `inner` (attributes first, then
// ">" and children, written by the caller).
QString sidecar(const QString &descriptionOpen, const QString &children = {})
{
    // `descriptionOpen` lands inside the start tag after rdf:about, and `children` between the
    // tags; the template supplies the ">" itself. One call to arg with three strings fills the
    // places in a single pass, so a "%1" inside the caller's text would not be expanded again.
    // Since `children` is pasted in raw, a test can close this Description and open a second one,
    // which the template's closing tag then ends.
    return QStringLiteral("<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
                          "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
                          " <rdf:RDF xmlns:rdf=\"%1\">\n"
                          "  <rdf:Description rdf:about=\"\" %2>%3</rdf:Description>\n"
                          " </rdf:RDF>\n"
                          "</x:xmpmeta>\n"
                          "<?xpacket end=\"w\"?>")
        .arg(rdfNamespaceURI, descriptionOpen, children);
}

QString xmlnsXmp()
{
    // Gives only the declaration, without a leading space, so callers add " xmp:Rating=..." after
    // it. A sibling Description needs its own copy, because a namespace declaration reaches only
    // the element that carries it and its descendants.
    return QStringLiteral("xmlns:xmp=\"%1\"").arg(xmpNamespaceURI);
}

QString messageOf(const std::expected<std::optional<int>, XMPError> &r)
{
    return r ? QStringLiteral("rating") : r.error().message();
}

QString readText(const std::filesystem::path &path)
{
    auto decoded = XMPPacket::decodeUTF8(QByteArray::fromStdString(testing::readFile(path)));
    EXPECT_TRUE(decoded.has_value()) << path;
    // A failed decode is recorded but does not stop the test. The caller then works on an empty
    // string, which the reader refuses as a parse failure.
    return decoded.value_or(QString());
}

// What exiftool makes of a file's XMP, keyed by tag name.
QJsonObject exiftoolXMP(const std::filesystem::path &path)
{
    QProcess process;
    // -n prints raw values instead of formatted ones, so Rating can be compared as an integer.
    // -XMP:all keeps file details such as size and dates out of the result; they would differ
    // between a sidecar and its merged copy.
    process.start(QStringLiteral("exiftool"),
                  {QStringLiteral("-n"), QStringLiteral("-json"), QStringLiteral("-XMP:all"),
                   QString::fromStdString(path.string())});
    EXPECT_TRUE(process.waitForFinished(60'000));
    const auto doc = QJsonDocument::fromJson(process.readAllStandardOutput());
    EXPECT_TRUE(doc.isArray()) << path;
    // The output is an array with one object per file, and one file was passed. If the program did
    // not run, the array is empty, at(0) gives an undefined value and the result is an empty
    // object, with the failures above already recorded.
    QJsonObject tags = doc.array().at(0).toObject();
    // SourceFile holds the path given on the command line. Left in, it would make the tags of a
    // source file and of its merged copy unequal even when the XMP matches.
    tags.remove(QStringLiteral("SourceFile"));
    return tags;
}

std::filesystem::path cameraDir()
{
    return testing::testdataDir() / "camera";
}

// --- Reading the real sidecars ----------------------------------------------

struct RealSidecar {
    const char *file;
    // Empty means the file has no Rating property. That differs from 0, which stands for a
    // property written as zero: PLUS.xmp must read as 0, XMP2.xmp as no rating.
    std::optional<int> rating;
};

// Both parameterised tests below share this fixture, so each listed file goes through the reading
// check and the merge check.
class RealSidecarTest : public ::testing::TestWithParam<RealSidecar> {};

TEST_P(RealSidecarTest, ReadsTheRatingExiftoolReports)
{
    const auto path = cameraDir() / GetParam().file;
    const auto rating = XMPPacket::readRating(readText(path));
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value. The same pattern is used throughout these tests.
    ASSERT_TRUE(rating.has_value()) << rating.error().message().toStdString();
    EXPECT_EQ(*rating, GetParam().rating);

    const QJsonObject tags = exiftoolXMP(path);
    // -99 is returned when the tag is missing or is not a number. It lies outside the accepted
    // ratings, so a missing tag cannot pass for a real 0, as it could with toInt's usual default.
    if (GetParam().rating)
        EXPECT_EQ(tags.value(QStringLiteral("Rating")).toInt(-99), *GetParam().rating);
    else
        EXPECT_FALSE(tags.contains(QStringLiteral("Rating")));
}

// The merge keeps every other property, as exiftool sees them, and the new
// rating is what exiftool reads back.
TEST_P(RealSidecarTest, MergeChangesOnlyTheRating)
{
    TempDir dir("xmp-real");
    const auto source = cameraDir() / GetParam().file;
    const QJsonObject before = exiftoolXMP(source);

    // One positive rating, the negative one that is kept, and zero, which removes the property.
    // Each round starts again from the source text, so a merge does not build on the one before.
    for (int rating : {4, -1, 0}) {
        SCOPED_TRACE(rating);
        const auto merged = XMPPacket::settingRating(readText(source), rating);
        ASSERT_TRUE(merged.has_value()) << merged.error().message().toStdString();
        // Zero is written as the absence of a rating, so reading it back gives an empty optional
        // and not 0, even for PLUS.xmp, which starts with an explicit 0.
        EXPECT_EQ(XMPPacket::readRating(*merged).value(), rating == 0 ? std::nullopt : std::optional<int>(rating));

        // Adding 1 gives the names 5.xmp, 0.xmp and 1.xmp for the ratings 4, -1 and 0: distinct,
        // and with no minus sign in them.
        const auto out = dir / (std::to_string(rating + 1) + ".xmp");
        testing::writeFile(out, merged->toStdString());
        QJsonObject after = exiftoolXMP(out);
        if (rating == 0)
            EXPECT_FALSE(after.contains(QStringLiteral("Rating")));
        else
            EXPECT_EQ(after.value(QStringLiteral("Rating")).toInt(-99), rating);

        // Rating is taken out of both sides because it is the one tag meant to differ. Any other
        // tag lost, added or altered by the merge makes the objects unequal. Removing a key that
        // is not there does nothing, so files without a rating need no special case.
        QJsonObject expected = before;
        expected.remove(QStringLiteral("Rating"));
        after.remove(QStringLiteral("Rating"));
        EXPECT_EQ(after, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Camera, RealSidecarTest,
                         ::testing::Values(RealSidecar{"PLUS.xmp", 0}, RealSidecar{"XMP.xmp", 1},
                                           RealSidecar{"XMP2.xmp", std::nullopt},
                                           RealSidecar{"XMP3.xmp", std::nullopt}),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // name is cut at the first dot: "XMP2.xmp" becomes "XMP2".
                             std::string name = info.param.file;
                             return name.substr(0, name.find('.'));
                         });

// --- Splitting the packet ---------------------------------------------------

TEST(XMPPacketSplit, Cases)
{
    struct Case {
        QString text;
        XMPPacket::Wrapper expected;
    };
    // The expected parts are header, body and trailer. White space around the body is trimmed, and
    // text before the header or after the trailer is dropped. A header or trailer without its
    // closing "?>" is not recognised and stays in the body. With two end markers the last one is
    // the trailer, so the earlier end='r' remains body text.
    const Case cases[] = {
        {QStringLiteral("  <a/>\n"), {{}, QStringLiteral("<a/>"), {}}},
        {QStringLiteral("\xFEFF<?xpacket begin='' id='x'?>\n<a/>\n  <?xpacket end='w'?>junk"),
         {QStringLiteral("<?xpacket begin='' id='x'?>"), QStringLiteral("<a/>"),
          QStringLiteral("<?xpacket end='w'?>")}},
        {QStringLiteral("<?xpacket begin <a/>"), {{}, QStringLiteral("<?xpacket begin <a/>"), {}}},
        {QStringLiteral("<a/><?xpacket end='r'?><b/><?xpacket end='w'?>"),
         {{}, QStringLiteral("<a/><?xpacket end='r'?><b/>"), QStringLiteral("<?xpacket end='w'?>")}},
        {QStringLiteral("<a/><?xpacket end='w'"), {{}, QStringLiteral("<a/><?xpacket end='w'"), {}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(XMPPacket::splitWrapper(c.text), c.expected);
    }
}

TEST(XMPPacketMerge, OutputGainsDefaultWrapperAndDropsTextOutsideIt)
{
    const QString bare = sidecar(xmlnsXmp() + QStringLiteral(" xmp:Rating=\"2\""));
    // Removing the wrapper leaves the x:xmpmeta element alone, which forces the merge to supply
    // both the header and the trailer.
    const QString unwrapped = XMPPacket::splitWrapper(bare).body;
    auto merged = XMPPacket::settingRating(unwrapped, 3);
    ASSERT_TRUE(merged.has_value());
    EXPECT_TRUE(merged->startsWith(QLatin1String(XMPPacket::defaultHeader) + QLatin1Char('\n')));
    EXPECT_TRUE(merged->endsWith(QLatin1Char('\n') + QLatin1String(XMPPacket::defaultTrailer)));

    // An existing wrapper must survive with its own id, its quotes and the byte order mark inside
    // begin. What goes is "junk" before it and "tail" after it, and the blank lines before the
    // trailer shrink to one newline.
    const QString wrapped = QStringLiteral("\xFEFFjunk<?xpacket begin='\xFEFF' id='abc'?>") + unwrapped
        + QStringLiteral("\n   \n<?xpacket end='r'?>tail");
    merged = XMPPacket::settingRating(wrapped, 3);
    ASSERT_TRUE(merged.has_value());
    EXPECT_TRUE(merged->startsWith(QStringLiteral("<?xpacket begin='\xFEFF' id='abc'?>\n<x:xmpmeta")));
    EXPECT_TRUE(merged->endsWith(QStringLiteral("</x:xmpmeta>\n<?xpacket end='r'?>")));
    EXPECT_EQ(XMPPacket::readRating(*merged).value(), 3);
}

// --- Safety and parsing -----------------------------------------------------

TEST(XMPPacketSafety, RefusedBodiesGiveThePartMessagesForReaderAndMerge)
{
    const QString declaration = QStringLiteral("Could not parse XMP: DTD and entity declarations are not allowed");
    struct Case {
        // Left empty when the XML parser itself refuses the text, since its wording is not fixed
        // here. Such cases check only the reader, because the merge may repair the markup.
        QString text;
        QString message;
    };
    // The declaration check looks at the text and not at parsed markup: it ignores case and fires
    // even inside a comment or character data. The wrapper is stripped where a DOCTYPE is put in
    // front, so that the declaration comes directly before the root element.
    const Case cases[] = {
        {QStringLiteral("<!doctype x>") + XMPPacket::splitWrapper(sidecar(xmlnsXmp())).body, declaration},
        {sidecar(xmlnsXmp(), QStringLiteral("<!-- <!DocType x> -->")), declaration},
        {sidecar(xmlnsXmp(), QStringLiteral("text <!entity in text")), declaration},
        {QStringLiteral("<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>")
             + XMPPacket::splitWrapper(sidecar(xmlnsXmp(), QStringLiteral("<xmp:Label>&e;</xmp:Label>"))).body,
         declaration},
        {sidecar(xmlnsXmp() + QStringLiteral(" xmp:Rating=\"3\""), QStringLiteral("<unclosed>")), {}},
        {QString(), {}},
        {QStringLiteral("<a>"), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.left(120).toStdString());
        const auto read = XMPPacket::readRating(c.text);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().code(), XMPError::Code::parseFailed);
        if (!c.message.isEmpty()) {
            EXPECT_EQ(read.error().message(), c.message);
            const auto merged = XMPPacket::settingRating(c.text, 2);
            ASSERT_FALSE(merged.has_value());
            EXPECT_EQ(merged.error().message(), c.message);
        } else {
            // A parser failure carries the parser's own description.
            EXPECT_TRUE(read.error().message().startsWith(QStringLiteral("Could not parse XMP: ")));
            EXPECT_GT(read.error().detail().size(), 5);
        }
    }
}

TEST(XMPPacketSafety, BodySizeLimitIsExact)
{
    // Comments after the root element pad the body; many small ones keep
    // every node within the parser's own limits.
    QString body = XMPPacket::splitWrapper(sidecar(xmlnsXmp() + QStringLiteral(" xmp:Rating=\"2\""))).body;
    // U+00E9 takes two bytes in UTF-8 but one unit in a QString. A comment is therefore 1007 units
    // long but 2007 bytes, and a limit measured in QString length would let this body grow past
    // the point tested here.
    const QString comment = QStringLiteral("<!--") + QString(1000, QChar(0xE9)) + QStringLiteral("-->");
    const qsizetype commentBytes = comment.toUtf8().size();
    qsizetype bytes = body.toUtf8().size();
    body.reserve(XMPPacket::maxBodyBytes);
    // The 7 is the cost of an empty comment: four bytes for "<!--" and three for "-->". Keeping
    // that much room free means the closing comment below fits, with a filler count that is not
    // negative.
    while (bytes + commentBytes + 7 <= XMPPacket::maxBodyBytes) {
        body += comment;
        bytes += commentBytes;
    }
    // The filler is one byte per character, so this comment takes up exactly the bytes left over.
    // With 500 bytes left, it holds 493 of them plus the 7 of markup.
    body +=
        QStringLiteral("<!--") + QString(XMPPacket::maxBodyBytes - bytes - 7, QLatin1Char('x')) + QStringLiteral("-->");
    ASSERT_EQ(body.toUtf8().size(), XMPPacket::maxBodyBytes);

    auto read = XMPPacket::readRating(body);
    ASSERT_TRUE(read.has_value()) << read.error().message().toStdString();
    EXPECT_EQ(*read, 2);

    // The last three characters are "-->", so the extra byte goes inside the final comment. The
    // XML stays well formed, and size is the one reason left to refuse it.
    body.insert(body.size() - 3, QLatin1Char('x'));
    read = XMPPacket::readRating(body);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), QStringLiteral("Could not parse XMP: XMP XML exceeds the safety limit"));
    const auto merged = XMPPacket::settingRating(body, 1);
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error(), read.error());
}

TEST(XMPPacketSafety, InvalidUTF8IsRefused)
{
    const QByteArray good = sidecar(xmlnsXmp() + QStringLiteral(" xmp:Rating=\"2\"")).toUtf8();
    // In order: a byte that cannot occur in UTF-8, an overlong form of U+0000, an encoded
    // surrogate (U+D800), a value above U+10FFFF, and a three-byte sequence cut short by the "<"
    // that follows it.
    for (const QByteArray &bad : {QByteArray("\xFF"), QByteArray("\xC0\x80"), QByteArray("\xED\xA0\x80"),
                                  QByteArray("\xF4\x90\x80\x80"), QByteArray("\xE2\x82")}) {
        QByteArray bytes = good;
        // Placed before a closing tag, the bytes sit where character data is allowed, so the
        // encoding is what the decoder has to object to.
        bytes.insert(bytes.indexOf("</rdf:RDF>"), bad);
        const auto decoded = XMPPacket::decodeUTF8(bytes);
        ASSERT_FALSE(decoded.has_value()) << bad.toHex().toStdString();
        EXPECT_EQ(decoded.error().message(), QStringLiteral("XMP content is not valid UTF-8."));
    }
    // A leading UTF-8 byte order mark is not an error, and the decoded text must still be
    // readable.
    auto decoded = XMPPacket::decodeUTF8(QByteArray("\xEF\xBB\xBF") + good);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(XMPPacket::readRating(*decoded).value(), 2);

    // Text that cannot be turned into UTF-8 at all (an unpaired surrogate).
    QString text = sidecar(xmlnsXmp() + QStringLiteral(" xmp:Rating=\"2\""), QStringLiteral("x"));
    // The surrogate has to be put into the QString directly, as no valid UTF-8 input can produce
    // it. Both the reader and the merge must report the encoding error instead of replacing the
    // character.
    text.replace(QStringLiteral(">x<"), QStringLiteral(">") + QChar(0xD800) + QStringLiteral("<"));
    EXPECT_EQ(XMPPacket::readRating(text).error(), XMPError::invalidUTF8());
    EXPECT_EQ(XMPPacket::settingRating(text, 3).error(), XMPError::invalidUTF8());
}

// --- Reading ------------------------------------------------------------------

TEST(XMPPacketRead, RatingValues)
{
    struct Case {
        QString value;
        std::optional<int> rating; // none: invalidRating
    };
    // Accepted is an optional sign and ASCII digits giving -1 to 5, with leading zeros allowed.
    // White space is not trimmed, decimals and other scripts' digits are refused, and a number too
    // large for an int is invalid, not wrapped. "&#51;" passes because the XML parser turns it
    // into "3" before the value is examined.
    const Case cases[] = {
        {QStringLiteral("3"), 3},
        {QStringLiteral("+3"), 3},
        {QStringLiteral("-1"), -1},
        {QStringLiteral("0"), 0},
        {QStringLiteral("5"), 5},
        {QStringLiteral("005"), 5},
        {QStringLiteral(" 3"), {}},
        {QStringLiteral("3 "), {}},
        {QStringLiteral("3.0"), {}},
        {QString(), {}},
        {QStringLiteral("6"), {}},
        {QStringLiteral("-2"), {}},
        {QStringLiteral("+"), {}},
        {QStringLiteral("٣"), {}},
        {QStringLiteral("99999999999999999999"), {}},
        {QStringLiteral("&#51;"), 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value.toStdString());
        // A rating may be an attribute of the Description or a child element, and both forms must
        // follow the same rules.
        for (const QString &text : {sidecar(xmlnsXmp() + QStringLiteral(" xmp:Rating=\"%1\"").arg(c.value)),
                                    sidecar(xmlnsXmp(), QStringLiteral("<xmp:Rating>%1</xmp:Rating>").arg(c.value))}) {
            const auto read = XMPPacket::readRating(text);
            if (c.rating) {
                ASSERT_TRUE(read.has_value()) << read.error().message().toStdString();
                EXPECT_EQ(*read, c.rating);
            } else {
                ASSERT_FALSE(read.has_value());
                EXPECT_EQ(read.error().message(), QStringLiteral("XMP contains an invalid rating value."));
            }
        }
    }
}

TEST(XMPPacketRead, WhatCountsAsARating)
{
    const QString other = QStringLiteral("xmlns:xmp=\"http://example.com/not-xmp/\"");
    struct Case {
        const char *name;
        QString text;
        QString outcome; // "none", a number, or an error message
    };
    const QString ambiguous = QStringLiteral("XMP contains more than one rating value.");
    // Names are matched by namespace URI, so the prefix does not matter. A rating counts as an
    // attribute or direct child of an rdf:Description, and that Description may be nested at a
    // deeper level. Two ratings are ambiguous even when they agree, as with 3 and 3, but an
    // invalid value is reported first. Having no Description is an error, while a Description
    // without a rating is a normal "none".
    const Case cases[] = {
        {"attribute and element",
         sidecar(xmlnsXmp() + QStringLiteral(" xmp:Rating=\"3\""), QStringLiteral("<xmp:Rating>3</xmp:Rating>")),
         ambiguous},
        {"two Descriptions",
         sidecar(xmlnsXmp() + QStringLiteral(" xmp:Rating=\"3\""),
                 QStringLiteral("</rdf:Description><rdf:Description %1 xmp:Rating=\"2\">").arg(xmlnsXmp())),
         ambiguous},
        {"invalid before ambiguity",
         sidecar(xmlnsXmp() + QStringLiteral(" xmp:Rating=\"3\""), QStringLiteral("<xmp:Rating>x</xmp:Rating>")),
         QStringLiteral("XMP contains an invalid rating value.")},
        {"other prefix bound to XMP", sidecar(QStringLiteral("xmlns:xap=\"%1\" xap:Rating=\"4\"").arg(xmpNamespaceURI)),
         QStringLiteral("4")},
        {"xmp bound elsewhere", sidecar(other + QStringLiteral(" xmp:Rating=\"4\"")), QStringLiteral("none")},
        {"unprefixed Rating", sidecar(xmlnsXmp(), QStringLiteral("<Rating>4</Rating>")), QStringLiteral("none")},
        {"default namespace is XMP",
         sidecar(xmlnsXmp(), QStringLiteral("<Rating xmlns=\"%1\">4</Rating>").arg(xmpNamespaceURI)),
         QStringLiteral("4")},
        {"unbound xmp prefix", sidecar(QString(), QStringLiteral("<xmp:Rating>4</xmp:Rating>")),
         QStringLiteral("none")},
        {"nested two levels", sidecar(xmlnsXmp(), QStringLiteral("<xmp:Bag><xmp:Rating>4</xmp:Rating></xmp:Bag>")),
         QStringLiteral("none")},
        {"nested Description",
         sidecar(xmlnsXmp(), QStringLiteral("<xmp:Ref><rdf:Description xmp:Rating=\"5\"/></xmp:Ref>")),
         QStringLiteral("5")},
        {"Description under another prefix",
         sidecar(xmlnsXmp(), QStringLiteral("<r:Description xmlns:r=\"%1\" xmp:Rating=\"2\"/>").arg(rdfNamespaceURI)),
         QStringLiteral("2")},
        {"rdf prefix bound elsewhere",
         sidecar(xmlnsXmp(), QStringLiteral("<rdf:Description xmlns:rdf=\"http://example.com/\" xmp:Rating=\"2\"/>")),
         QStringLiteral("none")},
        {"no Description",
         QStringLiteral("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"%1\"/></x:xmpmeta>")
             .arg(rdfNamespaceURI),
         QStringLiteral("XMP file has no rdf:Description element.")},
        {"Description without namespace", QStringLiteral("<Description Rating=\"1\"/>"),
         QStringLiteral("XMP file has no rdf:Description element.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = XMPPacket::readRating(c.text);
        // Folds the three possible results into one string, so a table row can expect an error
        // message, a number or "none" through the same comparison.
        const QString outcome = !read ? read.error().message()
            : *read                   ? QString::number(**read)
                                      : QStringLiteral("none");
        EXPECT_EQ(outcome, c.outcome);
    }
}

QString nestedDocument(int elements)
{
    // x:xmpmeta, rdf:RDF and one Description, then flat children.
    QString children;
    // Three elements are already in the template, so `elements` must be at least 3. A count of 10
    // gives seven "<a/>" children. They are siblings, which raises the element count without
    // adding depth.
    children.reserve((elements - 3) * 5);
    for (int i = 0; i < elements - 3; ++i)
        children += QStringLiteral("<a/>");
    return QStringLiteral("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"%1\">"
                          "<rdf:Description %2 xmp:Rating=\"1\">%3</rdf:Description></rdf:RDF></x:xmpmeta>")
        .arg(rdfNamespaceURI, xmlnsXmp(), children);
}

TEST(XMPPacketRead, ElementLimitIsExact)
{
    auto read = XMPPacket::readRating(nestedDocument(XMPPacket::maxElements));
    ASSERT_TRUE(read.has_value()) << read.error().message().toStdString();
    EXPECT_EQ(*read, 1);

    // One more child than the accepted document above, so the limit itself is allowed and the next
    // count is refused. The merge must stop with the same error and not try a repair.
    const QString tooMany = nestedDocument(XMPPacket::maxElements + 1);
    read = XMPPacket::readRating(tooMany);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), QStringLiteral("Could not parse XMP: XMP contains too many XML elements"));
    EXPECT_EQ(XMPPacket::settingRating(tooMany, 2).error(), read.error());
}

// --- Merging ------------------------------------------------------------------

TEST(XMPPacketMerge, RatingsAreReplacedEverywhereAndNormalised)
{
    struct Case {
        int rating;
        std::optional<int> written;
    };
    // Three ratings in different positions: a direct child with 2, one inside a Bag with 9, and an
    // invalid attribute on a second Description. The first and last count as ratings and must be
    // replaced; the one in the Bag is other data.
    const QString twoRatings =
        sidecar(xmlnsXmp() + QStringLiteral(" xmp:Label=\"Red\""),
                QStringLiteral("<xmp:Rating>2</xmp:Rating><xmp:Bag><xmp:Rating>9</xmp:Rating></xmp:Bag>"
                               "</rdf:Description><rdf:Description %1 xmp:Rating=\"x\">")
                    .arg(xmlnsXmp()));
    // Values are normalised before writing: 7 is lowered to 5 and -1 is kept, while -3 is treated
    // like 0 and leaves no rating at all.
    for (const Case c : {Case{4, 4}, Case{7, 5}, Case{-1, -1}, Case{-3, std::nullopt}, Case{0, std::nullopt}}) {
        SCOPED_TRACE(c.rating);
        const auto merged = XMPPacket::settingRating(twoRatings, c.rating);
        ASSERT_TRUE(merged.has_value()) << merged.error().message().toStdString();
        // Also proves that a single rating was written, since the reader would report ambiguity if
        // both Descriptions had one.
        EXPECT_EQ(XMPPacket::readRating(*merged).value(), c.written);
        // The deeper rating is neither read nor removed; other properties stay.
        EXPECT_TRUE(merged->contains(QStringLiteral("<xmp:Bag><xmp:Rating>9</xmp:Rating></xmp:Bag>")));
        EXPECT_TRUE(merged->contains(QStringLiteral("xmp:Label=\"Red\"")));
        EXPECT_FALSE(merged->contains(QStringLiteral("xmp:Rating=\"x\"")));
        EXPECT_FALSE(merged->contains(QStringLiteral("<xmp:Rating>2")));
        if (c.written) {
            // The first Description that had a rating gets the new one.
            EXPECT_TRUE(merged->contains(QStringLiteral("xmp:Label=\"Red\" xmp:Rating=\"%1\"").arg(*c.written)))
                << merged->toStdString();
        }
    }
}

TEST(XMPPacketMerge, ZeroStillDeclaresTheNamespace)
{
    const QString plain = sidecar(QStringLiteral("xmlns:dc=\"http://purl.org/dc/elements/1.1/\""),
                                  QStringLiteral("<dc:format>image/x-raw</dc:format>"));
    auto merged = XMPPacket::settingRating(plain, 0);
    ASSERT_TRUE(merged.has_value());
    EXPECT_FALSE(merged->contains(QStringLiteral("Rating")));
    // Clearing a rating on a sidecar that never mentioned xmp still adds the declaration, although
    // nothing uses it yet.
    EXPECT_TRUE(merged->contains(xmlnsXmp())) << merged->toStdString();
    EXPECT_TRUE(merged->contains(QStringLiteral("<dc:format>image/x-raw</dc:format>")));
    EXPECT_EQ(XMPPacket::readRating(*merged).value(), std::nullopt);

    merged = XMPPacket::settingRating(plain, 3);
    ASSERT_TRUE(merged.has_value());
    // The new attribute must directly follow the existing rdf:about, with no namespace declaration
    // written between them.
    EXPECT_TRUE(merged->contains(QStringLiteral("rdf:about=\"\" xmp:Rating=\"3\">"))) << merged->toStdString();
}

// Namespace URI of every element and attribute named `qname` in `xml`.
QStringList namespacesOf(const QString &xml, const QString &qname)
{
    QStringList uris;
    // Parsing is strict and needs the wrapper removed. Matches are collected in document order
    // with duplicates kept, so comparing with a one-item list checks both the binding and that the
    // name occurs once.
    QXmlStreamReader reader(XMPPacket::splitWrapper(xml).body);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (reader.qualifiedName() == qname)
            uris << reader.namespaceUri().toString();
        for (const auto &a : reader.attributes())
            if (a.qualifiedName() == qname)
                uris << a.namespaceUri().toString();
    }
    EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();
    return uris;
}

TEST(XMPPacketMerge, XmpPrefixBoundElsewhereGetsAFreshPrefix)
{
    const QString other = QStringLiteral("http://example.com/not-xmp/");
    const QString onTarget = sidecar(QStringLiteral("xmlns:xmp=\"%1\" xmp:Rating=\"2\"").arg(other),
                                     QStringLiteral("<xmp:Note>keep</xmp:Note>"));
    // Moves the foreign xmp binding from the Description up to rdf:RDF. The merge then has to
    // notice a binding that is inherited and not declared on the element it edits.
    QString onAncestor = onTarget;
    onAncestor.replace(QStringLiteral(" xmlns:xmp=\"%1\"").arg(other), QString());
    onAncestor.replace(QStringLiteral("<rdf:RDF "), QStringLiteral("<rdf:RDF xmlns:xmp=\"%1\" ").arg(other));
    // xmp1 is taken (undeclared but written), so the fresh prefix is xmp2.
    QString taken = onTarget;
    // Here xmp1 is in use on a child of the Description and not on the Description itself. The
    // search for a free prefix has to take that into account and move on to xmp2.
    taken.replace(QStringLiteral("<xmp:Note>keep</xmp:Note>"),
                  QStringLiteral("<xmp:Note>keep</xmp:Note><xmp1:Odd xmlns:xmp1=\"urn:odd\"/>"));

    struct Case {
        const char *name;
        QString text;
        QString prefix;
    };
    for (const Case &c :
         {Case{"on target", onTarget, QStringLiteral("xmp1")}, Case{"on ancestor", onAncestor, QStringLiteral("xmp1")},
          Case{"xmp1 taken", taken, QStringLiteral("xmp2")}}) {
        SCOPED_TRACE(c.name);
        const auto merged = XMPPacket::settingRating(c.text, 4);
        ASSERT_TRUE(merged.has_value()) << merged.error().message().toStdString();
        EXPECT_EQ(XMPPacket::readRating(*merged).value(), 4);
        EXPECT_EQ(namespacesOf(*merged, c.prefix + QStringLiteral(":Rating")), QStringList{xmpNamespaceURI})
            << merged->toStdString();
        // The sidecar's own xmp: names keep their namespace.
        EXPECT_EQ(namespacesOf(*merged, QStringLiteral("xmp:Note")), QStringList{other});
        // The foreign xmp:Rating="2" shares the name but not the namespace, so it is the sidecar's
        // own data and must not be replaced or removed.
        EXPECT_EQ(namespacesOf(*merged, QStringLiteral("xmp:Rating")), QStringList{other});
    }
}

TEST(XMPPacketMerge, MalformedMarkupIsRepairedOrRefusedNeverBroken)
{
    const QString unclosed =
        sidecar(xmlnsXmp() + QStringLiteral(" xmp:Rating=\"2\""), QStringLiteral("<xmp:Label>Red</rdf:Description>"));
    ASSERT_FALSE(XMPPacket::readRating(unclosed).has_value());
    const QString controlChar = sidecar(xmlnsXmp() + QStringLiteral(" xmp:Rating=\"2\""),
                                        QStringLiteral("<xmp:Label>a") + QChar(1) + QStringLiteral("b</xmp:Label>"));
    ASSERT_FALSE(XMPPacket::readRating(controlChar).has_value());

    // Either outcome is accepted: a repaired packet that the strict reader can read with the new
    // rating, or a parse failure. Returning text that cannot be read back is what fails.
    for (const QString &text : {unclosed, controlChar}) {
        const auto merged = XMPPacket::settingRating(text, 5);
        if (merged) {
            auto read = XMPPacket::readRating(*merged);
            ASSERT_TRUE(read.has_value()) << merged->toStdString();
            EXPECT_EQ(*read, 5);
        } else {
            EXPECT_EQ(merged.error().code(), XMPError::Code::parseFailed);
        }
    }
    // For the missing end tag, refusal is not enough; the repair has to succeed.
    EXPECT_TRUE(XMPPacket::settingRating(unclosed, 5).has_value());

    // Markup the repair lets through but that would serialise into a packet
    // no strict reader accepts: the merge refuses instead of returning it.
    for (const QString &text : {sidecar(xmlnsXmp() + QStringLiteral(" a=\"1\" a=\"2\"")),
                                sidecar(xmlnsXmp(), QStringLiteral("<?xml version=\"1.0\"?>"))}) {
        SCOPED_TRACE(text.toStdString());
        const auto merged = XMPPacket::settingRating(text, 3);
        ASSERT_FALSE(merged.has_value()) << merged->toStdString();
        EXPECT_EQ(merged.error().code(), XMPError::Code::parseFailed);
    }
}

TEST(XMPPacketMerge, UnreadableRatingsAreStillReplaced)
{
    // Wrong in two ways at once: 3.5 is not a valid rating, and a second rating stands beside it.
    // The merge does not need to understand old values to remove them, so a user can still set a
    // rating on such a file.
    const QString text =
        sidecar(xmlnsXmp() + QStringLiteral(" xmp:Rating=\"3.5\""), QStringLiteral("<xmp:Rating>3</xmp:Rating>"));
    ASSERT_FALSE(XMPPacket::readRating(text).has_value());
    const auto merged = XMPPacket::settingRating(text, 1);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(XMPPacket::readRating(*merged).value(), 1);
}

// --- New sidecars and messages --------------------------------------------

TEST(XMPPacketNew, ExactText)
{
    // Compared character for character, so a change to spacing, attribute order or the x:xmptk
    // value has to be made here as well.
    const QString expected3 = QStringLiteral("<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
                                             "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Quillmere 0.1.0-mvp\">\n"
                                             " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
                                             "  <rdf:Description rdf:about=\"\"\n"
                                             "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"3\"/>\n"
                                             " </rdf:RDF>\n"
                                             "</x:xmpmeta>\n"
                                             "<?xpacket end=\"w\"?>");
    EXPECT_EQ(XMPPacket::newSidecar(3), expected3);
    QString expected0 = expected3;
    // Without a rating the attribute and the space before it disappear, but the xmp namespace
    // stays declared, in line with a merge that clears a rating.
    expected0.replace(QStringLiteral(" xmp:Rating=\"3\""), QString());
    EXPECT_EQ(XMPPacket::newSidecar(0), expected0);
    EXPECT_EQ(XMPPacket::newSidecar(-4), expected0);

    // Runs past both ends of the accepted range to check that creation and normalisation agree.
    // The expected value comes from normalizedRating itself, so the literal checks after the loop
    // are what tie -1 and the upper bound of 5 to fixed text.
    for (int rating = -3; rating <= 8; ++rating) {
        const int normal = XMPPacket::normalizedRating(rating);
        EXPECT_EQ(XMPPacket::readRating(XMPPacket::newSidecar(rating)).value(),
                  normal == 0 ? std::nullopt : std::optional<int>(normal));
    }
    EXPECT_TRUE(XMPPacket::newSidecar(-1).contains(QStringLiteral("xmp:Rating=\"-1\"/>")));
    EXPECT_TRUE(XMPPacket::newSidecar(9).contains(QStringLiteral("xmp:Rating=\"5\"/>")));
}

TEST(XMPErrorText, Messages)
{
    const QString path = QStringLiteral("/shoot/day 1/IMG_0001.xmp");
    // The path contains directories and a space to show that messages name just the file, except
    // for unsafePath, which prints the full path. Sizes are given in bytes and shown as whole
    // megabytes of 1,048,576, rounded down: 33,554,432 gives 32, and 1,572,864, which is 1.5,
    // gives 1.
    const std::pair<XMPError, QString> cases[] = {
        {XMPError::parseFailed(QStringLiteral("bad")), QStringLiteral("Could not parse XMP: bad")},
        {XMPError::writeFailed(path, QStringLiteral("disk full")),
         QStringLiteral("Failed to write IMG_0001.xmp: disk full")},
        {XMPError::fileTooLarge(path, 33'554'432),
         QStringLiteral("Refused IMG_0001.xmp: XMP exceeds the 32 MB safety limit.")},
        {XMPError::fileTooLarge(path, 1'572'864),
         QStringLiteral("Refused IMG_0001.xmp: XMP exceeds the 1 MB safety limit.")},
        {XMPError::changedExternally(path),
         QStringLiteral("Refused to overwrite IMG_0001.xmp because it changed in another app.")},
        {XMPError::readOnly(path), QStringLiteral("Refused to overwrite read-only XMP file IMG_0001.xmp.")},
        {XMPError::sourceChanged(path),
         QStringLiteral("Refused XMP sync for IMG_0001.xmp because the RAW no longer matches the latest scan. "
                        "Rescan before syncing.")},
        {XMPError::ambiguousSidecarTarget(path),
         QStringLiteral("Refused ambiguous XMP destination IMG_0001.xmp because its ownership or existing "
                        "sidecar is ambiguous.")},
        {XMPError::unsafePath(path),
         QStringLiteral("Refused XMP access outside the open project: /shoot/day 1/IMG_0001.xmp")},
        {XMPError::invalidUTF8(), QStringLiteral("XMP content is not valid UTF-8.")},
        {XMPError::descriptionMissing(), QStringLiteral("XMP file has no rdf:Description element.")},
        {XMPError::invalidBackupIdentifier(),
         QStringLiteral("Refused an XMP backup with invalid or mismatched metadata.")},
        {XMPError::invalidRating(), QStringLiteral("XMP contains an invalid rating value.")},
        {XMPError::ambiguousRating(), QStringLiteral("XMP contains more than one rating value.")},
    };
    for (const auto &[error, message] : cases)
        EXPECT_EQ(error.message(), message);
}

} // namespace
} // namespace quillmere
