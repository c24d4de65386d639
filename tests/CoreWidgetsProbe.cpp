// Compiled only by the quillmere_core_has_no_widgets test, with the include
// folders of quillmere_core: the include below must stop the compile there.
#include <QtWidgets/QWidget>
