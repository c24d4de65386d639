#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <utility>
#include <vector>

class QWidget;

namespace quillmere {

// What assistive technology reads and does on one photograph tile: a single
// button element with its own label, value, selected state and named
// actions (the first action is the default one).
struct TileAccessibilityInfo {
    QString label;
    QString value;
    bool selected = false;
    bool hidden = false;
    std::vector<std::pair<QString, std::function<void()>>> actions;
};

// A tile widget describes itself through this interface; registerTile makes
// the accessibility layer ask it instead of describing the widget's
// children.
class AccessibleTile {
public:
    virtual ~AccessibleTile() = default;
    virtual TileAccessibilityInfo accessibilityInfo() const = 0;
};

void registerAccessibleTile(QWidget *tile);

} // namespace quillmere
