/*
 * Passes each text on as a signal from one shared object, created on first use and never deleted.
 */
#include "design/QMAnnouncer.h"

namespace quillmere {

QMAnnouncer &QMAnnouncer::shared()
{
    static QMAnnouncer *announcer = new QMAnnouncer;
    return *announcer;
}

void QMAnnouncer::announce(const QString &text)
{
    Q_EMIT announced(text);
}

} // namespace quillmere
