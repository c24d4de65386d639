/*
 * Configures and runs a modal folder chooser, then feeds its answer to the project opening flow.
 */
#include "projects/OpenFolderDialog.h"
#include "platform/PathConversion.h"

#include <QFile>
#include <QFileDialog>
#include <QStringList>

namespace quillmere {

void configureOpenFolderDialog(QFileDialog &dialog)
{
    dialog.setFileMode(QFileDialog::Directory);
    // Directories only; read-only keeps the dialog from offering a new folder.
    dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::ReadOnly);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, QObject::tr("Open Folder"));
    dialog.setWindowTitle(QObject::tr("Choose a folder containing RAW or JPEG photographs."));
    dialog.setWindowModality(Qt::ApplicationModal);
}

std::optional<std::filesystem::path> runOpenFolderDialog(QWidget *parent)
{
    QFileDialog dialog(parent);
    configureOpenFolderDialog(dialog);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    // An accepted dialog must still name exactly one non-empty path; anything else counts as
    // backing out.
    if (chosen.size() != 1 || chosen.front().isEmpty())
        return std::nullopt;
    return fsPath(chosen.front());
}

namespace ProjectService {
void chooseFolderAndOpen(ProjectHost &app, QWidget *parent)
{
    // The lambda selects the overload taking a chooser function, so this does not call itself.
    // That overload checks that an opening is allowed before it invokes the chooser, so a refused
    // request shows no dialog.
    chooseFolderAndOpen(
        app, [parent] { return runOpenFolderDialog(parent); });
}
} // namespace ProjectService

} // namespace quillmere
