/*
 * Checks that the bundled LibRaw notices and source archive are found, named and verified as the
 * build configured them. Tests of the public functions use the resources in the build tree; tests
 * of the detail functions pass their own folder, archive path and digest, so that broken inputs
 * can be made in a temporary directory. Errors fall into three codes: missing for a resource that
 * isn't offered, fileSystem for a failed read, and invalid for an archive that is refused.
 */
#include "RAWDistributionInternal.h"
#include "RAWKitBuildConfig.h"
#include "quillmere/rawkit/RAWDistributionResources.h"
#include "quillmere/rawkit/RAWRenderer.h"

#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <fcntl.h>
#include <unistd.h>

using namespace quillmere::rawkit;
using quillmere::testing::readFile;
using quillmere::testing::TempDir;
using quillmere::testing::writeFile;
namespace fs = std::filesystem;
using Code = RAWDistributionResources::ResourceError::Code;

namespace {

// Qt returns the 32 raw digest bytes, and detail::sha256Hex turns them into text, so expected
// digests have the form readVerifiedArchive compares. The explicit size lets zero bytes be hashed
// too.
std::string sha256Of(const std::string &bytes)
{
    const QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())), QCryptographicHash::Sha256);
    return detail::sha256Hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(digest.data()),
                                                           static_cast<std::size_t>(digest.size())));
}

} // namespace

TEST(RAWDistributionResources, TheLibraryFindsItsResourcesInTheBuildTree)
{
    const auto notices = RAWRenderer::noticesPath();
    ASSERT_TRUE(notices.has_value());
    // Both sides are made canonical so that symbolic links or relative parts in either path can't
    // cause a false mismatch.
    EXPECT_EQ(fs::canonical(*notices), fs::canonical(fs::path(QUILLMERE_RAWKIT_RESOURCE_DIR) / "ThirdParty"));
    EXPECT_EQ(RAWDistributionResources::documentNames(),
              (std::vector<std::string>{"README.txt", "COPYRIGHT", "LICENSE.CDDL", "COMPONENT-NOTICES.txt"}));
    for (const std::string &name : RAWDistributionResources::documentNames()) {
        const auto text = RAWDistributionResources::document(name);
        ASSERT_TRUE(text.has_value()) << name << ": " << text.error().message();
        EXPECT_GT(text->size(), 100u) << name;
    }
    // Dereferencing without a check relies on the loop above, which has already asserted that each
    // listed document can be read.
    EXPECT_NE(RAWDistributionResources::document("LICENSE.CDDL")->find("COMMON DEVELOPMENT AND DISTRIBUTION LICENSE"),
              std::string::npos);
    EXPECT_NE(RAWDistributionResources::document("COPYRIGHT")->find("LibRaw"), std::string::npos);
    EXPECT_NE(RAWDistributionResources::document("README.txt")->find(RAWDistributionResources::version()),
              std::string::npos);
}

TEST(RAWDistributionResources, VersionAndNamesFollowTheLinkedDecoder)
{
    const std::string &version = RAWDistributionResources::version();
    EXPECT_EQ(version, buildconfig::librawVersion);
    EXPECT_EQ(RAWRenderer::decoderName(), std::string("LibRaw ") + buildconfig::librawVersionText);
    // The cache version contains the decoder version, so a different LibRaw version gives a
    // different string.
    EXPECT_EQ(RAWRenderer::cacheVersion(), "libraw-" + version + "-focus-v1-srgb-ahd");
    const std::string &url = RAWDistributionResources::sourceDownloadURL();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(url.rfind("https://", 0), 0u);
    EXPECT_TRUE(url.ends_with("/data/LibRaw-" + version + ".tar.gz")) << url;
}

TEST(RAWDistributionResources, DocumentNamesAreExact)
{
    TempDir dir;
    writeFile(dir / "COPYRIGHT", "text");
    writeFile(dir / "copyright", "text");
    writeFile(dir / "other.txt", "text");
    EXPECT_EQ(detail::documentIn(dir.path(), "COPYRIGHT").value(), "text");
    // The first two names exist on disk, so their refusal comes from the exact name list and not
    // from an absent file. The third shows that a path leading to a listed name isn't accepted as
    // that name.
    for (const char *name : {"copyright", "other.txt", "../COPYRIGHT", ""}) {
        const auto result = detail::documentIn(dir.path(), name);
        ASSERT_FALSE(result.has_value()) << name;
        EXPECT_EQ(result.error().code, Code::missing) << name;
        EXPECT_EQ(result.error().message(),
                  "The bundled LibRaw distribution resources are missing. Please reinstall Quillmere.");
    }
    // Without a resource folder even a listed name is reported as missing.
    EXPECT_EQ(detail::documentIn(std::nullopt, "COPYRIGHT").error().code, Code::missing);
    // A listed document that is not there, or is not UTF-8, is the file system's error.
    EXPECT_EQ(detail::documentIn(dir.path(), "README.txt").error().code, Code::fileSystem);
    EXPECT_EQ(detail::documentIn(dir.path(), "README.txt").error().posixCode, ENOENT);
    writeFile(dir / "LICENSE.CDDL", "bad \xFF byte");
    EXPECT_EQ(detail::documentIn(dir.path(), "LICENSE.CDDL").error().code, Code::fileSystem);
}

TEST(RAWDistributionResources, ArchiveIsHandedOutOnlyWhenItMatchesItsDigest)
{
    TempDir dir;
    const std::string body(1000, 'a');
    const fs::path archive = dir / "LibRaw.tar.gz";
    writeFile(archive, body);
    const auto good = detail::readVerifiedArchive(archive, sha256Of(body));
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(std::string(good->begin(), good->end()), body);

    std::string changed = body;
    // The length stays 1000, so a size check can't notice the change and the digest has to.
    changed[500] = 'b';
    writeFile(archive, changed);
    const auto bad = detail::readVerifiedArchive(archive, sha256Of(body));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code, Code::invalid);
    EXPECT_EQ(bad.error().message(),
              "The LibRaw source archive does not match this build\u2019s pinned checksum. Export was stopped.");

    writeFile(archive, "");
    // The digest passed here is the right one for no bytes, so the refusal comes from the file
    // being empty.
    EXPECT_EQ(detail::readVerifiedArchive(archive, sha256Of("")).error().code, Code::invalid) << "empty";

    // The file has to go first so that a folder can take the same path.
    fs::remove(archive);
    fs::create_directory(archive);
    EXPECT_EQ(detail::readVerifiedArchive(archive, sha256Of(body)).error().code, Code::invalid) << "folder";

    const fs::path link = dir / "link.tar.gz";
    // The link leads to bytes that match the digest, so it is refused for being a link and not for
    // its content.
    writeFile(dir / "real.tar.gz", body);
    fs::create_symlink(dir / "real.tar.gz", link);
    EXPECT_EQ(detail::readVerifiedArchive(link, sha256Of(body)).error().code, Code::invalid) << "symbolic link";

    // An absent archive is a file system error carrying its errno, kept apart from one that is
    // there but refused.
    const auto absent = detail::readVerifiedArchive(dir / "none.tar.gz", sha256Of(body));
    EXPECT_EQ(absent.error().code, Code::fileSystem);
    EXPECT_EQ(absent.error().posixCode, ENOENT);
}

TEST(RAWDistributionResources, ArchiveSizeLimitIs16MiB)
{
    TempDir dir;
    const fs::path archive = dir / "big.tar.gz";
    // The limit is inclusive: exactly 16777216 bytes are still accepted.
    const std::string exact(16 * 1024 * 1024, 'z');
    writeFile(archive, exact);
    EXPECT_TRUE(detail::readVerifiedArchive(archive, sha256Of(exact)).has_value());
    // One byte more is refused even though its digest is the expected one,
    // so the size check comes before any reading.
    const std::string over = exact + "z";
    writeFile(archive, over);
    const auto result = detail::readVerifiedArchive(archive, sha256Of(over));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, Code::invalid);
}

TEST(RAWDistributionResources, Sha256HexKeepsLeadingZeros)
{
    // The remaining 27 bytes are zero-initialised, giving 32 bytes and 64 hex digits. Without
    // padding, 0x00, 0x01 and 0x0a would each shrink to one digit.
    const std::uint8_t digest[32] = {0x00, 0x01, 0x0a, 0xff, 0x10};
    const std::string hex = detail::sha256Hex(digest);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.substr(0, 10), "00010aff10");
    // The well-known SHA-256 test value for "abc" checks the helper that the other tests take
    // their expected digests from.
    EXPECT_EQ(sha256Of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RAWDistributionResources, BundledArchiveVerifiesOrIsReportedMissing)
{
    const auto bytes = RAWDistributionResources::verifiedSourceArchive();
    if (RAWDistributionResources::sourceSHA256().empty()) {
        // This build could not fetch the archive.
        ASSERT_FALSE(bytes.has_value());
        EXPECT_EQ(bytes.error().code, Code::missing);
        EXPECT_FALSE(RAWDistributionResources::sourceArchivePath().has_value());
        // The skip returns from the test, so the checks below run only when the build has an
        // archive.
        GTEST_SKIP() << "no source archive in this build";
    }
    EXPECT_EQ(RAWDistributionResources::sourceSHA256().size(), 64u);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    const auto archive = RAWDistributionResources::sourceArchivePath();
    ASSERT_TRUE(archive.has_value());
    EXPECT_EQ(archive->filename(), "LibRaw-" + RAWDistributionResources::version() + ".tar.gz");
    // The archive lies beside the notices folder, not inside it.
    EXPECT_EQ(archive->parent_path(), RAWRenderer::noticesPath()->parent_path());
    EXPECT_EQ(bytes->size(), fs::file_size(*archive));
    // A gzip stream starts with the bytes 1f 8b.
    EXPECT_EQ((*bytes)[0], 0x1f) << "gzip";
    EXPECT_EQ((*bytes)[1], 0x8b) << "gzip";

    // A copy with one changed byte is refused against the pinned digest.
    TempDir dir;
    std::string copy(bytes->begin(), bytes->end());
    // Flipping one bit always changes the byte, whatever its value, and keeps the length. The
    // change is made to a copy, so the bundled archive stays intact.
    copy[copy.size() / 2] ^= 0x01;
    writeFile(dir / "changed.tar.gz", copy);
    EXPECT_EQ(
        detail::readVerifiedArchive(dir / "changed.tar.gz", RAWDistributionResources::sourceSHA256()).error().code,
        Code::invalid);
}
