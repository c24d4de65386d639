#include "culling/AsyncCachedImage.h"

#include "culling/ImageCache.h"
#include "platform/MainThreadContinuation.h"

#include <QPainter>

#include <algorithm>

namespace quillmere {

namespace {

// Scales up or down with the proportions kept and centres the result: a 6000x4000 image in a
// 300x300 area is drawn at 300x200, with 50 free above and below. A null image or empty area draws
// nothing.
void drawFitted(QPainter &painter, const QRect &area, const QImage &image)
{
    if (image.isNull() || area.isEmpty())
        return;
    const QSize fitted = image.size().scaled(area.size(), Qt::KeepAspectRatio);
    QRect target(QPoint(0, 0), fitted);
    target.moveCenter(area.center());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image);
}

} // namespace

AsyncCachedImage::Inputs AsyncCachedImage::Inputs::list(const std::vector<std::optional<std::string>> &paths,
                                                        bool preferLargest, bool progressive, bool thumbnail,
                                                        std::optional<OriginalJPEGSource> originalJPEG,
                                                        std::function<void()> onLoadFailure)
{
    Inputs inputs;
    // Keeps the first occurrence of each path, in order: "a", absent, "", "b", "a" becomes "a",
    // "b".
    for (const std::optional<std::string> &path : paths)
        if (path && !path->empty() && std::find(inputs.paths.begin(), inputs.paths.end(), *path) == inputs.paths.end())
            inputs.paths.push_back(*path);
    inputs.preferLargest = preferLargest;
    inputs.progressive = progressive;
    inputs.thumbnail = thumbnail;
    inputs.originalJPEG = std::move(originalJPEG);
    inputs.onLoadFailure = std::move(onLoadFailure);
    return inputs;
}

AsyncCachedImage::Inputs AsyncCachedImage::Inputs::single(const std::optional<std::string> &path)
{
    Inputs inputs;
    // An empty path is kept here; request() drops it.
    if (path)
        inputs.paths.push_back(*path);
    return inputs;
}

AsyncCachedImage::AsyncCachedImage(QWidget *parent) : AsyncCachedImage(ImageCache::shared(), parent) {}

AsyncCachedImage::AsyncCachedImage(ImageCache &cache, QWidget *parent)
    : QWidget(parent), m_cache(cache), m_content(drawFitted), m_placeholder([](QPainter &, const QRect &) {})
{
}

AsyncCachedImage::~AsyncCachedImage()
{
    cancelLoad();
}

void AsyncCachedImage::setInputs(Inputs inputs)
{
    m_inputs = std::move(inputs);
    // A hidden widget only stores the inputs, and showEvent loads them later. The key leaves out
    // onLoadFailure, so a new callback alone does not restart a load, and a running load that
    // fails calls the new one.
    if (isVisible() && (!m_jobKey || !(*m_jobKey == loadKey())))
        startLoad();
    update();
}

void AsyncCachedImage::setContent(Content content)
{
    // An empty function restores the default, so paintEvent can call m_content without a test.
    m_content = content ? std::move(content) : Content(drawFitted);
    update();
}

void AsyncCachedImage::setPlaceholder(Placeholder placeholder)
{
    m_placeholder = placeholder ? std::move(placeholder) : Placeholder([](QPainter &, const QRect &) {});
    update();
}

PreviewImageRequest AsyncCachedImage::request() const
{
    // Filters again, because not every way of filling the inputs removes empty and repeated paths.
    // Inputs that differ only in those then give the same request.
    PreviewImageRequest request;
    for (const std::string &path : m_inputs.paths)
        if (!path.empty() && std::find(request.paths.begin(), request.paths.end(), path) == request.paths.end())
            request.paths.push_back(path);
    request.preferLargest = m_inputs.preferLargest;
    request.originalJPEG = m_inputs.originalJPEG;
    return request;
}

AsyncCachedImage::LoadKey AsyncCachedImage::loadKey() const
{
    // Thumbnails ignore the display box, so a resize does not change their key or restart their
    // load.
    return LoadKey{request(), m_inputs.progressive, m_inputs.thumbnail,
                   m_inputs.thumbnail ? QSize() : m_inputs.displayBox};
}

std::optional<QImage> AsyncCachedImage::cachedFinal(const LoadKey &key) const
{
    // An empty box asks for the image without fitting it to a size; loadFull makes the same
    // choice, so lookup and load agree.
    if (!key.displayBox.isEmpty())
        return m_cache.cachedDisplayImage(key.request, key.displayBox);
    return m_cache.cachedSelection(key.request);
}

std::optional<QImage> AsyncCachedImage::immediateImage() const
{
    const LoadKey key = loadKey();
    const bool ownsLoaded = m_loaded && m_loaded->key == key;
    if (m_inputs.thumbnail) {
        if (auto thumbnail = m_cache.cachedThumbnail(key.request))
            return thumbnail;
        if (ownsLoaded)
            return m_loaded->image;
        return m_cache.cachedImage(key.request);
    }
    if (auto final = cachedFinal(key))
        return final;
    if (ownsLoaded && (m_inputs.progressive || m_loaded->isFinal))
        return m_loaded->image;
    if (m_inputs.progressive) {
        // While the photograph is made for a new size, it stays as it was
        // drawn at the old one rather than falling back to a quick image.
        if (m_loaded && m_loaded->key.resized(key))
            return cachedFinal(m_loaded->key).value_or(m_loaded->image);
        return m_cache.cachedImage(key.request);
    }
    return std::nullopt;
}

void AsyncCachedImage::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (auto image = immediateImage())
        m_content(painter, rect(), *image);
    else
        m_placeholder(painter, rect());
}

void AsyncCachedImage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    startLoad();
}

void AsyncCachedImage::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    cancelLoad();
}

void AsyncCachedImage::cancelLoad()
{
    // Cancelling comes before the handle is dropped, since continuations hold their own reference
    // to the job and look at its flag. m_loaded stays, so the last image can still be drawn.
    if (m_job)
        m_job->cancel();
    m_job.reset();
    m_jobKey.reset();
}

void AsyncCachedImage::publish(std::optional<Loaded> loaded)
{
    // Stored before the signal, so that a listener already finds the new state.
    m_loaded = std::move(loaded);
    update();
    Q_EMIT loadedChanged();
}

void AsyncCachedImage::failed(const std::shared_ptr<TaskHandle> &job)
{
    publish(std::nullopt);
    // publish emits loadedChanged, and a listener may start another load from it. m_job then
    // differs, and the callback, which belongs to the present inputs, must not be called for the
    // old job.
    if (m_inputs.onLoadFailure && m_job == job)
        m_inputs.onLoadFailure();
}

void AsyncCachedImage::startLoad()
{
    cancelLoad();
    auto job = TaskHandle::make();
    const LoadKey key = loadKey();
    // Both are set before the first publish below: a listener that sets the same inputs again then
    // finds a matching key and does not start over. They also stay set after a cache hit, for the
    // same reason.
    m_job = job;
    m_jobKey = key;
    // The token the cache's loads watch is the job's own, so a superseded
    // job's decode stops early and stores nothing once cancelled.
    std::shared_ptr<const CancelToken> token(job, &job->token());

    if (m_inputs.thumbnail) {
        if (auto thumbnail = m_cache.cachedThumbnail(key.request)) {
            publish(Loaded{key, *thumbnail, true});
            return;
        }
        // Drops the previous image, which may belong to other inputs; painting can still use what
        // the cache holds for this request.
        publish(std::nullopt);
        continueOnContext(m_cache.loadInBackground(ImageCache::LoadKind::thumbnail, key.request, token), this,
                          [this, key, job](std::optional<QImage> image) { finish(key, job, std::move(image)); });
        return;
    }

    if (auto final = cachedFinal(key)) {
        publish(Loaded{key, *final, true});
        return;
    }
    // With neither a path nor an original there is nothing to load, so failure is reported at
    // once.
    if (key.request.paths.empty() && !key.request.originalJPEG) {
        publish(std::nullopt);
        if (m_inputs.onLoadFailure)
            m_inputs.onLoadFailure();
        return;
    }
    if (!key.progressive) {
        publish(std::nullopt);
        loadFull(key, job);
        return;
    }
    if (m_loaded && m_loaded->key.resized(key)) {
        // Resized: the photograph as drawn at its old size stands in.
        publish(Loaded{key, cachedFinal(m_loaded->key).value_or(m_loaded->image), false});
        loadFull(key, job, true);
        return;
    }
    // An image already decoded for this request stands in, which saves the quick load; the full
    // one follows.
    if (auto decoded = m_cache.cachedImage(key.request)) {
        publish(Loaded{key, *decoded, false});
        loadFull(key, job, true);
        return;
    }
    publish(std::nullopt);
    continueOnContext(m_cache.loadInBackground(ImageCache::LoadKind::quickImage, key.request, token), this,
                      [this, key, job](std::optional<QImage> quick) {
                          // The job may have been cancelled while the quick image was loading, and
                          // a newer load may have published since. Without a quick image the full
                          // load is still tried, and only its failure is reported.
                          if (job->isCancelled())
                              return;
                          if (quick)
                              publish(Loaded{key, *quick, false});
                          else
                              publish(std::nullopt);
                          // With a smaller image shown, the neighbours'
                          // prefetch need not wait for the full one.
                          loadFull(key, job, quick.has_value());
                      });
}

void AsyncCachedImage::finish(const LoadKey &key, const std::shared_ptr<TaskHandle> &job, std::optional<QImage> image)
{
    // A cancelled job neither publishes nor reports failure, even when its image did arrive.
    if (job->isCancelled())
        return;
    if (image)
        publish(Loaded{key, *image, true});
    else
        failed(job);
}

void AsyncCachedImage::loadFull(const LoadKey &key, std::shared_ptr<TaskHandle> job, bool refining)
{
    // Points at the token but shares ownership of the whole job, so the token stays valid for as
    // long as the loader holds it.
    std::shared_ptr<const CancelToken> token(job, &job->token());
    const auto kind = key.displayBox.isEmpty() ? ImageCache::LoadKind::image : ImageCache::LoadKind::displayImage;
    continueOnContext(m_cache.loadInBackground(kind, key.request, token,
                                               refining ? ImageCache::Urgency::refining : ImageCache::Urgency::onScreen,
                                               key.displayBox),
                      this, [this, key, job](std::optional<QImage> image) { finish(key, job, std::move(image)); });
}

} // namespace quillmere
