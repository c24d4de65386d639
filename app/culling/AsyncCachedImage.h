#pragma once

#include "catalogue/OriginalJPEGSource.h"
#include "culling/PreviewImageRequest.h"
#include "files/TaskHandle.h"

#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QPainter;

namespace quillmere {

class ImageCache;

// The one view through which a photograph's preview is shown. It shows at
// once whatever the image cache already holds that is good enough, else the
// placeholder, and loads in the background on the cache's threads; an image
// loaded for other inputs than the current ones is never shown, and changes
// are never animated. Modes: thumbnail (a thumbnail only), progressive (an
// image already decoded or a quick image first, then the full image) and
// plain (only the full image). A view that fits its photograph into a box
// of device pixels gives that box: its full image is then the cache's
// display image for it, made as large as it is drawn.
class AsyncCachedImage : public QWidget {
    Q_OBJECT

public:
    struct Inputs {
        std::vector<std::string> paths;
        bool preferLargest = false;
        bool progressive = false;
        bool thumbnail = false;
        std::optional<OriginalJPEGSource> originalJPEG;
        // The device pixels the photograph is fitted into, if it is: the
        // full image is then the display image for this box.
        QSize displayBox;
        // Called on the main thread when a load ends without an image.
        std::function<void()> onLoadFailure;

        // Candidate paths, most wanted first: absent and empty entries are
        // dropped and each path kept once, at its first place.
        static Inputs list(const std::vector<std::optional<std::string>> &paths, bool preferLargest, bool progressive,
                           bool thumbnail, std::optional<OriginalJPEGSource> originalJPEG = std::nullopt,
                           std::function<void()> onLoadFailure = {});
        // One path, kept as given (even empty); all flags off.
        static Inputs single(const std::optional<std::string> &path);
    };

    // Draws the image, or the placeholder when there is none, into the
    // widget's rectangle.
    using Content = std::function<void(QPainter &, const QRect &, const QImage &)>;
    using Placeholder = std::function<void(QPainter &, const QRect &)>;

    explicit AsyncCachedImage(QWidget *parent = nullptr);
    AsyncCachedImage(ImageCache &cache, QWidget *parent = nullptr);
    ~AsyncCachedImage() override;

    // New inputs restart loading only when the load key (request and the two
    // mode flags) changes.
    void setInputs(Inputs inputs);
    const Inputs &inputs() const { return m_inputs; }
    void setContent(Content content);
    void setPlaceholder(Placeholder placeholder);

    // The request the inputs make: the paths without empty entries and
    // repeats, with preferLargest and the original JPEG.
    PreviewImageRequest request() const;
    // What the view shows now; the probe never decodes or waits.
    std::optional<QImage> immediateImage() const;
    // The image that ends loading for the current inputs, when the cache
    // holds it: what immediateImage shows once nothing better is to come.
    std::optional<QImage> finalImage() const { return cachedFinal(loadKey()); }

Q_SIGNALS:
    // The image a load job published changed (also to none).
    void loadedChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    struct LoadKey {
        PreviewImageRequest request;
        bool progressive = false;
        bool thumbnail = false;
        QSize displayBox;
        friend bool operator==(const LoadKey &, const LoadKey &) = default;
        // The same photograph asked for the same way, drawn at another size.
        bool resized(const LoadKey &other) const
        {
            return request == other.request && progressive == other.progressive && thumbnail == other.thumbnail
                && displayBox != other.displayBox;
        }
    };
    struct Loaded {
        LoadKey key;
        QImage image;
        bool isFinal = false;
    };

    LoadKey loadKey() const;
    void startLoad();
    void cancelLoad();
    void publish(std::optional<Loaded> loaded);
    // Refining: a smaller image of the same request is shown already.
    void loadFull(const LoadKey &key, std::shared_ptr<TaskHandle> job, bool refining = false);
    void failed(const std::shared_ptr<TaskHandle> &job);
    // The image that ends a load of the key, if the cache holds it.
    std::optional<QImage> cachedFinal(const LoadKey &key) const;
    // A final load's result: shown as the request's image, else the failure.
    void finish(const LoadKey &key, const std::shared_ptr<TaskHandle> &job, std::optional<QImage> image);

    ImageCache &m_cache;
    Inputs m_inputs;
    Content m_content;
    Placeholder m_placeholder;
    std::optional<Loaded> m_loaded;
    std::shared_ptr<TaskHandle> m_job; // the running load job, if any
    std::optional<LoadKey> m_jobKey;
};

} // namespace quillmere
