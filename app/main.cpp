#include "shell/QuillmereApp.h"
#include "storage/ProjectStorageRegistry.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    quillmere::QuillmereApp::nameApplication();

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
