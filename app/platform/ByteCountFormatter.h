#pragma once

#include <QLocale>
#include <QString>

#include <cstdint>

namespace quillmere {

// Sizes of files on disk as people read them in a file manager: decimal
// multiples of 1000, the unit chosen by size ("0 KB", "1 byte",
// "622 bytes", "14 KB", "3.4 MB", "1.25 GB"), kilobytes without a fraction,
// megabytes with up to one fraction digit and larger units with up to two,
// trailing zeros dropped. Negative counts read as zero.
QString formatFileByteCount(std::int64_t bytes, const QLocale &locale = QLocale());

// The same style limited to kilobytes, megabytes and gigabytes: less than a
// kilobyte rounds to "1 KB" (only nothing is "0 KB"), and beyond a thousand
// gigabytes the count stays in gigabytes.
QString formatKilobytesToGigabytes(std::int64_t bytes, const QLocale &locale = QLocale());

} // namespace quillmere
