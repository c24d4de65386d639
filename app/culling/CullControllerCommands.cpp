// Rating and flag commands: each takes its photograph at the press, waits in
// the rating queue, and is shown and counted until the catalogue has it;
// then the feedback it gives.

#include "culling/CullController.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/RatingWrites.h"
#include "culling/CullFeedback.h"
#include "culling/CullHost.h"
#include "platform/MainThreadContinuation.h"

#include <QPromise>

#include <utility>

namespace quillmere {

namespace {

QFuture<CullCommandOutcome> finishedOutcome(CullCommandOutcome outcome)
{
    QPromise<CullCommandOutcome> promise;
    promise.start();
    promise.addResult(outcome);
    promise.finish();
    return promise.future();
}

} // namespace

// ---- Rating and flag commands ----------------------------------------------

struct CullController::Command {
    RatingDecision decision;
    std::string projectID;
    std::weak_ptr<AppDatabase> catalogue;
    std::uint64_t sequence = 0;
    QPromise<CullCommandOutcome> promise;
    bool finished = false;

    void finish(CullCommandOutcome outcome)
    {
        if (finished)
            return;
        finished = true;
        promise.addResult(outcome);
        promise.finish();
    }
};

QFuture<void> CullController::setRating(std::int64_t stars)
{
    return QFuture<void>(setRatingWithOutcome(stars));
}

QFuture<void> CullController::setFlag(FlagState flag)
{
    return QFuture<void>(setFlagWithOutcome(flag));
}

QFuture<CullCommandOutcome> CullController::setRatingWithOutcome(std::int64_t stars)
{
    return issueCommand(RatingDecision::Kind::rating, RatingRecord::clampedStars(stars), FlagState::none);
}

QFuture<CullCommandOutcome> CullController::setFlagWithOutcome(FlagState flag)
{
    return issueCommand(RatingDecision::Kind::flag, 0, flag);
}

QFuture<CullCommandOutcome> CullController::issueCommand(RatingDecision::Kind kind, std::int64_t stars, FlagState flag)
{
    // Everything the command acts on is taken now, at the press: the
    // photograph on screen (the active tile in compare mode), the catalogue
    // and the project. A key pressed while earlier writes are still waiting
    // therefore decides on the photograph the photographer saw.
    CullHost *host = m_appState;
    if (!host)
        return finishedOutcome(CullCommandOutcome::skipped);
    std::optional<ImageRecord> target = activeImage();
    if (!target)
        return finishedOutcome(CullCommandOutcome::skipped);
    std::shared_ptr<AppDatabase> database = host->database();
    std::optional<ProjectRecord> project = host->project();
    if (!database || !project || project->id != target->projectId)
        return finishedOutcome(CullCommandOutcome::skipped);

    auto command = std::make_shared<Command>();
    command->decision = kind == RatingDecision::Kind::rating ? RatingDecision::ofRating(*target, stars)
                                                             : RatingDecision::ofFlag(*target, flag);
    command->projectID = project->id;
    command->catalogue = database;
    command->promise.start();
    QFuture<CullCommandOutcome> done = command->promise.future();

    RatingWriteQueue::Callbacks callbacks;
    callbacks.context = this;
    callbacks.saved = [this, command](const RatingRecord &stored) { commandSaved(command, stored); };
    callbacks.refused = [this, command](const AppDatabaseError &error) { commandRefused(command, error); };
    callbacks.dropped = [this, command] { commandDropped(command); };
    // The queue writes in the order given, behind every earlier decision for
    // this catalogue, and holds the work until the write is stored.
    m_decisions.use(database.get());
    const std::optional<std::uint64_t> sequence =
        host->ratingWrites().submit(database, command->decision, std::move(callbacks));
    if (!sequence) {
        command->finish(CullCommandOutcome::skipped);
        return done;
    }
    command->sequence = *sequence;

    // The screen shows the decision at once, and counts it.
    std::optional<RatingRecord> known;
    if (auto found = m_ratings.find(target->id); found != m_ratings.end())
        known = found->second;
    m_decisions.given(command->decision, *sequence, known);

    // The move happens at the press too, so the next key sees, and decides
    // on, the next photograph; a failed write does not move the screen back.
    // The views hear of the decision after the move, and draw once.
    const bool autoAdvance = kind == RatingDecision::Kind::rating ? m_autoAdvanceOnRating : m_autoAdvanceOnFlag;
    if (autoAdvance)
        advanceAfterDecision();
    Q_EMIT ratingsChanged();
    recountShown();
    Q_EMIT unsavedDecisionsChanged();
    return done;
}

bool CullController::isOpen(const std::weak_ptr<AppDatabase> &catalogue, const std::string &projectID) const
{
    CullHost *now = m_appState;
    if (!now)
        return false;
    auto current = now->database();
    auto open = now->project();
    return current && current == catalogue.lock() && open && open->id == projectID;
}

void CullController::commandSaved(const std::shared_ptr<Command> &command, const RatingRecord &stored)
{
    const ImageRecord &target = command->decision.photograph;
    if (!isOpen(command->catalogue, command->projectID)) {
        // Stored, in a catalogue that is no longer shown.
        command->finish(CullCommandOutcome::saved);
        return;
    }
    m_decisions.use(command->catalogue.lock().get());
    m_decisions.saved(command->decision, command->sequence, stored);
    if (indexOf(target.id))
        m_ratings.insert_or_assign(target.id, stored);
    Q_EMIT ratingsChanged();
    recountShown();
    savedFeedback(command->decision);
    setErrorAbout(std::nullopt, std::nullopt);
    Q_EMIT unsavedDecisionsChanged();
    // The command's work is done once the counts have read it.
    continueOnContext(refreshFunnelSoon(), this, [command] { command->finish(CullCommandOutcome::saved); });
}

void CullController::commandRefused(const std::shared_ptr<Command> &command, const AppDatabaseError &error)
{
    if (isOpen(command->catalogue, command->projectID)) {
        const bool rating = command->decision.kind == RatingDecision::Kind::rating;
        const ImageRecord &target = command->decision.photograph;
        // The decision stays on screen, among the unsaved ones, until it is
        // saved or given up.
        setErrorAbout(
            (rating ? QStringLiteral("Could not save the rating for ") : QStringLiteral("Could not save the flag for "))
                + QString::fromStdString(target.filename) + QStringLiteral(": ") + error.message(),
            target.id);
        Q_EMIT unsavedDecisionsChanged();
    }
    command->finish(CullCommandOutcome::failed);
}

void CullController::commandDropped(const std::shared_ptr<Command> &command)
{
    command->finish(CullCommandOutcome::failed);
    if (!isOpen(command->catalogue, command->projectID) || m_decisions.catalogue() != command->catalogue.lock().get())
        return;
    if (!m_decisions.dropped(command->decision, command->sequence))
        return;
    Q_EMIT ratingsChanged();
    recountShown();
    Q_EMIT unsavedDecisionsChanged();
}

void CullController::savedFeedback(const RatingDecision &decision)
{
    CullHost *host = m_appState;
    if (!host)
        return;
    if (host->soundFeedbackEnabled())
        host->playSystemSound(soundName(feedbackSound(decision)));
    host->announce(feedbackAnnouncement(decision));
}

QFuture<void> CullController::refreshFunnelSoon()
{
    if (m_funnelSoon)
        return m_funnelSoon->future();
    m_funnelSoon = std::make_shared<QPromise<void>>();
    m_funnelSoon->start();
    QFuture<void> done = m_funnelSoon->future();
    QMetaObject::invokeMethod(
        this,
        [this] {
            std::shared_ptr<QPromise<void>> soon = std::exchange(m_funnelSoon, nullptr);
            continueOnContext(refreshFunnel(), this, [soon] { soon->finish(); });
        },
        Qt::QueuedConnection);
    return done;
}

std::vector<RatingWriteQueue::Unsaved> CullController::unsavedDecisions() const
{
    CullHost *host = m_appState;
    std::shared_ptr<AppDatabase> database = host ? host->database() : nullptr;
    if (!database)
        return {};
    return host->ratingWrites().unsaved(database.get());
}

bool CullController::retryRefusedDecisions()
{
    CullHost *host = m_appState;
    std::shared_ptr<AppDatabase> database = host ? host->database() : nullptr;
    return database && host->ratingWrites().retryRefused(database);
}

void CullController::discardRefusedDecisions()
{
    CullHost *host = m_appState;
    std::shared_ptr<AppDatabase> database = host ? host->database() : nullptr;
    if (!database)
        return;
    host->ratingWrites().discardRefused(database.get());
    // The error named one of them.
    if (m_errorPhotograph)
        setErrorAbout(std::nullopt, std::nullopt);
    // The counts and their errors are published; the future is for those that wait.
    (void)refreshFunnel();
}

// ---- Counts of decisions not yet saved ----------------------------------------

void CullController::applyStoredCounts(const RatingFunnel &counts, std::uint64_t read,
                                       const CullDecisionLedger::CountedRows &rows)
{
    if (m_decisions.applyStoredCounts(counts, read, rows))
        Q_EMIT ratingsChanged();
    const RatingFunnel before = m_funnel;
    recountShown();
    if (m_funnel == before)
        Q_EMIT funnelChanged();
}

void CullController::recountShown()
{
    const RatingFunnel shown = m_decisions.shownFunnel();
    if (shown == m_funnel)
        return;
    m_funnel = shown;
    Q_EMIT funnelChanged();
}

void CullController::advanceAfterDecision()
{
    if (isCompareMode())
        stepCompareTile(true);
    else
        moveNext(1);
}

} // namespace quillmere
