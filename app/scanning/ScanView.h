#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quillmere {

class QMPage;
class ScanPageHost;
class ScanService;
struct ScanProgress;

// The page of the Scan step: starts and cancels scans of the open shoot,
// follows their progress, shows the results, details and warnings that the
// scan service publishes in the host's scan record, and moves on to
// Generate. It reads and writes no file and no catalogue row; it is rebuilt
// from the host whenever that or the scan service announces a change.
class ScanView : public QWidget {
    Q_OBJECT
public:
    enum class Section { progress, noPhotographs, results, ready };

    // Shows at most this many warnings; the rest are counted.
    static constexpr int shownWarnings = 5;

    // Makes the preview storage panel of the results section, as a child of
    // `parent`. The panel belongs to a later step, so the page is given it.
    using StoragePanelFactory = std::function<QWidget *(QWidget *parent)>;

    // Without a storage panel factory the results show no storage panel.
    ScanView(ScanPageHost &host, ScanService &scanService, StoragePanelFactory makeStoragePanel = {},
             QWidget *parent = nullptr);

    // The scan button's action and the automatic scan's step.
    void startScan();
    // Once per page, when it is first shown for a shoot with nothing scanned.
    void autoScanIfNeeded();
    static QString scanButtonLabel(bool offerRescan);
    // The folders a scan has walked, the shoot folder itself included, as
    // "Folders scanned" shows them.
    static qint64 foldersWalked(const ScanProgress &progress);

    bool didAutoScan() const { return m_didAutoScan; }
    Section section() const { return m_section; }
    QPushButton *scanButton() const { return m_scanButton; }
    QPushButton *cancelButton() const { return m_cancelButton; }
    QPushButton *buildPreviewsButton() const { return m_buildPreviewsButton; }
    // The section now shown below the action row.
    QWidget *contentSection() const { return m_content; }
    QWidget *folderRow() const { return m_folderRow; }
    // The preview storage panel of the results section; none before the
    // results are first shown, nor without a factory.
    QWidget *storagePanel() const { return m_storagePanel; }

public Q_SLOTS:
    void refresh();

protected:
    void showEvent(QShowEvent *event) override;

private:
    Section chooseSection() const;
    bool isScanButtonDisabled() const;
    void rebuildFolderRow();
    void rebuildContent(Section section);
    void updateProgressSection();
    QWidget *makeProgressSection();
    QWidget *makeNoPhotographsSection();
    QWidget *makeResultsSection();
    QWidget *makeReadySection();
    QWidget *makeDetailsPanel();
    QWidget *makeWarningsSection();

    ScanPageHost &m_host;
    ScanService &m_scanService;
    StoragePanelFactory m_makeStoragePanel;
    bool m_didAutoScan = false;
    Section m_section = Section::ready;
    bool m_hasSection = false;

    QMPage *m_page = nullptr;
    QVBoxLayout *m_folderSlot = nullptr;
    QVBoxLayout *m_contentSlot = nullptr;
    QWidget *m_folderRow = nullptr;
    QWidget *m_content = nullptr;
    QPushButton *m_scanButton = nullptr;
    QPushButton *m_cancelButton = nullptr;
    QPushButton *m_buildPreviewsButton = nullptr;
    QWidget *m_storagePanel = nullptr; // always a descendant of this page

    struct ProgressLabels {
        QLabel *folders = nullptr;
        QLabel *found = nullptr;
        QLabel *sidecars = nullptr;
        QLabel *current = nullptr;
    } m_progressLabels;
};

} // namespace quillmere
