#pragma once

#include "catalogue/ImageRecord.h"
#include "catalogue/PreviewRecord.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace quillmere {

// What a photographer reads first about a photograph whose preview could not
// be made, derived from the message the preview run recorded for it.
struct PreviewFailureText {
    // One plain sentence: the file is damaged, of a kind this build cannot
    // read, too large, or changed since the scan.
    QString reason;
    // True when the recorded message goes on in the decoder's own terms, so
    // it is worth showing after the reason for the curious.
    bool recordedIsTechnical = false;

    friend bool operator==(const PreviewFailureText &, const PreviewFailureText &) = default;
};

// fileSize, when known, tells an empty file from one merely too short.
PreviewFailureText describePreviewFailure(const QString &recorded, std::optional<std::int64_t> fileSize = std::nullopt);

// The failure a preview run recorded for a photograph that has no screen or
// compare preview to show; nothing while its previews are merely still to
// come.
std::optional<PreviewFailureText> recordedPreviewFailure(const ImageRecord &image,
                                                         const std::optional<PreviewRecord> &preview);

} // namespace quillmere
