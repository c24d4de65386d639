/*
 * Takes a snapshot of the update controller's state for display, with the last check date already
 * turned into text for the default locale.
 */
#include "shell/UpdateSettingsState.h"

#include "shell/SoftwareUpdateController.h"

#include <QCoreApplication>
#include <QRegularExpression>

namespace quillmere {

UpdateSettingsState UpdateSettingsState::of(const SoftwareUpdateController &updates)
{
    UpdateSettingsState state;
    state.configured = !updates.updater().configuration().feedURL.isEmpty();
    state.automatic = updates.automaticallyChecksForUpdates();
    state.checkEnabled = updates.canCheckForUpdates() && !updates.workInProgress();
    // Without a feed address the busy note, last check and startup error keep their defaults,
    // whatever the controller reports.
    if (!state.configured)
        return state;
    state.busyNoteShown = updates.workInProgress();
    if (const auto date = updates.lastCheckDate())
        state.lastChecked = lastCheckedText(*date);
    state.startupError = updates.startupError();
    return state;
}

QString UpdateSettingsState::abbreviatedDateFormat(const QLocale &locale)
{
    // The locale's long date with the weekday dropped and the month name
    // shortened ("Mar 9, 2024", "9 Mar 2024").
    QString format = locale.dateFormat(QLocale::LongFormat);
    // Needs four d's in a row, so the day number stays: "dddd, MMMM d, yyyy" becomes "MMMM d,
    // yyyy" here and "MMM d, yyyy" after the month is shortened.
    static const QRegularExpression weekday(QStringLiteral("d{4}[,.]?\\s*"));
    format.remove(weekday);
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    return format.trimmed();
}

QString UpdateSettingsState::lastCheckedText(const QDateTime &date)
{
    const QLocale locale;
    const QDateTime local = date.toLocalTime();
    return QCoreApplication::translate("SoftwareUpdateSettingsTab", "Last checked: ")
        + locale.toString(local.date(), abbreviatedDateFormat(locale)) + QLatin1Char(' ')
        + locale.toString(local.time(), QLocale::ShortFormat);
}

} // namespace quillmere
