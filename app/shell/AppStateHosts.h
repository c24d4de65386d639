#pragma once

#include "previews/PreviewHost.h"
#include "scanning/ScanHost.h"

namespace quillmere {

class AppState;

// The application state as a preview run sees it.
class AppStatePreviewHost final : public PreviewHost {
public:
    explicit AppStatePreviewHost(AppState &state) : m_state(state) {}

    bool isClosingProject() const override;
    int coreCatalogWorkCount() const override;
    bool isManagingStorage() const override;
    bool optionalCapabilityWorkInProgress() const override;
    const PreviewProgress &previewProgress() const override;
    void setPreviewProgress(const PreviewProgress &progress) override;
    std::optional<std::string> openProjectID() const override;
    void clearCleanupMessage() override;

private:
    AppState &m_state;
};

// The application state as a scan sees it.
class AppStateScanHost final : public ScanHost {
public:
    explicit AppStateScanHost(AppState &state) : m_state(state) {}

    QObject *context() override;
    bool isClosingProject() const override;
    qint64 coreCatalogWorkCount() const override;
    bool isManagingStorage() const override;
    bool optionalCapabilityWorkInProgress() const override;
    const ScanProgress &scanProgress() const override;
    void setScanProgress(ScanProgress progress) override;
    std::optional<std::string> openProjectID() const override;

private:
    AppState &m_state;
};

} // namespace quillmere
