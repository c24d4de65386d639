/*
 * Checks how sidecar backups are listed and how one of them is put back over the live XMP file.
 * The tests set up a SyncShoot, let a sync run or a planted file supply the backup, list it to get
 * a BackupEntry, then hand that entry to the restore. Afterwards they compare what must agree: the
 * live file, the backup folder, the rating row and the sync log. Some tests also change the row,
 * the files or the catalogue before or during the restore. The last one goes through the
 * asynchronous service instead of the static functions, and so also checks its error and its work
 * tickets.
 */
#include "metadata/XMPPacket.h"
#include "sync/SyncShoot.h"

#include "fixtures/QtApplication.h"

#include <QUuid>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::readFile;
using testing::SyncShoot;
using testing::writeFile;

// Lists backups through the static function, with no service or future involved. The gate is a
// local declared before the call, so it outlives the ticket handed over, and no ticket from an
// earlier call can stand in the way.
std::vector<BackupEntry> listed(SyncShoot &shoot)
{
    CatalogueWorkGate gate;
    return XMPSyncService::loadBackupEntries(shoot.root, *shoot.database, gate.tryBegin(WorkKind::sidecar));
}

// Runs one restore synchronously with a gate of its own. The default operations do the real file
// replacement; a test passes its own set to act in the middle of the write.
XMPSyncService::RestoreOutcome
restore(SyncShoot &shoot, const BackupEntry &entry,
        const SidecarReplaceOperations &replaceOperations = SidecarReplaceOperations::defaults())
{
    CatalogueWorkGate gate;
    return XMPSyncService::restoreBackup(gate.tryBegin(WorkKind::sidecar), entry, *shoot.database, shoot.root,
                                         replaceOperations);
}

// Reads the rating from the file itself and not from the catalogue, because the two differ for a
// reject: the packet holds -1 while the row holds rating 0 and the flag "reject".
std::optional<int> ratingIn(const std::filesystem::path &path)
{
    auto text = XMPPacket::decodeUTF8(QByteArray::fromStdString(readFile(path)));
    return XMPPacket::readRating(*text).value();
}

TEST(XMPBackupListing, ListsWellFormedBackupsNewestFirstWithTheirPhotograph)
{
    SyncShoot shoot;
    const ImageRecord image = shoot.photo("A.CR2");
    const std::filesystem::path folder = shoot.backupFolder();
    const std::string id = image.id;
    // The names follow stamp_id_original name. The files differ in one respect each, so a wrong
    // listing shows which rule was broken.
    writeFile(folder / ("2026-05-02T14-03-27Z_" + id + "_A.xmp"), "x");
    writeFile(folder / ("2026-05-02T14-03-27Z-2_" + id + "_A.xmp"), "xx");
    writeFile(folder / ("2026-05-01T10-00-00Z_" + id.substr(0, 8) + "_A_b.XMP"), "x");
    writeFile(folder / "2026-04-30T10-00-00Z__A.xmp", "x");   // empty prefix
    writeFile(folder / "2026-05-01T10-00-00Z_only.xmp", "x"); // one underscore
    writeFile(folder / ("2026-05-03T00-00-00Z_" + id + "_A.txt"), "x");
    // The size limit is 33,554,432 bytes (32 MiB) and is inclusive: this file is one byte over and
    // must be missing from the list, while the next one is exactly at the limit and must be in it.
    writeFile(folder / ("big_" + id + "_big.xmp"), std::string(33'554'433, 'x'));
    writeFile(folder / ("limit_" + id + "_limit.xmp"), std::string(33'554'432, 'x'));
    // Its stamp would make it the newest, but the listing does not descend into subfolders.
    writeFile(folder / "sub" / ("2026-05-09T00-00-00Z_" + id + "_A.xmp"), "x");
    // The link points at a backup that is itself listed and carries a valid name, so only its
    // being a link can keep it out.
    std::filesystem::create_symlink(folder / ("2026-05-02T14-03-27Z_" + id + "_A.xmp"),
                                    folder / ("2026-05-09T00-00-00Z_" + id + "_link.xmp"));

    const auto entries = listed(shoot);
    std::vector<std::string> names;
    for (const auto &entry : entries)
        names.push_back(entry.file.filename());
    // Order goes by the text before the first underscore, descending. "limit" leads because
    // letters sort after digits. The "-2" copy comes before the plain stamp, which a reverse sort
    // of whole names would get wrong, since '-' sorts before '_'.
    EXPECT_EQ(names,
              (std::vector<std::string>{"limit_" + id + "_limit.xmp", "2026-05-02T14-03-27Z-2_" + id + "_A.xmp",
                                        "2026-05-02T14-03-27Z_" + id + "_A.xmp",
                                        "2026-05-01T10-00-00Z_" + id.substr(0, 8) + "_A_b.XMP",
                                        "2026-04-30T10-00-00Z__A.xmp"}));
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[1].fileSize, 2);
    EXPECT_EQ(entries[1].imageRelativePath, "A.CR2");
    // Eight characters of the identifier are enough to find the photograph. Only the first two
    // underscores separate fields, so the one in "A_b.XMP" stays part of the original name.
    EXPECT_EQ(entries[3].imageIDPrefix, id.substr(0, 8));
    EXPECT_EQ(entries[3].originalXMPName, "A_b.XMP");
    EXPECT_EQ(entries[3].imageFilename, "A.CR2");
    // An entry with no matching photograph is still listed, just without a path.
    EXPECT_FALSE(entries[4].imageRelativePath);
    EXPECT_EQ(entries[4].imageIDPrefix, "");
}

TEST(XMPBackupListing, APrefixOfTwoPhotographsResolvesToNone)
{
    // "aa" begins both aa01 and aa02, so it names neither; "aa02" and "ab" each fit one record. An
    // ambiguous prefix has to give nothing, or a restore could write over the wrong photograph's
    // sidecar.
    std::vector<ImageRecord> images(3);
    images[0].id = "aa01";
    images[1].id = "aa02";
    images[2].id = "ab01";
    EXPECT_FALSE(XMPSyncService::resolveBackupImage(images, "aa"));
    EXPECT_EQ(XMPSyncService::resolveBackupImage(images, "aa02")->id, "aa02");
    EXPECT_EQ(XMPSyncService::resolveBackupImage(images, "ab")->id, "ab01");
    EXPECT_FALSE(XMPSyncService::resolveBackupImage(images, "ac"));
    // Every identifier starts with the empty string, so this needs a rule of its own: in a shoot
    // with a single photograph it would otherwise match that one.
    EXPECT_FALSE(XMPSyncService::resolveBackupImage(images, ""));
}

// A shoot whose sidecar A.xmp was synced once: the backup holds rating 1,
// the live sidecar rating 4.
struct SyncedOnce {
    SyncShoot shoot;
    ImageRecord image;
    BackupEntry entry;

    explicit SyncedOnce(const std::string &original = XMPPacket::newSidecar(1).toStdString())
    {
        // The order matters: the sidecar must exist before the run, since the run backs up the
        // bytes it is about to replace, and the row must be rated 4 by then so that there is
        // something to write.
        image = shoot.photo("A.CR2");
        writeFile(shoot.path("A.xmp"), original);
        shoot.rate(image, 4, "pick");
        // These are EXPECT checks because the fatal ASSERT macros return from the function and
        // cannot be used in a constructor. If the list were empty, at(0) below would throw and
        // stop the test there.
        EXPECT_EQ(shoot.run().updated, 1);
        auto entries = listed(shoot);
        EXPECT_EQ(entries.size(), 1u);
        entry = entries.at(0);
    }
};

TEST(XMPRestore, PutsTheBackupBackAfterBackingUpTheLiveSidecar)
{
    SyncedOnce synced;
    // Read before the restore, which replaces these bytes; they are compared with the new backup
    // further down.
    const std::string live = readFile(synced.shoot.path("A.xmp"));
    const auto outcome = restore(synced.shoot, synced.entry);
    ASSERT_EQ(outcome.record.action, "restored") << outcome.record.message.value_or("");
    EXPECT_FALSE(outcome.warning);
    EXPECT_EQ(readFile(synced.shoot.path("A.xmp")), readFile(synced.entry.file));
    const auto backups = synced.shoot.backups();
    // One backup comes from the fixture's sync and holds rating 1, the other was taken by the
    // restore and holds the live sidecar with rating 4. That second one makes a restore
    // reversible.
    ASSERT_EQ(backups.size(), 2u);
    ASSERT_TRUE(outcome.record.beforeBackupPath);
    EXPECT_EQ(readFile(*outcome.record.beforeBackupPath), live);
    EXPECT_EQ(outcome.record.message, "restored from " + synced.entry.file.filename().string());
    const RatingRecord row = *synced.shoot.rating(synced.image);
    // The rating follows the file, from 4 down to 1. A plain star rating says nothing about the
    // flag, so "pick" stays.
    EXPECT_EQ(row.rating, 1);
    EXPECT_EQ(row.flag, "pick");
    EXPECT_EQ(row.syncStatus, "synced");
    EXPECT_EQ(synced.shoot.log().back().action, "restored");
}

TEST(XMPRestore, RestoringARejectSetsTheFlagAndNoRatingClearsIt)
{
    // The backup holds -1 here, which the row cannot store as stars: it becomes rating 0 with the
    // flag "reject", replacing the fixture's 4 and "pick".
    SyncedOnce reject(XMPPacket::newSidecar(-1).toStdString());
    ASSERT_EQ(restore(reject.shoot, reject.entry).record.action, "restored");
    EXPECT_EQ(ratingIn(reject.shoot.path("A.xmp")), -1);
    EXPECT_EQ(reject.shoot.rating(reject.image)->rating, 0);
    EXPECT_EQ(reject.shoot.rating(reject.image)->flag, "reject");

    // The opposite direction: the row is made a reject with 3 stars, and a backup with rating 0
    // must bring both down, to 0 and "none". Keeping the flag would contradict the restored file.
    SyncedOnce unrated(XMPPacket::newSidecar(0).toStdString());
    unrated.shoot.rate(unrated.image, 3, "reject", "synced");
    auto entries = listed(unrated.shoot);
    ASSERT_EQ(restore(unrated.shoot, entries.back()).record.action, "restored");
    EXPECT_EQ(unrated.shoot.rating(unrated.image)->rating, 0);
    EXPECT_EQ(unrated.shoot.rating(unrated.image)->flag, "none");
}

TEST(XMPRestore, FindsARenamedLiveSidecarAndRefusesTwoSpellings)
{
    SyncedOnce synced;
    // Only the case of the extension changes. The restore must write to the spelling on disk;
    // creating A.xmp beside it would leave the photograph with two sidecars.
    std::filesystem::rename(synced.shoot.path("A.xmp"), synced.shoot.path("A.XMP"));
    ASSERT_EQ(restore(synced.shoot, synced.entry).record.action, "restored");
    EXPECT_EQ(readFile(synced.shoot.path("A.XMP")), readFile(synced.entry.file));
    EXPECT_FALSE(std::filesystem::exists(synced.shoot.path("A.xmp")));

    // Now both spellings exist, and nothing tells which of them belongs to the photograph, so the
    // restore must refuse and touch neither.
    writeFile(synced.shoot.path("A.xmp"), "other");
    const auto refused = restore(synced.shoot, synced.entry);
    EXPECT_EQ(refused.record.action, "failed");
    EXPECT_EQ(refused.record.message,
              "restore refused: Refused ambiguous XMP destination A.xmp because its ownership or existing sidecar "
              "is ambiguous.");
    EXPECT_EQ(readFile(synced.shoot.path("A.xmp")), "other");
}

TEST(XMPRestore, ABackupNameWithACounterRestoresOntoTheNameWithout)
{
    SyncShoot shoot;
    const ImageRecord image = shoot.photo("IMG_7.CR2");
    // The backup is planted by hand, with no sync before it. The target comes from the photograph,
    // IMG_7.CR2, so the counter in "IMG_7-2.xmp" must not produce a sidecar of that name.
    writeFile(shoot.backupFolder() / ("2026-05-02T14-03-27Z_" + image.id + "_IMG_7-2.xmp"),
              XMPPacket::newSidecar(2).toStdString());
    auto entries = listed(shoot);
    ASSERT_EQ(entries.size(), 1u);
    const auto outcome = restore(shoot, entries[0]);
    ASSERT_EQ(outcome.record.action, "restored") << outcome.record.message.value_or("");
    EXPECT_EQ(ratingIn(shoot.path("IMG_7.xmp")), 2);
    // No live sidecar existed: none was backed up.
    EXPECT_FALSE(outcome.record.beforeBackupPath);
    EXPECT_EQ(shoot.rating(image)->syncStatus, "synced");
    EXPECT_EQ(shoot.rating(image)->rating, 2);
}

TEST(XMPRestore, RefusalsAndFailuresLeaveTheLiveSidecar)
{
    struct Case {
        const char *name;
        std::function<void(SyncedOnce &, BackupEntry &)> prepare;
        std::string message;
        // The fixture already leaves one backup, so 1 means that the refused restore added none.
        int backupsAfter;
    };
    const std::vector<Case> cases = {
        {"EmptyPrefix", [](SyncedOnce &, BackupEntry &entry) { entry.imageIDPrefix.clear(); },
         "could not find image for backup identifier ", 1},
        {"RawTouched", [](SyncedOnce &s, BackupEntry &) { writeFile(s.shoot.path("A.CR2"), "different raw bytes"); },
         "restore refused: Refused XMP sync for A.CR2 because the RAW no longer matches the latest scan. Rescan "
         "before syncing.",
         1},
        {"ReadOnlyLiveSidecar",
         [](SyncedOnce &s, BackupEntry &) { ASSERT_EQ(::chmod(s.shoot.path("A.xmp").c_str(), 0444), 0); },
         "restore failed: Refused to overwrite read-only XMP file A.xmp.", 1},
        {"BackupHoldsTwoRatings",
         [](SyncedOnce &s, BackupEntry &entry) {
             // Opens the self-closed description and gives it a child element, so the packet
             // states rating 2 from newSidecar and 3 from the child. The restore cannot choose
             // between them and must stop before it writes.
             std::string text = XMPPacket::newSidecar(2).toStdString();
             text.replace(text.find("/>"), 2, "><xmp:Rating>3</xmp:Rating></rdf:Description>");
             writeFile(entry.file, text);
         },
         "restore failed: XMP contains more than one rating value.", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SyncedOnce synced;
        // A copy, so that a case can alter the entry alone. The file it points to is still the
        // fixture's backup.
        BackupEntry entry = synced.entry;
        c.prepare(synced, entry);
        // Taken after prepare, so that the comparison below shows only what the restore did.
        const std::string live = readFile(synced.shoot.path("A.xmp"));
        const auto logRows = synced.shoot.log().size();
        const auto outcome = restore(synced.shoot, entry);
        EXPECT_EQ(outcome.record.action, "failed");
        EXPECT_EQ(outcome.record.message, c.message);
        EXPECT_EQ(readFile(synced.shoot.path("A.xmp")), live);
        EXPECT_EQ(int(synced.shoot.backups().size()), c.backupsAfter);
        // A refusal is reported in the outcome but adds no row to the log, and the rating row
        // keeps its synced status because the file it describes has not changed.
        EXPECT_EQ(synced.shoot.log().size(), logRows);
        EXPECT_EQ(synced.shoot.rating(synced.image)->syncStatus, "synced");
    }
}

// The record step of a restore is given the rating row as it was before the
// sidecar was written; an edit made since must survive it and stay pending.
TEST(XMPRestore, TheRecordStepKeepsARowThatChangedSinceItsSnapshot)
{
    struct Case {
        const char *name;
        // What happens to the row (rated 4, pick, synced) after the snapshot;
        // each change touches one column, so each comparison is tried alone.
        std::function<void(RatingRecord &)> meanwhile;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, false},
        {"only the colour label and rated time",
         [](RatingRecord &row) {
             // Neither column is written by a restore, so a change to them does not count as a
             // newer edit, yet the label must survive the update.
             row.colorLabel = "red";
             row.ratedAt = catalogueNow() + std::chrono::seconds(5);
         },
         false},
        {"stars", [](RatingRecord &row) { row.rating = 2; }, true},
        {"flag", [](RatingRecord &row) { row.flag = "reject"; }, true},
        {"status", [](RatingRecord &row) { row.syncStatus = "dirty"; }, true},
        {"synced time", [](RatingRecord &row) { row.syncedAt = catalogueNow() + std::chrono::seconds(5); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SyncedOnce synced;
        const RatingRecord snapshot = *synced.shoot.rating(synced.image);
        ASSERT_EQ(snapshot.syncStatus, "synced");
        // The "nothing" case has an empty function, and calling one would throw
        // std::bad_function_call.
        if (c.meanwhile) {
            RatingRecord row = snapshot;
            c.meanwhile(row);
            synced.shoot.write([&](CatalogueConnection &db) { return RecordStore::save(db, row); });
        }
        // Read back after the change, so the comparisons use what the catalogue stored.
        const RatingRecord before = *synced.shoot.rating(synced.image);

        SyncLogRecord record;
        record.id = SyncLogRecord::newIdentifier();
        record.imageID = synced.image.id;
        record.xmpPath = synced.shoot.path("A.xmp").native();
        record.action = "restored";
        record.message = "restored from " + synced.entry.file.filename().native();
        record.createdAt = catalogueNow();
        const auto logRows = synced.shoot.log().size();
        synced.shoot.write([&](CatalogueConnection &db) {
            // The snapshot is passed on although the row may have moved on since; comparing the
            // two is how the step notices an edit. The 1 is the restored rating, which replaces
            // the 4 only if the row still matches.
            return XMPSyncService::recordRestore(db, record, synced.image, snapshot, 1);
        });

        const RatingRecord after = *synced.shoot.rating(synced.image);
        EXPECT_EQ(synced.shoot.log().size(), logRows + 1);
        if (c.changed) {
            // The newer edit stands and is queued for the next sync.
            RatingRecord expected = before;
            // Everything but the status must equal the edited row. For "synced time" that means a
            // row still marked synced turns dirty, since the restored file may not match it.
            expected.syncStatus = "dirty";
            EXPECT_EQ(after, expected);
        } else {
            EXPECT_EQ(after.rating, 1);
            EXPECT_EQ(after.flag, "pick");
            EXPECT_EQ(after.colorLabel, before.colorLabel);
            EXPECT_EQ(after.syncStatus, "synced");
        }
    }
}

TEST(XMPRestore, ARatingMadeWhileTheSidecarIsWrittenStaysAndIsPending)
{
    SyncedOnce synced;
    SidecarReplaceOperations operations = SidecarReplaceOperations::defaults();
    // Rates the photograph from inside the write, after the restore has taken its snapshot of the
    // row and before it records the result. This tests through the whole restore what the previous
    // test does on the record step alone.
    operations.reached = [&](SidecarReplaceStep step) {
        if (step == SidecarReplaceStep::synchronized)
            synced.shoot.rate(synced.image, 2, "none", "dirty");
    };
    const auto outcome = restore(synced.shoot, synced.entry, operations);
    ASSERT_EQ(outcome.record.action, "restored") << outcome.record.message.value_or("");
    EXPECT_EQ(readFile(synced.shoot.path("A.xmp")), readFile(synced.entry.file));
    const RatingRecord row = *synced.shoot.rating(synced.image);
    // File and row now disagree on purpose: the file has the backup's rating 1, the row the newer
    // 2, and "dirty" lets the next sync settle it.
    EXPECT_EQ(row.rating, 2);
    EXPECT_EQ(row.flag, "none");
    EXPECT_EQ(row.syncStatus, "dirty");
    EXPECT_EQ(synced.shoot.log().back().action, "restored");
}

TEST(XMPRestore, RemovesTheTemporaryFilesAKilledWriteLeftBesideTheSidecarAndBackups)
{
    SyncedOnce synced;
    // Builds a name in the form of our own temporary files, with an upper-case UUID. Each call
    // gives a new one, so the two files are distinct.
    const auto leftOver = [] {
        return ".quillmere-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString() + ".tmp";
    };
    const std::filesystem::path beside = synced.shoot.path(leftOver());
    const std::filesystem::path inBackups = synced.shoot.backupFolder() / leftOver();
    writeFile(beside, "left over");
    writeFile(inBackups, "left over");
    ASSERT_EQ(restore(synced.shoot, synced.entry).record.action, "restored");
    EXPECT_FALSE(std::filesystem::exists(beside));
    EXPECT_FALSE(std::filesystem::exists(inBackups));
}

TEST(XMPRestore, ACatalogueThatCannotFollowLeavesTheRowFailedNeverSynced)
{
    SyncedOnce synced;
    // The catalogue refuses the write: the log table is gone.
    synced.shoot.write([](CatalogueConnection &db) { return db.execute("DROP TABLE sync_log"); });
    auto outcome = restore(synced.shoot, synced.entry);
    // The file was replaced before the catalogue failed, so the action stays "restored" and the
    // trouble is reported as a warning.
    EXPECT_EQ(outcome.record.action, "restored");
    ASSERT_TRUE(outcome.warning);
    EXPECT_TRUE(outcome.warning->startsWith(
        QStringLiteral("The XMP was restored, but Quillmere could not update its catalogue: ")));
    EXPECT_EQ(readFile(synced.shoot.path("A.xmp")), readFile(synced.entry.file));
    // Without its log the failure row cannot be kept either; the rating row
    // still must not pass for synced with the file it no longer describes.
    EXPECT_EQ(synced.shoot.rating(synced.image)->syncStatus, "failed");
    // The row keeps its old 4 although the file now holds 1, which is why its status must not be
    // "synced".
    EXPECT_EQ(synced.shoot.rating(synced.image)->rating, 4);
}

TEST(XMPRestore, ServicePublishesTheOutcomeAsItsError)
{
    testing::coreApplication();
    SyncedOnce synced;
    // The gate is shared with the service, so the counts below show whether each operation gave
    // its ticket back.
    CatalogueWorkGate gate;
    XMPSyncService service(ExclusiveFileWriter::Operations::defaults(), gate);
    QFuture<std::vector<BackupEntry>> entries = service.listBackups(synced.shoot.root, synced.shoot.database);
    ASSERT_TRUE(testing::waitForFuture(entries));
    ASSERT_EQ(entries.result().size(), 1u);
    EXPECT_EQ(gate.count(WorkKind::sidecar), 0) << "the listing's ticket ended with it";
    BackupEntry missing = entries.result()[0];
    // No identifier starts with this text, so the lookup fails before any file is touched.
    missing.imageIDPrefix = "nothing";
    ASSERT_TRUE(testing::waitForFuture(service.restore(missing, synced.shoot.root, synced.shoot.database)));
    EXPECT_EQ(service.error(), QStringLiteral("could not find image for backup identifier nothing"));
    EXPECT_EQ(gate.count(WorkKind::sidecar), 0) << "a failed restore ends its ticket too";
    ASSERT_TRUE(testing::waitForFuture(service.restore(entries.result()[0], synced.shoot.root, synced.shoot.database)));
    // The successful restore clears the error left by the failed one.
    EXPECT_FALSE(service.error());
    EXPECT_FALSE(service.isSyncing());
    EXPECT_EQ(gate.count(WorkKind::sidecar), 0);
}

} // namespace
} // namespace quillmere
