#pragma once

// A real shoot for the loupe and full-screen tests: the culling fixture's
// catalogue with photographs whose preview files are real JPEGs, and JPEG
// originals recorded with their true identity, so the image cache checks
// them against the file exactly as it does for a scanned shoot.

#include "culling/CullingTestSupport.h"
#include "culling/ImageCache.h"
#include "design/QMPalette.h"
#include "files/SourceFileIdentity.h"
#include "preferences/Preferences.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QSettings>
#include <QStyleFactory>
#include <QThreadPool>
#include <QWidget>

namespace quillmere::testing {

// Made before the shoot, whose constructor would otherwise make a core
// application in its place.
struct WidgetApplicationFirst {
    WidgetApplicationFirst() { widgetApplication(); }
};

struct LoupeShoot : WidgetApplicationFirst, CullShoot {
    TempDir settingsDir{"quillmere-loupe-settings"};
    Preferences preferences{std::make_unique<QSettings>(QFile::decodeName((settingsDir / "preferences.ini").c_str()),
                                                        QSettings::IniFormat)};
    // A cache of the test's own, so no test sees another's decodes.
    ImageCache cache{64};

    LoupeShoot()
    {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light));
    }
    // The focus monitor's loads run on the global pool and report to the
    // application state's focus service: they end before it goes.
    ~LoupeShoot()
    {
        cache.waitForBackgroundWork();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }

    // A JPEG-only photograph: the file on disk and its row with the identity
    // the scan would have recorded.
    ImageRecord addJPEG(const std::string &relative, QSize size = {320, 240})
    {
        const std::filesystem::path file = root / relative;
        writeTestJPEG(file, TestJPEG{.width = size.width(), .height = size.height()});
        auto identity = readSourceIdentity(file, root);
        if (!identity)
            throw std::runtime_error("identity");
        ImageRecord image = addImage(relative, std::nullopt, false);
        image.fileSize = identity->size;
        image.modifiedAt = identity->modifiedAt;
        image.hashShort = identity->hashShort.toStdString();
        image.width = size.width();
        image.height = size.height();
        write([&](CatalogueConnection &db) { return RecordStore::save(db, image); });
        return image;
    }

    std::unique_ptr<CullController> loadedController()
    {
        auto made = controller();
        if (!waitForFuture(made->reload()))
            throw std::runtime_error("load");
        return made;
    }
};

inline QString screenshotPath(const QString &name)
{
    QDir().mkpath(QStringLiteral(QUILLMERE_SCREENSHOT_DIR));
    return QStringLiteral(QUILLMERE_SCREENSHOT_DIR "/%1.png").arg(name);
}

// The widget in the light and then the dark appearance, as PNG files.
inline void saveScreenshots(QWidget &widget, const QString &name)
{
    for (auto appearance : {QMPalette::Appearance::light, QMPalette::Appearance::dark}) {
        QApplication::setPalette(QMPalette::palette(appearance));
        deliverPostedEvents();
        const QPixmap shot = widget.grab();
        ASSERT_FALSE(shot.isNull());
        EXPECT_TRUE(shot.save(screenshotPath(
            name + (appearance == QMPalette::Appearance::dark ? QStringLiteral("-dark") : QStringLiteral("-light")))));
    }
    QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light));
    deliverPostedEvents();
}

} // namespace quillmere::testing
