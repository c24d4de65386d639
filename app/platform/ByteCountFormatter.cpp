/*
 * Turns byte counts into short decimal size texts using the locale's digits and separators. One
 * function chooses among three units by fixed thresholds, the other climbs a table of units up to
 * EB. Both pick the unit from the rounded value and drop trailing zeros after formatting.
 */
#include "platform/ByteCountFormatter.h"

#include <array>
#include <cmath>

namespace quillmere {

namespace {

QString withoutTrailingZeros(QString number, const QLocale &locale)
{
    const QString point = locale.decimalPoint();
    // Zeros may go only behind a decimal point: "3.0" becomes "3", but "100" must stay whole.
    if (number.contains(point)) {
        while (number.endsWith(QLatin1Char('0')))
            number.chop(1);
        if (number.endsWith(point))
            number.chop(point.size());
    }
    return number;
}

} // namespace

QString formatKilobytesToGigabytes(std::int64_t bytes, const QLocale &locale)
{
    if (bytes <= 0)
        return QStringLiteral("0 KB");
    if (bytes < 1000)
        return QStringLiteral("1 KB");
    // Move up a unit when rounding would show 1000 of this one.
    const double value = double(bytes);
    // 999,499 bytes give "999 KB", while 999,500 round to 1000 and become "1 MB".
    if (std::round(value / 1e3) < 1000.0)
        return locale.toString(std::round(value / 1e3), 'f', 0) + QStringLiteral(" KB");
    // Dividing by 1e5 counts tenths of a megabyte, so 10,000 means 1000.0 MB. 999,940,000 bytes
    // stay at "999.9 MB" and 999,950,000 become "1 GB".
    if (std::round(value / 1e5) < 10'000.0)
        return withoutTrailingZeros(locale.toString(value / 1e6, 'f', 1), locale) + QStringLiteral(" MB");
    return withoutTrailingZeros(locale.toString(double(bytes) / 1e9, 'f', 2), locale) + QStringLiteral(" GB");
}

QString formatFileByteCount(std::int64_t bytes, const QLocale &locale)
{
    if (bytes <= 0)
        return QStringLiteral("0 KB");
    if (bytes == 1)
        return QStringLiteral("1 byte");
    if (bytes < 1000)
        return locale.toString(static_cast<qlonglong>(bytes)) + QStringLiteral(" bytes");

    struct Unit {
        const char *name;
        int fractionDigits;
    };
    static constexpr std::array<Unit, 6> units = {{
        {"KB", 0},
        {"MB", 1},
        {"GB", 2},
        {"TB", 2},
        {"PB", 2},
        {"EB", 2},
    }};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t index = 0;
    // Move up a unit when rounding would show 1000 of this one.
    for (;;) {
        const double scale = std::pow(10.0, units[index].fractionDigits);
        // Rounds to the digits the unit will show. The last unit ends the loop whatever the value,
        // so the index stays inside the table.
        if (index + 1 == units.size() || std::round(value * scale) / scale < 1000.0)
            break;
        value /= 1000.0;
        ++index;
    }
    QString number = locale.toString(value, 'f', units[index].fractionDigits);
    if (units[index].fractionDigits > 0) {
        const QString point = locale.decimalPoint();
        if (number.contains(point)) {
            while (number.endsWith(QLatin1Char('0')))
                number.chop(1);
            if (number.endsWith(point))
                number.chop(point.size());
        }
    }
    return number + QLatin1Char(' ') + QLatin1String(units[index].name);
}

} // namespace quillmere
