// The pixel inspection viewport: where the image and its outline go for a
// view size, a centre and a display scale, that every image pixel lands on
// one device pixel when the view is drawn, and dragging it.

#include "fixtures/QtApplication.h"
#include "loupe/PixelInspectionViewport.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>

namespace quillmere {
namespace {

using Viewport = PixelInspectionViewport;

// Every pixel distinct from its neighbours, so a shift or a resample shows.
QImage pattern(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb((x * 7) & 0xFF, (y * 13) & 0xFF, ((x + y) * 3) & 0xFF));
    return image;
}

bool isWhole(qreal value)
{
    return value == std::round(value);
}

void drag(QWidget &widget, QPointF from, const std::vector<QPointF> &path)
{
    QMouseEvent press(QEvent::MouseButtonPress, from, widget.mapToGlobal(from), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &press);
    for (const QPointF &to : path) {
        QMouseEvent move(QEvent::MouseMove, to, widget.mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&widget, &move);
    }
    const QPointF end = path.empty() ? from : path.back();
    QMouseEvent release(QEvent::MouseButtonRelease, end, widget.mapToGlobal(end), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &release);
}

class PixelInspectionViewportTest : public ::testing::Test {
protected:
    void SetUp() override { testing::widgetApplication(); }
};

TEST_F(PixelInspectionViewportTest, ACropOf1536PixelsAtScale2TakesExactly768PointsOnWholeDevicePixels)
{
    for (const QSizeF view : {QSizeF(900, 600), QSizeF(900.3, 600.7), QSizeF(701, 601), QSizeF(333.25, 700.3)}) {
        for (const QPointF center : {QPointF(0.5, 0.5), QPointF(0.31, 0.77), QPointF(0.123, 0.5)}) {
            const Viewport::Layout placed = Viewport::layout(QSize(1536, 1536), view, center, 2, std::nullopt);
            EXPECT_EQ(placed.image.size(), QSizeF(768, 768));
            EXPECT_TRUE(isWhole(placed.image.x() * 2)) << placed.image.x();
            EXPECT_TRUE(isWhole(placed.image.y() * 2)) << placed.image.y();
            // Across the narrower axes the content still covers the view;
            // across a wider one it is centred.
            if (view.width() < 768) {
                EXPECT_LE(placed.image.left(), 0);
                // Short of it by less than the half device pixel of the snap.
                EXPECT_GT(placed.image.right(), view.width() - 0.25);
            } else {
                EXPECT_NEAR(placed.image.center().x(), view.width() / 2, 0.25);
            }
            EXPECT_LE(placed.image.top(), 0);
            EXPECT_GT(placed.image.bottom(), view.height() - 0.25);
        }
    }
    // A display scale that is no scale counts as 1.
    for (const qreal scale : {0.0, -2.0, std::nan("")})
        EXPECT_EQ(Viewport::layout(QSize(100, 50), QSizeF(10, 10), {0.5, 0.5}, scale, std::nullopt).image.size(),
                  QSizeF(100, 50));
}

TEST_F(PixelInspectionViewportTest, EveryImagePixelIsDrawnOnOneDevicePixelUnchanged)
{
    const QImage crop = pattern(1536, 1536);
    Viewport viewport(crop, std::nullopt, Qt::green);
    // Narrower than the image both ways, so every device pixel shows one.
    viewport.resize(700, 600);
    QImage device(1400, 1200, QImage::Format_RGB32);
    device.setDevicePixelRatio(2);
    device.fill(Qt::black);
    viewport.render(&device);

    const Viewport::Layout placed = Viewport::layout(crop.size(), QSizeF(700, 600), {0.5, 0.5}, 2, std::nullopt);
    const int originX = static_cast<int>(placed.image.x() * 2);
    const int originY = static_cast<int>(placed.image.y() * 2);
    int compared = 0;
    for (int y = 0; y < device.height(); y += 7)
        for (int x = 0; x < device.width(); x += 5) {
            ASSERT_EQ(device.pixel(x, y), crop.pixel(x - originX, y - originY)) << x << "," << y;
            ++compared;
        }
    EXPECT_GT(compared, 40'000);
}

TEST_F(PixelInspectionViewportTest, TheOutlineIsTheIndicatorScaledToTheImageAndPansWithIt)
{
    const Viewport::Layout centred =
        Viewport::layout(QSize(1536, 1536), QSizeF(400, 400), {0.5, 0.5}, 2, QRectF(0.25, 0.25, 0.5, 0.5));
    ASSERT_TRUE(centred.indicator);
    EXPECT_EQ(centred.indicator->size(), QSizeF(384, 384));
    EXPECT_EQ(centred.indicator->topLeft() - centred.image.topLeft(), QPointF(192, 192));
    const Viewport::Layout panned =
        Viewport::layout(QSize(1536, 1536), QSizeF(400, 400), {0.3, 0.6}, 2, QRectF(0.25, 0.25, 0.5, 0.5));
    EXPECT_NE(panned.image.topLeft(), centred.image.topLeft());
    EXPECT_EQ(panned.indicator->topLeft() - panned.image.topLeft(), QPointF(192, 192));

    // Drawn in the given colour with no indicator drawing nothing but the image.
    const QImage plain(64, 64, QImage::Format_RGB32);
    QImage grey = plain;
    grey.fill(qRgb(90, 90, 90));
    for (const bool outlined : {true, false}) {
        Viewport viewport(grey, outlined ? std::optional(QRectF(0.25, 0.25, 0.5, 0.5)) : std::nullopt, Qt::green);
        viewport.resize(64, 64);
        QImage shot(64, 64, QImage::Format_RGB32);
        shot.fill(Qt::black);
        viewport.render(&shot);
        int green = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                green += shot.pixel(x, y) == QColor(Qt::green).rgb();
        if (outlined)
            EXPECT_GE(green, 4 * 30);
        else
            EXPECT_EQ(green, 0);
    }
}

TEST_F(PixelInspectionViewportTest, ASmallerAxisStaysCentredAndALargerOnePansUpToItsEdges)
{
    // 300 x 2000 points in a 600 x 500 view.
    EXPECT_EQ(Viewport::clampedCenter({0.1, 0.0}, {300, 2000}, {600, 500}), QPointF(0.5, 0.125));
    EXPECT_EQ(Viewport::clampedCenter({0.9, 1.0}, {300, 2000}, {600, 500}), QPointF(0.5, 0.875));
    EXPECT_EQ(Viewport::clampedCenter({std::nan(""), 0.4}, {300, 2000}, {600, 500}), QPointF(0.5, 0.4));
    EXPECT_EQ(Viewport::clampedCenter({0.2, 0.2}, {300, 2000}, {600, 0}), QPointF(0.5, 0.5));

    Viewport viewport(pattern(300, 2000), std::nullopt, Qt::green);
    viewport.resize(600, 500);
    drag(viewport, {300, 250}, {{310, 250}, {400, -5000}});
    EXPECT_EQ(viewport.center(), QPointF(0.5, 0.875)) << "dragged far up: the bottom edge, and no sideways move";
    drag(viewport, {300, 250}, {{300, 260}, {300, 450}});
    EXPECT_NEAR(viewport.center().y(), 0.875 - 200.0 / 2000, 1e-9) << "dragging down shows what is further up";
}

TEST_F(PixelInspectionViewportTest, APressThatMovesLessThanFourPointsDoesNotPan)
{
    Viewport viewport(pattern(2000, 2000), std::nullopt, Qt::green);
    viewport.resize(400, 400);
    drag(viewport, {200, 200}, {{202, 202}, {199, 197.5}});
    EXPECT_EQ(viewport.center(), QPointF(0.5, 0.5));
    EXPECT_FALSE(viewport.isDragging());
    drag(viewport, {200, 200}, {{204, 200}});
    EXPECT_NEAR(viewport.center().x(), 0.5 - 4.0 / 2000, 1e-9);
    EXPECT_FALSE(viewport.isDragging());
}

TEST_F(PixelInspectionViewportTest, ADragAfterTheViewGrewStartsFromTheCentreShown)
{
    Viewport viewport(pattern(1000, 1000), std::nullopt, Qt::green);
    viewport.resize(200, 200);
    drag(viewport, {100, 100}, {{110, 100}, {600, 100}});
    EXPECT_EQ(viewport.center().x(), 0.1) << "at the left edge";
    viewport.resize(600, 600);
    // Now 0.3 is the leftmost centre shown; a small drag to the left moves on from there.
    drag(viewport, {300, 300}, {{290, 300}});
    EXPECT_NEAR(viewport.center().x(), 0.3 + 10.0 / 1000, 1e-9);
}

} // namespace
} // namespace quillmere
