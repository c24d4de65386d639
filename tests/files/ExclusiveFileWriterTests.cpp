/*
 * Checks a writer that creates a new file and refuses to replace one that is there. It prepares a
 * temporary file and publishes it by an exclusive rename, by a hard link if rename is unsupported,
 * and failing that by writing the target directly. Tests steer it down a route by swapping the
 * system calls in Operations for ones that fail with a chosen errno. Then they look at the error,
 * the contents and the names left in the folder: success leaves no temporary file, while a direct
 * write that breaks off keeps one as a recovery copy.
 */
#include "files/ExclusiveFileWriter.h"

#include "fixtures/TempDir.h"
#include "platform/ErrorVariant.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace quillmere;
using quillmere::testing::readFile;
using quillmere::testing::TempDir;
using quillmere::testing::writeFile;

namespace {

// The names in a folder besides the ones a test expects; temporary files
// left behind show up here.
std::vector<std::string> namesIn(const fs::path &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().native());
    // Directory order is unspecified, so the names are sorted to let tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> temporaryNamesIn(const fs::path &folder)
{
    std::vector<std::string> names;
    for (const auto &name : namesIn(folder))
        if (name.starts_with(".quillmere-") && name.ends_with(".tmp"))
            names.push_back(name);
    return names;
}

// Serves for either rename or link, as both take the same three arguments, and reports failure the
// way system calls do: errno set, -1 returned. The code is captured by value, so the result
// outlives this call.
auto failing(int code)
{
    return [code](int, const char *, const char *) {
        errno = code;
        return -1;
    };
}

// Both codes mean unsupported to the writer, so each attempt to publish the temporary file is
// passed over and only direct creation is left. Writing and syncing stay real until a test
// replaces them.
ExclusiveFileWriter::Operations directRoute()
{
    auto ops = ExclusiveFileWriter::Operations::defaults();
    ops.renameExclusive = failing(ENOTSUP);
    ops.link = failing(EPERM);
    return ops;
}

// An error of another kind fails the test here and yields 0, which matches none of the codes
// callers expect, so nothing dereferences a null pointer.
int posixCode(const ExclusiveFileWriter::Error &error)
{
    const auto *posix = std::get_if<PosixError>(&error);
    EXPECT_TRUE(posix) << errorMessage(error).toStdString();
    return posix ? posix->code : 0;
}

// The i / 65536 term makes each block of 65536 bytes differ from the one before. Without it bytes
// 0 and 65536 would both be 0; with it the second is 1, so a block written twice or out of order
// is noticed.
QByteArray patterned(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 65536) & 0xff);
    return bytes;
}

} // namespace

TEST(ExclusiveFileWriterTest, PublishesByExclusiveRename)
{
    TempDir tmp;
    const fs::path target = tmp / "IMG_0001.xmp";
    int linkCalls = 0;
    auto ops = ExclusiveFileWriter::Operations::defaults();
    ops.link = [&](int, const char *, const char *) { return ++linkCalls, -1; };
    ASSERT_TRUE(ExclusiveFileWriter::create("<x:xmpmeta/>", target, ops));
    EXPECT_EQ(readFile(target), "<x:xmpmeta/>");
    EXPECT_EQ(linkCalls, 0);
    EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"IMG_0001.xmp"});
}

TEST(ExclusiveFileWriterTest, ExistingTargetIsNeverReplaced)
{
    struct Route {
        const char *name;
        ExclusiveFileWriter::Operations ops;
    };
    auto linkRoute = ExclusiveFileWriter::Operations::defaults();
    linkRoute.renameExclusive = failing(EINVAL);
    for (const auto &route : {Route{"rename", ExclusiveFileWriter::Operations::defaults()}, Route{"link", linkRoute},
                              Route{"direct", directRoute()}}) {
        TempDir tmp;
        const fs::path target = tmp / "existing.xmp";
        writeFile(target, "theirs");
        auto result = ExclusiveFileWriter::create("ours", target, route.ops);
        ASSERT_FALSE(result) << route.name;
        EXPECT_EQ(posixCode(result.error()), EEXIST) << route.name;
        EXPECT_EQ(readFile(target), "theirs") << route.name;
        EXPECT_TRUE(temporaryNamesIn(tmp.path()).empty()) << route.name;
    }
}

TEST(ExclusiveFileWriterTest, DanglingLinkAtTheTargetIsNotWrittenThrough)
{
    TempDir tmp;
    const fs::path target = tmp / "sidecar.xmp";
    // fs::exists follows links and would call this target free, so such a test is not enough for
    // the writer. Opening through the link would create elsewhere.xmp, which is what the last
    // check rules out.
    fs::create_symlink(tmp / "elsewhere.xmp", target);
    for (const auto &ops : {ExclusiveFileWriter::Operations::defaults(), directRoute()}) {
        auto result = ExclusiveFileWriter::create("ours", target, ops);
        ASSERT_FALSE(result);
        EXPECT_EQ(posixCode(result.error()), EEXIST);
        EXPECT_FALSE(fs::exists(tmp / "elsewhere.xmp"));
    }
}

TEST(ExclusiveFileWriterTest, UnsupportedRenameFallsBackToAHardLink)
{
    for (int code : {ENOTSUP, EOPNOTSUPP, ENOSYS, EINVAL}) {
        TempDir tmp;
        const fs::path target = tmp / "ratings.json";
        auto ops = ExclusiveFileWriter::Operations::defaults();
        ops.renameExclusive = failing(code);
        int linkCalls = 0;
        // The real call is copied out first; a lambda that used ops.link would end up calling
        // itself.
        auto systemLink = ops.link;
        ops.link = [&](int folder, const char *source, const char *destination) {
            ++linkCalls;
            return systemLink(folder, source, destination);
        };
        ASSERT_TRUE(ExclusiveFileWriter::create("{}", target, ops)) << code;
        EXPECT_EQ(linkCalls, 1);
        EXPECT_EQ(readFile(target), "{}");
        // A hard link gives the file a second name, so the count is 2 until the temporary one is
        // removed.
        EXPECT_EQ(fs::hard_link_count(target), 1u) << "the temporary name was removed";
        EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"ratings.json"});
    }
}

TEST(ExclusiveFileWriterTest, UnsupportedLinkFallsBackToDirectCreation)
{
    for (int code : {EPERM, ENOTSUP, EOPNOTSUPP, ENOSYS}) {
        TempDir tmp;
        const fs::path target = tmp / "ratings.json";
        auto ops = directRoute();
        ops.link = failing(code);
        int writes = 0;
        int syncs = 0;
        ops.write = [&](int fd, const void *bytes, size_t count) { return ++writes, ::write(fd, bytes, count); };
        ops.synchronize = [&](int fd) { return ++syncs, ::fsync(fd); };
        ASSERT_TRUE(ExclusiveFileWriter::create("direct", target, ops)) << code;
        // A write may be split into several, so only the minimum is fixed, whereas the sync must
        // happen exactly once.
        EXPECT_GE(writes, 1);
        EXPECT_EQ(syncs, 1);
        EXPECT_EQ(readFile(target), "direct");
        EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"ratings.json"});
    }
}

TEST(ExclusiveFileWriterTest, OtherFailuresAreReturnedAndLeaveNothingBehind)
{
    // A linkCode of 0 leaves the real link in place, which must not be reached because the rename
    // error is final. {EINVAL, EMLINK, EMLINK} goes one step further: EINVAL moves on to the link,
    // whose own error is returned. A code the writer does not know, 9999, comes back as EIO.
    struct Case {
        int renameCode;
        int linkCode;
        int expected;
    } cases[] = {
        {EXDEV, 0, EXDEV},         {EACCES, 0, EACCES},      {9999, 0, EIO},
        {ENOTSUP, EACCES, EACCES}, {EINVAL, EMLINK, EMLINK}, {ENOTSUP, 9999, EIO},
    };
    for (const auto &c : cases) {
        TempDir tmp;
        const fs::path target = tmp / "x.xmp";
        auto ops = ExclusiveFileWriter::Operations::defaults();
        ops.renameExclusive = failing(c.renameCode);
        if (c.linkCode)
            ops.link = failing(c.linkCode);
        auto result = ExclusiveFileWriter::create("x", target, ops);
        ASSERT_FALSE(result);
        EXPECT_EQ(posixCode(result.error()), c.expected) << c.renameCode << "/" << c.linkCode;
        EXPECT_TRUE(namesIn(tmp.path()).empty());
    }
}

TEST(ExclusiveFileWriterTest, DirectWriteThatStopsLeavesTargetAndCompleteRecoveryCopy)
{
    TempDir tmp;
    const fs::path target = tmp / "IMG_0002.xmp";
    const QByteArray contents = patterned(5000);
    auto ops = directRoute();
    int calls = 0;
    // Writes up to 100 bytes, then reports no progress. A result of 0 sets no errno, so the writer
    // has to supply EIO itself rather than loop for ever.
    ops.write = [&](int fd, const void *bytes, size_t count) -> ssize_t {
        if (++calls == 1)
            return ::write(fd, bytes, std::min<size_t>(count, 100));
        return 0;
    };
    auto result = ExclusiveFileWriter::create(contents, target, ops);
    ASSERT_FALSE(result);
    const auto *incomplete = std::get_if<ExclusiveFileWriter::IncompleteCreation>(&result.error());
    ASSERT_TRUE(incomplete) << errorMessage(result.error()).toStdString();
    EXPECT_EQ(incomplete->target, target);
    EXPECT_EQ(incomplete->recovery.parent_path(), tmp.path());
    EXPECT_EQ(readFile(target).size(), 100u) << "the target stays, incomplete";
    // The recovery copy is whole although ops.write stopped early, so it was not written through
    // that function.
    EXPECT_EQ(QByteArray::fromStdString(readFile(incomplete->recovery)), contents);

    const std::string recoveryName = incomplete->recovery.filename().native();
    EXPECT_EQ(recoveryName.size(), std::string(".quillmere-").size() + 36 + 4);
    EXPECT_EQ(QString::fromStdString(recoveryName.substr(11, 36)).toUpper().toStdString(), recoveryName.substr(11, 36));
    EXPECT_EQ(errorMessage(result.error()).toStdString(),
              "Could not finish creating IMG_0002.xmp: Input/output error (EIO): " + target.native()
                  + ". The target may be incomplete and has been left untouched. A complete recovery copy is at "
                  + incomplete->recovery.native() + ". Ratings remain pending; inspect the files before retrying.");
}

TEST(ExclusiveFileWriterTest, DirectWriteFailuresAndRetries)
{
    struct Case {
        const char *name;
        std::function<ssize_t(int, const void *, size_t)> write;
        std::function<int(int)> synchronize;
        bool succeeds;
    };
    // Makes the first call fail with EINTR and passes later ones on. Storing the lambda in
    // std::function and copying ops copies it, so the flag is shared through a pointer; a separate
    // flag in each copy would fire again. A wrapper is spent after its one interruption.
    auto interruptedOnce = [](auto call) {
        auto first = std::make_shared<bool>(true);
        return [first, call](auto... args) -> decltype(call(args...)) {
            if (std::exchange(*first, false)) {
                errno = EINTR;
                return -1;
            }
            return call(args...);
        };
    };
    auto systemWrite = [](int fd, const void *b, size_t n) { return ::write(fd, b, n); };
    auto systemSync = [](int fd) { return ::fsync(fd); };
    const Case cases[] = {
        {"write interrupted once", interruptedOnce(systemWrite), systemSync, true},
        {"sync interrupted once", systemWrite, interruptedOnce(systemSync), true},
        {"sync fails", systemWrite,
         [](int) {
             errno = EIO;
             return -1;
         },
         false},
        {"write fails",
         [](int, const void *, size_t) -> ssize_t {
             errno = ENOSPC;
             return -1;
         },
         systemSync, false},
        {"write claims too much", [](int fd, const void *b, size_t n) -> ssize_t { return ::write(fd, b, n) + 1; },
         systemSync, false},
        // Verification reads the file back: bytes other than the contents are a stale file.
        {"write changes a byte",
         [](int fd, const void *b, size_t n) -> ssize_t {
             std::string changed(static_cast<const char *>(b), n);
             // Turns the c of contents into b and keeps the length, so neither the write result
             // nor the size gives it away.
             changed[0] ^= 1;
             return ::write(fd, changed.data(), n);
         },
         systemSync, false},
    };
    for (const auto &c : cases) {
        TempDir tmp;
        const fs::path target = tmp / "t.xmp";
        auto ops = directRoute();
        ops.write = c.write;
        ops.synchronize = c.synchronize;
        auto result = ExclusiveFileWriter::create("contents", target, ops);
        EXPECT_EQ(result.has_value(), c.succeeds) << c.name;
        if (c.succeeds) {
            EXPECT_EQ(readFile(target), "contents") << c.name;
            EXPECT_TRUE(temporaryNamesIn(tmp.path()).empty()) << c.name;
        } else {
            const auto *incomplete = std::get_if<ExclusiveFileWriter::IncompleteCreation>(&result.error());
            ASSERT_TRUE(incomplete) << c.name;
            EXPECT_EQ(readFile(incomplete->recovery), "contents") << c.name;
            EXPECT_TRUE(fs::exists(target)) << c.name;
        }
    }
    TempDir tmp;
    auto ops = directRoute();
    // Index 5 is the case that changes a byte, and the check below looks for its error name. A row
    // added before it shifts the index.
    ops.write = cases[5].write;
    auto stale = ExclusiveFileWriter::create("contents", tmp / "t.xmp", ops);
    ASSERT_FALSE(stale);
    EXPECT_NE(errorMessage(stale.error()).indexOf("ESTALE"), -1) << errorMessage(stale.error()).toStdString();
}

TEST(ExclusiveFileWriterTest, EmptyAndPieceBoundaryContentsByEveryRoute)
{
    auto linkRoute = ExclusiveFileWriter::Operations::defaults();
    linkRoute.renameExclusive = failing(ENOTSUP);
    for (const auto &ops : {ExclusiveFileWriter::Operations::defaults(), linkRoute, directRoute()}) {
        // The sizes lie just below, on and just above 65536, and 200000 is three such pieces plus
        // 3392 bytes. Size 0 must still create a file, even though there is nothing to write.
        for (qsizetype size : {0, 1, 65535, 65536, 65537, 200000}) {
            TempDir tmp;
            const fs::path target = tmp / "f";
            const QByteArray contents = patterned(size);
            ASSERT_TRUE(ExclusiveFileWriter::create(contents, target, ops)) << size;
            EXPECT_EQ(QByteArray::fromStdString(readFile(target)), contents);
            EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"f"});
        }
    }
}

TEST(ExclusiveFileWriterTest, MissingOrLinkedFolderCreatesNothing)
{
    TempDir tmp;
    auto missing = ExclusiveFileWriter::create("x", tmp / "no-folder" / "f", ExclusiveFileWriter::Operations{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(posixCode(missing.error()), ENOENT);
    EXPECT_FALSE(fs::exists(tmp / "no-folder"));

    fs::create_directories(tmp / "real");
    fs::create_directory_symlink(tmp / "real", tmp / "linked");
    auto linked = ExclusiveFileWriter::create("x", tmp / "linked" / "f");
    ASSERT_FALSE(linked);
    const int code = posixCode(linked.error());
    // Opening a symbolic link as a folder without following it may report either code, depending
    // on the system.
    EXPECT_TRUE(code == ELOOP || code == ENOTDIR) << code;
    EXPECT_TRUE(fs::is_empty(tmp / "real"));
}

TEST(ExclusiveFileWriterTest, ConcurrentCreatorsHaveExactlyOneWinner)
{
    TempDir tmp;
    const fs::path target = tmp / "race.xmp";
    std::atomic<int> winners = 0;
    std::atomic<int> losers = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // i is captured by value because the loop goes on changing it, while target and the
        // counters are shared and outlive the threads, which are joined below.
        threads.emplace_back([&, i] {
            auto result = ExclusiveFileWriter::create(QByteArray::number(i), target);
            if (result)
                ++winners;
            else if (posixCode(result.error()) == EEXIST)
                ++losers;
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(winners, 1);
    // A thread that failed for another reason is counted nowhere, so 1 and 7 together also prove
    // that each loser got EEXIST.
    EXPECT_EQ(losers, 7);
    EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"race.xmp"});
}
