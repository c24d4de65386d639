#pragma once

#include <QString>

class QLabel;
class QWidget;

namespace quillmere {

// Accessibility traits the design system gives its views. Each must be set
// before assistive technology first asks for the widget.

// Decorative: invisible to assistive technology, and so are its children.
void qmAccessibilityHidden(QWidget *widget);
// A heading (section and page titles).
void qmAccessibilityHeading(QWidget *widget);
// One element whose name joins the texts of its visible labels.
void qmAccessibilityCombine(QWidget *widget);
// The value read out for the widget (for example "Expanded").
void qmAccessibilityValue(QWidget *widget, const QString &value);
// Makes a hidden label the window's announcer: every text posted to
// QMAnnouncer becomes its name and is sent to screen readers as an alert
// from it. The label stays out of sight and out of the tab order.
void qmAccessibilityAnnouncer(QLabel *label);

} // namespace quillmere
