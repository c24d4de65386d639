// The Generate page against real preview runs on generated shoots: every
// situation the photographer can meet, read through the widget tree, and
// screenshots of a run part-way through and finished in both appearances.

#include "design/QMButtons.h"
#include "design/QMDisclosureGroup.h"
#include "design/QMPalette.h"
#include "design/QMSwitch.h"
#include "platform/ByteCountFormatter.h"
#include "preferences/Preferences.h"
#include "previews/PreviewStorageModel.h"
#include "previews/PreviewStorageView.h"
#include "previews_ui/GenerateTestSupport.h"

#include "fixtures/Fixtures.h"
#include "fixtures/TempDir.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyleFactory>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>

namespace quillmere {
namespace {

using namespace quillmere::testing;
namespace fs = std::filesystem;

// Drives real preview runs on a small generated shoot and checks what the page then shows. A test
// that runs previews builds the shoot, scans it, shows the page, waits until the start button is
// enabled, clicks it and waits for the service. Work goes on in the background and reaches the
// widgets through the event queue, so posted events are delivered before labels are read. Style,
// palette and default locale belong to the whole process, so they are set afresh before each test.
// The helpers compare complete texts, so any change of wording on the page has to be made here
// too.
class GeneratePageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Expected texts use US number forms such as "1,920 px", so the locale is fixed here
        // instead of being taken from the machine.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // Fusion is drawn by Qt itself, so sizes and screenshots do not depend on the desktop's
        // native style. The application takes ownership of the style object.
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light));
    }
    // The palette outlives a test, and screenshots() can return early with the dark one still set,
    // so light is restored here whatever happened.
    void TearDown() override { QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light)); }

    static QStringList texts(const QWidget &page) { return shownTexts(&page); }

    // The match is against whole entries: "Pause" is not found inside "Paused — click Resume to
    // continue.", so a button and a sentence that share a word are told apart.
    static void expectShown(const QWidget &page, const QString &text)
    {
        EXPECT_TRUE(texts(page).contains(text)) << "missing: " << text.toStdString();
    }
    // Only an identical entry counts as shown, so the text given here must be spelled exactly as
    // the page spells it, or the check passes without testing anything.
    static void expectNotShown(const QWidget &page, const QString &text)
    {
        EXPECT_FALSE(texts(page).contains(text)) << "unexpected: " << text.toStdString();
    }

    // The directory macro must be a string literal, because it is joined to the file pattern at
    // compile time. The name "generate-running-dark" gives "generate-running-dark.png" in that
    // directory. mkpath also succeeds when the directory already exists.
    static QString screenshotPath(const QString &name)
    {
        QDir().mkpath(QStringLiteral(QUILLMERE_SCREENSHOT_DIR));
        return QStringLiteral(QUILLMERE_SCREENSHOT_DIR "/%1.png").arg(name);
    }

    // Both appearances of the page as it is now.
    static void screenshots(QWidget &page, const QString &name)
    {
        for (auto appearance : {QMPalette::Appearance::light, QMPalette::Appearance::dark}) {
            QApplication::setPalette(QMPalette::palette(appearance));
            // A palette change reaches the widgets as events. Without this delivery the grab could
            // still show the previous appearance.
            deliverPostedEvents();
            const QPixmap shot = page.grab();
            // A fatal assertion leaves only this helper; the calling test carries on with the
            // failure recorded.
            ASSERT_FALSE(shot.isNull());
            EXPECT_TRUE(shot.save(screenshotPath(
                name
                + (appearance == QMPalette::Appearance::dark ? QStringLiteral("-dark") : QStringLiteral("-light")))));
        }
        // The caller goes on checking the same page, so it gets the light appearance back along
        // with the events that go with it.
        QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light));
        deliverPostedEvents();
    }

    // The events of the run's diagnostics log so far, in order.
    static QStringList loggedEvents(const PreviewProgress &progress)
    {
        QStringList events;
        // ASSERT macros return nothing and cannot be used in a function with a result, so a
        // missing log is recorded with ADD_FAILURE and an empty list is returned.
        if (!progress.diagnosticLogPath) {
            ADD_FAILURE() << "the run has no log";
            return events;
        }
        const QByteArray all = QByteArray::fromStdString(readFile(progress.diagnosticLogPath->toStdString()));
        // The log holds one JSON object per line. The newline at the end leaves an empty last
        // piece, which is skipped. A line that does not parse, such as one only half written,
        // yields an empty event name and does not stop the reading.
        for (const QByteArray &line : all.split('\n'))
            if (!line.isEmpty())
                events << QJsonDocument::fromJson(line).object().value(QStringLiteral("event")).toString();
        return events;
    }

    // Waits until the pause holds the run: no item is still being worked on
    // and the next waits to start; then delivers what the last ones posted.
    static void waitForPauseToHold(GenerateShoot &shoot)
    {
        // Pausing does not interrupt items that have already started, so counts can still rise
        // after the click. Figures read before this wait ends may be out of date a moment later.
        ASSERT_TRUE(waitUntil([&] { return shoot.service().pauseHasTakenHold(); }, 30000));
        deliverPostedEvents();
    }

    // The storage panel's catalogue read counts as catalogue work, which
    // holds back a start for its moment.
    static void waitForStartable(PreviewProgressView &page)
    {
        // The button itself is polled, not the state behind it, so this also proves that the page
        // enables the button again without being asked.
        ASSERT_TRUE(waitUntil([&] { return page.generationButton()->button()->isEnabled(); }));
    }

    // As a fixture member this is built before SetUp and destroyed after the test body. A shoot
    // declared in a test is therefore gone before the environment it was given.
    UIEnvironment env;
};

// Covers the layout before any run: settings, estimate and start button are there, and nothing
// that belongs to a run is.
TEST_F(GeneratePageTest, BeforeAnyRunTheSettingsAndTheGenerateButtonAreShown)
{
    GenerateShoot shoot(env, 4);
    shoot.scan();
    PreviewProgressView &page = shoot.showPage();

    EXPECT_FALSE(page.hasRunActivity());
    // Several of these texts contain characters outside ASCII, such as the middle dot, so they are
    // converted from UTF-8.
    for (const char *text :
         {"02 / GET UP TO SPEED", "Big shoot. Light touch.",
          "Prepare lightweight previews for a fluid edit. Your RAW and JPEG originals stay exactly as they are.",
          "A preview for every view",
          "Compare and Screen are included. Add Native for a closer look at RAW photos. JPEGs use the original for "
          "1:1.",
          "Compare", "1,920 px", "Contact sheets & side by side", "Screen", "3,840 px", "Full-window viewing",
          "JPEG quality", "88%", "Native · A closer look",
          "Optional higher-resolution previews for RAW photos. JPEGs always use the original for 1:1, without extra "
          "native-preview storage.",
          "Prevent the computer from sleeping while processing",
          "Keep preview generation running during a long or overnight session.", "Generate Previews"})
        expectShown(page, QString::fromUtf8(text));
    // These belong to other situations: the first four to a run or its end, and "Long-edge cap" to
    // the native option, which is off here.
    for (const char *text : {"Start culling →", "Preview settings", "Pause", "Cancel", "Long-edge cap"})
        expectNotShown(page, QString::fromUtf8(text));
    EXPECT_FALSE(isShown(page.progressPanel(), &page));
    EXPECT_TRUE(page.generationButton()->isProminent());
    EXPECT_EQ(page.generationButton()->symbolName(), QStringLiteral("wand.and.rays"));
    waitForStartable(page);
    EXPECT_TRUE(page.nativeSwitch()->isEnabled());
    EXPECT_FALSE(page.nativeSwitch()->isChecked());
    EXPECT_TRUE(page.keepAwakeSwitch()->isChecked()) << "keeping awake is on by default";

    // With nothing generated yet the storage panel heads with the estimate.
    PreviewStorageSummary *summary = page.storagePanel()->summary();
    // The storage figures are read in the background and stay empty until the first measurement
    // arrives, so the labels are checked only after that.
    ASSERT_TRUE(waitUntil([&] { return page.storagePanel()->model().usage().has_value(); }));
    deliverPostedEvents();
    EXPECT_EQ(summary->titleLabel()->text(), QStringLiteral("Estimated full-set preview space"));
    EXPECT_TRUE(summary->valueLabel()->text().endsWith(QStringLiteral(" MB")));
    expectShown(page, QStringLiteral("No preview files stored yet."));
    // The line names only Screen and Compare because the native switch is off.
    expectShown(page, QStringLiteral("4 available photos · Screen + Compare"));
}

// Follows one run through its whole life with two pauses. The first comes before any item starts,
// so the zero state can be checked; the second comes part-way, so real counts, rate and remaining
// time can be.
TEST_F(GeneratePageTest, ARunIsPreparedPausedResumedAndFinished)
{
    GenerateShoot shoot(env, 14);
    shoot.scan();
    PreviewProgressView &page = shoot.showPage();
    waitForStartable(page);

    // Pausing at once holds every item while the work list is prepared.
    page.generationButton()->button()->click();
    // The run must count as running as soon as the click returns, since the pause button is used
    // next without waiting.
    ASSERT_TRUE(shoot.progress().isRunning);
    ASSERT_TRUE(isShown(page.pauseButton(), &page));
    page.pauseButton()->click();
    EXPECT_TRUE(shoot.service().paused());
    deliverPostedEvents();
    EXPECT_EQ(page.statusTitle(), QStringLiteral("Building your previews"));
    EXPECT_EQ(page.generationButton()->text(), QStringLiteral("Generating…"));
    EXPECT_FALSE(page.generationButton()->button()->isEnabled());
    EXPECT_EQ(page.pauseButton()->text(), QStringLiteral("Resume"));
    expectShown(page, QStringLiteral("Cancel"));
    expectNotShown(page, QStringLiteral("Start culling →"));
    // The work list is prepared in the background and may be complete by now, so the preparing
    // text is required only while the total is still zero.
    if (shoot.progress().total == 0)
        expectShown(page, QStringLiteral("Preparing work list — checking which previews need to be generated…"));

    // Settings are locked while the run lasts; keeping awake is not.
    EXPECT_FALSE(page.nativeSwitch()->isEnabled());
    EXPECT_FALSE(page.nativePicker()->isEnabled());
    EXPECT_TRUE(page.keepAwakeSwitch()->isEnabled());
    expectShown(page, QStringLiteral("Preview settings"));

    // The total is filled in even though the run is paused: a pause holds back the items, not the
    // preparation of the list.
    ASSERT_TRUE(waitUntil([&] { return shoot.progress().total == 14; }));
    // Held items never reach their photograph, which is the first thing an
    // item that starts logs.
    waitForPauseToHold(shoot);
    EXPECT_EQ(shoot.progress().completedCount(), 0) << "no item starts while paused";
    EXPECT_FALSE(loggedEvents(shoot.progress()).contains(QStringLiteral("image_started")))
        << "no item starts while paused";
    expectShown(page, QStringLiteral("0 / 14 processed"));
    expectShown(page, QStringLiteral("Paused — click Resume to continue."));

    // Resume, let a few finish, pause again: a run part-way through.
    page.pauseButton()->click();
    EXPECT_FALSE(shoot.service().paused());
    EXPECT_EQ(page.pauseButton()->text(), QStringLiteral("Pause"));
    expectNotShown(page, QStringLiteral("Paused — click Resume to continue."));
    // Three finished items give the rate and the estimate something to be worked out from, and
    // leave most of the 14 for the second pause to hold.
    ASSERT_TRUE(waitUntil([&] { return shoot.progress().done >= 3; }));
    page.pauseButton()->click();
    waitForPauseToHold(shoot);
    // On a fast machine the last item could finish before the pause takes hold. Stopping here with
    // a clear message is better than a string of puzzling text mismatches below.
    ASSERT_TRUE(shoot.progress().isRunning) << "the photographs were processed too quickly to pause";
    // A copy is taken so that all texts below are compared with one set of numbers. The exact
    // count is not fixed: items under way at the click still finish, so it may be above 3.
    const PreviewProgress mid = shoot.progress();
    ASSERT_LT(mid.completedCount(), 14);
    expectShown(page, QString::number(mid.completedCount()) + QStringLiteral(" / 14 processed"));
    expectShown(page, QStringLiteral("Succeeded: ") + QString::number(mid.done));
    expectShown(page, QStringLiteral("Failed: 0"));
    // The speed differs from machine to machine, so only its form is checked: digits, a point,
    // exactly one decimal, as in "12.0 images/sec".
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+\\.\\d images/sec$")).match(page.rateText()).hasMatch())
        << page.rateText().toStdString();
    expectShown(page, page.rateText());
    ASSERT_TRUE(mid.estimatedSecondsRemaining().has_value());
    // The expected text goes through the page's own formatter, so 61 seconds would read "≈ 1m 1s
    // remaining". The formatter itself is checked with fixed values in the last test.
    expectShown(page,
                QStringLiteral("≈ ") + PreviewProgressView::formatRemaining(*mid.estimatedSecondsRemaining())
                    + QStringLiteral(" remaining"));
    expectShown(page, QStringLiteral("Paused — click Resume to continue."));
    expectShown(page, QStringLiteral("Preview attempts completed"));
    // The bar counts photographs, not per cent: its maximum is the 14 of the work list.
    EXPECT_EQ(page.progressBar()->value(), mid.completedCount());
    EXPECT_EQ(page.progressBar()->maximum(), 14);
    ASSERT_TRUE(mid.diagnosticLogPath.has_value());
    expectShown(page, QStringLiteral("Processing details"));
    // The storage panel waits for the run.
    expectShown(page, QStringLiteral("Storage will refresh when the current work finishes."));
    EXPECT_FALSE(page.storagePanel()->summary()->refreshButton()->isEnabled());
    screenshots(page, QStringLiteral("generate-running"));

    page.pauseButton()->click();
    ASSERT_TRUE(waitUntil([&] { return shoot.runEnded(); }, 120000));
    deliverPostedEvents();
    EXPECT_EQ(shoot.progress().done, 14);
    EXPECT_EQ(page.statusTitle(), QStringLiteral("Preview session"));
    // Pausing and resuming twice must neither lose nor repeat a photograph, hence exactly 14 of
    // 14.
    for (const char *text : {"14 / 14 processed", "Succeeded: 14", "Failed: 0", "Preview generation complete.",
                             "Ready to cull", "Start culling →", "Check previews again", "Preview settings"})
        expectShown(page, QString::fromUtf8(text));
    for (const char *text : {"Pause", "Resume", "Cancel", "Paused — click Resume to continue."})
        expectNotShown(page, QString::fromUtf8(text));
    EXPECT_FALSE(page.generationButton()->isProminent());
    EXPECT_EQ(page.generationButton()->symbolName(), QStringLiteral("arrow.clockwise"));
    expectShown(page,
                QStringLiteral("Check for missing, failed or outdated previews using the current settings. "
                               "Ready previews are kept."));
    EXPECT_TRUE(page.nativeSwitch()->isEnabled());
    // The remaining time has no fixed wording to look for, so all texts are joined and searched
    // for its ending.
    EXPECT_FALSE(texts(page).join(QLatin1Char('\n')).contains(QStringLiteral(" remaining")));

    // Once the run is over the panel measures what is on disk.
    PreviewStorageSummary *summary = page.storagePanel()->summary();
    // All three conditions are needed: a figure exists, no new measurement is under way, and the
    // total is above zero. The measurement made before the run also left a figure, but that one
    // was for an empty store.
    ASSERT_TRUE(waitUntil([&] {
        const auto &usage = page.storagePanel()->model().usage();
        return usage && !page.storagePanel()->model().isMeasuring() && usage->totalBytes() > 0;
    }));
    deliverPostedEvents();
    // The folder is measured a second time, independently of the panel, so the label is compared
    // with the files on disk and not with the panel's own number.
    auto measured = CleanupService::measurePreviewStorage(shoot.root());
    ASSERT_TRUE(measured.has_value());
    EXPECT_EQ(summary->titleLabel()->text(), QStringLiteral("Actual preview storage"));
    EXPECT_EQ(summary->valueLabel()->text(), formatFileByteCount(measured->totalBytes()));
    // 14 photographs with a Compare and a Screen file each make 28.
    expectShown(page, QStringLiteral("28 files currently stored · same preview total as Storage Manager"));
    expectShown(page, QStringLiteral("Estimated full set with current settings"));
    screenshots(page, QStringLiteral("generate-finished"));

    // Start culling moves the workspace on.
    page.startCullingButton()->click();
    EXPECT_EQ(shoot.state().workflowStep(), WorkflowStep::cull);
}

// Cancels a run that is being held by a pause, then starts again and expects the rest to be made.
TEST_F(GeneratePageTest, ACancelledRunSaysSoAndKeepsWhatWasDone)
{
    GenerateShoot shoot(env, 10);
    shoot.scan();
    PreviewProgressView &page = shoot.showPage();
    waitForStartable(page);
    page.generationButton()->button()->click();
    // Pausing at once keeps the ten items from finishing, so the run is certain to be still going
    // when it is cancelled.
    page.pauseButton()->click();
    ASSERT_TRUE(waitUntil([&] { return shoot.progress().total == 10; }));
    page.cancelButton()->click();
    EXPECT_FALSE(shoot.service().paused()) << "cancelling ends the pause";
    ASSERT_TRUE(waitUntil([&] { return shoot.runEnded(); }));
    deliverPostedEvents();

    EXPECT_TRUE(shoot.progress().wasCancelled);
    EXPECT_EQ(page.statusTitle(), QStringLiteral("Preview generation stopped"));
    EXPECT_EQ(page.statusColor().lightColor(), QMPalette::systemOrange.lightColor());
    expectShown(page, QStringLiteral("Generation cancelled. Completed previews were kept; run again to resume."));
    expectNotShown(page, QStringLiteral("Preview generation complete."));
    expectShown(page, QStringLiteral("Generate Previews"));
    // The storage panel's catalogue read after the run counts as catalogue
    // work and may hold the start for a moment; then it is available again.
    EXPECT_TRUE(waitUntil([&] { return page.generationButton()->button()->isEnabled(); }, 5000));

    // Running again resumes: what was missing is generated now.
    page.generationButton()->button()->click();
    ASSERT_TRUE(waitUntil([&] { return shoot.runEnded(); }, 120000));
    deliverPostedEvents();
    // The count belongs to the new run alone. It is the full 10 because the pause had kept the
    // cancelled run from finishing any.
    EXPECT_EQ(shoot.progress().done, 10);
    expectShown(page, QStringLiteral("Preview generation complete."));
}

// Checks how the page words and colours a run in which some photographs fail and one in which all
// do.
TEST_F(GeneratePageTest, FailedPhotographsAreListedWithTheirReasons)
{
    struct Case {
        const char *name;
        int photos;
        int changed;
        const char *title;
        const char *error;
        bool red;
    };
    // With 2 of 4 failing the run counts as completed, shown in orange; with 1 of 1 failing it
    // counts as failed, shown in red. The two rows also cover the plural "2 images" and the
    // singular "1 image".
    const Case cases[] = {
        {"some", 4, 2, "Completed with some failures",
         "2 images could not be processed. The failed items can be retried.", false},
        {"all", 1, 1, "Preview generation failed", "1 image could not be processed. The failed items can be retried.",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own environment, which stands in for the fixture's, so the second
        // case does not start from what the first one left behind.
        UIEnvironment caseEnv;
        GenerateShoot shoot(caseEnv, c.photos);
        shoot.scan();
        // Photographs changed after the scan are refused, one by one.
        for (int i = 0; i < c.changed; ++i) {
            // The shoot's files are numbered from 4100, so the second case touches DSC_4100.jpg
            // alone and the first also DSC_4101.jpg. Appending leaves the picture data in place
            // but changes the file's size. The stream closes at the end of each pass, so the
            // change is on disk before the run starts.
            std::ofstream out(shoot.root() / ("DSC_" + std::to_string(4100 + i) + ".jpg"),
                              std::ios::binary | std::ios::app);
            out << "appended after the scan";
        }
        PreviewProgressView &page = shoot.showPage();
        waitForStartable(page);
        page.generationButton()->button()->click();
        ASSERT_TRUE(waitUntil([&] { return shoot.runEnded(); }, 120000));
        deliverPostedEvents();

        EXPECT_EQ(page.statusTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(page.statusColor().lightColor(),
                  (c.red ? QMPalette::systemRed : QMPalette::systemOrange).lightColor());
        expectShown(page, QString::fromUtf8(c.error));
        expectShown(page, QStringLiteral("Failed: ") + QString::number(c.changed));
        QMDisclosureGroup *failures = page.failuresGroup();
        ASSERT_NE(failures, nullptr);
        expectShown(page, QStringLiteral("Failed files (") + QString::number(c.changed) + QStringLiteral(")"));
        EXPECT_FALSE(failures->isExpanded()) << "the list starts collapsed";
        failures->setExpanded(true);
        deliverPostedEvents();
        const auto entries = failures->content()->findChildren<QWidget *>(QStringLiteral("failureEntry"));
        ASSERT_EQ(entries.size(), c.changed);
        // The entries are expected in the order in which the run recorded its failures, so index i
        // must mean the same photograph in both lists.
        for (int i = 0; i < c.changed; ++i) {
            auto *path = entries[i]->findChild<QLabel *>(QStringLiteral("failurePath"));
            auto *message = entries[i]->findChild<QLabel *>(QStringLiteral("failureMessage"));
            ASSERT_TRUE(path && message);
            EXPECT_EQ(path->text(), shoot.progress().failureDetails[i].relativePath);
            EXPECT_EQ(message->text(),
                      QStringLiteral("The source file is outside the project, unsafe, or has changed since scanning."));
            EXPECT_LT(path->y(), message->y()) << "the path stands above its reason";
        }
        // With no preview made there is nothing to cull, so the way onwards is offered only after
        // a partial failure.
        if (c.red) {
            expectNotShown(page, QStringLiteral("Ready to cull"));
            expectNotShown(page, QStringLiteral("Start culling →"));
        } else {
            expectShown(page, QStringLiteral("Ready previews available"));
            expectShown(page, QStringLiteral("Start culling →"));
        }
    }
}

// Here the decoder's message is too technical to lead with, so the entry has three parts: the
// path, a plain reason, and the original message folded away.
TEST_F(GeneratePageTest, AFailedRAWFileLeadsWithAPlainSentenceAndKeepsTheDecodersWordsUnderDetails)
{
    GenerateShoot shoot(env, 1);
    // A real camera's RAW file whose pixel data were removed: the decoder
    // refuses it in its own terms.
    writeFile(shoot.root() / "DSC_0001.nef", readFile(testdataDir() / "camera" / "Nikon.nef"));
    shoot.scan();
    PreviewProgressView &page = shoot.showPage();
    waitForStartable(page);
    QTest::mouseClick(page.generationButton()->button(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return shoot.runEnded(); }, 120000));
    deliverPostedEvents();
    ASSERT_EQ(shoot.progress().failed, 1);

    QMDisclosureGroup *failures = page.failuresGroup();
    ASSERT_NE(failures, nullptr);
    failures->setExpanded(true);
    deliverPostedEvents();
    const auto entries = failures->content()->findChildren<QWidget *>(QStringLiteral("failureEntry"));
    ASSERT_EQ(entries.size(), 1);
    auto *path = entries[0]->findChild<QLabel *>(QStringLiteral("failurePath"));
    auto *reason = entries[0]->findChild<QLabel *>(QStringLiteral("failureReason"));
    auto *message = entries[0]->findChild<QLabel *>(QStringLiteral("failureMessage"));
    ASSERT_TRUE(path && reason && message);
    EXPECT_EQ(path->text(), QStringLiteral("DSC_0001.nef"));
    EXPECT_EQ(reason->text(), QStringLiteral("The file could not be read: it appears to be damaged or incomplete."));
    EXPECT_TRUE(isShown(reason, &page));
    // Only the opening and the mention of a LibRaw code are compared, because the rest of the
    // message comes from the library.
    EXPECT_TRUE(message->text().startsWith(
        QStringLiteral("No usable embedded JPEG or decoded image was found. RAW fallback: ")))
        << message->text().toStdString();
    EXPECT_TRUE(message->text().contains(QStringLiteral("LibRaw code"))) << message->text().toStdString();
    // The decoder's words are folded away under "Details" until asked for.
    auto *details = entries[0]->findChild<QMDisclosureGroup *>(QStringLiteral("failureDetails"));
    ASSERT_NE(details, nullptr);
    EXPECT_FALSE(details->isExpanded());
    EXPECT_FALSE(isShown(message, &page));
    expectNotShown(page, message->text());
    QTest::mouseClick(details->headerRow(), Qt::LeftButton);
    deliverPostedEvents();
    EXPECT_TRUE(details->isExpanded());
    EXPECT_TRUE(isShown(message, &page));
    EXPECT_LT(path->y(), reason->y());
    // The message sits inside the nested details group, so its own y is relative to another parent
    // than the reason's. Both positions are mapped to the entry before they are compared.
    EXPECT_LT(reason->mapTo(entries[0], QPoint()).y(), message->mapTo(entries[0], QPoint()).y())
        << "the plain sentence comes before the decoder's detail";
}

// Moves the folder away, provokes a measuring error, moves it back, and expects the error to go
// without another click on refresh.
TEST_F(GeneratePageTest, OnceTheFolderIsReconnectedTheStorageIsMeasuredAgainAndNoStaleErrorStays)
{
    GenerateShoot shoot(env, 2);
    shoot.scan();
    PreviewProgressView &page = shoot.showPage();
    // The error as the page shows it, wherever the panel's state puts it.
    const auto storageError = [&]() -> QLabel * {
        for (auto *label : page.findChildren<QLabel *>())
            if (label->isVisibleTo(&page)
                && label->text().startsWith(QStringLiteral("Couldn’t measure preview storage")))
                return label;
        return nullptr;
    };
    // The panel's first catalogue read has to be over before the folder is moved, or the move
    // would catch it half-way.
    ASSERT_TRUE(waitUntil([&] { return !shoot.state().coreCatalogWorkCount(); }));

    // The folder goes away (a drive pulled, a folder moved) and is measured.
    const std::filesystem::path away = shoot.root().parent_path() / "moved-away";
    std::filesystem::rename(shoot.root(), away);
    ASSERT_FALSE(shoot.state().updateOfflineState());
    auto *refresh = page.findChild<QAbstractButton *>(QStringLiteral("refreshPreviewStorage"));
    ASSERT_NE(refresh, nullptr);
    // A click on a disabled button does nothing, so the test waits until refresh can be used.
    ASSERT_TRUE(waitUntil([&] { return refresh->isEnabled(); }));
    QTest::mouseClick(refresh, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return storageError() != nullptr; }, 20000))
        << shownTexts(&page).join(QLatin1Char('|')).toStdString();

    // Back in place, and reconnected as the banner's button does it.
    std::filesystem::rename(away, shoot.root());
    ASSERT_TRUE(shoot.state().updateOfflineState());
    // The streamed message is evaluated only when the check fails, which means the label was still
    // there at the last poll.
    EXPECT_TRUE(waitUntil([&] { return storageError() == nullptr; }, 20000))
        << "the error of the folder that was away: " << storageError()->text().toStdString();
}

// Goes through each kind of work that holds back a start, switching it on and off again on the
// same page.
TEST_F(GeneratePageTest, OtherWorkBlocksTheStartButNotTheRunningControls)
{
    GenerateShoot shoot(env, 2);
    shoot.scan();
    PreviewProgressView &page = shoot.showPage();
    AppState &state = shoot.state();
    waitForStartable(page);
    // The ticket is declared outside the cases because begin and end are separate functions: one
    // takes it, the other must release that same ticket.
    CatalogueWorkTicket work;

    struct Case {
        const char *name;
        std::function<void()> begin;
        std::function<void()> end;
    };
    const std::vector<Case> cases = {
        {"catalogue work",
         [&] {
             work = state.catalogueWork().tryBegin();
             ASSERT_TRUE(work);
         },
         [&] { work.end(); }},
        {"storage management", [&] { state.setIsManagingStorage(true); }, [&] { state.setIsManagingStorage(false); }},
        {"a cleanup", [&] { state.cleanupService().setIsWorking(true); },
         [&] { state.cleanupService().setIsWorking(false); }},
        // A sidecar sync holds a sidecar ticket from its admission to its result.
        {"a sidecar sync",
         [&] {
             work = state.catalogueWork().tryBegin(WorkKind::sidecar);
             ASSERT_TRUE(work);
         },
         [&] { work.end(); }},
        {"a scan",
         [&] {
             // The current progress is copied and only its running flag changed, so the rest of
             // the finished scan's result is kept.
             ScanProgress scanning = state.scanProgress();
             scanning.isRunning = true;
             state.setScanProgress(scanning);
         },
         [&] {
             ScanProgress done = state.scanProgress();
             done.isRunning = false;
             state.setScanProgress(done);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.begin();
        EXPECT_TRUE(page.generationBlocked());
        EXPECT_FALSE(page.generationButton()->button()->isEnabled());
        // A start that slips through does nothing; a scan only disables the
        // button (a run does not depend on it).
        if (std::string(c.name) != "a scan") {
            // The method is called directly, past the disabled button, to show that it does its
            // own check for other work.
            page.startGeneration();
            EXPECT_FALSE(shoot.service().isRunning());
            EXPECT_FALSE(page.hasRunActivity());
        }
        c.end();
        // The button must come back after every case. This also ensures that the next case starts
        // unblocked, so its result is its own.
        waitForStartable(page);
    }

    // A cleanup also locks the settings; keeping awake stays available.
    state.cleanupService().setIsWorking(true);
    EXPECT_FALSE(page.nativeSwitch()->isEnabled());
    EXPECT_TRUE(page.keepAwakeSwitch()->isEnabled());
    state.cleanupService().setIsWorking(false);
    EXPECT_TRUE(page.nativeSwitch()->isEnabled());
    // So does a sync.
    work = state.catalogueWork().tryBegin(WorkKind::sidecar);
    ASSERT_TRUE(work);
    EXPECT_FALSE(page.nativeSwitch()->isEnabled());
    EXPECT_TRUE(page.keepAwakeSwitch()->isEnabled());
    work.end();
    EXPECT_TRUE(page.nativeSwitch()->isEnabled());
}

// A scan that finishes without finding anything must lead to a notice and a way back, not to a
// start button that could be used.
TEST_F(GeneratePageTest, AShootWithoutPhotographsSendsTheUserBackToScan)
{
    GenerateShoot shoot(env, 0, "Empty card");
    shoot.scan();
    ASSERT_TRUE(shoot.state().scanProgress().didFinish);
    PreviewProgressView &page = shoot.showPage();
    EXPECT_TRUE(page.showsNoPhotographsNotice());
    expectShown(page, QStringLiteral("No photographs to preview"));
    expectShown(page, QStringLiteral("Return to Scan to add photographs or choose another shoot."));
    EXPECT_FALSE(page.generationButton()->button()->isEnabled());
    // The step is first set to generate, so that the check for scan below can only pass if the
    // button really changed it.
    shoot.state().setWorkflowStep(WorkflowStep::generate);
    page.backToScanButton()->click();
    EXPECT_EQ(shoot.state().workflowStep(), WorkflowStep::scan);
}

// The first run makes every preview, so the second one finds an empty work list and ends with its
// own message.
TEST_F(GeneratePageTest, ARunWithNothingToDoShowsItsMessage)
{
    GenerateShoot shoot(env, 2);
    shoot.scan();
    PreviewProgressView &page = shoot.showPage();
    waitForStartable(page);
    page.generationButton()->button()->click();
    ASSERT_TRUE(waitUntil([&] { return shoot.runEnded(); }, 120000));
    waitForStartable(page);
    page.generationButton()->button()->click();
    // The total tells the two runs apart: the first had 2 photographs, so 0 can only come from the
    // second.
    ASSERT_TRUE(waitUntil([&] { return shoot.runEnded() && shoot.progress().total == 0; }));
    deliverPostedEvents();
    EXPECT_EQ(shoot.progress().total, 0);
    for (const char *text :
         {"Preview session", "0 / 0 processed", "Succeeded: 0", "Failed: 0",
          "All requested previews are already up to date.", "Ready to cull", "Start culling →", "Check previews again"})
        expectShown(page, QString::fromUtf8(text));
    EXPECT_EQ(page.progressBar()->value(), 0);
}

// The native setting is one number in the project row: 0 is off, 1 matches the source, and a
// larger value is the cap in pixels.
TEST_F(GeneratePageTest, NativeSettingsAreStoredInTheProjectRow)
{
    GenerateShoot shoot(env, 1);
    shoot.scan();
    PreviewProgressView &page = shoot.showPage();
    // Reads the row from the database and not the app's copy, to prove the save took place. The
    // read can fail, and the row can be missing, so there are two levels to unwrap; -1 stands for
    // either and equals none of the values expected below.
    auto stored = [&] {
        auto project = shoot.database()->fetchProject();
        EXPECT_TRUE(project.has_value() && project->has_value());
        return project && *project ? (*project)->previewNativeLongEdge : -1;
    };

    page.nativeSwitch()->click();
    EXPECT_EQ(stored(), 1);
    EXPECT_EQ(shoot.state().project()->previewNativeLongEdge, 1);
    EXPECT_TRUE(page.nativeSwitch()->isChecked());
    expectShown(page, QStringLiteral("Long-edge cap"));
    expectShown(page,
                QStringLiteral("The storage summary below includes Native for RAW photos using this setting. "
                               "JPEG originals do not need a duplicate native preview."));
    QComboBox *picker = page.nativePicker();
    EXPECT_EQ(picker->currentText(), QStringLiteral("Match source (up to 12K)"));
    QStringList options;
    for (int i = 0; i < picker->count(); ++i)
        options << picker->itemText(i);
    EXPECT_EQ(options,
              (QStringList{QStringLiteral("Match source (up to 12K)"), QStringLiteral("4096 px"),
                           QStringLiteral("5120 px (5K)"), QStringLiteral("6016 px (Pro Display XDR)"),
                           QStringLiteral("7680 px (8K)")}));

    // Setting the index in code does not emit activated, which Qt sends only for a choice made by
    // the user, so the signal is emitted by hand. Index 2 is "5120 px (5K)", hence 5120 in the
    // row.
    picker->setCurrentIndex(2);
    Q_EMIT picker->activated(2);
    EXPECT_EQ(stored(), 5120);
    EXPECT_EQ(page.nativePicker()->currentText(), QStringLiteral("5120 px (5K)"));

    page.nativeSwitch()->click();
    EXPECT_EQ(stored(), 0);
    expectNotShown(page, QStringLiteral("Long-edge cap"));
    expectShown(page,
                QStringLiteral("Optional higher-resolution previews for RAW photos. JPEGs always use the "
                               "original for 1:1, without extra native-preview storage."));

    // Keeping awake is a preference, stored at once.
    page.keepAwakeSwitch()->click();
    EXPECT_FALSE(Preferences::shared().preventSleepDuringPreview());
    EXPECT_FALSE(page.keepAwakeSwitch()->isChecked());
    page.keepAwakeSwitch()->click();
    EXPECT_TRUE(Preferences::shared().preventSleepDuringPreview());
    // A change made elsewhere (the settings window) shows here at once.
    Preferences::shared().setPreventSleepDuringPreview(false);
    EXPECT_FALSE(page.keepAwakeSwitch()->isChecked());
    Preferences::shared().setPreventSleepDuringPreview(true);
    EXPECT_TRUE(page.keepAwakeSwitch()->isChecked());

    // A save that fails says so and leaves the setting as stored.
    const ProjectRecord before = *shoot.state().project();
    // With the database closed the next save has to fail.
    ASSERT_TRUE(shoot.database()->close().has_value());
    page.nativeSwitch()->click();
    EXPECT_EQ(shoot.state().project(), before);
    ASSERT_TRUE(shoot.progress().error.has_value());
    EXPECT_TRUE(shoot.progress().error->startsWith(QStringLiteral("Could not save preview settings: ")));
    EXPECT_TRUE(page.hasRunActivity()) << "the error shows the run layout";
    expectShown(page, *shoot.progress().error);
    // The click had already flipped the switch, so the page has to set it back to the stored
    // value, which is off.
    EXPECT_FALSE(page.nativeSwitch()->isChecked());
}

TEST(GeneratePageFormatTest, RemainingTimeAndRate)
{
    // The time is rounded to whole seconds before it is split: 59.4 stays "59s", 59.5 becomes 60
    // and reads "1m 0s", 3599.5 becomes 3600 and reads "1h 0m". From an hour upwards seconds are
    // dropped, so 3661 reads "1h 1m". Negative and undefined values count as zero, and huge ones
    // stop at 87660 hours, ten years of 365.25 days.
    const std::pair<double, const char *> remaining[] = {
        {0, "0s"},     {-3, "0s"},        {std::nan(""), "0s"}, {59.4, "59s"},       {59.5, "1m 0s"},
        {61, "1m 1s"}, {3599.5, "1h 0m"}, {3661, "1h 1m"},      {1e12, "87660h 0m"},
    };
    for (const auto &[seconds, text] : remaining)
        EXPECT_EQ(PreviewProgressView::formatRemaining(seconds), QString::fromLatin1(text)) << seconds;
    // German writes a decimal comma, so this shows that the rate keeps its point whatever the
    // default locale is.
    QLocale::setDefault(QLocale(QLocale::German));
    // A rate of zero gives an empty text and not "0.0 images/sec".
    EXPECT_EQ(PreviewProgressView::rateText(0), QString());
    EXPECT_EQ(PreviewProgressView::rateText(12), QStringLiteral("12.0 images/sec"));
    EXPECT_EQ(PreviewProgressView::rateText(2.34), QStringLiteral("2.3 images/sec"));
    // This test does not use the fixture, so it puts the process-wide locale back itself.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

} // namespace
} // namespace quillmere
