/*
 * Turns a change of the kernel's mount table into a signal by comparing two lists of root paths.
 * The constructor takes the first list as the baseline; each check() lists again, compares and
 * keeps the new list as the next baseline. If the table cannot be opened there is no notifier, but
 * check() still works when called directly.
 */
#include "platform/VolumeMountWatcher.h"

#include <QSocketNotifier>
#include <QStorageInfo>

#include <fcntl.h>
#include <unistd.h>

namespace quillmere {

QStringList VolumeMountWatcher::mountedVolumeRoots()
{
    QStringList roots;
    for (const QStorageInfo &volume : QStorageInfo::mountedVolumes())
        roots << volume.rootPath();
    return roots;
}

VolumeMountWatcher::VolumeMountWatcher(QObject *parent) : VolumeMountWatcher(mountedVolumeRoots, parent) {}

VolumeMountWatcher::VolumeMountWatcher(VolumeList volumes, QObject *parent)
    : QObject(parent), m_volumes(std::move(volumes)), m_known(m_volumes())
{
    m_descriptor = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (m_descriptor < 0)
        return;
    // A change of the mount table shows as an exceptional condition (POLLPRI).
    m_notifier = new QSocketNotifier(m_descriptor, QSocketNotifier::Exception, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &VolumeMountWatcher::check);
}

VolumeMountWatcher::~VolumeMountWatcher()
{
    // The notifier goes before its descriptor is closed; left to the QObject parent, it would go
    // on watching a closed number.
    delete m_notifier;
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

void VolumeMountWatcher::check()
{
    QStringList now = m_volumes();
    const bool mounted = !gainedVolumes(m_known, now).isEmpty();
    // The baseline moves on before the signal, so a slot that calls check() does not announce the
    // same mount twice.
    m_known = std::move(now);
    if (mounted)
        Q_EMIT volumeMounted();
}

QStringList VolumeMountWatcher::gainedVolumes(const QStringList &before, const QStringList &after)
{
    QStringList gained;
    for (const QString &root : after)
        if (!before.contains(root) && !gained.contains(root))
            gained << root;
    return gained;
}

} // namespace quillmere
