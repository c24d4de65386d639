#pragma once

// The Generate step page: starting, watching, pausing and cancelling a
// preview run, the preview settings of the shoot, the failures of the last
// run and the preview storage panel at its foot.

#include "design/QMPalette.h"
#include "previews/PreviewGenerationButton.h"
#include "previews/PreviewProgressModel.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

namespace quillmere {

class PreviewPageHost;
class PreviewService;
class PreviewSettingsPanel;
class PreviewStoragePanel;
class QMDisclosureGroup;
class QMProminentButton;
class QMSectionTitle;
class QMSwitch;
class QMSymbolView;
class QMPage;

// The Generate page. It shows what the preview service publishes through the
// host and owns no long-running work; its own writes are the shoot's
// native-preview setting, the keep-awake preference, the workflow step and
// the settings error. What it shows is decided by PreviewProgressModel.
// Main thread only.
class PreviewProgressView : public QWidget {
    Q_OBJECT
public:
    PreviewProgressView(PreviewPageHost &host, PreviewService &service, QWidget *parent = nullptr);
    ~PreviewProgressView() override;

    // ---- Derived conditions, as PreviewProgressModel decides them --------
    bool showsNoPhotographsNotice() const;
    bool hasRunActivity() const;
    bool generationBlocked() const;
    bool settingsLocked() const;
    QString statusTitle() const;
    QMDynamicColor statusColor() const;
    QString rateText() const;

    static QString rateText(double imagesPerSecond);
    static QString formatRemaining(double seconds);

    // ---- Actions ------------------------------------------------------
    void startGeneration();
    void saveNativeEnabled(bool enabled);
    void saveNativeLongEdge(qint64 longEdge);

    bool showSettings() const { return m_showSettings; }

    // ---- Parts, for tests ---------------------------------------------
    QMPage *page() const { return m_page; }
    PreviewGenerationButton *generationButton() const { return m_generationButton; }
    QPushButton *pauseButton() const { return m_pauseButton; }
    QPushButton *cancelButton() const { return m_cancelButton; }
    QPushButton *startCullingButton() const { return m_startCullingButton; }
    QPushButton *backToScanButton() const { return m_backToScanButton; }
    QWidget *noticeSection() const { return m_noticeSection; }
    QWidget *progressPanel() const { return m_progressPanel; }
    QMDisclosureGroup *settingsGroup() const { return m_settingsGroup; }
    QProgressBar *progressBar() const { return m_progressBar; }
    QMDisclosureGroup *failuresGroup() const { return m_failuresGroup; }
    QMDisclosureGroup *processingDetailsGroup() const { return m_detailsGroup; }
    PreviewStoragePanel *storagePanel() const { return m_storagePanel; }
    // The settings panel in use now (inline or inside the disclosure group).
    QWidget *settingsPanel() const;
    QMSwitch *nativeSwitch() const;
    QComboBox *nativePicker() const;
    QMSwitch *keepAwakeSwitch() const;

public Q_SLOTS:
    void refresh();

protected:
    void showEvent(QShowEvent *event) override;

private:
    // The parts of the page, top to bottom, each made once.
    QWidget *makeNoticeSection();
    QWidget *makeProgressPanel();
    QWidget *makeStatusHeader(QWidget *parent);
    QWidget *makeProgressLines(QWidget *parent);
    QWidget *makeActionRow();
    QWidget *makeSettingsGroup();
    PreviewSettingsPanel *makeSettingsPanel(QWidget *parent);
    // Connects every source of what the page shows to refresh().
    void followChanges();

    void refreshProgress(const PreviewProgressModel &state);
    void refreshFailures();
    void refreshDetails();
    PreviewOtherWork otherWork() const;
    // The decisions for what the host publishes now.
    PreviewProgressModel model() const;

    PreviewPageHost &m_host;
    PreviewService &m_service;
    bool m_showSettings = false;
    bool m_failuresExpanded = false;
    bool m_detailsExpanded = false;

    QMPage *m_page = nullptr;
    QWidget *m_noticeSection = nullptr;
    QPushButton *m_backToScanButton = nullptr;

    QWidget *m_progressPanel = nullptr;
    QMSectionTitle *m_statusTitle = nullptr;
    QWidget *m_readyLabel = nullptr;
    QMSymbolView *m_readySymbol = nullptr;
    QMDynamicColor m_readyColor = QMPalette::accent;
    QLabel *m_readyText = nullptr;
    QWidget *m_finishingRow = nullptr;
    QWidget *m_preparingRow = nullptr;
    QWidget *m_progressLines = nullptr;
    QProgressBar *m_progressBar = nullptr;
    QLabel *m_processedLabel = nullptr;
    QLabel *m_rateLabel = nullptr;
    QLabel *m_succeededLabel = nullptr;
    QLabel *m_failedLabel = nullptr;
    QLabel *m_remainingLabel = nullptr;
    QLabel *m_pausedLine = nullptr;
    QLabel *m_cancelledLine = nullptr;
    QLabel *m_messageLine = nullptr;
    QLabel *m_errorLine = nullptr;
    QVBoxLayout *m_failuresHolder = nullptr;
    QMDisclosureGroup *m_failuresGroup = nullptr;
    QLabel *m_warningLabel = nullptr;
    QVBoxLayout *m_detailsHolder = nullptr;
    QMDisclosureGroup *m_detailsGroup = nullptr;

    PreviewGenerationButton *m_generationButton = nullptr;
    QPushButton *m_pauseButton = nullptr;
    QPushButton *m_cancelButton = nullptr;
    QPushButton *m_startCullingButton = nullptr;

    PreviewSettingsPanel *m_inlineSettings = nullptr;
    PreviewSettingsPanel *m_groupSettings = nullptr;
    QMDisclosureGroup *m_settingsGroup = nullptr;

    PreviewStoragePanel *m_storagePanel = nullptr;

    std::vector<std::pair<QString, QString>> m_shownFailures; // path and message, as last built
    std::optional<QString> m_shownLogPath;
};

} // namespace quillmere
