#pragma once

#include "catalogue/ImageRecord.h"
#include "focus/RAWFocusCache.h"

#include <QString>

#include <optional>

namespace quillmere {

// What the RAW detail panel says when an attempt failed: a sentence in the
// photographer's words first, the decoder's or the system's own words kept
// for the curious, and whether another attempt could end differently.
struct RAWDetailFailure {
    QString sentence;
    // The failure's own description, when it says more than the sentence.
    std::optional<QString> details;
    // False where the file or this build, not the moment, is the cause: a
    // format the decoder cannot read, a file too large or empty, no decoder.
    bool canRetry = true;

    friend bool operator==(const RAWDetailFailure &, const RAWDetailFailure &) = default;
};

// originalGone: the photograph's file is no longer where the catalogue has
// it (the caller looks, below the shoot's root).
RAWDetailFailure describeRAWDetailFailure(const RAWFocusDetailError &error, const ImageRecord &image,
                                          bool originalGone);

} // namespace quillmere
