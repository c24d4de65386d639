/*
 * Turns a saved decision into two kinds of feedback: the name of a sound and a sentence for screen
 * readers. Both start from the decision's kind and read just the field that belongs to it, the
 * rating or the flag.
 */
#include "culling/CullFeedback.h"

namespace quillmere {

namespace {

// Exactly 1 takes the singular: 1 gives "1 star", 5 gives "5 stars". A rating of 0 does not come
// here, since feedbackAnnouncement words it as cleared.
QString starsText(std::int64_t stars)
{
    return QString::number(stars) + (stars == 1 ? QStringLiteral(" star") : QStringLiteral(" stars"));
}

QString flagWord(FlagState flag)
{
    switch (flag) {
    case FlagState::pick: return QStringLiteral("picked");
    case FlagState::reject: return QStringLiteral("rejected");
    case FlagState::none: return QStringLiteral("flag cleared");
    }
    return {};
}

} // namespace

QString soundName(FeedbackSound sound)
{
    switch (sound) {
    case FeedbackSound::rated: return QStringLiteral("Tink");
    case FeedbackSound::picked: return QStringLiteral("Pop");
    case FeedbackSound::rejected: return QStringLiteral("Funk");
    case FeedbackSound::cleared: return QStringLiteral("Bottle");
    }
    return {};
}

FeedbackSound feedbackSound(const RatingDecision &decision)
{
    // A rating of 0 and the flag none both count as clearing and share one sound.
    if (decision.kind == RatingDecision::Kind::rating)
        return decision.rating == 0 ? FeedbackSound::cleared : FeedbackSound::rated;
    return decision.flag == FlagState::pick  ? FeedbackSound::picked
        : decision.flag == FlagState::reject ? FeedbackSound::rejected
                                             : FeedbackSound::cleared;
}

QString feedbackAnnouncement(const RatingDecision &decision)
{
    const QString name = QString::fromStdString(decision.photograph.filename);
    if (decision.kind == RatingDecision::Kind::rating)
        return decision.rating == 0 ? name + QStringLiteral(", rating cleared")
                                    : name + QStringLiteral(", ") + starsText(decision.rating);
    return name + QStringLiteral(", ") + flagWord(decision.flag);
}

} // namespace quillmere
