#pragma once

#include <QObject>
#include <QStringList>

#include <functional>

class QSocketNotifier;

namespace quillmere {

// Tells when a volume has been mounted. The kernel marks
// /proc/self/mountinfo whenever the mount table changes; each change the
// mounted volumes (QStorageInfo::mountedVolumes) are listed again, and a
// root path that was not there before is a mount. Unmounts say nothing.
// Main thread.
class VolumeMountWatcher : public QObject {
    Q_OBJECT
public:
    // The mounted volumes' root paths; the default asks QStorageInfo.
    using VolumeList = std::function<QStringList()>;
    static QStringList mountedVolumeRoots();

    explicit VolumeMountWatcher(QObject *parent = nullptr);
    VolumeMountWatcher(VolumeList volumes, QObject *parent);
    ~VolumeMountWatcher() override;

    // Whether the mount table is being watched (false where /proc cannot be read).
    bool isWatching() const { return m_notifier != nullptr; }

    // Lists the volumes again and announces any that appeared since the last look.
    void check();

    // The roots in `after` that are not in `before`.
    static QStringList gainedVolumes(const QStringList &before, const QStringList &after);

Q_SIGNALS:
    void volumeMounted();

private:
    VolumeList m_volumes;
    QStringList m_known;
    int m_descriptor = -1;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace quillmere
