#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>

class QLabel;
class QMessageBox;
class QPushButton;
class QTimer;

namespace quillmere {

class CullController;

// The lines under the culling screen's header that tell how the decisions
// fare: the controller's error line, the small mark of decisions still
// waiting for the catalogue, and the banner of those it refused, with Try
// Again and Discard (which asks first). Follows the controller by itself.
// Main thread only.
class CullSaveStatusView : public QWidget {
    Q_OBJECT
public:
    // Decisions wait this long before they are marked, so that the mark
    // does not flicker with every key while the catalogue keeps up.
    static constexpr int unsavedMarkDelayMs = 500;

    CullSaveStatusView(CullController &controller, QWidget *parent);

    // The mark and the banner from the controller's unsaved decisions.
    void refresh();
    void refreshErrorLine();

    QLabel *errorLine() const { return m_errorLine; }
    QLabel *unsavedLine() const { return m_unsavedLine; }
    QWidget *refusedBanner() const { return m_refusedBanner; }
    QLabel *refusedHeadline() const { return m_refusedHeadline; }
    QLabel *refusedNames() const { return m_refusedNames; }
    QPushButton *tryAgainButton() const { return m_tryAgainButton; }
    QPushButton *discardButton() const { return m_discardButton; }

Q_SIGNALS:
    // The discard question was answered: the screen takes the keys back.
    void confirmationClosed();

private:
    void confirmDiscard();

    CullController &m_controller;
    QLabel *m_errorLine = nullptr;
    QLabel *m_unsavedLine = nullptr;
    QTimer *m_unsavedMarkDelay = nullptr;
    // Since when decisions have been waiting without a pause.
    QElapsedTimer m_waitingSince;
    QWidget *m_refusedBanner = nullptr;
    QLabel *m_refusedHeadline = nullptr;
    QLabel *m_refusedNames = nullptr;
    QPushButton *m_tryAgainButton = nullptr;
    QPushButton *m_discardButton = nullptr;
    QPointer<QMessageBox> m_discardConfirmation;
};

} // namespace quillmere
