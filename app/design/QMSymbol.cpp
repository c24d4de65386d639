/*
 * Loads SVG symbols by name, renders them as single-colour pixmaps and shows them in a fixed-size
 * widget. A view asks for its pixmap on each paint, passing its current colour and pixel ratio.
 * Two caches make that cheap: parsed renderers are kept for the life of the process, finished
 * pixmaps in Qt's shared pixmap cache.
 */
#include "design/QMSymbol.h"

#include "design/QMAccessibility.h"
#include "platform/Resources.h"

#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <QRegularExpression>
#include <QSvgRenderer>

#include <memory>

namespace quillmere {

namespace {

// One renderer per symbol for the whole process; views never reload files.
QSvgRenderer *renderer(const QString &name)
{
    // The cache has no lock, so callers must stay on one thread. Entries are never removed, which
    // keeps the returned raw pointers valid.
    static QHash<QString, std::shared_ptr<QSvgRenderer>> cache;
    if (auto it = cache.constFind(name); it != cache.constEnd())
        return it.value().get();
    std::shared_ptr<QSvgRenderer> loaded;
    // Symbol names are dotted words; anything else is no symbol of ours.
    static const QRegularExpression valid(QStringLiteral("^[A-Za-z0-9]+(\\.[A-Za-z0-9]+)*$"));
    if (valid.match(name).hasMatch()) {
        const QString path = resourcePath(QStringLiteral("icons/%1.svg").arg(name));
        if (!path.isEmpty() && QFileInfo(path).isFile()) {
            auto r = std::make_shared<QSvgRenderer>(path);
            if (r->isValid())
                loaded = std::move(r);
        }
    }
    if (!loaded)
        qWarning("Quillmere: symbol image \"%s\" is missing", qPrintable(name));
    // Failures are stored as null too, so a missing symbol is looked up and warned about once per
    // name.
    cache.insert(name, loaded);
    return loaded.get();
}

} // namespace

bool qmSymbolExists(const QString &name)
{
    // Loads and caches the symbol as a side effect, and a miss logs the warning.
    return renderer(name) != nullptr;
}

QPixmap qmSymbolPixmap(const QString &name, qreal pointSize, const QColor &color, qreal devicePixelRatio)
{
    QSvgRenderer *svg = renderer(name);
    if (!svg || pointSize <= 0)
        return {};
    const int side = qMax(1, qRound(pointSize * devicePixelRatio));
    // The key holds the size in device pixels, not the ratio: 16 points at ratio 2 and 32 at ratio
    // 1 share one entry. The ratio is therefore set on each returned pixmap.
    const QString key = QStringLiteral("qmsymbol:%1:%2:%3").arg(name).arg(side).arg(color.rgba(), 8, 16);
    QPixmap pixmap;
    if (QPixmapCache::find(key, &pixmap)) {
        pixmap.setDevicePixelRatio(devicePixelRatio);
        return pixmap;
    }
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the image is converted.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        // Keep the symbol's own proportions inside the square.
        QSizeF box = svg->defaultSize();
        // A 24 by 12 symbol in a 32 pixel square becomes 32 by 16, placed 8 pixels down.
        box.scale(side, side, Qt::KeepAspectRatio);
        const QRectF target((side - box.width()) / 2, (side - box.height()) / 2, box.width(), box.height());
        svg->render(&p, target);
        // SourceIn keeps the drawn shape's coverage and replaces its colours with the requested
        // one.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(image.rect(), color);
    }
    pixmap = QPixmap::fromImage(image);
    QPixmapCache::insert(key, pixmap);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QMSymbolView::QMSymbolView(const QString &name, qreal pointSize, const QMDynamicColor &color, QSize frame,
                           QWidget *parent)
    : QWidget(parent), m_name(name), m_pointSize(pointSize), m_color(color), m_frame(frame)
{
    setFixedSize(frame);
    setObjectName(QStringLiteral("symbol"));
    qmAccessibilityHidden(this);
}

void QMSymbolView::setSymbolName(const QString &name)
{
    if (name == m_name)
        return;
    m_name = name;
    update();
}

QColor QMSymbolView::color() const
{
    // Resolved on each call, so palette and enabled state are current.
    return m_color.resolve(this, isEnabled() ? 1.0 : 0.5);
}

void QMSymbolView::paintEvent(QPaintEvent *)
{
    const QPixmap pixmap = qmSymbolPixmap(m_name, m_pointSize, color(), devicePixelRatioF());
    if (pixmap.isNull())
        return;
    QPainter p(this);
    // Logical size, not device pixels: a 16 point symbol in a 20 point frame starts at 2.
    const QSizeF logical = pixmap.deviceIndependentSize();
    p.drawPixmap(QPointF((width() - logical.width()) / 2, (height() - logical.height()) / 2), pixmap);
}

} // namespace quillmere
