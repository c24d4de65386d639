#pragma once

class QWidget;

namespace quillmere {

// The one hairline that separates groups on every page: one pixel of the
// palette's stroke colour across the full width, with optional space above
// and below. It follows appearance changes.
QWidget *qmDivider(QWidget *parent, int verticalPadding = 0);

} // namespace quillmere
