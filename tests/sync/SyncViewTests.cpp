// The Sync page inside the real application: its workspace step, the real
// application state and sync service over real shoots (files on disk, a
// real catalogue), driven through its picker, cards and buttons through
// every state: the Lightroom route, pending counts by kind, a run held
// part-way, the result, the issues and their copied report, the restore
// sheet and the busy rules. Screenshots in both appearances; assertions
// read the widget tree and the files, never pixels.

#include "sync/SyncShoot.h"

#include "design/QMAppearance.h"
#include "design/QMButtons.h"
#include "design/QMPage.h"
#include "design/QMPalette.h"
#include "design/QMSymbol.h"
#include "handoff/RatingsTransferView.h"
#include "metadata/XMPPacket.h"
#include "scanning/ScanView.h"
#include "shell/AppState.h"
#include "shell/ContentView.h"
#include "shell/MainWindow.h"
#include "shell/QuillmereApp.h"
#include "sync/RestoreSheet.h"
#include "sync/SyncHandoffGuide.h"
#include "sync/SyncIssuesView.h"
#include "sync/SyncView.h"
#include "ui/UITestSupport.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <future>

#include <time.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;

// This program shows widgets too, so its one application object is made as
// the widget kind before any test asks for one.
class WidgetApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override { widgetApplication(); }
};
// The call registers the environment while statics are initialised, before the tests run.
// GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment *const widgetEnvironment =
    ::testing::AddGlobalTestEnvironment(new WidgetApplicationEnvironment);

std::string sidecarWith(int rating)
{
    // Uses the program's own format for a new sidecar, so that a run finds a rating it can read.
    // With 1 in the file and 3 in the catalogue the photograph counts as an update; with equal
    // numbers it counts as already matching.
    return XMPPacket::newSidecar(rating).toStdString();
}

std::optional<int> ratingIn(const std::filesystem::path &path)
{
    // The file must exist and hold readable sidecar text, since the decoded text is used directly.
    // A rejected photograph reads as -1 here, not as 0 stars.
    auto text = XMPPacket::decodeUTF8(QByteArray::fromStdString(readFile(path)));
    return XMPPacket::readRating(*text).value();
}

// Runs the whole application around one shoot. The constructor fixes locale, appearance and route;
// the test then writes photographs and ratings through the shoot, and show() opens it at the Sync
// step. Rows written to the catalogue after that go past the page, so it has to be asked for a new
// summary before it counts them.
class SyncPage {
public:
    explicit SyncPage(SyncRoute route = {}, AppearancePreference appearance = AppearancePreference::light)
    {
        // Tests compare whole texts, so the language and number formats must not depend on the
        // machine they run on.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        env.preferences().setAppearance(appearance);
        // The route choices live in the application's shared store, which
        // outlasts one test: each page starts from the route it asks for.
        Preferences::shared().setSyncDestination(route.destination);
        // Destination and method are stored separately, and both are set before the application is
        // built, so that the page opens on this route instead of switching to it.
        Preferences::shared().setSyncMethod(route.preferredMethod);
        app = std::make_unique<QuillmereApp>(qApp, env.registry(), &env.preferences());
    }
    ~SyncPage()
    {
        // A test may end before show() has put up a window, so both the application and the window
        // are checked.
        if (app && app->mainWindow())
            app->mainWindow()->close();
        // The members are destroyed only after this body, so the application is still there for
        // settled() to ask. Waiting here keeps a job of one test from running on into the next.
        EXPECT_TRUE(settled());
        drainBackgroundWork();
    }

    // Opens the shoot and shows the Sync step.
    void show()
    {
        AppState &s = state();
        s.setRootPath(shoot.root);
        s.setProject(shoot.project);
        s.setDatabase(shoot.database);
        // The step is chosen once root, project and catalogue are in place, so the page finds an
        // open shoot when it appears.
        s.setWorkflowStep(WorkflowStep::sync);
        app->showMainWindowIfClosed();
        // A fixed size keeps layout, scroll distances and screenshots the same whatever window
        // size was used before.
        window()->resize(MainWindow::defaultSize);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window()));
        deliverPostedEvents();
    }

    AppState &state() const { return app->appState(); }
    XMPSyncService &service() const { return state().syncService(); }
    MainWindow *window() const { return app->mainWindow(); }
    ContentView *content() const { return window()->contentView(); }
    // Looked up anew at each call, because leaving the Sync step and returning makes a new page.
    // Keep no result of it across such a change; it is null while no Sync page exists.
    SyncView *page() const { return content()->findChild<SyncView *>(); }
    QStringList texts() const { return shownTexts(content()); }
    // Matches a complete text and not a part of one, so "1 change" is not found in "1 changes".
    bool shows(const QString &text) const { return texts().contains(text); }

    // No operation of the service or of the page is left.
    bool settled() const
    {
        // The service and the work count are separate signs: a job holds its unit already while
        // the service has yet to begin, so neither alone shows that the page is at rest.
        return waitUntil([this] { return !service().isSyncing() && state().coreCatalogWorkCount() == 0; })
            && deliverPostedEvents();
    }
    bool summaryShown() const
    {
        // The summary is waited for first. Before the page has asked for one, nothing is running,
        // and settled() alone would succeed at once. Once a summary exists this no longer shows
        // that a newer one has arrived.
        return waitUntil([this] { return service().summary().has_value(); }) && settled();
    }
    void scrollTo(QWidget *widget) const
    {
        auto *scroll = page()->findChild<QMPage *>();
        deliverPostedEvents();
        // The 40 pixels above and below keep the widget clear of the edge of the visible area.
        scroll->ensureWidgetVisible(widget, 0, 40);
    }
    void screenshot(const QString &scene, AppearancePreference appearance, QWidget *widget = nullptr) const
    {
        QDir().mkpath(QStringLiteral(QUILLMERE_SCREENSHOT_DIR));
        deliverPostedEvents();
        // Rendered from the widget itself, so other windows on the screen do not show up in it.
        // Events are delivered first to let pending layout changes in; without a widget the whole
        // window is taken.
        const QPixmap shot = (widget ? widget : static_cast<QWidget *>(window()))->grab();
        EXPECT_TRUE(
            shot.save(QStringLiteral(QUILLMERE_SCREENSHOT_DIR "/sync-%1-%2.png").arg(scene, toString(appearance))));
    }

    // Destruction runs from the bottom up: the application goes before the shoot whose catalogue
    // it has open, and before the registry and preferences it was given.
    UIEnvironment env;
    SyncShoot shoot;
    std::unique_ptr<QuillmereApp> app;
    BackgroundDrain drain;
};

// For another app the method makes no difference, as that route always shows the sidecars. The
// plug-in is stored here so that a later switch to Lightroom Classic lands on the plug-in page.
constexpr SyncRoute otherApp{SyncDestination::otherApp, SyncMethod::lightroomPlugin};
constexpr SyncRoute lightroomXMP{SyncDestination::lightroomClassic, SyncMethod::xmp};

// Holds the catalogue's writer until released, so that a sync run admitted
// meanwhile waits part-way with the service busy.
class WriterGate {
public:
    explicit WriterGate(AppDatabase &database)
    {
        // The closure receives its own copy of the shared future, so the waiting job depends on no
        // member of this object.
        std::shared_future<void> open = m_open.get_future().share();
        // Occupies the database's writer with a job that does nothing but wait. Until release() is
        // called, this thread must not wait for anything that needs the writer, since only this
        // thread can open the gate.
        m_held = database.dbWriter().writeAsync([open](CatalogueConnection &) -> std::expected<void, AppDatabaseError> {
            open.wait();
            return {};
        });
    }
    ~WriterGate() { release(); }
    void release()
    {
        // Tests release by hand and the destructor releases again. The flag makes the second call
        // do nothing, since setting a promise twice throws.
        if (!m_released) {
            m_released = true;
            m_open.set_value();
            // Returns only when the waiting job has ended, so the writer is free again and the
            // promise can be destroyed.
            m_held.waitForFinished();
        }
    }

private:
    std::promise<void> m_open;
    QFuture<std::expected<void, AppDatabaseError>> m_held;
    bool m_released = false;
};

// ---- Routes --------------------------------------------------------------------

TEST(SyncPageRoutes, TheDefaultRouteShowsTheLightroomPageAndPreparesNothing)
{
    SyncPage p;
    // A rated photograph without a sidecar is waiting, so the missing summary below comes from the
    // route and not from a lack of work.
    p.shoot.rate(p.shoot.photo("A.CR2"), 3);
    p.show();
    ASSERT_NE(p.page(), nullptr) << "the Sync step shows its page";
    // The page has had its chance to start a job by now, which gives the check for no summary its
    // meaning.
    ASSERT_TRUE(p.settled());
    EXPECT_NE(p.page()->transferView(), nullptr);
    EXPECT_EQ(p.page()->xmpRoute(), nullptr);
    EXPECT_FALSE(p.service().summary());
    for (const char *text :
         {"FINISH / SYNC", "Take your edit with you.", "Where are you going next?", "Lightroom Classic",
          "Another photo app", "Lightroom plug-in", "XMP sidecars",
          "Transfer stars only. Keep Lightroom edits untouched.",
          "Save beside your RAWs, then read metadata in your photo app.", "Send Ratings to Lightroom"})
        EXPECT_TRUE(p.shows(QString::fromUtf8(text))) << "missing: " << text;
    EXPECT_TRUE(p.page()->methodCard(SyncMethod::lightroomPlugin)->isChecked());
    EXPECT_FALSE(p.page()->methodCard(SyncMethod::xmp)->isChecked());
    EXPECT_FALSE(p.page()->transferView()->blocked());
}

TEST(SyncPageRoutes, ChoosingTheRouteSwitchesTheContentAndPreparesOnlyForSidecars)
{
    SyncPage p;
    p.shoot.rate(p.shoot.photo("A.CR2"), 3);
    p.show();
    ASSERT_TRUE(p.settled());

    // Another photo app: the description line instead of the cards, the
    // sidecar route, and a summary prepared by itself.
    p.page()->destinationPicker()->segment(1)->click();
    // Segment 0 is Lightroom Classic and segment 1 the other app. The choice is read back from the
    // shared preferences to show that it was stored.
    EXPECT_EQ(Preferences::shared().syncDestination(), SyncDestination::otherApp);
    EXPECT_EQ(Preferences::shared().syncMethod(), SyncMethod::lightroomPlugin) << "the stored method stays";
    ASSERT_TRUE(p.summaryShown());
    // The cards belong to Lightroom Classic alone, so there is none to find on this route.
    EXPECT_EQ(p.page()->methodCard(SyncMethod::xmp), nullptr);
    EXPECT_TRUE(p.shows(QStringLiteral("XMP sidecars \u00b7 for apps that support reading RAW ratings from metadata")));
    EXPECT_NE(p.page()->xmpRoute(), nullptr);
    EXPECT_EQ(p.page()->transferView(), nullptr);
    // The one row comes from A.CR2, which has 3 stars and no sidecar beside it.
    EXPECT_EQ(p.page()->rowValue(QStringLiteral("Create")), QStringLiteral("1"));
    ASSERT_NE(p.page()->handoffGuide(), nullptr);
    EXPECT_EQ(p.page()->handoffGuide()->destination(), SyncDestination::otherApp);
    // The choice between Lightroom workflows and the vendor's link would mean nothing to another
    // app; the sidecar card below brings both back.
    EXPECT_EQ(p.page()->handoffGuide()->workflowPicker(), nullptr);
    EXPECT_EQ(p.page()->handoffGuide()->vendorLink(), nullptr);

    // Back to Lightroom Classic: the method chosen before, the plug-in.
    p.page()->destinationPicker()->segment(0)->click();
    ASSERT_TRUE(p.settled());
    EXPECT_NE(p.page()->transferView(), nullptr);
    EXPECT_TRUE(p.page()->methodCard(SyncMethod::lightroomPlugin)->isChecked());

    // The sidecar card prepares again; the plug-in card prepares nothing.
    p.page()->methodCard(SyncMethod::xmp)->click();
    EXPECT_EQ(Preferences::shared().syncMethod(), SyncMethod::xmp);
    // The summary made earlier is still in the service, so its presence would prove nothing. The
    // test looks for activity instead, either in the page's job or in the service.
    ASSERT_TRUE(waitUntil([&] { return p.service().isSyncing() || p.page()->preparing(); }))
        << "a summary is asked for";
    ASSERT_TRUE(p.settled());
    EXPECT_TRUE(p.page()->methodCard(SyncMethod::xmp)->isChecked());
    EXPECT_NE(p.page()->xmpRoute(), nullptr);
    ASSERT_NE(p.page()->handoffGuide(), nullptr);
    EXPECT_NE(p.page()->handoffGuide()->workflowPicker(), nullptr);
    EXPECT_NE(p.page()->handoffGuide()->vendorLink(), nullptr);

    p.page()->methodCard(SyncMethod::lightroomPlugin)->click();
    EXPECT_NE(p.page()->transferView(), nullptr);
    // Checked without waiting: refreshSummary() takes its unit before it returns, so a job started
    // by the click would show in the count already.
    EXPECT_FALSE(p.page()->preparing());
    EXPECT_EQ(p.state().coreCatalogWorkCount(), 0);
}

TEST(SyncPageRoutes, SwitchingRoutesKeepsThePageWhereItWasAndTheFocusOnTheChoice)
{
    // Starts on a sidecar route because its summary gives the page content to scroll, and the walk
    // below ends on the same route.
    SyncPage p(otherApp);
    p.shoot.rate(p.shoot.photo("A.CR2"), 3);
    p.show();
    ASSERT_TRUE(p.summaryShown());
    auto *scroll = p.page()->findChild<QMPage *>();
    ASSERT_NE(scroll, nullptr);
    QScrollBar *bar = scroll->verticalScrollBar();
    p.scrollTo(p.page()->destinationPicker()->segment(0));
    // A page at the very top could not show a jump back to the top, so it is moved a little
    // further than the picker needs.
    bar->setValue(bar->value() + 20);
    deliverPostedEvents();
    ASSERT_GT(bar->value(), 0) << "the test needs a page scrolled down a little";
    p.window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(p.window())); // a click then focuses what it presses

    // Each click: the route changes, the page stays put, the clicked
    // choice (rebuilt) keeps its place on screen and the focus.
    const auto clickAndCheck = [&](auto control) {
        // The control is passed as a lookup, not as a pointer, because the click rebuilds the
        // choice and the new button has to be found afterwards.
        QAbstractButton *button = control();
        ASSERT_NE(button, nullptr);
        const int scrolled = bar->value();
        // Measured in the viewport, so it tells where the user sees the button. An unchanged
        // scroll value alone would miss content above the button growing or shrinking.
        const int y = button->mapTo(scroll->viewport(), QPoint()).y();
        // A real mouse press is needed, since calling click() on a button would not give it the
        // focus that is checked below.
        QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
        ASSERT_TRUE(p.settled());
        EXPECT_EQ(bar->value(), scrolled)
            << "of at most " << bar->maximum() << " after " << button->objectName().toStdString();
        QAbstractButton *now = control();
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now->mapTo(scroll->viewport(), QPoint()).y(), y);
        EXPECT_TRUE(now->hasFocus());
    };
    // The destination comes first because the method cards exist only for Lightroom Classic. The
    // four clicks go from sidecars to plug-in, to sidecars, to plug-in and back to the other app,
    // so the content below the choice changes each time.
    clickAndCheck([&] { return p.page()->destinationPicker()->segment(0); });
    EXPECT_EQ(Preferences::shared().syncDestination(), SyncDestination::lightroomClassic);
    EXPECT_NE(p.page()->transferView(), nullptr);
    clickAndCheck([&] { return p.page()->methodCard(SyncMethod::xmp); });
    EXPECT_EQ(Preferences::shared().syncMethod(), SyncMethod::xmp);
    EXPECT_NE(p.page()->xmpRoute(), nullptr);
    clickAndCheck([&] { return p.page()->methodCard(SyncMethod::lightroomPlugin); });
    clickAndCheck([&] { return p.page()->destinationPicker()->segment(1); });
    EXPECT_EQ(Preferences::shared().syncDestination(), SyncDestination::otherApp);
}

TEST(SyncPageRoutes, TheRouteCanBeChangedWhileThePageReadsItsOwnSummary)
{
    SyncPage p(otherApp);
    p.shoot.rate(p.shoot.photo("A.CR2"), 3);
    // The click lands at the moment the page's own summary starts.
    bool clicked = false;
    bool enabledWhileReading = false;
    QMetaObject::Connection reading;
    // Connected before show(), because the page starts its summary by itself as soon as it
    // appears.
    reading = QObject::connect(&p.service(), &XMPSyncService::isSyncingChanged, [&] {
        // The signal also comes when the service stops, and it may come before there is a page.
        // Only the start of the page's own reading counts, and only once.
        if (clicked || !p.service().isSyncing() || !p.page() || !p.page()->preparing())
            return;
        // Set before the click, because the click can change the route and bring the signal round
        // again while this handler is still running.
        clicked = true;
        QAbstractButton *lightroom = p.page()->destinationPicker()->segment(0);
        // Recorded here and checked after everything has settled. A disabled button would ignore
        // the click, and this value then tells why the route did not change.
        enabledWhileReading = lightroom->isEnabled();
        QTest::mouseClick(lightroom, Qt::LeftButton, Qt::NoModifier, lightroom->rect().center());
    });
    p.show();
    ASSERT_TRUE(waitUntil([&] { return clicked; }));
    QObject::disconnect(reading);
    ASSERT_TRUE(p.settled());
    EXPECT_TRUE(enabledWhileReading);
    EXPECT_EQ(Preferences::shared().syncDestination(), SyncDestination::lightroomClassic);
    EXPECT_NE(p.page()->transferView(), nullptr);
    EXPECT_TRUE(p.page()->destinationPicker()->segment(0)->isChecked());

    // Real work still holds the choice: another core-catalogue job.
    CatalogueWorkTicket work = p.state().catalogueWork().tryBegin();
    ASSERT_TRUE(work);
    // The segment is checked only after posted events have run, so the page has had its turn to
    // follow the work count, both here and after the ticket ends.
    deliverPostedEvents();
    EXPECT_FALSE(p.page()->destinationPicker()->segment(1)->isEnabled());
    work.end();
    deliverPostedEvents();
    EXPECT_TRUE(p.page()->destinationPicker()->segment(1)->isEnabled());
}

TEST(SyncPageRoutes, AfterSendingRatingsThePageShowsWhatWasSent)
{
    SyncPage p;
    for (const char *name : {"A.CR2", "B.CR2"})
        p.shoot.rate(p.shoot.photo(name), 4);
    p.show();
    ASSERT_TRUE(p.settled());
    RatingsTransferView *transfer = p.page()->transferView();
    ASSERT_NE(transfer, nullptr);
    auto *scroll = p.page()->findChild<QMPage *>();
    // A short window, the send button just in view at the bottom.
    p.window()->resize(p.window()->width(), 640);
    deliverPostedEvents();
    QWidget *send = transfer->sendButton();
    // With no margin the button stops right at the edge of the view, which leaves the status line
    // outside it.
    scroll->ensureWidgetVisible(send, 0, 0);
    deliverPostedEvents();
    const QRect viewport = scroll->viewport()->rect();
    const auto inView = [&](QWidget *widget) {
        // The widget's whole rectangle must lie in the viewport; a line that is partly cut off
        // does not count as seen.
        const QRect shown(widget->mapTo(scroll->viewport(), QPoint()), widget->size());
        return viewport.contains(shown);
    };
    ASSERT_TRUE(inView(send));
    // Either state will do as a start, hidden or out of view. Without this check the final one
    // could pass although nothing had scrolled.
    ASSERT_TRUE(transfer->statusBlock()->isHidden() || !inView(transfer->statusBlock()))
        << "the test needs the status line out of sight at first";

    QTest::mouseClick(send, Qt::LeftButton, Qt::NoModifier, send->rect().center());
    ASSERT_TRUE(waitUntil([&] { return transfer->statusBlock()->isVisible(); }));
    ASSERT_TRUE(p.settled());
    const QStringList told = shownTexts(transfer->statusBlock());
    ASSERT_FALSE(told.isEmpty());
    // Only the beginning is compared: two rated photographs make 2 ratings, and what follows the
    // dot is left open.
    EXPECT_TRUE(told.front().startsWith(QStringLiteral("Last sent: 2 ratings \u00b7 "))) << told.front().toStdString();
    // Waited for because the line can become visible before the page has scrolled to it.
    EXPECT_TRUE(waitUntil([&] { return inView(transfer->statusBlock()); }))
        << "the line that tells what was sent is scrolled into view";
}

TEST(SyncPageRoutes, TheJPEGNoticeLeadsBackToThePlugInAndAllJPEGShootsHideTheGuide)
{
    SyncPage p(lightroomXMP);
    // Two spellings of the ending, one of them in capitals, must both count as JPEG to reach the 2
    // in the notice.
    p.shoot.rate(p.shoot.photo("A.jpg"), 2);
    p.shoot.rate(p.shoot.photo("B.JPEG"), 4);
    p.show();
    ASSERT_TRUE(p.summaryShown());
    EXPECT_TRUE(p.shows(QStringLiteral("JPEG ratings use a different route")));
    EXPECT_TRUE(p.shows(QStringLiteral(
        "2 JPEG photographs are excluded from XMP sidecar sync. Their ratings are saved in Quillmere. For Lightroom "
        "Classic, import the originals and use the Lightroom plug-in above. Exporting JPEG ratings to other apps or "
        "writing them inside the originals is not yet supported.")));
    EXPECT_EQ(p.page()->rowValue(QStringLiteral("JPEGs \u00b7 excluded")), QStringLiteral("2"));
    EXPECT_EQ(p.page()->handoffGuide(), nullptr) << "no RAW sidecars to read";
    EXPECT_FALSE(p.shows(QStringLiteral("2 \u00b7 Read the ratings in Lightroom")));

    // The button is there because the destination is Lightroom Classic. With another app the same
    // notice comes without it, as the run test below checks.
    ASSERT_NE(p.page()->useLightroomPluginButton(), nullptr);
    p.page()->useLightroomPluginButton()->click();
    EXPECT_EQ(Preferences::shared().syncMethod(), SyncMethod::lightroomPlugin);
    EXPECT_NE(p.page()->transferView(), nullptr);
}

TEST(SyncPageRoutes, TheGuideFollowsReadinessAndItsWorkflowChoice)
{
    SyncPage p(lightroomXMP);
    // Photographed but never rated, so the summary has nothing to write and the guide is ready
    // from the start.
    p.shoot.photo("A.CR2");
    p.show();
    ASSERT_TRUE(p.summaryShown());
    // The same pointer is used to the end of the test, which relies on the guide being updated in
    // place and not rebuilt. The busy step below checks that.
    SyncHandoffGuide *guide = p.page()->handoffGuide();
    ASSERT_NE(guide, nullptr);
    EXPECT_EQ(guide->readiness(), SyncHandoffReadiness::sidecarsReady);
    EXPECT_EQ(guide->statusSymbol()->symbolName(), QStringLiteral("checkmark.circle"));
    EXPECT_TRUE(p.shows(QStringLiteral("No pending XMP changes")));
    EXPECT_TRUE(p.shows(QStringLiteral("0 changes")));
    EXPECT_FALSE(p.page()->saveButton()->isEnabled());
    EXPECT_TRUE(p.shows(QStringLiteral("Already edited in Lightroom? Read this first.")));

    // Segment 1 is the new import and segment 0 the catalogue already edited; the warning about
    // existing edits belongs to segment 0 only.
    guide->workflowPicker()->segment(1)->click();
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_EQ(guide->workflow(), SyncHandoffGuide::Workflow::newImport);
    EXPECT_FALSE(p.shows(QStringLiteral("Already edited in Lightroom? Read this first.")));
    EXPECT_TRUE(p.shows(QStringLiteral("Import the original RAW folder")));

    // A busy application makes it unchecked; the choice survives the redraw.
    p.state().setIsManagingStorage(true);
    // No events are delivered after the setter, so the page has to follow the application's state
    // within that call.
    EXPECT_EQ(p.page()->handoffGuide(), guide);
    EXPECT_EQ(guide->readiness(), SyncHandoffReadiness::notChecked);
    EXPECT_EQ(guide->statusSymbol()->symbolName(), QStringLiteral("info.circle"));
    EXPECT_TRUE(p.shows(QStringLiteral("First, check the summary and sync any pending changes above.")));
    EXPECT_EQ(guide->workflow(), SyncHandoffGuide::Workflow::newImport);
    p.state().setIsManagingStorage(false);
    // Ready again without a new summary, because the busy state only hid the old one's answer and
    // did not discard it.
    EXPECT_EQ(guide->readiness(), SyncHandoffReadiness::sidecarsReady);

    guide->workflowPicker()->segment(0)->click();
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_TRUE(p.shows(QStringLiteral("Already edited in Lightroom? Read this first.")));
}

TEST(SyncPageRoutes, OnePendingChangeIsCountedInTheSingular)
{
    SyncPage p(lightroomXMP);
    p.shoot.rate(p.shoot.photo("A.CR2"), 5);
    p.show();
    ASSERT_TRUE(p.summaryShown());
    EXPECT_TRUE(p.shows(QStringLiteral("1 change")));
    // The singular could not be told apart by a search for part of a text, since "1 changes"
    // contains "1 change"; shows() compares whole texts.
    EXPECT_FALSE(p.shows(QStringLiteral("1 changes")));
}

// ---- Summary, run, result ---------------------------------------------------------

class SyncPageStates : public ::testing::TestWithParam<AppearancePreference> {};

// Takes six photographs, one for each kind of outcome, from the counts through a run stopped at
// the catalogue's writer to the files on disk. The order matters: the gate is closed before Save
// is pressed, the page is left and reopened while the run waits, and results are read only after
// the release.
TEST_P(SyncPageStates, PendingCountsByKindThenAHeldRunThenItsResult)
{
    const AppearancePreference appearance = GetParam();
    SyncPage p(otherApp, appearance);
    SyncShoot &shoot = p.shoot;
    shoot.rate(shoot.photo("A.CR2"), 5);
    const ImageRecord b = shoot.photo("B.NEF");
    // The sidecar says 1 and the catalogue will say 3, so this one is an update, and the old file
    // has to be backed up first.
    writeFile(shoot.path("B.xmp"), sidecarWith(1));
    shoot.rate(b, 3);
    const ImageRecord d = shoot.photo("D.ARW");
    writeFile(shoot.path("D.xmp"), sidecarWith(2));
    // File and catalogue agree on 2 stars, so nothing has to be written. The pick is counted but
    // stays in Quillmere.
    shoot.rate(d, 2, "pick");
    // A reject without stars counts as a sidecar to create, and the run writes it as -1.
    shoot.rate(shoot.photo("R.CR2"), 0, "reject");
    // Already synced, so it adds to the rated and 4-star counts but not to the pending changes.
    shoot.rate(shoot.photo("S.CR2"), 4, "none", "synced");
    shoot.rate(shoot.photo("E.jpg"), 2);
    p.show();
    ASSERT_TRUE(p.summaryShown());

    // Create is A and R; Update and the backup are B; Already matching is D. Rated is 5 because A,
    // B, D, S and the JPEG have stars, while R has none.
    const std::pair<const char *, const char *> rows[] = {{"Create", "2"},
                                                          {"Update", "1"},
                                                          {"Back up first", "1"},
                                                          {"Already matching", "1"},
                                                          {"Photographs", "6"},
                                                          {"JPEGs \u00b7 excluded", "1"},
                                                          {"Rated", "5"},
                                                          {"Rejected", "1"},
                                                          {"Picked \u00b7 local only", "1"}};
    for (const auto &[label, value] : rows)
        EXPECT_EQ(p.page()->rowValue(QString::fromUtf8(label)), QString::fromUtf8(value)) << label;
    // Two to create, one to update and one already matching: D counts as well, because its rating
    // is still marked unsynced although its file needs no change.
    EXPECT_TRUE(p.shows(QStringLiteral("4 changes")));
    EXPECT_TRUE(p.shows(QStringLiteral("Review what will be saved beside your RAWs")));
    // The 2-star line counts D and the JPEG, so excluded photographs still appear in the spread of
    // stars. Ratings no photograph has get no label.
    EXPECT_EQ(p.page()->starLabels(),
              (QStringList{QStringLiteral("5\u2605  \u00b7  1"), QStringLiteral("4\u2605  \u00b7  1"),
                           QStringLiteral("3\u2605  \u00b7  1"), QStringLiteral("2\u2605  \u00b7  2")}));
    EXPECT_TRUE(p.shows(QStringLiteral("JPEG ratings use a different route")));
    EXPECT_EQ(p.page()->useLightroomPluginButton(), nullptr) << "only for Lightroom Classic";
    EXPECT_EQ(p.page()->handoffGuide()->readiness(), SyncHandoffReadiness::pending);
    EXPECT_TRUE(p.page()->saveButton()->isEnabled());
    EXPECT_EQ(p.page()->resultPanel(), nullptr);
    p.screenshot(QStringLiteral("summary"), appearance);

    // The run waits on the held catalogue: the page shows it at work and
    // refuses everything else, and so do the Scan step and the idle check.
    std::optional<WriterGate> gate(std::in_place, *shoot.database);
    p.page()->saveButton()->click();
    // The click only starts the job, and the service is asked in a later step, so the start has to
    // be waited for.
    ASSERT_TRUE(waitUntil([&] { return p.service().isSyncing(); }));
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_TRUE(p.shows(QStringLiteral("Saving your edit\u2026")));
    // Runs and summaries share the service's busy flag; the text must tell the user which of the
    // two is going on.
    EXPECT_FALSE(p.shows(QStringLiteral("Checking XMP sidecars\u2026")));
    EXPECT_TRUE(p.page()->isBusy());
    EXPECT_FALSE(p.page()->saveButton()->isEnabled());
    EXPECT_FALSE(p.page()->refreshButton()->isEnabled());
    EXPECT_FALSE(p.page()->restoreButton()->isEnabled());
    EXPECT_FALSE(p.page()->findChild<QWidget *>(QStringLiteral("routeChooser"))->isEnabled());
    EXPECT_EQ(p.page()->handoffGuide()->readiness(), SyncHandoffReadiness::notChecked);
    EXPECT_FALSE(p.state().isIdle());
    p.screenshot(QStringLiteral("running"), appearance);

    p.state().setWorkflowStep(WorkflowStep::scan);
    ASSERT_TRUE(deliverPostedEvents());
    auto *scan = p.content()->findChild<ScanView *>();
    // The Scan step is looked at in the middle of the run, since its button follows the same
    // application state and not the Sync page, which is gone by now.
    ASSERT_NE(scan, nullptr);
    EXPECT_FALSE(scan->scanButton()->isEnabled()) << "a running sync holds the scan back";
    p.state().setWorkflowStep(WorkflowStep::sync);
    ASSERT_TRUE(deliverPostedEvents());
    EXPECT_TRUE(p.shows(QStringLiteral("Saving your edit\u2026"))) << "a new page shows the run still going";

    // Nothing can settle before this point, because the run waits behind the gate's job for the
    // writer.
    gate->release();
    ASSERT_TRUE(p.settled());
    ASSERT_TRUE(p.page()->resultPanel());
    // A and R get new files and B is replaced. D, pending but matching, appears in neither number
    // because no file was written for it.
    EXPECT_EQ(p.page()->rowValue(QStringLiteral("Created")), QStringLiteral("2"));
    EXPECT_EQ(p.page()->rowValue(QStringLiteral("Updated")), QStringLiteral("1"));
    EXPECT_EQ(p.page()->rowValue(QStringLiteral("Failed")), QStringLiteral("0"));
    EXPECT_EQ(p.page()->rowValue(QStringLiteral("JPEG ratings \u00b7 not exported")), QStringLiteral("1"));
    EXPECT_EQ(p.page()->rowValue(QStringLiteral("  \u00b7 read-only target")), QString());
    EXPECT_EQ(ratingIn(shoot.path("A.xmp")), 5);
    EXPECT_EQ(ratingIn(shoot.path("B.xmp")), 3);
    EXPECT_EQ(ratingIn(shoot.path("R.xmp")), -1);
    // Only B had a sidecar that was replaced. D's was left as it was, so it needed no backup.
    EXPECT_EQ(shoot.backups().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(shoot.path("E.xmp"))) << "JPEGs are never given sidecars";

    // The summary after the run shows what is left: nothing.
    EXPECT_TRUE(p.shows(QStringLiteral("No pending XMP changes")));
    EXPECT_TRUE(p.shows(QStringLiteral("0 changes")));
    EXPECT_FALSE(p.page()->saveButton()->isEnabled());
    EXPECT_EQ(p.page()->issuesView(), nullptr);
    EXPECT_EQ(p.page()->handoffGuide()->readiness(), SyncHandoffReadiness::sidecarsReady);
    EXPECT_TRUE(p.shows(QStringLiteral("No pending XMP changes. Your photo app still needs to read the sidecars; "
                                       "Quillmere cannot confirm its catalogue is up to date.")));
    EXPECT_TRUE(p.state().isIdle());
    p.scrollTo(p.page()->resultPanel());
    p.screenshot(QStringLiteral("result"), appearance);
}

TEST_P(SyncPageStates, IssuesOfEarlierRunsThenOfThisRunAndTheirCopiedReport)
{
    const AppearancePreference appearance = GetParam();
    SyncPage p(lightroomXMP, appearance);
    SyncShoot &shoot = p.shoot;
    shoot.rate(shoot.photo("A.CR2"), 4);
    const ImageRecord c = shoot.photo("C.CR2");
    shoot.rate(c, 2);
    // The photograph changed on disk after the scan: its sidecar is refused.
    writeFile(shoot.path("C.CR2"), "edited elsewhere, longer than before");
    (void)shoot.run();
    // This run took place outside the application and left two things in the catalogue: C marked
    // as failed and A as synced. The page opened next can know of the failure only from those
    // records.
    ASSERT_EQ(shoot.rating(c)->syncStatus, "failed");
    // Rated after the first run, so it is the one new sidecar for the run started from the page.
    shoot.rate(shoot.photo("N.CR2"), 1);

    p.show();
    ASSERT_TRUE(p.summaryShown());
    SyncIssuesView *recorded = p.page()->issuesView();
    ASSERT_NE(recorded, nullptr);
    // The page has not run a sync yet, so the issue it shows must be marked as an earlier one.
    EXPECT_TRUE(recorded->fromPreviousSession());
    ASSERT_EQ(recorded->issues().size(), 1u);
    EXPECT_EQ(recorded->issues()[0].imagePath, "C.CR2");
    EXPECT_TRUE(p.shows(QStringLiteral("Sync issues (1)")));
    EXPECT_TRUE(p.shows(QStringLiteral("Latest recorded issues for photographs still awaiting sync. These are "
                                       "saved errors, not a new sync attempt.")));
    EXPECT_EQ(recorded->listArea()->height(), SyncIssuesView::entryHeight);
    EXPECT_EQ(p.page()->handoffGuide()->readiness(), SyncHandoffReadiness::pending);

    p.page()->saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return p.service().lastResult().has_value(); }));
    ASSERT_TRUE(p.settled());
    // N is created and C fails again: a failed rating stays pending and is tried once more by the
    // next run. A was synced before and is in neither number.
    EXPECT_EQ(p.page()->rowValue(QStringLiteral("Created")), QStringLiteral("1"));
    EXPECT_EQ(p.page()->rowValue(QStringLiteral("Failed")), QStringLiteral("1"));
    SyncIssuesView *issues = p.page()->issuesView();
    ASSERT_NE(issues, nullptr);
    // The latest run's issue has taken the place of the recorded one, although both concern the
    // same photograph.
    EXPECT_FALSE(issues->fromPreviousSession());
    ASSERT_EQ(issues->issues().size(), 1u);
    const XMPSyncIssue issue = issues->issues()[0];
    EXPECT_EQ(issue.imagePath, "C.CR2");
    EXPECT_TRUE(issue.isFailure);
    EXPECT_TRUE(p.shows(QStringLiteral("Details from the latest sync attempt. Reviewing or copying them does not "
                                       "retry any writes.")));
    EXPECT_TRUE(p.shows(issue.message));
    auto *message = issues->findChild<QLabel *>(QStringLiteral("issueMessage"));
    ASSERT_NE(message, nullptr);
    // The red is resolved against the label's own palette, so the same check holds in the light
    // and the dark appearance.
    EXPECT_EQ(message->palette().color(QPalette::WindowText), QMPalette::systemRed.resolve(message->palette()));
    EXPECT_EQ(p.page()->handoffGuide()->readiness(), SyncHandoffReadiness::pending);
    EXPECT_TRUE(p.shows(QStringLiteral("Some changes still need attention. Resolve any sync issues above before "
                                       "reading metadata in Lightroom.")));

    // Puts a known text on the clipboard, so that a copy button that does nothing cannot pass on
    // what an earlier test left there.
    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    issues->copyButton()->click();
    // The report gives the time in whole seconds and in UTC, so the fraction is cut off here
    // before the expected text is built.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(issue.createdAt.time_since_epoch()).count();
    QString expected = QStringLiteral("Quillmere XMP sync issues (1)\n\nFailed: C.CR2\nRecorded: ")
        + QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate);
    // The sidecar line is optional in the report, as an issue may have no sidecar path.
    if (issue.xmpPath)
        expected += QStringLiteral("\nXMP: ") + QString::fromStdString(*issue.xmpPath);
    expected += u'\n' + issue.message;
    EXPECT_EQ(QGuiApplication::clipboard()->text(), expected);
    p.scrollTo(issues);
    p.screenshot(QStringLiteral("issues"), appearance);
}

INSTANTIATE_TEST_SUITE_P(Appearances, SyncPageStates,
                         ::testing::Values(AppearancePreference::light, AppearancePreference::dark),
                         [](const auto &info) { return toString(info.param).toStdString(); });

TEST(SyncIssuesList, TheReportOfNoIssuesIsItsTitleAndTheListGrowsToItsCap)
{
    // This test builds its widgets without a SyncPage, so it asks for the application object
    // itself.
    widgetApplication();
    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    SyncIssuesView none({}, false);
    none.copyDetails();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Quillmere XMP sync issues (0)"));

    // An entry takes 145 pixels and the list stops at 320: two entries need 290 and fit, three
    // would need 435 and are cut to 320, and so is any longer list here.
    const std::pair<std::size_t, int> heights[] = {{1, 145}, {2, 290}, {3, 320}, {7, 320}};
    for (const auto &[count, height] : heights)
        EXPECT_EQ(SyncIssuesView::listHeight(count), height) << count;

    // The last field tells a failure from a milder issue: false gives the orange message checked
    // below, true the red one.
    XMPSyncIssue withSidecar{"1", "a/A.CR2", "/shoot/a/A.xmp", QStringLiteral("refused"), catalogueNow(), false};
    XMPSyncIssue without{"2", "b/B.CR2", std::nullopt, QStringLiteral("failed"), catalogueNow(), true};
    SyncIssuesView view({withSidecar, without}, true);
    const QList<QLabel *> xmp = view.findChildren<QLabel *>(QStringLiteral("issueXMP"));
    ASSERT_EQ(xmp.size(), 1) << "only the issue with a sidecar path has the XMP line";
    EXPECT_EQ(xmp[0]->text(), QStringLiteral("XMP: /shoot/a/A.xmp"));
    const QList<QLabel *> messages = view.findChildren<QLabel *>(QStringLiteral("issueMessage"));
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0]->palette().color(QPalette::WindowText),
              QMPalette::systemOrange.resolve(messages[0]->palette()));
    EXPECT_EQ(messages[1]->palette().color(QPalette::WindowText), QMPalette::systemRed.resolve(messages[1]->palette()));
}

// ---- Restore sheet -------------------------------------------------------------------

TEST(RestoreSheetTimestamps, SplitsAtTheFirstDividingTWhateverTheZoneAndFormats)
{
    // A photographer in Berlin with British formats still reads the stamp as
    // it was written, in UTC.
    const QByteArray zone = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    ::tzset();
    // A default QLocale takes on the current default, which is put back at the end so that later
    // tests do not inherit the British formats.
    const QLocale locale;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    // The split is at the first T with text on both sides: leading Ts are dropped, a T at the end
    // changes nothing, and a later T stays. After the split every hyphen becomes a colon, so
    // "20-30Z-2" ends as "20:30Z:2". Month 13 passes through because the text is rewritten and not
    // read as a date. In Berlin, 23:20 UTC on 4 July would be 01:20 on the 5th, which must not
    // appear.
    const std::pair<const char *, const char *> cases[] = {
        {"2025-03-04T10-20-30Z", "2025-03-04 10:20:30Z"},
        {"2025-07-04T23-20-30Z", "2025-07-04 23:20:30Z"},
        {"2025-03-04T10-20-30Z-2", "2025-03-04 10:20:30Z:2"},
        {"2025-13-04T10-20-30Z", "2025-13-04 10:20:30Z"},
        {"2025-03-04T10-20-30", "2025-03-04 10:20:30"},
        {"2025-03-04", "2025-03-04"},
        {"2025-03-04T", "2025-03-04T"},
        {"TT2025-03-04T1-2", "2025-03-04 1:2"},
        {"2025T10T20", "2025 10T20"},
        {"T", "T"},
        {"", ""},
    };
    for (const auto &[stamp, shown] : cases)
        EXPECT_EQ(RestoreSheet::displayTimestamp(stamp), QString::fromUtf8(shown)) << stamp;
    QLocale::setDefault(locale);
    // A variable that was not set has to be removed again, because an empty TZ is not the same as
    // none. The time zone is then read anew for the tests that follow.
    if (zone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
    ::tzset();
}

class RestoreSheetStates : public ::testing::TestWithParam<AppearancePreference> {};

TEST_P(RestoreSheetStates, RestoresTheBackupChosenInItAndReportsARefusal)
{
    const AppearancePreference appearance = GetParam();
    SyncPage p(lightroomXMP, appearance);
    SyncShoot &shoot = p.shoot;
    const ImageRecord b = shoot.photo("B.NEF");
    // A sidecar without a rating in the catalogue gives the sync nothing to do, so there is no
    // backup at first.
    writeFile(shoot.path("B.xmp"), sidecarWith(1));
    p.show();
    ASSERT_TRUE(p.summaryShown());

    // No backups yet.
    p.page()->restoreButton()->click();
    RestoreSheet *sheet = p.page()->restoreSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    // The sheet reads its list in the background, and before that ends an empty list does not mean
    // that there are no backups.
    ASSERT_TRUE(waitUntil([&] { return !sheet->isLoading(); }));
    ASSERT_TRUE(p.settled());
    EXPECT_TRUE(showsText(sheet, QStringLiteral("No backups yet")));
    EXPECT_TRUE(showsText(sheet, QStringLiteral("Return to an earlier edit.")));
    QTest::keyClick(sheet, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return p.page()->restoreSheet() == nullptr; })) << "Done answers Return";

    // Two runs, two backups: of the sidecar at 1 star and at 3 stars.
    shoot.rate(b, 3);
    ASSERT_TRUE(p.settled());
    // The rating was written straight to the catalogue, behind the page's back. Only a new summary
    // shows it as pending and enables the Save button.
    p.page()->refreshButton()->click();
    ASSERT_TRUE(p.settled());
    p.page()->saveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return p.service().lastResult().has_value(); }));
    ASSERT_TRUE(p.settled());
    shoot.rate(b, 4);
    p.page()->refreshButton()->click();
    ASSERT_TRUE(p.settled());
    ASSERT_TRUE(p.page()->saveButton()->isEnabled());
    p.page()->saveButton()->click();
    // The first run's result is still in the service, so waiting for a result would end at once.
    // The new rating in the file shows that the second run has written.
    ASSERT_TRUE(waitUntil([&] { return ratingIn(shoot.path("B.xmp")) == 4; }));
    ASSERT_TRUE(p.settled());
    ASSERT_EQ(shoot.backups().size(), 2u);

    p.page()->restoreButton()->click();
    sheet = p.page()->restoreSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    ASSERT_TRUE(waitUntil([&] { return !sheet->isLoading(); }));
    ASSERT_TRUE(p.settled());
    ASSERT_EQ(sheet->entries().size(), 2u);
    ASSERT_EQ(sheet->restoreButtons().size(), 2);
    EXPECT_TRUE(showsText(sheet, QStringLiteral("B.NEF")));
    for (const BackupEntry &entry : sheet->entries())
        EXPECT_TRUE(showsText(sheet, RestoreSheet::displayTimestamp(entry.timestamp)));
    p.screenshot(QStringLiteral("restore-list"), appearance, sheet);

    // The backup of the 1-star sidecar, wherever the list puts it.
    int oneStar = -1;
    // Found by its contents, so the test does not depend on the order of the list.
    for (std::size_t i = 0; i < sheet->entries().size(); ++i)
        if (ratingIn(sheet->entries()[i].file) == 1)
            oneStar = int(i);
    ASSERT_GE(oneStar, 0);
    // A copy, because the list is loaded again after the restore and its entries are replaced.
    const BackupEntry chosen = sheet->entries()[std::size_t(oneStar)];
    sheet->restoreButtons()[oneStar]->click();
    ASSERT_TRUE(waitUntil([&] { return sheet->lastRestored().has_value() && !sheet->isLoading(); }));
    ASSERT_TRUE(p.settled());
    EXPECT_EQ(sheet->lastRestored(), chosen);
    EXPECT_FALSE(sheet->lastError());
    EXPECT_EQ(ratingIn(shoot.path("B.xmp")), 1);
    EXPECT_TRUE(showsText(sheet,
                          QStringLiteral("Restored B.NEF from ") + RestoreSheet::displayTimestamp(chosen.timestamp)
                              + QStringLiteral(".")));
    // The backups hold 1 and 3 stars from the two runs, and now also the 4-star sidecar that the
    // restore replaced.
    EXPECT_EQ(sheet->entries().size(), 3u) << "the replaced sidecar was backed up too, and the list reloaded";
    p.screenshot(QStringLiteral("restore-done"), appearance, sheet);

    // The photograph changed on disk: the restore is refused, in red, and
    // the green line goes.
    writeFile(shoot.path("B.NEF"), "edited elsewhere, longer than before");
    // The whole file is kept for comparison, so a refusal that rewrote the sidecar with the same
    // rating would still be noticed.
    const QByteArray before = QByteArray::fromStdString(readFile(shoot.path("B.xmp")));
    sheet->restoreButtons()[0]->click();
    ASSERT_TRUE(waitUntil([&] { return sheet->lastError().has_value() && !sheet->isLoading(); }));
    ASSERT_TRUE(p.settled());
    // A refusal also clears the earlier success, so the sheet never shows both messages for
    // different attempts.
    EXPECT_FALSE(sheet->lastRestored());
    EXPECT_TRUE(showsText(sheet, *sheet->lastError()));
    EXPECT_EQ(QByteArray::fromStdString(readFile(shoot.path("B.xmp"))), before);
    p.screenshot(QStringLiteral("restore-refused"), appearance, sheet);

    // Closing the sheet changes nothing on the page.
    const auto summary = p.service().summary();
    sheet->doneButton()->click();
    ASSERT_TRUE(waitUntil([&] { return p.page()->restoreSheet() == nullptr; }));
    ASSERT_TRUE(p.settled());
    // The restore did change a file, but the page keeps its summary until it is asked for a new
    // one.
    EXPECT_EQ(p.service().summary(), summary);
}

INSTANTIATE_TEST_SUITE_P(Appearances, RestoreSheetStates,
                         ::testing::Values(AppearancePreference::light, AppearancePreference::dark),
                         [](const auto &info) { return toString(info.param).toStdString(); });

// ---- Busy rules -------------------------------------------------------------------------

struct BusyCase {
    const char *name;
    // Called with true to begin the work and with false to end it, on the same application state.
    std::function<void(AppState &, bool)> set;
};

void setScanRunning(AppState &state, bool running)
{
    // Works on a copy of the current progress and changes only the running flag, so the other
    // values stay as the application had them.
    ScanProgress progress = state.scanProgress();
    progress.isRunning = running;
    state.setScanProgress(progress);
}

void setPreviewRunning(AppState &state, bool running)
{
    // Done as for the scan: the remaining progress values are kept and only the flag changes.
    PreviewProgress progress = state.previewProgress();
    progress.isRunning = running;
    state.setPreviewProgress(progress);
}

TEST(SyncPageBusy, OtherWorkDisablesTheActionsAndPreparesNothingUntilAsked)
{
    // Declared outside the table because one case takes the unit in its first call and gives it
    // back in its second; the ticket has to live in between.
    CatalogueWorkTicket work;
    const BusyCase cases[] = {
        {"scan", setScanRunning},
        {"preview run", setPreviewRunning},
        {"storage management", [](AppState &s, bool on) { s.setIsManagingStorage(on); }},
        {"catalogue work",
         [&work](AppState &s, bool on) {
             if (on) {
                 work = s.catalogueWork().tryBegin();
                 // ASSERT_TRUE leaves only the lambda, not the test, and needs it to return
                 // nothing.
                 ASSERT_TRUE(work);
             } else {
                 work.end();
             }
         }},
        {"closing", [](AppState &s, bool on) { s.setIsClosingProject(on); }},
    };
    for (const BusyCase &busy : cases) {
        SCOPED_TRACE(busy.name);
        // A new application for each case, on the plug-in route, so no summary exists from an
        // earlier case and the page has not prepared one itself.
        SyncPage p;
        p.shoot.rate(p.shoot.photo("A.CR2"), 3);
        p.show();
        ASSERT_TRUE(p.settled());
        busy.set(p.state(), true);
        EXPECT_TRUE(p.page()->transferView()->blocked());
        EXPECT_FALSE(p.page()->findChild<QWidget *>(QStringLiteral("routeChooser"))->isEnabled());

        // Shown with the sidecar route while busy: nothing is prepared.
        Preferences::shared().setSyncMethod(SyncMethod::xmp);
        // The route is changed through the preferences because the chooser is disabled; delivering
        // events lets the page follow.
        ASSERT_TRUE(deliverPostedEvents());
        ASSERT_NE(p.page()->prepareButton(), nullptr);
        EXPECT_FALSE(p.page()->prepareButton()->isEnabled());
        EXPECT_FALSE(p.page()->restoreButton()->isEnabled());
        EXPECT_FALSE(p.service().isSyncing());
        EXPECT_EQ(p.page()->handoffGuide()->readiness(), SyncHandoffReadiness::notChecked);
        EXPECT_TRUE(p.shows(QStringLiteral("First, check the summary and sync any pending changes above.")));
        (void)p.page()->refreshSummary();
        // The refusal is immediate, so no job has to be waited for here.
        EXPECT_FALSE(p.page()->preparing()) << "a request while busy is refused";

        busy.set(p.state(), false);
        ASSERT_TRUE(p.settled());
        EXPECT_TRUE(p.page()->prepareButton()->isEnabled());
        // The end of the other work must not start a summary by itself: the moment for preparing
        // was when the route was shown, and from now on the user has to ask.
        EXPECT_FALSE(p.service().summary()) << "no summary appears by itself";
        if (std::string(busy.name) == "scan")
            p.screenshot(QStringLiteral("not-prepared"), AppearancePreference::light);

        p.page()->prepareButton()->click();
        // Checked in the same turn as the click, which shows that the page is marked as preparing
        // before the service has done anything.
        EXPECT_TRUE(p.page()->preparing());
        // Put up at once, shown by the next turn of the event loop.
        auto *progress = p.page()->findChild<QLabel *>(QStringLiteral("progressText"));
        ASSERT_NE(progress, nullptr);
        EXPECT_EQ(progress->text(), QStringLiteral("Checking XMP sidecars\u2026"));
        ASSERT_TRUE(p.summaryShown());
        EXPECT_FALSE(p.page()->preparing());
        // With a summary to show, the page no longer offers to prepare one.
        EXPECT_EQ(p.page()->prepareButton(), nullptr);
    }
}

TEST(SyncPageBusy, AJobThatFindsTheProjectClosingCallsNothingAndGivesItsWorkBack)
{
    SyncPage p(otherApp);
    p.shoot.rate(p.shoot.photo("A.CR2"), 3);
    p.show();
    ASSERT_TRUE(p.summaryShown());
    const auto summary = p.service().summary();
    // Added after the first summary, so a second one would count two sidecars to create. An
    // unchanged summary therefore shows that none was made.
    p.shoot.rate(p.shoot.photo("B.CR2"), 2);

    QFuture<void> refresh = p.page()->refreshSummary();
    EXPECT_TRUE(p.page()->preparing());
    EXPECT_EQ(p.state().coreCatalogWorkCount(), 1);
    // Set after the job was admitted with its unit but before its first step, so the job itself
    // has to notice the change and not the request.
    p.state().setIsClosingProject(true);
    ASSERT_TRUE(waitUntil([&] { return refresh.isFinished(); }));
    EXPECT_FALSE(p.page()->preparing());
    EXPECT_EQ(p.state().coreCatalogWorkCount(), 0);
    EXPECT_EQ(p.service().summary(), summary) << "the service was not asked";

    p.state().setIsClosingProject(false);
    QFuture<void> run = p.page()->startSync();
    EXPECT_EQ(p.state().coreCatalogWorkCount(), 1);
    // The second job loses its catalogue instead of finding the project closing; it has to stop in
    // the same way, without a result or a sidecar, and give its unit back.
    p.state().setDatabase(nullptr);
    ASSERT_TRUE(waitUntil([&] { return run.isFinished(); }));
    EXPECT_EQ(p.state().coreCatalogWorkCount(), 0);
    EXPECT_FALSE(p.service().lastResult());
    EXPECT_FALSE(std::filesystem::exists(p.shoot.path("A.xmp")));
    p.state().setDatabase(p.shoot.database);
}

} // namespace
} // namespace quillmere
