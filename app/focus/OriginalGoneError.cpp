/*
 * Tells a vanished file from other system errors and borrows CullController's wording, passing a
 * record given just the filename.
 */
#include "focus/OriginalGoneError.h"

#include "culling/CullController.h"

#include <cerrno>

namespace quillmere {

bool OriginalGoneError::isGone(const PosixError &error)
{
    return error.code == ENOENT || error.code == ENOTDIR;
}

QString OriginalGoneError::message() const
{
    ImageRecord image;
    image.filename = filename;
    return CullController::originalGoneMessage(image);
}

} // namespace quillmere
