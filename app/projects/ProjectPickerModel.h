#pragma once

#include "projects/ProjectOpeningFlow.h"
#include "storage/StoredProject.h"

#include <QDate>
#include <QLocale>
#include <QObject>
#include <QString>

#include <memory>

namespace quillmere {

class ProjectHost;
class TaskHandle;

// What the start page does apart from showing: when the recent shoots are
// read again, whether a shoot may be opened now, opening a chosen folder or
// a recent shoot through the opening flow, and the texts that name a recent
// shoot. It keeps no state of the application's; all of it is the host's.
// Main thread only.
class ProjectPickerModel : public QObject {
    Q_OBJECT
public:
    ProjectPickerModel(ProjectHost &host, ProjectService::FolderChooser chooseFolder, QObject *parent = nullptr);
    // A refresh still running when the page goes does not publish for it.
    ~ProjectPickerModel() override;

    // Neither while a shoot is opening nor while the storage manager works.
    bool canOpen() const;
    // Not while a shoot is opening.
    bool canManageStorage() const;

    void chooseFolderAndOpen();
    void reopen(const StoredProject &project);
    void showStorageManager();

    // The page is shown: the recent shoots are read again, and a read still
    // running for an earlier showing is cancelled.
    void refreshOnShow();
    // A read of the recent shoots that nothing cancels.
    void refresh();

    // The last path component of a folder path (the folder itself for "/").
    static QString folderName(const QString &rootPath);
    // A date in the locale's short month-name form, without the time.
    static QString abbreviatedDate(const QDate &date, const QLocale &locale = QLocale());
    static QString lastOpenedText(ReferenceTime lastOpenedAt, const QLocale &locale = QLocale());
    static QString rowToolTip(const StoredProject &project);
    static QString rowAccessibilityLabel(const StoredProject &project);

Q_SIGNALS:
    // canOpen or canManageStorage may have changed.
    void openingChanged();

private:
    ProjectHost &m_host;
    ProjectService::FolderChooser m_chooseFolder;
    std::shared_ptr<TaskHandle> m_refreshTask;
};

} // namespace quillmere
