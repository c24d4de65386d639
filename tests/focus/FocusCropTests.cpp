/*
 * Checks how a focus box recorded in camera pixels is carried onto an upright image and cut out as
 * a crop. mapPoint goes from recorded to upright coordinates, both as fractions of the frame, and
 * mapRect goes back; targetRect applies the forward direction to a box and scales it to pixels,
 * and make centres a crop on the result. Crop positions are checked by painting one pixel in the
 * source and finding it at (0, 0) of the crop, while the indicator is compared as fractions of the
 * crop.
 */
#include "focus/FocusCrop.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillmere {
namespace {

AFRegion box(double x, double y, double w, double h, std::int64_t W = 6000, std::int64_t H = 4000)
{
    return AFRegion{x, y, w, h, W, H};
}

// The ASSERT leaves only this helper when the optional is empty, which keeps the lines below it
// from dereferencing nothing; the calling test goes on to its next check.
void expectRect(const std::optional<QRectF> &actual, QRectF expected, const std::string &what)
{
    ASSERT_TRUE(actual) << what;
    EXPECT_NEAR(actual->x(), expected.x(), 1e-9) << what;
    EXPECT_NEAR(actual->y(), expected.y(), 1e-9) << what;
    EXPECT_NEAR(actual->width(), expected.width(), 1e-9) << what;
    EXPECT_NEAR(actual->height(), expected.height(), 1e-9) << what;
}

TEST(FocusCropTest, PointMapFollowsEachOrientation)
{
    // Orientations 5 to 8 swap the axes: 6 sends (x, y) to (1 - y, x), so (0.2, 0.1) becomes (0.9,
    // 0.2). The values 0, 9 and -1 leave the point as it is, unlike mapRect, which refuses 0 and
    // 9.
    const std::vector<std::pair<int, QPointF>> cases = {
        {1, {0.2, 0.1}}, {2, {0.8, 0.1}}, {3, {0.8, 0.9}}, {4, {0.2, 0.9}}, {5, {0.1, 0.2}},  {6, {0.9, 0.2}},
        {7, {0.9, 0.8}}, {8, {0.1, 0.8}}, {0, {0.2, 0.1}}, {9, {0.2, 0.1}}, {-1, {0.2, 0.1}},
    };
    for (const auto &[orientation, expected] : cases) {
        const QPointF mapped = FocusCrop::mapPoint(orientation, 0.2, 0.1);
        EXPECT_NEAR(mapped.x(), expected.x(), 1e-12) << orientation;
        EXPECT_NEAR(mapped.y(), expected.y(), 1e-12) << orientation;
    }
    EXPECT_EQ(FocusCrop::mapPoint(6, 0, 0), QPointF(1, 0));
    EXPECT_EQ(FocusCrop::mapPoint(8, 0, 0), QPointF(0, 1));
}

TEST(FocusCropTest, RectangleMapUndoesThePointMapInEveryOrientation)
{
    const QRectF recorded(0.1, 0.2, 0.3, 0.25);
    for (int orientation = 1; orientation <= 8; ++orientation) {
        // Mapping can swap the two corners, so the rectangle is rebuilt with min and abs. Under
        // orientation 3 the corners (0.1, 0.2) and (0.4, 0.45) become (0.9, 0.8) and (0.6, 0.55),
        // which gives a top left of (0.6, 0.55) and the same size of 0.3 by 0.25.
        const QPointF a = FocusCrop::mapPoint(orientation, recorded.left(), recorded.top());
        const QPointF b = FocusCrop::mapPoint(orientation, recorded.right(), recorded.bottom());
        const QRectF upright(std::min(a.x(), b.x()), std::min(a.y(), b.y()), std::abs(a.x() - b.x()),
                             std::abs(a.y() - b.y()));
        expectRect(FocusCrop::mapRect(orientation, upright), recorded, "orientation " + std::to_string(orientation));
    }
    expectRect(FocusCrop::mapRect(6, QRectF(0.9, 0, 0.1, 0.1)), QRectF(0, 0, 0.1, 0.1), "quarter turn");
    EXPECT_FALSE(FocusCrop::mapRect(0, QRectF(0.1, 0.1, 0.1, 0.1)));
    EXPECT_FALSE(FocusCrop::mapRect(9, QRectF(0.1, 0.1, 0.1, 0.1)));
    // The right edge would be 0.95 + 0.1 = 1.05, past the unit square; the next rectangle is
    // refused for its zero width.
    EXPECT_FALSE(FocusCrop::mapRect(1, QRectF(0.95, 0.1, 0.1, 0.1)));
    EXPECT_FALSE(FocusCrop::mapRect(1, QRectF(0.1, 0.1, 0, 0.1)));
}

TEST(FocusCropTest, TheCentredBoxGivesTheSameCropInAllEightOrientations)
{
    // Box 2950,1950,100,100 on 6000x4000: centred, so every orientation puts
    // it in the middle of the upright image.
    const AFRegion centred = box(2950, 1950, 100, 100);
    for (int orientation = 1; orientation <= 8; ++orientation) {
        const bool turned = orientation >= 5;
        const int w = turned ? 4000 : 6000;
        const int h = turned ? 6000 : 4000;
        QImage source(w, h, QImage::Format_RGB32);
        source.fill(Qt::black);
        const auto crop = FocusCrop::make(source, centred, orientation, 800);
        const std::string what = "orientation " + std::to_string(orientation);
        ASSERT_TRUE(crop) << what;
        EXPECT_EQ(crop->image.size(), QSize(800, 800)) << what;
        // The expected top left of the crop is the image centre less half the side: (2600, 1600),
        // or (1600, 2600) when turned.
        const double cx = turned ? 2000 - 400 : 3000 - 400;
        const double cy = turned ? 3000 - 400 : 2000 - 400;
        source.setPixel(static_cast<int>(cx), static_cast<int>(cy), qRgb(255, 0, 0));
        const auto marked = FocusCrop::make(source, centred, orientation, 800);
        EXPECT_EQ(marked->image.pixel(0, 0), qRgb(255, 0, 0)) << what << ": origin " << cx << "," << cy;
        // The box starts 2950 - 2600 = 350 pixels into the crop, and 350 / 800 = 0.4375; its 100
        // pixels are 0.125 of the side.
        expectRect(crop->indicator, QRectF(0.4375, 0.4375, 0.125, 0.125), what);
    }
}

TEST(FocusCropTest, AnOffCentreBoxLandsWhereEachOrientationPutsIt)
{
    // Box 600,400,600,400 on 6000x4000: normalised (0.1, 0.1, 0.1, 0.1).
    const AFRegion offCentre = box(600, 400, 600, 400);
    // For orientation 6 the corners (0.1, 0.1) and (0.2, 0.2) map to (0.9, 0.1) and (0.8, 0.2), so
    // the left edge is 0.8. On 4000x6000 that is a box at (3200, 600) measuring 400 by 600: width
    // and height have traded places.
    const std::vector<std::pair<int, QRectF>> uprightBoxes = {
        {1, {0.1, 0.1, 0.1, 0.1}}, {2, {0.8, 0.1, 0.1, 0.1}}, {3, {0.8, 0.8, 0.1, 0.1}}, {4, {0.1, 0.8, 0.1, 0.1}},
        {5, {0.1, 0.1, 0.1, 0.1}}, {6, {0.8, 0.1, 0.1, 0.1}}, {7, {0.8, 0.8, 0.1, 0.1}}, {8, {0.1, 0.8, 0.1, 0.1}},
    };
    for (const auto &[orientation, unit] : uprightBoxes) {
        const double w = orientation >= 5 ? 4000 : 6000;
        const double h = orientation >= 5 ? 6000 : 4000;
        expectRect(FocusCrop::targetRect(offCentre, orientation, w, h),
                   QRectF(unit.x() * w, unit.y() * h, unit.width() * w, unit.height() * h),
                   "orientation " + std::to_string(orientation));
    }
    expectRect(FocusCrop::targetRect(box(0, 0, 600, 400), 6, 4000, 6000), QRectF(3600, 0, 400, 600), "turned corner");
}

TEST(FocusCropTest, TheCropShiftsAtEdgesAndShrinksToSmallImages)
{
    QImage source(6000, 4000, QImage::Format_RGB32);
    source.fill(Qt::black);
    // The box at the right edge: the crop's right edge is the image's.
    const auto atEdge = FocusCrop::make(source, box(5900, 1950, 100, 100), 1, 800);
    ASSERT_TRUE(atEdge);
    // Centred on 5950 the crop would run from 5550 to 6350, so it is moved back to start at 5200;
    // the box then begins 5900 - 5200 = 700 pixels in.
    expectRect(atEdge->indicator, QRectF(700.0 / 800, 0.4375, 0.125, 0.125), "edge");

    // A centre half-way between pixels rounds away from zero: 2600.5 to 2601.
    const auto half = FocusCrop::make(source, box(2950.5, 1950, 100, 100), 1, 800);
    ASSERT_TRUE(half);
    expectRect(half->indicator, QRectF((2950.5 - 2601) / 800, 0.4375, 0.125, 0.125), "half");

    QImage small(500, 300, QImage::Format_RGB32);
    small.fill(Qt::black);
    const auto whole = FocusCrop::make(small, std::nullopt, 1, 800);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->image.size(), QSize(500, 300));
    EXPECT_FALSE(whole->indicator);

    // No usable box: a centre crop without an indicator.
    for (const std::optional<AFRegion> &unusable :
         {std::optional<AFRegion>(), std::optional<AFRegion>(box(10, 10, 100, 100, 0, 0)),
          std::optional<AFRegion>(box(5950, 10, 100, 100))}) {
        const auto centre = FocusCrop::make(source, unusable, 1, 800);
        ASSERT_TRUE(centre);
        EXPECT_FALSE(centre->indicator);
        // A centre crop starts at (3000 - 400, 2000 - 400), so this pixel must be its first. The
        // last of the unusable boxes ends at 5950 + 100 = 6050, past its 6000 frame.
        source.setPixel(2600, 1600, qRgb(0, 255, 0));
        EXPECT_EQ(FocusCrop::make(source, unusable, 1, 800)->image.pixel(0, 0), qRgb(0, 255, 0));
    }
}

// The crop places a box by the rule a stored region is checked by: one that
// lies wholly inside its recorded frame, edges included.
TEST(FocusCropTest, ABoxIsPlacedExactlyWhenItsRegionIsValid)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char *name;
        AFRegion region;
        bool placed;
    } cases[] = {
        {"inside", box(2820, 1820, 360, 360), true},
        {"on the right and bottom edges", box(5640, 3640, 360, 360), true},
        {"on the top-left corner", box(0, 0, 360, 360), true},
        {"the whole frame", box(0, 0, 6000, 4000), true},
        {"one pixel past the right", box(5641, 1820, 360, 360), false},
        {"one pixel past the bottom", box(2820, 3641, 360, 360), false},
        {"left of the frame", box(-1, 1820, 360, 360), false},
        {"above the frame", box(2820, -0.5, 360, 360), false},
        {"no width", box(2820, 1820, 0, 360), false},
        {"wider than the frame", box(0, 0, 6001, 360), false},
        {"not a number", box(nan, 1820, 360, 360), false},
        {"endless", box(2820, 1820, 360, inf), false},
        {"no frame", box(10, 10, 100, 100, 0, 0), false},
        {"no height of frame", box(10, 10, 100, 100, 6000, 0), false},
    };
    for (const auto &c : cases) {
        // Both functions have to agree on each case, so a change to one rule without the other
        // fails here. The edge counts as inside: 5640 + 360 = 6000 is placed, 5641 + 360 = 6001 is
        // not.
        EXPECT_EQ(FocusCrop::targetRect(c.region, 1, 6000, 4000).has_value(), c.placed) << c.name;
        EXPECT_EQ(AFRegion::validated(c.region).has_value(), c.placed) << c.name;
    }
}

TEST(FocusCropTest, SidesAndSourceSizesOutsideTheLimitsAreRefused)
{
    QImage source(1000, 1000, QImage::Format_RGB32);
    source.fill(Qt::black);
    EXPECT_FALSE(FocusCrop::make(source, std::nullopt, 1, 0));
    EXPECT_FALSE(FocusCrop::make(source, std::nullopt, 1, -5));
    EXPECT_FALSE(FocusCrop::make(QImage(), std::nullopt, 1, 100));
    // Side 20000 counts as 12000; here the image is smaller anyway.
    EXPECT_EQ(FocusCrop::make(source, std::nullopt, 1, 20000)->image.size(), QSize(1000, 1000));
    // Sizes at and over the pixel caps, without filling the pixels.
    EXPECT_FALSE(FocusCrop::make(QImage(12001, 10, QImage::Format_Grayscale8), std::nullopt, 1, 100));
    // This is 64,008,000 pixels and refused, while the next image, exactly 64,000,000, passes. The
    // 12001 by 10 image above holds only 120,010 pixels, so there it is the side length that
    // counts. Grayscale8 keeps these images at one byte a pixel.
    EXPECT_FALSE(FocusCrop::make(QImage(8000, 8001, QImage::Format_Grayscale8), std::nullopt, 1, 100));
    EXPECT_TRUE(FocusCrop::make(QImage(8000, 8000, QImage::Format_Grayscale8), std::nullopt, 1, 100));
}

} // namespace
} // namespace quillmere
