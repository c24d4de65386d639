#pragma once

// Decoding one preview source: the candidates in the order they are tried,
// the decode itself with its embedded-preview fallback, and the RAW
// renderer's log lines.

#include "catalogue/ImageRecord.h"
#include "files/CancelToken.h"
#include "files/ShootRoot.h"
#include "imaging/ImageSource.h"
#include "previews/PreviewRAWFallback.h"
#include "previews/PreviewRunLogger.h"

#include <QImage>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quillmere {

namespace PreviewSourceDecoding {

struct DecodeCandidate {
    std::filesystem::path file;
    QString kind;
    friend bool operator==(const DecodeCandidate &, const DecodeCandidate &) = default;
};
std::vector<DecodeCandidate> decodeCandidates(const std::optional<std::filesystem::path> &companion,
                                              const std::filesystem::path &source, bool sourceIsJPEG);
using ImageProducer = std::function<std::optional<QImage>()>;
std::optional<QImage> decodePreviewImage(bool sourceIsJPEG, const std::optional<ImageSource> &imageSource,
                                         int maxPixelSize, const ImageProducer &fallback);
// The embedded-JPEG fallback of one candidate: it remembers, in `slot`,
// the picture it last produced.
ImageProducer embeddedPreviewFallback(std::shared_ptr<std::optional<QImage>> slot, const ShootRoot &root,
                                      std::filesystem::path file, int maxPixelSize, std::optional<int> orientation,
                                      const CancelToken &cancelToken);
// The RAW renderer's text lines as "raw_preview_stage" entries.
PreviewRAWFallback::LogCallback logRAWStage(std::shared_ptr<PreviewRunLogger> logger, ImageRecord image);

} // namespace PreviewSourceDecoding

} // namespace quillmere
