#include "files/CancelToken.h"

namespace quillmere {

void CancelToken::cancel()
{
    std::lock_guard guard(m_lock);
    m_flag = true;
}

void CancelToken::reset()
{
    std::lock_guard guard(m_lock);
    m_flag = false;
}

bool CancelToken::isCancelled() const
{
    std::lock_guard guard(m_lock);
    return m_flag;
}

} // namespace quillmere
