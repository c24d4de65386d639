#pragma once

// Reading JSON values the way the worker's documents are typed: integers must
// be integral numbers in range, truth values must be true or false.

#include <QJsonValue>

#include <cmath>
#include <limits>
#include <optional>

namespace quillmere::rawkit::detail {

inline std::optional<int> jsonInt(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::trunc(d) != d || d < std::numeric_limits<int>::min()
        || d > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(d);
}

inline std::optional<double> jsonDouble(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    return value.toDouble();
}

inline std::optional<bool> jsonBool(const QJsonValue &value)
{
    if (!value.isBool())
        return std::nullopt;
    return value.toBool();
}

} // namespace quillmere::rawkit::detail
