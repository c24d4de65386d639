#pragma once

#include "grid/KeyedPrefetch.h"

#include <QObject>
#include <QSize>

#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace quillmere {

class CullController;
class ImageCache;

// What the loupe keeps warm in the image cache around the controller's
// current photograph: the neighbours' display images at the size the
// photograph's view draws them at fit (their full images while that view is
// not laid out), their quick images, and the thumbnails around. From a new
// photograph until its frame is painted nothing new is started beside that
// frame; a deadline ends the wait should no frame come. Main thread only.
class LoupePrefetch : public QObject {
    Q_OBJECT
public:
    // How long the prefetch waits for a new photograph's frame at most.
    static constexpr int frameDeadlineMilliseconds = 150;

    // shownBox: the photograph's view in device pixels while the loupe is
    // shown (empty before it is laid out), nothing while it is not.
    LoupePrefetch(CullController &controller, ImageCache &cache, std::function<std::optional<QSize>()> shownBox,
                  QObject *parent = nullptr);
    ~LoupePrefetch() override;

    // Brings the three jobs up to the controller's windows; nothing while the
    // loupe is not shown or the prefetch is off. Display images made for
    // another size would only be thrown away: a new size starts the
    // neighbours' job again.
    void update();
    // A new photograph is about to be drawn: the cache's prefetches are held
    // until frameShown() or the deadline.
    void awaitFrame();
    void frameShown();
    bool awaitingFrame() const { return m_awaitingFrame; }
    // The loupe was hidden: every job stops and a wait ends.
    void stop();

    // On unless turned off, which only a benchmark does, to show what the
    // prefetch saves.
    void setEnabled(bool enabled);
    bool enabled() const { return m_enabled; }

    const KeyedPrefetch &display() const { return m_display; }
    const KeyedPrefetch &quick() const { return m_quick; }
    const KeyedPrefetch &thumbnails() const { return m_thumbnails; }

private:
    void stopJobs();

    CullController &m_controller;
    ImageCache &m_cache;
    std::function<std::optional<QSize>()> m_shownBox;
    bool m_enabled = true;
    // The box the display prefetch makes the neighbours for.
    QSize m_box;
    std::shared_ptr<void> m_hold;
    bool m_awaitingFrame = false;
    QTimer *m_frameDeadline;
    KeyedPrefetch m_display;
    KeyedPrefetch m_quick;
    KeyedPrefetch m_thumbnails;
};

} // namespace quillmere
