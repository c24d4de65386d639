#pragma once

#include <QObject>
#include <QString>

#include <map>
#include <memory>

class QSoundEffect;

namespace quillmere {

// The named feedback sounds ("Tink", "Pop", "Funk", "Bottle"): WAV files we
// ship in share/quillmere/sounds, played through the desktop's sound server.
// Where no audio output exists, or for a name with no file, play does
// nothing. Main thread only.
class SystemSounds : public QObject {
    Q_OBJECT
public:
    static SystemSounds &shared();

    explicit SystemSounds(QObject *parent = nullptr);
    ~SystemSounds() override;

    // The shipped file of a sound name; empty when there is none (a name
    // with a path separator never names one).
    static QString soundFile(const QString &name);
    // Starts the sound and returns at once; false when nothing plays.
    bool play(const QString &name);

private:
    std::map<QString, QSoundEffect *> m_effects;
};

} // namespace quillmere
