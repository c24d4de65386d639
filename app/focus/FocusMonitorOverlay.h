#pragma once

#include "catalogue/ImageRecord.h"
#include "focus/FocusService.h"
#include "preferences/Preferences.h"

#include <QImage>
#include <QRectF>
#include <QUuid>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class QLabel;

namespace quillmere {

class ActivityIndicatorView;
class AppDatabase;
class CancelToken;

// The focus monitor: a picture-in-picture panel 280 points wide that shows
// the detail crop around where the camera focused, the camera's focus box
// on it in the colour of its confidence, a confidence badge and the focus
// status. It owns no data: each time it is shown, and whenever its
// photograph changes, it loads the crop through the focus service in a
// background job and drops every result that no longer belongs to the
// photograph on screen. Main thread only.
class FocusMonitorOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr int panelWidth = 280;
    static constexpr int cropAreaHeight = 200;
    // The host's padding around the panel.
    static constexpr int hostPadding = 16;

    explicit FocusMonitorOverlay(FocusService &service, QWidget *parent = nullptr);
    ~FocusMonitorOverlay() override;

    // The photograph to monitor and the open project it belongs to. A change
    // of the photograph's identifier reloads a shown panel; other changes of
    // the same photograph (a new rating) do not.
    void setInputs(std::optional<ImageRecord> image, std::optional<std::filesystem::path> rootPath,
                   std::optional<std::string> projectId, std::shared_ptr<AppDatabase> database);

    const std::optional<QImage> &cropImage() const { return m_cropImage; }
    const std::optional<FocusService::Resolved> &resolved() const { return m_resolved; }
    bool isLoading() const { return m_loading; }
    const std::optional<QUuid> &loadID() const { return m_loadID; }

    // The badge's symbol and colour for a confidence.
    static QString badgeSymbol(FocusConfidence confidence);
    static QColor confidenceColor(FocusConfidence confidence);
    // The focus box in the crop area's coordinates: the crop fitted into the
    // area, letterboxed, and the normalised indicator placed on it.
    static std::optional<QRectF> indicatorFrame(const std::optional<FocusService::Resolved> &resolved,
                                                const QImage &crop, const QSizeF &area);
    // Where a host puts a panel of this size: in the corner, padded.
    static QRect placement(FocusMonitorCorner corner, const QRect &host, const QSize &panel);

    void reload();
    void stopLoading();

    QSize sizeHint() const override;

Q_SIGNALS:
    // A load's result was applied (not sent for dropped results).
    void loadApplied();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    class CropArea;
    class Badge;

    void apply(const QUuid &id, const std::string &imageID, std::optional<QImage> image,
               FocusService::Resolved resolved);
    void refresh();

    FocusService &m_service;
    std::optional<ImageRecord> m_image;
    std::optional<std::filesystem::path> m_rootPath;
    std::optional<std::string> m_projectId;
    std::shared_ptr<AppDatabase> m_database;

    std::optional<QImage> m_cropImage;
    std::optional<FocusService::Resolved> m_resolved;
    bool m_loading = false;
    std::optional<QUuid> m_loadID;
    std::shared_ptr<CancelToken> m_loadTask;

    Badge *m_badge;
    CropArea *m_cropArea;
    QLabel *m_placeholder;
    ActivityIndicatorView *m_progress;
    QLabel *m_statusLine;
    QLabel *m_sourceLine;
};

} // namespace quillmere
