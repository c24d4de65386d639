// Rating and flag commands: each takes its photograph at the press, waits in
// the rating queue, and is shown and counted until the catalogue has it;
// then the feedback it gives.

#include "culling/CullController.h"

#include "catalogue/AppDatabase.h"
#include "catalogue/RatingWrites.h"
#include "catalogue/RecordStore.h"
#include "culling/CullHost.h"
#include "platform/MainThreadContinuation.h"

#include <QPromise>

#include <algorithm>
#include <utility>

namespace quillmere {

namespace {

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

// ---- Rating and flag commands ----------------------------------------------

namespace {

QFuture<CullCommandOutcome> finishedOutcome(CullCommandOutcome outcome)
{
    QPromise<CullCommandOutcome> promise;
    promise.start();
    promise.addResult(outcome);
    promise.finish();
    return promise.future();
}

// One row's part in the counts, as the catalogue counts a stored row.
void countRow(RatingFunnel &funnel, const std::optional<RatingRecord> &row, std::int64_t sign)
{
    if (!row)
        return;
    const std::int64_t stars = row->rating;
    funnel.rated += stars > 0 ? sign : 0;
    funnel.atLeastOne += stars >= 1 ? sign : 0;
    funnel.atLeastTwo += stars >= 2 ? sign : 0;
    funnel.atLeastThree += stars >= 3 ? sign : 0;
    funnel.atLeastFour += stars >= 4 ? sign : 0;
    funnel.fiveStar += stars >= 5 ? sign : 0;
    funnel.rejected += (row->flag == toString(FlagState::reject) || stars == -1) ? sign : 0;
    funnel.picked += row->flag == toString(FlagState::pick) ? sign : 0;
}

} // namespace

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
    useLedgerOf(database.get());
    const std::optional<std::uint64_t> sequence =
        host->ratingWrites().submit(database, command->decision, std::move(callbacks));
    if (!sequence) {
        command->finish(CullCommandOutcome::skipped);
        return done;
    }
    command->sequence = *sequence;

    // The screen shows the decision at once, and counts it.
    auto [entry, fresh] = m_ledger.try_emplace(target->id);
    Ledger &ledger = entry->second;
    if (fresh) {
        if (auto found = m_ratings.find(target->id); found != m_ratings.end())
            ledger.stored = ledger.counted = found->second;
        // Reads asked for before now may predate the row known here.
        ledger.lastSaveRead = m_reads;
    }
    if (kind == RatingDecision::Kind::rating)
        ledger.rating = std::pair{*sequence, stars};
    else
        ledger.flag = std::pair{*sequence, flag};
    ++ledger.unsaved;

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
    useLedgerOf(command->catalogue.lock().get());
    if (auto entry = m_ledger.find(target.id); entry != m_ledger.end()) {
        Ledger &ledger = entry->second;
        ledger.stored = stored;
        if (command->decision.kind == RatingDecision::Kind::rating && ledger.rating
            && ledger.rating->first == command->sequence)
            ledger.rating.reset();
        if (command->decision.kind == RatingDecision::Kind::flag && ledger.flag
            && ledger.flag->first == command->sequence)
            ledger.flag.reset();
        ledger.unsaved = std::max(ledger.unsaved - 1, 0);
        ledger.lastSaveRead = m_reads;
        pruneLedger(target.id);
    }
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
    if (!isOpen(command->catalogue, command->projectID) || m_ledgerCatalogue != command->catalogue.lock().get())
        return;
    const std::string &id = command->decision.photograph.id;
    auto entry = m_ledger.find(id);
    if (entry == m_ledger.end())
        return;
    Ledger &ledger = entry->second;
    if (command->decision.kind == RatingDecision::Kind::rating && ledger.rating
        && ledger.rating->first == command->sequence)
        ledger.rating.reset();
    if (command->decision.kind == RatingDecision::Kind::flag && ledger.flag && ledger.flag->first == command->sequence)
        ledger.flag.reset();
    ledger.unsaved = std::max(ledger.unsaved - 1, 0);
    pruneLedger(id);
    Q_EMIT ratingsChanged();
    recountShown();
    Q_EMIT unsavedDecisionsChanged();
}

void CullController::savedFeedback(const RatingDecision &decision)
{
    const QString name = QString::fromStdString(decision.photograph.filename);
    CullHost *host = m_appState;
    if (decision.kind == RatingDecision::Kind::rating) {
        const std::int64_t value = decision.rating;
        playFeedbackSound(value == 0 ? FeedbackSound::cleared : FeedbackSound::rated);
        if (host)
            host->announce(value == 0 ? name + QStringLiteral(", rating cleared")
                                      : name + QStringLiteral(", ") + starsText(value));
        return;
    }
    const FlagState flag = decision.flag;
    playFeedbackSound(flag == FlagState::pick         ? FeedbackSound::picked
                          : flag == FlagState::reject ? FeedbackSound::rejected
                                                      : FeedbackSound::cleared);
    if (host)
        host->announce(name + QStringLiteral(", ") + flagWord(flag));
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

std::expected<CullController::CountedRows, AppDatabaseError>
CullController::readCountedRows(CatalogueConnection &db, const std::vector<std::string> &ids)
{
    CountedRows rows;
    rows.reserve(ids.size());
    for (const std::string &id : ids) {
        auto row = RecordStore::fetchOne<RatingRecord>(db, DatabaseValue(id));
        if (!row)
            return std::unexpected(row.error());
        rows.emplace_back(id, std::move(*row));
    }
    return rows;
}

std::vector<std::string> CullController::ledgerIDs() const
{
    std::vector<std::string> ids;
    ids.reserve(m_ledger.size());
    for (const auto &[id, ledger] : m_ledger)
        ids.push_back(id);
    return ids;
}

void CullController::useLedgerOf(const AppDatabase *catalogue)
{
    if (catalogue == m_ledgerCatalogue)
        return;
    m_ledgerCatalogue = catalogue;
    m_ledger.clear();
}

RatingRecord CullController::shownRow(const std::string &imageID, const Ledger &ledger) const
{
    RatingRecord row = ledger.stored ? *ledger.stored : RatingRecord::untouchedDefault(imageID);
    if (ledger.rating)
        row.rating = ledger.rating->second;
    if (ledger.flag)
        row.flag = std::string(toString(ledger.flag->second));
    return row;
}

void CullController::pruneLedger(const std::string &imageID)
{
    auto entry = m_ledger.find(imageID);
    if (entry == m_ledger.end())
        return;
    const Ledger &ledger = entry->second;
    if (ledger.unsaved == 0 && !ledger.rating && !ledger.flag && ledger.stored == ledger.counted)
        m_ledger.erase(entry);
}

void CullController::applyStoredCounts(const RatingFunnel &counts, std::uint64_t read, const CountedRows &rows)
{
    m_storedFunnel = counts;
    bool changedRows = false;
    for (const auto &[id, row] : rows) {
        auto entry = m_ledger.find(id);
        if (entry == m_ledger.end())
            continue;
        Ledger &ledger = entry->second;
        ledger.counted = row;
        // A save heard after this read was asked for may be missing from it.
        if (read > ledger.lastSaveRead && ledger.stored != row) {
            ledger.stored = row;
            changedRows = true;
        }
        pruneLedger(id);
    }
    if (changedRows)
        Q_EMIT ratingsChanged();
    const RatingFunnel before = m_funnel;
    recountShown();
    if (m_funnel == before)
        Q_EMIT funnelChanged();
}

void CullController::recountShown()
{
    RatingFunnel shown = m_storedFunnel;
    for (const auto &[id, ledger] : m_ledger) {
        countRow(shown, shownRow(id, ledger), 1);
        countRow(shown, ledger.counted, -1);
    }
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

void CullController::playFeedbackSound(FeedbackSound sound)
{
    CullHost *host = m_appState;
    if (!host || !host->soundFeedbackEnabled())
        return;
    host->playSystemSound(soundName(sound));
}

} // namespace quillmere
