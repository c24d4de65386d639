/*
 * Replaces the running prefetch only when the request list differs.
 */
#include "grid/KeyedPrefetch.h"

namespace quillmere {

void KeyedPrefetch::update(std::vector<PreviewImageRequest> requests)
{
    if (m_key && *m_key == requests)
        return;
    stop();
    m_job = TaskHandle::make();
    m_key = requests;
    // Aliasing shares ownership of the handle, so the token outlives m_job while the job holds it.
    std::shared_ptr<const CancelToken> token(m_job, &m_job->token());
    m_running = m_start(std::move(requests), std::move(token));
}

void KeyedPrefetch::stop()
{
    if (m_job)
        m_job->cancel();
    m_job.reset();
    m_key.reset();
}

} // namespace quillmere
