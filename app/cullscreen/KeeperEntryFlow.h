#pragma once

#include "cullscreen/KeeperEntry.h"

#include <QObject>

#include <cstdint>
#include <optional>
#include <vector>

namespace quillmere {

class CullController;
class KeeperModeEngine;

// The road into Keeper Mode from the culling screen and the banner after
// it: with fewer than two photographs selected the grid and its selection
// guide, else the preflight (start at once, or a sheet that asks first),
// the engine's start, and the promotion toast once a summary is applied.
// It holds what the screen shows of that and leaves the showing to it.
// Main thread only.
class KeeperEntryFlow : public QObject {
    Q_OBJECT
public:
    static constexpr int promotionToastMilliseconds = 4000;

    KeeperEntryFlow(CullController &controller, KeeperModeEngine &engine, QObject *parent = nullptr);

    const std::optional<KeeperPreflight> &preflight() const { return m_preflight; }
    bool showsSelectionGuide() const { return m_showSelectionGuide; }
    const std::optional<PromotionToast> &promotionToast() const { return m_promotionToast; }

    // The keeper button and the menu command.
    void begin();
    // The preflight of the selection as it is now.
    void request();
    // The sheet closed, accepted or not, over the preflight it showed (a
    // copy: the one held here goes first).
    void preflightFinished(bool accepted, KeeperPreflight shown);
    void dismissPreflight() { m_preflight.reset(); }
    // Fewer than two distinct photographs leave the mode as it is.
    void start(const std::vector<ImageRecord> &eligible, std::int64_t excluded);
    // Keeper was chosen with nothing to compare: the grid says why.
    void showSelectionGuide();
    void dismissSelectionGuide();
    void showPromotionToast(const std::vector<std::int64_t> &oldRatings);
    void dismissPromotionToast();

Q_SIGNALS:
    // The guide or the toast came or went.
    void changed();
    // The preflight needs its sheet.
    void preflightRequested();

private:
    CullController &m_controller;
    KeeperModeEngine &m_engine;
    std::optional<KeeperPreflight> m_preflight;
    bool m_showSelectionGuide = false;
    std::optional<PromotionToast> m_promotionToast;
};

} // namespace quillmere
