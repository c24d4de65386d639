// The preview storage panel: the summary's texts for every combination of
// measurement, estimate, error and busy state, and the panel measuring a
// real shoot, including one whose preview folder holds a link that leads
// out of the shoot.

#include "design/QMButtons.h"
#include "design/QMDisclosureGroup.h"
#include "fixtures/TempDir.h"
#include "platform/ByteCountFormatter.h"
#include "previews/PreviewStorageModel.h"
#include "previews/PreviewStorageView.h"
#include "previews_ui/GenerateTestSupport.h"
#include "scanning/ScanView.h"
#include "shell/StepPages.h"

#include <QLabel>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;
namespace fs = std::filesystem;

// Builds a usage from tier and bucket pairs, a bucket being bytes and then files. A tier given
// twice keeps its later bucket.
PreviewStorageUsage usageOf(std::initializer_list<std::pair<PreviewStorageTier, PreviewStorageBucket>> buckets)
{
    PreviewStorageUsage usage;
    for (const auto &[tier, bucket] : buckets)
        usage.tiers[tier] = bucket;
    return usage;
}

// Tests the summary widget with values made by hand, so no shoot, scan or event loop wait is
// needed here.
class StorageSummaryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        widgetApplication();
        // The expected texts hold "1,206" and "2.5 MB", whose separators follow the default
        // locale. Without a fixed one the results would depend on the machine.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
};

// Each row of the table is checked twice: through the static functions that choose the texts, and
// through a widget built from the same values.
TEST_F(StorageSummaryTest, HeadlineFollowsMeasurementEstimateErrorAndBusy)
{
    const PreviewStorageUsage stored = usageOf({{PreviewStorageTier::screen, {2'500'000, 3}}});
    // An empty usage is a finished measurement that found nothing. It differs from no usage at
    // all, which the rows below write as {} and which means nothing has been measured.
    const PreviewStorageUsage empty;
    // The first two numbers are the ends of the range: 99'123'200 and 430'899'200 bytes read as
    // "99.1–430.9 MB" in decimal megabytes, rounded to one place.
    const PreviewStorageEstimate estimate{99'123'200, 430'899'200, 100, false};
    struct Case {
        std::optional<PreviewStorageUsage> usage;
        std::optional<PreviewStorageEstimate> estimate;
        bool measuring, busy;
        std::optional<QString> error;
        const char *title;
        const char *value;
    };
    const QString error = QStringLiteral("Couldn’t measure preview storage: Refused");
    // The rows fix which state wins. Stored files beat the estimate, and measuring or busy changes
    // only their title, so the last figure stays readable. An empty usage falls back to the
    // estimate, or to "Updating…" while busy. An error hides the estimate whether or not a usage
    // is present.
    const Case cases[] = {
        {stored, estimate, false, false, {}, "Actual preview storage", "2.5 MB"},
        {stored, estimate, true, false, {}, "Preview storage · last measured", "2.5 MB"},
        {stored, estimate, false, true, {}, "Preview storage · last measured", "2.5 MB"},
        {empty, estimate, false, false, {}, "Estimated full-set preview space", "99.1–430.9 MB"},
        {empty, {}, false, false, {}, "Estimated full-set preview space", "Not estimated"},
        {empty, estimate, false, true, {}, "Estimated full-set preview space", "Updating…"},
        {empty, estimate, false, false, error, "Preview storage unavailable", "Unavailable"},
        {{}, estimate, false, false, error, "Preview storage unavailable", "Unavailable"},
        {{}, estimate, true, false, {}, "Preview storage", "Measuring…"},
        {{}, {}, false, true, {}, "Preview storage", "Updating…"},
    };
    for (const Case &c : cases) {
        PreviewStorageSummaryValues values{c.usage, c.estimate, {}, c.measuring, c.busy, c.error};
        // Names the failing row by its expected texts, since all the rows share the same
        // assertions.
        SCOPED_TRACE(std::string(c.title) + " / " + c.value);
        // The literals hold characters outside ASCII, such as the dash and the ellipsis, so they
        // are read as UTF-8.
        EXPECT_EQ(PreviewStorageSummary::headlineTitle(values), QString::fromUtf8(c.title));
        EXPECT_EQ(PreviewStorageSummary::headlineValue(values), QString::fromUtf8(c.value));
        PreviewStorageSummary summary(values, {});
        EXPECT_EQ(summary.titleLabel()->text(), QString::fromUtf8(c.title));
        EXPECT_EQ(summary.valueLabel()->text(), QString::fromUtf8(c.value));
        // Either flag alone is enough to disable the button; an error leaves it enabled, so the
        // user can try again.
        EXPECT_EQ(summary.refreshButton()->isEnabled(), !c.measuring && !c.busy);
        // A button without an accessible name of its own is announced by its text, so either one
        // may carry the wording.
        EXPECT_EQ(summary.refreshButton()->accessibleName().isEmpty() ? summary.refreshButton()->text()
                                                                      : summary.refreshButton()->accessibleName(),
                  QStringLiteral("Refresh preview storage"));
        EXPECT_EQ(summary.refreshButton()->toolTip(), QStringLiteral("Measure preview files again"));
    }
}

TEST_F(StorageSummaryTest, BreakdownListsTiersWithFilesInOrder)
{
    // The tiers are passed out of display order to show that the rows do not follow the caller.
    // Native has no files, and the negative size of the last tier must read as "0 KB". The file
    // counts 2 + 1 + 1200 + 0 + 3 give the 1,206 expected in the total.
    const PreviewStorageUsage usage = usageOf({
        {PreviewStorageTier::other, {-20, 2}},
        {PreviewStorageTier::compare, {120'000, 1}},
        {PreviewStorageTier::screen, {1'400'000, 1200}},
        {PreviewStorageTier::native, {0, 0}},
        {PreviewStorageTier::focus, {3'000, 3}},
    });
    // The two estimates are the full set and the native part of it. Both ends of a range share the
    // larger end's unit, so 500'000'000 to 1'200'000'000 bytes reads "0.5–1.2 GB".
    PreviewStorageSummaryValues values{usage,
                                       PreviewStorageEstimate{500'000'000, 1'200'000'000, 1206, true},
                                       PreviewStorageEstimate{1'000'000, 2'000'000, 1206, true},
                                       false,
                                       false,
                                       {}};
    PreviewStorageSummary summary(values, {});
    summary.resize(600, 800);
    summary.show();
    ASSERT_NE(summary.breakdownGroup(), nullptr);
    EXPECT_FALSE(summary.isBreakdownExpanded());
    // The breakdown starts collapsed, so it is opened before the visible texts are collected.
    summary.breakdownGroup()->setExpanded(true);
    EXPECT_TRUE(summary.isBreakdownExpanded());

    const QStringList shown = shownTexts(&summary);
    for (const char *text :
         {"1,206 files currently stored · same preview total as Storage Manager",
          "Storage breakdown",
          "Screen",
          "1,200 files",
          "1.4 MB",
          "Compare",
          "1 file",
          "120 KB",
          "Focus crops",
          "3 files",
          "3 KB",
          "Other preview files",
          "2 files",
          "0 KB",
          "Includes older and unreferenced preview files, even if that tier is now switched off. Originals, "
          "ratings, catalogues, logs and backups are not included. JPEG originals are used directly for 1:1 and "
          "need no Native cache.",
          "Estimated full set with current settings",
          "0.5–1.2 GB",
          "1,206 available photos · Screen + Compare + Native",
          "Native portion: 1.0–2.0 MB",
          "Planning range, not additional space needed or a size limit. JPEG detail and noise affect the result; "
          "focus-detail crops are excluded from this estimate.",
          "Where source dimensions are unknown, assumes 3:2 images; Match source Native uses a broad 24–64 MP range."})
        EXPECT_TRUE(shown.contains(QString::fromUtf8(text))) << "missing: " << text;
    // The list is searched for whole texts, so "Native portion: 1.0–2.0 MB" does not count as a
    // match here.
    EXPECT_FALSE(shown.contains(QStringLiteral("Native"))) << "a tier without files has no row";
    EXPECT_FALSE(shown.contains(QStringLiteral("No preview files stored yet.")));

    // Rows come in the tiers' order.
    QStringList order;
    // Rows are found by the prefix of their object names. The search follows the object tree, so
    // the order compared is that of the child widgets, not their positions on screen.
    for (QWidget *row : summary.findChildren<QWidget *>())
        if (row->objectName().startsWith(QStringLiteral("tier-")))
            order << row->objectName();
    // The screen tier's row is named tier-full, and no tier-native appears because that bucket
    // holds no files.
    EXPECT_EQ(order, (QStringList{"tier-full", "tier-compare", "tier-focus-crops", "tier-other"}));

    // The breakdown stays open across new values; busy hides the estimate.
    values.isBusy = true;
    // The same widget receives the new values; building another would lose the expanded state that
    // is checked next.
    summary.setValues(values);
    EXPECT_TRUE(summary.breakdownGroup()->isExpanded());
    const QStringList busy = shownTexts(&summary);
    EXPECT_TRUE(busy.contains(QStringLiteral("Storage will refresh when the current work finishes.")));
    EXPECT_FALSE(busy.contains(QStringLiteral("Estimated full set with current settings")));
}

TEST_F(StorageSummaryTest, OneStoredFileAndNoNativeTier)
{
    // Nothing is given for the native estimate, which drops Native from the list of tiers and
    // removes its portion line. The false in the full estimate leaves out the note on unknown
    // source dimensions.
    PreviewStorageSummaryValues values{usageOf({{PreviewStorageTier::screen, {900, 1}}}),
                                       PreviewStorageEstimate{10, 20, 1, false},
                                       {},
                                       false,
                                       false,
                                       {}};
    PreviewStorageSummary summary(values, {});
    summary.show();
    summary.breakdownGroup()->setExpanded(true);
    const QStringList shown = shownTexts(&summary);
    EXPECT_TRUE(shown.contains(QStringLiteral("1 files currently stored · same preview total as Storage Manager")));
    EXPECT_TRUE(shown.contains(QStringLiteral("1 file")));
    // Below 1,000 the size is given in bytes, not as a fraction of a kilobyte.
    EXPECT_TRUE(shown.contains(QStringLiteral("900 bytes")));
    EXPECT_TRUE(shown.contains(QStringLiteral("1 available photos · Screen + Compare")));
    // These lines are searched by their beginnings, so that the check holds whatever figures or
    // wording follow.
    for (const QString &text : shown) {
        EXPECT_FALSE(text.startsWith(QStringLiteral("Native portion: ")));
        EXPECT_FALSE(text.startsWith(QStringLiteral("Where source dimensions are unknown")));
    }
}

// Tests the panel that measures by itself. The environment belongs to the fixture, so it outlives
// the shoot and the panel that each test creates in its body.
class StoragePanelTest : public ::testing::Test {
protected:
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    UIEnvironment env;
};

TEST_F(StoragePanelTest, ALinkOutOfTheShootMakesStorageUnavailable)
{
    GenerateShoot shoot(env, 2);
    shoot.scan();
    TempDir elsewhere("quillmere-elsewhere");
    // The link's target is much larger than the real file. Had the link been followed, its 100,000
    // bytes would show up in the total.
    writeFile(elsewhere / "huge.jpg", std::string(100000, 'x'));
    writeFile(shoot.root() / ".Quillmere/previews/full/real.jpg", std::string(5000, 'x'));
    const fs::path link = shoot.root() / ".Quillmere/previews/full/linked.jpg";
    fs::create_symlink(elsewhere / "huge.jpg", link);

    PreviewStoragePanel panel(shoot.state().previewPageHost());
    panel.show();
    // Waits for the error and for the end of measuring, as both are asserted on. The posted events
    // are then delivered so that the labels show the model's new state.
    ASSERT_TRUE(waitUntil([&] { return panel.model().error().has_value() && !panel.model().isMeasuring(); }));
    deliverPostedEvents();
    const QString error = QStringLiteral("Couldn’t measure preview storage: Refused to access a path outside the "
                                         "selected project: ")
        + displayPath(link);
    EXPECT_EQ(*panel.model().error(), error);
    // One refused entry discards the whole measurement: the 5,000 bytes of the real file are not
    // offered as a partial total.
    EXPECT_FALSE(panel.model().usage().has_value());
    EXPECT_FALSE(panel.model().sources().has_value());
    PreviewStorageSummary *summary = panel.summary();
    EXPECT_EQ(summary->titleLabel()->text(), QStringLiteral("Preview storage unavailable"));
    EXPECT_EQ(summary->valueLabel()->text(), QStringLiteral("Unavailable"));
    const QStringList shown = shownTexts(&panel);
    EXPECT_TRUE(shown.contains(error));
    EXPECT_FALSE(shown.contains(QStringLiteral("No preview files stored yet."))) << "no estimate beside an error";
    EXPECT_TRUE(fs::exists(elsewhere / "huge.jpg"));
    EXPECT_EQ(shoot.state().coreCatalogWorkCount(), 0) << "the catalogue read was ended";

    // Removing the link and measuring again clears the error.
    fs::remove(link);
    summary->refreshButton()->click();
    // Checked straight after the click, with no wait between, so the error has to go at the start
    // of the measurement and not with its result.
    EXPECT_FALSE(panel.model().error().has_value()) << "the error goes when the new measurement starts";
    ASSERT_TRUE(waitUntil([&] { return panel.model().usage().has_value() && !panel.model().isMeasuring(); }));
    deliverPostedEvents();
    EXPECT_EQ(summary->titleLabel()->text(), QStringLiteral("Actual preview storage"));
    // With the link gone only real.jpg counts: 5,000 bytes, shown in decimal units as 5 KB.
    EXPECT_EQ(summary->valueLabel()->text(), QStringLiteral("5 KB"));
    // The estimate counts the two scanned photographs and not the one stored preview file.
    EXPECT_EQ(panel.estimate(false)->imageCount, 2);
    EXPECT_FALSE(panel.estimate(true).has_value()) << "native previews are off";
}

TEST_F(StoragePanelTest, WaitsWhileOtherWorkRunsAndForgetsAnotherShoot)
{
    GenerateShoot shoot(env, 1);
    shoot.scan();
    writeFile(shoot.root() / ".Quillmere/previews/compare/a.jpg", std::string(2000, 'x'));
    PreviewStoragePanel panel(shoot.state().previewPageHost());
    panel.show();
    ASSERT_TRUE(waitUntil([&] { return panel.model().usage().has_value() && !panel.model().isMeasuring(); }));

    // Busy: the last totals stay, marked as last measured.
    shoot.state().cleanupService().setIsWorking(true);
    // The key reflects the busy state at once; the texts follow after the posted events have been
    // delivered.
    EXPECT_TRUE(panel.refreshKey().busy);
    deliverPostedEvents();
    EXPECT_EQ(panel.summary()->titleLabel()->text(), QStringLiteral("Preview storage · last measured"));
    EXPECT_TRUE(shownTexts(&panel).contains(QStringLiteral("Storage will refresh when the current work finishes.")));
    EXPECT_FALSE(panel.summary()->refreshButton()->isEnabled());

    // When the work ends, a measurement starts by itself.
    writeFile(shoot.root() / ".Quillmere/previews/compare/b.jpg", std::string(3000, 'x'));
    shoot.state().cleanupService().setIsWorking(false);
    // Nothing presses the refresh button here. The total of 5,000 tells the new measurement from
    // the earlier one of 2,000, which is still held.
    ASSERT_TRUE(waitUntil([&] {
        return panel.model().usage() && panel.model().usage()->totalBytes() == 5000 && !panel.model().isMeasuring();
    }));

    // Without a shoot everything is forgotten.
    shoot.state().setProject(std::nullopt);
    deliverPostedEvents();
    EXPECT_FALSE(panel.model().usage().has_value());
    EXPECT_FALSE(panel.model().identity().has_value());
    EXPECT_EQ(panel.summary()->titleLabel()->text(), QStringLiteral("Preview storage"));
    EXPECT_EQ(panel.summary()->valueLabel()->text(), QStringLiteral("Measuring…"));
}

TEST_F(StoragePanelTest, TheScanPageShowsThePanelWithItsResults)
{
    GenerateShoot shoot(env, 2);
    shoot.scan();
    // The page as the workspace gets it, given its panel by the application.
    std::unique_ptr<QWidget> page(makeScanPage(shoot.state()));
    // The page comes back as a plain widget, so its real type is confirmed before the scan page's
    // own methods are used.
    auto *scanView = qobject_cast<ScanView *>(page.get());
    ASSERT_NE(scanView, nullptr);
    ScanView &view = *scanView;
    view.resize(1000, 1400);
    view.show();
    ASSERT_NE(view.storagePanel(), nullptr);
    auto *panel = qobject_cast<PreviewStoragePanel *>(view.storagePanel());
    ASSERT_NE(panel, nullptr);
    // The panel starts measuring without a request from the test; showing the page is enough.
    ASSERT_TRUE(waitUntil([&] { return panel->model().usage().has_value() && !panel->model().isMeasuring(); }));
    deliverPostedEvents();
    EXPECT_TRUE(isShown(panel, &view));
    // The scan has made no previews, so the measurement is present but empty and the headline
    // gives the estimate.
    EXPECT_EQ(panel->summary()->titleLabel()->text(), QStringLiteral("Estimated full-set preview space"));
    // Redrawing the page keeps the same panel and its measurement.
    view.refresh();
    view.refresh();
    deliverPostedEvents(); // a rebuilt section is shown once the event loop runs
    // Compares the pointer itself: a panel rebuilt by refresh() would be another object and would
    // have lost its measurement.
    EXPECT_EQ(view.storagePanel(), panel);
    EXPECT_TRUE(isShown(panel, &view));
    EXPECT_TRUE(panel->model().usage().has_value());
}

} // namespace
} // namespace quillmere
