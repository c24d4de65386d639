/*
 * Decides when the recent shoots are read again and whether opening is allowed, and makes the
 * texts that name a recent shoot; each action is handed on to the host or the opening flow. Reads
 * come in two kinds. The one started by showing the page carries a handle, so the next showing or
 * the destructor cancels it; the one started by refresh carries none. Results arrive through the
 * host's signals, not through return values here.
 */
#include "projects/ProjectPickerModel.h"

#include "files/TaskHandle.h"
#include "platform/PathConversion.h"
#include "projects/ProjectHost.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QRegularExpression>

namespace quillmere {

ProjectPickerModel::ProjectPickerModel(ProjectHost &host, ProjectService::FolderChooser chooseFolder, QObject *parent)
    : QObject(parent), m_host(host), m_chooseFolder(std::move(chooseFolder))
{
    // Both host states feed one signal, so a listener asks canOpen and canManageStorage again
    // instead of being told which changed.
    connect(&m_host, &ProjectHost::isOpeningProjectChanged, this, &ProjectPickerModel::openingChanged);
    connect(&m_host, &ProjectHost::isManagingStorageChanged, this, &ProjectPickerModel::openingChanged);
    // Coming back to the application shows shoots another instance (or the
    // storage manager) recorded or forgot meanwhile.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            refresh();
    });
}

ProjectPickerModel::~ProjectPickerModel()
{
    if (m_refreshTask)
        m_refreshTask->cancel();
}

// chooseFolderAndOpen and reopen do not ask this themselves; the page disables its buttons by it.
bool ProjectPickerModel::canOpen() const
{
    return !m_host.isOpeningProject() && !m_host.isManagingStorage();
}

bool ProjectPickerModel::canManageStorage() const
{
    return !m_host.isOpeningProject();
}

void ProjectPickerModel::chooseFolderAndOpen()
{
    ProjectService::chooseFolderAndOpen(m_host, m_chooseFolder);
}

void ProjectPickerModel::reopen(const StoredProject &project)
{
    ProjectService::beginOpening(fsPath(project.rootPath), project, m_host);
}

void ProjectPickerModel::showStorageManager()
{
    m_host.showStorageManager();
}

void ProjectPickerModel::refreshOnShow()
{
    if (m_refreshTask)
        m_refreshTask->cancel();
    m_refreshTask = TaskHandle::make();
    // The host publishes what it reads; its future is for those that wait.
    (void)m_host.refreshRecentProjects(m_refreshTask);
}

void ProjectPickerModel::refresh()
{
    (void)m_host.refreshRecentProjects({});
}

QString ProjectPickerModel::folderName(const QString &rootPath)
{
    // Cleaning drops a trailing slash, which would leave the name empty: "/photos/may/" becomes
    // "/photos/may" and gives "may". "/" has no last component and is returned whole.
    const QString clean = QDir::cleanPath(rootPath);
    const QString name = QFileInfo(clean).fileName();
    return name.isEmpty() ? clean : name;
}

QString ProjectPickerModel::abbreviatedDate(const QDate &date, const QLocale &locale)
{
    // The locale's long date without its weekday, with short month names:
    // "Mar 7, 2025", "7 Mar 2025", "7. März 2025".
    QString format = locale.dateFormat(QLocale::LongFormat);
    // Four d's are the weekday; one or two are the day and stay. The separator goes too, on
    // whichever side it stands: "dddd, MMMM d, yyyy" becomes "MMMM d, yyyy", then "MMM d, yyyy".
    static const QRegularExpression weekday(QStringLiteral("d{4}[,،\\s]*|[,،\\s]*d{4}"));
    format.remove(weekday);
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    format = format.trimmed();
    if (format.isEmpty())
        return locale.toString(date, QLocale::ShortFormat);
    return locale.toString(date, format);
}

QString ProjectPickerModel::lastOpenedText(ReferenceTime lastOpenedAt, const QLocale &locale)
{
    // Local time comes before the date is taken, since the day can differ: 23:30 UTC on 7 March is
    // already 8 March at UTC+2.
    const QDate date = dateTimeFromReferenceTime(lastOpenedAt).toLocalTime().date();
    return QCoreApplication::translate("ProjectPickerView", "Last opened %1").arg(abbreviatedDate(date, locale));
}

QString ProjectPickerModel::rowToolTip(const StoredProject &project)
{
    return QCoreApplication::translate("ProjectPickerView", "Reopen %1").arg(project.rootPath);
}

QString ProjectPickerModel::rowAccessibilityLabel(const StoredProject &project)
{
    // Both values go in at one pass, so a folder called "set %2" does not have its own name filled
    // in by the path.
    return QCoreApplication::translate("ProjectPickerView", "Reopen %1, %2")
        .arg(folderName(project.rootPath), project.rootPath);
}

} // namespace quillmere
