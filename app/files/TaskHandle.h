#pragma once

#include "files/CancelToken.h"

#include <memory>

namespace quillmere {

// The handle of one long job started from the main thread: whoever holds it
// can ask the job to stop, and the job (and the background work it starts)
// polls the same token at its checkpoints. Shared, because the job and its
// background work keep it alive after the starter has let go.
class TaskHandle {
public:
    static std::shared_ptr<TaskHandle> make() { return std::make_shared<TaskHandle>(); }

    void cancel() { m_token.cancel(); }
    bool isCancelled() const { return m_token.isCancelled(); }
    const CancelToken &token() const { return m_token; }

private:
    CancelToken m_token;
};

} // namespace quillmere
