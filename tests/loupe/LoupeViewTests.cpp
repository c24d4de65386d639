// The loupe on real shoots: catalogue rows on disk, preview files and JPEG
// originals that the shared loading path decodes and checks.

#include "culling/AsyncCachedImage.h"
#include "focus/FocusMonitorOverlay.h"
#include "grid/ImageInfoOverlay.h"
#include "loupe/LoupeControls.h"
#include "loupe/LoupeImage.h"
#include "loupe/LoupeTestSupport.h"
#include "loupe/LoupeView.h"
#include "loupe/RAWFocusInspector.h"
#include "previews/PreviewService.h"
#include "ui/UITestSupport.h"

#include "fixtures/Fixtures.h"
#include "fixtures/TestJPEG.h"

#include <QAccessible>
#include <QTest>

#include <cmath>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;

// Fixture for one loupe view at a time. The shoot and the zoom state are members, so they outlive
// the controller and view that each test makes as locals. The view works on the fixture's own zoom
// object: a test can set the zoom there without touching a control, and read there what a click in
// the view did.
class LoupeViewTest : public ::testing::Test {
protected:
    LoupeShoot shoot;
    LoupeZoomState zoom;

    // The view gets the controller by reference, so callers declare the controller first and the
    // view after it; locals go in reverse order, which takes the view away before the controller.
    // The zoom state, preferences, focus service and cache all come from the fixture.
    std::unique_ptr<LoupeView> makeView(CullController &controller, LoupeLayout layout = LoupeLayout::full)
    {
        auto view = std::make_unique<LoupeView>(controller, zoom, layout, shoot.preferences,
                                                shoot.state->focusService(), shoot.cache);
        view->resize(1000, 700);
        view->show();
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a
        // function that returns one. After a time-out the test is marked failed but still gets its
        // view.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        return view;
    }

    // Previews recorded in the catalogue whose files are gone.
    void addGonePreviews(const std::string &relative)
    {
        // The files are written and recorded first and only then removed, so the row goes on
        // naming paths that lead nowhere. That differs from a photograph without a preview row,
        // for which the view makes no image at all but a placeholder.
        const PreviewRecord preview = shoot.addPreviews(relative);
        std::filesystem::remove(*preview.fullPreviewPath);
        std::filesystem::remove(*preview.comparePreviewPath);
    }

    // `count` photographs with 2400 and 1200 pixel previews (with a scene,
    // each a noisy photograph of its own), added to a loaded controller; the
    // view shows the first with its final image and its prefetch has ended.
    struct Shown {
        // The order of these two members matters: they are destroyed from the last to the first,
        // so the view goes before the controller it refers to. That also holds when a test takes
        // the pair apart with a structured binding.
        std::unique_ptr<CullController> controller;
        std::unique_ptr<LoupeView> view;
    };
    // Failures in here are recorded with EXPECT and do not stop the caller, so a test that uses
    // this asks HasFailure() right afterwards, before it relies on the view.
    Shown showSettled(int count, bool noisy)
    {
        for (int i = 0; i < count; ++i) {
            const std::string name = "P" + std::to_string(i) + ".ARW";
            shoot.addImage(name);
            // With noise the seed is i + 1, so four photographs get seeds 1 to 4 and no two share
            // a picture. Without it no seed is passed and the previews keep the plain test
            // picture.
            shoot.addPreviews(name, {2400, 1600}, {1200, 800},
                              noisy ? std::optional<std::uint32_t>(i + 1) : std::nullopt);
        }
        // The controller has to be in place before the view can be made from it. It lives on the
        // heap, so moving the pair out to the caller does not change the address the view holds.
        Shown shown{shoot.loadedController(), nullptr};
        shown.view = makeView(*shown.controller);
        EXPECT_TRUE(settled(*shown.view));
        return shown;
    }

    static bool showsFinalImage(const LoupeView &view)
    {
        // Compares Qt's cache keys instead of pixels: copies that share their data have the same
        // key, while a second decode of the same file has another. With no image widget, nothing
        // shown or no final image yet the answer is false, so two missing images do not count as
        // equal.
        const LoupeImage *image = view.image();
        const auto shown = image ? image->shownImage() : std::nullopt;
        const auto final = image ? image->loader().finalImage() : std::nullopt;
        return shown && final && shown->cacheKey() == final->cacheKey();
    }
    // The final image is shown and the three prefetch jobs running now have
    // ended (a job started again replaces the one waited for).
    static bool settled(const LoupeView &view)
    {
        // Each look asks for running() anew, so a job that was replaced in the meantime is judged
        // by its successor. The picture and the three jobs must all be ready in the same look.
        return waitUntil([&] {
            return showsFinalImage(view) && view.displayPrefetch().running().isFinished()
                && view.quickPrefetch().running().isFinished() && view.thumbnailPrefetch().running().isFinished();
        });
    }

    // Weaker than showsFinalImage(): whatever picture is on show is enough, even one that a better
    // one will still replace. It is also false when the view has no image widget.
    static bool imageShown(const LoupeView &view) { return view.image() && view.image()->shownImage().has_value(); }
};

TEST_F(LoupeViewTest, AChangedOriginalAtFullSizeSetsTheErrorAndReturnsToFit)
{
    // The row is saved with the size, time and hash of a 320 by 240 file, the default of addJPEG.
    // The previews let the loupe show something at fit without the original.
    shoot.addJPEG("IMG_0001.jpg");
    shoot.addPreviews("IMG_0001.jpg");
    auto controller = shoot.loadedController();
    auto view = makeView(*controller);
    ASSERT_TRUE(waitUntil([&] { return imageShown(*view); }));

    // The original is rewritten after the scan recorded it.
    writeTestJPEG(shoot.root / "IMG_0001.jpg", TestJPEG{.width = 330, .height = 240});
    // At fit the preview is enough; at 100 percent the original is wanted. The file is now 330
    // pixels wide and no longer the one that was recorded, so its load is refused and the view
    // must both report this and leave the zoom it cannot serve.
    zoom.setZoom(LoupeZoom::actualSize());
    ASSERT_TRUE(waitUntil([&] { return controller->error().has_value(); }));
    EXPECT_EQ(*controller->error(), LoupeView::originalJPEGFailure);
    EXPECT_EQ(zoom.zoom(), LoupeZoom::fit());
}

TEST_F(LoupeViewTest, AnOriginalDeletedWhileCullingIsToldAsGoneAndItsRatingStillApplies)
{
    shoot.addJPEG("IMG_0001.jpg");
    shoot.addPreviews("IMG_0001.jpg");
    auto controller = shoot.loadedController();
    auto view = makeView(*controller);
    ASSERT_TRUE(waitUntil([&] { return imageShown(*view); }));

    // Only the file goes; the catalogue row and the preview files stay. That is why the picture
    // and the rating below must still work.
    std::filesystem::remove(shoot.root / "IMG_0001.jpg");
    QTest::mouseClick(view->actualSizeChip(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return controller->error().has_value(); }));
    EXPECT_EQ(*controller->error(),
              QStringLiteral("IMG_0001.jpg is no longer in the shoot folder: its original was moved or deleted. "
                             "Quillmere keeps its preview and rating; scan the shoot again once you have found it or "
                             "let it go."));
    EXPECT_EQ(zoom.zoom(), LoupeZoom::fit());
    EXPECT_TRUE(imageShown(*view)) << "its preview still shows";

    // No rating was added in this test, so the stored one is first checked for being there and
    // only then read.
    QTest::mouseClick(view->starButton(4), Qt::LeftButton);
    EXPECT_TRUE(waitUntil(
        [&] { return shoot.storedRating("IMG_0001.jpg") && shoot.storedRating("IMG_0001.jpg")->rating == 4; }));
    // The rating's own work (its row in memory, the counts) is done before
    // the next look at 100 percent, which its refresh would otherwise restart.
    ASSERT_TRUE(waitUntil([&] { return shoot.state->coreCatalogWorkCount() == 0; }));

    // A folder that cannot be reached at all is offline, not a deleted file.
    controller->setError(std::nullopt);
    // The whole root gets another name beside its old place. The original is again not found at
    // its path, but this time because the folder itself is missing, and the message must tell the
    // two cases apart.
    const std::filesystem::path away = shoot.root.parent_path() / "away";
    std::filesystem::rename(shoot.root, away);
    QTest::mouseClick(view->actualSizeChip(), Qt::LeftButton);
    // The earlier message was cleared before the click. Had it stayed, this wait would end at once
    // and the next check would read the old text.
    ASSERT_TRUE(waitUntil([&] { return controller->error().has_value(); }));
    EXPECT_EQ(*controller->error(), LoupeView::originalJPEGFailure);
    // The root gets its name back before the test ends, so the fixture is taken down with the
    // folder where its members expect it.
    std::filesystem::rename(away, shoot.root);
}

// At fit a failed load concerns the previews, not the original, so even a JPEG photograph must
// raise no error and stay at fit. Compare the tests above, where the original itself fails at 100
// percent.
TEST_F(LoupeViewTest, AJPEGWhosePreviewsFailAtFitLeavesNoMessage)
{
    shoot.addJPEG("IMG_0001.jpg");
    addGonePreviews("IMG_0001.jpg");
    auto controller = shoot.loadedController();
    bool failed = false;
    // Built by hand and not with makeView(), which shows the view before returning. The failure
    // callback below has to be in place before the view is shown, or the failure could pass
    // unseen.
    auto view = std::make_unique<LoupeView>(*controller, zoom, LoupeLayout::full, shoot.preferences,
                                            shoot.state->focusService(), shoot.cache);
    LoupeImage::Inputs inputs = view->image()->inputs();
    auto reaction = inputs.onLoadFailure;
    // The view's own reaction is kept and called after the flag is set. Replacing it would make
    // the test pass for the wrong reason, since nothing would then be left that could set an
    // error.
    inputs.onLoadFailure = [&] {
        failed = true;
        reaction();
    };
    view->image()->setInputs(std::move(inputs));
    view->resize(1000, 700);
    view->show();
    // The absence of an error proves something only once the load has failed, so that is waited
    // for first. Delivering the posted events then gives a late message its chance to appear
    // before the check.
    ASSERT_TRUE(waitUntil([&] { return failed; }));
    deliverPostedEvents();
    EXPECT_FALSE(controller->error().has_value());
    EXPECT_EQ(zoom.zoom(), LoupeZoom::fit());
}

// The counterpart for a RAW photograph: a failed load at 100 percent leaves both the error and the
// zoom alone, while a JPEG original that fails there sends the zoom back to fit.
TEST_F(LoupeViewTest, AnUndecodablePreviewOfARawAtFullSizeLeavesNoMessage)
{
    shoot.addImage("DSC_0001.ARW");
    PreviewRecord preview = shoot.addPreviews("DSC_0001.ARW");
    auto controller = shoot.loadedController();
    auto view = makeView(*controller);
    ASSERT_TRUE(waitUntil([&] { return imageShown(*view); }));

    // Only a native preview would be new at 100 %; it is damaged, and the
    // screen previews go away, so nothing decodes.
    const auto native = shoot.root / ".Quillmere/previews/native/broken.jpg";
    writeFile(native, "not a jpeg");
    // The record is the one addPreviews returned, changed and saved again, so the row keeps its
    // other values and gains the native path.
    preview.nativePreviewPath = native.string();
    std::filesystem::remove(*preview.fullPreviewPath);
    std::filesystem::remove(*preview.comparePreviewPath);
    shoot.write([&](CatalogueConnection &db) { return RecordStore::save(db, preview); });
    // Saving changes only the row on disk; the controller knows the native path after a reload.
    // The cache is emptied next, as the picture decoded at fit would otherwise still be at hand
    // and no load would have to fail.
    ASSERT_TRUE(waitForFuture(controller->reload()));
    shoot.cache.removeAll();

    bool failed = false;
    LoupeImage::Inputs inputs = view->image()->inputs();
    auto reaction = inputs.onLoadFailure;
    // Set after the reload and before the zoom changes, so the failure it sees is the one the zoom
    // brings about. The view's own reaction still runs.
    inputs.onLoadFailure = [&] {
        failed = true;
        reaction();
    };
    view->image()->setInputs(std::move(inputs));
    zoom.setZoom(LoupeZoom::actualSize());
    ASSERT_TRUE(waitUntil([&] { return failed; }));
    deliverPostedEvents();
    EXPECT_FALSE(controller->error().has_value());
    EXPECT_EQ(zoom.zoom(), LoupeZoom::actualSize());
}

// Follows one view through three states: a JPEG whose original is shown at 100 percent, a RAW file
// for which only preview pixels are there, and the minimal layout, which has no badge.
TEST_F(LoupeViewTest, TheBadgeNamesWherePixelsComeFromAtFullSize)
{
    // The 400 by 300 size is given explicitly because the wait below recognises the original by
    // it. Change the two together.
    shoot.addJPEG("IMG_0001.jpg", {400, 300});
    shoot.addPreviews("IMG_0001.jpg");
    shoot.addImage("IMG_0002.ARW");
    shoot.addPreviews("IMG_0002.ARW", {200, 150});
    auto controller = shoot.loadedController();
    auto view = makeView(*controller);
    ASSERT_TRUE(waitUntil([&] { return imageShown(*view); }));
    EXPECT_EQ(view->image()->zoomBadgeText(), QStringLiteral("Fit"));
    EXPECT_EQ(view->image()->accessibleValueText(), QStringLiteral("Fit to window"));

    view->actualSizeChip()->click();
    ASSERT_TRUE(waitUntil([&] {
        const auto shown = view->image()->shownImage();
        return shown && shown->size() == QSize(400, 300);
    })) << "the original itself is shown at 100 %";
    EXPECT_EQ(view->image()->zoomBadgeText(), QStringLiteral("100% · Original JPEG"));
    EXPECT_TRUE(view->actualSizeChip()->isSelected());
    EXPECT_FALSE(view->fitChip()->isSelected());
    EXPECT_FALSE(controller->error().has_value());

    controller->moveNext(1);
    EXPECT_EQ(zoom.zoom(), LoupeZoom::fit()) << "every photograph opens fitted";
    // The move has just set the zoom back to fit, so 100 percent has to be chosen again for the
    // second photograph.
    zoom.setZoom(LoupeZoom::actualSize());
    ASSERT_TRUE(waitUntil([&] { return imageShown(*view); }));
    // The badge names the source of the pixels; the text for assistive technology gives the
    // percentage alone.
    EXPECT_EQ(view->image()->zoomBadgeText(), QStringLiteral("100% · Preview pixels"));
    EXPECT_EQ(view->image()->accessibleValueText(), QStringLiteral("100 percent"));

    // The layout changes on a view that is already shown. Header and control bar are then null and
    // not merely hidden, so code that uses these accessors must check them first.
    view->setLoupeLayout(LoupeLayout::minimal);
    EXPECT_EQ(view->image()->zoomBadgeText(), std::nullopt);
    EXPECT_EQ(view->header(), nullptr);
    EXPECT_EQ(view->controlBar(), nullptr);
}

TEST_F(LoupeViewTest, RAWInspectionWaitsForAnIdleApplicationAndOpensTheInspector)
{
    shoot.addImage("IMG_0001.ARW");
    shoot.addPreviews("IMG_0001.ARW", {200, 150});
    shoot.addImage("IMG_0002.ARW");
    shoot.addPreviews("IMG_0002.ARW", {200, 150});
    auto controller = shoot.loadedController();
    auto view = makeView(*controller);
    EXPECT_TRUE(view->rawInspectionPill()->isVisible());
    EXPECT_TRUE(view->rawInspectionPill()->isEnabled());

    // Catalogue work in progress, as the owner reports it: the pill waits on
    // the same photograph, and a press does nothing.
    CatalogueWorkTicket work = shoot.state->catalogueWork().tryBegin();
    // The ticket stands for running catalogue work until end() is called. It may be refused, so it
    // is tested before the rest of the test leans on it.
    ASSERT_TRUE(work);
    // The test plays the owner here: it calls this itself whenever the work begins or ends, and
    // the pill is looked at only after the call.
    view->applicationIdleChanged();
    EXPECT_FALSE(view->rawInspectionPill()->isEnabled());
    view->rawInspectionPill()->click();
    EXPECT_EQ(view->findChild<RAWFocusInspector *>(), nullptr);
    work.end();

    // The order counts: the ticket has ended before the view is told, so the view finds the
    // application idle when it looks again.
    view->applicationIdleChanged();
    ASSERT_TRUE(view->rawInspectionPill()->isEnabled());
    view->rawInspectionPill()->click();
    RAWFocusInspector *inspector = view->findChild<RAWFocusInspector *>();
    ASSERT_NE(inspector, nullptr);
    // The inspector is found as a child of the view but has a window of its own, and closing that
    // window must also remove the inspector. The wait leaves room for a deletion that happens in
    // the event loop.
    inspector->window()->close();
    ASSERT_TRUE(waitUntil([&] { return view->findChild<RAWFocusInspector *>() == nullptr; }));
}

// The shoot has no photographs, yet both overlays are switched on before the view is made. The
// focus monitor has its layer even so; the information overlay, which describes a photograph, has
// none.
TEST_F(LoupeViewTest, AnEmptyListShowsNoPhotographAndDisabledControls)
{
    auto controller = shoot.loadedController();
    shoot.preferences.setFocusMonitorVisible(true);
    shoot.preferences.setInfoOverlayVisible(true);
    auto view = makeView(*controller);
    EXPECT_EQ(view->positionText(), QStringLiteral("0 / 0"));
    EXPECT_EQ(view->image(), nullptr);
    EXPECT_EQ(view->noPreviewPlaceholder(), nullptr);
    // The star may be hidden itself or sit in a hidden parent. isVisibleTo() covers the second
    // case, so the test does not depend on which widget of the bar is hidden.
    EXPECT_TRUE(view->starButton(1)->isHidden() || !view->starButton(1)->isVisibleTo(view.get()));
    EXPECT_FALSE(view->fitChip()->isEnabled());
    EXPECT_FALSE(view->actualSizeChip()->isEnabled());
    // The two inspection pills differ without a photograph: the RAW one keeps its place but is
    // disabled, the one for originals is not shown.
    EXPECT_TRUE(view->rawInspectionPill()->isVisibleTo(view.get()));
    EXPECT_FALSE(view->rawInspectionPill()->isEnabled());
    EXPECT_FALSE(view->originalInspectionPill()->isVisibleTo(view.get()));
    EXPECT_NE(view->header(), nullptr) << "an empty bar";
    EXPECT_NE(view->focusMonitorLayer(), nullptr);
    EXPECT_EQ(view->informationLayer(), nullptr);
}

TEST_F(LoupeViewTest, TheBarRatesAndFlagsThroughTheController)
{
    shoot.addImage("A.ARW");
    shoot.addPreviews("A.ARW");
    shoot.addImage("B.ARW");
    shoot.addRating("A.ARW", 0, "pick");
    auto controller = shoot.loadedController();
    // Both automatic moves are switched off. Otherwise a rating or a flag could carry the view on
    // to B, and the checks that follow are all about A.
    controller->setAutoAdvanceOnRating(false);
    controller->setAutoAdvanceOnFlag(false);
    auto view = makeView(*controller);

    EXPECT_EQ(view->starButton(1)->toolTip(), QStringLiteral("Rate 1 stars (1)"));
    EXPECT_EQ(view->starButton(1)->accessibleName(), QStringLiteral("Rate 1 stars"));
    EXPECT_EQ(view->starButton(5)->toolTip(), QStringLiteral("Rate 5 stars (5)"));
    EXPECT_EQ(view->positionText(), QStringLiteral("1 / 2"));
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(view->starButton(n)->symbolName(), QStringLiteral("star")) << n;
    EXPECT_EQ(view->pickButton()->symbolName(), QStringLiteral("flag.fill"));

    QTest::mouseClick(view->starButton(3), Qt::LeftButton);
    // Two waits for one click: the first for the rating to reach the catalogue, the second for the
    // bar to show it. With three stars, star 3 is filled and star 4 is still empty.
    ASSERT_TRUE(waitUntil([&] { return shoot.storedRating("A.ARW")->rating == 3; }));
    ASSERT_TRUE(waitUntil([&] { return view->starButton(3)->symbolName() == QStringLiteral("star.fill"); }));
    EXPECT_EQ(view->starButton(4)->symbolName(), QStringLiteral("star"));

    // Pick on a picked photograph clears the flag; reject then sets reject.
    QTest::mouseClick(view->pickButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return shoot.storedRating("A.ARW")->flag == "none"; }));
    ASSERT_TRUE(waitUntil([&] { return view->pickButton()->symbolName() == QStringLiteral("flag"); }));
    QTest::mouseClick(view->rejectButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return shoot.storedRating("A.ARW")->flag == "reject"; }));
    QTest::mouseClick(view->clearRatingButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return shoot.storedRating("A.ARW")->rating == 0; }));

    QTest::mouseClick(view->nextButton(), Qt::LeftButton);
    // Moving takes effect within the click, so the index and the position text are read at once,
    // unlike ratings and flags, which are waited for.
    EXPECT_EQ(controller->currentIndex(), 1);
    EXPECT_EQ(view->positionText(), QStringLiteral("2 / 2"));
    // B has no preview record: its name is shown in the placeholder.
    EXPECT_EQ(view->image(), nullptr);
    ASSERT_NE(view->noPreviewPlaceholder(), nullptr);
    EXPECT_TRUE(shownTexts(view->noPreviewPlaceholder()).contains(QStringLiteral("B.ARW")));
    EXPECT_TRUE(shownTexts(view->noPreviewPlaceholder()).contains(QStringLiteral("Preview not yet generated")));
    QTest::mouseClick(view->previousButton(), Qt::LeftButton);
    EXPECT_EQ(controller->currentIndex(), 0);
}

// Checks that the placeholder tells a photograph the run has tried and failed on from one no run
// has seen. Three kinds of unreadable file go through the run, and a fourth photograph is added
// only afterwards.
TEST_F(LoupeViewTest, AFileThePreviewRunCouldNotReadSaysSoWithItsReason)
{
    // A damaged JPEG and a real camera's RAW file without its pixel data,
    // catalogued as a scan would, then put through a real preview run.
    shoot.addJPEG("good.jpg");
    writeTruncatedCopy(shoot.root / "good.jpg", shoot.root / "broken.jpg", 300);
    shoot.insertImage(shoot.scannedRecord("broken.jpg", ShootCatalogue::Identity::optional));
    writeFile(shoot.root / "DSC_0001.nef", readFile(testdataDir() / "camera" / "Nikon.nef"));
    shoot.insertImage(shoot.scannedRecord("DSC_0001.nef", ShootCatalogue::Identity::optional));
    // A card reader's leftover: a RAW file of no bytes at all.
    writeFile(shoot.root / "IMG_0002.CR2", "");
    shoot.insertImage(shoot.scannedRecord("IMG_0002.CR2", ShootCatalogue::Identity::optional));
    ASSERT_TRUE(waitForFuture(shoot.state->previewService().generatePreviews(shoot.project, shoot.root, shoot.database,
                                                                             shoot.state->previewHost()),
                              120'000));
    // The three are broken.jpg, DSC_0001.nef and IMG_0002.CR2; good.jpg, from which the broken
    // copy was made, is not among them. If this count is off, the reasons checked below would mean
    // little, so the test stops here.
    ASSERT_EQ(shoot.state->previewProgress().failed, 3);
    shoot.addImage("waiting.ARW"); // found after the run: no run has tried it

    auto controller = shoot.loadedController();
    auto view = makeView(*controller);
    // Goes to the photograph by its file name, since the order of the list is the controller's
    // affair, and returns the texts of its placeholder. Without a placeholder the list is empty,
    // so the caller's checks fail instead of reading through a null pointer.
    const auto showing = [&](const std::string &name) {
        for (std::size_t i = 0; i < controller->images().size(); ++i)
            if (controller->images()[i].filename == name)
                controller->setCurrentIndex(std::int64_t(i));
        EXPECT_EQ(view->image(), nullptr);
        return view->noPreviewPlaceholder() ? shownTexts(view->noPreviewPlaceholder()) : QStringList();
    };

    // The reason is read whole: every line of it gets its height, inside
    // the stage, at the window's size and at a narrow one.
    const auto reasonShownWhole = [&](const QString &reason) {
        // The narrow width makes the sentence wrap into more lines, which is where a label with
        // too little height would cut it. The result is an AssertionResult, so a failure names the
        // text and the measurements.
        for (const QSize size : {QSize(1000, 700), QSize(420, 700)}) {
            view->resize(size);
            // A resize only asks for a new layout through a posted event. Without delivering it
            // the label would be measured with its old geometry.
            QCoreApplication::sendPostedEvents();
            auto *label = view->findChild<QLabel *>(QStringLiteral("unreadableReason"));
            if (!label || !isShown(label, view.get()) || label->text() != reason || !label->wordWrap())
                return ::testing::AssertionFailure() << "no reason line " << reason.toStdString();
            const QRect inStage(label->mapTo(view.get(), QPoint(0, 0)), label->size());
            // heightForWidth() gives the height the wrapped text needs at the label's present
            // width. A label 36 pixels high whose text needs 54 is reported as cut, and so is one
            // that is high enough but reaches outside the view.
            if (label->height() < label->heightForWidth(label->width()) || !view->rect().contains(inStage))
                return ::testing::AssertionFailure()
                    << reason.toStdString() << " cut at " << size.width() << " wide: " << label->width() << "x"
                    << label->height() << " needs " << label->heightForWidth(label->width());
        }
        // Back to the size makeView() gave, so the next photograph starts from the same geometry.
        view->resize(1000, 700);
        return ::testing::AssertionSuccess();
    };

    QStringList texts = showing("broken.jpg");
    EXPECT_TRUE(texts.contains(QStringLiteral("This photograph could not be read")));
    EXPECT_TRUE(texts.contains(
        QStringLiteral("The file could not be read: it is damaged, or larger than Quillmere can open.")));
    EXPECT_TRUE(reasonShownWhole(
        QStringLiteral("The file could not be read: it is damaged, or larger than Quillmere can open.")));
    EXPECT_FALSE(texts.contains(QStringLiteral("Preview not yet generated")));
    EXPECT_TRUE(texts.contains(QStringLiteral("broken.jpg")));

    texts = showing("DSC_0001.nef");
    EXPECT_TRUE(texts.contains(QStringLiteral("This photograph could not be read")));
    EXPECT_TRUE(texts.contains(QStringLiteral("The file could not be read: it appears to be damaged or incomplete.")))
        << texts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(
        reasonShownWhole(QStringLiteral("The file could not be read: it appears to be damaged or incomplete.")));

    // Empty, which is not "too large".
    texts = showing("IMG_0002.CR2");
    EXPECT_TRUE(texts.contains(QStringLiteral("The file is empty: it holds no photograph.")))
        << texts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(reasonShownWhole(QStringLiteral("The file is empty: it holds no photograph.")));

    // Never tried and therefore not failed: this one must keep the ordinary wording although the
    // run is over.
    texts = showing("waiting.ARW");
    EXPECT_TRUE(texts.contains(QStringLiteral("Preview not yet generated")));
    EXPECT_FALSE(texts.contains(QStringLiteral("This photograph could not be read")));
}

TEST_F(LoupeViewTest, TheOverlayTogglesWriteTheirPreferencesAndTheMonitorKeepsItsCorner)
{
    shoot.addImage("A.ARW");
    shoot.addPreviews("A.ARW");
    auto controller = shoot.loadedController();
    // Written straight into the settings store, since the typed setter takes only a
    // FocusMonitorCorner and could not leave an unknown word there. It happens before the view
    // exists, so the view meets the value when it first places the monitor.
    shoot.preferences.store().setValue(PreferenceKeys::focusMonitorCorner, QStringLiteral("middle"));
    auto view = makeView(*controller);
    EXPECT_EQ(view->focusMonitorLayer(), nullptr);

    QTest::mouseClick(view->focusMonitorToggle(), Qt::LeftButton);
    EXPECT_TRUE(shoot.preferences.focusMonitorVisible());
    ASSERT_NE(view->focusMonitorLayer(), nullptr);
    // The monitor works on the current photograph of the open project.
    ASSERT_TRUE(waitUntil([&] { return view->focusMonitorLayer()->resolved().has_value(); }));
    const QWidget *stage = view->focusMonitorLayer()->parentWidget();
    const QRect monitor = view->focusMonitorLayer()->geometry();
    // QRect::right() is the last column inside the rectangle, one less than left plus width, hence
    // the extra 1. With a margin of 16 on a stage 1000 wide it is 983.
    EXPECT_EQ(monitor.right(), stage->width() - 16 - 1) << "an unknown corner is the bottom right";
    EXPECT_EQ(monitor.bottom(), stage->height() - 16 - 1);
    // Changed through the preferences and not through the view, which must follow at once: the new
    // place is read with no wait between.
    shoot.preferences.setFocusMonitorCorner(FocusMonitorCorner::topLeft);
    EXPECT_EQ(view->focusMonitorLayer()->geometry().topLeft(), QPoint(16, 16));
    // The fixture sets the light appearance, yet the toggle that is on uses the accent's dark
    // variant.
    EXPECT_EQ(view->focusMonitorToggle()->color(), QMPalette::accent.darkColor());

    QTest::mouseClick(view->informationToggle(), Qt::LeftButton);
    EXPECT_TRUE(shoot.preferences.infoOverlayVisible());
    ASSERT_NE(view->informationLayer(), nullptr);
    EXPECT_EQ(view->informationLayer()->pos(), QPoint(16, 56)) << "below the header";
    EXPECT_EQ(view->informationLayer()->inputs().image->id, shoot.idOf("A.ARW"));
    EXPECT_EQ(view->informationLayer()->inputs().rootPath, shoot.root);
    ASSERT_TRUE(waitUntil([&] { return !view->informationLayer()->isLoading(); }));
    shoot.preferences.setHUDLevel(HUDLevel::off);
    EXPECT_EQ(view->header(), nullptr);
    // With the header gone the information layer moves up from 56 to 0 and keeps its distance of
    // 16 from the left.
    EXPECT_EQ(view->informationLayer()->pos(), QPoint(16, 0));
    QTest::mouseClick(view->informationToggle(), Qt::LeftButton);
    EXPECT_FALSE(shoot.preferences.infoOverlayVisible());
    EXPECT_EQ(view->informationLayer(), nullptr);
}

TEST_F(LoupeViewTest, HeaderShowsWhatTheLevelAndPreferencesAsk)
{
    // The photograph lies in a subfolder so that its relative path differs from its file name;
    // only then can the folder line be told from the name.
    shoot.addImage("card/A.ARW", 60);
    shoot.addPreviews("card/A.ARW");
    shoot.addRating("card/A.ARW", 2, "reject");
    auto controller = shoot.loadedController();
    auto view = makeView(*controller);
    ASSERT_NE(view->header(), nullptr);
    QStringList texts = shownTexts(view->header());
    EXPECT_TRUE(texts.contains(QStringLiteral("A.ARW")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Reject")));
    EXPECT_FALSE(texts.contains(QStringLiteral("Pick")));
    EXPECT_FALSE(texts.contains(QStringLiteral("card/A.ARW"))) << "the folder line is off by default";

    shoot.preferences.setShowFolder(true);
    shoot.preferences.setShowCaptureTime(true);
    texts = shownTexts(view->header());
    texts.removeDuplicates(); // the path is also its own tool tip
    EXPECT_TRUE(texts.contains(QStringLiteral("card/A.ARW")));
    // The wording of the capture time is not compared. Four different texts after both lines are
    // switched on is what shows that it was added.
    EXPECT_EQ(texts.size(), 4) << texts.join(QStringLiteral(" | ")).toStdString();

    shoot.preferences.setHUDLevel(HUDLevel::minimal);
    texts = shownTexts(view->header());
    EXPECT_EQ(texts, QStringList{QStringLiteral("Reject")});
    // The header can go for two separate reasons: the preference level, or a layout without it.
    // Here the level still allows one and the layout alone removes it, leaving the control bar.
    view->setLoupeLayout(LoupeLayout::noHeader);
    EXPECT_EQ(view->header(), nullptr);
    EXPECT_NE(view->controlBar(), nullptr);
}

// Relative luminance of an sRGB colour, and the contrast of two.
double luminance(const QColor &c)
{
    // Undoes the sRGB curve, as luminance is a sum of linear light. Mid-grey 0.5 becomes ((0.5 +
    // 0.055) / 1.055) to the power 2.4, about 0.214; the three weights add up to 1, so that is
    // also its luminance.
    auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}
double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour always goes on top, so the order of the arguments does not matter. The
    // result runs from 1 for equal colours to 1.05 / 0.05 = 21 for white on black.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
// Lays a translucent colour over one taken as opaque: the alpha of the lower colour is ignored and
// the result is opaque. Black at 0.45 over grey 0.5 gives about 0.275.
QColor over(const QColor &top, const QColor &below)
{
    const double a = top.alphaF();
    return QColor::fromRgbF(top.redF() * a + below.redF() * (1 - a), top.greenF() * a + below.greenF() * (1 - a),
                            top.blueF() * a + below.blueF() * (1 - a));
}

TEST_F(LoupeViewTest, TheHeadersEmptyStarsStandOutFromTheirShade)
{
    shoot.addImage("A.ARW");
    shoot.addPreviews("A.ARW");
    shoot.addRating("A.ARW", 2, "none");
    auto controller = shoot.loadedController();
    auto view = makeView(*controller);
    ASSERT_NE(view->header(), nullptr);
    std::vector<LoupeSymbol *> empty;
    // Filled stars are called "star.fill", so an exact match on "star" picks out the empty ones. A
    // rating of 2 leaves three of the five.
    for (LoupeSymbol *symbol : view->header()->findChildren<LoupeSymbol *>())
        if (symbol->symbolName() == QStringLiteral("star"))
            empty.push_back(symbol);
    ASSERT_EQ(empty.size(), 3u);
    // The shade is written down here and not read from the header; 255 * 0.45 is 114.75, rounded
    // to 115.
    const QColor shade(0, 0, 0, qRound(255 * 0.45));
    // Over the backdrop and over a mid-grey photograph.
    for (const QColor &photo : {QColor::fromRgbF(0.075, 0.083, 0.080), QColor::fromRgbF(0.5, 0.5, 0.5)}) {
        // The star's colour may be translucent too, so it is laid over the shaded photograph
        // before the two are compared. Over mid-grey the background has a luminance of about
        // 0.061, so a contrast of 3 needs a star of at least about 0.28.
        const QColor background = over(shade, photo);
        for (LoupeSymbol *star : empty)
            EXPECT_GE(contrast(over(star->color(), background), background), 3.0) << photo.name().toStdString();
    }
}

TEST_F(LoupeViewTest, DoubleClickAtFitZoomsToTheClickedPointAndDragPans)
{
    shoot.addImage("A.ARW");
    shoot.addPreviews("A.ARW", {2000, 1400});
    auto controller = shoot.loadedController();
    auto view = makeView(*controller);
    // Settled, the shown photograph's full image is at hand for the zoom.
    ASSERT_TRUE(settled(*view));
    LoupeImage *image = view->image();
    const QRectF fitted = image->currentGeometry().imageRect;
    // A point a quarter of the way into the drawn photograph, measured from the photograph's
    // corner and not the widget's. It is rounded to whole pixels, which is why the centre is
    // compared with a tolerance of 0.01.
    const QPoint click = (fitted.topLeft() + QPointF(fitted.width() / 4, fitted.height() / 4)).toPoint();
    QTest::mouseDClick(image, Qt::LeftButton, Qt::NoModifier, click);
    EXPECT_EQ(zoom.zoom(), LoupeZoom::actualSize());
    EXPECT_NEAR(image->center().x(), 0.25, 0.01);
    EXPECT_NEAR(image->center().y(), 0.25, 0.01);

    const QPointF before = image->center();
    QTest::mousePress(image, Qt::LeftButton, Qt::NoModifier, QPoint(500, 300));
    QTest::mouseMove(image, QPoint(503, 300));
    EXPECT_EQ(image->center(), before) << "below the drag distance";
    QTest::mouseMove(image, QPoint(400, 300));
    // Dragging left moves the centre right. The distance counts from the press at 500, not from
    // the last move at 503: 100 pixels of a photograph 2000 wide are 0.05, so the centre goes from
    // about 0.25 to about 0.30.
    EXPECT_NEAR(image->center().x(), before.x() + 100.0 / 2000, 1e-9);
    EXPECT_TRUE(image->dragStart().has_value());
    QTest::mouseRelease(image, Qt::LeftButton, Qt::NoModifier, QPoint(400, 300));
    EXPECT_FALSE(image->dragStart().has_value());

    // Ctrl+wheel pinches: out stops at fit's scale.
    QWheelEvent wheel(QPointF(500, 300), image->mapToGlobal(QPointF(500, 300)), QPoint(), QPoint(0, -120 * 40),
                      Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
    // Forty wheel steps of 120 in one event, far more than it takes to get down to fit.
    // sendEvent() returns after the event is handled, so the zoom can be read straight away.
    QCoreApplication::sendEvent(image, &wheel);
    const double fitScale =
        LoupeZoom::fit().effectiveScale(QSizeF(2000, 1400), QSizeF(image->size()), image->displayScale());
    // The zoom stops at fit's scale but remains a custom zoom, a value of its own that is not
    // equal to fit(). That is why the double click below still has somewhere to go.
    EXPECT_EQ(zoom.zoom(), LoupeZoom::custom(fitScale));

    // Back at fit the viewport is centred again.
    QTest::mouseDClick(image, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    EXPECT_EQ(zoom.zoom(), LoupeZoom::fit());
    EXPECT_EQ(image->center(), QPointF(0.5, 0.5));
}

TEST_F(LoupeViewTest, AccessibilityNamesTheImageAndItsAction)
{
    shoot.addImage("A.ARW");
    shoot.addPreviews("A.ARW");
    auto controller = shoot.loadedController();
    auto view = makeView(*controller);
    ASSERT_NE(view->image(), nullptr);
    // A custom zoom is told in percent of the shown photograph's pixels.
    ASSERT_TRUE(waitUntil([&] { return imageShown(*view); }));
    QAccessibleInterface *element = QAccessible::queryAccessibleInterface(view->image());
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->text(QAccessible::Name), QStringLiteral("Photo preview"));
    EXPECT_EQ(element->text(QAccessible::Value), QStringLiteral("Fit to window"));
    EXPECT_EQ(element->childCount(), 0);
    QAccessibleActionInterface *actions = element->actionInterface();
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(actions->actionNames(), QStringList{QStringLiteral("Toggle fit and 100 percent")});
    // Runs the action by its name, as assistive technology would, and starts from fit, so the
    // toggle must end at 100 percent. The value texts that follow come from the same interface
    // object, which therefore has to answer with the current zoom.
    actions->doAction(QStringLiteral("Toggle fit and 100 percent"));
    EXPECT_EQ(zoom.zoom(), LoupeZoom::actualSize());
    zoom.setZoom(LoupeZoom::custom(0.4));
    EXPECT_EQ(element->text(QAccessible::Value), QStringLiteral("40 percent"));
}

TEST_F(LoupeViewTest, WhileNothingIsShownTheZoomChosenIsStillTold)
{
    // Previews recorded but gone: nothing is ever shown, as while a new
    // zoom's picture loads.
    shoot.addImage("A.ARW");
    addGonePreviews("A.ARW");
    auto controller = shoot.loadedController();
    auto view = makeView(*controller);
    ASSERT_NE(view->image(), nullptr);
    // Makes sure the case is the intended one: the image widget exists, because there is a preview
    // row, but it has no picture.
    ASSERT_FALSE(imageShown(*view));
    for (const auto &[chosen, told] :
         {std::pair{LoupeZoom::custom(0.4), "40 percent"}, std::pair{LoupeZoom::custom(2.5), "250 percent"},
          std::pair{LoupeZoom::actualSize(), "100 percent"}}) {
        // The text is read directly after the zoom is set, so it has to come from the chosen zoom:
        // 0.4 is told as 40 percent and 2.5 as 250.
        zoom.setZoom(chosen);
        EXPECT_EQ(view->image()->accessibleValueText(), QString::fromLatin1(told));
    }
}

// The prefetch follows the controller's windows; after a move nothing new
// is started beside the frame that brings the next photograph, only once it
// is painted.
TEST_F(LoupeViewTest, PrefetchFollowsTheControllersWindowsOnceTheNewPhotographIsPainted)
{
    for (int i = 0; i < 6; ++i) {
        const std::string name = "P" + std::to_string(i) + ".ARW";
        shoot.addImage(name);
        shoot.addPreviews(name);
    }
    auto controller = shoot.loadedController();
    auto view = makeView(*controller);
    // Asserted before the keys are dereferenced below; a job that is not set up has no key.
    ASSERT_TRUE(view->displayPrefetch().key().has_value());
    EXPECT_EQ(*view->displayPrefetch().key(), controller->neighbourRequests(false));
    EXPECT_EQ(*view->quickPrefetch().key(), controller->neighbourRequests(true));
    EXPECT_EQ(*view->thumbnailPrefetch().key(), controller->gridPrefetchRequests({}));
    // Kept as a value, since the controller answers for its new place once it has moved.
    const auto before = controller->neighbourRequests(false);
    controller->moveNext(2);
    // No events are delivered between the move and this check, so nothing can have been painted
    // yet and the job must still have its old key. The wait after it lets the paint happen.
    EXPECT_EQ(*view->displayPrefetch().key(), before);
    ASSERT_TRUE(waitUntil([&] { return *view->displayPrefetch().key() == controller->neighbourRequests(false); }));
    EXPECT_EQ(*view->quickPrefetch().key(), controller->neighbourRequests(true));
    EXPECT_EQ(*view->thumbnailPrefetch().key(), controller->gridPrefetchRequests({}));
    view->hide();
    // Hiding drops the key at once, but work already begun may take a little longer, so the future
    // is waited for as well.
    EXPECT_FALSE(view->displayPrefetch().key().has_value());
    ASSERT_TRUE(waitForFuture(view->displayPrefetch().running()));
}

// The parameter says whether the view is resized after its first pictures have been prefetched.
class LoupePrefetchTest : public LoupeViewTest, public ::testing::WithParamInterface<bool> {};

// A photograph the prefetch made ahead is painted at once with its final
// image, made at the size it is drawn (a copy of rows to the screen), with
// no decode between the key and that paint and no refined second paint; on
// distinct noisy previews. The same after the view was resized: the
// neighbours are made again for the new size.
TEST_P(LoupePrefetchTest, APrefetchedPhotographIsPaintedOnceAtTheSizeItIsDrawn)
{
    const bool resized = GetParam();
    auto [controller, view] = showSettled(4, true);
    ASSERT_FALSE(HasFailure());
    if (resized) {
        view->resize(820, 640);
        ASSERT_TRUE(waitUntil([&] { return view->image()->displayBox().width() == 820; }));
        ASSERT_TRUE(settled(*view));
    }
    // Taken after any resize, because the cached picture is looked up for exactly this box; one
    // made for the earlier size would not count.
    const QSize box = view->image()->displayBox();
    ASSERT_TRUE(
        waitUntil([&] { return shoot.cache.cachedDisplayImage(controller->displayRequest(1), box).has_value(); }));
    ASSERT_TRUE(settled(*view)); // the batch that made it has ended

    // What was true at the moment of one paint. It is copied down then, as the image and the
    // decode count may have moved on by the time the test compares them. An image key of 0 means
    // that nothing was shown.
    struct Paint {
        qint64 image = 0;
        QSize size;
        bool final = false;
        std::uint64_t decodes = 0;
    };
    std::vector<Paint> paints;
    QObject::connect(view.get(), &LoupeView::photographPainted, view.get(), [&](const QString &photoID) {
        // Paints of the photograph being left can still arrive after the move; only those of the
        // current one are kept.
        if (photoID.toStdString() != controller->currentImage()->id)
            return;
        const auto shown = view->image()->shownImage();
        paints.push_back({shown ? shown->cacheKey() : 0, shown ? shown->size() : QSize(), showsFinalImage(*view),
                          shoot.cache.decodeCount()});
    });
    const std::uint64_t decodes = shoot.cache.decodeCount();
    controller->moveNext();
    ASSERT_TRUE(waitUntil([&] { return !paints.empty(); }));
    ASSERT_TRUE(settled(*view));
    // The count taken inside the first paint must equal the one from just before the move. The
    // prefetch for the new place waits for that paint, so its own decodes do not disturb the
    // comparison.
    EXPECT_EQ(paints.front().decodes, decodes) << "decoded between the key and the paint";
    // 2400 by 1600 is the full preview size that showSettled() writes; the two belong together.
    EXPECT_EQ(paints.front().size, ImageCache::fittedSize({2400, 1600}, box));
    // Looks at the paints collected until everything settled, not just the first: a later paint is
    // allowed, but only with the very same image.
    for (const Paint &paint : paints) {
        EXPECT_TRUE(paint.final);
        EXPECT_EQ(paint.image, paints.front().image) << "painted again with another image";
    }
}

// Bool() runs the test with false and then true; the names replace the bare indexes in the test
// output.
INSTANTIATE_TEST_SUITE_P(Sizes, LoupePrefetchTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "resizedAfterwards" : "asShown"; });

// The display image of a large preview shows the preview's own colours where
// they belong: red top-left, green top-right, blue bottom-left, white
// bottom-right; made ahead for the next photograph, and again for a new size.
TEST_F(LoupeViewTest, ADisplayImageIsDrawnInItsOwnColours)
{
    auto [controller, view] = showSettled(2, false);
    ASSERT_FALSE(HasFailure());
    controller->moveNext();
    // The photograph left behind was settled, so its final image alone would satisfy the first
    // condition. Comparing the identifier makes sure the picture belongs to the next one.
    ASSERT_TRUE(waitUntil(
        [&] { return showsFinalImage(*view) && view->image()->inputs().photoID == controller->currentImage()->id; }));
    // Samples one point in each quarter of the drawn photograph. The ASSERT leaves only this
    // lambda, not the test.
    const auto colours = [&](const char *when) {
        LoupeImage &image = *view->image();
        const QImage drawn = image.grab().toImage();
        const QRectF area = image.currentGeometry().imageRect;
        ASSERT_LT(area.width(), 2400) << when << ": drawn reduced";
        for (const auto &[fx, fy] :
             {std::pair{0.2, 0.2}, std::pair{0.8, 0.2}, std::pair{0.2, 0.8}, std::pair{0.8, 0.8}}) {
            // The fractions 0.2 and 0.8 keep well away from the middle lines, where scaling mixes
            // neighbouring colours. In an area 760 wide that starts at 0 they fall on columns 152
            // and 608.
            const QPoint at(qRound(area.left() + fx * area.width()), qRound(area.top() + fy * area.height()));
            EXPECT_TRUE(closeColour(drawn.pixelColor(at), quadrantColour(fx, fy)))
                << when << " at " << fx << "," << fy << ": " << drawn.pixelColor(at).name().toStdString();
        }
    };
    colours("made ahead");
    view->resize(760, 560);
    // Three conditions, because right after the resize the old picture may still be the final one.
    // The box must have its new width and the shown image must have the size that belongs to that
    // box.
    ASSERT_TRUE(waitUntil([&] {
        return view->image()->displayBox().width() == 760 && showsFinalImage(*view)
            && view->image()->shownImage()->size() == ImageCache::fittedSize({2400, 1600}, view->image()->displayBox());
    }));
    colours("made for the new size");
}

TEST_F(LoupeViewTest, Screenshots)
{
    shoot.addImage("2025-06-14/DSC_0412.ARW", 120);
    shoot.addPreviews("2025-06-14/DSC_0412.ARW", {1200, 800});
    shoot.addRating("2025-06-14/DSC_0412.ARW", 3, "pick");
    // Has no preview on purpose: the last picture of this test shows its placeholder.
    shoot.addImage("2025-06-14/DSC_0413.ARW", 130);
    auto controller = shoot.loadedController();
    shoot.preferences.setShowFolder(true);
    shoot.preferences.setShowCaptureTime(true);
    auto view = makeView(*controller);
    ASSERT_TRUE(waitUntil([&] { return imageShown(*view); }));
    saveScreenshots(*view, QStringLiteral("loupe-fit"));
    zoom.setZoom(LoupeZoom::actualSize());
    ASSERT_TRUE(waitUntil([&] { return imageShown(*view); }));
    saveScreenshots(*view, QStringLiteral("loupe-100"));
    zoom.setZoom(LoupeZoom::fit());
    shoot.preferences.setFocusMonitorVisible(true);
    shoot.preferences.setInfoOverlayVisible(true);
    // Both overlays fill in their content after they appear, so the picture is taken once the
    // monitor has its result and the information has loaded.
    ASSERT_TRUE(waitUntil(
        [&] { return view->focusMonitorLayer()->resolved().has_value() && !view->informationLayer()->isLoading(); }));
    saveScreenshots(*view, QStringLiteral("loupe-overlays"));
    controller->moveNext(1);
    saveScreenshots(*view, QStringLiteral("loupe-no-preview"));
}

} // namespace
} // namespace quillmere
