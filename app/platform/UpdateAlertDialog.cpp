/*
 * Shows the updater's findings in message boxes that do not block the caller. Each kind of finding
 * gets its box from present, which drops the previous one and remembers the new, then adds its
 * buttons and opens it. The box deletes itself on closing, and the guarded pointer then turns null
 * by itself.
 */
#include "platform/UpdateAlertDialog.h"

#include <QMessageBox>
#include <QPushButton>

namespace quillmere {

UpdateAlertDialog::UpdateAlertDialog(QObject *parent) : QObject(parent) {}

UpdateAlertDialog::~UpdateAlertDialog()
{
    // The alert has no parent, so one that is still open has to be deleted here.
    if (m_alert)
        delete m_alert.data();
}

QMessageBox *UpdateAlertDialog::present(const QString &text, const QString &detail)
{
    // A newer finding replaces an alert that is still open.
    if (m_alert)
        m_alert->deleteLater();
    auto *alert = new QMessageBox;
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowTitle(tr("Software Update"));
    alert->setIcon(QMessageBox::Information);
    alert->setTextFormat(Qt::PlainText);
    alert->setText(text);
    alert->setInformativeText(detail);
    m_alert = alert;
    return alert;
}

void UpdateAlertDialog::showUpdateFound(const UpdateItem &item, const QString &currentVersion,
                                        std::function<void(bool)> reply)
{
    QMessageBox *alert = present(tr("A new version of Quillmere is available."),
                                 tr("Quillmere %1 is now available \u2014 you have %2. Its release page says how to "
                                    "install it.")
                                     .arg(item.version, currentVersion));
    QPushButton *open = alert->addButton(tr("Open Release Page"), QMessageBox::AcceptRole);
    alert->addButton(tr("Later"), QMessageBox::RejectRole);
    alert->setDefaultButton(open);
    // finished comes for a button and for Escape alike, so closing the box without choosing the
    // release page replies false. With the alert as context, the connection and the stored reply
    // go when it is deleted.
    connect(alert, &QMessageBox::finished, alert,
            [alert, open, reply = std::move(reply)](int) { reply(alert->clickedButton() == open); });
    alert->open();
}

void UpdateAlertDialog::showUpToDate(const QString &currentVersion)
{
    QMessageBox *alert = present(tr("You\u2019re up to date!"),
                                 tr("Quillmere %1 is currently the newest version available.").arg(currentVersion));
    alert->addButton(QMessageBox::Ok);
    alert->open();
}

void UpdateAlertDialog::showUpdaterError(const UpdaterError &error)
{
    QMessageBox *alert = present(tr("Could not check for updates."), error.message());
    alert->setIcon(QMessageBox::Warning);
    alert->addButton(QMessageBox::Ok);
    alert->open();
}

} // namespace quillmere
