#pragma once

namespace quillmere {

// Describes the photograph views to assistive technology as single
// elements with their own names, values, hints and actions. Installed once,
// before the first such view is asked about.
void installLoupeAccessibility();

} // namespace quillmere
