/*
 * Finds or publishes a copy of the plug-in package, in a background job whose outcome prepare
 * turns into the object's fields. The job's body, run, loads the source and then either looks for
 * a copy through locateInstalled or calls install with the plug-ins folder held open. install
 * fills a staging folder, verifies and syncs it, and only then renames it to the package
 * identifier, so no half-written package appears under that name. Work goes through directory
 * descriptors, and the path is walked again at the end because the result is a path.
 */
#include "handoff/LightroomPluginInstaller.h"

#include "files/NoFollowDirectory.h"
#include "handoff/RatingsHandoff.h"
#include "platform/FileDescriptor.h"
#include "platform/FileIO.h"
#include "platform/MainThreadContinuation.h"
#include "platform/Resources.h"

#include <QFile>
#include <QPromise>
#include <QThreadPool>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {

namespace {

using LightroomPluginPackage::Contents;
using LightroomPluginPackage::Error;
using LightroomPluginPackage::Failure;
using LightroomPluginPackage::Result;

// With these flags an open fails on a symbolic link or a plain file, so a descriptor obtained here
// is a real folder.
constexpr int folderFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

// Folder names below Application Support in walking order. pluginsFolder spells out the same path,
// so the two must change together.
QStringList pluginsChain()
{
    return {QString::fromLatin1(LightroomPluginInstaller::appFolderName),
            QString::fromLatin1(LightroomPluginInstaller::pluginsFolderName)};
}

// The Lightroom Plug-ins folder reached by a fresh walk is still the one
// the installation holds open.
std::expected<void, Error> samePluginsFolder(int plugins, const std::filesystem::path &applicationSupport)
{
    // A folder moved away after it was opened still accepts work through its descriptor; only a
    // new walk shows whether the path still leads to it.
    return withNoFollowDirectory(
        applicationSupport, pluginsChain(), false, false,
        [plugins](int found) -> std::expected<void, Error> {
            if (auto same = requireSameDirectory(found, plugins); !same)
                return std::unexpected(same.error());
            return {};
        });
}

// Uses the copy published under the package identifier: verified, and
// reached through the same Lightroom Plug-ins folder.
std::expected<Result, Error> reuse(int packageFolder, int plugins, const Contents &contents,
                                   const std::filesystem::path &applicationSupport,
                                   const std::filesystem::path &packageFolderPath)
{
    if (auto verified = LightroomPluginPackage::verifyInstalledCopy(contents, packageFolder); !verified)
        return std::unexpected(verified.error());
    if (auto same = samePluginsFolder(plugins, applicationSupport); !same)
        return std::unexpected(same.error());
    // The flag is true for a copy that was already there; install returns false for one it
    // published itself.
    return Result{packageFolderPath / LightroomPluginPackage::folderName, true};
}

// A staging copy, removed on the way out unless it was published: its
// files, its plug-in folder, then the staging folder itself. Errors of the
// removal are of no use to anyone and are dropped.
struct Staging {
    // Borrowed: the caller keeps this descriptor open for longer than the staging object lives,
    // and it is not closed here.
    int plugins;
    std::string name;
    FileDescriptor folder;
    FileDescriptor plugin;
    bool published = false;

    // Serves a failure at any stage: a folder not opened yet skips its step, and removing a file
    // not yet written merely fails. AT_REMOVEDIR takes empty folders only, hence the order from
    // the inside out.
    ~Staging()
    {
        // After publication the descriptors still refer to the same folders under their new name,
        // so going on would empty the published copy.
        if (published)
            return;
        if (plugin)
            for (const char *file : LightroomPluginPackage::fileNames)
                ::unlinkat(plugin.get(), file, 0);
        if (folder)
            ::unlinkat(folder.get(), LightroomPluginPackage::folderName, AT_REMOVEDIR);
        plugin.reset();
        folder.reset();
        ::unlinkat(plugins, name.c_str(), AT_REMOVEDIR);
    }
};

} // namespace

LightroomPluginInstaller::LightroomPluginInstaller(std::optional<std::filesystem::path> sourcePath,
                                                   std::optional<std::filesystem::path> applicationSupport,
                                                   QObject *parent)
    : QObject(parent), m_sourcePath(std::move(sourcePath)),
      m_applicationSupport(applicationSupport ? std::move(*applicationSupport)
                                              : RatingsHandoff::applicationSupportFolder())
{
}

QThreadPool &LightroomPluginInstaller::jobPool()
{
    // File work that may wait on a slow disk stays out of the shared pool,
    // which painting uses too.
    static QThreadPool *pool = [] {
        // Never deleted, because the destructor of a QThreadPool waits for its running jobs and
        // could hold up the exit on a slow disk.
        auto *made = new QThreadPool;
        // One thread makes preparations queue up, even those of different installer objects.
        made->setMaxThreadCount(1);
        return made;
    }();
    return *pool;
}

std::optional<std::filesystem::path> LightroomPluginInstaller::bundledPackage()
{
    const std::filesystem::path path =
        QFile::encodeName(resourcePath(QString::fromLatin1(LightroomPluginPackage::folderName))).toStdString();
    struct stat status {};
    // lstat asks only whether something is there, without following a link; whether it is a usable
    // package is left to load.
    if (path.empty() || ::lstat(path.c_str(), &status) != 0)
        return std::nullopt;
    return path;
}

std::filesystem::path LightroomPluginInstaller::pluginsFolder(const std::filesystem::path &applicationSupport)
{
    return applicationSupport / appFolderName / pluginsFolderName;
}

LightroomPluginInstaller::RenameOperation LightroomPluginInstaller::exclusiveRename()
{
    return [](int folder, const char *from, const char *to) {
        const int renamed = ::renameat2(folder, from, folder, to, RENAME_NOREPLACE);
        // EINVAL is the answer of a file system that lacks RENAME_NOREPLACE; other errors go to
        // the caller with errno untouched. The plain rename can replace an empty folder, but fails
        // on one with entries, which install takes as a lost race.
        if (renamed == 0 || errno != EINVAL)
            return renamed;
        return ::renameat(folder, from, folder, to);
    };
}

QString LightroomPluginInstaller::errorSentence(const Error &error)
{
    // The description stands as a sentence between two others, so each message must bring its own
    // full stop.
    return QStringLiteral("Setup could not finish: %1 No Lightroom settings or photo ratings were changed.")
        .arg(LightroomPluginPackage::description(error));
}

std::expected<std::optional<std::filesystem::path>, Error>
LightroomPluginInstaller::locateInstalled(const Contents &contents, const std::string &packageID,
                                          const std::filesystem::path &applicationSupport)
{
    QStringList chain = pluginsChain();
    chain << QString::fromStdString(packageID);
    const std::filesystem::path installedPath =
        pluginsFolder(applicationSupport) / packageID / LightroomPluginPackage::folderName;
    auto located = withNoFollowDirectory(
        applicationSupport, chain, false, false,
        [&](int dir) -> std::expected<std::optional<std::filesystem::path>, Error> {
            if (auto verified = LightroomPluginPackage::verifyInstalledCopy(contents, dir); !verified)
                return std::unexpected(verified.error());
            return installedPath;
        });
    if (!located) {
        // ENOENT means not installed and becomes an empty optional, also when an entry vanishes
        // during the verification. A refused permission or an altered copy remains an error.
        if (const auto *posix = std::get_if<PosixError>(&located.error()); posix && posix->code == ENOENT)
            return std::optional<std::filesystem::path>{};
    }
    return located;
}

std::expected<Result, Error> LightroomPluginInstaller::install(int plugins, const Contents &contents,
                                                               const std::string &packageID,
                                                               const std::filesystem::path &applicationSupport,
                                                               const std::filesystem::path &packageFolder,
                                                               const RenameOperation &rename)
{
    const std::filesystem::path pluginsPath = pluginsFolder(applicationSupport);
    {
        FileDescriptor existing(::openat(plugins, packageID.c_str(), folderFlags));
        // A folder under the identifier settles the matter: it is used or its fault is reported,
        // and no new copy is attempted.
        if (existing)
            return reuse(existing.get(), plugins, contents, applicationSupport, packageFolder);
        // Only absence leads on to a new copy. A link or a plain file under this name ends the
        // installation with an error.
        if (errno != ENOENT)
            return std::unexpected(PosixError::current(packageFolder));
    }

    const std::string stagingName =
        ".install-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    // mkdirat fails on an existing name, so the staging folder is new, empty and made by this
    // call.
    if (::mkdirat(plugins, stagingName.c_str(), 0700) != 0)
        return std::unexpected(PosixError::current(pluginsPath / stagingName));
    // Created only after mkdirat succeeded, so the destructor removes no folder that this call did
    // not make. From here on, each early return cleans up through it.
    Staging staging{plugins, stagingName, {}, {}};
    const std::filesystem::path stagingPath = pluginsPath / stagingName;

    staging.folder.reset(::openat(plugins, stagingName.c_str(), folderFlags));
    if (!staging.folder)
        return std::unexpected(PosixError::current(stagingPath));
    if (::mkdirat(staging.folder.get(), LightroomPluginPackage::folderName, 0700) != 0)
        return std::unexpected(PosixError::current(stagingPath / LightroomPluginPackage::folderName));
    staging.plugin.reset(::openat(staging.folder.get(), LightroomPluginPackage::folderName, folderFlags));
    if (!staging.plugin)
        return std::unexpected(PosixError::current(stagingPath / LightroomPluginPackage::folderName));

    for (const char *name : LightroomPluginPackage::fileNames) {
        const std::filesystem::path filePath = stagingPath / LightroomPluginPackage::folderName / name;
        // O_EXCL refuses an existing name, so the bytes go into a file made here, readable and
        // writable by its owner alone.
        FileDescriptor file(
            ::openat(staging.plugin.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file)
            return std::unexpected(PosixError::current(filePath));
        // at() throws for an absent name; contents that come from load hold an entry for each of
        // fileNames.
        const QByteArray &bytes = contents.at(name);
        if (const int failed = writeAll(file.get(), bytes.constData(), std::size_t(bytes.size())); failed != 0)
            return std::unexpected(PosixError::fromErrno(failed, filePath));
        // The data must reach the disk before the rename, or a crash could leave the final name
        // over incomplete files.
        if (::fsync(file.get()) != 0)
            return std::unexpected(PosixError::current(filePath));
        // Closed by hand, because some file systems report a failed write only at close and a
        // destructor could not pass that on.
        if (const int failed = file.close(); failed != 0)
            return std::unexpected(PosixError::fromErrno(failed, filePath));
    }

    // Reads the copy back through the check that later runs apply, so a copy they would reject is
    // not published.
    if (auto verified = LightroomPluginPackage::verifyInstalledCopy(contents, staging.folder.get()); !verified)
        return std::unexpected(verified.error());
    // The files are synced already; the two folders follow, so that their entries are durable
    // before the name is published.
    if (::fsync(staging.plugin.get()) != 0)
        return std::unexpected(PosixError::current(stagingPath / LightroomPluginPackage::folderName));
    if (::fsync(staging.folder.get()) != 0)
        return std::unexpected(PosixError::current(stagingPath));

    if (rename(plugins, stagingName.c_str(), packageID.c_str()) == 0) {
        // The copy is out; whatever happens now, it stays for the next look.
        staging.published = true;
        // The new name is an entry of the plug-ins folder and is durable only once that folder is
        // synced. On failure the copy stays, and the next run comes to it through reuse.
        if (::fsync(plugins) != 0)
            return std::unexpected(PosixError::current(pluginsPath));
        if (auto same = samePluginsFolder(plugins, applicationSupport); !same)
            return std::unexpected(same.error());
        // Verifies once more from Application Support down, since the caller gets a path and not a
        // descriptor.
        auto located = locateInstalled(contents, packageID, applicationSupport);
        if (!located)
            return std::unexpected(located.error());
        // Empty here means that a folder on the way has vanished since the rename.
        if (!*located)
            return std::unexpected(Failure{QString::fromUtf8(LightroomPluginPackage::movedMessage)});
        return Result{**located, false};
    }
    // Saved at once, since later calls may overwrite errno.
    const int failed = errno;
    if (failed != EEXIST && failed != ENOTEMPTY)
        return std::unexpected(PosixError::fromErrno(failed, packageFolder));

    // Another process published the same package first: use its copy.
    FileDescriptor winner(::openat(plugins, packageID.c_str(), folderFlags));
    if (!winner)
        return std::unexpected(PosixError::current(packageFolder));
    // published is still false, so this process's own staging copy is removed on return.
    return reuse(winner.get(), plugins, contents, applicationSupport, packageFolder);
}

std::expected<LightroomPluginInstaller::Prepared, Error>
LightroomPluginInstaller::run(const std::optional<std::filesystem::path> &sourcePath,
                              const std::filesystem::path &applicationSupport, bool install,
                              const RenameOperation &rename)
{
    // Needed even for a mere look, because the identifier that names the folder is computed from
    // the package's contents.
    auto package = LightroomPluginPackage::load(sourcePath);
    if (!package)
        return std::unexpected(package.error());
    if (!install) {
        auto located = locateInstalled(package->contents, package->packageID, applicationSupport);
        if (!located)
            return std::unexpected(located.error());
        // A copy that is not found is a success with an absent path, so prepare sets no error for
        // it.
        return Prepared{package->packageID, *located};
    }
    const std::filesystem::path packageFolder = pluginsFolder(applicationSupport) / package->packageID;
    auto installed = withNoFollowDirectory(
        applicationSupport, pluginsChain(), true, true, [&](int plugins) -> std::expected<Result, Error> {
            // The qualified name is required: plain install is the bool parameter here.
            return LightroomPluginInstaller::install(plugins, package->contents, package->packageID, applicationSupport,
                                                     packageFolder, rename);
        });
    if (!installed)
        return std::unexpected(installed.error());
    return Prepared{package->packageID, installed->folder};
}

QFuture<void> LightroomPluginInstaller::prepare(bool install)
{
    if (m_isWorking) {
        // A promise started and finished gives a future that is already done, so a caller waiting
        // on it does not hang. It tells nothing about the preparation under way.
        QPromise<void> promise;
        promise.start();
        promise.finish();
        return promise.future();
    }
    m_isWorking = true;
    // The old outcome is cleared before the signal, so listeners do not see a stale path or error
    // beside the working state.
    m_error.reset();
    m_preparedPath.reset();
    m_packageID.reset();
    Q_EMIT changed();

    // The job takes copies and calls a static function, so it does not touch this object's fields
    // while it runs.
    QFuture<std::expected<Prepared, Error>> job = QtConcurrent::run(
        &jobPool(),
        [source = m_sourcePath, support = m_applicationSupport, install] { return run(source, support, install); });
    return continueOnContext(job, this, [this](const std::expected<Prepared, Error> &outcome) {
        if (outcome) {
            m_packageID = outcome->packageID;
            m_preparedPath = outcome->preparedPath;
        } else {
            m_error = errorSentence(outcome.error());
        }
        // Lowered after the outcome is stored and before the signal, so a listener finds the
        // result complete and may call prepare again.
        m_isWorking = false;
        Q_EMIT changed();
    });
}

} // namespace quillmere
