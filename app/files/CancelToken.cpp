/*
 * Sets, clears and reads one atomic flag, with sequentially consistent memory order.
 */
#include "files/CancelToken.h"

namespace quillmere {

void CancelToken::cancel()
{
    m_flag.store(true);
}

void CancelToken::reset()
{
    m_flag.store(false);
}

bool CancelToken::isCancelled() const
{
    return m_flag.load();
}

} // namespace quillmere
