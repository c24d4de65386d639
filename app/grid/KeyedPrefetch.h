#pragma once

#include "culling/PreviewImageRequest.h"
#include "files/TaskHandle.h"

#include <QFuture>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quillmere {

// One prefetch job of a view, keyed by its request list: a different list
// cancels the running job and starts one for the new list, the same list
// leaves it running, and stop() (or the end of the owner) cancels it.
class KeyedPrefetch {
public:
    using Start = std::function<QFuture<void>(std::vector<PreviewImageRequest>, std::shared_ptr<const CancelToken>)>;

    explicit KeyedPrefetch(Start start) : m_start(std::move(start)) {}
    ~KeyedPrefetch() { stop(); }
    KeyedPrefetch(const KeyedPrefetch &) = delete;
    KeyedPrefetch &operator=(const KeyedPrefetch &) = delete;

    void update(std::vector<PreviewImageRequest> requests);
    void stop();

    const std::optional<std::vector<PreviewImageRequest>> &key() const { return m_key; }
    // The future of the running job; finished when none runs.
    QFuture<void> running() const { return m_running; }

private:
    Start m_start;
    std::optional<std::vector<PreviewImageRequest>> m_key;
    std::shared_ptr<TaskHandle> m_job;
    QFuture<void> m_running;
};

} // namespace quillmere
