// The handoff channel in a temporary Application Support folder: what the
// first send creates, which stored transfers a send refuses to replace, a
// second sender holding the lock from another process, status reads that
// create nothing, and the receipts the plug-in leaves.

#include "handoff/HandoffTestSupport.h"
#include "handoff/RatingsHandoff.h"
#include "handoff/RatingsTransfer.h"
#include "platform/ErrorVariant.h"
#include "platform/Sha256.h"

#include <QProcess>
#include <QStandardPaths>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;
namespace fs = std::filesystem;
using RatingsTransfer::Document;

// A valid document of three photographs; nothing on disk is needed to send it.
Document documentFor(const std::string &projectID, const std::string &rootPath, double createdAt)
{
    Document document;
    // A fresh ID on each call, so two documents with the same project, folder and time are still
    // different exports.
    document.exportID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    document.projectID = projectID;
    document.rootPath = rootPath;
    document.createdAt = createdAt;
    // The order of the paths matters to later tests: they change entries by index and expect the
    // path of that entry in the message, such as entry 1 for Ceremony/DSC_0002.ARW. The first
    // field is the hash of project and path, and the fingerprint has 32 characters; a stored one
    // of 31 is refused further down.
    for (const char *relative : {"Ceremony/DSC_0001.ARW", "Ceremony/DSC_0002.ARW", "DSC_0100.ARW"})
        document.entries.push_back(
            {pairHash(QString::fromStdString(projectID), QString::fromLatin1(relative)).toStdString(), relative, 3,
             24'000'000, 771'000'000.25, std::string(32, 'c')});
    return document;
}

// Every test has its own temporary folder, so the first send in it starts from nothing. The
// helpers take the channel's place from RatingsHandoff itself and so follow its naming; the one
// test that spells the path out is FirstSendCreatesThePrivateChannel.
class HandoffChannelTest : public ::testing::Test {
protected:
    void SetUp() override { widgetApplication(); }

    // Hands back the refusal as well as the success, for tests that look at the error. The encoded
    // bytes are taken without a check, so the document must be one that can be encoded. The token
    // is not cancelled.
    std::expected<RatingsHandoff::Snapshot, RatingsHandoff::Error> send(const Document &document)
    {
        CancelToken cancel;
        return RatingsHandoff::sendToChannel(support(), document, *RatingsTransfer::encode(document), cancel);
    }
    // For sends that are a test's groundwork: a failure is reported with its message and an empty
    // snapshot is returned. It uses EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    RatingsHandoff::Snapshot sendOrFail(const Document &document)
    {
        auto sent = send(document);
        EXPECT_TRUE(sent.has_value()) << (sent ? "" : errorMessage(sent.error()).toStdString());
        return sent ? *sent : RatingsHandoff::Snapshot{};
    }
    // The same for a status read, for the fixture's own project and folder.
    RatingsHandoff::Status statusOrFail()
    {
        auto read = RatingsHandoff::status(projectID, rootPath, support());
        EXPECT_TRUE(read.has_value()) << (read ? "" : errorMessage(read.error()).toStdString());
        return read ? *read : RatingsHandoff::Status{};
    }

    // These three compute names and create nothing, so they can be called before the first send.
    fs::path support() const { return dir / "Application Support"; }
    fs::path channel() const { return RatingsHandoff::channelDirectory(support(), channelID()); }
    std::string channelID() const { return RatingsHandoff::channelID(projectID, rootPath); }

    TempDir dir{"quillmere-channel"};
    std::string projectID = "6F0E3C1A-2B4D-4E5F-8A9B-0C1D2E3F4A5B";
    // Together with the project ID this decides the channel. The folder does not have to exist,
    // since the channel ID is made from the text.
    std::string rootPath = "/media/photographer/CARD_A/2025-06-14 Wedding";
};

TEST_F(HandoffChannelTest, FirstSendCreatesThePrivateChannel)
{
    const auto snapshot = sendOrFail(documentFor(projectID, rootPath, 800'000'000));
    // A SHA-256 digest has 32 bytes, which makes 64 hexadecimal digits.
    EXPECT_EQ(channelID().size(), 64u);
    EXPECT_EQ(snapshot.directory, support() / "Quillmere" / "Lightroom Handoff" / "v1" / channelID());
    // Each folder that the send makes is checked on its way down, not just the last, so no level
    // is open to other users.
    for (const fs::path &folder :
         {support() / "Quillmere", support() / "Quillmere" / "Lightroom Handoff",
          support() / "Quillmere" / "Lightroom Handoff" / "v1", channel(), channel() / "receipts"})
        EXPECT_EQ(modeOf(folder), 0700u) << folder;
    EXPECT_EQ(modeOf(channel() / ".send.lock"), 0600u);
    EXPECT_EQ(modeOf(channel() / "transfer.json"), 0600u);
    // The lock file exists to be locked and holds no data.
    EXPECT_EQ(fs::file_size(channel() / ".send.lock"), 0u);
    // The exact listing also shows that the temporary file of the send is gone once it has been
    // renamed to transfer.json.
    EXPECT_EQ(treeOf(channel()), (std::vector<std::string>{".send.lock", "receipts", "transfer.json"}));

    // The digest is that of the bytes on disk, as sha256sum reads them.
    QProcess sum;
    // An independent program does the sum, so an error in our own hashing cannot confirm itself.
    // It prints the digest, blanks and the file name, hence the cut at the first blank.
    sum.start(QStringLiteral("sha256sum"), {QString::fromStdString((channel() / "transfer.json").native())});
    ASSERT_TRUE(sum.waitForFinished(20000));
    EXPECT_EQ(QString::fromLatin1(sum.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0).toStdString(),
              snapshot.digest);
}

TEST_F(HandoffChannelTest, ChannelFollowsTheShootFolder)
{
    EXPECT_EQ(RatingsHandoff::channelID(projectID, rootPath), channelID());
    // The folder is part of the ID, so a shoot that has moved gets a channel of its own and does
    // not see the transfers of the old place.
    EXPECT_NE(RatingsHandoff::channelID(projectID, rootPath + "-moved"), channelID());
    // Fixes the formula: SHA-256 over the project ID, one line feed and the folder, here the three
    // bytes of "a", line feed and "b". A change to it would leave existing channels unfound.
    EXPECT_EQ(RatingsHandoff::channelID("a", "b"), digestHex(Sha256::of({"a\nb"})).toStdString());
}

TEST_F(HandoffChannelTest, OnlyAnOlderTransferOfTheSameShootIsReplaced)
{
    sendOrFail(documentFor(projectID, rootPath, 800'000'000));
    const std::string stored = readFile(channel() / "transfer.json");
    const QString refused = QStringLiteral("A newer or unexpected handoff already exists. Send a fresh snapshot; no "
                                           "existing transfer was replaced.");
    // One document of the same second and one a second older. The first has a new export ID and is
    // still refused, so the stored time must be strictly smaller: 800'000'000 does not replace
    // 800'000'000.
    for (const Document &document :
         {documentFor(projectID, rootPath, 800'000'000), documentFor(projectID, rootPath, 799'999'999)}) {
        auto sent = send(document);
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(errorMessage(sent.error()), refused);
        // A refusal has to leave the stored bytes as they were, not merely a file that means the
        // same.
        EXPECT_EQ(readFile(channel() / "transfer.json"), stored);
    }
    // A second later it replaces the file.
    const auto newer = sendOrFail(documentFor(projectID, rootPath, 800'000'001));
    EXPECT_NE(readFile(channel() / "transfer.json"), stored);
    EXPECT_EQ(treeOf(channel()), (std::vector<std::string>{".send.lock", "receipts", "transfer.json"}));
}

TEST_F(HandoffChannelTest, ForeignStoredTransferIsNeverReplaced)
{
    sendOrFail(documentFor(projectID, rootPath, 800'000'000));
    const auto rewrite = [&](const std::function<void(nlohmann::json &)> &edit) {
        auto object = nlohmann::json::parse(readFile(channel() / "transfer.json"));
        edit(object);
        fs::remove(channel() / "transfer.json");
        writeFile(channel() / "transfer.json", object.dump(2));
    };
    // The edits concern the format, its version and whose shoot it is. None touches the creation
    // time, and the document sent afterwards is far newer, 900'000'000 against 800'000'000, so age
    // cannot be the reason for the refusal.
    const std::vector<std::function<void(nlohmann::json &)>> edits = {
        [](nlohmann::json &o) { o["version"] = 2; },
        [](nlohmann::json &o) { o["projectID"] = "OTHER"; },
        [](nlohmann::json &o) { o["rootPath"] = "/elsewhere"; },
        [](nlohmann::json &o) { o["format"] = "com.example.other"; },
    };
    for (const auto &edit : edits) {
        rewrite(edit);
        const std::string stored = readFile(channel() / "transfer.json");
        auto sent = send(documentFor(projectID, rootPath, 900'000'000));
        ASSERT_FALSE(sent.has_value());
        // A file that can be read but is not the expected one gives a Failure; the next test shows
        // the other two kinds, PosixError for an empty file and DecodingError for text that is not
        // JSON.
        EXPECT_TRUE(std::holds_alternative<RatingsTransfer::Failure>(sent.error()));
        EXPECT_EQ(readFile(channel() / "transfer.json"), stored);
    }
}

TEST_F(HandoffChannelTest, UnreadableStoredTransferFailsTheSend)
{
    sendOrFail(documentFor(projectID, rootPath, 800'000'000));
    fs::remove(channel() / "transfer.json");
    // An empty file is turned away as a file, with EINVAL, before its contents are decoded.
    writeFile(channel() / "transfer.json", "");
    auto sent = send(documentFor(projectID, rootPath, 900'000'000));
    ASSERT_FALSE(sent.has_value());
    ASSERT_TRUE(std::holds_alternative<PosixError>(sent.error()));
    EXPECT_EQ(std::get<PosixError>(sent.error()).code, EINVAL);

    writeFile(channel() / "transfer.json", "{ not json");
    sent = send(documentFor(projectID, rootPath, 900'000'000));
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(std::holds_alternative<RatingsTransfer::DecodingError>(sent.error()));
    // Even a file that makes no sense is kept: the send does not clear away what it cannot read.
    EXPECT_EQ(readFile(channel() / "transfer.json"), "{ not json");
    EXPECT_EQ(treeOf(channel()), (std::vector<std::string>{".send.lock", "receipts", "transfer.json"}));
}

TEST_F(HandoffChannelTest, LinksInTheChannelAreNeverFollowed)
{
    sendOrFail(documentFor(projectID, rootPath, 800'000'000));
    const fs::path outside = dir / "outside";
    writeFile(outside, "untouched");
    // Each name is tried alone. The real contents are saved before the link takes their place and
    // written back afterwards, so the second round fails because of its own link and not the first
    // one's.
    for (const char *name : {".send.lock", "transfer.json"}) {
        const std::string saved = readFile(channel() / name);
        fs::remove(channel() / name);
        fs::create_symlink(outside, channel() / name);
        auto sent = send(documentFor(projectID, rootPath, 900'000'000));
        ASSERT_FALSE(sent.has_value()) << name;
        ASSERT_TRUE(std::holds_alternative<PosixError>(sent.error())) << name;
        // ELOOP is what opening a symbolic link gives when links are not to be followed. A missing
        // or unreadable target would give another code.
        EXPECT_EQ(std::get<PosixError>(sent.error()).code, ELOOP) << name;
        EXPECT_EQ(readFile(outside), "untouched");
        fs::remove(channel() / name);
        writeFile(channel() / name, saved);
    }
    // A folder of the chain that is a link.
    fs::rename(support() / "Quillmere" / "Lightroom Handoff", dir / "moved");
    // The link leads to the real, complete folder, so following it would work. The refusal can
    // therefore come from nothing but the link itself.
    fs::create_symlink(dir / "moved", support() / "Quillmere" / "Lightroom Handoff");
    auto sent = send(documentFor(projectID, rootPath, 900'000'000));
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(std::holds_alternative<PosixError>(sent.error()));
    // A status read walks the same chain of folders and has to refuse the link too, although it
    // writes nothing.
    auto read = RatingsHandoff::status(projectID, rootPath, support());
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(std::holds_alternative<PosixError>(read.error()));
}

TEST_F(HandoffChannelTest, RenameOntoAReplacedChannelFolderIsRefused)
{
    sendOrFail(documentFor(projectID, rootPath, 800'000'000));
    // Newer than the stored transfer, so the send passes the age check and gets as far as the
    // rename.
    const Document document = documentFor(projectID, rootPath, 900'000'000);
    // Just before the rename the channel folder is exchanged for another of
    // the same name.
    bool swapped = false;
    CancelToken cancel;
    // The last argument takes the place of the publishing rename, which lets the test act at the
    // moment between the two checks of the folder.
    auto sent = RatingsHandoff::sendToChannel(support(), document, *RatingsTransfer::encode(document), cancel,
                                              [&](int folder, const char *from, const char *to) {
                                                  swapped = true;
                                                  std::error_code ec;
                                                  // Errors go into ec so that nothing is thrown
                                                  // through the sender from inside its callback.
                                                  fs::rename(channel(), dir / "old-channel", ec);
                                                  fs::create_directory(channel(), ec);
                                                  // The descriptor still refers to the folder that was
                                                  // moved away, whatever its name is now. The rename
                                                  // therefore succeeds, but inside old-channel, and
                                                  // the new folder of the same name stays empty.
                                                  return ::renameat(folder, from, folder, to);
                                              });
    // The check before the rename still saw the old folder; the one after it
    // does not.
    ASSERT_TRUE(swapped);
    ASSERT_FALSE(sent.has_value());
    ASSERT_TRUE(std::holds_alternative<PosixError>(sent.error()));
    // The channel's path now leads to another folder than the one written to, so the send must
    // report an error although its rename went through.
    EXPECT_EQ(std::get<PosixError>(sent.error()).code, ESTALE);
    EXPECT_TRUE(treeOf(channel()).empty());
    // Temporary files of a send begin with .send- and must not remain, not even in the folder that
    // was moved away. The lock file, .send.lock, does not match that beginning.
    for (const std::string &name : treeOf(dir / "old-channel"))
        EXPECT_EQ(name.rfind(".send-", 0), std::string::npos) << name;
}

TEST_F(HandoffChannelTest, SecondSenderFromAnotherProcessIsRefused)
{
    sendOrFail(documentFor(projectID, rootPath, 800'000'000));
    const std::string stored = readFile(channel() / "transfer.json");
    const fs::path lock = channel() / ".send.lock";

    QProcess holder;
    holder.setWorkingDirectory(QString::fromStdString(channel().native()));
    // The flock program takes the exclusive lock and holds it while sleep runs. The name is
    // relative, which is why the working directory was set to the channel.
    holder.start(QStringLiteral("flock"),
                 {QStringLiteral("-x"), QStringLiteral(".send.lock"), QStringLiteral("sleep"), QStringLiteral("30")});
    ASSERT_TRUE(holder.waitForStarted(20000));
    // Ends the holder on every way out of the test, including the early return of a failed ASSERT.
    // It is declared after the process and so is destroyed before it.
    struct Reaper {
        QProcess &process;
        ~Reaper()
        {
            process.kill();
            process.waitForFinished(20000);
        }
    } reaper{holder};
    // Held once our own try at it is turned away.
    const auto heldElsewhere = [&] {
        // A descriptor of our own is needed, because flock locks belong to the opened file and a
        // second opening competes with the first.
        const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        // LOCK_NB makes the call fail with EWOULDBLOCK where it would otherwise wait. If the lock
        // is still free this try takes it, and closing the descriptor gives it up again. errno is
        // read before the close, which could change it.
        const bool refused = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        return refused;
    };
    // A started process does not yet hold the lock, so the test waits until a try of its own is
    // turned away.
    ASSERT_TRUE(waitUntil(heldElsewhere));

    auto sent = send(documentFor(projectID, rootPath, 900'000'000));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(errorMessage(sent.error()),
              QStringLiteral("Another Quillmere window is sending this shoot. Try again when it finishes."));
    EXPECT_EQ(readFile(channel() / "transfer.json"), stored);
    EXPECT_EQ(treeOf(channel()), (std::vector<std::string>{".send.lock", "receipts", "transfer.json"}));
}

TEST_F(HandoffChannelTest, StatusOfANeverSentShootCreatesNothing)
{
    // Neither the base folder nor anything below it is made.
    auto read = RatingsHandoff::status(projectID, rootPath, support());
    // A shoot that was not sent is an ordinary answer with nothing in it, not an error.
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->snapshot);
    EXPECT_TRUE(read->receipts.empty());
    EXPECT_FALSE(read->warning);
    EXPECT_FALSE(fs::exists(support()));

    // The second round has the base folder in place, so a read that creates folders below an
    // existing base would be found out as well.
    fs::create_directories(support());
    read = RatingsHandoff::status(projectID, rootPath, support());
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->snapshot);
    EXPECT_TRUE(treeOf(support()).empty());
}

TEST_F(HandoffChannelTest, StatusReadsTheSentSnapshot)
{
    const auto sent = sendOrFail(documentFor(projectID, rootPath, 800'000'000));
    const auto read = statusOrFail();
    ASSERT_TRUE(read.snapshot);
    // The digest read back has to equal the one the send returned, since receipts are matched to a
    // transfer by it.
    EXPECT_EQ(read.snapshot->digest, sent.digest);
    EXPECT_EQ(read.snapshot->document.exportID, sent.document.exportID);
    EXPECT_EQ(read.snapshot->document.entries.size(), 3u);
    EXPECT_EQ(read.snapshot->directory, channel());
    EXPECT_TRUE(read.receipts.empty());
    EXPECT_FALSE(read.warning);

    // Another shoot's status is its own channel's: nothing.
    auto other = RatingsHandoff::status(projectID, rootPath + " copy", support());
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(other->snapshot);
}

TEST_F(HandoffChannelTest, ApplicationSupportIsTheGenericDataFolder)
{
    // The variable belongs to the whole process and is put back at the end. A null array means
    // that it was not set, and then it is removed, which is not the same as setting it to nothing.
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((dir / "data").native()));
    EXPECT_EQ(RatingsHandoff::applicationSupportFolder(), dir / "data");
    if (saved.isNull())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", saved);
}

// A receipt for the current transfer of the channel, edited by each case.
nlohmann::json receiptFor(const RatingsHandoff::Snapshot &snapshot, const std::string &channel,
                          const std::string &catalogueID, const std::string &name, std::int64_t sequence)
{
    // A valid import receipt for the three photographs: 2 applied, 0 skipped and 1 already
    // matching make the total of 3. The export ID and the digest tie it to one transfer, and the
    // channel ID to one shoot.
    return {{"format", "com.quillmere.ratings.receipt"},
            {"version", 1},
            {"channelID", channel},
            {"exportID", snapshot.document.exportID},
            {"transferDigest", snapshot.digest},
            {"sequence", sequence},
            {"catalogueID", catalogueID},
            {"catalogueName", name},
            {"completedAt", 800'000'100.5},
            {"operation", "import"},
            {"applied", 2},
            {"skipped", 0},
            {"alreadyMatching", 1},
            {"total", 3}};
}

const std::string catalogueA(64, 'a');
// Also 64 characters, with a digit at the end, so a valid ID of both letters and digits is
// covered. It serves as a second catalogue.
const std::string catalogueB = std::string(63, 'b') + "0";

// One row of the table: write fills the receipts folder, starting from a valid receipt, and the
// last two fields say what the status must make of it.
struct ReceiptCase {
    // Becomes part of the test's name, so it may hold letters and digits but no blanks or hyphens.
    const char *name;
    std::function<void(const fs::path &receipts, const nlohmann::json &base)> write;
    std::vector<std::pair<std::string, std::int64_t>> kept; // catalogue name and sequence, in order
    bool warning;
};

class ReceiptTableTest : public HandoffChannelTest, public ::testing::WithParamInterface<ReceiptCase> {};

void put(const fs::path &file, const nlohmann::json &receipt)
{
    writeFile(file, receipt.dump());
}

// Takes the receipt by value, so the base stays as it was and calls can be nested: with(with(b,
// "applied", 1), "total", 2) changes two fields of one copy.
nlohmann::json with(nlohmann::json receipt, const char *key, const nlohmann::json &value)
{
    receipt[key] = value;
    return receipt;
}

TEST_P(ReceiptTableTest, KeepsTheLatestValidReceiptOfEachCatalogue)
{
    // The send creates the empty receipts folder and supplies the export ID and digest that a
    // receipt must repeat.
    const auto snapshot = sendOrFail(documentFor(projectID, rootPath, 800'000'000));
    const fs::path receipts = channel() / "receipts";
    GetParam().write(receipts, receiptFor(snapshot, channelID(), catalogueA, "Wedding 2025", 1));
    const auto read = statusOrFail();
    std::vector<std::pair<std::string, std::int64_t>> kept;
    for (const auto &receipt : read.receipts)
        kept.emplace_back(receipt.catalogueName, receipt.sequence);
    // Compares the order too, not just which receipts were kept.
    EXPECT_EQ(kept, GetParam().kept);
    // Checked apart from the kept receipts, because an empty list has two meanings: a receipt of
    // an earlier transfer is dropped silently, a broken one sets the warning.
    EXPECT_EQ(read.warning.has_value(), GetParam().warning);
    if (read.warning)
        EXPECT_EQ(*read.warning,
                  QStringLiteral("Some Lightroom receipts could not be read. Check Lightroom for the "
                                 "actual result."));
}

using J = nlohmann::json;
// The cases fall into three groups: receipts that are kept, files that are passed over without a
// word because they belong to an earlier transfer or have another kind of name, and files that
// should have been receipts but break a rule and set the warning.
INSTANTIATE_TEST_SUITE_P(
    Receipts, ReceiptTableTest,
    ::testing::Values(
        ReceiptCase{"valid", [](const fs::path &r, const J &b) { put(r / "a.json", b); }, {{"Wedding 2025", 1}}, false},
        ReceiptCase{"latestSequence",
                    [](const fs::path &r, const J &b) {
                        // Two files of one catalogue give one receipt, the one with the higher
                        // sequence: 7 wins over 3.
                        put(r / "a3.json", with(b, "sequence", 3));
                        put(r / "a7.json", with(b, "sequence", 7));
                    },
                    {{"Wedding 2025", 7}},
                    false},
        ReceiptCase{"upperCaseCatalogueID",
                    [](const fs::path &r, const J &b) { put(r / "a.json", with(b, "catalogueID", std::string(64, 'A'))); },
                    {},
                    true},
        ReceiptCase{"shortCatalogueID",
                    [](const fs::path &r, const J &b) { put(r / "a.json", with(b, "catalogueID", std::string(63, 'a'))); },
                    {},
                    true},
        ReceiptCase{"fullWidthDigitInCatalogueID",
                    [](const fs::path &r, const J &b) {
                        // A digit in Unicode but not in ASCII. The ID is 64 characters long and
                        // would pass a check that counts characters and accepts any digit.
                        put(r / "a.json", with(b, "catalogueID", std::string(63, 'a') + "\xEF\xBC\x91")); // U+FF11
                    },
                    {},
                    true},
        ReceiptCase{"name256Bytes",
                    [](const fs::path &r, const J &b) { put(r / "a.json", with(b, "catalogueName", std::string(256, 'n'))); },
                    {{std::string(256, 'n'), 1}},
                    false},
        ReceiptCase{"name257Bytes",
                    [](const fs::path &r, const J &b) {
                        // The last letter takes two bytes in UTF-8: 255 + 2 = 257 bytes, yet 256
                        // characters. The limit therefore counts bytes, and the 256 plain letters
                        // of the case before just fit.
                        put(r / "a.json", with(b, "catalogueName", std::string(255, 'n') + "\xC3\xA9"));
                    },
                    {},
                    true},
        ReceiptCase{"emptyName", [](const fs::path &r, const J &b) { put(r / "a.json", with(b, "catalogueName", "")); },
                    {},
                    true},
        ReceiptCase{"zeroWidthSpaceInName",
                    [](const fs::path &r, const J &b) {
                        // The literal is in two parts because a hexadecimal escape takes in all
                        // the hexadecimal digits after it; joined, the 2025 would become part of
                        // the last byte.
                        put(r / "a.json", with(b, "catalogueName", "Wedding\xE2\x80\x8B" "2025"));
                    },
                    {},
                    true},
        ReceiptCase{"lineFeedInName",
                    [](const fs::path &r, const J &b) { put(r / "a.json", with(b, "catalogueName", "Wedding\n2025")); },
                    {},
                    true},
        ReceiptCase{"importOneShort",
                    [](const fs::path &r, const J &b) {
                        // The sum is right, 1 + 0 + 1 = 2, but the transfer has three entries, and
                        // an import has to account for each of them.
                        put(r / "a.json", with(with(b, "applied", 1), "total", 2));
                    },
                    {},
                    true},
        ReceiptCase{"undoOneShort",
                    [](const fs::path &r, const J &b) {
                        // The same numbers as in the import before, now accepted: an undo may
                        // cover fewer photographs than the transfer holds.
                        put(r / "a.json", with(with(with(b, "applied", 1), "total", 2), "operation", "undo"));
                    },
                    {{"Wedding 2025", 1}},
                    false},
        ReceiptCase{"totalNotTheSum", [](const fs::path &r, const J &b) { put(r / "a.json", with(b, "skipped", 1)); },
                    {},
                    true},
        ReceiptCase{"moreThanTheEntries",
                    [](const fs::path &r, const J &b) {
                        // Again the sum is right, 3 + 0 + 1 = 4, but a transfer of three entries
                        // cannot have four results.
                        put(r / "a.json", with(with(b, "applied", 3), "total", 4));
                    },
                    {},
                    true},
        ReceiptCase{"earlierExport",
                    [](const fs::path &r, const J &b) { put(r / "a.json", with(b, "exportID", "EARLIER")); },
                    {},
                    false},
        ReceiptCase{"earlierDigest",
                    [](const fs::path &r, const J &b) { put(r / "a.json", with(b, "transferDigest", std::string(64, '0'))); },
                    {},
                    false},
        ReceiptCase{"otherChannel",
                    [](const fs::path &r, const J &b) { put(r / "a.json", with(b, "channelID", std::string(64, '0'))); },
                    {},
                    true},
        ReceiptCase{"completedAtZero", [](const fs::path &r, const J &b) { put(r / "a.json", with(b, "completedAt", 0)); },
                    {{"Wedding 2025", 1}},
                    false},
        ReceiptCase{"completedAtNegative",
                    [](const fs::path &r, const J &b) { put(r / "a.json", with(b, "completedAt", -1)); },
                    {},
                    true},
        ReceiptCase{"completedAtBound",
                    [](const fs::path &r, const J &b) { put(r / "a.json", with(b, "completedAt", 100'000'000'000.0)); },
                    {},
                    true},
        ReceiptCase{"sequenceZero", [](const fs::path &r, const J &b) { put(r / "a.json", with(b, "sequence", 0)); },
                    {},
                    true},
        ReceiptCase{"sequenceFraction", [](const fs::path &r, const J &b) { put(r / "a.json", with(b, "sequence", 1.5)); },
                    {},
                    true},
        ReceiptCase{"missingKey",
                    [](const fs::path &r, const J &b) {
                        // The base arrives as a const reference, so a copy is made before the key
                        // is taken out.
                        J receipt = b;
                        receipt.erase("alreadyMatching");
                        put(r / "a.json", receipt);
                    },
                    {},
                    true},
        ReceiptCase{"unknownOperation", [](const fs::path &r, const J &b) { put(r / "a.json", with(b, "operation", "redo")); },
                    {},
                    true},
        ReceiptCase{"otherNamesIgnored",
                    [](const fs::path &r, const J &b) {
                        // Sequence 9 would win over the 1 of a.json if either of the first two
                        // files were read, and the broken .tmp file would set the warning. The
                        // expected result, sequence 1 and no warning, shows that they are skipped
                        // by name.
                        put(r / "a.txt", with(b, "sequence", 9));
                        put(r / ".hidden.json", with(b, "sequence", 9));
                        writeFile(r / "partial.json.tmp", "{");
                        put(r / "a.json", b);
                    },
                    {{"Wedding 2025", 1}},
                    false},
        ReceiptCase{"folderNamedJSON", [](const fs::path &r, const J &) { fs::create_directory(r / "folder.json"); },
                    {},
                    true},
        ReceiptCase{"oversized",
                    [](const fs::path &r, const J &b) { put(r / "a.json", with(b, "padding", std::string(8200, ' '))); },
                    {},
                    true},
        ReceiptCase{"incomplete", [](const fs::path &r, const J &) { writeFile(r / "a.json", "{\"format\": \"com"); },
                    {},
                    true},
        ReceiptCase{"sortedByName",
                    [](const fs::path &r, const J &b) {
                        // Three different catalogue IDs, so none displaces another. The files come
                        // in the order wedding, Wedding, Archive and the result in the order of
                        // the names, with the capital before the small letter where they differ in
                        // nothing else.
                        put(r / "1.json", with(b, "catalogueName", "wedding"));
                        put(r / "2.json", with(with(b, "catalogueName", "Wedding"), "catalogueID", catalogueB));
                        put(r / "3.json", with(with(b, "catalogueName", "Archive"), "catalogueID", std::string(64, 'c')));
                    },
                    {{"Archive", 1}, {"Wedding", 1}, {"wedding", 1}},
                    false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HandoffChannelTest, TooManyReceiptFilesGiveNoReceiptsAndTheWarning)
{
    const auto snapshot = sendOrFail(documentFor(projectID, rootPath, 800'000'000));
    const fs::path receipts = channel() / "receipts";
    const auto receipt = receiptFor(snapshot, channelID(), catalogueA, "Wedding 2025", 1);
    // A thousand files are still read. They repeat one catalogue and one sequence and so come down
    // to a single receipt.
    for (int i = 0; i < 1000; ++i)
        writeFile(receipts / ("r" + std::to_string(i) + ".json"), receipt.dump());
    auto read = statusOrFail();
    EXPECT_EQ(read.receipts.size(), 1u);
    EXPECT_FALSE(read.warning);

    // File 1001 passes the limit. No part of the folder is used then: a selection of the files
    // could miss the latest receipt. The transfer itself is still reported.
    writeFile(receipts / "one-more.json", receipt.dump());
    read = statusOrFail();
    ASSERT_TRUE(read.snapshot);
    EXPECT_TRUE(read.receipts.empty());
    EXPECT_TRUE(read.warning);
}

TEST_F(HandoffChannelTest, DeletedTransferIgnoresReceipts)
{
    const auto snapshot = sendOrFail(documentFor(projectID, rootPath, 800'000'000));
    writeFile(channel() / "receipts" / "a.json", receiptFor(snapshot, channelID(), catalogueA, "W", 1).dump());
    // A receipt counts by matching the stored transfer. With that gone there is nothing to compare
    // it with, so it is left out, and without a warning.
    fs::remove(channel() / "transfer.json");
    const auto read = statusOrFail();
    EXPECT_FALSE(read.snapshot);
    EXPECT_TRUE(read.receipts.empty());
    EXPECT_FALSE(read.warning);
}

TEST_F(HandoffChannelTest, NewSendStartsWithNoReceipts)
{
    const auto first = sendOrFail(documentFor(projectID, rootPath, 800'000'000));
    // This receipt names the export ID and digest of the first send. After the second send it
    // belongs to an earlier transfer, so it no longer counts but is not a fault either.
    writeFile(channel() / "receipts" / "a.json", receiptFor(first, channelID(), catalogueA, "W", 1).dump());
    EXPECT_EQ(statusOrFail().receipts.size(), 1u);
    sendOrFail(documentFor(projectID, rootPath, 800'000'001));
    const auto read = statusOrFail();
    EXPECT_TRUE(read.receipts.empty());
    EXPECT_FALSE(read.warning);
}

TEST_F(HandoffChannelTest, MissingReceiptsFolderSetsTheWarning)
{
    sendOrFail(documentFor(projectID, rootPath, 800'000'000));
    // fs::remove takes an empty folder, which this is because no receipt was written. The status
    // still gives the snapshot and reports the loss as a warning, not as a failure.
    fs::remove(channel() / "receipts");
    const auto read = statusOrFail();
    EXPECT_TRUE(read.snapshot);
    EXPECT_TRUE(read.warning);
}

TEST_F(HandoffChannelTest, InvalidStoredTransferFailsTheStatus)
{
    sendOrFail(documentFor(projectID, rootPath, 800'000'000));
    auto object = nlohmann::json::parse(readFile(channel() / "transfer.json"));
    // Still well-formed JSON with the right shoot and version, so it is the empty list that is
    // refused. A transfer must have at least one entry.
    object["entries"] = nlohmann::json::array();
    fs::remove(channel() / "transfer.json");
    writeFile(channel() / "transfer.json", object.dump());
    auto read = RatingsHandoff::status(projectID, rootPath, support());
    ASSERT_FALSE(read.has_value());
    ASSERT_TRUE(std::holds_alternative<PosixError>(read.error()));
    EXPECT_EQ(std::get<PosixError>(read.error()).code, EINVAL);
}

// The status applies every check the plug-in makes before it touches a star:
// a stored transfer the plug-in would refuse is never reported as ready.
struct StoredTransferCase {
    // Used as the end of the test's name, so letters and digits only.
    const char *name;
    std::function<void(nlohmann::json &)> change;
    // What the status says; none: the file as a whole is refused (EINVAL).
    const char *message = nullptr;
};

// GoogleTest finds this function by its name and the type of its argument and uses it in messages;
// without it a case would be printed as raw bytes.
void PrintTo(const StoredTransferCase &c, std::ostream *out)
{
    *out << c.name;
}

class StoredTransferTest : public HandoffChannelTest, public ::testing::WithParamInterface<StoredTransferCase> {};

TEST_P(StoredTransferTest, WhatThePlugInRefusesTheStatusRefuses)
{
    sendOrFail(documentFor(projectID, rootPath, 800'000'000));
    auto object = nlohmann::json::parse(readFile(channel() / "transfer.json"));
    // The change is made in a transfer that was really sent, so everything apart from the edited
    // fields is valid and the refusal comes from the edit.
    GetParam().change(object);
    fs::remove(channel() / "transfer.json");
    writeFile(channel() / "transfer.json", object.dump());
    auto read = RatingsHandoff::status(projectID, rootPath, support());
    ASSERT_FALSE(read.has_value()) << "taken as ready";
    // A case with a message compares the whole sentence and is done; the others have to give the
    // plain EINVAL.
    if (GetParam().message) {
        EXPECT_EQ(errorMessage(read.error()).toStdString(), GetParam().message);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<PosixError>(read.error())) << errorMessage(read.error()).toStdString();
    EXPECT_EQ(std::get<PosixError>(read.error()).code, EINVAL);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, StoredTransferTest,
    ::testing::Values(
        StoredTransferCase{"RatingOfNine", [](nlohmann::json &o) { o["entries"][1]["rating"] = 9; },
                           "The transfer in this shoot’s Lightroom channel gives “Ceremony/DSC_0002.ARW” a rating of "
                           "9, but ratings run from 0 to 5 stars, so Lightroom would not apply it. Send the ratings to "
                           "Lightroom again to replace it."},
        StoredTransferCase{
            "NegativeRating", [](nlohmann::json &o) { o["entries"][0]["rating"] = -1; },
            "The transfer in this shoot’s Lightroom channel gives “Ceremony/DSC_0001.ARW” a rating of "
            "-1, but ratings run from 0 to 5 stars, so Lightroom would not apply it. Send the ratings to "
            "Lightroom again to replace it."},
        // Only a path the plug-in would take is shown.
        StoredTransferCase{"RatingOfSixOnAClimbingPath",
                           [](nlohmann::json &o) {
                               // Two faults in one entry. The rating is the one reported, since
                               // the climbing path alone, a few cases below, gives EINVAL with no
                               // sentence; but the path is left out and the text says "a
                               // photograph".
                               o["entries"][2]["rating"] = 6;
                               o["entries"][2]["relativePath"] = "../x.ARW";
                           },
                           "The transfer in this shoot’s Lightroom channel gives a photograph a rating of 6, but "
                           "ratings run from 0 to 5 stars, so Lightroom would not apply it. Send the ratings to "
                           "Lightroom again to replace it."},
        StoredTransferCase{"EmptyFile", [](nlohmann::json &o) { o["entries"][0]["fileSize"] = 0; }},
        StoredTransferCase{"ShortFingerprint",
                           [](nlohmann::json &o) { o["entries"][0]["fingerprint"] = std::string(31, 'c'); }},
        StoredTransferCase{"UpperCaseImageID",
                           [](nlohmann::json &o) { o["entries"][0]["imageID"] = std::string(64, 'A'); }},
        StoredTransferCase{"ClimbingPath", [](nlohmann::json &o) { o["entries"][2]["relativePath"] = "../x.ARW"; }},
        StoredTransferCase{
            "PhotoListedTwice",
            [](nlohmann::json &o) { o["entries"][1]["relativePath"] = o["entries"][0]["relativePath"]; }},
        StoredTransferCase{"ControlInExportID",
                           [](nlohmann::json &o) {
                               // Split in two because B is a hexadecimal digit: written as one
                               // literal, the escape would read 7B and give a brace in place of
                               // the control character.
                               o["exportID"] = "A\x07"
                                               "B";
                           }},
        StoredTransferCase{"EmptyEntries", [](nlohmann::json &o) { o["entries"] = nlohmann::json::array(); }}),
    [](const auto &info) { return std::string(info.param.name); });

// The limit that building and sending accept, the status accepts too; one
// more is refused.
TEST_F(HandoffChannelTest, AStoredTransferOfExactlyTheEntryLimitIsReadOneMoreIsRefused)
{
    Document document = documentFor(projectID, rootPath, 800'000'000);
    document.entries.clear();
    for (std::size_t i = 0; i < RatingsTransfer::entryLimit; ++i) {
        char relative[32];
        // Padded to five digits, so number 7 becomes card/IMG_00007.ARW. The paths must differ,
        // because a photograph listed twice is refused.
        std::snprintf(relative, sizeof relative, "card/IMG_%05zu.ARW", i);
        document.entries.push_back(
            {pairHash(QString::fromStdString(projectID), QString::fromLatin1(relative)).toStdString(), relative, 2,
             24'000'000, 771'000'000.25, std::string(32, 'c')});
    }
    sendOrFail(document);
    const auto read = statusOrFail();
    ASSERT_TRUE(read.snapshot);
    // The limit is inclusive: a transfer with exactly that many entries is sent and read back
    // whole.
    EXPECT_EQ(read.snapshot->document.entries.size(), RatingsTransfer::entryLimit);

    // The extra entry goes into the stored file directly, so that it is the status read that has
    // to count it and not the send.
    auto object = nlohmann::json::parse(readFile(channel() / "transfer.json"));
    auto extra = object["entries"].back();
    // A new path, so that the added entry is not turned away as a repeated photograph.
    extra["relativePath"] = "card/IMG_99999.ARW";
    object["entries"].push_back(extra);
    fs::remove(channel() / "transfer.json");
    writeFile(channel() / "transfer.json", object.dump());
    auto refused = RatingsHandoff::status(projectID, rootPath, support());
    ASSERT_FALSE(refused.has_value());
    ASSERT_TRUE(std::holds_alternative<PosixError>(refused.error()));
    EXPECT_EQ(std::get<PosixError>(refused.error()).code, EINVAL);
}

// Another shoot's transfer copied into this shoot's channel says whose it is.
TEST_F(HandoffChannelTest, AnotherShootsTransferInThisChannelNamesThatShoot)
{
    const std::string otherProject = "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";
    const std::string otherRoot = "/media/photographer/CARD_B/2025-07-02 Portraits";
    CancelToken cancel;
    const Document other = documentFor(otherProject, otherRoot, 800'000'000);
    // Both shoots use the same support folder, and their channels lie side by side under different
    // IDs.
    ASSERT_TRUE(RatingsHandoff::sendToChannel(support(), other, *RatingsTransfer::encode(other), cancel));
    // Creates this shoot's own channel with its folders and lock, so the copied transfer is the
    // one thing in it that does not belong.
    sendOrFail(documentFor(projectID, rootPath, 800'000'000));
    const fs::path otherChannel =
        RatingsHandoff::channelDirectory(support(), RatingsHandoff::channelID(otherProject, otherRoot));
    // copy_file fails when the target exists, so the shoot's own transfer is removed first.
    fs::remove(channel() / "transfer.json");
    fs::copy_file(otherChannel / "transfer.json", channel() / "transfer.json");

    auto read = RatingsHandoff::status(projectID, rootPath, support());
    ASSERT_FALSE(read.has_value());
    // The file is a valid transfer, so the status can name its owner, with the folder and the
    // project ID as they stand in the file, where a broken one gives just EINVAL.
    EXPECT_EQ(errorMessage(read.error()).toStdString(),
              "The transfer in this shoot’s Lightroom channel belongs to another shoot: " + otherRoot + " (project "
                  + otherProject + ").");
}

} // namespace
} // namespace quillmere
