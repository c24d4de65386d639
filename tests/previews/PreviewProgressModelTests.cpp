/*
 * Pins down what the preview screen says about a run. PreviewProgressModel is built from a
 * PreviewProgress, a ScanProgress, the other work going on and a paused flag, and answers with
 * titles, tones, locks and text lines. The tests fill in plain records, build a model from them
 * and compare its answers, so they need neither a service nor an event loop. The helpers set a few
 * fields and leave the others at their defaults. The last test covers the free functions that
 * format rate, time left and the failures title.
 */
#include "previews/PreviewProgressModel.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

using namespace quillmere;

namespace {

// Sets the running flag and the three counters. Flags such as wasCancelled, canContinue and
// isFinalizing keep their defaults, so a test that depends on one has to set it on the returned
// record.
PreviewProgress run(bool running, qint64 total, qint64 done, qint64 failed)
{
    PreviewProgress p;
    p.isRunning = running;
    p.total = total;
    p.done = done;
    p.failed = failed;
    return p;
}

// didFinish is what separates an empty shoot from one not scanned yet: both have zero photographs
// found, but a default ScanProgress has not finished.
ScanProgress finishedScan(qint64 found)
{
    ScanProgress scan;
    scan.didFinish = true;
    scan.totalFound = found;
    return scan;
}

} // namespace

TEST(PreviewProgressModel, StatusTitleAndToneOfEachRunState)
{
    using Tone = PreviewStatusTone;
    struct Case {
        const char *name;
        PreviewProgress run;
        bool cancelled;
        const char *title;
        Tone tone;
    };
    // Failures and cancelling both raise the tone. With something done it stays at warning (8
    // done, 2 failed); with nothing done in an ended run it becomes failure (0 done, 10 failed, or
    // cancelled with 0 done and 3 failed). A run still going stops at warning even with failures
    // alone. In the last row the running state wins the title, yet the cancelled flag still turns
    // the tone to warning.
    const Case cases[] = {
        {"never run", run(false, 0, 0, 0), false, "Preview session", Tone::accent},
        {"clean finish", run(false, 10, 10, 0), false, "Preview session", Tone::accent},
        {"running", run(true, 10, 3, 0), false, "Building your previews", Tone::accent},
        {"running with failures", run(true, 10, 3, 2), false, "Building your previews", Tone::warning},
        {"running, only failures so far", run(true, 10, 0, 2), false, "Building your previews", Tone::warning},
        {"cancelled", run(false, 10, 4, 0), true, "Preview generation stopped", Tone::warning},
        {"cancelled with failures", run(false, 10, 0, 3), true, "Preview generation stopped", Tone::failure},
        {"some failed", run(false, 10, 8, 2), false, "Completed with some failures", Tone::warning},
        {"all failed", run(false, 10, 0, 10), false, "Preview generation failed", Tone::failure},
        {"running beats cancelled", run(true, 10, 4, 0), true, "Building your previews", Tone::warning},
    };
    for (const Case &c : cases) {
        PreviewProgress p = c.run;
        // The cancelled flag is not among run()'s parameters, so it goes onto a copy of the case's
        // record before the model is built.
        p.wasCancelled = c.cancelled;
        const PreviewProgressModel model(p, ScanProgress{}, {});
        EXPECT_EQ(model.statusTitle(), QString::fromUtf8(c.title)) << c.name;
        EXPECT_EQ(model.statusTone(), c.tone) << c.name;
    }
}

TEST(PreviewProgressModel, WhatBlocksARunWhatLocksTheSettingsAndWhatRefusesAStart)
{
    struct Case {
        const char *name;
        PreviewOtherWork other;
        bool scanRunning;
        bool running;
        bool blocked;
        bool locked;
        bool mayStart;
    };
    // The three answers are independent. A scan blocks the button but leaves generationMayStart
    // true; a run locks the settings and blocks nothing here. Catalogue work and storage
    // management block the button without locking the settings, while a sync, a clean-up and
    // capability work do both. In these rows generationMayStart turns false for the work named in
    // PreviewOtherWork and for nothing else.
    const Case cases[] = {
        {"nothing else at work", {}, false, false, false, false, true},
        {"a scan", {}, true, false, true, false, true},
        {"a run", {}, false, true, false, true, true},
        {"catalogue work", {.catalogueWork = true}, false, false, true, false, false},
        {"managing storage", {.managingStorage = true}, false, false, true, false, false},
        {"a sidecar sync", {.syncing = true}, false, false, true, true, false},
        {"a clean-up", {.cleanupWorking = true}, false, false, true, true, false},
        {"optional capability work", {.optionalCapabilityWork = true}, false, false, true, true, false},
        // The button stays as it is while the shoot closes; the start is refused.
        {"closing the shoot", {.closingProject = true}, false, false, false, false, false},
    };
    for (const Case &c : cases) {
        const PreviewProgress p = run(c.running, 10, 0, 0);
        // Ten photographs are found so that the notice about an empty shoot, which blocks a run as
        // well, cannot be the cause of a blocked button here.
        ScanProgress scan = finishedScan(10);
        scan.isRunning = c.scanRunning;
        const PreviewProgressModel model(p, scan, c.other);
        EXPECT_EQ(model.generationBlocked(), c.blocked) << c.name;
        EXPECT_EQ(model.settingsLocked(), c.locked) << c.name;
        EXPECT_EQ(model.generationMayStart(), c.mayStart) << c.name;
    }
}

TEST(PreviewProgressModel, AShootWithoutPhotographsShowsTheNoticeAndBlocksARun)
{
    struct Case {
        const char *name;
        ScanProgress scan;
        bool canContinue;
        bool notice;
    };
    // This scan and the next have finished with nothing found, just like the empty shoot. The
    // error text or the running flag is the one difference that must keep the notice away.
    ScanProgress failed = finishedScan(0);
    failed.error = QStringLiteral("The folder could not be read");
    ScanProgress rescanning = finishedScan(0);
    rescanning.isRunning = true;
    // The notice needs all of these together: a finished scan, nothing found, no error, no scan
    // running and no earlier previews to cull. Each row after the first breaks one of them.
    const Case cases[] = {
        {"empty shoot", finishedScan(0), false, true},
        {"photographs found", finishedScan(3), false, false},
        {"not scanned yet", ScanProgress{}, false, false},
        {"scan failed", failed, false, false},
        {"scanning again", rescanning, false, false},
        {"earlier previews can be culled", finishedScan(0), true, false},
    };
    for (const Case &c : cases) {
        PreviewProgress p;
        p.canContinue = c.canContinue;
        const PreviewProgressModel model(p, c.scan, {});
        EXPECT_EQ(model.showsNoPhotographsNotice(), c.notice) << c.name;
        // Two causes block a run here, the notice and a running scan. The row that scans again
        // therefore expects no notice and a blocked button at the same time.
        EXPECT_EQ(model.generationBlocked(), c.notice || c.scan.isRunning) << c.name;
    }
}

TEST(PreviewProgressModel, RunLayoutFollowsAnyTraceOfARun)
{
    // An untouched record shows no activity. Each of the five records below differs from it in a
    // single field, so any one trace has to be enough by itself, even a total of 1 with nothing
    // done yet.
    const PreviewProgress idle;
    EXPECT_FALSE(PreviewProgressModel(idle, {}, {}).hasRunActivity());
    PreviewProgress running;
    running.isRunning = true;
    PreviewProgress counted;
    counted.total = 1;
    PreviewProgress cancelled;
    cancelled.wasCancelled = true;
    PreviewProgress withMessage;
    withMessage.message = QStringLiteral("Every preview is up to date.");
    PreviewProgress withError;
    withError.error = QStringLiteral("Could not save preview settings: disk full");
    for (const PreviewProgress &p : {running, counted, cancelled, withMessage, withError})
        EXPECT_TRUE(PreviewProgressModel(p, {}, {}).hasRunActivity());
}

TEST(PreviewProgressModel, ButtonsOfTheActionRow)
{
    PreviewProgress p = run(true, 10, 2, 0);
    p.canContinue = true;
    // The paused state reaches the model as its fourth argument. The record is the same in both
    // lines, so the button text cannot come from it.
    EXPECT_EQ(PreviewProgressModel(p, {}, {}, false).pauseButtonText(), QStringLiteral("Pause"));
    EXPECT_EQ(PreviewProgressModel(p, {}, {}, true).pauseButtonText(), QStringLiteral("Resume"));
    // Start culling needs both an ended run and canContinue. The record begins with canContinue
    // set while running, then first one and then the other condition is changed.
    EXPECT_FALSE(PreviewProgressModel(p, {}, {}).showsStartCulling());
    p.isRunning = false;
    EXPECT_TRUE(PreviewProgressModel(p, {}, {}).showsStartCulling());
    p.canContinue = false;
    EXPECT_FALSE(PreviewProgressModel(p, {}, {}).showsStartCulling());
}

TEST(PreviewProgressModel, LinesWhileRunning)
{
    // Processed means succeeded plus failed, 40 + 10 = 50. That leaves 200 - 50 = 150 photographs,
    // which at 5 a second take 30 seconds, the figure expected in the remaining line.
    PreviewProgress p = run(true, 200, 40, 10);
    p.rateImagesPerSecond = 5;
    p.currentFile = QStringLiteral("Day 1/DSC_4100.NEF");
    const PreviewProgressLines lines = PreviewProgressModel(p, {}, {}, true).progressLines();
    EXPECT_FALSE(lines.readyText);
    EXPECT_FALSE(lines.finishing);
    EXPECT_FALSE(lines.preparing);
    ASSERT_TRUE(lines.showsLines);
    EXPECT_EQ(lines.barMaximum, 200);
    EXPECT_EQ(lines.barValue, 50);
    EXPECT_EQ(lines.accessibilityValue, QStringLiteral("50 of 200; 40 succeeded, 10 failed"));
    EXPECT_EQ(lines.processed, QStringLiteral("50 / 200 processed"));
    EXPECT_EQ(lines.rate, QStringLiteral("5.0 images/sec"));
    EXPECT_EQ(lines.succeeded, QStringLiteral("Succeeded: 40"));
    EXPECT_EQ(lines.failed, QStringLiteral("Failed: 10"));
    EXPECT_TRUE(lines.failedHighlighted);
    EXPECT_EQ(lines.remaining, QStringLiteral("≈ 30s remaining"));
    EXPECT_EQ(lines.currentFile, QStringLiteral("Day 1/DSC_4100.NEF"));
    EXPECT_TRUE(lines.pausedLine);
    EXPECT_FALSE(lines.cancelledLine);
}

TEST(PreviewProgressModel, WhichRowsShowInEachStageOfARun)
{
    struct Case {
        const char *name;
        bool running;
        bool finalizing;
        qint64 total;
        bool finishing;
        bool preparing;
        bool lines;
    };
    // Exactly one of the three layouts shows in each row. Finalizing wins whatever the total is; a
    // running record with a total of 0 is still preparing; the rest show the lines, including an
    // ended run that had nothing to do.
    const Case cases[] = {
        {"listing the work", true, false, 0, false, true, false},
        {"counting", true, false, 5, false, false, true},
        {"finishing", true, true, 5, true, false, false},
        {"finishing before any count", true, true, 0, true, false, false},
        {"finished", false, false, 5, false, false, true},
        {"finished with nothing to do", false, false, 0, false, false, true},
    };
    for (const Case &c : cases) {
        PreviewProgress p = run(c.running, c.total, 0, 0);
        p.isFinalizing = c.finalizing;
        p.rateImagesPerSecond = 2;
        p.currentFile = QStringLiteral("a.jpg");
        const PreviewProgressLines lines = PreviewProgressModel(p, {}, {}).progressLines();
        EXPECT_EQ(lines.finishing, c.finishing) << c.name;
        EXPECT_EQ(lines.preparing, c.preparing) << c.name;
        EXPECT_EQ(lines.showsLines, c.lines) << c.name;
    }
}

TEST(PreviewProgressModel, LinesAfterARun)
{
    PreviewProgress p = run(false, 10, 10, 0);
    p.canContinue = true;
    // Rate and current file are filled in on purpose, so that their lines being absent below
    // follows from the run having ended and not from missing input.
    p.rateImagesPerSecond = 4;
    p.currentFile = QStringLiteral("last.jpg");
    p.message = QStringLiteral("Every preview is up to date.");
    PreviewProgressLines clean = PreviewProgressModel(p, {}, {}).progressLines();
    EXPECT_EQ(clean.readyText, QStringLiteral("Ready to cull"));
    EXPECT_EQ(clean.readySymbol, QStringLiteral("checkmark.circle.fill"));
    EXPECT_FALSE(clean.failedHighlighted);
    // No time left nor a current file once the run is over.
    EXPECT_FALSE(clean.remaining);
    EXPECT_FALSE(clean.currentFile);
    EXPECT_EQ(clean.message, p.message);
    EXPECT_FALSE(clean.error);

    // The counters still add up to the total, 7 + 3 = 10. Failures and the cancelled flag are set
    // together, so this part does not tell which of the two changes the ready text and its symbol.
    p.done = 7;
    p.failed = 3;
    p.wasCancelled = true;
    p.error = QStringLiteral("Could not save preview settings: disk full");
    const PreviewProgressLines partial = PreviewProgressModel(p, {}, {}).progressLines();
    EXPECT_EQ(partial.readyText, QStringLiteral("Ready previews available"));
    EXPECT_EQ(partial.readySymbol, QStringLiteral("exclamationmark.circle"));
    EXPECT_TRUE(partial.failedHighlighted);
    EXPECT_TRUE(partial.cancelledLine);
    // The cancelled line takes the place of the run's message.
    EXPECT_FALSE(partial.message);
    EXPECT_EQ(partial.error, p.error);
}

TEST(PreviewProgressModel, TheBarStaysWithinItsRangeWhenTheCountersDisagree)
{
    struct Case {
        qint64 total, done, failed;
        int maximum, value;
    };
    // The maximum is held between 1 and INT_MAX and the value between 0 and the maximum. Done 12
    // plus failed 4 is 16 and is cut to 10. A negative counter counts as 0 before adding, so -2
    // and 3 give 3, not 1. With a total of 0 or less the value stays 0 even if something is done.
    // The cast to qint64 comes before the addition, which would overflow an int.
    const Case cases[] = {
        {0, 0, 0, 1, 0},
        {-3, 2, 0, 1, 0},
        {10, 12, 4, 10, 10},
        {10, -2, 3, 10, 3},
        {qint64(INT_MAX) + 5, qint64(INT_MAX) + 1, 0, INT_MAX, INT_MAX},
    };
    for (const Case &c : cases) {
        const PreviewProgressLines lines =
            PreviewProgressModel(run(false, c.total, c.done, c.failed), {}, {}).progressLines();
        EXPECT_EQ(lines.barMaximum, c.maximum) << c.total << " " << c.done << " " << c.failed;
        EXPECT_EQ(lines.barValue, c.value) << c.total << " " << c.done << " " << c.failed;
        EXPECT_LE(lines.barValue, lines.barMaximum);
    }
}

TEST(PreviewProgressText, RateRemainingAndFailuresTitle)
{
    // A rate of zero, below zero or NaN gives no text. QString compares a null and an empty string
    // as equal, so either would pass.
    EXPECT_EQ(previewRateText(0), QString());
    EXPECT_EQ(previewRateText(-1), QString());
    EXPECT_EQ(previewRateText(std::nan("")), QString());
    EXPECT_EQ(previewRateText(2.34), QStringLiteral("2.3 images/sec"));

    struct Case {
        double seconds;
        const char *text;
    };
    // Seconds are rounded before they are split: 59.6 becomes 60 and so 1m 0s. From an hour on the
    // seconds are dropped: 7830 is 2 hours and 630 seconds, shown as 10m. Negative, infinite and
    // NaN input reads 0s, whereas a huge finite value is capped at 87660 hours.
    const Case cases[] = {
        {0, "0s"},
        {-5, "0s"},
        {std::numeric_limits<double>::infinity(), "0s"},
        {std::nan(""), "0s"},
        {0.4, "0s"},
        {59.4, "59s"},
        {59.6, "1m 0s"},
        {185, "3m 5s"},
        {3600, "1h 0m"},
        {7830, "2h 10m"},
        {1e30, "87660h 0m"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(previewRemainingText(c.seconds), QString::fromLatin1(c.text)) << c.seconds;

    EXPECT_EQ(previewFailuresTitle(1), QStringLiteral("Failed files (1)"));
    EXPECT_EQ(previewFailuresTitle(12), QStringLiteral("Failed files (12)"));
}
