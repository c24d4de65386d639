#pragma once

#include "catalogue/ImageRecord.h"
#include "catalogue/PreviewRecord.h"
#include "catalogue/RatingRecord.h"
#include "grid/TileAccessibility.h"
#include "previews/PreviewFailureText.h"

#include <QMenu>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillmere {

class AsyncCachedImage;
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

    // What a tile asks of the grid it sits in, by the photograph's id: the
    // grid owns selection, opening and the menu, so a tile knows no grid.
    struct Actions {
        std::function<void(const std::string &)> select;
        std::function<void(const std::string &)> toggleSelection;
        std::function<void(const std::string &)> open;
        std::function<void(const std::string &, Qt::KeyboardModifiers)> click;
        std::function<std::unique_ptr<QMenu>(const std::string &)> contextMenu;
    };

    GridTile(const Actions &actions, ImageCache &cache, State state, QWidget *parent);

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

    const Actions &m_actions;
    State m_state;
    std::optional<PreviewFailureText> m_failure;
    AsyncCachedImage *m_picture;
    QWidget *m_decoration;
};

} // namespace quillmere
