#pragma once

#include "catalogue/ImageRecord.h"
#include "catalogue/PreviewRecord.h"
#include "catalogue/RatingRecord.h"
#include "grid/TileAccessibility.h"
#include "previews/PreviewFailureText.h"

#include <QWidget>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace quillmere {

class ActivityIndicatorView;
class AsyncCachedImage;
class CullController;
class ImageCache;
class Preferences;

// One place of the compare grid: a photograph fitted on black with its file
// name and stars, the stored focus crop when asked for, and the outline
// that marks the active place; or an empty slot.
class CompareTile : public QWidget, public AccessibleTile {
    Q_OBJECT

public:
    struct State {
        std::optional<ImageRecord> image;
        std::optional<RatingRecord> rating;
        std::optional<PreviewRecord> preview;
        std::optional<std::filesystem::path> focusCropPath;
        bool isActive = false;
        std::int64_t position = 0;
        std::int64_t total = 0;
    };

    CompareTile(ImageCache &cache, std::function<void()> onActivate, QWidget *parent);

    void setState(State state);
    const State &state() const { return m_state; }
    AsyncCachedImage *preview() const { return m_preview; }
    AsyncCachedImage *focusCrop() const { return m_crop; }
    // The loading indicator shows while a photograph has no image yet and
    // none is coming.
    bool showsProgress() const;
    // Why the preview run could not read the photograph, when it could not;
    // the tile then says so where the picture would be.
    const std::optional<PreviewFailureText> &failure() const { return m_failure; }

    static QString accessibilityText(const State &state);
    TileAccessibilityInfo accessibilityInfo() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void updateProgress();

    State m_state;
    std::optional<PreviewFailureText> m_failure;
    std::function<void()> m_onActivate;
    AsyncCachedImage *m_preview;
    ActivityIndicatorView *m_spinner;
    AsyncCachedImage *m_crop;
    QWidget *m_decoration;
};

// The compare mode of the culling workspace: the current photograph and the
// next three of the list in a fixed two-by-two grid. A click makes a place
// the active one, whose photograph rating and flag commands address; every
// change of the active photograph while the view is shown is announced.
class CompareView : public QWidget {
    Q_OBJECT

public:
    static constexpr int spacing = 8;

    explicit CompareView(CullController &controller, QWidget *parent = nullptr);
    CompareView(CullController &controller, Preferences &preferences, ImageCache &cache, QWidget *parent = nullptr);

    // The size of each of the four tiles in an area.
    static QSizeF tileSize(QSizeF area);
    std::array<std::optional<ImageRecord>, 4> compareGroup() const;
    // The photograph's stored focus crop, when one is on disk now. Looks at
    // the disk, so it is called off the main thread.
    std::optional<std::filesystem::path> existingFocusCropPath(const ImageRecord &image) const;
    void activateTile(int slot);
    CompareTile *tile(int slot) const { return m_tiles[std::size_t(slot)]; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh(bool checkCrops = true);
    // Looks for the group's stored focus crops on a pool thread and shows
    // the answers once they are back, so no key waits for the disk.
    void checkFocusCrops(const std::array<std::optional<ImageRecord>, 4> &group);
    void layoutTiles();
    void announceActiveTile();

    CullController &m_controller;
    Preferences &m_preferences;
    std::array<CompareTile *, 4> m_tiles{};
    bool m_watching = false;
    std::optional<std::string> m_lastActiveID;
    // The last answers of the crop look-up, by image identifier, and the
    // look-up whose answers may still be applied.
    std::map<std::string, std::optional<std::filesystem::path>> m_focusCrops;
    std::uint64_t m_focusCropCheck = 0;
};

} // namespace quillmere
