#pragma once

#include "handoff/LightroomPluginPackage.h"

#include <QFuture>
#include <QObject>
#include <QString>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QThreadPool;

namespace quillmere {

// Copies the plug-in package into Application Support under a folder named
// by its package identifier, so that the user can add that copy in Lightroom
// Classic. A published copy is never replaced, changed or deleted: it is
// verified byte for byte and reported when it differs. Between processes
// there is no lock: a staging folder of a fresh name is published by an
// exclusive rename, and the loser of a race uses the winner's copy.
class LightroomPluginInstaller : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY changed)
public:
    // Renames a name to another inside one folder without replacing; 0, or
    // -1 with errno (EEXIST or ENOTEMPTY when the target exists).
    using RenameOperation = std::function<int(int folder, const char *from, const char *to)>;

    // What a preparation found or made.
    struct Prepared {
        std::string packageID;
        std::optional<std::filesystem::path> preparedPath;
    };

    static constexpr char appFolderName[] = "Quillmere";
    static constexpr char pluginsFolderName[] = "Lightroom Plug-ins";

    // Without a base folder the copies go below the user's Application
    // Support folder.
    explicit LightroomPluginInstaller(std::optional<std::filesystem::path> sourcePath,
                                      std::optional<std::filesystem::path> applicationSupport = std::nullopt,
                                      QObject *parent = nullptr);

    bool isWorking() const { return m_isWorking; }
    const std::optional<std::string> &packageID() const { return m_packageID; }
    const std::optional<std::filesystem::path> &preparedPath() const { return m_preparedPath; }
    const std::optional<QString> &error() const { return m_error; }
    const std::optional<std::filesystem::path> &sourcePath() const { return m_sourcePath; }
    const std::filesystem::path &applicationSupport() const { return m_applicationSupport; }

    // Looks for a verified copy (install false) or installs one when none
    // is there (install true), in a background job; the outcome is
    // published on the main thread, where the returned future finishes.
    // Ignored while a preparation runs.
    QFuture<void> prepare(bool install);

    // The package shipped with the program, none when the build has none.
    static std::optional<std::filesystem::path> bundledPackage();

    // base/Quillmere/Lightroom Plug-ins.
    static std::filesystem::path pluginsFolder(const std::filesystem::path &applicationSupport);

    // The background body of a preparation.
    [[nodiscard]] static std::expected<Prepared, LightroomPluginPackage::Error>
    run(const std::optional<std::filesystem::path> &sourcePath, const std::filesystem::path &applicationSupport,
        bool install, const RenameOperation &rename = exclusiveRename());

    // The verified Quillmere.lrplugin of an installed copy; none when some
    // folder on the way is missing. Creates nothing.
    [[nodiscard]] static std::expected<std::optional<std::filesystem::path>, LightroomPluginPackage::Error>
    locateInstalled(const LightroomPluginPackage::Contents &contents, const std::string &packageID,
                    const std::filesystem::path &applicationSupport);

    // Installs into the Lightroom Plug-ins folder open at plugins, or
    // verifies and uses the copy that is there.
    [[nodiscard]] static std::expected<LightroomPluginPackage::Result, LightroomPluginPackage::Error>
    install(int plugins, const LightroomPluginPackage::Contents &contents, const std::string &packageID,
            const std::filesystem::path &applicationSupport, const std::filesystem::path &packageFolder,
            const RenameOperation &rename);

    // renameat2 with RENAME_NOREPLACE; where the file system cannot do
    // that, a plain rename, which never replaces a folder that has entries.
    static RenameOperation exclusiveRename();

    // "Setup could not finish: <why> No Lightroom settings or photo ratings
    // were changed."
    static QString errorSentence(const LightroomPluginPackage::Error &error);

    // Where preparations run: a pool of their own.
    static QThreadPool &jobPool();

Q_SIGNALS:
    // Any published field changed.
    void changed();

private:
    const std::optional<std::filesystem::path> m_sourcePath;
    const std::filesystem::path m_applicationSupport;
    bool m_isWorking = false;
    std::optional<std::string> m_packageID;
    std::optional<std::filesystem::path> m_preparedPath;
    std::optional<QString> m_error;
};

} // namespace quillmere
