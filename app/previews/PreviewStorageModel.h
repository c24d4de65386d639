#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/PreviewRecord.h"
#include "files/CancelToken.h"
#include "files/StorageManagerError.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <QUuid>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillmere {

class AppDatabase;
class PreviewPageHost;

// The measurement state of one preview storage panel: what the preview
// folder of the open shoot holds on disk, the shoot's photographs grouped for
// the estimates, and the failure of the last measurement. Main thread only.
// Only the newest refresh may change anything, and results are kept only for
// the shoot (project and folder) they were measured for.
class PreviewStorageModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::optional<quillmere::PreviewStorageUsage> usage READ usage NOTIFY usageChanged)
    Q_PROPERTY(std::optional<std::vector<quillmere::PreviewSourceGroup>> sources READ sources NOTIFY sourcesChanged)
    Q_PROPERTY(std::optional<QString> error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool isMeasuring READ isMeasuring NOTIFY isMeasuringChanged)

public:
    using SourceGroupsError = std::variant<StorageManagerError, AppDatabaseError>;
    using SourceGroupsResult = std::expected<std::vector<PreviewSourceGroup>, SourceGroupsError>;

    explicit PreviewStorageModel(QObject *parent = nullptr);

    const std::optional<PreviewStorageUsage> &usage() const { return m_usage; }
    const std::optional<std::vector<PreviewSourceGroup>> &sources() const { return m_sources; }
    const std::optional<QString> &error() const { return m_error; }
    bool isMeasuring() const { return m_isMeasuring; }
    const std::optional<QString> &identity() const { return m_identity; }
    const std::optional<QUuid> &operationID() const { return m_operationID; }

    // Measures the open shoot again, or only forgets another shoot's results
    // and stands by while `busy`. `task` is the caller's stop switch: once
    // it is set the refresh shows nothing more and its file walk stops. The
    // future finishes on the main thread when the refresh is over.
    QFuture<void> refresh(PreviewPageHost &host, bool busy, std::shared_ptr<CancelToken> task = {});

    // The project's photographs grouped by size and kind, read from the
    // catalogue as registered catalogue work; refused with appBusy when the
    // host does not admit catalogue work now. The future finishes on the
    // main thread, after the work has been ended.
    static QFuture<SourceGroupsResult> fetchSourceGroups(PreviewPageHost &host, std::shared_ptr<AppDatabase> database,
                                                         std::string projectID);

    // Ends the measuring state, unless a newer refresh owns it.
    void finishMeasurement(const QUuid &operation);

Q_SIGNALS:
    void usageChanged();
    void sourcesChanged();
    void errorChanged();
    void isMeasuringChanged();

private:
    void setUsage(std::optional<PreviewStorageUsage> value);
    void setSources(std::optional<std::vector<PreviewSourceGroup>> value);
    void setError(std::optional<QString> value);
    void setIsMeasuring(bool value);

    std::optional<PreviewStorageUsage> m_usage;
    std::optional<std::vector<PreviewSourceGroup>> m_sources;
    std::optional<QString> m_error;
    bool m_isMeasuring = false;
    std::optional<QString> m_identity;
    std::optional<QUuid> m_operationID;
};

} // namespace quillmere
