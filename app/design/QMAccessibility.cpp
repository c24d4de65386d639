/*
 * Keeps accessibility traits as dynamic properties on widgets and describes the marked widgets to
 * Qt through QMAccessibleWidget. The public setters go through mark(), which installs factory()
 * once, stores the property and discards a description Qt made earlier, so that the next query is
 * answered from the traits. Name, value, state and children are read from the widget at each call,
 * but the role is fixed when the description is created. Announcements take a separate path, from
 * QMAnnouncer's signal to an alert on a hidden label.
 */
#include "design/QMAccessibility.h"

#include "design/QMAnnouncer.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QWidget>

namespace quillmere {

namespace {

constexpr char hiddenProperty[] = "qmAccessibilityHidden";
constexpr char headingProperty[] = "qmAccessibilityHeading";
constexpr char combineProperty[] = "qmAccessibilityCombine";
constexpr char valueProperty[] = "qmAccessibilityValue";

bool isHiddenFromAccessibility(const QWidget *widget)
{
    // Walks up to the topmost parent, so one mark on a container covers everything inside it.
    for (const QWidget *w = widget; w; w = w->parentWidget())
        if (w->property(hiddenProperty).toBool())
            return true;
    return false;
}

QString combinedText(const QWidget *widget)
{
    QStringList parts;
    const auto labels = widget->findChildren<QLabel *>();
    for (const QLabel *label : labels) {
        // isHidden() is true only for a label that was itself hidden, so labels count even before
        // their window is shown.
        if (label->isHidden() || isHiddenFromAccessibility(label) || label->text().isEmpty())
            continue;
        parts << label->text();
    }
    // Views that draw their own text (such as a metric's value) name
    // themselves through their accessible name.
    const auto painted = widget->findChildren<QWidget *>();
    // Labels are skipped here because their text is already in the list. A label "ISO" and a
    // painted view named "400" give "ISO, 400", labels first wherever they stand on screen.
    for (const QWidget *w : painted)
        if (!qobject_cast<const QLabel *>(w) && !w->accessibleName().isEmpty() && !isHiddenFromAccessibility(w))
            parts << w->accessibleName();
    return parts.join(QStringLiteral(", "));
}

class QMAccessibleWidget : public QAccessibleWidget {
public:
    explicit QMAccessibleWidget(QWidget *widget) : QAccessibleWidget(widget, roleFor(widget)) {}

    static QAccessible::Role roleFor(const QWidget *widget)
    {
        // The order decides between traits: a heading stays a heading even if it is a button, and
        // a combined button is still announced as a button.
        if (widget->property(headingProperty).toBool())
            return QAccessible::Heading;
        if (qobject_cast<const QAbstractButton *>(widget))
            return QAccessible::Button;
        if (widget->property(combineProperty).toBool() || qobject_cast<const QLabel *>(widget))
            return QAccessible::StaticText;
        return QAccessible::Client;
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        if (isHiddenFromAccessibility(widget()))
            s.invisible = true;
        return s;
    }

    int childCount() const override
    {
        // A combined widget already speaks its children's texts in its own name; listing the
        // children too would have them read twice.
        if (widget()->property(combineProperty).toBool() || isHiddenFromAccessibility(widget()))
            return 0;
        return QAccessibleWidget::childCount();
    }

    QAccessibleInterface *child(int index) const override
    {
        // Has to agree with childCount(), or a reader could reach children that are reported as
        // absent.
        if (childCount() == 0)
            return nullptr;
        return QAccessibleWidget::child(index);
    }

    QString text(QAccessible::Text t) const override
    {
        const QWidget *w = widget();
        if (t == QAccessible::Value) {
            // Without the property, the value is left to Qt's own answer.
            const QVariant value = w->property(valueProperty);
            if (value.isValid())
                return value.toString();
        }
        // An accessible name set on the widget wins over everything derived here.
        if (t == QAccessible::Name && w->accessibleName().isEmpty()) {
            if (w->property(combineProperty).toBool())
                return combinedText(w);
            if (auto *label = qobject_cast<const QLabel *>(w))
                return label->text();
            if (auto *button = qobject_cast<const QAbstractButton *>(w)) {
                if (!button->text().isEmpty())
                    return button->text();
                // A button without text of its own takes its name from the labels and named views
                // inside it.
                return combinedText(w);
            }
        }
        return QAccessibleWidget::text(t);
    }

    QStringList actionNames() const override
    {
        if (qobject_cast<const QAbstractButton *>(widget()))
            return {QAccessibleActionInterface::pressAction()};
        return QAccessibleWidget::actionNames();
    }

    void doAction(const QString &name) override
    {
        if (auto *button = qobject_cast<QAbstractButton *>(widget());
            button && name == QAccessibleActionInterface::pressAction()) {
            // click() does nothing on a disabled button and otherwise emits the same signals as a
            // mouse click.
            button->click();
            return;
        }
        QAccessibleWidget::doAction(name);
    }
};

QAccessibleInterface *factory(const QString &, QObject *object)
{
    auto *widget = qobject_cast<QWidget *>(object);
    if (!widget)
        return nullptr;
    if (widget->property(hiddenProperty).toBool() || widget->property(headingProperty).toBool()
        || widget->property(combineProperty).toBool() || widget->property(valueProperty).isValid())
        return new QMAccessibleWidget(widget);
    // Null lets Qt go on to its other factories, so unmarked widgets keep their standard
    // description.
    return nullptr;
}

void mark(QWidget *widget, const char *property, const QVariant &value)
{
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    Q_UNUSED(installed);
    // Must come before the query below: that query may call factory(), which returns our
    // description only if it finds a property.
    widget->setProperty(property, value);
    // Qt may have described the widget already (a label does so as soon as
    // its text is set); replace that description with ours.
    if (QAccessibleInterface *existing = QAccessible::queryAccessibleInterface(widget);
        existing && !dynamic_cast<QMAccessibleWidget *>(existing))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(existing));
    if (QAccessible::isActive()) {
        QAccessibleEvent event(widget, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

} // namespace

void qmAccessibilityHidden(QWidget *widget)
{
    mark(widget, hiddenProperty, true);
}
void qmAccessibilityHeading(QWidget *widget)
{
    mark(widget, headingProperty, true);
}
void qmAccessibilityCombine(QWidget *widget)
{
    mark(widget, combineProperty, true);
}

void qmAccessibilityValue(QWidget *widget, const QString &value)
{
    // Compared before mark() overwrites the old value. An unset property reads as empty, so
    // setting an empty value first sends no change event.
    const bool changed = widget->property(valueProperty).toString() != value;
    mark(widget, valueProperty, value);
    if (changed && QAccessible::isActive()) {
        QAccessibleValueChangeEvent event(widget, value);
        QAccessible::updateAccessibility(&event);
    }
}

void qmAccessibilityAnnouncer(QLabel *label)
{
    label->hide();
    label->setFocusPolicy(Qt::NoFocus);
    // The label is the connection's context, so the connection ends when the label is destroyed.
    QObject::connect(&QMAnnouncer::shared(), &QMAnnouncer::announced, label, [label](const QString &text) {
        label->setText(text);
        label->setAccessibleName(text);
        // Sent whether or not a screen reader is listening now, so the
        // text is the same for every reader that follows the label.
        QAccessibleEvent event(label, QAccessible::Alert);
        QAccessible::updateAccessibility(&event);
    });
}

} // namespace quillmere
