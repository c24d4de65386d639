// Renders the grid, the compare view and the information panel over a real
// catalogue in the light and the dark appearance into PNG files for people
// to look at; the assertions check what each view shows, never pixels.

#include "culling/AsyncCachedImage.h"
#include "culling/ImageCache.h"
#include "design/QMPalette.h"
#include "files/SourceFileIdentity.h"
#include "grid/CompareView.h"
#include "grid/GridView.h"
#include "grid/ImageInfoOverlay.h"
#include "preferences/Preferences.h"

#include "grid/GridTestSupport.h"
#include "ui/UITestSupport.h"

#include <QApplication>
#include <QDir>
#include <QSettings>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;

constexpr std::int64_t MiB = 1024 * 1024;

enum class Scene { grid, compare, overlay };

// One picture to render. The name serves both as part of the test name and as part of the PNG file
// name.
struct Case {
    Scene scene;
    const char *name;
    QMPalette::Appearance appearance;
};

// GoogleTest accepts only letters, digits and underscores in these names and needs each to be
// unique, hence the underscore before the appearance, as in image_info_dark.
std::string caseName(const ::testing::TestParamInfo<Case> &info)
{
    return std::string(info.param.name) + (info.param.appearance == QMPalette::Appearance::dark ? "_dark" : "_light");
}

class GridScreenshotTest : public ::testing::TestWithParam<Case> {
protected:
    // Deleting the host also deletes the view inside it. Only then are the cache and the global
    // thread pool waited for, and the events they posted delivered. The palette belongs to the
    // whole application, so it is set back to light to keep a dark case from colouring what runs
    // next.
    void TearDown() override
    {
        host.reset();
        cache.waitForBackgroundWork();
        QThreadPool::globalInstance()->waitForDone();
        deliverPostedEvents();
        qApp->setPalette(QMPalette::palette(QMPalette::Appearance::light));
    }

    // Creates the folder if needed and turns underscores into hyphens, so image_info in the dark
    // appearance becomes image-info-dark.png. The folder macro must be a string literal, because
    // it is joined to the pattern at compile time.
    static QString outputPath(const Case &c)
    {
        QDir().mkpath(QStringLiteral(QUILLMERE_SCREENSHOT_DIR));
        return QStringLiteral(QUILLMERE_SCREENSHOT_DIR "/%1-%2.png")
            .arg(QString::fromLatin1(c.name).replace(QLatin1Char('_'), QLatin1Char('-')),
                 c.appearance == QMPalette::Appearance::dark ? QStringLiteral("dark") : QStringLiteral("light"));
    }

    // Photographs of a wedding, with previews made of real pictures.
    void makeShoot()
    {
        const char *names[] = {"Ceremony/DSC01201.ARW",  "Ceremony/DSC01202.ARW",  "Ceremony/DSC01203.ARW",
                               "Ceremony/DSC01204.ARW",  "Portraits/DSC01310.ARW", "Portraits/DSC01311.ARW",
                               "Portraits/DSC01312.ARW", "Portraits/DSC01313.ARW", "Reception/DSC01450.ARW"};
        int i = 0;
        for (const char *name : names) {
            shoot.addImage(name, i);
            // Every fourth picture is upright: i = 3 and i = 7, which are DSC01204 and DSC01313.
            // The scenes thus mix both shapes.
            const bool portrait = i % 4 == 3;
            shoot.addPreviews(name, portrait ? QSize(400, 600) : QSize(600, 400),
                              portrait ? QSize(200, 300) : QSize(300, 200));
            ++i;
        }
        shoot.addRating("Ceremony/DSC01202.ARW", 4, "pick");
        shoot.addRating("Ceremony/DSC01203.ARW", 2, "reject");
        shoot.addRating("Portraits/DSC01310.ARW", 5, "pick");
        controller = shoot.controller();
        ASSERT_TRUE(waitForFuture(controller->reload()));
    }

    WidgetApplicationFirst application;
    TempDir settingsDir{"quillmere-grid-shots"};
    // Settings go to a file in the temporary folder, so the user's own preferences are neither
    // read nor changed.
    Preferences preferences{
        std::make_unique<QSettings>(QFile::decodeName((settingsDir / "p.ini").c_str()), QSettings::IniFormat)};
    CullShoot shoot;
    ImageCache cache{8, 256 * MiB};
    std::unique_ptr<CullController> controller;
    // Declared last and so destroyed first, before the controller, preferences and cache that the
    // view inside it refers to.
    std::unique_ptr<QWidget> host;
};

TEST_P(GridScreenshotTest, ViewShowsItsTexts)
{
    const Case c = GetParam();
    // Set before any widget is made, so that the views are built under the appearance being
    // rendered.
    qApp->setPalette(QMPalette::palette(c.appearance));
    makeShoot();
    host = std::make_unique<QWidget>();
    host->setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(host.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // Each scene fills this in with its own test for being ready. It is polled after the switch,
    // since a grab taken earlier could show placeholders in place of pictures.
    std::function<bool()> loaded;
    switch (c.scene) {
    case Scene::grid: {
        controller->setMode(CullViewMode::grid);
        // Made with a plain new because the host is its parent and deletes it.
        auto *grid = new GridView(*controller, {}, cache, host.get());
        layout->addWidget(grid);
        host->resize(1000, 700);
        host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        // The first call selects one photograph and the two toggles add to it, which gives the
        // three that the texts checked at the end speak of.
        controller->select(shoot.idOf("Ceremony/DSC01202.ARW"));
        controller->toggleSelection(shoot.idOf("Portraits/DSC01310.ARW"));
        controller->toggleSelection(shoot.idOf("Portraits/DSC01311.ARW"));
        // Ready once each visible tile has its picture. The last line keeps a grid that has not
        // yet made any tiles from counting as ready, as the loop alone would let it pass.
        loaded = [grid] {
            for (const std::string &id : grid->visibleIDs())
                if (!grid->tile(id)->picture()->immediateImage())
                    return false;
            return !grid->visibleIDs().empty();
        };
        break;
    }
    case Scene::compare: {
        controller->setMode(CullViewMode::compare);
        // Starting at index 1 of nine photographs leaves enough to fill all four slots.
        controller->setCurrentIndex(1);
        auto *compare = new CompareView(*controller, preferences, cache, host.get());
        layout->addWidget(compare);
        host->resize(1000, 700);
        host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        compare->activateTile(1);
        // Asks only that no tile is still waiting; a slot that is empty or has failed shows no
        // progress either.
        loaded = [compare] {
            for (int slot = 0; slot < 4; ++slot)
                if (compare->tile(slot)->showsProgress())
                    return false;
            return true;
        };
        break;
    }
    case Scene::overlay: {
        std::filesystem::create_directories(shoot.root / "2024/Day 1");
        TestJPEG spec;
        // Values are stored as EXIF holds them and must come out readable: 28/10 as f/2.8, 3/10 as
        // +0.3 EV, program 3 as Aperture Priority, metering mode 5 as Pattern and flash 16 as Off.
        spec.exif = {{"Exif.Image.Make", "Sony"},
                     {"Exif.Image.Model", "ILCE-7M4"},
                     {"Exif.Photo.LensModel", "FE 50mm F1.2 GM"},
                     {"Exif.Photo.DateTimeOriginal", "2024:06:14 15:42:07"},
                     {"Exif.Photo.FNumber", "28/10"},
                     {"Exif.Photo.ExposureTime", "1/250"},
                     {"Exif.Photo.ISOSpeedRatings", "400"},
                     {"Exif.Photo.FocalLength", "50/1"},
                     {"Exif.Photo.FocalLengthIn35mmFilm", "75"},
                     {"Exif.Photo.ExposureBiasValue", "3/10"},
                     {"Exif.Photo.ExposureProgram", "3"},
                     {"Exif.Photo.MeteringMode", "5"},
                     {"Exif.Photo.WhiteBalance", "0"},
                     {"Exif.Photo.Flash", "16"},
                     {"Exif.Image.Copyright", "(c) A. Photographer"}};
        spec.iptc = {{"Iptc.Application2.ObjectName", "First dance"},
                     {"Iptc.Application2.Keywords", "wedding"},
                     {"Iptc.Application2.Keywords", "reception"}};
        writeTestJPEG(shoot.root / "2024/Day 1/A001.jpg", spec);
        // A copy of a catalogued record is pointed at the JPEG just written. The catalogue itself
        // is not changed, and the copy keeps its id, which the rating below is made for.
        ImageRecord image = controller->images()[0];
        image.relativePath = "2024/Day 1/A001.jpg";
        image.sourcePath = (shoot.root / image.relativePath).string();
        image.filename = "A001.jpg";
        image.fileExtension = "jpg";
        // Size, time and hash are read from the file, so the record describes what is really on
        // disk and not the photograph it was copied from.
        auto identity = readSourceIdentity(shoot.root / image.relativePath, shoot.root);
        ASSERT_TRUE(identity);
        image.fileSize = identity->size;
        image.modifiedAt = identity->modifiedAt;
        image.hashShort = identity->hashShort.toStdString();
        RatingRecord rating = RatingRecord::untouchedDefault(image.id);
        rating.rating = 3;
        // These stored words appear in the panel in another form: pick as Pick, dirty as Pending
        // sync and the preview's ready as Ready.
        rating.flag = "pick";
        rating.syncStatus = "dirty";
        PreviewRecord preview;
        preview.fullStatus = "ready";
        host->setPalette(QPalette(QMPalette::photoBackdrop.resolve(true)));
        auto *overlay = new ImageInfoOverlay(host.get());
        overlay->setInputs({image, rating, preview, shoot.root});
        layout->addWidget(overlay, 0, Qt::AlignCenter);
        host->resize(400, 600);
        host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        // The end of loading is not enough, as it could also end without a result; the details
        // must have arrived too.
        loaded = [overlay] { return !overlay->isLoading() && overlay->detail(); };
        break;
    }
    }
    ASSERT_TRUE(waitUntil(loaded));
    ASSERT_TRUE(deliverPostedEvents());
    const QPixmap shot = host->grab();
    ASSERT_FALSE(shot.isNull());
    // An EXPECT and not an ASSERT, so the texts are still checked when the picture cannot be
    // saved.
    EXPECT_TRUE(shot.save(outputPath(c)));

    const QStringList texts = shownTexts(host.get());
    // Failures here do not stop the test, so one run lists every missing text.
    auto expectShown = [&](const QString &text) {
        EXPECT_TRUE(texts.contains(text)) << "missing: " << text.toStdString();
    };
    switch (c.scene) {
    case Scene::grid:
        expectShown(QStringLiteral("Compare 3 selected"));
        expectShown(QStringLiteral("3 selected"));
        expectShown(QStringLiteral("Clear"));
        expectShown(QStringLiteral("Adjust thumbnail size"));
        break;
    // No texts are expected for this scene; it passes once its tiles have settled and the picture
    // is saved.
    case Scene::compare: break;
    case Scene::overlay:
        for (const char *text :
             {"Image Info", "CAPTURE", "CAMERA",  "DESCRIPTION",     "FILE",        "QUILLMERE",
              "f/2.8",      "1/250s",  "ISO 400", "50mm (75mm eq.)", "+0.3 EV",     "Aperture Priority",
              "Pattern",    "Auto",    "Off",     "Sony ILCE-7M4",   "First dance", "wedding, reception",
              "2024/Day 1", "JPG",     "Pick",    "Pending sync",    "Ready"})
            expectShown(QString::fromUtf8(text));
        break;
    }
}

// Each scene appears once in light and once in dark. A new scene needs both entries here and a
// branch in each of the two switches above.
INSTANTIATE_TEST_SUITE_P(Views, GridScreenshotTest,
                         ::testing::Values(Case{Scene::grid, "grid", QMPalette::Appearance::light},
                                           Case{Scene::grid, "grid", QMPalette::Appearance::dark},
                                           Case{Scene::compare, "compare", QMPalette::Appearance::light},
                                           Case{Scene::compare, "compare", QMPalette::Appearance::dark},
                                           Case{Scene::overlay, "image_info", QMPalette::Appearance::light},
                                           Case{Scene::overlay, "image_info", QMPalette::Appearance::dark}),
                         caseName);

} // namespace
} // namespace quillmere
