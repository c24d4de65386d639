#pragma once

#include <QObject>
#include <QString>

namespace quillmere {

// The one road of spoken announcements ("A.ARW, 5 stars"): models post the
// text here, and the hidden announcing label of the window (see
// qmAccessibilityAnnouncer) passes it to screen readers as an accessibility
// event. Main thread only.
class QMAnnouncer : public QObject {
    Q_OBJECT

public:
    static QMAnnouncer &shared();

    void announce(const QString &text);

Q_SIGNALS:
    void announced(const QString &text);
};

} // namespace quillmere
