#pragma once

#include "catalogue/ImageRecord.h"
#include "catalogue/PreviewRecord.h"
#include "catalogue/RatingRecord.h"
#include "files/TaskHandle.h"
#include "grid/ImageInfoRows.h"

#include <QUuid>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace quillmere {

class ActivityIndicatorView;

// The dark "Image Info" panel over a photograph: catalogue values at once,
// the source file's own facts once a background read has checked that the
// file is still the one scanned, and "source missing" when nothing is left
// at the source path. It writes nothing. The state of the last read belongs
// to the panel, not to a photograph, so it survives new inputs; a read is
// started on coming on screen and whenever the photograph's identifier
// changes, and a superseded read's result is never applied.
class ImageInfoOverlay : public QWidget {
    Q_OBJECT

public:
    static constexpr int panelWidth = 320;
    static constexpr int maximumPanelHeight = 520;

    struct Inputs {
        std::optional<ImageRecord> image;
        std::optional<RatingRecord> rating;
        std::optional<PreviewRecord> preview;
        std::optional<std::filesystem::path> rootPath;
    };

    explicit ImageInfoOverlay(QWidget *parent = nullptr);
    ~ImageInfoOverlay() override;

    void setInputs(Inputs inputs);
    const Inputs &inputs() const { return m_inputs; }

    const std::optional<DetailedImageMetadata> &detail() const { return m_detail; }
    bool isLoading() const { return m_loading; }
    bool sourceMissing() const { return m_sourceMissing; }
    // The rows as shown now.
    const std::vector<ImageInfoSection> &sections() const { return m_sections; }

    QSize sizeHint() const override;

Q_SIGNALS:
    // A read's result was applied (or a read ended at once for want of a
    // photograph or a shoot folder).
    void detailsSettled();

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void loadDetails();
    void cancelLoad();
    void apply(const QUuid &loadID, const std::shared_ptr<TaskHandle> &job, ImageInfoDetailResult result);
    void rebuildRows();
    void updateStatus();

    Inputs m_inputs;
    std::optional<DetailedImageMetadata> m_detail;
    bool m_loading = false;
    bool m_sourceMissing = false;
    std::optional<QUuid> m_loadID;
    std::shared_ptr<TaskHandle> m_loadTask;
    std::vector<ImageInfoSection> m_sections;

    ActivityIndicatorView *m_spinner = nullptr;
    QWidget *m_missing = nullptr;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_contentLayout = nullptr;
};

} // namespace quillmere
