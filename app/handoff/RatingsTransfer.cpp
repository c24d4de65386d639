/*
 * Makes, checks and parses the document that carries a shoot's star ratings to Lightroom. build
 * picks the rated rows in one catalogue read, compares each with its original on disk, then reads
 * the same rows again before it stamps the document, so the slow file work falls between the two
 * reads and inside neither. encode and decode spell the same JSON keys and must change together.
 * decode proves only presence and type; refusalByThePlugIn judges the values and shares
 * isSafeRelativePath with build. A failure in build, encode or decode returns an error, not a
 * partial document.
 */
#include "handoff/RatingsTransfer.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/Digest.h"
#include "catalogue/ImageQueries.h"
#include "catalogue/RecordStore.h"
#include "catalogue/Timestamp.h"
#include "files/ShootRoot.h"
#include "files/SourceFileIdentity.h"
#include "platform/ErrorVariant.h"
#include "platform/PathForms.h"

#include <QDateTime>
#include <QLocale>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quillmere {

namespace RatingsTransfer {

namespace {

using json = nlohmann::json;

Failure cannotSafelyExport(const std::string &relativePath)
{
    return {QStringLiteral("Cannot safely export ") + QString::fromStdString(relativePath)
            + QStringLiteral(". Re-scan the shoot to refresh its source identity, then try again.")};
}

// The reason is followed by further sentences, so it must itself end with a full stop, as "The
// original has changed since the scan." does. A row that fails rowIsExportable gets
// cannotSafelyExport instead.
Failure couldNotVerify(const std::string &relativePath, const QString &reason)
{
    return {QStringLiteral("Could not verify ") + QString::fromStdString(relativePath) + QStringLiteral(": ") + reason
            + QStringLiteral(" No transfer was created. Reconnect the originals or re-scan, then retry.")};
}

// Goes through the same conversion as each entry's modifiedAt, so all times in a document share
// one scale. The cast fixes the unit at nanoseconds because the tick of system_clock differs
// between platforms.
double nowSinceReferenceDate()
{
    return secondsSinceReferenceDate(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

// Each row's own checks, before its file is looked at.
bool rowIsExportable(const ProjectRecord &project, const ImageRecord &image, const RatingRecord &rating)
{
    // The id must equal the hash of project id and relative path, which ties the row to this
    // project and this path. Each optional is tested before it is dereferenced, so the order
    // within the chain matters. build later dereferences hashShort without a test of its own and
    // relies on this function having returned true.
    return isSafeRelativePath(image.relativePath) && rating.rating >= 0 && rating.rating <= 5
        && QString::fromStdString(image.id)
        == pairHash(QString::fromStdString(project.id), QString::fromStdString(image.relativePath))
        && image.status != "missing" && image.status != "changed" && image.fileSize && *image.fileSize >= 1
        && image.modifiedAt && image.hashShort && QString::fromStdString(*image.hashShort).size() == 32;
}

// The value at key with the JSON type asked for, else a decoding error.
template <class Check>
std::expected<const json *, DecodingError> member(const json &object, const char *key, Check &&isType,
                                                  const char *typeName)
{
    const auto found = object.find(key);
    if (found == object.end())
        return std::unexpected(DecodingError{QStringLiteral("missing key \"%1\"").arg(QLatin1String(key))});
    if (!isType(*found))
        return std::unexpected(
            DecodingError{QStringLiteral("\"%1\" is not %2").arg(QLatin1String(key), QLatin1String(typeName))});
    // The pointer leads into object, so it is valid only while that object lives unchanged. decode
    // keeps its parsed root as a const local for this reason.
    return &*found;
}

bool isInteger(const json &value)
{
    if (value.is_number_integer() && !value.is_number_unsigned())
        return true;
    return value.is_number_unsigned()
        && value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max());
}

} // namespace

QString DecodingError::message() const
{
    return QStringLiteral("The file is not in the expected format: ") + detail;
}

bool isSafeRelativePath(const std::string &path)
{
    return isSafeRelativePath(QString::fromStdString(path));
}

bool isSafeRelativePath(const QString &path)
{
    // The limit counts UTF-8 bytes, not QString units: "é" is one unit but two bytes.
    if (path.isEmpty() || std::size_t(path.toUtf8().size()) > pathByteLimit)
        return false;
    if (path.startsWith(QLatin1Char('/')))
        return false;
    // On Windows a backslash separates folders and a colon follows a drive letter, so a path such
    // as "C:\a" would not stay relative there.
    if (path.contains(QLatin1Char('\\')) || path.contains(QLatin1Char(':')))
        return false;
    if (containsASCIIControl(path))
        return false;
    // Empty parts are kept so that "a//b" and "a/" fail on their empty piece. Only a whole piece
    // of "." or ".." is refused; "a..b" and ".hidden" pass.
    for (const QString &piece : path.split(QLatin1Char('/'), Qt::KeepEmptyParts))
        if (piece.isEmpty() || piece == QLatin1String(".") || piece == QLatin1String(".."))
            return false;
    return true;
}

// Returns the first reason found, in the order of the checks below, or nothing when the document
// is acceptable. The order matters for rootPath, where front() needs the preceding test for an
// empty string.
std::optional<QString> refusalByThePlugIn(const Document &document)
{
    const auto hasControl = [](const std::string &text) {
        // The cast to unsigned char is needed where char is signed: the bytes of "é" would
        // otherwise be negative, compare below 0x20 and count as control characters.
        return std::any_of(
            text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; });
    };
    const auto isHex = [](const std::string &text, std::size_t length, bool lowerOnly) {
        return text.size() == length && std::all_of(text.begin(), text.end(), [&](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lowerOnly && c >= 'A' && c <= 'F');
               });
    };
    if (document.format != formatIdentifier)
        return QStringLiteral("another format");
    if (document.version != formatVersion)
        return QStringLiteral("another version");
    if (document.exportID.empty() || hasControl(document.exportID))
        return QStringLiteral("bad exportID");
    if (document.projectID.empty())
        return QStringLiteral("bad projectID");
    // The leading slash is cut off so that the relative-path rules can judge the rest. "/Users/a"
    // is tested as "Users/a"; "/" leaves an empty string and is refused, and so is a trailing
    // slash.
    if (document.rootPath.empty() || document.rootPath.front() != '/'
        || !isSafeRelativePath(document.rootPath.substr(1)))
        return QStringLiteral("bad rootPath");
    if (document.entries.empty() || document.entries.size() > entryLimit)
        return QStringLiteral("bad entries");
    // The views point into document.entries, which outlives the set, so no path is copied. Paths
    // are compared byte by byte: "A.nef" and "a.nef" count as two photos.
    std::unordered_set<std::string_view> seen;
    seen.reserve(document.entries.size());
    for (const Entry &entry : document.entries) {
        if (entry.fileSize < 1)
            return QStringLiteral("bad fileSize");
        if (!isHex(entry.fingerprint, 32, false))
            return QStringLiteral("bad fingerprint");
        // Unlike the fingerprint above, the image id must be lower case.
        if (!isHex(entry.imageID, 64, true))
            return QStringLiteral("bad imageID");
        if (entry.rating < 0 || entry.rating > 5)
            return QStringLiteral("bad rating");
        if (!isSafeRelativePath(entry.relativePath))
            return QStringLiteral("unsafe relativePath");
        if (!seen.insert(entry.relativePath).second)
            return QStringLiteral("a photo is listed twice");
    }
    return std::nullopt;
}

std::expected<Candidates, AppDatabaseError> fetchRows(CatalogueConnection &db, const ProjectRecord &project,
                                                      bool includeZeros)
{
    auto images = ImageQueries::fetchForProjectByPath(db, project.id);
    if (!images)
        return std::unexpected(images.error());
    // This fetches ratings without regard to the project; the lookup by image id below narrows
    // them to the project's images.
    auto ratings = RecordStore::fetchAll<RatingRecord>(db);
    if (!ratings)
        return std::unexpected(ratings.error());
    std::unordered_map<std::string, RatingRecord> byImage;
    byImage.reserve(ratings->size());
    // The key is copied before the record is moved from, because std::pair initialises its first
    // member before its second. Should an image id occur twice, emplace keeps the earlier rating.
    for (RatingRecord &rating : *ratings)
        byImage.emplace(rating.imageID, std::move(rating));

    Candidates rows;
    for (ImageRecord &image : *images) {
        const auto rating = byImage.find(image.id);
        if (rating == byImage.end())
            continue;
        const RatingRecord &row = rating->second;
        // A zero counts as a decision only when ratedAt is set. With includeZeros, a zero that has
        // a ratedAt is exported and one without is left out; without includeZeros both are left
        // out. A value above 5 is still picked here and makes build fail at rowIsExportable.
        const bool reviewedZero = row.rating == 0 && includeZeros && row.ratedAt.has_value();
        if (row.rating >= 1 || reviewedZero)
            rows.emplace_back(std::move(image), row);
    }
    return rows;
}

// Covers just the rows passed in, and compares whole records, so a change to any field that
// operator== looks at stops the export, not only a new rating. A row deleted since the first read
// counts as changed too. The variant keeps a changed catalogue apart from a database error.
std::expected<void, std::variant<Failure, AppDatabaseError>> verifyUnchanged(CatalogueConnection &db,
                                                                             const Candidates &rows)
{
    const Failure changed{QStringLiteral(
        "The catalogue changed while preparing the transfer. Export again to include your latest decisions.")};
    for (const auto &[image, rating] : rows) {
        auto imageNow = RecordStore::fetchOne<ImageRecord>(db, DatabaseValue(image.id));
        if (!imageNow)
            return std::unexpected(imageNow.error());
        auto ratingNow = RecordStore::fetchOne<RatingRecord>(db, DatabaseValue(rating.imageID));
        if (!ratingNow)
            return std::unexpected(ratingNow.error());
        if (!*imageNow || !(**imageNow == image) || !*ratingNow || !(**ratingNow == rating))
            return std::unexpected(changed);
    }
    return {};
}

std::expected<Document, BuildError> build(const ProjectRecord &project, const std::filesystem::path &root,
                                          AppDatabase &database, bool includeZeros, const CancelToken &cancel)
{
    if (cancel.isCancelled())
        return std::unexpected(OperationCancelled{});
    auto fetched =
        database.dbWriter().read([&](CatalogueConnection &db) { return fetchRows(db, project, includeZeros); });
    if (!fetched)
        return std::unexpected(fetched.error());
    const Candidates &rows = *fetched;
    if (rows.empty())
        return std::unexpected(Failure{QStringLiteral(
            "No stars to export. Rate some photos first, or include reviewed zero-star photos if you intend to "
            "clear their Lightroom ratings.")});
    if (rows.size() > entryLimit)
        return std::unexpected(Failure{QStringLiteral("This transfer is limited to ")
                                       + QLocale().toString(qlonglong(entryLimit))
                                       + QStringLiteral(" photos. Use smaller shoot projects or the XMP workflow.")});

    // The root is standardised once, and this same form is used for the path comparison, for
    // opening the folder and for the document's rootPath.
    const std::filesystem::path standardRoot = standardizedPath(root);
    const std::string rootPath = standardRoot.native();
    if (rootPath.empty() || rootPath.front() != '/' || !isSafeRelativePath(rootPath.substr(1)))
        return std::unexpected(Failure{QStringLiteral(
            "This shoot's folder path cannot be represented safely in a Lightroom transfer. Use a normal absolute "
            "folder path without control characters.")});

    // Opened once, when the first file is to be read: every original is
    // then reached beneath this descriptor, never through a link.
    std::optional<std::expected<ShootRoot, PosixError>> shootRoot;

    // Entries keep the order of rows. The document's own fields stay unset until the second
    // catalogue read has succeeded.
    Document document;
    document.entries.reserve(rows.size());
    for (const auto &[image, rating] : rows) {
        if (cancel.isCancelled())
            return std::unexpected(OperationCancelled{});
        if (!rowIsExportable(project, image, rating))
            return std::unexpected(cannotSafelyExport(image.relativePath));
        // The path rebuilt from root and relative path must match the one stored by the scan. With
        // root "/a/b" and relative path "c.nef", the stored source path must come out as
        // "/a/b/c.nef".
        const std::filesystem::path expected = standardizedPath(standardRoot / image.relativePath);
        if (expected != standardizedPath(std::filesystem::path(image.sourcePath)))
            return std::unexpected(Failure{QStringLiteral("Source path mismatch for ")
                                           + QString::fromStdString(image.relativePath)
                                           + QStringLiteral(". Re-scan before exporting.")});
        // Opening waits until the first row has passed its own checks, so a bad row is reported
        // ahead of an unreachable folder. The outer optional means "not tried yet", the inner
        // expected holds the result; a failure returns at once, so the folder is not tried again.
        if (!shootRoot)
            shootRoot.emplace(ShootRoot::open(standardRoot));
        if (!*shootRoot)
            return std::unexpected(couldNotVerify(image.relativePath, shootRoot->error().message()));
        auto identity = readSourceIdentity(**shootRoot, std::filesystem::path(image.relativePath));
        if (!identity)
            return std::unexpected(couldNotVerify(image.relativePath, errorMessage(identity.error())));
        const std::optional<QString> storedHash = QString::fromStdString(*image.hashShort);
        if (!identity->matches(image.fileSize, image.modifiedAt, storedHash))
            return std::unexpected(
                couldNotVerify(image.relativePath, QStringLiteral("The original has changed since the scan.")));
        // Size, time and hash come from the file just read, not from the catalogue row. Entry is
        // filled by position, and rating and size are neighbouring integers that the compiler
        // would let you swap.
        document.entries.push_back(Entry{image.id, image.relativePath, rating.rating, identity->size,
                                         secondsSinceReferenceDate(identity->modifiedAt),
                                         identity->hashShort.toStdString()});
    }
    // Catches a cancel that arrived while the last photo was being read, which the test at the top
    // of the loop would miss. From here on, cancel is not looked at again.
    if (cancel.isCancelled())
        return std::unexpected(OperationCancelled{});

    // The callback's error type is AppDatabaseError alone, so a changed catalogue travels out as a
    // value: an empty optional means unchanged, a filled one carries the Failure. Both levels must
    // therefore be tested below.
    auto verified = database.dbWriter().read(
        [&](CatalogueConnection &db) -> std::expected<std::optional<Failure>, AppDatabaseError> {
            auto checked = verifyUnchanged(db, rows);
            if (checked)
                return std::optional<Failure>{};
            if (auto *failure = std::get_if<Failure>(&checked.error()))
                return std::optional<Failure>{*failure};
            return std::unexpected(std::get<AppDatabaseError>(checked.error()));
        });
    if (!verified)
        return std::unexpected(verified.error());
    if (*verified)
        return std::unexpected(**verified);

    // A new id for each build, so exporting the same ratings twice gives two distinct exports.
    // format and version are not assigned here and keep the values Document starts with.
    document.exportID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    document.projectID = project.id;
    document.rootPath = rootPath;
    document.createdAt = nowSinceReferenceDate();
    document.includesReviewedZeroStars = includeZeros;
    return document;
}

std::expected<QByteArray, Failure> encode(const Document &document)
{
    // nlohmann's object keeps its keys in byte order, which is the sorted
    // order readers rely on, and never escapes "/".
    json entries = json::array();
    for (const Entry &entry : document.entries)
        entries.push_back(json{{"fileSize", entry.fileSize},
                               {"fingerprint", entry.fingerprint},
                               {"imageID", entry.imageID},
                               {"modifiedAt", entry.modifiedAt},
                               {"rating", entry.rating},
                               {"relativePath", entry.relativePath}});
    const json object{{"createdAt", document.createdAt},
                      {"entries", std::move(entries)},
                      {"exportID", document.exportID},
                      {"format", document.format},
                      {"includesReviewedZeroStars", document.includesReviewedZeroStars},
                      {"projectID", document.projectID},
                      {"rootPath", document.rootPath},
                      {"version", document.version}};
    std::string text;
    try {
        // dump throws when a string is not valid UTF-8, which a file name on Linux need not be;
        // the catch turns that into a Failure.
        text = object.dump(2);
    } catch (const json::exception &e) {
        return std::unexpected(
            Failure{QStringLiteral("The ratings transfer could not be encoded: ") + QString::fromUtf8(e.what())});
    }
    // Measured on the finished text, so the indentation counts towards the limit.
    if (qsizetype(text.size()) > encodedByteLimit)
        return std::unexpected(Failure{QStringLiteral("The ratings transfer exceeds the 16 MiB safety limit.")});
    return QByteArray::fromStdString(text);
}

// Ranges, path rules and duplicates are not checked: a rating of 9 decodes here and is refused by
// refusalByThePlugIn. Unknown keys are ignored.
std::expected<Document, DecodingError> decode(const QByteArray &bytes)
{
    // The last argument switches parse exceptions off, so bad text yields a discarded value,
    // tested next, instead of a throw.
    const json object = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (object.is_discarded())
        return std::unexpected(DecodingError{QStringLiteral("not valid JSON")});
    if (!object.is_object())
        return std::unexpected(DecodingError{QStringLiteral("not a JSON object")});
    const auto isString = [](const json &v) { return v.is_string(); };
    const auto isNumber = [](const json &v) { return v.is_number(); };
    const auto isBool = [](const json &v) { return v.is_boolean(); };
    const auto isArray = [](const json &v) { return v.is_array(); };

    Document document;
    try {
        auto createdAt = member(object, "createdAt", isNumber, "a number");
        auto entries = member(object, "entries", isArray, "an array");
        auto exportID = member(object, "exportID", isString, "a string");
        auto format = member(object, "format", isString, "a string");
        auto zeros = member(object, "includesReviewedZeroStars", isBool, "true or false");
        auto projectID = member(object, "projectID", isString, "a string");
        auto rootPath = member(object, "rootPath", isString, "a string");
        auto version = member(object, "version", isInteger, "an integer");
        // All lookups are done first and the first failure in this order is reported, so "{}"
        // names createdAt. No result may be dereferenced before this loop has passed.
        for (const auto *found : {&createdAt, &entries, &exportID, &format, &zeros, &projectID, &rootPath, &version})
            if (!*found)
                return std::unexpected(found->error());
        document.createdAt = (*createdAt)->get<double>();
        document.exportID = (*exportID)->get<std::string>();
        document.format = (*format)->get<std::string>();
        document.includesReviewedZeroStars = (*zeros)->get<bool>();
        document.projectID = (*projectID)->get<std::string>();
        document.rootPath = (*rootPath)->get<std::string>();
        document.version = (*version)->get<std::int64_t>();
        for (const json &item : **entries) {
            if (!item.is_object())
                return std::unexpected(DecodingError{QStringLiteral("an entry is not a JSON object")});
            auto fileSize = member(item, "fileSize", isInteger, "an integer");
            auto fingerprint = member(item, "fingerprint", isString, "a string");
            auto imageID = member(item, "imageID", isString, "a string");
            auto modifiedAt = member(item, "modifiedAt", isNumber, "a number");
            auto rating = member(item, "rating", isInteger, "an integer");
            auto relativePath = member(item, "relativePath", isString, "a string");
            for (const auto *found : {&fileSize, &fingerprint, &imageID, &modifiedAt, &rating, &relativePath})
                if (!*found)
                    return std::unexpected(found->error());
            // The order is that of Entry's members, not the alphabetical order of the lookups
            // above.
            document.entries.push_back(Entry{(*imageID)->get<std::string>(), (*relativePath)->get<std::string>(),
                                             (*rating)->get<std::int64_t>(), (*fileSize)->get<std::int64_t>(),
                                             (*modifiedAt)->get<double>(), (*fingerprint)->get<std::string>()});
        }
    } catch (const json::exception &e) {
        return std::unexpected(DecodingError{QString::fromUtf8(e.what())});
    }
    return document;
}

} // namespace RatingsTransfer

// Works on whole code points and covers ASCII only: tab, line feed and DEL are found, while U+0085
// is not.
bool containsASCIIControl(const QString &text)
{
    for (const char32_t scalar : text.toUcs4())
        if (scalar < 0x20 || scalar == 0x7F)
            return true;
    return false;
}

} // namespace quillmere
