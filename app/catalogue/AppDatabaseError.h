#pragma once

#include <QString>

#include <cstdint>
#include <string>

namespace SQLite {
class Exception;
}

namespace quillmere {

// The catalogue's failures. The first four are its own refusals; the rest are
// what SQLite, row decoding and the file system report, carried with the
// offending value so the caller can say what went wrong.
struct AppDatabaseError {
    enum class Code {
        duplicateRatingTarget,  // value: image identifier
        invalidRatingPromotion, // value: image identifier
        ratingChanged,          // value: image identifier; expected, actual
        ambiguousProjects,
        database,        // sqliteCode, detail (SQLite's message), value: what was being done; path: the
                         // catalogue, where the caller knows it
        decoding,        // value: "table.column", detail: why
        recordNotFound,  // value: "table" + key
        fileSystem,      // path, errorNumber
        reentrantAccess, // a closure reached its own writer again
    };

    Code code = Code::database;
    std::string value;
    std::int64_t expected = 0;
    std::int64_t actual = 0;
    int sqliteCode = 0; // extended result code for database errors
    std::string detail;
    std::string path;
    int errorNumber = 0;

    static AppDatabaseError duplicateRatingTarget(std::string imageID);
    static AppDatabaseError invalidRatingPromotion(std::string imageID);
    static AppDatabaseError ratingChanged(std::string imageID, std::int64_t expected, std::int64_t actual);
    static AppDatabaseError ambiguousProjects();
    static AppDatabaseError databaseError(int sqliteCode, std::string detail, std::string context = {});
    static AppDatabaseError fromSQLite(const SQLite::Exception &exception, std::string context = {});
    static AppDatabaseError decodingError(std::string column, std::string detail);
    static AppDatabaseError recordNotFound(std::string table, std::string key);
    static AppDatabaseError fileSystem(std::string path, int errorNumber);
    static AppDatabaseError reentrantAccess();
    static AppDatabaseError connectionClosed();

    // The image identifier of the three rating-batch refusals.
    const std::string &imageID() const { return value; }
    // SQLite's primary result code (the extended code without its high bits).
    int primarySQLiteCode() const { return sqliteCode & 0xff; }
    // Another connection held the lock the work needed for longer than the
    // busy time-out: the work may succeed once it lets go.
    bool catalogueWasBusy() const;

    QString message() const;

    friend bool operator==(const AppDatabaseError &, const AppDatabaseError &) = default;
};

} // namespace quillmere
