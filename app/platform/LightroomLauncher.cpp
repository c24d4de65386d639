/*
 * Supplies the launcher used on this system, one shared object that finds no application and
 * answers each request to open one with a failure sentence.
 */
#include "platform/LightroomLauncher.h"

namespace quillmere {

namespace {

class SystemLightroomLauncher final : public LightroomLauncher {
public:
    std::optional<std::filesystem::path> applicationPath(const QString &) const override { return std::nullopt; }
    void open(const std::filesystem::path &, std::function<void(std::optional<QString>)> done) override
    {
        // An empty std::function throws when called. done runs before open() returns.
        if (done)
            done(QStringLiteral("Lightroom Classic is not available on this system."));
    }
};

} // namespace

LightroomLauncher &LightroomLauncher::system()
{
    static SystemLightroomLauncher launcher;
    return launcher;
}

} // namespace quillmere
