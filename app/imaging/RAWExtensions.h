#pragma once

#include <QSet>
#include <QString>

namespace quillmere {

// Lower-case file extensions without the dot; test a lower-cased extension.
// The JPEG ones are the catalogue's (supportedJPEGExtensions).
const QSet<QString> &supportedRAWExtensions();

} // namespace quillmere
