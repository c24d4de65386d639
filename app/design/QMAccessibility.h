#pragma once

#include <QString>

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

} // namespace quillmere
