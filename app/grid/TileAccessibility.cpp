/*
 * Presents a tile to assistive technology as one button whose texts, state and actions are asked
 * from the widget at each query, so there is no copy to go stale. registerAccessibleTile installs
 * the factory once per process; the factory then wraps widgets that implement AccessibleTile and
 * declines others by returning null.
 */
#include "grid/TileAccessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

namespace quillmere {

namespace {

class TileAccessible : public QAccessibleWidget {
public:
    explicit TileAccessible(QWidget *widget) : QAccessibleWidget(widget, QAccessible::Button) {}

    TileAccessibilityInfo info() const
    {
        // AccessibleTile is no QWidget, so this is a cross-cast; when it fails, the tile reads
        // with empty texts and no actions.
        auto *tile = dynamic_cast<const AccessibleTile *>(widget());
        return tile ? tile->accessibilityInfo() : TileAccessibilityInfo{};
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        const TileAccessibilityInfo i = info();
        s.selectable = true;
        s.selected = i.selected;
        if (i.hidden)
            s.invisible = true;
        return s;
    }

    // One element: the parts inside a tile are not exposed.
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return info().label;
        if (t == QAccessible::Value)
            return info().value;
        return QAccessibleWidget::text(t);
    }

    QStringList actionNames() const override
    {
        QStringList names;
        const TileAccessibilityInfo i = info();
        // The first action goes out under Qt's press name instead of its own: Open and Reject are
        // listed as press and Reject.
        for (std::size_t k = 0; k < i.actions.size(); ++k)
            names << (k == 0 ? QAccessibleActionInterface::pressAction() : i.actions[k].first);
        return names;
    }

    void doAction(const QString &name) override
    {
        const TileAccessibilityInfo i = info();
        for (std::size_t k = 0; k < i.actions.size(); ++k) {
            const QString actionName = k == 0 ? QAccessibleActionInterface::pressAction() : i.actions[k].first;
            // An action without a function is passed over. The call runs from the local copy,
            // which stays intact if the action changes the tile's own list.
            if (actionName == name && i.actions[k].second) {
                i.actions[k].second();
                return;
            }
        }
    }
};

QAccessibleInterface *tileFactory(const QString &, QObject *object)
{
    auto *widget = qobject_cast<QWidget *>(object);
    if (widget && dynamic_cast<AccessibleTile *>(widget))
        return new TileAccessible(widget);
    return nullptr;
}

} // namespace

void registerAccessibleTile(QWidget *tile)
{
    static const bool installed = [] {
        QAccessible::installFactory(tileFactory);
        return true;
    }();
    Q_UNUSED(installed);
    // A description Qt made before the factory was known is replaced.
    if (QAccessibleInterface *existing = QAccessible::queryAccessibleInterface(tile);
        existing && !dynamic_cast<TileAccessible *>(existing))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(existing));
}

} // namespace quillmere
