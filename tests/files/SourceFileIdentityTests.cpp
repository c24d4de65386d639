/*
 * Tests how a photograph's identity is read from disk and compared with stored values.
 * readSourceIdentity takes a path and a root folder, or an opened ShootRoot and a path, and gives
 * back size, modification time and a short fingerprint, or an error held in a variant. Helpers
 * build predictable bytes, compute expected fingerprints with Qt and unwrap results. The reading
 * tests use real files in temporary folders, and two of them change the file or swap its folder
 * along the way. Shorter tests cover relative paths and the extension sets.
 */
#include "catalogue/OriginalJPEGSource.h"
#include "imaging/RAWExtensions.h"

#include "files/ShootRoot.h"
#include "files/SourceFileIdentity.h"

#include "fixtures/TempDir.h"
#include "platform/ErrorVariant.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace quillmere;
using namespace std::chrono_literals;
using quillmere::testing::TempDir;
using quillmere::testing::writeFile;

namespace {

// The i / 251 term keeps the pattern from repeating every 256 bytes: index 0 gives 0, but index
// 256 gives 1792 + 1, which is 1 after the mask. A sample taken a few bytes off therefore hashes
// differently, which a constant fill would hide.
std::string patterned(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

std::string sha256Prefix(const std::string &bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
        .toHex()
        .left(32)
        .toStdString();
}

// A failed read is reported with its message, but the test goes on with a default identity,
// because a gtest ASSERT cannot stand in a function that returns a value. Later comparisons may
// then fail too; the first failure names the cause.
SourceFileIdentity identityOf(const fs::path &file, const fs::path &root)
{
    auto identity = readSourceIdentity(file, root);
    EXPECT_TRUE(identity) << (identity ? "" : errorMessage(identity.error()).toStdString());
    return identity.value_or(SourceFileIdentity{});
}

// If the variant holds another error type, the test fails here with that error's message. The
// value-initialised code returned then has no meaning of its own.
FileReadError::Code readErrorCode(const SourceIdentityError &error)
{
    const auto *read = std::get_if<FileReadError>(&error);
    EXPECT_TRUE(read) << errorMessage(error).toStdString();
    return read ? read->code : FileReadError::Code{};
}

} // namespace

// The digests are written out, not computed with sha256Prefix, so a change to the hashed text
// fails here even if the helper is changed along with it.
TEST(SourceFileIdentityTest, FingerprintExamples)
{
    TempDir tmp;
    const fs::path root = tmp.path();
    writeFile(root / "empty.jpg", "");
    writeFile(root / "ten.ARW", "0123456789");

    EXPECT_EQ(identityOf(root / "empty.jpg", root).hashShort.toStdString(), "3d3bc3d06f185da393e78bc15e715efd");
    const auto ten = identityOf(root / "ten.ARW", root);
    EXPECT_EQ(ten.size, 10);
    EXPECT_EQ(ten.hashShort.toStdString(), "d3a4ed2ecbc793c7e8ffbed9d6ca8815");
}

TEST(SourceFileIdentityTest, SamplesAreTakenAtStartMiddleAndEnd)
{
    TempDir tmp;
    const fs::path root = tmp.path();
    // The first three sizes sit around the 65,536 bytes of one sample. 196,608 is three samples
    // exactly: they start at 0, 98,304 - 32,768 = 65,536 and 131,072 and cover the file without
    // overlap. 1,000,003 is odd and leaves gaps, with samples at 0, 467,233 and 934,467.
    for (std::size_t size :
         {std::size_t(65535), std::size_t(65536), std::size_t(65537), std::size_t(196608), std::size_t(1000003)}) {
        const std::string bytes = patterned(size);
        writeFile(root / "f.NEF", bytes);
        std::string expected = std::to_string(size) + "|" + bytes.substr(0, 65536);
        // Up to 65,536 bytes the first sample holds the whole file and is hashed once. The
        // condition also keeps the unsigned offsets from wrapping: for 65,535 the middle would be
        // 32,767 - 32,768.
        if (size > 65536) {
            expected += bytes.substr(size / 2 - 32768, 65536);
            expected += bytes.substr(size - 65536, 65536);
        }
        EXPECT_EQ(identityOf(root / "f.NEF", root).hashShort.toStdString(), sha256Prefix(expected)) << size;
    }
    // 65,537 bytes: samples at offsets 0, 0 and 1.
    const std::string bytes = patterned(65537);
    writeFile(root / "g.NEF", bytes);
    EXPECT_EQ(identityOf(root / "g.NEF", root).hashShort.toStdString(),
              sha256Prefix("65537|" + bytes.substr(0, 65536) + bytes.substr(0, 65536) + bytes.substr(1, 65536)));
}

// Both files hold only zeros, so their samples are identical; the fingerprints differ only through
// the size text hashed ahead of them.
TEST(SourceFileIdentityTest, SizeLeadsTheFingerprint)
{
    TempDir tmp;
    writeFile(tmp / "a.dng", std::string(300000, '\0'));
    writeFile(tmp / "b.dng", std::string(300001, '\0'));
    EXPECT_NE(identityOf(tmp / "a.dng", tmp.path()).hashShort, identityOf(tmp / "b.dng", tmp.path()).hashShort);
}

TEST(SourceFileIdentityTest, ModificationTimeKeepsNanoseconds)
{
    TempDir tmp;
    const fs::path file = tmp / "x.CR3";
    writeFile(file, "raw");
    // utimensat takes the access time first, left alone by UTIME_OMIT, then the modification time.
    // A conversion that kept only microseconds would lose the last 789 ns.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const auto identity = identityOf(file, tmp.path());
    EXPECT_EQ(identity.modifiedAt, FileTime(1700000000s + 123456789ns));
    EXPECT_EQ(identity, identityOf(file, tmp.path()));
}

TEST(SourceFileIdentityTest, OnlyRegularFilesInsideTheRootAreRead)
{
    TempDir tmp;
    const fs::path root = tmp / "shoot";
    fs::create_directories(root / "folder.ARW");
    writeFile(tmp / "outside.ARW", "raw");
    writeFile(root / "real" / "x.ARW", "raw");
    // Both links lead to a regular file inside the root, so the refusal further down is due to the
    // link itself, not to where it points.
    fs::create_symlink(root / "real" / "x.ARW", root / "link.ARW");
    fs::create_directory_symlink(root / "real", root / "linked-folder");
    // Opening a pipe for reading blocks until a writer comes, unless O_NONBLOCK is set. Code that
    // opened it in blocking mode would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo((root / "pipe.ARW").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (root / "s.ARW").native();
    // Strictly less leaves room for the zero byte that strcpy adds to the fixed-size sun_path.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    for (const auto &name : {"folder.ARW", "pipe.ARW", "s.ARW"}) {
        auto result = readSourceIdentity(root / name, root);
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(readErrorCode(result.error()), FileReadError::Code::fileReadInvalidFileName) << name;
    }
    ::close(sock);

    auto outside = readSourceIdentity(tmp / "outside.ARW", root);
    ASSERT_FALSE(outside);
    ASSERT_TRUE(std::holds_alternative<ProjectServiceError>(outside.error()));
    EXPECT_EQ(std::get<ProjectServiceError>(outside.error()).code, ProjectServiceError::Code::pathOutsideProject);

    for (const auto &candidate : {root / "link.ARW", root / "linked-folder" / "x.ARW"}) {
        auto linked = readSourceIdentity(candidate, root);
        ASSERT_FALSE(linked) << candidate;
        ASSERT_TRUE(std::holds_alternative<ProjectServiceError>(linked.error()));
        EXPECT_EQ(std::get<ProjectServiceError>(linked.error()).code, ProjectServiceError::Code::unsafeStoragePath);
    }

    auto missing = readSourceIdentity(root / "missing.ARW", root);
    ASSERT_FALSE(missing);
    ASSERT_TRUE(std::holds_alternative<PosixError>(missing.error()));
    EXPECT_EQ(std::get<PosixError>(missing.error()).code, ENOENT);

    // Root may read a file of mode 0, so EACCES can be expected only for other users.
    if (::geteuid() != 0) {
        writeFile(root / "locked.ARW", "raw");
        ::chmod((root / "locked.ARW").c_str(), 0);
        auto locked = readSourceIdentity(root / "locked.ARW", root);
        ASSERT_FALSE(locked);
        ASSERT_TRUE(std::holds_alternative<PosixError>(locked.error()));
        EXPECT_EQ(std::get<PosixError>(locked.error()).code, EACCES);
    }
}

// readSourceIdentity runs its third argument in the middle of its work, which turns a race into a
// repeatable step. The file is larger than one sample, and each case gets its own folder because
// some leave .new or .moved files behind.
TEST(SourceFileIdentityTest, ChangesWhileSamplingAreCaught)
{
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> change;
        int expectedKind; // 0 read error unknown, 1 path refusal, 2 system error
    } cases[] = {
        {"grows", [](const fs::path &f) { std::ofstream(f, std::ios::app) << "more"; }, 0},
        {"touched",
         [](const fs::path &f) {
             const struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 1}};
             ::utimensat(AT_FDCWD, f.c_str(), times, 0);
         },
         0},
        {"replaced by a folder",
         [](const fs::path &f) {
             fs::remove(f);
             fs::create_directory(f);
         },
         0},
        {"replaced by another file of the same size and time",
         [](const fs::path &f) {
             struct stat st {};
             ::stat(f.c_str(), &st);
             // The replacement gets the same size and modification time and is then renamed over
             // the file, so the path is at no moment missing. Comparing size and time alone would
             // not notice it.
             writeFile(f.native() + ".new", std::string(static_cast<size_t>(st.st_size), 'z'));
             const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
             ::utimensat(AT_FDCWD, (f.native() + ".new").c_str(), times, 0);
             fs::rename(f.native() + ".new", f);
         },
         0},
        {"replaced by a link",
         [](const fs::path &f) {
             // The link leads to the very same file, with inode, size and modification time
             // unchanged. Following it would show no difference, so the path itself has to be
             // checked for links.
             fs::rename(f, f.native() + ".moved");
             fs::create_symlink(f.native() + ".moved", f);
         },
         1},
        {"removed", [](const fs::path &f) { fs::remove(f); }, 2},
    };
    for (const auto &c : cases) {
        TempDir tmp;
        const fs::path file = tmp / "IMG_0001.ARW";
        writeFile(file, patterned(100000));
        auto result = readSourceIdentity(file, tmp.path(), [&] { c.change(file); });
        ASSERT_FALSE(result) << c.name;
        switch (c.expectedKind) {
        case 0: EXPECT_EQ(readErrorCode(result.error()), FileReadError::Code::fileReadUnknown) << c.name; break;
        case 1:
            ASSERT_TRUE(std::holds_alternative<ProjectServiceError>(result.error())) << c.name;
            EXPECT_EQ(std::get<ProjectServiceError>(result.error()).code, ProjectServiceError::Code::unsafeStoragePath);
            break;
        case 2:
            // ENOENT has to come from looking up the path after the callback, since a descriptor
            // already open would go on reading a removed file.
            ASSERT_TRUE(std::holds_alternative<PosixError>(result.error())) << c.name;
            EXPECT_EQ(std::get<PosixError>(result.error()).code, ENOENT);
            break;
        }
    }
}

// A stored value that is absent sets no condition. Stored size 0 counts as unknown and also
// switches off the date check, so a date 10 s away still matches on the fingerprint. A record with
// nothing stored matches too, so a match does not prove that something was compared.
TEST(SourceFileIdentityTest, MatchingAgainstStoredValues)
{
    const FileTime now(1700000000s + 500000000ns);
    const SourceFileIdentity identity{1234, now, "0123456789abcdef0123456789abcdef"};
    struct Record {
        std::optional<qint64> fileSize;
        std::optional<FileTime> modifiedAt;
        std::optional<QString> hashShort;
    };
    struct Case {
        const char *name;
        Record record;
        bool matches;
    } cases[] = {
        {"all equal", {1234, now, identity.hashShort}, true},
        {"date off by 0.0005 s", {1234, now + 500us, std::nullopt}, true},
        {"date off by exactly 0.001 s", {1234, now - 1ms, std::nullopt}, true},
        {"date off by 0.002 s", {1234, now + 2ms, std::nullopt}, false},
        {"size differs", {1235, now, identity.hashShort}, false},
        {"stored size 0 ignores the date", {0, now + 10s, identity.hashShort}, true},
        {"stored size 0 still compares the fingerprint", {0, now, "ffffffffffffffffffffffffffffffff"}, false},
        {"empty stored fingerprint is not compared", {1234, now, QString()}, true},
        {"fingerprint differs", {1234, now, "ffffffffffffffffffffffffffffffff"}, false},
        {"nothing stored", {std::nullopt, std::nullopt, std::nullopt}, true},
    };
    // The date tolerance includes its limit: 500 us later and exactly 1 ms earlier match, 2 ms
    // later does not.
    for (const auto &c : cases)
        EXPECT_EQ(identity.matches(c.record), c.matches) << c.name;

    // Catalogue times are kept to the millisecond.
    EXPECT_TRUE(identity.matches(1234, std::optional<QDateTime>(dateTimeFromFileTime(now)), std::nullopt));
    EXPECT_FALSE(identity.matches(1234, std::optional<QDateTime>(dateTimeFromFileTime(now).addMSecs(2)), std::nullopt));
}

// A path not below the root comes back unchanged, without an error, and the root itself gives an
// empty text. Whole components are compared, case included: /Shoots/Day2 is not inside /Shoots/Day
// although the text begins alike.
TEST(RootRelativePathTest, MapsPathsBelowTheRootOnly)
{
    const std::tuple<QString, QString, QString> cases[] = {
        {"/Shoots/Day/a/b/x.ARW", "/Shoots/Day/", "a/b/x.ARW"},
        {"/Shoots/Day/a/b/x.ARW", "/Shoots/Day", "a/b/x.ARW"},
        {"/Shoots/Day", "/Shoots/Day/", ""},
        {"/Shoots/Day", "/Shoots/Day", ""},
        {"/Shoots/Day2/x.ARW", "/Shoots/Day", "/Shoots/Day2/x.ARW"},
        {"/shoots/day/x.ARW", "/Shoots/Day", "/shoots/day/x.ARW"},
        {"/x.ARW", "/", "x.ARW"},
    };
    for (const auto &[path, root, expected] : cases) {
        EXPECT_EQ(rootRelativePath(path, root), expected) << path.toStdString() << " in " << root.toStdString();
        EXPECT_EQ(rootRelativePath(path.toStdString(), root.toStdString()), expected.toStdString());
    }
}

// Lookups do not fold case: arw is found and ARW is not, so an extension must be in lower case
// before it is looked up. The fixed counts make an added or dropped extension fail here.
TEST(FileScannerExtensionsTest, RawAndJpegSets)
{
    EXPECT_EQ(supportedRAWExtensions().size(), 22);
    EXPECT_EQ(supportedJPEGExtensions().size(), 2);
    for (const auto &ext : {"arw", "cr3", "dng", "3fr", "k25", "crw"})
        EXPECT_TRUE(supportedRAWExtensions().contains(ext)) << ext;
    EXPECT_FALSE(supportedRAWExtensions().contains("ARW"));
    EXPECT_FALSE(supportedRAWExtensions().contains("jpg"));
    EXPECT_TRUE(supportedJPEGExtensions().contains("jpeg"));
}

namespace quillmere {
namespace {

// Read through the held root, the identity is the file's in the folder that
// was opened, even once the shoot's path leads to another folder with a
// file of the same name; a link on the way is refused.
TEST(SourceFileIdentityTest, ThroughTheHeldRootTheShootsOwnFileIsRead)
{
    testing::TempDir dir;
    const std::filesystem::path shoot = dir / "shoot";
    testing::writeFile(shoot / "sub" / "a.jpg", "inside");
    testing::writeFile(dir / "decoy" / "sub" / "a.jpg", "a decoy of another size");
    auto root = ShootRoot::open(shoot);
    ASSERT_TRUE(root.has_value());
    const auto before = readSourceIdentity(*root, shoot / "sub" / "a.jpg");
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->size, 6);

    std::filesystem::create_directory_symlink(dir / "decoy", dir / "swap");
    // RENAME_EXCHANGE swaps two existing names in one step. Afterwards shoot is the link to the
    // decoy, and swap names the real folder that root still holds.
    ASSERT_EQ(::renameat2(AT_FDCWD, shoot.c_str(), AT_FDCWD, (dir / "swap").c_str(), RENAME_EXCHANGE), 0);
    const auto relative = readSourceIdentity(*root, "sub/a.jpg");
    ASSERT_TRUE(relative.has_value());
    EXPECT_EQ(relative->size, 6);
    EXPECT_EQ(relative->hashShort, before->hashShort);
    // By path, the same call now reads the decoy: what the held root is for.
    const auto byPath = readSourceIdentity(shoot / "sub" / "a.jpg", shoot);
    ASSERT_TRUE(byPath.has_value());
    EXPECT_EQ(byPath->size, 23);

    // Since the exchange, swap is the real folder, so this link lies inside the held root. Its
    // target does contain a.jpg, which rules out a missing file as the reason for the refusal.
    std::filesystem::create_directory_symlink(dir / "decoy" / "sub", dir / "swap" / "linked");
    EXPECT_FALSE(readSourceIdentity(*root, "linked/a.jpg").has_value());
}

} // namespace
} // namespace quillmere
