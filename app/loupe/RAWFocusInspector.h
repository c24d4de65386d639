#pragma once

#include "catalogue/ImageRecord.h"
#include "focus/FocusService.h"
#include "loupe/RAWDiagnosticsLogSession.h"

#include <quillmere/rawkit/RAWRenderer.h>

#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QFrame;
class QLabel;
class QPushButton;
class QStackedLayout;

namespace quillmere {

class AppDatabase;
class CancelToken;
class PixelInspectionViewport;
class RAWDiagnosticsControls;

// The "RAW detail · 100%" panel: native RAW pixels around where the camera
// focused (or the centre), one rendered pixel per device pixel, developed
// through the focus service off the main thread, each attempt with its own
// diagnostics log. It renders and reads nothing itself and never shows a
// generated preview in place of RAW pixels. Closing it stops a running
// render. Main thread only.
class RAWFocusInspector : public QWidget {
    Q_OBJECT
public:
    // Opens a window by its scene identifier ("third-party-notices").
    using OpenWindowAction = std::function<void(const QString &identifier)>;

    static constexpr int cropEdge = 1536;
    static constexpr char diagnosticsTarget[] = "camera AF or centre";
    static constexpr QSize panelSize{960, 760};
    static constexpr QSize minimumPanelSize{720, 560};
    static constexpr char noticesWindow[] = "third-party-notices";
    // The notices window opened on the decoder's own licence: a window
    // identifier may name, after "#", what the window opens on.
    static constexpr char decoderNoticeWindow[] = "third-party-notices#LICENSE.CDDL";

    RAWFocusInspector(FocusService &service, rawkit::RAWFocusRendering &renderer, ImageRecord image,
                      std::filesystem::path rootPath, std::shared_ptr<AppDatabase> database,
                      OpenWindowAction openWindow = {}, QWidget *parent = nullptr);
    ~RAWFocusInspector() override;

    // The panel as a window-modal sheet over `over`, rendering through the
    // process-wide renderer; it deletes itself once closed.
    static QDialog *present(QWidget *over, FocusService &service, const ImageRecord &image,
                            const std::filesystem::path &rootPath, std::shared_ptr<AppDatabase> database,
                            OpenWindowAction openWindow = {});

    const std::optional<FocusService::RAWDetail> &detail() const { return m_detail; }
    const std::optional<QImage> &pixels() const { return m_pixels; }
    const std::optional<QString> &error() const { return m_error; }
    bool isLoading() const { return m_loading; }
    int attempt() const { return m_attempt; }
    bool showsAF() const { return m_showAF; }
    const std::shared_ptr<RAWDiagnosticSession> &diagnostics() const { return m_diagnostics; }

    PixelInspectionViewport *viewport() const { return m_viewport; }
    RAWDiagnosticsControls *controls() const { return m_controls; }
    QCheckBox *focusToggle() const { return m_focusToggle; }
    QPushButton *closeButton() const { return m_close; }
    QPushButton *tryAgainButton() const { return m_tryAgain; }
    QLabel *failureText() const { return m_failureText; }
    QPushButton *aboutButton() const { return m_about; }
    QFrame *aboutPopover() const { return m_aboutPopover; }
    QPushButton *licencesButton() const { return m_licences; }

    // "Try again": a complete new attempt with a new log.
    void tryAgain();
    void showAbout();

Q_SIGNALS:
    // "Close" was chosen.
    void closeRequested();
    // An attempt's result was applied to the panel (not sent for results the
    // panel dropped).
    void attemptEnded();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void loadDetail();
    void cancelAttempt();
    void finishAttempt(int attempt, std::expected<FocusService::RAWDetail, RAWFocusDetailError> result);
    void refresh();
    std::optional<QRectF> shownIndicator() const;
    QWidget *makeHeader();
    QWidget *makePixelArea();
    QWidget *makeFooter();
    void makeAboutPopover();

    FocusService &m_service;
    rawkit::RAWFocusRendering &m_renderer;
    const ImageRecord m_image;
    const std::filesystem::path m_rootPath;
    const std::shared_ptr<AppDatabase> m_database;
    OpenWindowAction m_openWindow;

    std::optional<FocusService::RAWDetail> m_detail;
    std::optional<QImage> m_pixels;
    std::optional<QString> m_error;
    bool m_loading = true;
    int m_attempt = 0;
    bool m_showAF = true;
    std::shared_ptr<RAWDiagnosticSession> m_diagnostics;
    std::shared_ptr<CancelToken> m_task;
    bool m_started = false;

    QCheckBox *m_focusToggle;
    QPushButton *m_close;
    QStackedLayout *m_pixelStack;
    QWidget *m_viewportHolder;
    PixelInspectionViewport *m_viewport = nullptr;
    QWidget *m_developing;
    QWidget *m_unavailable;
    QLabel *m_failureText;
    QPushButton *m_tryAgain;
    QWidget *m_controlsHolder;
    RAWDiagnosticsControls *m_controls;
    QLabel *m_statusLabel;
    QLabel *m_cacheWarning;
    QPushButton *m_about;
    QFrame *m_aboutPopover = nullptr;
    QLabel *m_aboutDimensions = nullptr;
    QPushButton *m_licences = nullptr;
};

} // namespace quillmere
