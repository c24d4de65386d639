#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// A point in time with the full precision the system gives (file times carry
// nanoseconds). The catalogue keeps milliseconds only.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// Seconds between 1970-01-01 and 2001-01-01 UTC, the epoch that stored
// reference-date values use.
inline constexpr std::int64_t referenceDateUnixSeconds = 978307200;

// "yyyy-MM-dd HH:mm:ss.SSS" in UTC, the fraction cut (not rounded) to whole
// milliseconds, so a stored time is never later than the time it records.
std::string formatDatabaseTimestamp(Timestamp time);

// Reads the stored form back. Also accepts the same text with a "T" separator,
// without seconds or fraction, with 1 to 9 fraction digits, or a trailing "Z";
// anything else is absent.
std::optional<Timestamp> parseDatabaseTimestamp(std::string_view text);

// The time as it reads back from the catalogue.
Timestamp truncatedToMilliseconds(Timestamp time);

// Now, at the precision the catalogue keeps, so a record built with it equals
// the row that stores it.
Timestamp catalogueNow();

// Seconds since 2001-01-01 00:00:00 UTC.
double secondsSinceReferenceDate(Timestamp time);

} // namespace quillmere
