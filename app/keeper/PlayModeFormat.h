#pragma once

#include <QString>

#include <array>

namespace quillmere {

// The intervals the speed menu of a pass offers, in seconds per photograph.
inline constexpr std::array<double, 7> playModeSpeedOptions = {0.25, 0.5, 0.75, 1.0, 1.5, 2.0, 3.0};

// Seconds as a short text: "45s", "2m5s", "1h0m" (seconds dropped from an
// hour on); "0s" for a value that is not finite or not above 0. Capped at ten
// years and rounded to the nearest second, halves away from zero.
QString formatDuration(double seconds);

// A speed menu entry: "0.25s" below a second, "1.5s" from one second on.
QString speedOptionLabel(double seconds);
// The pace in the top bar: "1.00s/image".
QString speedText(double seconds);

} // namespace quillmere
