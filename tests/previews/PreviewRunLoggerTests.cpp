/*
 * Covers the diagnostics log a preview run writes beneath the shoot folder, one JSON object to a
 * line. A PreviewRunLogger is created from an opened ShootRoot and a run ID, makes a new file
 * named after both time and ID, and appends a line for each write(). The tests read the file back,
 * check its text and its parsed objects, and try the ways creation must fail: a taken name or a
 * link in the path. Two more cover a folder swapped after opening and several threads writing at
 * once.
 */
#include "previews/PreviewRunLogger.h"

#include "fixtures/TempDir.h"
#include "platform/ErrorVariant.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <fcntl.h>
#include <stdio.h>

#include <thread>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

// value() throws if the folder cannot be opened, which fails the test at that point.
ShootRoot openRoot(const TempDir &dir)
{
    return ShootRoot::open(dir.path()).value();
}

// Parses the log line by line. A line that is not valid JSON fails the test but is still counted,
// so torn or mixed lines show up as parse errors. The newline at the end of the file leaves an
// empty last piece, which is skipped.
std::vector<QJsonObject> lines(const std::filesystem::path &file)
{
    std::vector<QJsonObject> out;
    const QByteArray all = QByteArray::fromStdString(readFile(file));
    for (const QByteArray &line : all.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        out.push_back(doc.object());
    }
    return out;
}

} // namespace

TEST(PreviewRunLogger, CreatesANamedFileAndWritesCompactLines)
{
    TempDir root;
    // A fixed ID makes the file name predictable: its first eight digits, in upper case, stand at
    // the end of the name, after the UTC time with dashes in place of colons.
    const QUuid id = QUuid::fromString(QStringLiteral("1f0a9c3b-0000-4000-8000-000000000001"));
    auto logger = PreviewRunLogger::create(openRoot(root), id);
    ASSERT_TRUE(logger) << errorMessage(logger.error()).toStdString();
    const auto file = (*logger)->path();
    EXPECT_EQ(file.parent_path(), root / ".Quillmere" / "logs");
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^preview-\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\dZ-1F0A9C3B\\.jsonl$"))
            .match(QString::fromStdString(file.filename().string()))
            .hasMatch())
        << file.filename();

    ImageRecord image;
    image.id = "img";
    image.relativePath = "day 1/sub/IMG_1.CR3";
    image.filename = "IMG_1.CR3";
    (*logger)->write(
        "run_started", nullptr,
        {.fullEdge = 3840, .compareEdge = 1920, .nativeEdge = 0, .message = "quality=88; native_enabled=false"});
    (*logger)->write("image_completed", &image, {.sourceKind = "raw", .fullResult = "ready", .elapsedSeconds = 0.25});

    // The raw text is checked before parsing, because a parser would hide escaped slashes and
    // spaces after colons. The missing null shows that unset fields are left out of a line.
    const std::string raw = readFile(file);
    EXPECT_NE(raw.find("day 1\\/sub\\/IMG_1.CR3"), std::string::npos) << "slashes are escaped";
    EXPECT_EQ(raw.find(": "), std::string::npos) << "compact";
    EXPECT_EQ(raw.find("null"), std::string::npos);
    const auto parsed = lines(file);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0]["event"].toString(), "run_started");
    EXPECT_EQ(parsed[0]["operationID"].toString(), "1F0A9C3B-0000-4000-8000-000000000001");
    EXPECT_EQ(parsed[0]["nativeEdge"].toInt(), 0);
    // Without an image the line carries no image fields at all.
    EXPECT_FALSE(parsed[0].contains("imageID"));
    EXPECT_FALSE(parsed[0].contains("relativePath"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"))
                    .match(parsed[0]["timestamp"].toString())
                    .hasMatch());
    EXPECT_EQ(parsed[1]["relativePath"].toString(), "day 1/sub/IMG_1.CR3");
    EXPECT_EQ(parsed[1]["imageID"].toString(), "img");
    EXPECT_DOUBLE_EQ(parsed[1]["elapsedSeconds"].toDouble(), 0.25);
    EXPECT_FALSE(parsed[1].contains("width"));
}

TEST(PreviewRunLogger, TwoRunsInOneSecondGetTwoFiles)
{
    TempDir root;
    // The time in the name counts whole seconds, so for two runs this close together it is the ID
    // that keeps the names apart.
    auto a = PreviewRunLogger::create(openRoot(root), QUuid::createUuid());
    auto b = PreviewRunLogger::create(openRoot(root), QUuid::createUuid());
    ASSERT_TRUE(a && b);
    EXPECT_NE((*a)->path(), (*b)->path());
}

TEST(PreviewRunLogger, AnExistingFileIsNeverOpened)
{
    TempDir root;
    const QUuid id = QUuid::createUuid();
    std::filesystem::create_directories(root / ".Quillmere" / "logs");
    // Occupy the name of this second and the next one.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Names are taken for three seconds, offsets 0 to 2, so that creation still meets a taken name
    // if the clock moves on after now was read.
    for (int s = 0; s < 3; ++s)
        writeFile(root / ".Quillmere" / "logs" / PreviewRunLogger::fileName(now.addSecs(s), id).toStdString(), "keep");
    auto logger = PreviewRunLogger::create(openRoot(root), id);
    ASSERT_FALSE(logger);
    // A taken name and a linked folder give different error types; the next test expects
    // ProjectServiceError for the link.
    ASSERT_TRUE(std::holds_alternative<PreviewRunLoggerError>(logger.error()));
    EXPECT_TRUE(errorMessage(logger.error()).startsWith("Could not create the preview diagnostics log at "));
    EXPECT_TRUE(errorMessage(logger.error()).endsWith(".jsonl."));
    EXPECT_EQ(readFile(root / ".Quillmere" / "logs" / PreviewRunLogger::fileName(now, id).toStdString()), "keep");
}

TEST(PreviewRunLogger, LinkedLogsFolderIsRefused)
{
    TempDir root;
    TempDir outside;
    std::filesystem::create_directories(root / ".Quillmere");
    std::filesystem::create_directory_symlink(outside.path(), root / ".Quillmere" / "logs");
    auto logger = PreviewRunLogger::create(openRoot(root), QUuid::createUuid());
    ASSERT_FALSE(logger);
    EXPECT_TRUE(std::holds_alternative<ProjectServiceError>(logger.error()));
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));

    TempDir root2;
    // The same refusal one level up: here the .Quillmere folder is itself the link.
    std::filesystem::create_directory_symlink(outside.path(), root2 / ".Quillmere");
    EXPECT_FALSE(PreviewRunLogger::create(openRoot(root2), QUuid::createUuid()));
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

// The shoot folder exchanged for a link to another folder once the run holds
// it: the log goes into the folder that was opened, wherever it now is.
TEST(PreviewRunLogger, RootExchangedForALinkLogsInTheOpenedFolder)
{
    TempDir dir;
    const auto shoot = dir / "shoot";
    const auto decoy = dir / "decoy";
    std::filesystem::create_directories(shoot);
    std::filesystem::create_directories(decoy / ".Quillmere" / "logs");
    const ShootRoot root = ShootRoot::open(shoot).value();
    std::filesystem::create_directory_symlink(decoy, dir / "swap");
    // RENAME_EXCHANGE swaps the two names in one step. Afterwards the name shoot is the link to
    // the decoy and the name swap is the real folder, while root still holds the real one open. A
    // logger that looked the path up again would write into the decoy.
    ASSERT_EQ(::renameat2(AT_FDCWD, shoot.c_str(), AT_FDCWD, (dir / "swap").c_str(), RENAME_EXCHANGE), 0);

    auto logger = PreviewRunLogger::create(root, QUuid::createUuid());
    ASSERT_TRUE(logger) << errorMessage(logger.error()).toStdString();
    (*logger)->write("run_started");
    EXPECT_TRUE(std::filesystem::is_empty(decoy / ".Quillmere" / "logs"));
    // The opened folder now sits at the link's old name.
    const auto made = dir / "swap" / ".Quillmere" / "logs" / (*logger)->path().filename();
    EXPECT_EQ(lines(made).size(), 1u);
}

TEST(PreviewRunLogger, ConcurrentWritersNeverInterleave)
{
    TempDir root;
    auto logger = PreviewRunLogger::create(openRoot(root), QUuid::createUuid());
    ASSERT_TRUE(logger);
    std::vector<std::thread> writers;
    // Four threads write 50 lines each, and each message is 200 copies of the thread's own letter.
    // Mixed writes would break the JSON or the count of 4 × 50 = 200.
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                (*logger)->write("raw_preview_stage", nullptr,
                                 {.sourceKind = "libraw", .message = QString(200, QChar('a' + t))});
        });
    }
    // All writers must have ended before the file is read, or lines could still be on their way.
    for (auto &w : writers)
        w.join();
    EXPECT_EQ(lines((*logger)->path()).size(), 200u);
}
