// What a saved decision plays and announces: each rating and flag its own
// named system sound, a cleared one the same, and the announcement naming
// the photograph with the stars in the singular for one.

#include "culling/CullFeedback.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(CullFeedbackTest, EachSavedDecisionPlaysItsSoundAndIsAnnouncedByName)
{
    ImageRecord photograph;
    photograph.filename = "y.arw";
    const struct {
        RatingDecision decision;
        const char *sound;
        const char *announcement;
    } cases[] = {
        {RatingDecision::ofRating(photograph, 5), "Tink", "y.arw, 5 stars"},
        {RatingDecision::ofRating(photograph, 1), "Tink", "y.arw, 1 star"},
        {RatingDecision::ofRating(photograph, 0), "Bottle", "y.arw, rating cleared"},
        {RatingDecision::ofFlag(photograph, FlagState::pick), "Pop", "y.arw, picked"},
        {RatingDecision::ofFlag(photograph, FlagState::reject), "Funk", "y.arw, rejected"},
        {RatingDecision::ofFlag(photograph, FlagState::none), "Bottle", "y.arw, flag cleared"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.announcement);
        EXPECT_EQ(soundName(feedbackSound(c.decision)), QString::fromLatin1(c.sound));
        EXPECT_EQ(feedbackAnnouncement(c.decision), QString::fromLatin1(c.announcement));
    }
}

} // namespace
} // namespace quillmere
