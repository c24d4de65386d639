/*
 * Converts an ImageRecord to and from database values. The conversions walk the columns with
 * forEachColumn, which pairs a column name with a member pointer; the member's type then picks the
 * readColumn overload. fromRow fills the whole record, while fromIdentityRow uses a mask worked
 * out at compile time to leave the other members at their defaults. originalJPEGSource works on
 * the loaded record alone and reads no row.
 */
#include "catalogue/ImageRecord.h"

#include "catalogue/OriginalJPEGSource.h"
#include "catalogue/ValueSets.h"

#include <array>

namespace quillmere {

namespace {

// The overloads take the member by non-const reference, so its type must match exactly: a column
// member of a new type does not compile until it has an overload here.
void readColumn(const Row &row, std::string_view column, std::string &value)
{
    value = row.text(column);
}
void readColumn(const Row &row, std::string_view column, std::optional<std::string> &value)
{
    value = row.optionalText(column);
}
void readColumn(const Row &row, std::string_view column, std::optional<std::int64_t> &value)
{
    value = row.optionalInteger(column);
}
void readColumn(const Row &row, std::string_view column, std::optional<Timestamp> &value)
{
    value = row.optionalTimestamp(column);
}
void readColumn(const Row &row, std::string_view column, bool &value)
{
    value = row.boolean(column);
}
void readColumn(const Row &row, std::string_view column, Timestamp &value)
{
    value = row.timestamp(column);
}

// Which of the table's columns, by position, are identity columns.
constexpr std::array<bool, ImageRecord::databaseColumns.size()> identityMask = [] {
    std::array<bool, ImageRecord::databaseColumns.size()> mask{};
    std::size_t found = 0;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        for (std::string_view name : ImageRecord::identityColumns)
            mask[i] = mask[i] || name == ImageRecord::databaseColumns[i];
        found += mask[i] ? 1 : 0;
    }
    // A throw during constant evaluation stops the build. With three identity names and one
    // misspelt, found is 2 and not 3; a name listed twice is caught the same way.
    if (found != ImageRecord::identityColumns.size())
        throw "an identity column is not a column of images";
    return mask;
}();

} // namespace

std::vector<DatabaseValue> ImageRecord::databaseValues() const
{
    std::vector<DatabaseValue> values;
    values.reserve(databaseColumns.size());
    forEachColumn([&](std::string_view, auto member) { values.push_back(toDatabaseValue(this->*member)); });
    return values;
}

ImageRecord ImageRecord::fromRow(const Row &row)
{
    ImageRecord r;
    forEachColumn([&](std::string_view column, auto member) { readColumn(row, column, r.*member); });
    return r;
}

ImageRecord ImageRecord::fromIdentityRow(const Row &row)
{
    ImageRecord r;
    std::size_t index = 0;
    forEachColumn([&](std::string_view column, auto member) {
        // The index must advance for skipped columns too, since the mask goes by position in
        // databaseColumns. Reading a skipped column would ask the row for one that fetchIdentities
        // did not select.
        if (identityMask[index++])
            readColumn(row, column, r.*member);
    });
    return r;
}

std::optional<OriginalJPEGSource> ImageRecord::originalJPEGSource(const std::filesystem::path &root) const
{
    if (!isSupportedJPEGExtension(fileExtension))
        return std::nullopt;
    if (status == toString(ImageStatus::missing) || status == toString(ImageStatus::changed))
        return std::nullopt;
    // These checks also make the dereferences below valid. A size of 0 is refused, 1 is accepted.
    if (!fileSize || *fileSize < 1 || !modifiedAt || !hashShort || hashShort->empty())
        return std::nullopt;
    return OriginalJPEGSource{standardizedRootPath(root), relativePath, *fileSize, *modifiedAt, *hashShort};
}

} // namespace quillmere
