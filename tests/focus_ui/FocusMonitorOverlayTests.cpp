// The focus-monitor panel on real shoots, loading through the real focus
// service, in a small host that places it the way the loupe does: in the
// corner the preferences name, at every HUD level, with screenshots in both
// appearances. What it shows is read through the widget tree.

#include "focus/FakeExifTool.h"
#include "focus/FocusShoot.h"
#include "ui/UITestSupport.h"

#include "catalogue/PreviewRecord.h"
#include "design/ActivityIndicatorView.h"
#include "design/QMPalette.h"
#include "design/QMSymbol.h"
#include "focus/FocusMonitorOverlay.h"

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QStyleFactory>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;
namespace fs = std::filesystem;

// The focus point is half the image's width and height (3000 of 6000, 2000 of 4000), so the crop
// expected from this reply is cut from the middle of the picture.
const std::string centreFocusJSON =
    R"([{"SourceFile":"x","EXIF:ExifImageWidth":6000,"EXIF:ExifImageHeight":4000,"EXIF:Make":"Canon",)"
    R"("MakerNotes:FocusPixel":"3000 2000"}])";

// Stands in for the loupe: a photograph on the canvas with the panel in the
// stored corner, shown while the stored preference says so.
class LoupeHost : public QWidget {
public:
    // The host keeps references, so the preferences and the service must outlive it; the tests
    // make it a local, which goes before the fixture's members do. The connections name the host
    // as context and end with it.
    LoupeHost(Preferences &preferences, FocusService &service) : m_preferences(preferences)
    {
        resize(900, 600);
        // The host is the panel's parent and deletes it, so nothing else may.
        overlay = new FocusMonitorOverlay(service, this);
        // The panel grows by a line once it shows a crop's source.
        overlay->installEventFilter(this);
        connect(
            &preferences, &Preferences::focusMonitorCornerChanged, this, [this] { place(); });
        connect(
            &preferences, &Preferences::focusMonitorVisibleChanged, this, [this] { place(); });
        // The level plays no part in place(). The panel is placed again here so that a test can
        // see that a change of level leaves it where it was.
        connect(&preferences, &Preferences::hudLevelChanged, this, [this] { place(); });
        place();
    }
    // The stored corner and visibility are read afresh on each call, so the order in which the
    // signals arrive does not matter. Visibility comes last, so that a panel about to appear
    // already has its size and corner.
    void place()
    {
        overlay->adjustSize();
        overlay->setGeometry(
            FocusMonitorOverlay::placement(m_preferences.focusMonitorCorner(), rect(), overlay->sizeHint()));
        overlay->setVisible(m_preferences.focusMonitorVisible());
    }
    FocusMonitorOverlay *overlay;
    QImage photo;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Qt sends a LayoutRequest when a child's size hint changes or a child is shown or hidden.
        // Without placing again, a panel in a bottom corner would keep its old height and top
        // edge.
        if (watched == overlay && event->type() == QEvent::LayoutRequest)
            place();
        // The base class returns false, so the panel still handles the event itself after the host
        // has seen it.
        return QWidget::eventFilter(watched, event);
    }
    // The resize in the constructor comes before the panel exists, but Qt holds back the resize
    // event of a hidden widget until it is shown, and by then the panel is set.
    void resizeEvent(QResizeEvent *) override { place(); }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), QMPalette::canvas.resolve(this));
        if (!photo.isNull()) {
            // Leaves at least 20 pixels on each side. A 600 x 400 photograph in the 900 x 600 host
            // has 860 x 560 to fit in, becomes 840 x 560 and is drawn at (30, 20).
            const QSize fitted = photo.size().scaled(size() - QSize(40, 40), Qt::KeepAspectRatio);
            p.drawImage(QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted), photo);
        }
    }

private:
    Preferences &m_preferences;
};

class FocusMonitorOverlayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Style and palette belong to the whole application. Setting them here keeps colours and
        // sizes from depending on the desktop or on the test that ran before.
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light));
        env.preferences().setFocusMonitorVisible(true);
    }
    void TearDown() override
    {
        // Runs before the fixture's members are destroyed, so that a job still under way does not
        // outlive the service, the gate or the shoot it works with.
        drainBackgroundWork();
        QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light));
    }

    // The order of the members matters: the fake program is written into the shoot's folder, the
    // ExifTool service takes the program's path, and the focus service takes that service and the
    // gate. Destruction runs the other way round.
    UIEnvironment env;
    FocusShoot shoot;
    FakeExifTool exifToolProgram = FakeExifTool::printing(shoot.dir / "bin", centreFocusJSON);
    ExifToolService exifTool{exifToolProgram.program};
    CatalogueWorkGate gate;
    FocusService service{exifTool, gate};

    // A JPEG photograph with a ready screen preview, as a preview run leaves it.
    ImageRecord photograph(const std::string &name, TestJPEG::Pattern pattern = TestJPEG::Pattern::quadrants)
    {
        TestJPEG spec;
        spec.width = 600;
        spec.height = 400;
        // The original is flat grey whatever pattern was asked for, and the preview alone carries
        // the pattern. Coloured quadrants in a crop therefore show that it was cut from the
        // preview.
        spec.pattern = TestJPEG::Pattern::flatGrey;
        writeTestJPEG(shoot.path(name), spec);
        const ImageRecord image = shoot.catalogue(name);
        const auto preview =
            previewFilePath(ProjectPaths::previewTierFolderPath(shoot.root, PreviewStorageTier::screen), shoot.root,
                            QString::fromStdString(image.projectId), QString::fromStdString(image.relativePath),
                            fs::path(image.sourcePath));
        EXPECT_TRUE(preview);
        // The preview keeps the 3:2 shape of the 600 x 400 original, as 1600 x 400 / 600 is 1066
        // with the fraction dropped, and is large enough for an 800 x 800 crop.
        spec.width = 1600;
        spec.height = 1066;
        spec.pattern = pattern;
        writeTestJPEG(*preview, spec);
        PreviewRecord row;
        row.imageID = image.id;
        row.fullPreviewPath = preview->string();
        row.fullStatus = "ready";
        shoot.write([&](CatalogueConnection &db) { return RecordStore::save(db, row); });
        return image;
    }

    // Shoot, project and database are the same on each call, so calling this twice changes nothing
    // but the photograph. An empty image stands for no photograph chosen.
    void monitor(FocusMonitorOverlay &overlay, const std::optional<ImageRecord> &image)
    {
        overlay.setInputs(image, shoot.root, shoot.project.id, shoot.database);
    }

    // The condition also holds when no load was started, so a test that needs a load must check
    // for its result or its state as well.
    static bool waitForLoad(FocusMonitorOverlay &overlay)
    {
        return waitUntil([&] { return !overlay.isLoading(); });
    }

    static QStringList texts(const QWidget &widget) { return shownTexts(&widget); }
    // An empty result means either that no such label is shown or that it has no text; the tests
    // do not tell the two apart. The same goes for status() and source().
    static QString placeholder(const FocusMonitorOverlay &overlay)
    {
        auto *label = findShown<QLabel>(&overlay, QStringLiteral("focusMonitorPlaceholder"));
        return label ? label->text() : QString();
    }
    static QString status(const FocusMonitorOverlay &overlay)
    {
        auto *label = findShown<QLabel>(&overlay, QStringLiteral("focusMonitorStatus"));
        return label ? label->text() : QString();
    }
    static QString source(const FocusMonitorOverlay &overlay)
    {
        auto *label = findShown<QLabel>(&overlay, QStringLiteral("focusMonitorSource"));
        return label ? label->text() : QString();
    }
    static bool progressShown(const FocusMonitorOverlay &overlay)
    {
        for (auto *indicator : overlay.findChildren<ActivityIndicatorView *>())
            if (isShown(indicator, &overlay))
                return true;
        return false;
    }

    // The folder is made first, since saving a pixmap does not create missing folders.
    static QString screenshotPath(const QString &name)
    {
        QDir().mkpath(QStringLiteral(QUILLMERE_SCREENSHOT_DIR));
        return QStringLiteral(QUILLMERE_SCREENSHOT_DIR "/%1.png").arg(name);
    }
};

TEST_F(FocusMonitorOverlayTest, ShowingTheMonitorLoadsThenShowsTheCropWithItsFocusBox)
{
    LoupeHost host(env.preferences(), service);
    monitor(*host.overlay, photograph("IMG_0001.jpg"));
    host.show();
    // At once, before the job reports.
    EXPECT_TRUE(host.overlay->isLoading());
    EXPECT_EQ(status(*host.overlay), QStringLiteral("Loading\u2026"));
    EXPECT_TRUE(progressShown(*host.overlay));
    EXPECT_TRUE(shownTexts(host.overlay).contains(QStringLiteral("Focus detail")));

    ASSERT_TRUE(waitForLoad(*host.overlay));
    const FocusMonitorOverlay &overlay = *host.overlay;
    ASSERT_TRUE(overlay.cropImage());
    // Smaller than the 1600 x 1066 preview, so this is a detail cut from it and not the whole
    // picture.
    EXPECT_EQ(overlay.cropImage()->size(), QSize(800, 800));
    ASSERT_TRUE(overlay.resolved());
    EXPECT_EQ(overlay.resolved()->confidence, FocusConfidence::precise);
    EXPECT_EQ(FocusMonitorOverlay::badgeSymbol(overlay.resolved()->confidence), QStringLiteral("circle.fill"));
    EXPECT_TRUE(texts(overlay).contains(QStringLiteral("circle.fill")));
    EXPECT_EQ(status(overlay), QStringLiteral("Camera-reported focus location \u00B7 Canon EOS R5"));
    EXPECT_EQ(source(overlay), QStringLiteral("Screen preview \u00B7 detail crop"));
    EXPECT_FALSE(progressShown(overlay));
    EXPECT_TRUE(placeholder(overlay).isEmpty());

    // The box is drawn in green where the indicator puts it.
    const auto box = FocusMonitorOverlay::indicatorFrame(overlay.resolved(), *overlay.cropImage(), QSizeF(280, 200));
    // The size given must be that of the panel's crop area, or the box worked out here would not
    // match the one drawn. A square crop in 280 x 200 fills 200 x 200, starting at x 40.
    ASSERT_TRUE(box);
    const QImage shot = host.overlay->grab().toImage();
    // pos() counts from the parent widget, so adding it to the box gives a point in the grabbed
    // picture as long as the crop area is a direct child of the panel.
    const QPoint area = host.overlay->findChild<QWidget *>(QStringLiteral("focusMonitorCropArea"))->pos();
    const QColor green = FocusMonitorOverlay::confidenceColor(FocusConfidence::precise);
    bool drawn = false;
    // The top edge can lie between two pixel rows, so the rows just above and below the rounded
    // one count too. The pixel ratio turns widget coordinates into those of the grabbed image,
    // which differ on a high-density screen.
    for (int dy = -1; dy <= 1; ++dy) {
        const QPoint onTopEdge = area + QPoint(int(box->center().x()), int(std::lround(box->top())) + dy);
        drawn = drawn || closeColour(shot.pixelColor(onTopEdge * shot.devicePixelRatio()), green, 60);
    }
    EXPECT_TRUE(drawn) << "the focus box in green";
}

TEST_F(FocusMonitorOverlayTest, MovingOnWhileALoadRunsShowsOnlyTheNewPhotograph)
{
    const ImageRecord first = photograph("IMG_0002.jpg", TestJPEG::Pattern::quadrants);
    const ImageRecord second = photograph("IMG_0003.jpg", TestJPEG::Pattern::flatGrey);
    LoupeHost host(env.preferences(), service);
    int applied = 0;
    // Counts results that reach the panel. A result of the first load taken in by mistake would
    // make it two, even if the second photograph's crop then covered it.
    QObject::connect(host.overlay, &FocusMonitorOverlay::loadApplied, [&] { ++applied; });
    monitor(*host.overlay, first);
    host.show();
    const auto firstLoad = host.overlay->loadID();
    monitor(*host.overlay, second);
    EXPECT_NE(host.overlay->loadID(), firstLoad);
    ASSERT_TRUE(waitForLoad(*host.overlay));
    // The panel stops loading once the second result is in, while the first job may still be
    // running. Finishing the work and delivering its events gives a late first result its chance
    // to arrive before the count is checked.
    drainBackgroundWork();
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_EQ(applied, 1);
    ASSERT_TRUE(host.overlay->cropImage());
    // The second photograph's preview is flat grey; the first's is red there.
    const QColor corner = host.overlay->cropImage()->pixelColor(5, 5);
    // An 800 x 800 cut from the middle of 1600 x 1066 starts at (400, 133), a quarter across and
    // about an eighth down. That is inside the top left quadrant, whose colour the first
    // photograph would show here.
    EXPECT_FALSE(closeColour(corner, quadrantColour(0.25, 0.1))) << corner.name().toStdString();
    // Grey has equal red and blue; the margin of 20 allows for what JPEG compression changes.
    EXPECT_LT(std::abs(corner.red() - corner.blue()), 20) << corner.name().toStdString();

    // Another rating of the same photograph is no reason to load again.
    const auto shownLoad = host.overlay->loadID();
    ImageRecord rated = second;
    // The record now differs from the loaded one in its status alone, and its id and paths stay
    // the same. Keeping the load's ID shows that the panel does not compare whole records.
    rated.status = "preview_ready";
    monitor(*host.overlay, rated);
    EXPECT_EQ(host.overlay->loadID(), shownLoad);
    EXPECT_FALSE(host.overlay->isLoading());
}

TEST_F(FocusMonitorOverlayTest, EveryStateSaysWhatItShows)
{
    // With no program to run there is no focus point to read, so the cases that have a photograph
    // get the centre crop or no crop.
    ExifToolService noExifTool(std::nullopt);
    // One case stops this gate from admitting focus work, and nothing opens it again. Cases that
    // need a load to run must therefore stand before that one in the list; the case after it
    // starts no job. The fixture's own gate is not touched.
    CatalogueWorkGate ownGate;
    FocusService withoutFocusData(noExifTool, ownGate);

    // The photograph is a function, so that its files and records are made when its case runs. An
    // empty badge means that the panel holds no resolved focus at all, which is different from the
    // hollow circle of an unknown location.
    struct Case {
        const char *name;
        std::function<std::optional<ImageRecord>()> image;
        std::function<void()> before;
        QString placeholder;
        QString status;
        std::optional<QString> badge;
        bool crop;
    };
    const QString unavailable = QStringLiteral("Camera AF location unavailable \u2014 showing centre crop");
    const std::vector<Case> cases = {
        {"no autofocus data",
         [&] { return photograph("IMG_0004.jpg"); },
         {},
         {},
         unavailable,
         QStringLiteral("circle"),
         true},
        {"nothing to cut from",
         [&] {
             // Text under a raw file's extension, catalogued without a preview record, leaves
             // neither a preview nor a picture in the file to cut from.
             writeFile(shoot.path("IMG_0005.CR3"), "no picture in here");
             return shoot.catalogue("IMG_0005.CR3");
         },
         {},
         QStringLiteral("No usable preview. Generate previews and try again."),
         unavailable,
         QStringLiteral("circle"),
         false},
        {"project closing", [&] { return photograph("IMG_0006.jpg"); }, [&] { ownGate.stopAdmitting(WorkKind::focus); },
         QStringLiteral("Focus preview unavailable"), QStringLiteral("Focus loading cancelled."),
         QStringLiteral("circle"), false},
        {"no photograph",
         [] { return std::nullopt; },
         {},
         QStringLiteral("Focus preview unavailable"),
         QStringLiteral("Focus unavailable"),
         std::nullopt,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each case, because the panel can keep what it showed last and would carry
        // one case's crop into the next.
        LoupeHost host(env.preferences(), withoutFocusData);
        // Calling an empty std::function throws, hence the test. The step comes before the inputs
        // are set and the host is shown, so that the load meets a gate that is already closed.
        if (c.before)
            c.before();
        monitor(*host.overlay, c.image());
        host.show();
        ASSERT_TRUE(waitForLoad(*host.overlay));
        const FocusMonitorOverlay &overlay = *host.overlay;
        EXPECT_EQ(overlay.cropImage().has_value(), c.crop);
        EXPECT_EQ(placeholder(overlay), c.placeholder);
        EXPECT_EQ(status(overlay), c.status);
        EXPECT_EQ(overlay.resolved() ? std::optional(FocusMonitorOverlay::badgeSymbol(overlay.resolved()->confidence))
                                     : std::nullopt,
                  c.badge);
        if (c.crop) {
            EXPECT_FALSE(FocusMonitorOverlay::indicatorFrame(overlay.resolved(), *overlay.cropImage(), {280, 200}))
                << "a centre crop has no box";
            EXPECT_EQ(source(overlay), QStringLiteral("Screen preview \u00B7 detail crop"));
        } else {
            EXPECT_TRUE(source(overlay).isEmpty());
        }
        if (!c.badge)
            EXPECT_FALSE(overlay.loadID()) << "no job without a photograph";
    }
}

TEST_F(FocusMonitorOverlayTest, HidingStopsTheLoadAndKeepsWhatWasShown)
{
    LoupeHost host(env.preferences(), service);
    monitor(*host.overlay, photograph("IMG_0007.jpg"));
    host.show();
    ASSERT_TRUE(waitForLoad(*host.overlay));
    ASSERT_TRUE(host.overlay->cropImage());
    // A copy, to compare with what the panel holds once it is hidden.
    const auto shown = host.overlay->resolved();

    // The preference's signal reaches place() by a direct call, as both live on one thread, so the
    // checks can follow without waiting for events.
    env.preferences().setFocusMonitorVisible(false);
    EXPECT_FALSE(host.overlay->isVisible());
    EXPECT_FALSE(host.overlay->isLoading());
    EXPECT_FALSE(host.overlay->loadID());
    EXPECT_EQ(host.overlay->resolved(), shown);
    EXPECT_TRUE(host.overlay->cropImage());

    env.preferences().setFocusMonitorVisible(true);
    // The inputs are not set again, so the panel must have kept them while hidden in order to
    // load.
    EXPECT_TRUE(host.overlay->isLoading()) << "shown again: loaded again";
    ASSERT_TRUE(waitForLoad(*host.overlay));
}

TEST(FocusMonitorIndicator, TheBoxLiesOnTheLetterboxedCropNotAcrossTheBars)
{
    FocusService::Resolved resolved;
    // The indicator is in fractions of the crop, measured from its top left corner. The expected
    // frame is the bar's width plus the fraction of the fitted crop: for 800 x 800, fitted to 200
    // x 200, x is 40 + 0.5 x 200 = 140 and the width is 0.2 x 200 = 40.
    resolved.cropIndicator = QRectF(0.5, 0.5, 0.2, 0.2);
    const struct {
        QSize crop;
        QRectF expected;
    } cases[] = {
        {{800, 800}, QRectF(40 + 100, 100, 40, 40)},   // pillarboxed: 200 x 200 at x 40
        {{500, 300}, QRectF(140, 16 + 84, 56, 33.6)},  // letterboxed: 280 x 168 at y 16
        {{1000, 200}, QRectF(140, 72 + 28, 56, 11.2)}, // 280 x 56 at y 72
    };
    for (const auto &c : cases) {
        const auto frame =
            FocusMonitorOverlay::indicatorFrame(resolved, QImage(c.crop, QImage::Format_RGB32), QSizeF(280, 200));
        ASSERT_TRUE(frame);
        // The tolerance covers floating-point error alone. A frame rounded to whole pixels would
        // fail, as heights of 33.6 and 11.2 are expected.
        EXPECT_NEAR(frame->x(), c.expected.x(), 1e-9);
        EXPECT_NEAR(frame->y(), c.expected.y(), 1e-9);
        EXPECT_NEAR(frame->width(), c.expected.width(), 1e-9);
        EXPECT_NEAR(frame->height(), c.expected.height(), 1e-9);
    }
    // No indicator in the resolved focus, and below no resolved focus at all: both must give no
    // frame, not an empty one.
    EXPECT_FALSE(FocusMonitorOverlay::indicatorFrame(FocusService::Resolved{}, QImage(10, 10, QImage::Format_RGB32),
                                                     QSizeF(280, 200)));
    EXPECT_FALSE(
        FocusMonitorOverlay::indicatorFrame(std::nullopt, QImage(10, 10, QImage::Format_RGB32), QSizeF(280, 200)));
}

TEST_F(FocusMonitorOverlayTest, TheHostPutsThePanelInEveryCornerAtEveryHUDLevel)
{
    LoupeHost host(env.preferences(), service);
    const ImageRecord image = photograph("IMG_0008.jpg");
    host.photo.load(QString::fromStdString(image.sourcePath));
    monitor(*host.overlay, image);
    host.show();
    ASSERT_TRUE(waitForLoad(*host.overlay));
    // The line naming the crop's source makes the panel taller, and the host learns of it through
    // a posted event. Measured before that event is delivered, the panel could be a line too short
    // and the corners below would be wrong.
    ASSERT_TRUE(deliverPostedEvents());
    const QSize panel = host.overlay->size();
    EXPECT_EQ(panel.width(), 280);
    EXPECT_GT(panel.height(), 200);
    const int pad = FocusMonitorOverlay::hostPadding;
    // Worked out here by hand from the host's 900 x 600, and not with placement(), so that an
    // error there cannot hide in the expected values.
    const std::map<FocusMonitorCorner, QPoint> corners = {
        {FocusMonitorCorner::topLeft, {pad, pad}},
        {FocusMonitorCorner::topRight, {900 - pad - panel.width(), pad}},
        {FocusMonitorCorner::bottomLeft, {pad, 600 - pad - panel.height()}},
        {FocusMonitorCorner::bottomRight, {900 - pad - panel.width(), 600 - pad - panel.height()}},
    };
    for (const auto &[corner, origin] : corners) {
        for (HUDLevel level : allHUDLevels) {
            SCOPED_TRACE(toString(corner).toStdString() + " " + toString(level).toStdString());
            env.preferences().setFocusMonitorCorner(corner);
            env.preferences().setHUDLevel(level);
            EXPECT_EQ(host.overlay->geometry(), QRect(origin, panel));
            EXPECT_TRUE(host.overlay->isVisible());
            EXPECT_TRUE(host.overlay->cropImage()) << "moving the panel does not reload it";
            EXPECT_FALSE(host.overlay->isLoading());
        }
        for (auto appearance : {QMPalette::Appearance::light, QMPalette::Appearance::dark}) {
            QApplication::setPalette(QMPalette::palette(appearance));
            // Widgets hear of the new palette through events, so these are delivered before the
            // grab. The loop ends on the dark palette, which TearDown() sets back to light.
            ASSERT_TRUE(deliverPostedEvents());
            const QPixmap shot = host.grab();
            ASSERT_FALSE(shot.isNull());
            EXPECT_TRUE(shot.save(
                screenshotPath(QStringLiteral("focus-monitor-%1-%2")
                                   .arg(toString(corner),
                                        appearance == QMPalette::Appearance::dark ? QStringLiteral("dark")
                                                                                  : QStringLiteral("light")))));
        }
    }
    // A stored corner the program does not know puts it bottom right.
    env.preferences().store().setValue(PreferenceKeys::focusMonitorCorner, QStringLiteral("middle"));
    // The value was written straight to the store and not through the setter, so the test places
    // the panel itself and does not count on a signal.
    host.place();
    EXPECT_EQ(host.overlay->geometry(), QRect(corners.at(FocusMonitorCorner::bottomRight), panel));
}

} // namespace
} // namespace quillmere
