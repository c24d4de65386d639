/*
 * Anchors the abstract page host's defaulted destructor in one source file.
 */
#include "previews/PreviewPageHost.h"

namespace quillmere {

PreviewPageHost::~PreviewPageHost() = default;

} // namespace quillmere
