#include "catalogue/Timestamp.h"

#include <cstdio>

namespace quillmere {

using namespace std::chrono;

std::string formatDatabaseTimestamp(Timestamp time)
{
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

bool expect(std::string_view text, std::size_t &pos, char c)
{
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

} // namespace

std::optional<Timestamp> parseDatabaseTimestamp(std::string_view text)
{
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
    if (expect(text, pos, ':')) {
        if (!readDigits(text, pos, 2, s))
            return std::nullopt;
        if (expect(text, pos, '.')) {
            int digits = 0;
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
    expect(text, pos, 'Z');
    if (pos != text.size())
        return std::nullopt;
    const year_month_day date{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    if (!date.ok() || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    return Timestamp{sys_days{date}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{fractionNanos};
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
    const auto sinceReference = time.time_since_epoch() - seconds{referenceDateUnixSeconds};
    return double(sinceReference.count()) / 1e9;
}

} // namespace quillmere
