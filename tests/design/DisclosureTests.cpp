/*
 * Checks a collapsible group and a fixed-size welcome picture as real widgets inside one shared
 * QApplication. The disclosure tests drive the header row with synthetic mouse, enter and leave
 * events, then read the result back through visibility, chevron name, accessible value and
 * geometry. The artwork tests compare static geometry and colours with literal tables, then paint
 * and sample pixels. The palette belongs to the whole process, so SetUp puts the light one back
 * before each test.
 */
#include "design/QMDisclosureGroup.h"
#include "design/QMPalette.h"
#include "design/QMSymbol.h"
#include "design/QMWelcomeArtwork.h"

#include "fixtures/QtApplication.h"

#include <QAccessible>
#include <QApplication>
#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace quillmere;

namespace {

class DisclosureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { quillmere::testing::widgetApplication(); }
    void SetUp() override { QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light)); }
};

// w needs an accessible interface, because the query result is dereferenced without a check.
QString accessibleValue(QWidget *w)
{
    return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Value);
}

// Feeds the widget an enter or leave event without moving the real pointer. sendEvent delivers at
// once and takes no ownership, so the events can live on the stack and callers can check the state
// on the next line.
void hover(QWidget *w, bool inside)
{
    if (inside) {
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QCoreApplication::sendEvent(w, &enter);
    } else {
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(w, &leave);
    }
}

TEST_F(DisclosureTest, ClickAnywhereOnTheRowFlipsTheGroup)
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *content = new QLabel(QStringLiteral("Advanced settings"));
    auto *group = new QMDisclosureGroup(QStringLiteral("Advanced"), content);
    layout->addWidget(group);
    window.resize(500, 300);
    window.show();
    QApplication::processEvents();

    QMDisclosureButtonLabel *row = group->headerRow();
    EXPECT_FALSE(group->isExpanded());
    EXPECT_FALSE(content->isVisibleTo(group));
    EXPECT_EQ(row->chevron()->symbolName(), QStringLiteral("chevron.right"));
    EXPECT_EQ(accessibleValue(row), QStringLiteral("Collapsed"));
    EXPECT_GE(row->height(), 36);
    EXPECT_EQ(row->width(), group->width());

    // Far right of the row, away from the label text.
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() - 3, row->height() / 2));
    EXPECT_TRUE(group->isExpanded());
    EXPECT_TRUE(content->isVisibleTo(group));
    EXPECT_EQ(row->chevron()->symbolName(), QStringLiteral("chevron.down"));
    EXPECT_EQ(accessibleValue(row), QStringLiteral("Expanded"));
    // The content gets its place from the layout after expanding. With a row 36 high, for
    // instance, it would start at y = 36 + 8 = 44.
    QApplication::processEvents();
    EXPECT_EQ(content->mapTo(group, QPoint(0, 0)).x(), 22);
    EXPECT_EQ(content->mapTo(group, QPoint(0, 0)).y(), row->height() + 8);

    // On the label itself, too; collapsing takes the content away at once.
    QLabel *label = qobject_cast<QLabel *>(row->label());
    ASSERT_NE(label, nullptr);
    QTest::mouseClick(row, Qt::LeftButton, {}, label->geometry().center());
    EXPECT_FALSE(group->isExpanded());
    EXPECT_FALSE(content->isVisibleTo(group));
    EXPECT_EQ(accessibleValue(row), QStringLiteral("Collapsed"));
}

TEST_F(DisclosureTest, RowHighlightsOnHoverOrPressOnlyWhileEnabled)
{
    QMDisclosureGroup group(QStringLiteral("Section"), new QLabel(QStringLiteral("Body")), true);
    QMDisclosureButtonLabel *row = group.headerRow();
    EXPECT_FALSE(row->isHighlighted());
    EXPECT_DOUBLE_EQ(row->rowOpacity(), 1.0);
    EXPECT_EQ(row->graphicsEffect(), nullptr);

    hover(row, true);
    EXPECT_TRUE(row->isHovering());
    EXPECT_TRUE(row->isHighlighted());
    hover(row, false);
    EXPECT_FALSE(row->isHighlighted());

    // Held down with the pointer elsewhere still highlights.
    row->setDown(true);
    EXPECT_FALSE(row->isHovering());
    EXPECT_TRUE(row->isHighlighted());
    row->setDown(false);

    group.setEnabled(false);
    // Both causes of a highlight are switched on here, so only the disabled state can be holding
    // it back.
    hover(row, true);
    row->setDown(true);
    EXPECT_FALSE(row->isHighlighted());
    EXPECT_DOUBLE_EQ(row->rowOpacity(), 0.5);
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(row->graphicsEffect());
    ASSERT_NE(effect, nullptr);
    EXPECT_DOUBLE_EQ(effect->opacity(), 0.5);

    group.setEnabled(true);
    EXPECT_DOUBLE_EQ(row->rowOpacity(), 1.0);
    // Enabling must take the effect off altogether, not just raise its opacity to 1.0. Do not use
    // the effect pointer from here on.
    EXPECT_EQ(row->graphicsEffect(), nullptr);
    EXPECT_DOUBLE_EQ(QMDisclosureButtonStyle::highlightOpacity, 0.09);
}

TEST_F(DisclosureTest, ExpandedSignalAndProgrammaticChange)
{
    QMDisclosureGroup group(QStringLiteral("Section"), new QLabel(QStringLiteral("Body")));
    QList<bool> seen;
    QObject::connect(&group, &QMDisclosureGroup::expandedChanged, [&](bool e) { seen << e; });
    group.setExpanded(true);
    // Setting the value it already has must emit nothing: the calls true, true, false leave just
    // {true, false} in seen.
    group.setExpanded(true);
    group.setExpanded(false);
    EXPECT_EQ(seen, (QList<bool>{true, false}));
}

class ArtworkTest : public DisclosureTest {};

TEST_F(ArtworkTest, KeepsItsFrameWhateverSpaceItIsOffered)
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *art = new QMWelcomeArtwork;
    layout->addWidget(art);
    // One size leaves room to spare and the other is too small for 370 by 430, so neither
    // stretching nor squeezing may reach the artwork.
    for (QSize offered : {QSize(1200, 1000), QSize(200, 200)}) {
        window.resize(offered);
        window.show();
        QApplication::processEvents();
        EXPECT_EQ(art->size(), QSize(370, 430));
    }
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(art)->state().invisible);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(art)->childCount(), 0);
}

TEST_F(ArtworkTest, PictureFollowsTheCardAndCaptionRow)
{
    EXPECT_EQ(QMWelcomeArtwork::pictureSize(), QSizeF(272, 258));
    QMWelcomeArtwork art;
    const QSizeF front = art.frontCardSize();
    EXPECT_DOUBLE_EQ(front.width(), 300);
    // Padding, picture, caption row with its own padding.
    EXPECT_GT(front.height(), 14 + 258 + 20 + 9 + 8 + 14 - 0.001);
    EXPECT_LT(front.height(), 400);
}

TEST_F(ArtworkTest, RidgesAndSunScaleWithThePicture)
{
    const auto ridges = QMWelcomeArtwork::ridges();
    // Fractions of the picture height, counted from the top, so a smaller number is a higher peak:
    // 0.25 of 258 puts the point at y = 64.5.
    const std::array<std::array<qreal, 7>, 3> heights{{
        {0.64, 0.43, 0.57, 0.25, 0.46, 0.34, 0.58},
        {0.76, 0.70, 0.82, 0.57, 0.67, 0.80, 0.72},
        {0.87, 0.83, 0.90, 0.78, 0.86, 0.91, 0.88},
    }};
    const QColor colours[] = {QColor::fromRgbF(0.40f, 0.57f, 0.52f), QColor::fromRgbF(0.21f, 0.40f, 0.36f),
                              QColor::fromRgbF(0.13f, 0.28f, 0.25f)};
    for (QSizeF size : {QSizeF(272, 258), QSizeF(544, 100)}) {
        for (int r = 0; r < 3; ++r) {
            SCOPED_TRACE(r);
            EXPECT_EQ(ridges[r].heights, heights[r]);
            EXPECT_EQ(ridges[r].color, colours[r]);
            const QPainterPath path = QMWelcomeArtwork::ridgePath(ridges[r].heights, size);
            // Nine elements are the least that works: the bottom left corner, seven ridge points
            // and the bottom right corner. Closing the path may add more.
            ASSERT_GE(path.elementCount(), 9);
            EXPECT_EQ(QPointF(path.elementAt(0)), QPointF(0, size.height()));
            for (int i = 0; i < 7; ++i) {
                const QPointF p = path.elementAt(i + 1);
                // Seven points leave six equal gaps, so point 3 of a picture 272 wide lies at x =
                // 3 * 272 / 6 = 136.
                EXPECT_NEAR(p.x(), i * size.width() / 6, 1e-9);
                EXPECT_NEAR(p.y(), heights[r][i] * size.height(), 1e-9);
            }
            EXPECT_EQ(QPointF(path.elementAt(8)), QPointF(size.width(), size.height()));
        }
        const QRectF sun = QMWelcomeArtwork::sunRect(size);
        // The sun keeps its 70 by 70 size and only its centre scales. At 544 by 100 the centre is
        // at y = 28, so the top edge is at -7, outside the picture.
        EXPECT_EQ(sun.size(), QSizeF(70, 70));
        EXPECT_NEAR(sun.center().x(), 0.72 * size.width(), 1e-9);
        EXPECT_NEAR(sun.center().y(), 0.28 * size.height(), 1e-9);
    }
    EXPECT_EQ(QMWelcomeArtwork::skyColor(), QColor::fromRgbF(0.80f, 0.85f, 0.79f));
    EXPECT_EQ(QMWelcomeArtwork::sunColor(), QColor::fromRgbF(0.97f, 0.89f, 0.69f));
}

TEST_F(ArtworkTest, PaintsInBothAppearances)
{
    for (auto appearance : {QMPalette::Appearance::light, QMPalette::Appearance::dark}) {
        QApplication::setPalette(QMPalette::palette(appearance));
        QMWelcomeArtwork art;
        const QImage image = art.grab().toImage();
        EXPECT_EQ(image.size(), QSize(370, 430) * art.devicePixelRatioF());
        // The landscape sits in the middle of the front card.
        QImage picture(QMWelcomeArtwork::pictureSize().toSize(), QImage::Format_ARGB32);
        picture.fill(Qt::transparent);
        QPainter p(&picture);
        QMWelcomeArtwork::paintPicture(p, QMWelcomeArtwork::pictureSize());
        p.end();
        EXPECT_EQ(QColor(picture.pixel(10, 10)).rgb(), QMWelcomeArtwork::skyColor().rgb());
        // At x = 136 the front ridge begins at 0.78 * 258, about y = 201, so y = 255 lies inside
        // it. The other two ridges cover this point as well, so the front one has to be painted
        // last to win.
        EXPECT_EQ(QColor(picture.pixel(136, 255)).rgb(), QMWelcomeArtwork::ridges()[2].color.rgb());
    }
}

} // namespace
