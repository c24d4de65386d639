#pragma once

#include "platform/Updater.h"

#include <QObject>
#include <QPointer>

#include <QMessageBox>

namespace quillmere {

// The updater's standard user interface: one free-standing alert at a time
// for a newer version (with the offer to open its release page), for being
// up to date and for a failed or refused check.
class UpdateAlertDialog : public QObject, public UpdaterUserDriver {
    Q_OBJECT
public:
    explicit UpdateAlertDialog(QObject *parent = nullptr);
    ~UpdateAlertDialog() override;

    void showUpdateFound(const UpdateItem &item, const QString &currentVersion,
                         std::function<void(bool openReleasePage)> reply) override;
    void showUpToDate(const QString &currentVersion) override;
    void showUpdaterError(const UpdaterError &error) override;

    // The alert on screen, if any.
    QMessageBox *currentAlert() const { return m_alert; }

private:
    QMessageBox *present(const QString &text, const QString &detail);

    QPointer<QMessageBox> m_alert;
};

} // namespace quillmere
