/*
 * Holds a fixed set of raw-photo file extensions, built on the first call and handed out by
 * reference after that. Lookup is an exact string match, so neither "NEF" nor ".nef" would be
 * found.
 */
#include "imaging/RAWExtensions.h"

namespace quillmere {

const QSet<QString> &supportedRAWExtensions()
{
    static const QSet<QString> extensions{
        QStringLiteral("arw"), QStringLiteral("cr2"), QStringLiteral("cr3"), QStringLiteral("nef"),
        QStringLiteral("nrw"), QStringLiteral("raf"), QStringLiteral("orf"), QStringLiteral("rw2"),
        QStringLiteral("dng"), QStringLiteral("pef"), QStringLiteral("srw"), QStringLiteral("3fr"),
        QStringLiteral("iiq"), QStringLiteral("erf"), QStringLiteral("mef"), QStringLiteral("mrw"),
        QStringLiteral("rwl"), QStringLiteral("x3f"), QStringLiteral("kdc"), QStringLiteral("k25"),
        QStringLiteral("dcr"), QStringLiteral("crw"),
    };
    return extensions;
}

} // namespace quillmere
