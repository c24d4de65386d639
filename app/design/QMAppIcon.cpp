/*
 * Draws the application's icon from one image shared by the whole process. The first call of
 * image(), often from a paint, runs loadImage(), which renders the SVG or falls back on the
 * desktop's icon; later calls return that result. paintEvent scales it to the widget's size.
 */
#include "design/QMAppIcon.h"

#include "design/QMAccessibility.h"
#include "platform/Resources.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QSvgRenderer>

#include <atomic>
#include <mutex>

namespace quillmere {

namespace {

// Large enough to stay sharp at any size the application draws the icon.
constexpr int imageSide = 512;

std::atomic<int> gLoadCount{0};

QImage loadImage()
{
    ++gLoadCount;
    const QString path = resourcePath(QStringLiteral("icons/AppIcon.svg"));
    if (!path.isEmpty() && QFileInfo(path).isFile()) {
        QSvgRenderer svg(path);
        if (svg.isValid()) {
            QImage image(imageSide, imageSide, QImage::Format_ARGB32_Premultiplied);
            // A new QImage holds undefined pixels, which would show through the transparent parts
            // of the icon.
            image.fill(Qt::transparent);
            QPainter p(&image);
            p.setRenderHint(QPainter::Antialiasing);
            svg.render(&p);
            return image;
        }
    }
    // Without our own image, the icon the desktop knows for this program.
    QIcon icon = QGuiApplication::windowIcon();
    // Both a missing file and an SVG that fails to parse end up here. The generic executable icon
    // is used only if the theme has none for the program.
    if (icon.isNull())
        icon =
            QIcon::fromTheme(QStringLiteral("quillmere"), QIcon::fromTheme(QStringLiteral("application-x-executable")));
    return icon.isNull() ? QImage() : icon.pixmap(imageSide, imageSide).toImage();
}

} // namespace

QImage QMAppIcon::image()
{
    static std::once_flag once;
    static QImage shared;
    // The first result is final: a null image is kept as well and not tried again. The fallback
    // needs the application object, so image() must not be called before that exists.
    std::call_once(once, [] { shared = loadImage(); });
    return shared;
}

int QMAppIcon::imageLoadCount()
{
    return gLoadCount.load();
}

QMAppIcon::QMAppIcon(qreal size, QWidget *parent) : QWidget(parent), m_size(size)
{
    setObjectName(QStringLiteral("QMAppIcon"));
    // A negative size becomes an empty widget.
    const int side = qMax(0, qRound(size));
    setFixedSize(side, side);
    qmAccessibilityHidden(this);
}

QSize QMAppIcon::sizeHint() const
{
    const int side = qMax(0, qRound(m_size));
    return QSize(side, side);
}

void QMAppIcon::paintEvent(QPaintEvent *)
{
    const QImage icon = image();
    if (icon.isNull())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::Antialiasing);
    QSizeF fitted = icon.size();
    fitted.scale(QSizeF(m_size, m_size), Qt::KeepAspectRatio);
    // Centres an icon that is not square: one of 512 x 256 at size 64 is drawn 64 x 32, starting
    // 16 from the top.
    const QRectF target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(),
                        fitted.height());
    p.drawImage(target, icon);
}

} // namespace quillmere
