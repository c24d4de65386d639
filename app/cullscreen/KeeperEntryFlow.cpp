/*
 * Carries the user from the keeper button to a running engine, and shows the toast afterwards. A
 * request runs the preflight on the current selection and either starts directly or stores a sheet
 * value and signals for it; the sheet's answer comes back through preflightFinished. Guide, sheet
 * and toast state live here, and changed() tells the screen to read the guide and toast again.
 */
#include "cullscreen/KeeperEntryFlow.h"

#include "culling/CullController.h"
#include "keeper/KeeperModeEngine.h"

#include <QTimer>

#include <string>
#include <unordered_map>

namespace quillmere {

KeeperEntryFlow::KeeperEntryFlow(CullController &controller, KeeperModeEngine &engine, QObject *parent)
    : QObject(parent), m_controller(controller), m_engine(engine)
{
}

void KeeperEntryFlow::begin()
{
    if (m_controller.mode() == CullViewMode::keeper)
        return;
    if (m_controller.selectedImageIDs().size() < 2) {
        m_showSelectionGuide = true;
        m_controller.setMode(CullViewMode::grid);
        Q_EMIT changed();
    } else {
        m_showSelectionGuide = false;
        Q_EMIT changed();
        request();
    }
}

void KeeperEntryFlow::request()
{
    const KeeperPreflightDecision decision = keeperPreflight(
        m_controller.selectedImages(), [this](const ImageRecord &image) { return m_controller.rating(image).rating; });
    switch (decision.kind) {
    case KeeperPreflightDecision::Kind::nothing: return;
    // Nothing can be excluded here, because the preflight asks first whenever something is.
    case KeeperPreflightDecision::Kind::start: start(decision.eligible, 0); return;
    case KeeperPreflightDecision::Kind::sheet:
        // Stored before the signal, so a slot can read preflight() at once.
        m_preflight = decision.sheet;
        Q_EMIT preflightRequested();
        return;
    }
}

void KeeperEntryFlow::preflightFinished(bool accepted, KeeperPreflight shown)
{
    m_preflight.reset();
    // Only an accepted confirm sheet starts the engine, with the list it showed rather than the
    // selection as it is now.
    if (accepted)
        if (const auto *confirm = std::get_if<KeeperConfirm>(&shown))
            start(confirm->eligible, confirm->excluded5Star);
}

void KeeperEntryFlow::start(const std::vector<ImageRecord> &eligible, std::int64_t excluded)
{
    std::unordered_map<std::string, std::int64_t> ratings;
    for (const ImageRecord &image : eligible)
        ratings[image.id] = m_controller.rating(image).rating;
    // The engine refuses fewer than two distinct photographs; the mode then
    // stays as it is, without a message.
    if (!m_engine.start(eligible, ratings, excluded))
        return;
    m_controller.setMode(CullViewMode::keeper);
}

void KeeperEntryFlow::showSelectionGuide()
{
    m_showSelectionGuide = true;
    Q_EMIT changed();
}

void KeeperEntryFlow::dismissSelectionGuide()
{
    m_showSelectionGuide = false;
    Q_EMIT changed();
}

void KeeperEntryFlow::showPromotionToast(const std::vector<std::int64_t> &oldRatings)
{
    // Qualified because the member promotionToast() hides the free function of that name.
    auto toast = quillmere::promotionToast(oldRatings);
    if (!toast)
        return;
    m_promotionToast = toast;
    const QUuid id = toast->id;
    QTimer::singleShot(promotionToastMilliseconds, this, [this, id] {
        // Only the toast that set this timer may be cleared by it. If A appears at 0 s and B at 3
        // s, A's timer at 4 s finds B's id and does nothing; B goes at 7 s.
        if (m_promotionToast && m_promotionToast->id == id) {
            m_promotionToast.reset();
            Q_EMIT changed();
        }
    });
    Q_EMIT changed();
}

void KeeperEntryFlow::dismissPromotionToast()
{
    m_promotionToast.reset();
    Q_EMIT changed();
}

} // namespace quillmere
