#pragma once

#include "culling/RatingWriteQueue.h"

#include <QString>

namespace quillmere {

// The feedback events of a saved decision, each with the system sound it
// plays.
enum class FeedbackSound { rated, picked, rejected, cleared };
QString soundName(FeedbackSound sound);

// What a saved decision plays, and what is announced of it to screen
// readers ("y.arw, 5 stars", "y.arw, picked").
FeedbackSound feedbackSound(const RatingDecision &decision);
QString feedbackAnnouncement(const RatingDecision &decision);

} // namespace quillmere
