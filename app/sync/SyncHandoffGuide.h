#pragma once

#include "metadata/SyncRoute.h"

#include <QList>
#include <QUrl>
#include <QWidget>

class QAbstractButton;
class QButtonGroup;
class QLabel;
class QVBoxLayout;

namespace quillmere {

class QMLinkButton;
class QMSymbolView;

// A row of exclusive segments under a title; the accessibility label names
// the whole choice.
class SyncSegmentedPicker : public QWidget {
    Q_OBJECT
public:
    SyncSegmentedPicker(const QString &title, const QString &accessibleLabel, const QStringList &options,
                        QWidget *parent = nullptr);

    int currentIndex() const;
    void setCurrentIndex(int index);
    QAbstractButton *segment(int index) const { return m_segments.value(index); }

Q_SIGNALS:
    // The user picked a segment.
    void activated(int index);

private:
    QButtonGroup *m_group;
    QList<QAbstractButton *> m_segments;
};

// The second step of the sidecar route: how the next application reads the
// sidecars, whether they are ready to be read, and the warnings about
// reading metadata back over work done there. It changes nothing outside
// itself; the workflow choice lives as long as the guide.
class SyncHandoffGuide : public QWidget {
    Q_OBJECT
public:
    enum class Workflow { alreadyImported, newImport };
    static QString label(Workflow workflow);

    SyncHandoffGuide(SyncHandoffReadiness readiness, SyncDestination destination, QWidget *parent = nullptr);

    SyncHandoffReadiness readiness() const { return m_readiness; }
    // The page recomputes the readiness at every redraw; the workflow stays.
    void setReadiness(SyncHandoffReadiness readiness);
    SyncDestination destination() const { return m_destination; }
    Workflow workflow() const { return m_workflow; }
    void setWorkflow(Workflow workflow);

    // The status line for a destination and readiness.
    static QString statusMessage(SyncDestination destination, SyncHandoffReadiness readiness);
    // The vendor's page on the advanced metadata actions.
    static QUrl vendorHelpURL();

    QLabel *statusLabel() const { return m_status; }
    QMSymbolView *statusSymbol() const { return m_statusSymbol; }
    // Null for another photo app.
    SyncSegmentedPicker *workflowPicker() const { return m_picker; }
    QMLinkButton *vendorLink() const { return m_link; }

private:
    void rebuildSteps();

    SyncHandoffReadiness m_readiness;
    SyncDestination m_destination;
    Workflow m_workflow = Workflow::alreadyImported;
    QLabel *m_status = nullptr;
    QMSymbolView *m_statusSymbol = nullptr;
    SyncSegmentedPicker *m_picker = nullptr;
    QMLinkButton *m_link = nullptr;
    QVBoxLayout *m_steps = nullptr;
};

} // namespace quillmere
