/*
 * Asks the desktop's file manager over D-Bus to show an item, and opens the containing folder
 * instead when the bus or the call fails.
 */
#include "platform/FileRevealer.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFile>
#include <QUrl>

namespace quillmere {

void revealInFileManager(const std::filesystem::path &item)
{
    const QUrl itemURL = QUrl::fromLocalFile(QFile::decodeName(item.c_str()));
    const QUrl folderURL = QUrl::fromLocalFile(QFile::decodeName(item.parent_path().c_str()));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(folderURL);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{itemURL.toString()} << QString();
    // The call does not block. The watcher has no parent, so it deletes itself once the reply or
    // error arrives.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    // The folder URL is captured by value because this function has returned by the time the
    // handler runs.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, folderURL] {
        if (watcher->isError())
            QDesktopServices::openUrl(folderURL);
        watcher->deleteLater();
    });
}

} // namespace quillmere
