/*
 * Checks the arithmetic that decides how large a photo is drawn and which part of it shows, using
 * plain numbers and no window. A zoom becomes a scale, the scale and the display scale give a
 * drawn size, and a centre in 0 to 1 image coordinates is clamped against that size to place the
 * rectangle. Clicks, drags and pinches feed back in as new centres or zooms. The last test covers
 * the one object with state, which signals when its zoom changes.
 */
#include "loupe/LoupeZoom.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillmere {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Both sizes are 3:2, so the axes tie at fit: 1200 / 6000 and 800 / 4000 are both 0.2. Many
// expected values below are worked out from these two sizes and must be recomputed if either
// changes.
const QSizeF photo(6000, 4000);
const QSizeF view(1200, 800);

TEST(LoupeZoomTest, FitScaleUsesTheTighterAxisAndTheDisplayScale)
{
    // The scale is per physical pixel: 1200 units at display scale 2 are 2400 pixels, and 2400 /
    // 6000 = 0.4.
    EXPECT_DOUBLE_EQ(LoupeZoom::fit().effectiveScale(photo, view, 2), 0.4);
    // An unusable display scale counts as 1, hence 1200 / 6000 = 0.2.
    for (double unusable : {0.0, -1.0, nan, inf})
        EXPECT_DOUBLE_EQ(LoupeZoom::fit().effectiveScale(photo, view, unusable), 0.2) << unusable;
    // A small image is enlarged until it fills the view on its tighter axis.
    EXPECT_DOUBLE_EQ(LoupeZoom::fit().effectiveScale({100, 50}, {400, 400}, 1), 4.0);
    // The width alone would allow 1200 / 4000 = 0.3, but the photo would then be 1800 high in a
    // view of 800.
    EXPECT_DOUBLE_EQ(LoupeZoom::fit().effectiveScale({4000, 6000}, view, 1), 800.0 / 6000);
}

TEST(LoupeZoomTest, CustomScalesAreLimitedAndNonFiniteOnesMeanOne)
{
    struct Case {
        double given, expected;
    };
    // Finite values are held between 0.01 and 8. Non-finite ones have to be caught before that
    // limit, or infinity would come out as 8 instead of 1.
    const Case cases[] = {{0, 0.01},  {-3, 0.01}, {100, 8.0}, {8.0, 8.0}, {0.01, 0.01},
                          {0.5, 0.5}, {nan, 1.0}, {inf, 1.0}, {-inf, 1.0}};
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(LoupeZoom::custom(c.given).effectiveScale(photo, view, 2), c.expected) << c.given;
    EXPECT_DOUBLE_EQ(LoupeZoom::actualSize().effectiveScale(photo, view, 2), 1.0);
}

TEST(LoupeZoomTest, InvalidSizesGiveOneForEveryZoom)
{
    // One bad extent in either size is enough, and the fallback to 1 overrides even an explicit
    // custom scale of 2.
    const QSizeF invalid[][2] = {{{0, 0}, view},      {photo, {0, 800}},   {photo, {1200, -1}}, {{inf, 4000}, view},
                                 {{6000, nan}, view}, {photo, {inf, 800}}, {photo, {1200, nan}}};
    for (const LoupeZoom &zoom : {LoupeZoom::fit(), LoupeZoom::actualSize(), LoupeZoom::custom(2.0)})
        for (const auto &sizes : invalid)
            EXPECT_DOUBLE_EQ(zoom.effectiveScale(sizes[0], sizes[1], 2), 1.0);
}

TEST(LoupeZoomTest, EqualityFollowsCaseAndFloatingPointScale)
{
    EXPECT_EQ(LoupeZoom::custom(0.5), LoupeZoom::custom(0.5));
    EXPECT_NE(LoupeZoom::custom(0.5), LoupeZoom::custom(0.25));
    // NaN never equals itself, so these differ although both draw at 1. Equality therefore sees
    // the given scale, not the limited one.
    EXPECT_FALSE(LoupeZoom::custom(nan) == LoupeZoom::custom(nan));
    EXPECT_EQ(LoupeZoom::custom(0.0), LoupeZoom::custom(-0.0));
    EXPECT_NE(LoupeZoom::fit(), LoupeZoom::actualSize());
    // Fit also resolves to 0.2 for these sizes at display scale 1, but it depends on the view
    // while a custom scale does not.
    EXPECT_NE(LoupeZoom::fit(), LoupeZoom::custom(0.2));
    EXPECT_EQ(LoupeZoom::fit(), LoupeZoom::fit());
}

TEST(LoupeZoomTest, DisplaySizeIsScaleTimesPixelsOverDisplayScale)
{
    EXPECT_EQ(loupeDisplaySize(photo, 0.4, 2), QSizeF(1200, 800));
    EXPECT_EQ(loupeDisplaySize(photo, 1.0, 2), QSizeF(3000, 2000));
    EXPECT_EQ(loupeDisplaySize(photo, 1.0, -1), QSizeF(6000, 4000));
    // A bad scale gives an empty size here, whereas effectiveScale falls back to 1.
    for (double scale : {0.0, -1.0, inf, nan})
        EXPECT_EQ(loupeDisplaySize(photo, scale, 2), QSizeF(0, 0)) << scale;
    for (QSizeF pixels : {QSizeF(0, 4000), QSizeF(-6000, 4000), QSizeF(6000, inf), QSizeF(nan, 4000)})
        EXPECT_EQ(loupeDisplaySize(pixels, 1.0, 2), QSizeF(0, 0));
}

TEST(LoupeZoomTest, CentreStaysWhereTheContentCoversTheView)
{
    // Each axis is clamped alone. The centre must stay half a view away from both edges, as a
    // fraction of the content: 600 / 2400 = 0.25.
    struct Case {
        QPointF center;
        QSizeF content, view;
        QPointF expected;
    };
    const Case cases[] = {
        // Content twice the view: [0.25, 0.75] on both axes.
        {{0, 1}, {2400, 1600}, {1200, 800}, {0.25, 0.75}},
        {{0.6, 0.3}, {2400, 1600}, {1200, 800}, {0.6, 0.3}},
        {{nan, inf}, {2400, 1600}, {1200, 800}, {0.5, 0.5}},
        // 3000 wide in 1200: [0.2, 0.8]; the narrower axis is centred.
        {{0.9, 0.1}, {3000, 600}, {1200, 800}, {0.8, 0.5}},
        // Content equal to the view, no view, non-finite extents.
        {{0, 1}, {1200, 800}, {1200, 800}, {0.5, 0.5}},
        {{0, 1}, {2400, 1600}, {0, -5}, {0.5, 0.5}},
        {{0, 1}, {inf, nan}, {1200, 800}, {0.5, 0.5}},
    };
    for (const Case &c : cases) {
        const QPointF got = clampLoupeCenter(c.center, c.content, c.view);
        EXPECT_DOUBLE_EQ(got.x(), c.expected.x());
        EXPECT_DOUBLE_EQ(got.y(), c.expected.y());
    }
}

TEST(LoupeZoomTest, ViewPointsBecomeClampedPositionsInTheRectangle)
{
    const QRectF rect(100, 50, 200, 100);
    EXPECT_EQ(normalizedLoupePoint({200, 100}, rect), QPointF(0.5, 0.5));
    EXPECT_EQ(normalizedLoupePoint({150, 75}, rect), QPointF(0.25, 0.25));
    EXPECT_EQ(normalizedLoupePoint({0, 0}, rect), QPointF(0, 0));
    EXPECT_EQ(normalizedLoupePoint({1000, 1000}, rect), QPointF(1, 1));
    // The axes are computed apart, so y is still (75 - 50) / 100 = 0.25.
    EXPECT_EQ(normalizedLoupePoint({nan, 75}, rect), QPointF(1, 0.25));
    // Negative extents are flipped first.
    EXPECT_EQ(normalizedLoupePoint({150, 75}, QRectF(300, 150, -200, -100)), QPointF(0.25, 0.25));
    // One empty extent centres both axes, although y alone would give 0.25.
    EXPECT_EQ(normalizedLoupePoint({150, 75}, QRectF(100, 50, 0, 100)), QPointF(0.5, 0.5));
    EXPECT_EQ(normalizedLoupePoint({150, 75}, QRectF()), QPointF(0.5, 0.5));
}

TEST(LoupeZoomTest, TogglesAndCycles)
{
    EXPECT_EQ(LoupeZoom::fit().toggled(), LoupeZoom::actualSize());
    EXPECT_EQ(LoupeZoom::actualSize().toggled(), LoupeZoom::fit());
    EXPECT_EQ(LoupeZoom::custom(3.0).toggled(), LoupeZoom::fit());
    EXPECT_EQ(LoupeZoom::fit().cycled(), LoupeZoom::actualSize());
    EXPECT_EQ(LoupeZoom::actualSize().cycled(), LoupeZoom::custom(0.5));
    EXPECT_EQ(LoupeZoom::custom(0.5).cycled(), LoupeZoom::fit());
    EXPECT_EQ(LoupeZoom::custom(2.3).cycled(), LoupeZoom::fit());
}

TEST(LoupeZoomTest, DoubleClickAtFitThenActualSizeLaysOutAroundTheClickedPoint)
{
    // At fit the photo exactly covers the view, so the centre of 0.9 is pulled back to 0.5 and the
    // rectangle starts at the origin.
    const LoupeGeometry atFit = loupeGeometry(LoupeZoom::fit(), photo, view, 2, {0.9, 0.9});
    EXPECT_DOUBLE_EQ(atFit.scale, 0.4);
    EXPECT_EQ(atFit.imageRect, QRectF(0, 0, 1200, 800));

    const QPointF clicked = normalizedLoupePoint({300, 200}, atFit.imageRect);
    EXPECT_EQ(clicked, QPointF(0.25, 0.25));
    const LoupeGeometry actual = loupeGeometry(LoupeZoom::fit().toggled(), photo, view, 2, clicked);
    EXPECT_EQ(actual.displaySize, QSizeF(3000, 2000));
    EXPECT_EQ(actual.center, QPointF(0.25, 0.25));
    // The left edge is half the view minus the centre's offset in the image: 600 - 0.25 * 3000 =
    // -150. The clicked point thus ends up in the middle of the view.
    EXPECT_EQ(actual.imageRect.topLeft(), QPointF(-150, -100));
    // Beyond the margin the centre is clamped when drawn.
    EXPECT_EQ(loupeGeometry(LoupeZoom::actualSize(), photo, view, 2, {0, 1}).imageRect.topLeft(),
              QPointF(0, 800 - 2000));
}

TEST(LoupeZoomTest, PanFollowsThePointerAndStaysInside)
{
    const QSizeF drawn(3000, 2000);
    // Dragging right moves the centre left by the drawn fraction: 0.5 - 300 / 3000 = 0.4, and 0.5
    // + 200 / 2000 = 0.6.
    EXPECT_EQ(pannedLoupeCenter({0.5, 0.5}, {300, -200}, drawn, view), QPointF(0.4, 0.6));
    EXPECT_EQ(pannedLoupeCenter({0.5, 0.5}, {3000, 0}, drawn, view), QPointF(0.2, 0.5));
    // An axis on which the image is narrower than the view stays centred.
    EXPECT_EQ(pannedLoupeCenter({0.5, 0.5}, {300, 300}, QSizeF(3000, 600), view), QPointF(0.4, 0.5));
}

TEST(LoupeZoomTest, PinchStopsAtFitAndAtEightHundredPercent)
{
    EXPECT_EQ(magnifiedLoupeZoom(0.4, 0.5, 0.4), LoupeZoom::custom(0.4));
    EXPECT_EQ(magnifiedLoupeZoom(0.4, 100, 0.4), LoupeZoom::custom(8.0));
    // The lower limit is the smaller of the fit scale and 1, so a small photo whose fit is 3 can
    // still be pinched down to 1.
    EXPECT_EQ(magnifiedLoupeZoom(1.0, 0.5, 3.0), LoupeZoom::custom(1.0));
    EXPECT_EQ(magnifiedLoupeZoom(0.4, 2.5, 0.4), LoupeZoom::custom(1.0));
    EXPECT_EQ(magnifiedLoupeZoom(0, inf, 0.4), LoupeZoom::custom(8.0));
}

TEST(LoupeZoomTest, StateSignalsOnlyRealChanges)
{
    LoupeZoomState state;
    QSignalSpy spy(&state, &LoupeZoomState::zoomChanged);
    state.setZoom(LoupeZoom::fit());
    EXPECT_EQ(spy.count(), 0);
    state.setZoom(LoupeZoom::custom(0.5));
    state.setZoom(LoupeZoom::custom(0.5));
    EXPECT_EQ(spy.count(), 1);
    // Since NaN differs from itself, both calls count as changes and raise the count from 1 to 3.
    state.setZoom(LoupeZoom::custom(nan));
    state.setZoom(LoupeZoom::custom(nan));
    EXPECT_EQ(spy.count(), 3);
}

} // namespace
} // namespace quillmere
