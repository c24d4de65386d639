#pragma once

#include <cstdint>

namespace quillmere {

class AppDatabase;
class CullController;

// When the culling screen reads its list: on its first appearance, and on
// coming back after a scan ran or another step wrote to the catalogue while
// the screen was out of sight (a scan, a restore, a clean-up, promotions),
// then at the photograph it was left at. Main thread only.
class CullListFreshness {
public:
    // `loaded`: the controller came with its list already read.
    CullListFreshness(CullController &controller, bool loaded) : m_controller(controller), m_hasLoaded(loaded) {}

    bool hasLoaded() const { return m_hasLoaded; }
    // A scan moved on; while the screen is out of sight that makes its
    // list stale.
    void scanProgressed(bool screenShown);
    // The screen went out of sight: remembers the catalogue's count of
    // committed writes.
    void screenHidden();
    // The screen came into sight, its controller attached to the host:
    // loads the list the first time, reads it again when it went stale.
    void screenShown();
    // Reads the list again at the current photograph.
    void reloadAtCurrent();

private:
    CullController &m_controller;
    bool m_hasLoaded = false;
    bool m_scannedWhileHidden = false;
    const AppDatabase *m_catalogueWhenHidden = nullptr;
    std::uint64_t m_writesWhenHidden = 0;
};

} // namespace quillmere
