/*
 * Gives a host a rating queue of its own, made when first asked for.
 */
#include "culling/CullHost.h"

#include "culling/RatingWriteQueue.h"

namespace quillmere {

CullHost::CullHost() = default;

CullHost::~CullHost() = default;

RatingWriteQueue &CullHost::ratingWrites() const
{
    // Not made in the constructor, where catalogueWork() is still pure virtual.
    if (!m_ownRatingWrites)
        m_ownRatingWrites = std::make_unique<RatingWriteQueue>(catalogueWork());
    return *m_ownRatingWrites;
}

} // namespace quillmere
