#include "loupe/LoupeAccessibility.h"

#include "loupe/FullscreenPhotoView.h"
#include "loupe/LoupeImage.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace quillmere {

namespace {

// The zoomable photograph: one element named "Photo preview" whose value is
// its zoom and whose one action steps the zoom.
class AccessibleLoupeImage : public QAccessibleWidget {
public:
    explicit AccessibleLoupeImage(LoupeImage *image) : QAccessibleWidget(image, QAccessible::Graphic) {}

    LoupeImage *image() const { return static_cast<LoupeImage *>(widget()); }
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return image()->accessibleValueText();
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override { return {image()->accessibleActionName()}; }
    void doAction(const QString &name) override
    {
        if (name == image()->accessibleActionName())
            image()->performAccessibilityAction();
    }
};

// The whole full-screen photograph: one image element with the file name
// and spoken status as its label and the keys as its hint.
class AccessibleFullscreenPhoto : public QAccessibleWidget {
public:
    explicit AccessibleFullscreenPhoto(FullscreenPhotoView *view) : QAccessibleWidget(view, QAccessible::Graphic) {}

    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override
    {
        auto *view = static_cast<FullscreenPhotoView *>(widget());
        if (t == QAccessible::Name)
            return view->accessibleLabel();
        if (t == QAccessible::Description)
            return FullscreenPhotoView::hint;
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override { return {}; }
};

QAccessibleInterface *factory(const QString &, QObject *object)
{
    if (auto *image = qobject_cast<LoupeImage *>(object))
        return new AccessibleLoupeImage(image);
    if (auto *view = qobject_cast<FullscreenPhotoView *>(object))
        return new AccessibleFullscreenPhoto(view);
    return nullptr;
}

} // namespace

void installLoupeAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace quillmere
