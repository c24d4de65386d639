#pragma once

#include "cullscreen/KeeperEntry.h"

#include <QDialog>
#include <QWidget>

class QLabel;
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
    explicit PromotionToastView(QWidget *parent = nullptr);
    void setMessage(const QString &message);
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
