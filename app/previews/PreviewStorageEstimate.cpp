/*
 * Predicts the bytes a preview set will take, as a lower and an upper bound, and turns such a pair
 * into display text. The estimate goes through photographs grouped by size: each group's
 * dimensions become pixels per tier, the pixels become bytes through two linear formulas, and
 * these are multiplied by the group's count. Byte sums run in double and are converted once at the
 * end, while file and image counts are added as integers that stop at the 64-bit maximum.
 */
#include "previews/PreviewStorageEstimate.h"

#include "imaging/ImageLimits.h"

#include <QLocale>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillmere {

namespace {

constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
constexpr double maxPixels = ImageLimits::maxPixelArea;
// The 64-bit maximum itself has no exact double and rounds up to 2^63, which would overflow when
// cast back; this is the nearest double below it.
constexpr double largestDoubleBelow2To63 = 9'223'372'036'854'774'784.0;

// Expects a total that is not negative. The room left is compared before adding, so the sum cannot
// overflow: with 5 left below the maximum, adding 10 gives the maximum.
std::int64_t saturatingAdd(std::int64_t total, std::int64_t value)
{
    if (value < 0)
        return total;
    return value > largest - total ? largest : total + value;
}

// Pixels of one preview of long edge `edge` from a width x height source:
// the source scaled down (never up) to that edge.
double previewPixels(double edge, double width, double height)
{
    // Both sides must be positive, or the division below fails. A 6000 x 4000 source at edge 3000
    // gives 4000 / 6000 * 3000 * 3000 = 6,000,000 pixels before the cap.
    const double longSide = std::max(width, height);
    const double shortSide = std::min(width, height);
    const double scaledLong = std::min(edge, longSide);
    return std::min(shortSide / longSide * scaledLong * scaledLong, maxPixels);
}

// Casting a double outside the 64-bit range is undefined, so such values are caught first.
// Infinity and NaN become the maximum, negatives become 0, and fractions are cut off.
std::int64_t toByteCount(double value)
{
    if (!std::isfinite(value))
        return largest;
    if (value < 0)
        return 0;
    if (value > largestDoubleBelow2To63)
        return static_cast<std::int64_t>(largestDoubleBelow2To63);
    return static_cast<std::int64_t>(value);
}

} // namespace

std::int64_t totalFiles(const PreviewStorageUsage &usage)
{
    std::int64_t total = 0;
    for (const auto &[tier, bucket] : usage.tiers)
        total = saturatingAdd(total, bucket.files);
    return total;
}

PreviewStorageEstimate PreviewStorageEstimate::estimate(const ProjectRecord &project,
                                                        const std::vector<PreviewSourceGroup> &groups, bool nativeOnly)
{
    const double screenEdge = double(project.effectiveFullLongEdge());
    const double compareEdge = double(project.effectiveCompareLongEdge());
    const std::int64_t nativeSetting = project.previewNativeLongEdge;
    // Used only for settings above 1; 1 has its own branches below, and smaller values add no
    // native tier.
    const double nativeEdge = double(
        std::clamp<std::int64_t>(nativeSetting, PreviewDefaults::nativeMinimumEdge, PreviewDefaults::maximumLongEdge));
    // Sizes were measured at the default quality; files grow and shrink with
    // the square of the quality around it, and faster above it.
    const double q = double(project.effectiveQuality());
    constexpr double measured = PreviewDefaults::quality;
    // Half the default quality gives a quarter of the size. Ten points above it, the square is
    // multiplied by a further 1 + 10 * 0.125 = 2.25; at the default itself both steps give 1.
    double factor = (q / measured) * (q / measured);
    if (project.previewQuality >= PreviewDefaults::quality)
        factor *= 1.0 + (q - measured) * 0.125;

    // The 4,096 bytes are added per file whatever its size or quality. With a factor of 1,
    // 6,000,000 pixels give 2,104,096 bytes here and 484,096 in the lower formula.
    const auto upperFile = [factor](double pixels) { return pixels * 0.35 * factor + 4'096.0; };
    const auto lowerFile = [factor](double pixels) { return pixels * 0.08 * factor + 4'096.0; };

    PreviewStorageEstimate result;
    double lower = 0;
    double upper = 0;
    for (const PreviewSourceGroup &group : groups) {
        if (group.count <= 0)
            continue;
        result.imageCount = saturatingAdd(result.imageCount, group.count);
        const bool usable = group.width && group.height && *group.width > 0 && *group.height > 0;
        if (!usable)
            result.assumesDimensions = true;
        const double count = double(group.count);
        const double w = usable ? double(*group.width) : 0;
        const double h = usable ? double(*group.height) : 0;
        const auto pixelsAt = [&](double edge) {
            // Without recorded dimensions a 3:2 picture that fills the edge is assumed: edge 3000
            // gives 3000 * 3000 * 2 / 3 = 6,000,000 pixels.
            return usable ? previewPixels(edge, w, h) : std::min(edge * edge * 2.0 / 3.0, maxPixels);
        };

        if (!nativeOnly) {
            for (double edge : {screenEdge, compareEdge}) {
                const double pixels = pixelsAt(edge);
                lower += count * lowerFile(pixels);
                upper += count * upperFile(pixels);
            }
        }
        // Groups of JPEG originals add nothing for the native tier.
        if (nativeSetting >= 1 && !group.isJPEG) {
            double lowerPixels;
            double upperPixels;
            if (usable) {
                // With a setting of 1 the maximum edge is passed in; since previewPixels never
                // scales up, a smaller source counts at its own size.
                lowerPixels = upperPixels =
                    previewPixels(nativeSetting == 1 ? double(PreviewDefaults::maximumLongEdge) : nativeEdge, w, h);
            } else if (nativeSetting == 1) {
                // Neither the size nor a chosen edge is known here, so the two bounds use
                // different pixel counts and the range widens.
                upperPixels = maxPixels;
                lowerPixels = 24'000'000.0;
            } else {
                lowerPixels = upperPixels = std::min(2.0 * nativeEdge * nativeEdge / 3.0, maxPixels);
            }
            lower += count * lowerFile(lowerPixels);
            upper += count * upperFile(upperPixels);
        }
    }
    result.lowerBytes = toByteCount(lower);
    result.upperBytes = toByteCount(upper);
    return result;
}

QString formatStorageBytes(std::int64_t lower, std::int64_t upper)
{
    if (upper <= 0)
        return QStringLiteral("0 MB");
    double divisor = 1'000'000.0;
    QString unit = QStringLiteral("MB");
    // The upper end alone picks the unit, so a much smaller lower end can round away: 40,000,000
    // and 2,000,000,000 read as 0.0 to 2.0 GB.
    if (upper >= 1'000'000'000'000LL) {
        divisor = 1'000'000'000'000.0;
        unit = QStringLiteral("TB");
    } else if (upper >= 1'000'000'000LL) {
        divisor = 1'000'000'000.0;
        unit = QStringLiteral("GB");
    }
    const QLocale locale;
    return locale.toString(double(lower) / divisor, 'f', 1) + QChar(0x2013)
        + locale.toString(double(upper) / divisor, 'f', 1) + QLatin1Char(' ') + unit;
}

} // namespace quillmere
