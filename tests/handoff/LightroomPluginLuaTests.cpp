// The companion plug-in's own Lua modules run under lua5.1, with a stand-in
// for the Lightroom SDK that keeps a catalogue in memory, against channels
// and ratings files written by the application from a generated shoot: the
// stars applied are the document's and nothing else changes, every receipt
// the plug-in writes passes the application's receipt reader (after an
// import and after an undo), and a damaged or foreign transfer changes no
// star.

#include "fixtures/ChildProcess.h"
#include "handoff/HandoffTestSupport.h"
#include "handoff/RatingsHandoff.h"
#include "handoff/RatingsTransfer.h"
#include "handoff/RatingsTransferController.h"
#include "platform/ErrorVariant.h"

#include <QCryptographicHash>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace quillmere {
namespace {

using namespace quillmere::testing;
using json = nlohmann::json;
namespace fs = std::filesystem;

// The Lua under test is the copy laid out beside the built binaries, not the one in the source
// tree; a change to the sources reaches these tests only once the build has copied it.
const fs::path pluginFolder = fs::path(QUILLMERE_BIN_DIR) / ".." / "share" / "quillmere" / "Quillmere.lrplugin";
const fs::path standInFolder = fs::path(QUILLMERE_SOURCE_DIR) / "tests" / "handoff" / "lua";
// Compared as a whole string, so the wording here and in the plug-in's Lua must change together.
const std::string refusal =
    "This Quillmere transfer is damaged or was not written by Quillmere. No ratings were changed.";

// Gives the 64 lower-case hex digits a receipt is expected to carry as its catalogue ID. The tests
// pass the full path of the catalogue file, so two catalogues of the same name in different
// folders get different IDs.
std::string sha256Hex(const std::string &text)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex().toStdString();
}

// Holds one shoot, the transfer built from it and the catalogue as a JSON value. The JSON in state
// is the only thing passed between test and plug-in: run() writes it out, the Lua child changes
// it, and run() reads it back. A test therefore sets up a case by editing state first, and reads
// results from state or from the channel folder afterwards.
class PluginRoundTrip : public ::testing::Test {
protected:
    PluginRoundTrip()
    {
        // These stars are paired with the catalogue's starting stars further down: 4 against 0, 2
        // against 2 and 5 against 1. A full import thus has two photos to change and one that
        // already matches, which is where the counts in the tests come from.
        shoot.rate("Ceremony/DSC_0001.jpg", 4);
        shoot.rate("Ceremony/DSC_0002.jpg", 2);
        shoot.rate("DSC_0100.jpg", 5);
        CancelToken cancel;
        auto built = RatingsTransfer::build(shoot.project(), shoot.root(), shoot.db(), false, cancel);
        EXPECT_TRUE(built.has_value()) << (built ? "" : errorMessage(built.error()).toStdString());
        document = *built;
        // Kept in encoded form because the same bytes are sent to the channel and later cut or
        // edited to make the damaged transfers.
        bytes = *RatingsTransfer::encode(document);

        // The Lightroom catalogue before: one photo already at the sent
        // stars, one photo that Quillmere did not send.
        catalogueFile = shoot.dir() / "Lightroom" / "Test Catalogue.lrcat";
        // The plug-in and the application must look at the same support folder; otherwise the
        // plug-in would find no transfer and status() would find no receipts.
        state["support"] = shoot.support().native();
        state["preferences"] = json::object();
        json photos = json::array();
        // Paths are joined to the root named in the document, since that is what the transfer's
        // relative paths refer to. Flag, label and keywords matter to no import; they are there so
        // that expectOnlyStarsChanged() has something to catch if a run touches more than the
        // rating.
        for (const auto &[relative, stars] : std::vector<std::pair<std::string, int>>{{"Ceremony/DSC_0001.jpg", 0},
                                                                                      {"Ceremony/DSC_0002.jpg", 2},
                                                                                      {"DSC_0100.jpg", 1},
                                                                                      {"Other/IMG_0001.jpg", 3}})
            photos.push_back({{"path", document.rootPath + "/" + relative},
                              {"rating", stars},
                              {"flag", "pick"},
                              {"label", "red"},
                              {"keywords", json::array({"wedding"})}});
        state["catalogue"] = {{"path", catalogueFile.native()}, {"photos", photos}};
        // A copy, not a reference: run() replaces state, and this has to keep the photos as they
        // were.
        before = state["catalogue"]["photos"];
    }

    // Derived from project ID and root path alone, so sending, reading status and checking
    // receipts arrive at the same channel without passing its name around.
    std::string channelID() const { return RatingsHandoff::channelID(document.projectID, document.rootPath); }
    fs::path channel() const { return RatingsHandoff::channelDirectory(shoot.support(), channelID()); }
    fs::path receipts() const { return channel() / "receipts"; }

    // The returned snapshot carries the digest and export ID that each receipt is later checked
    // against. If sending fails, the failure is recorded and an empty snapshot lets the test run
    // on.
    RatingsHandoff::Snapshot send()
    {
        CancelToken cancel;
        auto sent = RatingsHandoff::sendToChannel(shoot.support(), document, bytes, cancel);
        EXPECT_TRUE(sent.has_value()) << (sent ? "" : errorMessage(sent.error()).toStdString());
        return sent ? *sent : RatingsHandoff::Snapshot{};
    }

    // Runs one menu command of the plug-in; the state goes in and comes back.
    void run(const std::string &command, std::vector<std::string> answers)
    {
        // Both lists are set anew for each run, so a count such as shown("confirm").size()
        // concerns the latest run and not the ones before it.
        state["answers"] = answers;
        state["shown"] = json::array();
        // The stream that writes this file is a temporary, destroyed at the end of its statement.
        // The state is thus flushed and closed before the child starts; a named stream would still
        // be open while Lua reads.
        const fs::path statePath = shoot.dir() / "stand-in-state.json";
        // Plain ASCII, every other character escaped, as the plug-in's reader takes it.
        std::ofstream(statePath) << state.dump(-1, ' ', true);
        ChildOptions options;
        options.argv = {QUILLMERE_LUA,
                        (standInFolder / "RunCommand.lua").native(),
                        pluginFolder.native(),
                        standInFolder.native(),
                        command,
                        statePath.native()};
        options.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
        const ChildResult result = runChild(options);
        // A failed ASSERT leaves run() but not the test that called it. The test then goes on with
        // the state it sent in, so later failures in the same test may only be a consequence of
        // this one.
        ASSERT_TRUE(result.exited) << result.err;
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        // Anything printed to standard error counts as a failure, even with exit status 0.
        EXPECT_EQ(result.err, "");
        // The whole value is replaced, so references or iterators into the old state must not be
        // used after a run.
        state = json::parse(readFile(statePath));
    }

    // Stars by photo path, as the catalogue holds them now.
    std::map<std::string, int> stars() const
    {
        // Keyed by path, so comparisons of stars do not depend on the order of the photos.
        std::map<std::string, int> found;
        for (const json &photo : state["catalogue"]["photos"])
            found[photo["path"].get<std::string>()] = photo["rating"].get<int>();
        return found;
    }
    std::string pathOf(const std::string &relative) const { return document.rootPath + "/" + relative; }

    // Everything but the stars is as it was.
    void expectOnlyStarsChanged() const
    {
        // Photos are compared by position, so a run that reordered them would fail here too. The
        // size check must come first, because before[i] is read for each index of now. Ratings are
        // erased from copies, which leaves state and before whole.
        const json &now = state["catalogue"]["photos"];
        ASSERT_EQ(now.size(), before.size());
        for (std::size_t i = 0; i < now.size(); ++i) {
            json a = now[i], b = before[i];
            a.erase("rating");
            b.erase("rating");
            EXPECT_EQ(a, b);
        }
    }

    // Returns copies in the order the dialogs appeared. The tests ask for "confirm", the review
    // with its buttons, and "message", a plain notice.
    std::vector<json> shown(const std::string &kind) const
    {
        std::vector<json> found;
        for (const json &dialog : state["shown"])
            if (dialog["kind"] == kind)
                found.push_back(dialog);
        return found;
    }

    // Reads the channel through the application's own code, so a receipt it cannot accept shows up
    // as a warning. A failed read yields an empty status, and the receipt counts in the tests then
    // fail as well.
    RatingsHandoff::Status status() const
    {
        auto read = RatingsHandoff::status(document.projectID, document.rootPath, shoot.support());
        EXPECT_TRUE(read.has_value()) << (read ? "" : errorMessage(read.error()).toStdString());
        return read ? *read : RatingsHandoff::Status{};
    }

    // Each receipt file on its own passes the application's checks for
    // this transfer.
    void expectEveryReceiptAccepted(const RatingsHandoff::Snapshot &snapshot, std::size_t count) const
    {
        // Reads the folder directly because status() does not show every file: after an undo it
        // reports one receipt while two lie on disk.
        std::size_t files = 0;
        for (const auto &entry : fs::directory_iterator(receipts())) {
            const std::string name = entry.path().filename().native();
            // A name with a leading dot is taken for an unfinished file that was not cleaned up.
            ASSERT_FALSE(name.starts_with(".")) << "left behind: " << name;
            ASSERT_TRUE(name.ends_with(".json")) << name;
            ++files;
            auto receipt = RatingsHandoff::decodeReceipt(QByteArray::fromStdString(readFile(entry.path())));
            ASSERT_TRUE(receipt.has_value()) << name;
            EXPECT_TRUE(RatingsHandoff::isValidReceipt(*receipt, channelID())) << name;
            EXPECT_EQ(receipt->exportID, snapshot.document.exportID);
            EXPECT_EQ(receipt->transferDigest, snapshot.digest);
            // At most, not equal: an undo counts only the photos it restores, so its total is 2
            // where the transfer has 3 entries.
            EXPECT_LE(receipt->total, std::int64_t(snapshot.document.entries.size()));
        }
        EXPECT_EQ(files, count);
    }

    HandoffShoot shoot;
    RatingsTransfer::Document document;
    QByteArray bytes;
    fs::path catalogueFile;
    // Goes to the child as a file and comes back changed on each run().
    json state;
    // The baseline for expectOnlyStarsChanged(). A test that alters the photos in state itself
    // must renew it.
    json before;
};

TEST_F(PluginRoundTrip, GetAppliesTheSentStarsAndItsReceiptsAreAcceptedAlsoAfterAnUndo)
{
    const RatingsHandoff::Snapshot snapshot = send();
    run("Get", {"ok"});

    // The unsent photo keeps its 3 stars; the three sent ones take the document's 4, 2 and 5.
    // Comparing whole maps also catches a photo added or lost.
    std::map<std::string, int> expected = {{pathOf("Other/IMG_0001.jpg"), 3}};
    for (const RatingsTransfer::Entry &entry : document.entries)
        expected[pathOf(entry.relativePath)] = int(entry.rating);
    EXPECT_EQ(stars(), expected);
    expectOnlyStarsChanged();
    ASSERT_EQ(shown("confirm").size(), 1u);
    EXPECT_EQ(shown("confirm")[0]["actionVerb"], "Apply Stars");

    RatingsHandoff::Status afterImport = status();
    EXPECT_FALSE(afterImport.warning.has_value());
    ASSERT_EQ(afterImport.receipts.size(), 1u);
    const RatingsHandoff::Receipt &imported = afterImport.receipts[0];
    EXPECT_EQ(imported.operation, "import");
    // DSC_0001 goes from 0 to 4 and DSC_0100 from 1 to 5, while DSC_0002 already has its 2 stars:
    // 2 applied and 1 matching make the total of 3.
    EXPECT_EQ(imported.applied, 2);
    EXPECT_EQ(imported.alreadyMatching, 1);
    EXPECT_EQ(imported.skipped, 0);
    EXPECT_EQ(imported.total, 3);
    EXPECT_EQ(imported.catalogueName, "Test Catalogue");
    EXPECT_EQ(imported.catalogueID, sha256Hex(catalogueFile.native()));
    EXPECT_EQ(imported.sequence, 1);
    expectEveryReceiptAccepted(snapshot, 1);

    // The next run offers to undo; undoing restores the stars Lightroom had.
    run("Get", {"other"});
    ASSERT_EQ(shown("confirm").size(), 1u);
    EXPECT_EQ(shown("confirm")[0]["otherVerb"], "Undo Last Import");
    // Taken from before, so DSC_0002, which the import left alone, must also still have its 2
    // stars after the undo.
    std::map<std::string, int> original;
    for (const json &photo : before)
        original[photo["path"].get<std::string>()] = photo["rating"].get<int>();
    EXPECT_EQ(stars(), original);
    expectOnlyStarsChanged();

    RatingsHandoff::Status afterUndo = status();
    EXPECT_FALSE(afterUndo.warning.has_value());
    // Still one receipt, now the undo's: for this catalogue the later sequence number stands in
    // for the import, though both files remain in the folder.
    ASSERT_EQ(afterUndo.receipts.size(), 1u);
    const RatingsHandoff::Receipt &undone = afterUndo.receipts[0];
    EXPECT_EQ(undone.operation, "undo");
    EXPECT_EQ(undone.applied, 2);
    // Only the two photos the import changed are counted; the one that already matched is no part
    // of the undo.
    EXPECT_EQ(undone.total, 2);
    EXPECT_EQ(undone.sequence, 2);
    EXPECT_EQ(undone.catalogueID, imported.catalogueID);
    expectEveryReceiptAccepted(snapshot, 2);

    // Nothing left to undo: the dialog offers Apply Stars alone.
    run("Get", {"cancel"});
    ASSERT_EQ(shown("confirm").size(), 1u);
    EXPECT_EQ(shown("confirm")[0]["otherVerb"], "");
    EXPECT_EQ(stars(), original);
}

TEST_F(PluginRoundTrip, PhotosMissingFromTheCatalogueOrChangedOnDiskAreSkipped)
{
    const RatingsHandoff::Snapshot snapshot = send();
    // One photo is not in this catalogue, and one original grew since.
    json &photos = state["catalogue"]["photos"];
    // Removes DSC_0001, the first photo listed in the constructor.
    photos.erase(photos.begin());
    // Without this the size check in expectOnlyStarsChanged() would compare three photos with
    // four.
    before = photos;
    std::ofstream(shoot.root() / "DSC_0100.jpg", std::ios::app | std::ios::binary) << "extra";
    run("Get", {"ok"});

    // Stays at 1 although the transfer says 5, because the file on disk is no longer the one that
    // was rated.
    EXPECT_EQ(stars().at(pathOf("DSC_0100.jpg")), 1);
    EXPECT_EQ(stars().at(pathOf("Ceremony/DSC_0002.jpg")), 2);
    expectOnlyStarsChanged();
    RatingsHandoff::Status read = status();
    EXPECT_FALSE(read.warning.has_value());
    ASSERT_EQ(read.receipts.size(), 1u);
    // One skip for the photo missing from the catalogue and one for the grown file. With one match
    // and none applied the counts still add up to 3, so skipped photos are reported and not
    // dropped from the total.
    EXPECT_EQ(read.receipts[0].skipped, 2);
    EXPECT_EQ(read.receipts[0].alreadyMatching, 1);
    EXPECT_EQ(read.receipts[0].applied, 0);
    EXPECT_EQ(read.receipts[0].total, 3);
    expectEveryReceiptAccepted(snapshot, 1);
}

TEST_F(PluginRoundTrip, CancellingTheReviewChangesNothingAndWritesNoReceipt)
{
    send();
    run("Get", {"cancel"});
    EXPECT_EQ(state["catalogue"]["photos"], before);
    // is_empty() throws for a folder that does not exist, so this also relies on send() having
    // created the receipts folder.
    EXPECT_TRUE(fs::is_empty(receipts()));
}

TEST_F(PluginRoundTrip, ADamagedOrForeignTransferChangesNoStar)
{
    // Starts from the good transfer each time and changes one thing, so a case departs from a
    // valid document in a single field. The local document hides the fixture's member, which stays
    // as it was.
    const auto edited = [&](const std::function<void(json &)> &change) {
        json document = json::parse(bytes.toStdString());
        change(document);
        return document.dump(2);
    };
    struct Case {
        const char *what;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"cut short", bytes.left(bytes.size() / 2).toStdString()},
        {"not JSON", "ratings: 5 stars for everything"},
        {"empty", ""},
        {"another format", edited([](json &d) { d["format"] = "com.example.ratings"; })},
        {"another version", edited([](json &d) { d["version"] = 2; })},
        {"another shoot's transfer in this channel", edited([](json &d) { d["projectID"] = "someone-else"; })},
        {"a path that climbs out", edited([](json &d) { d["entries"][0]["relativePath"] = "../DSC_0100.jpg"; })},
        {"seven stars", edited([](json &d) { d["entries"][0]["rating"] = 7; })},
        {"a fractional rating", edited([](json &d) { d["entries"][1]["rating"] = 2.5; })},
        {"no entries", edited([](json &d) { d["entries"] = json::array(); })},
    };
    // Sent once for all cases: each one overwrites only transfer.json, and as none may write a
    // receipt, the folder stays empty for the next.
    send();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(channel() / "transfer.json", std::ios::trunc | std::ios::binary) << c.content;
        // The answer is "ok" on purpose. Should a bad transfer get as far as the review, it would
        // be accepted and the stars would change; the empty "confirm" list shows that it is
        // refused before that.
        run("Get", {"ok"});
        EXPECT_EQ(state["catalogue"]["photos"], before);
        EXPECT_TRUE(shown("confirm").empty());
        ASSERT_EQ(shown("message").size(), 1u);
        EXPECT_EQ(shown("message")[0]["detail"], refusal);
        EXPECT_TRUE(fs::is_empty(receipts()));
    }
}

TEST_F(PluginRoundTrip, WithNothingSentNothingIsFoundAndNothingChanges)
{
    run("Get", {"ok"});
    EXPECT_EQ(state["catalogue"]["photos"], before);
    ASSERT_EQ(shown("message").size(), 1u);
    EXPECT_TRUE(shown("message")[0]["detail"].get<std::string>().starts_with("No ratings sent from Quillmere match"));
    // Looking for a transfer must not create the support folder as a side effect.
    EXPECT_FALSE(fs::exists(shoot.support()));
}

TEST_F(PluginRoundTrip, ImportReadsAnExportedRatingsFile)
{
    const fs::path exports = shoot.dir() / "exports";
    fs::create_directories(exports);
    auto written = RatingsTransferController::writeRatingsFile(document, exports);
    ASSERT_TRUE(written.has_value()) << errorMessage(written.error()).toStdString();
    state["openFile"] = written->native();
    run("Import", {"ok"});
    for (const RatingsTransfer::Entry &entry : document.entries)
        EXPECT_EQ(stars().at(pathOf(entry.relativePath)), entry.rating) << entry.relativePath;
    EXPECT_EQ(stars().at(pathOf("Other/IMG_0001.jpg")), 3);
    expectOnlyStarsChanged();
    // No channel took part: no folder appeared for one.
    EXPECT_FALSE(fs::exists(shoot.support()));

    // A damaged file is refused whole.
    const json applied = state["catalogue"]["photos"];
    std::ofstream(*written, std::ios::trunc | std::ios::binary) << bytes.left(100).toStdString();
    run("Import", {"ok"});
    EXPECT_EQ(state["catalogue"]["photos"], applied);
    ASSERT_EQ(shown("message").size(), 1u);
    EXPECT_EQ(shown("message")[0]["detail"], refusal);
}

// A Lightroom catalogue named with every control and format character the
// application refuses in a receipt: the plug-in takes them all out, and its
// receipt is read as this catalogue's.
TEST_F(PluginRoundTrip, EveryControlAndFormatCharacterIsTakenOutOfTheCatalogueName)
{
    QString hidden;
    // Walks every code point instead of keeping a list, so the set follows the Unicode tables of
    // the Qt in use. NUL and the slash cannot occur in a file name, and surrogates are not
    // characters on their own.
    for (char32_t scalar = 0; scalar <= 0x10FFFF; ++scalar) {
        if (scalar == 0 || scalar == '/' || (scalar >= 0xD800 && scalar <= 0xDFFF))
            continue; // a file name holds neither
        const QChar::Category category = QChar::category(scalar);
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            hidden += QString::fromUcs4(&scalar, 1);
    }
    // Guards against an empty or tiny set, with which the test would pass without testing
    // anything. The size is in UTF-16 units, so a character above U+FFFF counts twice.
    ASSERT_GT(hidden.size(), 150);
    // The hidden characters follow the space, so taking them out leaves "Test Catalogue" with
    // exactly one space.
    const std::string name = "Test " + hidden.toStdString() + "Catalogue";
    // Only a path in the state; the test creates no such file.
    catalogueFile = shoot.dir() / "Lightroom" / (name + ".lrcat");
    state["catalogue"]["path"] = catalogueFile.native();

    const RatingsHandoff::Snapshot snapshot = send();
    run("Get", {"ok"});
    const RatingsHandoff::Status read = status();
    EXPECT_FALSE(read.warning.has_value()) << "a receipt was refused";
    ASSERT_EQ(read.receipts.size(), 1u);
    EXPECT_EQ(read.receipts[0].catalogueName, "Test Catalogue");
    // The ID is the digest of the path with all its hidden characters; only the displayed name is
    // stripped. Hashing the stripped name would give another ID.
    EXPECT_EQ(read.receipts[0].catalogueID, sha256Hex(catalogueFile.native()));
    expectEveryReceiptAccepted(snapshot, 1);
}

} // namespace
} // namespace quillmere
