#pragma once

#include <QString>

#include <array>
#include <optional>

namespace quillmere {

// Where the ratings go after culling. Stored under "syncDestination" by the
// case name.
enum class SyncDestination { lightroomClassic, otherApp };

// How the ratings reach Lightroom Classic. Stored under "syncMethod" by the
// case name.
enum class SyncMethod { lightroomPlugin, xmp };

inline constexpr std::array<SyncDestination, 2> allSyncDestinations{SyncDestination::lightroomClassic,
                                                                    SyncDestination::otherApp};
inline constexpr std::array<SyncMethod, 2> allSyncMethods{SyncMethod::lightroomPlugin, SyncMethod::xmp};

QString toString(SyncDestination value);
QString toString(SyncMethod value);

// Exact, case-sensitive; any other text names no case.
std::optional<SyncDestination> syncDestinationFromString(const QString &text);
std::optional<SyncMethod> syncMethodFromString(const QString &text);

// The labels the Sync page shows for the choices.
QString displayLabel(SyncDestination value);
QString displayLabel(SyncMethod value);

// The pair of choices. The method counts only for Lightroom Classic: any
// other application always gets sidecars.
struct SyncRoute {
    SyncDestination destination = SyncDestination::lightroomClassic;
    SyncMethod preferredMethod = SyncMethod::lightroomPlugin;

    bool usesXMP() const { return destination == SyncDestination::otherApp || preferredMethod == SyncMethod::xmp; }
    // The method that applies: sidecars whenever the destination is not
    // Lightroom Classic.
    SyncMethod effectiveMethod() const { return usesXMP() ? SyncMethod::xmp : preferredMethod; }

    friend bool operator==(const SyncRoute &, const SyncRoute &) = default;
};

// How far the sidecars are from being read by the next application.
enum class SyncHandoffReadiness { notChecked, pending, sidecarsReady };

} // namespace quillmere
