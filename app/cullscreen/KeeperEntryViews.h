#pragma once

#include "cullscreen/KeeperEntry.h"

#include <QDialog>
#include <QWidget>

class QGraphicsOpacityEffect;
class QLabel;
class QVariantAnimation;
class QPushButton;

namespace quillmere {

// The banner in the grid that explains how to select photographs for
// Keeper Mode, following the live selection count.
class KeeperSelectionGuide : public QWidget {
    Q_OBJECT
public:
    explicit KeeperSelectionGuide(QWidget *parent = nullptr);
    void setSelectedCount(std::size_t count);
    QLabel *message() const { return m_message; }
    QPushButton *dismissButton() const { return m_dismiss; }

Q_SIGNALS:
    void dismissed();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *m_message;
    QPushButton *m_dismiss;
};

// The banner that reports applied promotions.
class PromotionToastView : public QWidget {
    Q_OBJECT
public:
    static constexpr int transitionMilliseconds = 250;

    explicit PromotionToastView(QWidget *parent = nullptr);
    void setMessage(const QString &message);
    QLabel *message() const { return m_message; }
    QPushButton *dismissButton() const { return m_dismiss; }

    // Brings the toast in, moving down from the top edge as it fades in, or
    // takes it away the same way back; it is hidden once it has gone.
    void setPresented(bool presented);
    bool isPresented() const { return m_presented; }
    // How far in the toast is: 0 gone, 1 fully in place.
    double revealed() const { return m_revealed; }
    bool isMoving() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void dismissed();
    // The toast came on screen or has left it.
    void shownChanged(bool shown);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void reveal(double amount);

    QWidget *m_row;
    QLabel *m_message;
    QPushButton *m_dismiss;
    QGraphicsOpacityEffect *m_opacity;
    QVariantAnimation *m_transition;
    double m_revealed = 0;
    bool m_presented = false;
};

// The preflight sheet, window-modal over the culling screen: the
// not-enough sheet with OK, or the confirm sheet with Cancel and Continue
// (accepted).
class KeeperPreflightSheet : public QDialog {
    Q_OBJECT
public:
    KeeperPreflightSheet(const KeeperPreflight &preflight, QWidget *parent = nullptr);
    const KeeperPreflight &preflight() const { return m_preflight; }
    // Every text the sheet shows, in order.
    QStringList texts() const;

private:
    KeeperPreflight m_preflight;
    QStringList m_texts;
};

} // namespace quillmere
