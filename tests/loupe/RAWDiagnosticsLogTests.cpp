// The diagnostics log of one RAW inspection attempt on real folders: the
// file it creates below the shoot and nowhere else, the bytes of each line,
// the attempt context, its limits and reserves, and what survives a drive
// that refuses a write.

#include "files/ProjectPaths.h"
#include "fixtures/QtApplication.h"
#include "fixtures/TempDir.h"
#include "loupe/RAWDiagnosticsLogSession.h"

#include <quillmere/BuildInfo.h>
#include <quillmere/rawkit/RAWRenderer.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSysInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Session = RAWDiagnosticSession;

// Runs diagnostic sessions on real folders and compares the report kept in memory, one JSON object
// to a line, with the bytes on disk. A typical test builds a session, starts it on the shoot root,
// sends events, finishes it, then reads the snapshot and the file in the logs folder. The limits
// are reached with events made to measure: sized builds the content, lineBytes measures the
// finished line, lineOf corrects the difference and fillTo stacks such lines. Where a line has to
// be forced, a test calls record itself and holds the session's lock while it does. The folder
// mode hook does not belong to one session, so the test that sets it also clears it.
ImageRecord photograph()
{
    ImageRecord image;
    image.id = "IMAGE-1";
    image.filename = "IMG_0001.dng";
    image.cameraMake = "Canon";
    image.cameraModel = "EOS R5";
    image.fileSize = 12345;
    image.width = 6000;
    image.height = 4000;
    image.orientation = 6;
    return image;
}

// Splits at the line feeds and leaves them out: "a\nb\n" gives "a" and "b", and an empty text
// gives an empty list. A rest without a line feed fails the expectation and is not returned, so a
// half-written line cannot pass for a whole one.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto end = text.find('\n', begin);
        EXPECT_NE(end, std::string::npos) << "every line ends in a line feed";
        if (end == std::string::npos)
            break;
        out.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return out;
}

std::string text(const Session &session)
{
    return session.snapshot().text.toStdString();
}

// A line that is not valid JSON fails the test but does not stop it. The object is then empty, and
// lookups in it give default values.
QJsonObject parsed(const std::string &line)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
    return document.object();
}

QString outcome(const std::string &line)
{
    return parsed(line).value("event").toObject().value("outcome").toString();
}

// Lists what lies below the folder at any depth. The list is sorted because directory iteration
// has no fixed order and the results are compared as whole lists. symlink_status does not follow
// links, so a folder that is itself a link gives an empty list, as does a file or a missing path.
std::vector<fs::path> folderItems(const fs::path &folder)
{
    std::vector<fs::path> items;
    if (fs::is_directory(fs::symlink_status(folder)))
        for (const auto &entry : fs::recursive_directory_iterator(folder))
            items.push_back(entry.path());
    std::sort(items.begin(), items.end());
    return items;
}

// lstat describes a link itself and not its target. The mask strips the file type and keeps the
// permission bits, so the result compares directly with 0600 or 0700.
mode_t modeOf(const fs::path &path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

void send(Session &session, const rawkit::RAWDiagnosticEvent &event)
{
    sendDiagnosticEvent(session, event);
}

// An event of about `bytes` bytes of detail values: four-byte scalars
// (the largest a value can hold, 512 to a value), then "/"s that are
// written as two bytes each, then single bytes.
rawkit::RAWDiagnosticEvent sized(std::size_t bytes, const std::string &stage = "fill")
{
    rawkit::RAWDiagnosticEvent::Details details;
    std::size_t key = 0;
    // At most 32 values of 512 scalars are made, so the content tops out at 32 * 512 * 4 = 65536
    // bytes; a larger request comes back smaller than asked.
    while (bytes > 0 && key < 32) {
        std::string value;
        for (int scalars = 0; scalars < 512 && bytes > 0; ++scalars) {
            // With 7 bytes to go, a four-byte scalar leaves 3, a "/" leaves 1 and an "a" leaves 0.
            // The written value takes 7 bytes although the string holds 6, so any size can be met
            // exactly.
            if (bytes >= 4) {
                value += "\xF0\x9F\x93\xB7";
                bytes -= 4;
            } else if (bytes >= 2) {
                value += '/';
                bytes -= 2;
            } else {
                value += 'a';
                bytes -= 1;
            }
        }
        // Key 3 becomes "k03" and key 12 becomes "k112", so sorting by text keeps the order in
        // which the values were made: "k09" comes before "k110".
        details["k" + std::to_string(key < 10 ? 0 : 1) + std::to_string(key)] = value;
        ++key;
    }
    return rawkit::RAWDiagnosticEvent("test", stage, "info", details);
}

class RAWDiagnosticsLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::coreApplication();
        fs::create_directories(root);
        ASSERT_TRUE(ProjectPaths::prepareWorkingFolder(root));
    }

    fs::path logs() const { return root / ".Quillmere/logs"; }

    TempDir dir{"quillmere-rawlog"};
    fs::path root = dir / "shoot";
};

TEST_F(RAWDiagnosticsLogTest, OneAttemptWritesOnePrivateFileWhoseBytesAreTheInMemoryReport)
{
    // Only the owner's bits are checked before the session starts, as the folder may still be open
    // to others. After the attempt its mode must be exactly 0700.
    ASSERT_EQ(modeOf(logs()) & 0700, 0700);
    Session session(photograph(), 1536, "camera AF or centre");
    // The constructor records nothing; the first line comes from start.
    EXPECT_EQ(session.snapshot().text, QString());
    session.start(root);
    // The slash is there for the escaping check further down: in the file the value reads
    // "day\/IMG_0001.dng".
    send(session, rawkit::RAWDiagnosticEvent("worker", "decode", "info", {{"path", "day/IMG_0001.dng"}}));
    session.finish(std::nullopt);

    const auto files = folderItems(logs());
    ASSERT_EQ(files.size(), 1u);
    const fs::path file = files.front();
    const QString name = QString::fromStdString(file.filename().string());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^raw-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"
                                                  "\\.jsonl$"))
                    .match(name)
                    .hasMatch())
        << name.toStdString();
    EXPECT_EQ(name, QStringLiteral("raw-") + session.idText() + QStringLiteral(".jsonl"));
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_EQ(modeOf(logs()), 0700);
    EXPECT_EQ(session.snapshot().logPath, file);
    EXPECT_FALSE(session.snapshot().warning);

    const std::string report = text(session);
    EXPECT_EQ(testing::readFile(file), report);
    const auto all = lines(report);
    // One line each from start, from the event sent and from finish.
    ASSERT_EQ(all.size(), 3u);
    // Compact, keys sorted at every level.
    EXPECT_TRUE(all[0].starts_with("{\"elapsedSeconds\":")) << all[0];
    // The raw text is searched because parsing would hide the order and the spacing: QJsonObject
    // sorts its keys whatever their order in the text.
    EXPECT_NE(all[0].find(",\"event\":{\"component\":\"app\",\"details\":{\"appBuild\":"), std::string::npos);
    EXPECT_NE(all[0].find("},\"outcome\":\"begin\",\"stage\":\"inspection\",\"version\":1},\"timestamp\":\""),
              std::string::npos);
    EXPECT_NE(all[1].find("\"path\":\"day\\/IMG_0001.dng\""), std::string::npos) << all[1];
    EXPECT_NE(all[2].find(",\"event\":{\"component\":\"app\",\"details\":{},\"outcome\":\"succeeded\",\"stage\":"
                          "\"inspection\",\"version\":1},\"timestamp\":\""),
              std::string::npos)
        << all[2];

    // Elapsed time may stand still between two lines but must not go back. Starting at -1 lets a
    // first line at 0 seconds pass.
    double previous = -1;
    for (const std::string &line : all) {
        const QJsonObject object = parsed(line);
        EXPECT_EQ(object.keys(), (QStringList{"elapsedSeconds", "event", "timestamp"}));
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"))
                        .match(object.value("timestamp").toString())
                        .hasMatch());
        const double elapsed = object.value("elapsedSeconds").toDouble(-1);
        EXPECT_GE(elapsed, previous);
        previous = elapsed;
    }

    const QJsonObject details = parsed(all[0]).value("event").toObject().value("details").toObject();
    const QStringList keyList = details.keys();
    // Copied into a set so that the names below can stand in groups instead of in sorted order. A
    // key added to or removed from the begin line fails the comparison, so this list has to change
    // with it.
    const std::set<QString> keys(keyList.begin(), keyList.end());
    const std::set<QString> expected = {"attemptID",
                                        "filename",
                                        "imageID",
                                        "cameraMakeFromCatalogue",
                                        "cameraModelFromCatalogue",
                                        "catalogueFileBytes",
                                        "catalogueWidth",
                                        "catalogueHeight",
                                        "orientation",
                                        "cropEdge",
                                        "target",
                                        "appEdition",
                                        "appVersion",
                                        "appBuild",
                                        "macOS",
                                        "architecture",
                                        "machineMemoryBytes",
                                        "processorCount",
                                        "decoder",
                                        "recipe",
                                        "reportRevision",
                                        "inputByteLimit",
                                        "pixelLimit",
                                        "edgeLimit",
                                        "librawAllocationLimitMiB",
                                        "cropEdgeLimit",
                                        "cpuLimitSeconds",
                                        "wallLimitSeconds",
                                        "memoryLimitScope"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(details.value("attemptID").toString(), session.idText());
    EXPECT_EQ(details.value("filename").toString(), QStringLiteral("IMG_0001.dng"));
    EXPECT_EQ(details.value("cameraModelFromCatalogue").toString(), QStringLiteral("EOS R5"));
    // The numbers are written as JSON strings. For a JSON number toString would return an empty
    // string and the comparison would fail.
    EXPECT_EQ(details.value("catalogueFileBytes").toString(), QStringLiteral("12345"));
    EXPECT_EQ(details.value("orientation").toString(), QStringLiteral("6"));
    EXPECT_EQ(details.value("cropEdge").toString(), QStringLiteral("1536"));
    EXPECT_EQ(details.value("target").toString(), QStringLiteral("camera AF or centre"));
    EXPECT_EQ(details.value("appEdition").toString(), QString::fromUtf8(buildinfo::applicationIdentifier));
    EXPECT_EQ(details.value("appVersion").toString(), QString::fromUtf8(buildinfo::applicationVersion));
    EXPECT_EQ(details.value("appBuild").toString(), QString::fromUtf8(buildinfo::applicationBuild));
    EXPECT_EQ(details.value("macOS").toString(), QSysInfo::prettyProductName());
    EXPECT_EQ(details.value("decoder").toString().toStdString(), rawkit::RAWRenderer::decoderName());
    EXPECT_TRUE(details.value("decoder").toString().startsWith(QStringLiteral("LibRaw ")));
    EXPECT_EQ(details.value("recipe").toString().toStdString(), rawkit::RAWRenderer::cacheVersion());
    EXPECT_EQ(details.value("reportRevision").toString(), QStringLiteral("raw-diagnostics-v1"));
    EXPECT_EQ(details.value("wallLimitSeconds").toString(), QStringLiteral("60"));
    EXPECT_GT(details.value("machineMemoryBytes").toString().toLongLong(), 0);
    EXPECT_GT(details.value("processorCount").toString().toInt(), 0);
#if defined(__x86_64__)
    EXPECT_EQ(details.value("architecture").toString(), QStringLiteral("x86_64"));
#endif
}

TEST_F(RAWDiagnosticsLogTest, AMissingFactOfTheCatalogueIsUnknownAndTheFileNameKeepsOnlyItsLastComponent)
{
    ImageRecord bare;
    bare.id = "IMAGE-2";
    bare.filename = "day/two/IMG_0002.CR3";
    // The session is not started: the constructor already fills the context, so no folder is
    // involved.
    Session session(bare, 48, "camera AF or centre");
    const auto &context = session.context();
    // The same count as the names expected in the test above: an absent fact is written as
    // "unknown" and its key is not left out.
    EXPECT_EQ(context.size(), 29u);
    for (const char *key : {"cameraMakeFromCatalogue", "cameraModelFromCatalogue", "catalogueFileBytes",
                            "catalogueWidth", "catalogueHeight"})
        EXPECT_EQ(context.at(key), "unknown") << key;
    EXPECT_EQ(context.at("orientation"), "1");
    EXPECT_EQ(context.at("filename"), "IMG_0002.CR3");
    EXPECT_EQ(context.at("cropEdge"), "48");
}

TEST_F(RAWDiagnosticsLogTest, ALogsFolderTheProjectDidNotMakeIsCreatedPrivate)
{
    // fs::remove deletes a folder only when it is empty, as this one is before the first session.
    // start makes up for a missing logs folder, but not for a missing .Quillmere, which is the
    // noWorkingFolder case further down.
    fs::remove(logs());
    Session session(photograph(), 1536, "camera AF or centre");
    session.start(root);
    session.finish(std::nullopt);
    EXPECT_EQ(modeOf(logs()), 0700);
    EXPECT_EQ(folderItems(logs()).size(), 1u);
    EXPECT_FALSE(session.snapshot().warning);
}

// A drive that keeps no modes (FAT, exFAT) refuses to tighten the logs
// folder; the log is written there all the same, and the folder is asked
// once, for 0700.
TEST_F(RAWDiagnosticsLogTest, ALogsFolderWhoseModeTheDriveRefusesToChangeStillTakesTheLog)
{
    // Wider than 0700, so that start has a mode to change.
    fs::permissions(logs(), fs::perms(0755));
    std::vector<unsigned> asked;
    // Answers as a failing system call does, with -1 and errno, and leaves the folder alone, which
    // is why its mode still reads 0755 afterwards.
    RAWDiagnosticsTesting::setFolderModeHook([&](int, unsigned mode) {
        asked.push_back(mode);
        errno = EPERM;
        return -1;
    });
    Session session(photograph(), 1536, "camera AF or centre");
    session.start(root);
    session.finish(std::nullopt);
    // Cleared before the checks, because the ASSERT below can leave the test early and the hook
    // refers to the local vector.
    RAWDiagnosticsTesting::setFolderModeHook({});

    EXPECT_EQ(asked, std::vector<unsigned>{0700});
    EXPECT_EQ(modeOf(logs()), 0755);
    const auto files = folderItems(logs());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(session.snapshot().logPath, files.front());
    EXPECT_FALSE(session.snapshot().warning);
    EXPECT_EQ(testing::readFile(files.front()), text(session));
}

// Each case spoils the way to the logs folder; the attempt goes on in memory.
enum class Spoil { noWorkingFolder, logsIsALink, workingFolderIsALink, rootIsALink, logsIsAFile };

// Google Test calls this to print the parameter of a failing case: logsIsALink comes out as 1.
void PrintTo(Spoil spoil, std::ostream *out)
{
    *out << static_cast<int>(spoil);
}

class RAWDiagnosticsLogCreationTest : public RAWDiagnosticsLogTest, public ::testing::WithParamInterface<Spoil> {};

TEST_P(RAWDiagnosticsLogCreationTest, NothingIsWrittenAndTheCreationWarningIsSet)
{
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    // Differs from root only in the rootIsALink case, where the session is given a link to a root
    // that is otherwise in order.
    fs::path startAt = root;
    switch (GetParam()) {
    case Spoil::noWorkingFolder: fs::remove_all(root / ".Quillmere"); break;
    case Spoil::logsIsALink:
        // The folder has to go first, since a link cannot be made under a name that is taken.
        fs::remove(logs());
        fs::create_directory_symlink(elsewhere, logs());
        break;
    case Spoil::workingFolderIsALink:
        fs::remove_all(root / ".Quillmere");
        // The target gets a real logs folder, so the link is the only thing wrong on the way. A
        // session that followed it would leave a file in elsewhere, and the comparison below would
        // show it.
        fs::create_directories(elsewhere / "logs");
        fs::create_directory_symlink(elsewhere, root / ".Quillmere");
        break;
    case Spoil::rootIsALink:
        fs::create_directory_symlink(root, dir / "link");
        startAt = dir / "link";
        break;
    case Spoil::logsIsAFile:
        fs::remove(logs());
        testing::writeFile(logs(), "not a folder");
        break;
    }
    // Both lists are taken after the folders were spoiled, so a difference can only come from the
    // session.
    const auto rootBefore = folderItems(root);
    const auto elsewhereBefore = folderItems(elsewhere);

    Session session(photograph(), 1536, "camera AF or centre");
    session.start(startAt);
    send(session, rawkit::RAWDiagnosticEvent("app", "source_validation", "begin"));
    session.finish(std::nullopt);

    EXPECT_EQ(folderItems(root), rootBefore);
    EXPECT_EQ(folderItems(elsewhere), elsewhereBefore);
    const Session::Snapshot snapshot = session.snapshot();
    EXPECT_EQ(snapshot.warning, Session::creationWarning);
    EXPECT_FALSE(snapshot.logPath);
    const auto all = lines(snapshot.text.toStdString());
    ASSERT_EQ(all.size(), 3u) << "every line stays in memory";
    EXPECT_EQ(outcome(all[0]), QStringLiteral("begin"));
    EXPECT_EQ(outcome(all[2]), QStringLiteral("succeeded"));
}

INSTANTIATE_TEST_SUITE_P(Spoils, RAWDiagnosticsLogCreationTest,
                         ::testing::Values(Spoil::noWorkingFolder, Spoil::logsIsALink, Spoil::workingFolderIsALink,
                                           Spoil::rootIsALink, Spoil::logsIsAFile));

TEST_F(RAWDiagnosticsLogTest, StartAndFinishEachWorkOnceAndNothingIsRecordedAfterTheFinish)
{
    Session session(photograph(), 1536, "camera AF or centre");
    session.start(root);
    session.start(root);
    session.finish(std::nullopt);
    // Carries an error on purpose: if a second finish were recorded, the last line would read
    // "failed" and not "succeeded".
    session.finish(rawkit::RAWRenderError::invalidOutput());
    send(session, rawkit::RAWDiagnosticEvent("worker", "late", "info"));
    const auto all = lines(text(session));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(outcome(all[0]), QStringLiteral("begin"));
    EXPECT_EQ(outcome(all[1]), QStringLiteral("succeeded"));
    EXPECT_EQ(folderItems(logs()).size(), 1u);
    EXPECT_EQ(testing::readFile(folderItems(logs()).front()), text(session));
}

TEST_F(RAWDiagnosticsLogTest, After128UnforcedLinesEventsAreDroppedWithTheWarningButTheFinishingLineIsWritten)
{
    Session session(photograph(), 1536, "camera AF or centre");
    session.start(root);
    // The begin line is the first of the 128 unforced lines, so steps 0 to 126 fit and the 73
    // steps from 127 on are dropped. The forced finishing line then makes 129.
    for (int i = 0; i < 200; ++i)
        send(session, rawkit::RAWDiagnosticEvent("worker", "progress", "info", {{"step", std::to_string(i)}}));
    EXPECT_EQ(session.snapshot().warning, Session::safetyLimitWarning);
    session.finish(std::nullopt);

    const auto all = lines(text(session));
    ASSERT_EQ(all.size(), 129u);
    EXPECT_EQ(outcome(all[0]), QStringLiteral("begin"));
    EXPECT_NE(all[127].find("\"step\":\"126\""), std::string::npos) << "the 128th unforced line is the last kept";
    EXPECT_EQ(outcome(all[128]), QStringLiteral("succeeded"));
    const fs::path file = folderItems(logs()).front();
    EXPECT_LE(fs::file_size(file), Session::byteCap);
    EXPECT_EQ(testing::readFile(file), text(session));
    // The finishing line gets in but does not take the warning back.
    EXPECT_EQ(session.snapshot().warning, Session::safetyLimitWarning);
}

// The byte size one line of the event takes, measured on a scratch session.
std::size_t lineBytes(const rawkit::RAWDiagnosticEvent &event)
{
    // Never started, so the line is kept in memory alone and no log file is made. The guard has a
    // block of its own, so that the lock is released before the text is read.
    Session scratch(photograph(), 1536, "camera AF or centre");
    {
        std::lock_guard guard(scratch.lock());
        scratch.record(event, true);
    }
    return text(scratch).size();
}

// An event whose line takes about `bytes` bytes (give or take the digits of
// its time).
rawkit::RAWDiagnosticEvent lineOf(std::size_t bytes, const std::string &stage = "fill")
{
    // The line's fixed parts are taken off the wanted size: if an empty event took 150 bytes, a
    // line of 30000 would start from 29850 bytes of content. The subtraction is unsigned, so bytes
    // must not be smaller than the line of an empty event.
    std::size_t content = bytes - lineBytes(sized(0, stage));
    rawkit::RAWDiagnosticEvent event = sized(content, stage);
    // The first guess leaves out the keys, quotes and commas. Content of 29850 bytes is split into
    // 15 values, which add about 139 bytes, and the first round takes those off again. Less
    // content can also mean one key fewer, so the correction is repeated. It is computed with
    // signed numbers because a line can miss in either direction.
    for (int i = 0; i < 3; ++i) {
        const auto measured = static_cast<std::ptrdiff_t>(lineBytes(event));
        content = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(content) + static_cast<std::ptrdiff_t>(bytes)
                                           - measured);
        event = sized(content, stage);
    }
    return event;
}

// Fills the session with unforced lines up to about `target` bytes.
void fillTo(Session &session, std::size_t target)
{
    const rawkit::RAWDiagnosticEvent big = lineOf(30'000);
    // Large lines go in as long as another one still ends 2000 bytes short of the target; the last
    // line makes up the rest. For 250000 with 211000 stored, 241000 is below 248000, so one more
    // goes in; then the loop stops and a line of 9000 closes the gap. The margin keeps that gap
    // well above the size of an empty event's line, which lineOf needs.
    while (text(session).size() + 30'000 < target - 2'000)
        send(session, big);
    send(session, lineOf(target - text(session).size()));
    // The tolerance covers the digits of the elapsed time, whose number differs from line to line.
    EXPECT_NEAR(static_cast<double>(text(session).size()), static_cast<double>(target), 40);
}

TEST_F(RAWDiagnosticsLogTest, OnceTheStoreHoldsTheUnforcedLimitOnlyTheFinishingLineGetsIn)
{
    Session session(photograph(), 1536, "camera AF or centre");
    session.start(root);
    fillTo(session, 250'000);
    const std::size_t stored = text(session).size();
    // The last line of fillTo crosses the limit and still gets in, without a warning. What counts
    // is that the store already holds the limit when the next line arrives.
    ASSERT_GE(stored, Session::unforcedByteLimit);
    // With fewer than 128 lines stored, the refusal below can only come from the bytes and not
    // from the number of lines.
    ASSERT_LT(lines(text(session)).size(), 128u);
    EXPECT_FALSE(session.snapshot().warning);

    send(session, rawkit::RAWDiagnosticEvent("worker", "small", "info"));
    EXPECT_EQ(text(session).size(), stored);
    EXPECT_EQ(session.snapshot().warning, Session::safetyLimitWarning);
    session.finish(rawkit::RAWRenderError::timedOut());
    const auto all = lines(text(session));
    EXPECT_EQ(outcome(all.back()), QStringLiteral("failed"));
    EXPECT_LE(text(session).size(), Session::byteCap);
}

TEST_F(RAWDiagnosticsLogTest, ALargeLineNearTheCapNeverCrowdsOutTheFinishingLine)
{
    Session session(photograph(), 1536, "camera AF or centre");
    session.start(root);
    fillTo(session, 200'000);
    const std::size_t stored = text(session).size();
    // Below this limit a small line would still be accepted, so the line sent next is refused for
    // its own size.
    ASSERT_LT(stored, Session::unforcedByteLimit);
    // A line that would leave less room than the finishing line needs.
    // The line ends about 100 bytes short of the cap; the finishing line
    // needs more.
    send(session, lineOf(Session::byteCap - 100 - stored, "crowding"));
    // The long message makes for a larger finishing line than a plain ending, and the room kept
    // free has to hold it as well.
    session.finish(rawkit::RAWRenderError::decodingFailed(std::string(400, 'x')));

    const auto all = lines(text(session));
    EXPECT_EQ(outcome(all.back()), QStringLiteral("failed"));
    // The stage name marks the refused line; not finding it shows that no part of the line was
    // kept.
    EXPECT_EQ(text(session).find("crowding"), std::string::npos);
    EXPECT_LE(text(session).size(), Session::byteCap);
    EXPECT_EQ(testing::readFile(folderItems(logs()).front()), text(session));
}

TEST_F(RAWDiagnosticsLogTest, ALineBeyondTheCapIsDroppedSilentlyEvenWhenForced)
{
    Session session(photograph(), 1536, "camera AF or centre");
    const rawkit::RAWDiagnosticEvent big = lineOf(60'000);
    std::size_t before = 0;
    // Adds forced lines until one leaves the text unchanged; before then holds the size at which
    // the next line no longer fitted. The guard belongs to the loop body, so the lock is released
    // before the condition reads the text.
    do {
        before = text(session).size();
        std::lock_guard guard(session.lock());
        session.record(big, true);
    } while (text(session).size() > before);
    EXPECT_LE(before, Session::byteCap);
    // The refused line would have ended past the cap, so it was not dropped too early.
    EXPECT_GT(before + lineBytes(big), Session::byteCap);
    EXPECT_FALSE(session.snapshot().warning);
}

TEST_F(RAWDiagnosticsLogTest, AWriteFailureOnTheThirdLineKeepsTwoLinesOnDiskAndEveryLineInMemory)
{
    // Call 1 writes the begin line, call 2 step 0, and call 3 fails on step 1. Steps 2 and 3 and
    // the finishing line never reach the writer, so two lines are on disk while memory holds all
    // six.
    int calls = 0;
    Session session(photograph(), 1536, "camera AF or centre",
                    [&calls](int fd, std::string_view line) -> std::expected<void, PosixError> {
                        if (++calls == 3)
                            return std::unexpected(PosixError::fromErrno(ENOSPC));
                        return Session::defaultLineWriter(fd, line);
                    });
    session.start(root);
    for (int i = 0; i < 4; ++i)
        send(session, rawkit::RAWDiagnosticEvent("worker", "progress", "info", {{"step", std::to_string(i)}}));
    session.finish(std::nullopt);

    EXPECT_EQ(calls, 3) << "nothing is written after the failure";
    const fs::path file = folderItems(logs()).front();
    const auto onDisk = lines(testing::readFile(file));
    const auto inMemory = lines(text(session));
    ASSERT_EQ(onDisk.size(), 2u);
    ASSERT_EQ(inMemory.size(), 6u);
    EXPECT_EQ(onDisk[0], inMemory[0]);
    EXPECT_EQ(onDisk[1], inMemory[1]);
    EXPECT_EQ(session.snapshot().warning, Session::saveWarning);
    EXPECT_EQ(session.snapshot().logPath, file) << "the file is still there to reveal";
}

// One way for an attempt to end and what its last line must hold. No error stands for success. An
// empty domain, code or message means that the key must be absent, not that its value is ignored:
// a cancelled attempt has a code and a domain but no message.
struct Ending {
    const char *name;
    std::optional<RAWFocusDetailError> error;
    const char *outcome;
    std::optional<std::string> domain;
    std::optional<std::string> code;
    std::optional<std::string> message;
};

void PrintTo(const Ending &ending, std::ostream *out)
{
    *out << ending.name;
}

class RAWDiagnosticsLogEndingTest : public RAWDiagnosticsLogTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(RAWDiagnosticsLogEndingTest, TheFinishingLineNamesTheOutcome)
{
    const Ending &ending = GetParam();
    Session session(photograph(), 1536, "camera AF or centre");
    session.start(root);
    session.finish(ending.error);
    const QJsonObject event = parsed(lines(text(session)).back()).value("event").toObject();
    EXPECT_EQ(event.value("component").toString(), QStringLiteral("app"));
    EXPECT_EQ(event.value("stage").toString(), QStringLiteral("inspection"));
    EXPECT_EQ(event.value("outcome").toString(), QString::fromUtf8(ending.outcome));
    const QJsonObject details = event.value("details").toObject();
    // Filled in alphabetical order, because QJsonObject::keys returns sorted names and the two
    // lists are compared in order.
    QStringList keys;
    if (ending.code)
        keys << "errorCode";
    if (ending.domain)
        keys << "errorDomain";
    if (ending.message)
        keys << "message";
    EXPECT_EQ(details.keys(), keys);
    if (ending.domain)
        EXPECT_EQ(details.value("errorDomain").toString().toStdString(), *ending.domain);
    if (ending.code)
        EXPECT_EQ(details.value("errorCode").toString().toStdString(), *ending.code);
    if (ending.message)
        EXPECT_EQ(details.value("message").toString().toStdString(), *ending.message);
}

// Shared by the endings that carry a RAWRenderError; system errors are logged under "POSIX"
// instead.
const std::string renderDomain = "com.quillmere.RAWRenderError";

// The codes come from the enum and from errno constants, so a renumbered enum does not break the
// cases. The name of each ending becomes part of its test's name, so it has to be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Endings, RAWDiagnosticsLogEndingTest,
    ::testing::Values(
        Ending{"success", std::nullopt, "succeeded", {}, {}, {}},
        Ending{"refused", rawkit::RAWRenderError::invalidRequest(), "failed", renderDomain,
               std::to_string(static_cast<int>(rawkit::RAWRenderError::Code::invalidRequest)),
               "This RAW file or focus region cannot be rendered safely."},
        Ending{"invalidImage", rawkit::RAWRenderError::invalidOutput(), "failed", renderDomain,
               std::to_string(static_cast<int>(rawkit::RAWRenderError::Code::invalidOutput)),
               "The RAW decoder returned an invalid image."},
        Ending{"cancelled",
               rawkit::RAWRenderError::cancelled(),
               "cancelled",
               renderDomain,
               std::to_string(static_cast<int>(rawkit::RAWRenderError::Code::cancelled)),
               {}},
        Ending{"systemError", PosixError::fromErrno(ENOENT, "/x"), "failed", "POSIX", std::to_string(ENOENT), {}},
        // Told as gone on screen; logged by what the system answered.
        Ending{"originalGone",
               OriginalGoneError{PosixError::fromErrno(ENOTDIR, "/x/y.dng"), "y.dng"},
               "failed",
               "POSIX",
               std::to_string(ENOTDIR),
               {}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace quillmere
