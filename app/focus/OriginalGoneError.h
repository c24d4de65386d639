#pragma once

#include "platform/PosixError.h"

#include <QString>

#include <string>

namespace quillmere {

// The photograph's file is no longer where the catalogue has it: moved or
// deleted since the shoot was scanned. Told as the loupe tells it for a
// JPEG, not in the system's words; what the system answered is kept for the
// diagnostics log.
struct OriginalGoneError {
    PosixError cause;
    // The photograph's file name, as the catalogue has it.
    std::string filename;

    // Whether a failure of the system's file calls means the file is gone:
    // no entry by that name, or a folder on its way that is no folder now.
    static bool isGone(const PosixError &error);

    QString message() const;
    friend bool operator==(const OriginalGoneError &, const OriginalGoneError &) = default;
};

} // namespace quillmere
