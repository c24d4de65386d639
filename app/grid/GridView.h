#pragma once

#include "catalogue/ImageRecord.h"
#include "catalogue/PreviewRecord.h"
#include "catalogue/RatingRecord.h"
#include "culling/PreviewImageRequest.h"
#include "files/TaskHandle.h"
#include "grid/TileAccessibility.h"
#include "previews/PreviewFailureText.h"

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

class AsyncCachedImage;
class CullController;
class GridView;
class ImageCache;

// One photograph of the grid: thumbnail, flag and selection badges, file
// name and stars on a rounded card. Made only while its row is on or near
// the screen.
class GridTile : public QWidget, public AccessibleTile {
    Q_OBJECT

public:
    struct State {
        ImageRecord image;
        std::optional<PreviewRecord> preview;
        RatingRecord rating;
        bool isFocused = false;
        bool isSelected = false;
        double tileSize = 200;
    };

    GridTile(GridView &grid, ImageCache &cache, State state, QWidget *parent);

    void setState(State state);
    const State &state() const { return m_state; }
    AsyncCachedImage *picture() const { return m_picture; }
    // The picture block's height and the whole card's for a tile size.
    static double pictureHeight(double tileSize) { return 0.72 * tileSize; }
    static int cardHeight(double tileSize);

    TileAccessibilityInfo accessibilityInfo() const override;
    // What the tile of a file the preview run could not read says.
    static QString unreadableTileText();
    // The recorded failure the tile shows, while it has no picture.
    const std::optional<PreviewFailureText> &failure() const { return m_failure; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void applyPictureInputs();

    GridView &m_grid;
    State m_state;
    std::optional<PreviewFailureText> m_failure;
    AsyncCachedImage *m_picture;
    QWidget *m_decoration;
};

// The grid mode of the culling workspace: a toolbar with the selection
// status, the Keeper Mode entry and the thumbnail-size slider over a
// scrolling grid of every photograph of the controller's list, in list
// order. All state but the tiles on screen lives in the controller; the
// grid keeps the current photograph centred and warms the thumbnails of the
// tiles on screen and around them.
class GridView : public QWidget {
    Q_OBJECT

public:
    static constexpr int columnSpacing = 18;
    static constexpr int rowSpacing = 20;
    static constexpr int gridInset = 20;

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
    int columnCount() const { return m_columns; }

    // The requests of the running prefetch and the future of its batch.
    const std::vector<PreviewImageRequest> &prefetchRequests() const { return m_prefetchKey; }
    QFuture<void> prefetchFinished() const { return m_prefetchDone; }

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
    QRect tileRect(std::int64_t index) const;
    void schedulePrefetch();
    void cancelPrefetch();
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

    int m_columns = 1;
    double m_columnWidth = 0;
    std::map<std::string, GridTile *> m_tiles;
    std::set<std::string> m_visibleIDs;

    std::vector<PreviewImageRequest> m_prefetchKey;
    std::shared_ptr<TaskHandle> m_prefetchJob;
    QFuture<void> m_prefetchDone;
    bool m_prefetchStarted = false;

    std::optional<ScrollTarget> m_scrollTarget;
    std::uint64_t m_scrollGeneration = 0;
};

} // namespace quillmere
