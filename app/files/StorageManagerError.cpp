/*
 * Turns each StorageManagerError code into the sentence shown to the user, with what to do next
 * where the user can act.
 */
#include "files/StorageManagerError.h"

namespace quillmere {

QString StorageManagerError::message() const
{
    switch (code) {
    case Code::unavailable:
        return QStringLiteral("Folder or catalogue unavailable. Reconnect the drive or locate the moved project.");
    case Code::projectChanged:
        return QStringLiteral("This location no longer matches the saved project. Locate the correct folder "
                              "before clearing previews.");
    case Code::projectBusy:
        return QStringLiteral("This project is open in another Quillmere instance. Close it there, then retry.");
    case Code::registryInvalid:
        return QStringLiteral("The saved project list could not be read or saved safely. It has not been "
                              "replaced.");
    case Code::scanLimit:
        return QStringLiteral("Search stopped at its safety limit. Search a smaller folder to find more projects.");
    case Code::appBusy: return QStringLiteral("Finish the current storage cleanup before opening another project.");
    }
    // The switch has no default, so compilers can warn when an enumerator has no text. Only a
    // value cast from outside the enumeration gets here, and it yields a null string.
    return {};
}

} // namespace quillmere
