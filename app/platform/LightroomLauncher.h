#pragma once

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>

namespace quillmere {

// Finds and opens the Lightroom Classic application by its bundle
// identifier. Lightroom Classic does not run on Linux, so the system form
// never finds it; the interface stays so that the pages behave as they would
// where it does, and tests give a form that finds and records.
class LightroomLauncher {
public:
    static constexpr char lightroomClassicBundleIdentifier[] = "com.adobe.LightroomClassicCC7";

    virtual ~LightroomLauncher() = default;

    // The installed application, none when there is none.
    virtual std::optional<std::filesystem::path> applicationPath(const QString &bundleIdentifier) const = 0;
    // Opens the application; done runs on the calling thread with the
    // failure's sentence, or none once it opened.
    virtual void open(const std::filesystem::path &application,
                      std::function<void(std::optional<QString> failure)> done) = 0;

    // The form for this system: never finds the application.
    static LightroomLauncher &system();
};

} // namespace quillmere
