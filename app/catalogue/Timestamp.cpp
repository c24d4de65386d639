/*
 * Converts between UTC time points in nanoseconds and the catalogue's millisecond text. Reading
 * tries the fixed 23-character layout first and falls back to a parser that moves a position
 * through the looser forms. Both paths end in the same range check, so they agree on which dates
 * and clock times exist.
 */
#include "catalogue/Timestamp.h"

#include <cstdio>

namespace quillmere {

using namespace std::chrono;

std::string formatDatabaseTimestamp(Timestamp time)
{
    // floor goes towards the earlier time on both sides of 1970: half a millisecond before the
    // epoch becomes -1 ms and prints as 1969-12-31 23:59:59.999. It also keeps ms - day from being
    // negative, so the clock fields carry no sign.
    const auto ms = floor<milliseconds>(time);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> clock{ms - day};
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02d:%02d:%02d.%03d", int(date.year()), unsigned(date.month()),
                  unsigned(date.day()), int(clock.hours().count()), int(clock.minutes().count()),
                  int(clock.seconds().count()), int(clock.subseconds().count()));
    return buffer;
}

namespace {

// Moves pos and sets out only when all count characters are digits; on failure both keep their old
// values.
bool readDigits(std::string_view text, std::size_t &pos, std::size_t count, int &out)
{
    if (pos + count > text.size())
        return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    out = value;
    return true;
}

// Steps over c only if it is next, so a caller can use it for a required character or, by going on
// after false, for an optional one.
bool expect(std::string_view text, std::size_t &pos, char c)
{
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

} // namespace

namespace {

std::optional<Timestamp> validTimestamp(int y, int mo, int d, int h, int mi, int s, std::int64_t fractionNanos)
{
    // The fields come from digits and cannot be negative, so the clock needs only upper bounds.
    // ok() knows month lengths and leap years: 2023-02-29 is refused, 2024-02-29 passes. Hour 24
    // and second 60 are refused too.
    const year_month_day date{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    if (!date.ok() || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    return Timestamp{sys_days{date}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{fractionNanos};
}

// The form this catalogue writes ("2023-11-14 22:13:20.123"), read without
// the general parser's steps: a large list reads several for every
// photograph. None when the text is not in that form.
std::optional<std::optional<Timestamp>> parseStoredForm(std::string_view text)
{
    if (text.size() != 23 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':'
        || text[19] != '.')
        return std::nullopt;
    const auto number = [&](std::size_t from, std::size_t count, int &out) {
        int value = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            // A character below '0' wraps to a huge unsigned value, so the one comparison rejects
            // both sides of the digit range.
            const unsigned digit = unsigned(text[i]) - unsigned('0');
            if (digit > 9)
                return false;
            value = value * 10 + int(digit);
        }
        out = value;
        return true;
    };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    if (!number(0, 4, y) || !number(5, 2, mo) || !number(8, 2, d) || !number(11, 2, h) || !number(14, 2, mi)
        || !number(17, 2, s) || !number(20, 3, ms))
        return std::nullopt; // the general parser decides ("...20.12Z" is a time)
    // The text has the stored form by now, so an impossible date returns a filled outer optional
    // with an empty inner one. The caller then answers absent without trying the general parser.
    return validTimestamp(y, mo, d, h, mi, s, std::int64_t(ms) * 1'000'000);
}

} // namespace

std::optional<Timestamp> parseDatabaseTimestamp(std::string_view text)
{
    if (auto stored = parseStoredForm(text))
        return *stored;
    std::size_t pos = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!readDigits(text, pos, 4, y) || !expect(text, pos, '-') || !readDigits(text, pos, 2, mo)
        || !expect(text, pos, '-') || !readDigits(text, pos, 2, d))
        return std::nullopt;
    if (!expect(text, pos, ' ') && !expect(text, pos, 'T'))
        return std::nullopt;
    if (!readDigits(text, pos, 2, h) || !expect(text, pos, ':') || !readDigits(text, pos, 2, mi))
        return std::nullopt;
    std::int64_t fractionNanos = 0;
    // Seconds may be left out and stay 0, but a fraction is read only after seconds.
    if (expect(text, pos, ':')) {
        if (!readDigits(text, pos, 2, s))
            return std::nullopt;
        if (expect(text, pos, '.')) {
            int digits = 0;
            // The first fraction digit is worth 100,000,000 ns and each later one a tenth of that:
            // ".12" gives 100,000,000 + 20,000,000 = 120,000,000. A tenth digit is refused.
            std::int64_t scale = 100000000;
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                if (++digits > 9)
                    return std::nullopt;
                fractionNanos += (text[pos] - '0') * scale;
                scale /= 10;
                ++pos;
            }
            if (digits == 0)
                return std::nullopt;
        }
    }
    // The result is ignored because the Z is optional; other trailing text, such as "+02:00",
    // fails the length test below.
    expect(text, pos, 'Z');
    if (pos != text.size())
        return std::nullopt;
    return validTimestamp(y, mo, d, h, mi, s, fractionNanos);
}

Timestamp truncatedToMilliseconds(Timestamp time)
{
    return Timestamp{floor<milliseconds>(time)};
}

Timestamp catalogueNow()
{
    return truncatedToMilliseconds(Timestamp{system_clock::now()});
}

double secondsSinceReferenceDate(Timestamp time)
{
    // Subtracts in whole nanoseconds before the conversion to double; times before 2001 come out
    // negative.
    const auto sinceReference = time.time_since_epoch() - seconds{referenceDateUnixSeconds};
    return double(sinceReference.count()) / 1e9;
}

} // namespace quillmere
