#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <optional>

namespace quillmere {

class SoftwareUpdateController;

// What the Updates tab shows of the update controller at one moment. A build
// without an update feed shows only that it does not check.
struct UpdateSettingsState {
    bool configured = false;
    bool automatic = false;
    // "Check for Updates…" can be pressed.
    bool checkEnabled = false;
    // The note that updates wait for the current task.
    bool busyNoteShown = false;
    // The "Last checked" line, when there is one to show.
    std::optional<QString> lastChecked;
    std::optional<QString> startupError;

    static UpdateSettingsState of(const SoftwareUpdateController &updates);

    // The text of the "Last checked" line for a date.
    static QString lastCheckedText(const QDateTime &date);
    static QString abbreviatedDateFormat(const QLocale &locale);

    bool operator==(const UpdateSettingsState &) const = default;
};

} // namespace quillmere
