#pragma once

#include "catalogue/ImageRecord.h"
#include "culling/PreviewImageRequest.h"
#include "grid/GridLayout.h"
#include "grid/GridTile.h"
#include "grid/KeyedPrefetch.h"

#include <QFuture>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QSlider;

namespace quillmere {

class CullController;
class ImageCache;

// The grid mode of the culling workspace: a toolbar with the selection
// status, the Keeper Mode entry and the thumbnail-size slider over a
// scrolling grid of every photograph of the controller's list, in list
// order. All state but the tiles on screen lives in the controller; the
// grid keeps the current photograph centred and warms the thumbnails of the
// tiles on screen and around them.
class GridView : public QWidget {
    Q_OBJECT

public:
    static constexpr int columnSpacing = GridLayout::columnSpacing;
    static constexpr int rowSpacing = GridLayout::rowSpacing;
    static constexpr int gridInset = GridLayout::gridInset;

    GridView(CullController &controller, std::function<void()> onLaunchKeeperMode = {}, QWidget *parent = nullptr);
    GridView(CullController &controller, std::function<void()> onLaunchKeeperMode, ImageCache &cache,
             QWidget *parent = nullptr);
    ~GridView() override;

    CullController &controller() const { return m_controller; }

    // Selection by the modifiers of the click: Shift ranges, else Ctrl
    // toggles, else a plain select.
    void handleTileClick(const std::string &imageID, Qt::KeyboardModifiers modifiers);
    void openInLoupe(const std::string &imageID);
    void clearSelection();
    void launchKeeperMode();
    // The menu a secondary click on the tile raises; opening it changes
    // nothing.
    std::unique_ptr<QMenu> contextMenu(const std::string &imageID);

    // The identifiers of the tiles made now, and the tile of one of them.
    const std::set<std::string> &visibleIDs() const { return m_visibleIDs; }
    GridTile *tile(const std::string &imageID) const;
    QScrollArea *scrollArea() const { return m_scroll; }
    QSlider *sizeSlider() const { return m_slider; }
    QWidget *toolbar() const { return m_toolbar; }
    int columnCount() const { return m_layout.columns; }

    // The requests of the running prefetch and the future of its batch.
    std::vector<PreviewImageRequest> prefetchRequests() const { return m_prefetch.key().value_or(noRequests); }
    QFuture<void> prefetchFinished() const { return m_prefetch.running(); }

Q_SIGNALS:
    void visibleIDsChanged();
    void prefetchStarted();
    // The scroll job has centred the current photograph (or found none).
    void scrollSettled();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct ScrollTarget {
        std::optional<std::string> imageID;
        double thumbnailSize = 0;
        friend bool operator==(const ScrollTarget &, const ScrollTarget &) = default;
    };

    void buildToolbar();
    void refreshToolbar();
    void relayout();
    void rebuildTiles();
    void updateTiles();
    void refreshTileStates();
    GridTile::State tileState(const ImageRecord &image) const;
    void schedulePrefetch();
    void scrollTargetChanged();
    void scrollCurrentIntoView();

    CullController &m_controller;
    std::function<void()> m_onLaunchKeeperMode;
    ImageCache &m_cache;

    QWidget *m_toolbar = nullptr;
    QLabel *m_hint = nullptr;
    QPushButton *m_keeperButton = nullptr;
    QLabel *m_count = nullptr;
    QPushButton *m_clear = nullptr;
    QSlider *m_slider = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_canvas = nullptr;

    GridLayout m_layout;
    // What every tile asks of the grid; the tiles hold it by reference.
    GridTile::Actions m_tileActions;
    std::map<std::string, GridTile *> m_tiles;
    std::set<std::string> m_visibleIDs;

    static inline const std::vector<PreviewImageRequest> noRequests;
    KeyedPrefetch m_prefetch;

    std::optional<ScrollTarget> m_scrollTarget;
    std::uint64_t m_scrollGeneration = 0;
};

} // namespace quillmere
