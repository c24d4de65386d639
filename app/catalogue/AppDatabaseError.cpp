/*
 * Builds the catalogue's error values and turns them into readable text. Each factory sets the
 * code and the fields that go with it, leaving the others at their empty or zero defaults;
 * message() later picks its sentence by code and reads those same fields, so the two must agree on
 * where a detail is kept.
 */
#include "catalogue/AppDatabaseError.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <cstring>

namespace quillmere {

AppDatabaseError AppDatabaseError::duplicateRatingTarget(std::string imageID)
{
    AppDatabaseError e;
    e.code = Code::duplicateRatingTarget;
    e.value = std::move(imageID);
    return e;
}

AppDatabaseError AppDatabaseError::invalidRatingPromotion(std::string imageID)
{
    AppDatabaseError e;
    e.code = Code::invalidRatingPromotion;
    e.value = std::move(imageID);
    return e;
}

// message() shows both ratings, for example expected 4 and found 2; the image identifier is kept
// for the caller but does not appear in that text.
AppDatabaseError AppDatabaseError::ratingChanged(std::string imageID, std::int64_t expected, std::int64_t actual)
{
    AppDatabaseError e;
    e.code = Code::ratingChanged;
    e.value = std::move(imageID);
    e.expected = expected;
    e.actual = actual;
    return e;
}

AppDatabaseError AppDatabaseError::ambiguousProjects()
{
    AppDatabaseError e;
    e.code = Code::ambiguousProjects;
    return e;
}

// The context has to read well after the word "while" in message(); an empty one selects the
// shorter sentence.
AppDatabaseError AppDatabaseError::databaseError(int sqliteCode, std::string detail, std::string context)
{
    AppDatabaseError e;
    e.code = Code::database;
    e.sqliteCode = sqliteCode;
    e.detail = std::move(detail);
    e.value = std::move(context);
    return e;
}

AppDatabaseError AppDatabaseError::fromSQLite(const SQLite::Exception &exception, std::string context)
{
    // SQLiteCpp reports its own misuse (for example a column that does not
    // exist) with code -1; keep SQLite's own codes where there is one.
    int code = exception.getExtendedErrorCode();
    // An extended code above zero is kept, such as 517. With -1 there and 5 as the plain code, the
    // result is 5. When neither is positive it becomes SQLITE_ERROR, since the low byte of -1
    // would read as primary code 255.
    if (code <= 0)
        code = exception.getErrorCode() > 0 ? exception.getErrorCode() : SQLITE_ERROR;
    return databaseError(code, exception.what(), std::move(context));
}

AppDatabaseError AppDatabaseError::decodingError(std::string column, std::string detail)
{
    AppDatabaseError e;
    e.code = Code::decoding;
    e.value = std::move(column);
    e.detail = std::move(detail);
    return e;
}

AppDatabaseError AppDatabaseError::recordNotFound(std::string table, std::string key)
{
    AppDatabaseError e;
    e.code = Code::recordNotFound;
    e.value = std::move(table);
    e.detail = std::move(key);
    return e;
}

AppDatabaseError AppDatabaseError::fileSystem(std::string path, int errorNumber)
{
    AppDatabaseError e;
    e.code = Code::fileSystem;
    e.path = std::move(path);
    e.errorNumber = errorNumber;
    return e;
}

AppDatabaseError AppDatabaseError::reentrantAccess()
{
    AppDatabaseError e;
    e.code = Code::reentrantAccess;
    return e;
}

// Has no code of its own: callers see Code::database with SQLITE_MISUSE, and catalogueWasBusy()
// answers false for it.
AppDatabaseError AppDatabaseError::connectionClosed()
{
    return databaseError(SQLITE_MISUSE, "the catalogue connection is closed");
}

bool AppDatabaseError::catalogueWasBusy() const
{
    // Comparing the primary code lets extended forms count as well: 517 & 0xff is 5, which is
    // SQLITE_BUSY.
    return code == Code::database && primarySQLiteCode() == SQLITE_BUSY;
}

QString AppDatabaseError::message() const
{
    const QString text = QString::fromStdString(value);
    switch (code) {
    case Code::duplicateRatingTarget:
        return QStringLiteral("The same image appears more than once in a rating batch (%1).").arg(text);
    case Code::invalidRatingPromotion:
        return QStringLiteral("The rating batch contains an invalid value for image %1.").arg(text);
    case Code::ratingChanged:
        return QStringLiteral("A keeper rating changed during the session (expected %1\u2605, found %2\u2605). "
                              "Review the selection and try again.")
            .arg(expected)
            .arg(actual);
    case Code::ambiguousProjects:
        return QStringLiteral("This catalogue contains more than one project record and cannot be opened safely.");
    case Code::database:
        if (value.empty())
            return QStringLiteral("The catalogue reported an error: %1 (SQLite code %2).")
                .arg(QString::fromStdString(detail))
                .arg(sqliteCode);
        return QStringLiteral("The catalogue reported an error while %1: %2 (SQLite code %3).")
            .arg(text, QString::fromStdString(detail))
            .arg(sqliteCode);
    case Code::decoding:
        // Both texts go in with one arg call, so a %2 inside the first is not taken for a
        // placeholder.
        return QStringLiteral("A catalogue row could not be read (%1: %2).").arg(text, QString::fromStdString(detail));
    case Code::recordNotFound:
        return QStringLiteral("The catalogue has no row in %1 with key %2.").arg(text, QString::fromStdString(detail));
    case Code::fileSystem:
        return QStringLiteral("Could not prepare the catalogue folder %1: %2.")
            .arg(QString::fromStdString(path), QString::fromLocal8Bit(std::strerror(errorNumber)));
    case Code::reentrantAccess:
        return QStringLiteral("The catalogue was used again from inside one of its own operations.");
    }
    // Reached only when code holds a value outside the enumeration; with no default label,
    // compilers can warn about a missing case.
    return {};
}

} // namespace quillmere
