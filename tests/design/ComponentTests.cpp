/*
 * Builds the design components with fixed strings and checks their fonts, spacing, colours, texts
 * and what assistive technology is told about them. The fixture provides the application that
 * widgets need and sets the light palette before each test, so colour checks can name the light
 * variant. Properties such as fonts and margins are read from widgets that were never shown.
 * Checks of real geometry show the widget first and run the event loop, because positions and
 * sizes are settled only once the layouts have run.
 */
#include "design/QMAppIcon.h"
#include "design/QMEmptyState.h"
#include "design/QMKey.h"
#include "design/QMMetric.h"
#include "design/QMNotice.h"
#include "design/QMPage.h"
#include "design/QMPageHeader.h"
#include "design/QMPalette.h"
#include "design/QMPanel.h"
#include "design/QMSectionTitle.h"
#include "design/QMSymbol.h"

#include "fixtures/QtApplication.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QScrollBar>

#include <gtest/gtest.h>

using namespace quillmere;

namespace {

class ComponentTest : public ::testing::Test {
protected:
    // A QWidget cannot be constructed without a QApplication, so it is made before the first test
    // of the suite.
    static void SetUpTestSuite() { quillmere::testing::widgetApplication(); }
    // The palette belongs to the whole application. The page header test leaves it dark, and
    // without this reset a later test that expects lightColor() would fail depending on the order
    // of the tests.
    void SetUp() override { QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light)); }
};

// Qt keeps the interface it returns in its own cache, so callers must not delete it.
QAccessibleInterface *accessible(QWidget *w)
{
    return QAccessible::queryAccessibleInterface(w);
}

// Counts the labels that would be seen if w were shown. isVisible() would not do: it is false for
// every child of a window that is not on the screen, and the components counted here never are.
int visibleLabelCount(QWidget *w)
{
    int n = 0;
    for (QLabel *label : w->findChildren<QLabel *>())
        n += label->isVisibleTo(w) ? 1 : 0;
    return n;
}

TEST_F(ComponentTest, PageHeaderShowsUpperCaseEyebrowTitleAndSubtitle)
{
    QMPageHeader header(QStringLiteral("Step 2 · generate"), QStringLiteral("Build previews"),
                        QStringLiteral("Previews make culling fast."));
    EXPECT_EQ(header.eyebrowLabel()->text(), QStringLiteral("STEP 2 · GENERATE"));
    EXPECT_EQ(header.titleLabel()->text(), QStringLiteral("Build previews"));
    EXPECT_EQ(header.subtitleLabel()->text(), QStringLiteral("Previews make culling fast."));

    const QFont eyebrow = header.eyebrowLabel()->font();
    EXPECT_EQ(eyebrow.pixelSize(), 10);
    EXPECT_EQ(eyebrow.weight(), QFont::Bold);
    EXPECT_DOUBLE_EQ(eyebrow.letterSpacing(), 2.0);
    EXPECT_EQ(eyebrow.letterSpacingType(), QFont::AbsoluteSpacing);
    const QFont title = header.titleLabel()->font();
    EXPECT_EQ(title.pixelSize(), 30);
    EXPECT_EQ(title.weight(), QFont::DemiBold);
    // QFont stores letter spacing in steps of 1/64, so -0.8 comes back as -51/64, about -0.797.
    // The 2.0 above is a whole number of steps and can be compared exactly.
    EXPECT_NEAR(title.letterSpacing(), -0.8, 1.0 / 64);
    EXPECT_EQ(header.subtitleLabel()->font().pixelSize(), 13);
    EXPECT_TRUE(header.subtitleLabel()->wordWrap());
    EXPECT_EQ(header.subtitleLabel()->foregroundRole(), QPalette::PlaceholderText);

    EXPECT_EQ(header.layout()->spacing(), 10);
    EXPECT_EQ(header.layout()->contentsMargins(), QMargins(0, 0, 0, 4));
    EXPECT_EQ(accessible(header.titleLabel())->role(), QAccessible::Heading);

    // The eyebrow is drawn in the accent of whichever appearance is active
    // (Qt re-resolves palettes of windows that are shown).
    header.show();
    EXPECT_EQ(header.eyebrowLabel()->palette().color(QPalette::WindowText), QMPalette::accent.lightColor());
    QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::dark));
    QApplication::processEvents();
    EXPECT_EQ(header.eyebrowLabel()->palette().color(QPalette::WindowText), QMPalette::accent.darkColor());
}

TEST_F(ComponentTest, ComponentsShowTheirStringsVerbatim)
{
    // Markup-like text is text, not markup.
    const QString text = QStringLiteral("<b>5 < 6</b> & more");
    // QLabel guesses the format by default and would take this string for rich text, because it
    // opens with a tag. Setting the plain format keeps the tag, the bare less-than sign and the
    // ampersand on the screen as typed.
    QMSectionTitle title(text, text);
    EXPECT_EQ(title.titleLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(title.titleLabel()->text(), text);
    QMNotice notice(text, text, QStringLiteral("star.fill"), QMPalette::accent);
    EXPECT_EQ(notice.titleLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(notice.detailLabel()->textFormat(), Qt::PlainText);
}

TEST_F(ComponentTest, SectionTitleAndNoticeWithoutSecondLineShowOnlyTheTitle)
{
    QMSectionTitle plain(QStringLiteral("Storage"));
    // Without a second line there is no label at all, not an empty one, so code that uses
    // subtitleLabel() must check for null. An empty label would also still take up spacing in the
    // layout.
    EXPECT_EQ(plain.subtitleLabel(), nullptr);
    EXPECT_EQ(visibleLabelCount(&plain), 1);
    EXPECT_EQ(plain.titleLabel()->font().pixelSize(), 14);
    EXPECT_EQ(plain.titleLabel()->font().weight(), QFont::DemiBold);
    EXPECT_EQ(accessible(plain.titleLabel())->role(), QAccessible::Heading);

    QMSectionTitle full(QStringLiteral("Storage"), QStringLiteral("Where previews live."));
    ASSERT_NE(full.subtitleLabel(), nullptr);
    EXPECT_EQ(visibleLabelCount(&full), 2);
    EXPECT_EQ(full.subtitleLabel()->font().pixelSize(), 12);
    EXPECT_TRUE(full.subtitleLabel()->wordWrap());
    EXPECT_EQ(full.layout()->spacing(), 4);

    QMNotice bare(QStringLiteral("Previews are ready"), std::nullopt, QStringLiteral("checkmark.circle"),
                  QMPalette::accent);
    // The same rule as for the section title: std::nullopt as the detail means a null
    // detailLabel().
    EXPECT_EQ(bare.detailLabel(), nullptr);
    EXPECT_EQ(visibleLabelCount(&bare), 1);
}

TEST_F(ComponentTest, NoticeLaysOutSymbolTitleAndDetailAndReadsAsOneElement)
{
    QMNotice notice(QStringLiteral("3 photographs changed"), QStringLiteral("Scan again to pick up the changes."),
                    QStringLiteral("lock.shield"), QMPalette::systemGreen);
    EXPECT_EQ(notice.symbolView()->size(), QSize(20, 20));
    EXPECT_DOUBLE_EQ(notice.symbolView()->pointSize(), 16);
    // The symbol view holds a resolved colour, not the light and dark pair it came from, so the
    // light variant is what SetUp's palette leads to.
    EXPECT_EQ(notice.symbolView()->color(), QMPalette::systemGreen.lightColor());
    EXPECT_EQ(notice.titleLabel()->font().pixelSize(), 12);
    EXPECT_EQ(notice.titleLabel()->font().weight(), QFont::Medium);
    EXPECT_EQ(notice.detailLabel()->font().pixelSize(), 10);
    EXPECT_EQ(notice.detailLabel()->foregroundRole(), QPalette::PlaceholderText);
    EXPECT_EQ(notice.layout()->contentsMargins(), QMargins(16, 16, 16, 16));
    EXPECT_EQ(notice.layout()->spacing(), 12);
    EXPECT_DOUBLE_EQ(QMNotice::backgroundOpacity, 0.07);

    QAccessibleInterface *a = accessible(&notice);
    // With no accessible children, a screen reader meets the notice once and hears title and
    // detail joined by a comma. If the labels were exposed as well, the same words would be read
    // again.
    EXPECT_EQ(a->childCount(), 0);
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("3 photographs changed, Scan again to pick up the changes."));
    EXPECT_TRUE(accessible(notice.symbolView())->state().invisible);
}

TEST_F(ComponentTest, MetricValueShrinksToSixtyPercentBeforeItTruncates)
{
    QMMetric metric(QStringLiteral("1,204"), QStringLiteral("Photographs"), QStringLiteral("photo.stack"));
    QMFittingText *value = metric.valueText();
    // Far wider than the text needs, so the value keeps its full 30 pixels.
    value->resize(2000, value->sizeHint().height());
    EXPECT_DOUBLE_EQ(value->effectivePixelSize(), 30);
    EXPECT_EQ(value->displayedText(), QStringLiteral("1,204"));

    // A little too long: smaller, still whole.
    const int natural = value->sizeHint().width();
    // At eight tenths of its natural width the text needs roughly 0.8 x 30 = 24 pixels, which lies
    // between the floor of 18 and the full 30, so shrinking is enough and nothing is cut.
    value->resize(natural * 8 / 10, value->height());
    EXPECT_LT(value->effectivePixelSize(), 30);
    EXPECT_GE(value->effectivePixelSize(), 18);
    EXPECT_EQ(value->displayedText(), QStringLiteral("1,204"));

    // Far too long: 18 points, then truncated on its one line.
    value->setText(QStringLiteral("123,456,789,012,345,678"));
    // Twenty-three characters cannot fit in 60 pixels even at the floor of 0.6 x 30 = 18. From
    // there on the text is shortened: displayedText() differs while text() keeps the whole value.
    value->resize(60, value->height());
    EXPECT_DOUBLE_EQ(value->effectivePixelSize(), 18);
    EXPECT_NE(value->displayedText(), value->text());
    EXPECT_FALSE(value->displayedText().contains(QLatin1Char('\n')));
    EXPECT_EQ(value->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);

    EXPECT_EQ(metric.labelLabel()->font().pixelSize(), 12);
    EXPECT_EQ(metric.symbolView()->color(), QMPalette::accent.lightColor());
    EXPECT_NE(qobject_cast<QMPanel *>(&metric), nullptr);
    QAccessibleInterface *a = accessible(&metric);
    EXPECT_EQ(a->childCount(), 0);
    EXPECT_TRUE(a->text(QAccessible::Name).contains(QStringLiteral("Photographs")));
    // The value was replaced after construction, so the accessible name has to follow setText and
    // not keep the 1,204 it began with.
    EXPECT_TRUE(a->text(QAccessible::Name).contains(QStringLiteral("123,456")));
}

TEST_F(ComponentTest, PanelPadsItsContentAndTakesTheWidthOffered)
{
    auto *content = new QLabel(QStringLiteral("Inside"));
    QMPanel *panel = qmPanel(content);
    EXPECT_EQ(panel->content(), content);
    // The panel has become the parent of the label, and with that its owner: whoever hands a
    // widget to qmPanel must not delete it separately.
    EXPECT_EQ(content->parentWidget(), panel);
    EXPECT_EQ(panel->layout()->contentsMargins(), QMargins(22, 22, 22, 22));
    EXPECT_EQ(panel->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    // The panel itself has no parent, so the test deletes it; the label goes with it.
    delete panel;
}

TEST_F(ComponentTest, KeyCapIsAtLeastTwentyPointsAndHidden)
{
    QMKey small(QStringLiteral("O"));
    // A single letter is narrower than the cap, so the minimum decides the size here; the longer
    // shortcut below grows past it.
    EXPECT_EQ(small.sizeHint(), QSize(20, 20));
    QMKey wide(QStringLiteral("Ctrl+Shift+F"));
    EXPECT_GT(wide.sizeHint().width(), 20);
    EXPECT_EQ(wide.font().pixelSize(), 10);
    EXPECT_EQ(wide.font().weight(), QFont::Medium);
    EXPECT_TRUE(wide.font().fixedPitch());
    EXPECT_EQ(wide.font().styleHint(), QFont::Monospace);
    EXPECT_TRUE(accessible(&wide)->state().invisible);
    EXPECT_EQ(accessible(&wide)->childCount(), 0);
}

TEST_F(ComponentTest, EmptyStateCentresSymbolTileTitleAndMessage)
{
    QMEmptyState empty(QStringLiteral("star.fill"), QStringLiteral("Cull"),
                       QStringLiteral("Open a shoot to start rating."));
    EXPECT_EQ(empty.tile()->size(), QSize(72, 72));
    EXPECT_DOUBLE_EQ(empty.symbolView()->pointSize(), 30);
    EXPECT_EQ(empty.symbolView()->color(), QMPalette::accent.lightColor());
    EXPECT_TRUE(accessible(empty.tile())->state().invisible);
    EXPECT_EQ(empty.titleLabel()->text(), QStringLiteral("Cull"));
    EXPECT_EQ(empty.titleLabel()->font().pixelSize(), 15);
    EXPECT_EQ(empty.titleLabel()->font().weight(), QFont::DemiBold);
    EXPECT_EQ(empty.messageLabel()->maximumWidth(), 340);
    // alignment() is a set of flags. Only the horizontal bit is tested, so the vertical alignment
    // is free to change.
    EXPECT_TRUE(empty.messageLabel()->alignment() & Qt::AlignHCenter);
    EXPECT_EQ(empty.layout()->spacing(), 14);
    EXPECT_EQ(empty.layout()->contentsMargins(), QMargins(28, 28, 28, 28));
}

TEST_F(ComponentTest, EmptyStateMessageWrapsWithinItsWidthAndShowsEveryLine)
{
    QMEmptyState empty(QStringLiteral("star.fill"), QStringLiteral("Cull"),
                       QStringLiteral("Open a shoot to start rating. The photographs you keep "
                                      "appear here, ready for the next pass."));
    // Much wider than the 340 allowed for the message, so it is that maximum, not the window, that
    // forces the text to wrap.
    empty.resize(800, 400);
    empty.show();
    QApplication::processEvents();
    QLabel *message = empty.messageLabel();
    EXPECT_LE(message->width(), 340);
    // A label squeezed below its heightForWidth would lose its last lines.
    EXPECT_GE(message->height(), message->heightForWidth(message->width()));
    // Taller than one and a half lines means that the text really wrapped; on a single line the
    // check above would prove little.
    EXPECT_GT(message->height(), QFontMetrics(message->font()).height() * 3 / 2);
    EXPECT_EQ(message->geometry().center().x(), empty.rect().center().x());
}

TEST_F(ComponentTest, PageColumnIsAtMost960WideAndCentred)
{
    auto *header =
        new QMPageHeader(QStringLiteral("Scan"), QStringLiteral("Find photographs"), QStringLiteral("Subtitle"));
    QMPage page({header});
    // The column takes the window's width less a margin of 36 on both sides, up to 960. At 1400
    // the limit applies and the rest is halved: (1400 - 960) / 2 = 220. At 1032 both rules meet,
    // since 1032 - 72 = 960. At 800 the margins decide, leaving 728.
    struct Case {
        int windowWidth;
        int columnWidth;
        int columnX;
    } cases[] = {
        {1400, 960, (1400 - 960) / 2},
        {1032, 960, 36},
        {800, 800 - 72, 36},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.windowWidth);
        page.resize(c.windowWidth, 800);
        page.show();
        QApplication::processEvents();
        // The column sits in the scroll area's inner widget, which has a layout of its own.
        // Activating it makes sure that its geometry is current before it is read.
        page.widget()->layout()->activate();
        // Position in the page's coordinates, because the column's own x() and y() are relative to
        // its parent inside the scroll area.
        const QRect column(page.column()->mapTo(&page, QPoint(0, 0)), page.column()->size());
        EXPECT_EQ(column.width(), c.columnWidth);
        EXPECT_EQ(column.x(), c.columnX);
        EXPECT_EQ(column.y(), 36);
        // Content is leading-aligned inside the column.
        EXPECT_EQ(header->mapTo(page.column(), QPoint(0, 0)).x(), 0);
    }
    EXPECT_EQ(page.column()->layout()->spacing(), 24);
}

// On a laptop's screen with a notice over the page, the column moves up and
// its views close up, so that a page's button stays above the fold; a tall
// enough window keeps the full spacing.
TEST_F(ComponentTest, AShortPageSitsCloserToTheTopAndItsViewsCloserTogether)
{
    auto *header =
        new QMPageHeader(QStringLiteral("Scan"), QStringLiteral("Find photographs"), QStringLiteral("Subtitle"));
    QMPage page({header});
    // The switch lies between 719 and 720. The last case returns to 685 after 900, so the page
    // must also close up again when a tall window shrinks, not only open out.
    struct Case {
        int windowHeight;
        int columnY;
        int spacing;
    } cases[] = {{685, 24, 16}, {719, 24, 16}, {720, 36, 24}, {900, 36, 24}, {685, 24, 16}};
    // Shown once before the loop, so the sizes that follow reach a page already on the screen, as
    // when a user drags the window's edge.
    page.show();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.windowHeight);
        page.resize(1200, c.windowHeight);
        QApplication::processEvents();
        page.widget()->layout()->activate();
        EXPECT_EQ(page.column()->mapTo(&page, QPoint(0, 0)).y(), c.columnY);
        EXPECT_EQ(page.column()->layout()->spacing(), c.spacing);
    }
}

TEST_F(ComponentTest, LongPageScrollsVertically)
{
    QList<QWidget *> content;
    // Twenty panels with 22 pixels of padding above and below take at least 20 x 44 = 880 pixels,
    // so they overflow the 400 of the window whatever the font's height.
    for (int i = 0; i < 20; ++i)
        content << qmPanel(new QLabel(QStringLiteral("Row %1").arg(i)));
    QMPage page(content);
    page.resize(1000, 400);
    page.show();
    // One round lays the page out, the next updates the scroll range.
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_GT(page.verticalScrollBar()->maximum(), 0);
}

TEST_F(ComponentTest, AppIconLoadsItsImageOnceForEveryView)
{
    // The fractional size is rounded up to whole pixels: 18.5 becomes 19.
    QMAppIcon a(64), b(128), c(18.5);
    EXPECT_EQ(a.size(), QSize(64, 64));
    EXPECT_EQ(c.size(), QSize(19, 19));
    (void)a.grab();
    (void)b.grab();
    (void)c.grab();
    EXPECT_FALSE(QMAppIcon::image().isNull());
    // The three grabs above paint the views and image() asks once more, yet the count stays at
    // one: the views share a single loaded image.
    EXPECT_EQ(QMAppIcon::imageLoadCount(), 1);
    EXPECT_TRUE(accessible(&a)->state().invisible);
}

TEST_F(ComponentTest, SymbolsUsedByTheDesignSystemShip)
{
    for (const char *name : {"chevron.down", "chevron.right", "star.fill", "lock.shield", "tray.and.arrow.down",
                             "arrow.triangle.2.circlepath"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(qmSymbolExists(QString::fromLatin1(name)));
        const QPixmap p = qmSymbolPixmap(QString::fromLatin1(name), 16, Qt::red, 2.0);
        // size() counts device pixels: 16 points at a scale of 2.0 make 32.
        EXPECT_EQ(p.size(), QSize(32, 32));
        // Tinted: every painted pixel has the requested colour.
        const QImage img = p.toImage().convertToFormat(QImage::Format_ARGB32);
        // Only fully opaque pixels are compared, because the smoothed edges are partly transparent
        // and their colour can be off by rounding. The count makes sure that a blank pixmap, which
        // has no wrong pixel either, does not pass.
        int painted = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (qAlpha(img.pixel(x, y)) == 255) {
                    ++painted;
                    EXPECT_EQ(QColor(img.pixel(x, y)), QColor(Qt::red));
                }
        EXPECT_GT(painted, 0);
    }
    // Unknown names and names that try to leave the icon folder are no symbols.
    for (const char *name : {"no.such.symbol", "../icons/star.fill", "/etc/passwd", ""})
        EXPECT_FALSE(qmSymbolExists(QString::fromLatin1(name))) << name;
    // An unknown name gives a null pixmap, not a placeholder picture, so a caller can test for it.
    EXPECT_TRUE(qmSymbolPixmap(QStringLiteral("no.such.symbol"), 16, Qt::red).isNull());
}

} // namespace
