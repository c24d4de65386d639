/*
 * Drives a real GridView, set over a catalogued shoot, a controller and an image cache, with
 * simulated clicks, slider moves and scrolling. A test first fills the shoot, then show() loads
 * the controller and puts the grid in a window; photographs have to be catalogued before that,
 * since the reload is what brings them into the controller. Input goes in through tiles, buttons
 * and bars, and results are read back from the controller, the toolbar texts, the tiles' pixels or
 * the cache. Loading and scrolling can end later than the call that starts them, so the tests wait
 * before checking.
 */
#include "grid/GridView.h"

#include "culling/AsyncCachedImage.h"
#include "culling/ImageCache.h"

#include "design/QMPalette.h"
#include "fixtures/TestJPEG.h"
#include "grid/GridTestSupport.h"
#include "previews/PreviewService.h"
#include "ui/UITestSupport.h"

#include "design/QMText.h"

#include <QAccessible>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;

constexpr std::int64_t MiB = 1024 * 1024;

class GridViewTest : public ::testing::Test {
protected:
    void SetUp() override { widgetApplication(); }
    void TearDown() override
    {
        // The window goes first, so its grid can ask for nothing more; then running decodes
        // finish, and what they posted is delivered while the controller and cache still exist.
        host.reset();
        cache.waitForBackgroundWork();
        deliverPostedEvents();
    }

    void open(const std::vector<std::string> &names)
    {
        for (const std::string &name : names) {
            shoot.addImage(name);
            shoot.addPreviews(name);
        }
        show();
    }

    void show()
    {
        controller = shoot.controller();
        controller->setMode(CullViewMode::grid);
        ASSERT_TRUE(waitForFuture(controller->reload()));
        host = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(host.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // The host owns the grid through Qt's parent link, so this plain pointer dangles once the
        // host is reset. Launching Keeper Mode only raises a counter here, which lets a test check
        // for exactly one launch.
        grid = new GridView(
            *controller, [this] { ++launches; }, cache, host.get());
        layout->addWidget(grid);
        // With no layout margins the grid gets the whole 1000 pixels of width, on which the column
        // count expected in the slider test depends.
        host->resize(1000, 700);
        host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        deliverPostedEvents();
    }

    GridTile *tileOf(const std::string &name) const { return grid->tile(shoot.idOf(name)); }

    void click(const std::string &name, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // A photograph far from the screen may have no tile, hence the check before its rectangle
        // is used. ASSERT_NE returns from this helper alone, and needs it to return void.
        GridTile *tile = tileOf(name);
        ASSERT_NE(tile, nullptr) << name;
        QTest::mouseClick(tile, Qt::LeftButton, modifiers, tile->rect().center());
    }

    std::set<std::string> selected(const std::vector<std::string> &names) const
    {
        std::set<std::string> ids;
        for (const std::string &name : names)
            ids.insert(shoot.idOf(name));
        return ids;
    }

    QStringList toolbarTexts() const { return shownTexts(grid->toolbar()); }

    WidgetApplicationFirst application;
    CullShoot shoot;
    ImageCache cache{8, 256 * MiB};
    std::unique_ptr<CullController> controller;
    std::unique_ptr<QWidget> host;
    GridView *grid = nullptr;
    int launches = 0;
};

// In how many rows of pixels two same-sized images differ.
int differingRows(const QImage &a, const QImage &b)
{
    // A row counts once, however many of its pixels differ. Only the area both images share is
    // compared, so extra rows or columns in one of them are not counted.
    int count = 0;
    for (int y = 0; y < std::min(a.height(), b.height()); ++y) {
        bool differs = false;
        for (int x = 0; x < std::min(a.width(), b.width()); ++x)
            differs = differs || a.pixel(x, y) != b.pixel(x, y);
        count += differs;
    }
    return count;
}

// How many rows of pixels an underscore covers when drawn whole in `font`.
int underscoreRows(const QFont &font)
{
    // The point given to drawText is the left end of the baseline, which leaves 30 rows of room
    // for the underscore beneath it. Rows it touches only faintly count too.
    QImage blank(60, 60, QImage::Format_ARGB32_Premultiplied);
    blank.fill(Qt::black);
    QImage drawn = blank;
    QPainter painter(&drawn);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QPoint(20, 30), QStringLiteral("_"));
    painter.end();
    return differingRows(blank, drawn);
}

const std::vector<std::string> six = {"A.ARW", "B.ARW", "C.ARW", "D.ARW", "E.ARW", "F.ARW"};

TEST_F(GridViewTest, ToolbarFollowsTheSelection)
{
    open(six);
    const QString hint =
        QString::fromUtf8("Click to select · Ctrl-click adds · Shift-click ranges · Double-click opens");
    const QString one = QString::fromUtf8("1 selected — Ctrl-click or Shift-click for more");
    EXPECT_TRUE(toolbarTexts().contains(hint));
    EXPECT_FALSE(toolbarTexts().contains(QStringLiteral("Clear")));

    click("B.ARW");
    EXPECT_EQ(controller->selectedImageIDs(), selected({"B.ARW"}));
    QStringList texts = toolbarTexts();
    EXPECT_TRUE(texts.contains(one));
    EXPECT_TRUE(texts.contains(QStringLiteral("1 selected")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Clear")));
    EXPECT_FALSE(texts.contains(hint));

    click("D.ARW", Qt::ControlModifier);
    click("F.ARW", Qt::ControlModifier);
    texts = toolbarTexts();
    EXPECT_TRUE(texts.contains(QStringLiteral("Compare 3 selected")));
    EXPECT_TRUE(texts.contains(QStringLiteral("3 selected")));
    EXPECT_TRUE(
        texts.contains(QString::fromUtf8("Open Keeper Mode (C); keepers gain +1★ only after you apply the summary")));
    EXPECT_FALSE(texts.contains(one));
    grid->findChild<QPushButton *>(QStringLiteral("keeperButton"))->click();
    EXPECT_EQ(launches, 1);

    // Clear empties the selection and its anchor; the current one stays.
    grid->findChild<QPushButton *>(QStringLiteral("clearSelection"))->click();
    EXPECT_TRUE(controller->selectedImageIDs().empty());
    EXPECT_EQ(controller->selectionAnchor(), std::nullopt);
    EXPECT_EQ(controller->currentImage()->filename, "F.ARW");
    EXPECT_TRUE(toolbarTexts().contains(hint));
    // The next Shift-click ranges from the current photograph.
    click("D.ARW", Qt::ShiftModifier);
    // With the anchor gone, F.ARW at index 5 takes its place; the click lands on index 3, so the
    // range covers 3 to 5.
    EXPECT_EQ(controller->selectedImageIDs(), selected({"D.ARW", "E.ARW", "F.ARW"}));
}

TEST_F(GridViewTest, ATileOfAFileThePreviewRunCouldNotReadSaysSo)
{
    // A damaged JPEG catalogued as a scan would, through a real preview run.
    writeTestJPEG(shoot.root / "whole.jpg", TestJPEG{.width = 320, .height = 240});
    // The whole file only serves as the source of the cut copy and is not catalogued, so the
    // preview run has one photograph to try and must report one failure.
    writeTruncatedCopy(shoot.root / "whole.jpg", shoot.root / "broken.jpg", 300);
    shoot.insertImage(shoot.scannedRecord("broken.jpg", ShootCatalogue::Identity::optional));
    ASSERT_TRUE(waitForFuture(shoot.state->previewService().generatePreviews(shoot.project, shoot.root, shoot.database,
                                                                             shoot.state->previewHost()),
                              120'000));
    ASSERT_EQ(shoot.state->previewProgress().failed, 1);
    shoot.addImage("later.ARW"); // no preview yet, and none tried
    show();

    GridTile *broken = tileOf("broken.jpg");
    GridTile *later = tileOf("later.ARW");
    ASSERT_TRUE(broken && later);
    ASSERT_TRUE(broken->failure());
    EXPECT_EQ(broken->failure()->reason,
              QStringLiteral("The file could not be read: it is damaged, or larger than Quillmere can open."));
    EXPECT_EQ(broken->toolTip(), QStringLiteral("Couldn\u2019t read this file. ") + broken->failure()->reason);
    EXPECT_FALSE(later->failure());
    EXPECT_TRUE(later->toolTip().isEmpty());

    // What the two tiles draw differs: the unreadable one is marked in orange.
    const auto orangeShare = [](GridTile *tile) {
        const QImage shot = tile->grab().toImage();
        const QColor orange = QMPalette::systemOrange.resolve(true);
        int hits = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                hits += closeColour(shot.pixelColor(x, y), orange, 30) ? 1 : 0;
        return hits;
    };
    // The second tile is the control: without its zero, orange drawn on both tiles would also pass
    // the first check.
    EXPECT_GT(orangeShare(broken), 100);
    EXPECT_EQ(orangeShare(later), 0);
}

TEST_F(GridViewTest, ClicksSelectByTheirModifiers)
{
    open(six);
    click("B.ARW");
    click("E.ARW", Qt::ShiftModifier | Qt::ControlModifier); // Shift wins over Ctrl
    // The range runs from the anchor B.ARW at index 1 to the clicked index 4, which gives four
    // photographs; the anchor stays and the current one moves to the click.
    EXPECT_EQ(controller->selectedImageIDs(), selected({"B.ARW", "C.ARW", "D.ARW", "E.ARW"}));
    EXPECT_EQ(controller->selectionAnchor(), shoot.idOf("B.ARW"));
    EXPECT_EQ(controller->currentIndex(), 4);

    // A plain click on a member keeps the selection and moves the current one.
    click("C.ARW");
    EXPECT_EQ(controller->selectedImageIDs().size(), 4u);
    EXPECT_EQ(controller->currentIndex(), 2);
    EXPECT_TRUE(tileOf("C.ARW")->state().isSelected && tileOf("C.ARW")->state().isFocused);
    // A plain click elsewhere selects that one alone.
    click("A.ARW");
    EXPECT_EQ(controller->selectedImageIDs(), selected({"A.ARW"}));

    // Ctrl-click on the only selected one empties the selection, keeping the
    // anchor, from which a Shift-click then ranges backwards.
    click("A.ARW", Qt::ControlModifier);
    EXPECT_TRUE(controller->selectedImageIDs().empty());
    EXPECT_EQ(controller->selectionAnchor(), shoot.idOf("A.ARW"));
    click("C.ARW", Qt::ShiftModifier);
    EXPECT_EQ(controller->selectedImageIDs(), selected({"A.ARW", "B.ARW", "C.ARW"}));
    click("B.ARW", Qt::ControlModifier);
    EXPECT_EQ(controller->selectedImageIDs(), selected({"A.ARW", "C.ARW"}));
}

TEST_F(GridViewTest, ContextMenuOffersKeeperModeForTheWholeSelection)
{
    open(six);
    click("A.ARW");
    // Asking for the menu on B.ARW leaves the selection at A.ARW alone, so the keeper entry still
    // counts one photograph and is disabled.
    std::unique_ptr<QMenu> menu = grid->contextMenu(shoot.idOf("B.ARW"));
    QList<QAction *> actions = menu->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("Open in Loupe"));
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), QStringLiteral("Open in Keeper Mode (Select 2+ First)"));
    EXPECT_FALSE(actions[2]->isEnabled());

    click("C.ARW", Qt::ControlModifier);
    click("E.ARW", Qt::ControlModifier);
    const auto before = controller->selectedImageIDs();
    const auto current = controller->currentIndex();
    // This assignment destroys the first menu, so its action pointers must not be used again and
    // the list is fetched anew.
    menu = grid->contextMenu(shoot.idOf("B.ARW"));
    actions = menu->actions();
    EXPECT_EQ(actions[2]->text(), QStringLiteral("Open 3 Selected in Keeper Mode"));
    ASSERT_TRUE(actions[2]->isEnabled());
    actions[2]->trigger();
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(controller->selectedImageIDs(), before); // the right-clicked tile is not added
    EXPECT_EQ(controller->currentIndex(), current);

    // Open in Loupe keeps a multi-photograph selection it is part of.
    menu = grid->contextMenu(shoot.idOf("C.ARW"));
    menu->actions()[0]->trigger();
    EXPECT_EQ(controller->mode(), CullViewMode::loupe);
    EXPECT_EQ(controller->selectedImageIDs(), before);
    EXPECT_EQ(controller->currentIndex(), 2);
}

TEST_F(GridViewTest, DoubleClickOpensInTheLoupe)
{
    open(six);
    GridTile *tile = tileOf("D.ARW");
    ASSERT_NE(tile, nullptr);
    QTest::mouseDClick(tile, Qt::LeftButton, Qt::NoModifier, tile->rect().center());
    EXPECT_EQ(controller->mode(), CullViewMode::loupe);
    EXPECT_EQ(controller->selectedImageIDs(), selected({"D.ARW"}));
    EXPECT_EQ(controller->currentIndex(), 3);
}

// A.ARW has previews and B.ARW has no preview record, which covers both kinds of thumbnail
// request. The accessible name joins file name, stars and flag, and keeps the plural even for one
// star.
TEST_F(GridViewTest, TilesDescribeThemselvesAndShowTheirThumbnails)
{
    shoot.addImage("A.ARW");
    shoot.addPreviews("A.ARW");
    shoot.addRating("A.ARW", 3, "pick");
    shoot.addImage("B.ARW"); // no preview record at all
    shoot.addRating("B.ARW", 1, "reject");
    show();
    click("A.ARW");
    QAccessibleInterface *a = QAccessible::queryAccessibleInterface(tileOf("A.ARW"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("A.ARW, 3 stars, pick"));
    EXPECT_EQ(a->role(), QAccessible::Button);
    EXPECT_TRUE(a->state().selected);
    QAccessibleInterface *b = QAccessible::queryAccessibleInterface(tileOf("B.ARW"));
    EXPECT_EQ(b->text(QAccessible::Name), QStringLiteral("B.ARW, 1 stars, reject"));
    EXPECT_FALSE(b->state().selected);
    ASSERT_NE(b->actionInterface(), nullptr);
    EXPECT_EQ(b->actionInterface()->actionNames(),
              (QStringList{QAccessibleActionInterface::pressAction(), "Toggle selection", "Open in Loupe"}));
    // Run through the accessibility interface, the toggle acts like a Ctrl-click: B.ARW joins
    // A.ARW and becomes the current photograph, which the next checks rely on.
    b->actionInterface()->doAction(QStringLiteral("Toggle selection"));
    EXPECT_EQ(controller->selectedImageIDs(), selected({"A.ARW", "B.ARW"}));

    // The thumbnail asks for the compare preview, then the full one.
    ASSERT_EQ(controller->currentImage()->filename, "B.ARW");
    EXPECT_FALSE(controller->preview(*controller->currentImage()));
    const PreviewRecord preview = *controller->preview(controller->images()[0]);
    EXPECT_EQ(tileOf("A.ARW")->picture()->request().paths,
              (std::vector<std::string>{*preview.comparePreviewPath, *preview.fullPreviewPath}));
    ASSERT_TRUE(waitUntil([&] { return tileOf("A.ARW")->picture()->immediateImage().has_value(); }));
    EXPECT_EQ(tileOf("A.ARW")->picture()->immediateImage()->size(), QSize(48, 32));
    EXPECT_TRUE(tileOf("B.ARW")->picture()->request().paths.empty());
}

TEST_F(GridViewTest, AnUnderscoreInAFileNameIsDrawnWhole)
{
    // Names that differ only in a last underscore: their captions differ by
    // the underscore alone, and by all of it.
    open({"IMG_1006_", "IMG_1006"});
    auto caption = [&](const std::string &name) {
        GridTile *tile = tileOf(name);
        const QImage shot = tile->grab().toImage();
        // Cuts off the picture and 8 more pixels, leaving the strip with the caption, so that the
        // thumbnails cannot add to the count of differing rows.
        const int top = int(GridTile::pictureHeight(tile->state().tileSize)) + 8;
        return shot.copy(0, top, shot.width(), shot.height() - top);
    };
    const QImage with = caption("IMG_1006_");
    const QImage without = caption("IMG_1006");
    // Should the tile clip the bottom of its caption, fewer rows would differ than the underscore
    // covers when drawn with room to spare. The check is a lower bound, so more differing rows do
    // no harm.
    EXPECT_GE(differingRows(with, without), underscoreRows(QMFont::style(QMTextStyle::caption)));
}

TEST_F(GridViewTest, SliderSetsTheTileSizeAndRecentres)
{
    std::vector<std::string> names;
    // Two digits with a leading zero, as in P07.ARW, make the order by name the same as the order
    // by number, so index 40 is P40.ARW.
    for (int i = 0; i < 60; ++i)
        names.push_back(QStringLiteral("P%1.ARW").arg(i, 2, 10, QLatin1Char('0')).toStdString());
    open(names);
    controller->setCurrentIndex(40);
    ASSERT_TRUE(waitUntil([&] { return tileOf("P40.ARW") != nullptr; }));
    QScrollArea *area = grid->scrollArea();
    const auto centred = [&](const std::string &name) {
        GridTile *tile = tileOf(name);
        if (!tile)
            return false;
        // A tile's position is within the scrolled content, so the scroll value is taken off to
        // get its place in the viewport. A tile centred at 1500 with the bar at 1200 sits at 300,
        // the middle of a viewport 600 high; one pixel of rounding is allowed.
        const int middle = tile->geometry().center().y() - area->verticalScrollBar()->value();
        return std::abs(middle - area->viewport()->height() / 2) <= 1;
    };
    ASSERT_TRUE(waitUntil([&] { return centred("P40.ARW"); }));

    QSignalSpy settled(grid, &GridView::scrollSettled);
    grid->sizeSlider()->setValue(320);
    EXPECT_DOUBLE_EQ(controller->gridThumbnailSize(), 320);
    ASSERT_TRUE(waitUntil([&] { return settled.count() > 0; }));
    EXPECT_TRUE(centred("P40.ARW"));
    EXPECT_DOUBLE_EQ(GridTile::pictureHeight(320), 230.4);
    EXPECT_EQ(tileOf("P40.ARW")->picture()->height(), 230);
    EXPECT_GE(tileOf("P40.ARW")->width(), 320);
    // 978 / 338 is 2.89, rounded down to 2: three columns would need 3 × 320 + 2 × 18 = 996
    // pixels, and only 960 are there.
    EXPECT_EQ(grid->columnCount(), 2); // (1000 - 40 + 18) / (320 + 18)
}

// Jumps through a long list and gathers, at each stop, the paths the grid had reason to load; at
// the end the cache must hold no thumbnail outside that set.
TEST_F(GridViewTest, ScrollingTwentyThousandLoadsOnlyWhatIsNearTheScreen)
{
    addManyImages(shoot, 20'000);
    show();
    ASSERT_EQ(controller->images().size(), 20'000u);
    QScrollBar *bar = grid->scrollArea()->verticalScrollBar();
    std::set<std::string> allowed;
    const auto settle = [&] {
        // The order matters: the prefetch has to end before the cache's remaining work is waited
        // for, then posted results are delivered, and only then are the requests gathered. A
        // failed ASSERT leaves just this lambda, not the test.
        ASSERT_TRUE(waitForFuture(grid->prefetchFinished()));
        cache.waitForBackgroundWork();
        ASSERT_TRUE(deliverPostedEvents());
        for (const PreviewImageRequest &request : grid->prefetchRequests())
            allowed.insert(request.paths.begin(), request.paths.end());
        for (const std::string &id : grid->visibleIDs()) {
            const auto paths = grid->tile(id)->picture()->request().paths;
            allowed.insert(paths.begin(), paths.end());
        }
    };
    settle();
    EXPECT_LE(grid->visibleIDs().size(), 40u); // a few rows, never the list
    // The bar jumps rather than glides, so the photographs passed over are not shown on the way
    // and must not be decoded.
    for (int value : {bar->maximum() / 2, bar->maximum() / 2 + 3000, bar->maximum() - 10}) {
        bar->setValue(value);
        settle();
    }
    // Every tile on screen got its thumbnail; nothing far away was decoded.
    for (const std::string &id : grid->visibleIDs())
        EXPECT_TRUE(grid->tile(id)->picture()->immediateImage().has_value());
    EXPECT_GT(cache.decodeCount(), 0u);
    EXPECT_LE(cache.decodeCount(), allowed.size());
    int cachedOutside = 0;
    // Calling front() needs at least one path in the request, which holds because addManyImages
    // gives every photograph a compare preview.
    for (std::int64_t i = 0; i < 20'000; ++i) {
        const PreviewImageRequest request = controller->thumbnailRequest(i);
        if (!allowed.contains(request.paths.front()) && cache.cachedThumbnail(request))
            ++cachedOutside;
    }
    EXPECT_EQ(cachedOutside, 0);
}

} // namespace
} // namespace quillmere
