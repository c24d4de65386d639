#pragma once

// The preview storage panel of the Scan and Generate pages: how much space the
// shoot's preview files take on disk, broken down by tier, and how much a full
// set would take with the current settings.

#include "catalogue/PreviewRecord.h"
#include "files/CancelToken.h"
#include "files/PreviewStorageTier.h"
#include "previews/PreviewStorageEstimate.h"

#include <QFuture>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QVBoxLayout;

namespace quillmere {

class PreviewPageHost;
class PreviewStorageModel;
class QMDisclosureGroup;
class QMSymbolButton;

// The breakdown's row label of a tier ("Screen", "AI inputs", ...).
QString displayLabel(PreviewStorageTier tier);

// What the summary shows; every value is given by the panel.
struct PreviewStorageSummaryValues {
    std::optional<PreviewStorageUsage> usage;
    std::optional<PreviewStorageEstimate> estimate;       // the full set with the current settings
    std::optional<PreviewStorageEstimate> nativeEstimate; // the native tier alone
    bool isMeasuring = false;
    bool isBusy = false;
    std::optional<QString> error;

    friend bool operator==(const PreviewStorageSummaryValues &, const PreviewStorageSummaryValues &) = default;
};

// Lays out the headline, status, error, per-tier breakdown and estimate from
// the values it is given, in the panel style. Keeps only whether the
// breakdown is open.
class PreviewStorageSummary : public QWidget {
    Q_OBJECT
public:
    PreviewStorageSummary(PreviewStorageSummaryValues values, std::function<void()> refresh, QWidget *parent = nullptr);

    const PreviewStorageSummaryValues &values() const { return m_values; }
    void setValues(PreviewStorageSummaryValues values);

    static QString headlineTitle(const PreviewStorageSummaryValues &values);
    static QString headlineValue(const PreviewStorageSummaryValues &values);
    QString headlineTitle() const { return headlineTitle(m_values); }
    QString headlineValue() const { return headlineValue(m_values); }

    bool isBreakdownExpanded() const { return m_isBreakdownExpanded; }

    // Parts, for tests.
    QLabel *titleLabel() const { return m_title; }
    QLabel *valueLabel() const { return m_value; }
    QMSymbolButton *refreshButton() const { return m_refreshButton; }
    // Null while no files are stored.
    QMDisclosureGroup *breakdownGroup() const { return m_breakdown; }

private:
    void rebuild();

    PreviewStorageSummaryValues m_values;
    std::function<void()> m_refresh;
    bool m_isBreakdownExpanded = false;

    QLabel *m_title = nullptr;
    QLabel *m_value = nullptr;
    QMSymbolButton *m_refreshButton = nullptr;
    QWidget *m_body = nullptr;
    QVBoxLayout *m_column = nullptr;
    QMDisclosureGroup *m_breakdown = nullptr;
};

// The panel: owns one measurement model, decides when it measures again (on
// first showing, when the shoot changes, when other work starts or ends, on
// the refresh button and whenever the application becomes active) and works
// out the estimates from the project's settings.
class PreviewStoragePanel : public QWidget {
    Q_OBJECT
public:
    struct RefreshKey {
        std::optional<QString> root;
        std::optional<std::string> project;
        bool busy = false;
        QUuid refreshID;

        friend bool operator==(const RefreshKey &, const RefreshKey &) = default;
    };

    explicit PreviewStoragePanel(PreviewPageHost &host, QWidget *parent = nullptr);
    ~PreviewStoragePanel() override;

    RefreshKey refreshKey() const;
    std::optional<PreviewStorageEstimate> estimate(bool nativeOnly) const;

    PreviewStorageModel &model() const { return *m_model; }
    PreviewStorageSummary *summary() const { return m_summary; }
    // The refresh started last, for tests to wait on.
    const QFuture<void> &currentRefresh() const { return m_currentRefresh; }

    // A fresh refresh identifier: what the refresh button and a return to the
    // application do.
    void requestRefresh();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void keyMayHaveChanged();
    void startTask();
    void render();

    PreviewPageHost &m_host;
    PreviewStorageModel *m_model;
    PreviewStorageSummary *m_summary;
    QUuid m_refreshID = QUuid::createUuid();
    std::optional<RefreshKey> m_taskKey; // the key of the running task; none before the first showing
    std::shared_ptr<CancelToken> m_task;
    QFuture<void> m_currentRefresh;
};

} // namespace quillmere
