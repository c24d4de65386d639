#include "quillmere/BuildInfo.h"
#include "shell/QuillmereApp.h"
#include "storage/ProjectStorageRegistry.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // Preferences are stored under this name (~/.config/Quillmere/Quillmere.conf).
    QApplication::setOrganizationName(QStringLiteral("Quillmere"));
    QApplication::setApplicationName(QStringLiteral("Quillmere"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quillmere"));
    QApplication::setApplicationVersion(QString::fromUtf8(quillmere::buildinfo::applicationVersion));
    QApplication::setDesktopFileName(QStringLiteral("quillmere"));

    quillmere::QuillmereApp app(&application, quillmere::ProjectStorageRegistry::shared());
    // No catalogue is opened at start: the main window shows the start page.
    app.showMainWindowIfClosed();
    // For checks of an installed or freshly built program: start, show the
    // main window, and quit as soon as the event loop has shown it.
    if (QApplication::arguments().contains(QStringLiteral("--quit-when-shown")))
        QTimer::singleShot(0, &application, &QCoreApplication::quit);
    application.exec();
    return 0;
}
