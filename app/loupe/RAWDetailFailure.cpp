/*
 * Turns a failed attempt to show RAW detail into a sentence for the panel, optional technical
 * details and a flag for whether trying again makes sense. A missing original is reported before
 * the error is examined. After that, an error that is not a RAWRenderError keeps its own
 * description, and the rest are sorted by their code. The result depends on the arguments and the
 * supported extensions; no state is kept here between calls.
 */
#include "loupe/RAWDetailFailure.h"

#include "culling/CullController.h"
#include "imaging/RAWExtensions.h"

#include <quillmere/rawkit/RAWLimits.h>
#include <quillmere/rawkit/RAWRenderError.h>

#include <filesystem>

namespace quillmere {

namespace {

bool isRAW(const ImageRecord &image)
{
    // extension() includes the dot, so mid(1) drops it: "day1/A.CR3" is looked up as "cr3". A path
    // without an extension is looked up as an empty string.
    const QString extension =
        QString::fromStdString(std::filesystem::path(image.sourcePath).extension().string()).mid(1).toLower();
    return supportedRAWExtensions().contains(extension);
}

} // namespace

RAWDetailFailure describeRAWDetailFailure(const RAWFocusDetailError &error, const ImageRecord &image, bool originalGone)
{
    using Code = rawkit::RAWRenderError::Code;
    const QString described = message(error);
    // Adds the error's own description as details only when it differs from the sentence, so the
    // panel never holds the same text twice. Callers pass false where trying again cannot help.
    const auto plain = [&](const QString &sentence, bool canRetry = true) {
        RAWDetailFailure failure{sentence, std::nullopt, canRetry};
        if (described != sentence)
            failure.details = described;
        return failure;
    };

    // A file that has gone says so, whichever check noticed first.
    if (originalGone || image.status == "missing")
        return plain(CullController::originalGoneMessage(image));

    // get_if gives null when the error holds another alternative; there is then no code to switch
    // on.
    const auto *render = std::get_if<rawkit::RAWRenderError>(&error);
    if (!render)
        return {described, std::nullopt, true};
    switch (render->code()) {
    case Code::unsupported:
        return plain(QStringLiteral("This kind of RAW file can\u2019t be read by this build of Quillmere."), false);
    case Code::resourceLimit: return plain(QStringLiteral("This file is too large to be read safely."), false);
    case Code::decodingFailed:
        return plain(QStringLiteral("The file could not be read: it appears to be damaged or incomplete."));
    case Code::inputFailed:
        return plain(QStringLiteral("The file could not be read from its drive. Check that the drive is still "
                                    "connected, then try again."));
    case Code::launchFailed:
        return plain(QStringLiteral("The RAW decoder could not be started, so this file could not be read."));
    case Code::unavailable:
        return plain(QStringLiteral("This build of Quillmere has no RAW decoder, so RAW detail cannot be shown."),
                     false);
    case Code::invalidRequest:
        // Refused before the decoder ran: not a RAW file, a file too short
        // to hold a photograph, or one that differs from the last scan.
        if (!isRAW(image))
            return plain(QStringLiteral("RAW detail is shown for RAW files only; this photograph is not one."), false);
        // The size is the one in the catalogue. When it is unknown this check is skipped and the
        // changed-file sentence below is used.
        if (image.fileSize && *image.fileSize < rawkit::RAWMinimumInputBytes)
            return plain(QStringLiteral("The file is empty or too short to hold a photograph."), false);
        return plain(QStringLiteral("The file has changed since it was scanned. Scan the shoot again, then try "
                                    "again."));
    // Named one by one, without a default label, so a compiler can warn when a new code is not
    // handled here.
    case Code::timedOut:
    case Code::workerFailed:
    case Code::invalidOutput:
    case Code::cancelled: break;
    }
    // These sentences are already the photographer's.
    return {described, std::nullopt, true};
}

} // namespace quillmere
