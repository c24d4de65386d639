/*
 * Checks the digests that name things in the catalogue and the preview file names built from them.
 * A preview name joins the short hash of project and key, an underscore, the cleaned stem of the
 * source name and ".jpg". The hashes are compared with known values and with Qt's own SHA-256, the
 * cleaning rules with worked names. The last two tests use real folders, because a preview path is
 * refused or accepted by where its folder lies and how it is reached.
 */
#include "catalogue/Digest.h"
#include "platform/Sha256.h"

#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <filesystem>

namespace fs = std::filesystem;
using namespace quillmere;
using quillmere::testing::TempDir;

TEST(DigestTest, KnownDigestsInLowerCaseHex)
{
    EXPECT_EQ(digestHex(QCryptographicHash::hash("abc", QCryptographicHash::Sha256)).toStdString(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The short form is the first 32 of the 64 hex digits; empty input is hashed like any other.
    EXPECT_EQ(shortHash(QByteArray()).toStdString(), "e3b0c44298fc1c149afbf4c8996fb924");
    EXPECT_EQ(pairHash("p", "a/b.ARW").toStdString(),
              "f1af7d8a015c3cf15715fa712554401831851087a64c3d5acd34c24ede1baa01");
    EXPECT_EQ(shortPairHash("p", "a/b.ARW").toStdString(), "f1af7d8a015c3cf15715fa7125544018");
}

TEST(DigestTest, ShortHashIsTheStartOfTheSHA256OfEveryLength)
{
    // Lengths around the hash's 64-byte blocks and the fingerprint's samples.
    for (const qsizetype length : {0, 1, 55, 56, 63, 64, 65, 1000, 65536, 196608 + 7}) {
        QByteArray data(length, Qt::Uninitialized);
        // Fills every byte with a repeatable pattern, so the uninitialised memory is never hashed.
        // For i = 9: 279 + 1 = 280, and the low byte is 24.
        for (qsizetype i = 0; i < length; ++i)
            data[i] = static_cast<char>((i * 31 + i / 7) & 0xff);
        const QString expected =
            QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().left(32));
        EXPECT_EQ(shortHash(data), expected) << length;
    }
}

// Both ways of hashing, libcrypto's and Qt's fallback, give the same digest
// in pieces as at once, empty pieces included.
TEST(DigestTest, HashingInPiecesEqualsHashingAtOnce)
{
    // One object serves both ways in turn, so begin must also start afresh after an earlier
    // finish.
    Sha256 pieces;
    for (bool withQt : {false, true}) {
        pieces.begin(withQt);
        pieces.add(QByteArrayView("p|"));
        pieces.add(QByteArrayView());
        pieces.add(QByteArrayView("a/b.ARW"));
        const auto digest = pieces.finish();
        ASSERT_TRUE(digest.has_value()) << withQt;
        // The pieces spell "p|a/b.ARW", which shows that pairHash joins its two parts with a bar.
        EXPECT_EQ(digestHex(*digest), pairHash("p", "a/b.ARW")) << withQt;
        EXPECT_EQ(*digest, QCryptographicHash::hash("p|a/b.ARW", QCryptographicHash::Sha256)) << withQt;
    }
}

TEST(DigestTest, PairHashIsNotNormalised)
{
    // Precomposed and decomposed "é" are different identifiers, as on disk.
    EXPECT_NE(pairHash("p", QString::fromUtf8("caf\xc3\xa9.jpg")),
              pairHash("p", QString::fromUtf8("cafe\xcc\x81.jpg")));
}

TEST(DigestTest, SafeFileNameCharacters)
{
    for (char32_t kept : {U'a', U'Z', U'7', U'-', U'.', U'_'})
        EXPECT_EQ(safeFileNameCharacter(kept), QString::fromUcs4(&kept, 1));
    // Each scalar becomes exactly one underscore, even the last, which takes two UTF-16 units in a
    // QString.
    for (char32_t replaced : {U'/', U' ', U'`', U'é', U'★', U'\0', U'\U0001F4F7'})
        EXPECT_EQ(safeFileNameCharacter(replaced), QStringLiteral("_"));
}

TEST(DigestTest, SanitizedSourceNames)
{
    // The folder and the last extension go, then leading dots, then each character outside the
    // kept set becomes "_". "day/IMG 0001 (2).CR3" becomes "IMG 0001 (2)" and then "IMG_0001__2_".
    // "....jpg" has nothing left and falls back to "image", while dots inside a name stay.
    const std::pair<std::string, std::string> cases[] = {
        {"a/.hidden.jpg", "hidden"},   {"....jpg", "image"},           {"day/IMG 0001 (2).CR3", "IMG_0001__2_"},
        {"x.tar.gz", "x.tar"},         {"noextension", "noextension"}, {"cafe\xcc\x81.NEF", "cafe_"},
        {"\xf0\x9f\x93\xb7.jpg", "_"}, {"..a.b..c.jpg", "a.b..c"},
    };
    for (const auto &[source, expected] : cases)
        EXPECT_EQ(sanitizedFileStem(source).toStdString(), expected) << source;

    // 120 characters are cut to 96: all 90 of "a" and the first 6 of "b".
    const std::string longName = std::string(90, 'a') + std::string(30, 'b');
    EXPECT_EQ(sanitizedFileStem(longName + ".ARW").toStdString(), std::string(90, 'a') + std::string(6, 'b'));
    // Scalars are counted, not bytes: 100 "é" keep 96 scalars, each one "_".
    std::string accented;
    for (int i = 0; i < 100; ++i)
        accented += "\xc3\xa9";
    EXPECT_EQ(sanitizedFileStem(accented + ".jpg").toStdString(), std::string(96, '_'));
}

TEST(DigestTest, PreviewFileNamesInsideTheProject)
{
    TempDir tmp;
    const fs::path root = tmp / "shoot";
    const fs::path folder = root / ".Quillmere" / "previews" / "full";
    fs::create_directories(folder);

    auto previewPath = previewFilePath(folder, root, "project", "a/IMG 1.ARW", "a/IMG 1.ARW");
    ASSERT_TRUE(previewPath);
    EXPECT_EQ(previewPath->parent_path(), folder);
    const QString name = QString::fromStdString(previewPath->filename().native());
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}_[0-9A-Za-z._-]{1,96}\\.jpg$").match(name).hasMatch())
        << name.toStdString();
    EXPECT_EQ(name, shortPairHash("project", "a/IMG 1.ARW") + "_IMG_1.jpg");

    // Same source name but another key: the readable part is equal, so the hash prefix alone keeps
    // the two files apart.
    auto otherKey = previewFilePath(folder, root, "project", "b/IMG 1.ARW", "a/IMG 1.ARW");
    ASSERT_TRUE(otherKey);
    EXPECT_NE(*otherKey, *previewPath);
}

TEST(DigestTest, PreviewFileOutsideOrThroughALinkIsRefused)
{
    TempDir tmp;
    const fs::path root = tmp / "shoot";
    fs::create_directories(root / "real");
    fs::create_directories(tmp / "outside");
    fs::create_directory_symlink(root / "real", root / "linked");

    auto outside = previewFilePath(tmp / "outside", root, "p", "x", "x.ARW");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().code, ProjectServiceError::Code::pathOutsideProject);

    // The link leads to a folder inside the project and is still refused, with a code other than
    // that for a folder outside. The error names the link and not its target.
    auto linked = previewFilePath(root / "linked", root, "p", "x", "x.ARW");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().code, ProjectServiceError::Code::unsafeStoragePath);
    EXPECT_EQ(linked.error().path, root / "linked");
}
