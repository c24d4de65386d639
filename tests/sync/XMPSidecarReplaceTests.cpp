/*
 * Checks how a sidecar is replaced on disk while other programs may save the same file. The tests
 * hook into SidecarReplaceOperations: the reached callback lets a test act at a named step, and
 * the rename and synchronize functions can be wrapped or made to fail. One test has a second
 * thread save over the sidecar at each step of a sync run, others call replaceSidecar directly to
 * check the flush order and a target that vanishes or changes type. The last covers which stray
 * temporary files a run may delete. Throughout, a refused write must leave the other program's
 * result alone and no temporary file behind.
 */
#include "sync/SyncShoot.h"
#include "sync/XMPPacket.h"

#include "fixtures/Fixtures.h"

#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace quillmere {
namespace {

using testing::readFile;
using testing::SyncShoot;
using testing::writeFile;

// Holds rating 1. The same bytes serve as the sidecar on disk, as the contents a replacement
// expects to find, and as what the backup must hold.
const std::string originalSidecar = XMPPacket::newSidecar(1).toStdString();

// What another program saves over the sidecar: a rating of its own and a
// label the run knows nothing of.
std::string theirBytes()
{
    // The label goes in as an attribute before the first "/>", inside the description element.
    // With it the bytes differ from both the original and anything the run would write, so a
    // comparison shows whose save won.
    std::string text = XMPPacket::newSidecar(5).toStdString();
    text.insert(text.find("/>"), " xmp:Label=\"Theirs\"");
    return text;
}

std::vector<std::string> namesIn(const std::filesystem::path &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted to be compared with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

const char *stepName(SidecarReplaceStep step)
{
    switch (step) {
    case SidecarReplaceStep::compared: return "compared";
    case SidecarReplaceStep::written: return "written";
    case SidecarReplaceStep::synchronized: return "synchronized";
    case SidecarReplaceStep::replacing: return "replacing";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers
    // that check enum switches can report a new step that lacks a name.
    return "?";
}

// Another program on a thread of its own, which saves the sidecar when asked
// and says when it is done; the write that asked waits for it meanwhile.
class OtherProgram {
public:
    // The two ways differ in what a check can see: inPlace changes the contents of the same file,
    // byRename puts a different file under the name.
    enum class Saving { inPlace, byRename };

    OtherProgram(std::filesystem::path sidecar, Saving saving)
        : m_sidecar(std::move(sidecar)), m_saving(saving), m_thread([this] { run(); })
    {
    }
    // If no save was ever asked for, m_quit is what ends the wait in run, and without it the join
    // would hang.
    ~OtherProgram()
    {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    // Has the sidecar saved, and returns once it is.
    void saveNow()
    {
        // The wait releases the mutex, which lets run take it, save and set m_saved. The flag
        // stays set, so a second call returns at once and the sidecar is saved only once.
        std::unique_lock lock(m_mutex);
        m_asked = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_saved; });
    }

    bool saved()
    {
        std::lock_guard lock(m_mutex);
        return m_saved;
    }

private:
    // Handles a single request and ends. The lock is held during the save, so saved() cannot
    // answer until the save is finished.
    void run()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_asked || m_quit; });
        if (!m_asked)
            return;
        if (m_saving == Saving::inPlace) {
            writeFile(m_sidecar, theirBytes());
        } else {
            // Written beside the sidecar so that the rename stays within one file system. The
            // rename also takes this name away, so it cannot turn up in the folder listing the
            // test checks.
            const std::filesystem::path temporary = m_sidecar.parent_path() / "their-save.tmp";
            writeFile(temporary, theirBytes());
            std::filesystem::rename(temporary, m_sidecar);
        }
        m_saved = true;
        m_changed.notify_all();
    }

    std::filesystem::path m_sidecar;
    Saving m_saving;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_asked = false;
    bool m_saved = false;
    bool m_quit = false;
    // Must stay the last member: members are built in order of declaration, and the thread uses
    // the mutex, the condition variable and the flags as soon as it starts.
    std::thread m_thread;
};

// A file system that cannot exchange two names answers EINVAL.
SidecarReplaceOperations withoutExchange()
{
    SidecarReplaceOperations operations = SidecarReplaceOperations::defaults();
    // Only the exchange is refused; any other rename goes to the kernel with its flags unchanged,
    // so the fallback really moves the file.
    operations.rename = [](int folder, const char *from, const char *to, unsigned flags) {
        if (flags & RENAME_EXCHANGE) {
            errno = EINVAL;
            return -1;
        }
        return ::renameat2(folder, from, folder, to, flags);
    };
    return operations;
}

TEST(XMPSidecarReplace, AnotherProgramsSaveAtEachStepOfTheWriteStandsAndThePhotographIsRefused)
{
    struct Case {
        SidecarReplaceStep step;
        OtherProgram::Saving saving;
        bool exchange;
    };
    // Four steps in two ways of saving give 8 cases with the exchange; without it the last step is
    // left out, which adds 6, for 14 in all.
    std::vector<Case> cases;
    for (const auto step : {SidecarReplaceStep::compared, SidecarReplaceStep::written, SidecarReplaceStep::synchronized,
                            SidecarReplaceStep::replacing}) {
        for (const auto saving : {OtherProgram::Saving::inPlace, OtherProgram::Saving::byRename}) {
            cases.push_back({step, saving, true});
            // Without the exchange nothing can catch a save between the last
            // look and the rename.
            if (step != SidecarReplaceStep::replacing)
                cases.push_back({step, saving, false});
        }
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(stepName(c.step))
                     + (c.saving == OtherProgram::Saving::inPlace ? ", in place" : ", by rename")
                     + (c.exchange ? ", exchange" : ", no exchange"));
        SyncShoot shoot;
        const ImageRecord image = shoot.photo("A.CR2");
        writeFile(shoot.path("A.xmp"), originalSidecar);
        shoot.rate(image, 3);

        // Declared after the shoot, so it is destroyed first and its thread is joined while the
        // shoot still exists.
        OtherProgram other(shoot.path("A.xmp"), c.saving);
        SidecarReplaceOperations operations = c.exchange ? SidecarReplaceOperations::defaults() : withoutExchange();
        // The callback blocks the write until the other save is complete, which puts that save at
        // exactly this step without any sleeping or timing.
        operations.reached = [&](SidecarReplaceStep step) {
            if (step == c.step)
                other.saveNow();
        };
        const XMPSyncResult result = shoot.run({}, ExclusiveFileWriter::Operations::defaults(), operations);

        // Shows that the step was really reached; otherwise there would have been no save to
        // protect.
        ASSERT_TRUE(other.saved());
        EXPECT_EQ(readFile(shoot.path("A.xmp")), theirBytes());
        EXPECT_EQ(result.updated, 0);
        EXPECT_EQ(result.failed, 1);
        ASSERT_EQ(result.logEntries.size(), 1u);
        EXPECT_EQ(result.logEntries[0].action, "failed");
        EXPECT_EQ(result.logEntries[0].message,
                  "Failed to write A.xmp: Refused to overwrite A.xmp because it changed in another app.");
        EXPECT_EQ(shoot.rating(image)->syncStatus, "failed");
        // Nothing of the write is left beside the sidecar; the backup holds
        // what was read.
        EXPECT_EQ(namesIn(shoot.root), (std::vector<std::string>{".Quillmere", "A.CR2", "A.xmp"}));
        // The backup was made from the bytes the run had read, so it holds the original and not
        // the other program's version.
        ASSERT_EQ(shoot.backups().size(), 1u);
        EXPECT_EQ(readFile(shoot.backups()[0]), originalSidecar);
    }
}

TEST(XMPSidecarReplace, FlushesTheNewContentsBeforeTheRenameAndTheFolderAfter)
{
    for (const bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "exchange" : "no exchange");
        SyncShoot shoot;
        writeFile(shoot.path("A.xmp"), originalSidecar);
        auto root = ShootRoot::open(shoot.root);
        ASSERT_TRUE(root);
        const std::string replacement = XMPPacket::newSidecar(4).toStdString();

        std::vector<std::string> calls;
        SidecarReplaceOperations operations = exchange ? SidecarReplaceOperations::defaults() : withoutExchange();
        // Copied out before operations.rename is overwritten. A wrapper that called
        // operations.rename itself would call itself without end.
        const auto rename = operations.rename;
        operations.rename = [&](int folder, const char *from, const char *to, unsigned flags) {
            const int result = rename(folder, from, to, flags);
            calls.push_back(std::string(flags & RENAME_EXCHANGE ? "exchange" : "rename")
                            + (result == 0 ? "" : " refused"));
            return result;
        };
        // Both flushes come through here, and fstat tells the folder from the file. The recorded
        // size shows that the whole replacement had been written by the time it was flushed.
        operations.synchronize = [&](int fd) {
            struct stat st {};
            EXPECT_EQ(::fstat(fd, &st), 0);
            calls.push_back(S_ISDIR(st.st_mode) ? "flush folder" : "flush " + std::to_string(st.st_size) + " bytes");
            return ::fsync(fd);
        };
        ASSERT_TRUE(XMPSyncService::replaceSidecar(*root, shoot.path("A.xmp"),
                                                   QByteArray::fromStdString(originalSidecar),
                                                   QByteArray::fromStdString(replacement), operations));

        const std::string flushed = "flush " + std::to_string(replacement.size()) + " bytes";
        // Flushing the contents first means that a crash cannot leave the sidecar's name on a file
        // whose data never reached the disk; flushing the folder last makes the rename itself
        // durable. Without exchange support the refused attempt is followed by a plain rename,
        // with the same flushes around it.
        const std::vector<std::string> expected = exchange
            ? std::vector<std::string>{flushed, "exchange", "flush folder"}
            : std::vector<std::string>{flushed, "exchange refused", "rename", "flush folder"};
        EXPECT_EQ(calls, expected);
        EXPECT_EQ(readFile(shoot.path("A.xmp")), replacement);
        // An exchange leaves the old sidecar under the temporary name, so the listing also shows
        // that this file was removed.
        EXPECT_EQ(namesIn(shoot.root), (std::vector<std::string>{".Quillmere", "A.xmp"}));
    }
}

TEST(XMPSidecarReplace, ASidecarRemovedOrMadeAFolderBeforeTheExchangeIsNotWritten)
{
    struct Case {
        const char *name;
        std::function<void(const std::filesystem::path &)> change;
        bool existsAfter;
    };
    const std::vector<Case> cases = {
        {"removed", [](const std::filesystem::path &sidecar) { std::filesystem::remove(sidecar); }, false},
        {"made a folder",
         [](const std::filesystem::path &sidecar) {
             // Exchanging a file with a folder is allowed by the kernel, so the call succeeding is
             // not proof that a sidecar was replaced.
             std::filesystem::remove(sidecar);
             std::filesystem::create_directory(sidecar);
         },
         true},
        {"made a link",
         [](const std::filesystem::path &sidecar) {
             // The link leads to the very bytes the replacement expects, so a check that followed
             // it would find nothing changed. The link itself must be noticed.
             writeFile(sidecar.parent_path() / "elsewhere.xmp", originalSidecar);
             std::filesystem::remove(sidecar);
             std::filesystem::create_symlink("elsewhere.xmp", sidecar);
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SyncShoot shoot;
        writeFile(shoot.path("A.xmp"), originalSidecar);
        auto root = ShootRoot::open(shoot.root);
        ASSERT_TRUE(root);
        SidecarReplaceOperations operations = SidecarReplaceOperations::defaults();
        operations.reached = [&](SidecarReplaceStep step) {
            // The last step before the rename, when the earlier comparison has already passed.
            if (step == SidecarReplaceStep::replacing)
                c.change(shoot.path("A.xmp"));
        };
        auto replaced = XMPSyncService::replaceSidecar(*root, shoot.path("A.xmp"),
                                                       QByteArray::fromStdString(originalSidecar), "ours", operations);
        ASSERT_FALSE(replaced);
        EXPECT_EQ(describe(replaced.error()),
                  QStringLiteral("Refused to overwrite A.xmp because it changed in another app."));
        // symlink_status does not follow links, so a link counts as present by itself. "removed"
        // must stay removed: the write may not bring the sidecar back.
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(shoot.path("A.xmp"))), c.existsAfter);
        if (std::filesystem::is_symlink(shoot.path("A.xmp")))
            EXPECT_EQ(readFile(shoot.path("elsewhere.xmp")), originalSidecar);
        // Looks only for temporary names, because the link case adds elsewhere.xmp to the folder.
        for (const std::string &name : namesIn(shoot.root))
            EXPECT_FALSE(XMPSyncService::isTemporaryFileName(name)) << name;
    }
}

std::string temporaryName(bool upperCase = true)
{
    // The prefix has 11 characters and the UUID 36, so ".tmp" starts at position 47; the inserts
    // in the next test rely on that.
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return ".quillmere-" + (upperCase ? uuid.toUpper() : uuid.toLower()).toStdString() + ".tmp";
}

TEST(XMPSyncLeftovers, ARunRemovesOnlyOurPlainTemporaryFilesInTheFoldersItWritesTo)
{
    SyncShoot shoot;
    testing::TempDir outside("quillmere-outside");
    const ImageRecord a = shoot.photo("day1/A.CR2");
    writeFile(shoot.path("day1/A.xmp"), originalSidecar);
    shoot.rate(a, 2);
    // Already synced, so the run has nothing to write in day2 and must leave a matching file there
    // alone.
    shoot.rate(shoot.photo("day2/B.CR2"), 3, "none", "synced");
    // A card folder moved away and linked back: its photograph is pending,
    // but nothing is looked at through the link.
    shoot.rate(shoot.photo("card/C.CR2"), 4);
    std::filesystem::rename(shoot.path("card"), outside / "card");
    std::filesystem::create_directory_symlink(outside / "card", shoot.path("card"));
    writeFile(outside / "target.txt", "outside");
    // Created here because a leftover is planted in it before the run.
    std::filesystem::create_directories(shoot.backupFolder());

    struct Planted {
        std::filesystem::path path;
        enum Kind { file, folder, link } kind;
        bool removed;
    };
    const std::vector<Planted> planted = {
        {shoot.path("day1") / temporaryName(), Planted::file, true},
        {shoot.backupFolder() / temporaryName(), Planted::file, true},
        {shoot.path("day1") / temporaryName(false), Planted::file, false},
        {shoot.path("day1") / (temporaryName() + ".keep"), Planted::file, false},
        {shoot.path("day1") / temporaryName().substr(1), Planted::file, false},
        // Names that only begin like ours and end like ours.
        {shoot.path("day1") / (temporaryName().insert(47, ".old")), Planted::file, false},
        {shoot.path("day1") / (temporaryName().insert(47, "0")), Planted::file, false},
        {shoot.path("day1") / (temporaryName() + ".tmp"), Planted::file, false},
        {shoot.path("day1") / temporaryName(), Planted::folder, false},
        {shoot.path("day1") / temporaryName(), Planted::link, false},
        {shoot.path("day2") / temporaryName(), Planted::file, false},
        {outside / "card" / temporaryName(), Planted::file, false},
    };
    // Planted after the folders are in place and before the run, so whatever is missing afterwards
    // was removed by the run.
    for (const Planted &p : planted) {
        switch (p.kind) {
        case Planted::file: writeFile(p.path, "left over"); break;
        case Planted::folder: std::filesystem::create_directory(p.path); break;
        case Planted::link: std::filesystem::create_symlink(outside / "target.txt", p.path); break;
        }
    }

    const XMPSyncResult result = shoot.run();
    // Only A.CR2 is written: B is not pending, and C lies behind the link.
    EXPECT_EQ(result.updated, 1);
    // Passes when exactly one of the two is true: the path exists or it was to be removed. The
    // link is tested by itself, not by its target.
    for (const Planted &p : planted)
        EXPECT_NE(std::filesystem::exists(std::filesystem::symlink_status(p.path)), p.removed) << p.path;
    EXPECT_EQ(readFile(outside / "target.txt"), "outside");
}

} // namespace
} // namespace quillmere
