/*
 * Plays short named sounds, keeping one effect object per name so that a repeat reuses the source
 * already set.
 */
#include "platform/SystemSounds.h"

#include "platform/Resources.h"

#include <QAudioDevice>
#include <QFileInfo>
#include <QMediaDevices>
#include <QSoundEffect>
#include <QUrl>

namespace quillmere {

SystemSounds &SystemSounds::shared()
{
    // Never deleted, so its effects are not torn down during static destruction, after the
    // application object has gone.
    static SystemSounds *sounds = new SystemSounds;
    return *sounds;
}

SystemSounds::SystemSounds(QObject *parent) : QObject(parent) {}

SystemSounds::~SystemSounds() = default;

QString SystemSounds::soundFile(const QString &name)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.')))
        return {};
    const QString path = resourcePath(QStringLiteral("sounds/") + name + QStringLiteral(".wav"));
    return !path.isEmpty() && QFileInfo(path).isFile() ? path : QString();
}

bool SystemSounds::play(const QString &name)
{
    const QString file = soundFile(name);
    if (file.isEmpty())
        return false;
    // Without a sound server there is no output to play on; the sound is
    // skipped rather than reported.
    if (QMediaDevices::audioOutputs().isEmpty())
        return false;
    // A reference to the map's slot: a new name gets a null pointer there, and the assignment
    // below fills it. The effect belongs to this object as its parent.
    QSoundEffect *&effect = m_effects[name];
    if (!effect) {
        effect = new QSoundEffect(this);
        effect->setSource(QUrl::fromLocalFile(file));
    }
    effect->play();
    return true;
}

} // namespace quillmere
