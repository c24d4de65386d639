#pragma once

#include <QString>

namespace quillmere {

// Folder of the files we ship beside the program (icons, sounds, notices):
// <bin>/../share/quillmere, the same relative place in the build tree and in
// an installed tree.
QString resourceDirectory();

// Absolute path of a shipped file, for example resourcePath("icons/star.fill.svg").
// An absolute name or one that climbs out with ".." gives an empty string, so
// a caller can never be steered outside the resource folder. The file itself
// may be missing; callers check that as they load it.
QString resourcePath(const QString &relative);

} // namespace quillmere
