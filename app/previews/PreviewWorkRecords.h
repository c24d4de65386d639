#pragma once

// The values that carry one preview run's work between its stages: what to
// make for each photograph, the plan, how each photograph ended, the running
// totals, and the one decoded picture all tiers of a photograph come from.

#include "catalogue/ImageRecord.h"
#include "files/SourceFileIdentity.h"
#include "imaging/ImageMetadata.h"
#include "previews/PreviewProgress.h"

#include <QImage>
#include <QString>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// One photograph to process; at least one tier is needed (nothing else is
// ever planned).
struct PreviewWorkItem {
    ImageRecord image; // as read when the plan was made
    bool needsFull = false;
    bool needsCompare = false;
    bool needsNative = false;

    friend bool operator==(const PreviewWorkItem &, const PreviewWorkItem &) = default;
};

struct PreviewWorkPlan {
    std::vector<PreviewWorkItem> items; // in relative-path order
    int catalogueCount = 0;             // every catalogued photograph of the project
    int availableSourceCount = 0;       // those not "missing"
    int usablePreviewCount = 0;         // those with a usable screen or compare preview

    friend bool operator==(const PreviewWorkPlan &, const PreviewWorkPlan &) = default;
};

// How one work item ended. Built only through the three makers, so a failed
// outcome always says why and the others never carry a message.
struct PreviewOutcome {
    enum class Status { succeeded, failed, cancelled };

    std::string imageID;
    std::string relativePath;
    std::string filename;
    Status status = Status::cancelled;
    std::optional<QString> message;

    static PreviewOutcome succeeded(const ImageRecord &image);
    static PreviewOutcome failed(const ImageRecord &image, QString message);
    static PreviewOutcome cancelled(const ImageRecord &image);

    friend bool operator==(const PreviewOutcome &, const PreviewOutcome &) = default;
};

// The run's totals, kept by the driver in the order outcomes arrive.
struct PreviewCounts {
    int done = 0;
    int failed = 0;
    int cancelled = 0;
    std::vector<PreviewFailureDetail> failures;

    void add(const PreviewOutcome &outcome);

    friend bool operator==(const PreviewCounts &, const PreviewCounts &) = default;
};

// The picture a photograph's tiers are all made from, with where it came from.
struct DecodedPreviewSource {
    ImageMetadataSummary summary; // of the file decoded (sizes from the renderer for a render)
    QImage image;
    int nativeEdge = 0;
    QString sourceKind;          // the run log's source kind
    std::filesystem::path file;  // the file decoded
    SourceFileIdentity identity; // of that file, read just before it was opened
};

// Why a photograph's ending became a cancellation: the run was cancelled, or
// the file (or its catalogue row) is no longer the one scanned.
enum class PreviewProcessingError { cancelled, sourceChanged };

// The generic description shown where such a value reaches a message.
QString description(PreviewProcessingError error);

} // namespace quillmere
