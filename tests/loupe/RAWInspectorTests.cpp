// The RAW detail panel on real shoots through the real focus service: the
// real worker on generated DNGs, workers of our own that return a short
// crop or never finish, and a drain; what each attempt shows, the log file
// it leaves, and screenshots in both appearances.

#ifdef QUILLMERE_HAVE_WORKER

#include "focus/FakeExifTool.h"
#include "focus/FocusShoot.h"
#include "ui/UITestSupport.h"

#include "fixtures/Fixtures.h"

#include "design/QMDisclosureGroup.h"
#include "design/QMPalette.h"
#include "fixtures/DNGWriter.h"
#include "fixtures/TestJPEG.h"
#include "focus/RAWFocusCache.h"
#include "loupe/PixelInspectionViewport.h"
#include "loupe/RAWDiagnosticsControls.h"
#include "loupe/RAWFocusInspector.h"

#include <quillmere/rawkit/RAWRenderer.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFrame>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>

#include <cerrno>
#include <random>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;
namespace fs = std::filesystem;

// Opens the RAW detail panel on photographs in a temporary shoot, with a real focus service and a
// renderer that runs its worker as a separate process. A test catalogues a photograph, opens a
// panel on it, waits until the panel stops loading, then compares what the panel shows, the last
// event of its session and the files below the shoot. The fixture's service, gate and shoot are
// shared by the panels of one test, so a second panel can find the crop that the first one left in
// the cache. Attempts run in the background, so results are read after waitUntil, and the fixture
// drains that work before its members are destroyed.
QJsonObject lastEvent(const RAWDiagnosticSession &session)
{
    const QString text = session.snapshot().text;
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.isEmpty())
        return {};
    return QJsonDocument::fromJson(lines.last().toUtf8()).object().value("event").toObject();
}

// Takes the session's lock for each look, since the test polls this while the attempt may still be
// finishing in the background.
bool isFinished(RAWDiagnosticSession &session)
{
    std::lock_guard guard(session.lock());
    return session.finished();
}

class RAWInspectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt draws the Fusion style itself, so label sizes and screenshots do not follow the
        // native style of the desktop.
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light));
    }
    // Runs before the fixture's members are destroyed, so background work that uses the service or
    // the shoot has ended by then. The palette belongs to the whole application and the appearance
    // test leaves it dark, so it is set back for the next test.
    void TearDown() override
    {
        drainBackgroundWork();
        QApplication::setPalette(QMPalette::palette(QMPalette::Appearance::light));
    }

    // The file has to be on disk before it is catalogued. The write is checked with EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    ImageRecord dng(const std::string &relative, DNGOptions options = {})
    {
        fs::create_directories(shoot.path(relative).parent_path());
        EXPECT_TRUE(writeDNGFile(shoot.path(relative), options));
        return shoot.catalogue(relative);
    }

    // The panel begins its attempt by itself and is already loading on return. Its callback keeps
    // the ids it is given, so a test can check which window was asked for.
    std::unique_ptr<RAWFocusInspector> inspector(const ImageRecord &image, rawkit::RAWFocusRendering &through)
    {
        auto panel = std::make_unique<RAWFocusInspector>(service, through, image, shoot.root, shoot.database,
                                                         [this](const QString &id) { openedWindows << id; });
        panel->show();
        return panel;
    }
    std::unique_ptr<RAWFocusInspector> inspector(const ImageRecord &image) { return inspector(image, renderer); }

    // Success, failure and refusal all end the loading, so a caller still has to look at pixels or
    // error to tell them apart.
    static bool ended(RAWFocusInspector &panel) { return !panel.isLoading(); }

    // The order of the files is not fixed, so the tests take the first one only after checking
    // that it is alone.
    std::vector<fs::path> logFiles() const
    {
        std::vector<fs::path> files;
        for (const auto &entry : fs::directory_iterator(shoot.root / ".Quillmere/logs"))
            files.push_back(entry.path());
        return files;
    }
    std::vector<fs::path> cachedCrops() const
    {
        std::vector<fs::path> files;
        // The cache folder need not exist when nothing has been kept, and iterating a missing
        // folder throws; that case counts as no crops.
        if (fs::exists(RAWFocusCache::folderPath(shoot.root)))
            for (const auto &entry : fs::directory_iterator(RAWFocusCache::folderPath(shoot.root)))
                files.push_back(entry.path());
        return files;
    }

    static mode_t modeOf(const fs::path &path)
    {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }

    // Writes the script outside shoot.root, so that it does not lie among the photographs of the
    // shoot.
    fs::path script(const std::string &name, const std::string &body)
    {
        return writeScript(shoot.dir / "bin" / name, body);
    }

    UIEnvironment env;
    FocusShoot shoot;
    // Has no program to run, so no camera focus point is found and the panel falls back to the
    // centre crop.
    ExifToolService noExifTool{std::nullopt};
    CatalogueWorkGate gate;
    // Built from the two members above, which must stay declared before it so that they exist
    // first and are destroyed after it.
    FocusService service{noExifTool, gate};
    rawkit::RAWRenderer renderer{binDir() / "QuillmereRAWWorker"};
    QStringList openedWindows;
};

TEST_F(RAWInspectorTest, OneAttemptOnADNGShowsItsPixelsAndLeavesOnePrivateLog)
{
    const ImageRecord image = dng("day/IMG_0001.dng");
    auto panel = inspector(image);
    // These checks come before the first waitUntil, while the panel still shows the running
    // attempt.
    EXPECT_TRUE(panel->isLoading());
    EXPECT_TRUE(showsText(panel.get(), QStringLiteral("Developing RAW detail\u2026")));
    ASSERT_TRUE(panel->diagnostics()) << "the session exists from the start of the attempt";
    EXPECT_TRUE(isShown(panel->controls(), panel.get()));
    EXPECT_FALSE(panel->controls()->isExpanded());
    EXPECT_FALSE(panel->controls()->buttonRow()->isEnabled()) << "busy while the attempt runs";

    ASSERT_TRUE(waitUntil([&] { return ended(*panel); }));
    ASSERT_TRUE(panel->pixels()) << panel->error().value_or(QString()).toStdString();
    EXPECT_EQ(panel->pixels()->size(), QSize(96, 64)) << "the whole image is smaller than the crop edge";
    ASSERT_TRUE(panel->viewport());
    EXPECT_TRUE(isShown(panel->viewport(), panel.get()));
    EXPECT_FALSE(panel->viewport()->indicator()) << "no camera focus data, no outline";
    EXPECT_FALSE(isShown(panel->focusToggle(), panel.get()));
    EXPECT_TRUE(showsText(panel.get(), QStringLiteral("Camera AF location unavailable \u2014 showing centre crop")));
    EXPECT_TRUE(showsText(panel.get(), QStringLiteral("IMG_0001.dng")));
    EXPECT_TRUE(panel->controls()->buttonRow()->isEnabled());
    EXPECT_FALSE(panel->controls()->isExpanded());

    const auto files = logFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.front().filename().string(), "raw-" + panel->diagnostics()->idText().toStdString() + ".jsonl");
    EXPECT_EQ(modeOf(files.front()), 0600);
    EXPECT_EQ(modeOf(files.front().parent_path()), 0700);
    EXPECT_EQ(readFile(files.front()), panel->diagnostics()->snapshot().text.toStdString());
    EXPECT_EQ(lastEvent(*panel->diagnostics()).value("outcome").toString(), QStringLiteral("succeeded"));
    // This is the crop that the second panel at the end of the test is served from.
    EXPECT_EQ(cachedCrops().size(), 1u);

    panel->showAbout();
    ASSERT_TRUE(panel->aboutPopover());
    EXPECT_TRUE(showsText(panel->aboutPopover(), QStringLiteral("96 \u00D7 64 rendered RAW \u00B7 96 \u00D7 64 crop")));
    // The ampersand is the label's own, not a shortcut marker.
    EXPECT_TRUE(panel->licencesButton()->shortcut().isEmpty());
    EXPECT_TRUE(showsText(panel->aboutPopover(), QStringLiteral("Decoder && licences")));
    panel->licencesButton()->click();
    EXPECT_FALSE(panel->aboutPopover()->isVisible()) << "the popover closes before the window opens";
    // Opened on the decoder's own licence.
    EXPECT_EQ(openedWindows, QStringList{QStringLiteral("third-party-notices#LICENSE.CDDL")});

    // The same photograph again comes from the cache.
    auto again = inspector(image);
    ASSERT_TRUE(waitUntil([&] { return ended(*again); }));
    ASSERT_TRUE(again->detail());
    EXPECT_TRUE(again->detail()->cached);
    again->showAbout();
    EXPECT_TRUE(showsText(again->aboutPopover(),
                          QStringLiteral("96 \u00D7 64 rendered RAW \u00B7 96 \u00D7 64 crop \u00B7 cached")));
    // An attempt answered from the cache still writes a log file of its own.
    EXPECT_EQ(logFiles().size(), 2u);
}

// Every label of the unavailable view is shown whole: the height of all its
// lines, inside the panel, with nothing elided.
::testing::AssertionResult failureShownWhole(RAWFocusInspector &panel)
{
    // The minimum size is the harder case: in a narrower panel wrapped text needs more lines.
    for (const QSize size : {RAWFocusInspector::panelSize, RAWFocusInspector::minimumPanelSize}) {
        panel.resize(size);
        // A resize only posts the new layout. Until those events are delivered the labels keep
        // their old geometry, and the measurements would belong to the previous size.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        // Found by its object name, so a new name in the panel has to be changed here too; a view
        // that is not found counts as a failure.
        auto *unavailable = panel.findChild<QWidget *>(QStringLiteral("rawUnavailable"));
        if (!unavailable || !isShown(unavailable, &panel))
            return ::testing::AssertionFailure() << "the unavailable view is not shown";
        for (QLabel *label : unavailable->findChildren<QLabel *>()) {
            if (!isShown(label, &panel) || label->text().isEmpty())
                continue;
            // A wrapped label needs the height of all its lines at its present width, an unwrapped
            // one the height of a single line. Three lines of 16 pixels need 48, so a label 40
            // high would be reported as cut.
            const int needed =
                label->wordWrap() ? label->heightForWidth(label->width()) : label->fontMetrics().height();
            // Only a label that does not wrap can lose text sideways: a text 220 pixels wide in a
            // contents rectangle of 200 counts as elided even when the height is enough.
            const bool elided = !label->wordWrap()
                && label->fontMetrics().horizontalAdvance(label->text()) > label->contentsRect().width();
            if (label->height() < needed || elided)
                return ::testing::AssertionFailure()
                    << "\"" << label->text().toStdString() << "\" cut at " << size.width() << "x" << size.height()
                    << ": " << label->width() << "x" << label->height() << " needs " << needed;
        }
    }
    // Gives the caller the default size back. After a failure the panel keeps the size at which
    // the label was cut.
    panel.resize(RAWFocusInspector::panelSize);
    return ::testing::AssertionSuccess();
}

struct Refusal {
    // Also becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    const char *name;
    // What the file is: a JPEG, a DNG the catalogue marks missing, a DNG
    // deleted after the scan, one whose folder was renamed after the scan, a
    // file of noise named like a DNG, an empty CR2.
    enum class File { jpeg, missing, deleted, folderMoved, noise, empty } file;
    // The failure text shown: the error's description, whole. Empty: the
    // photograph's gone message; ending in a space: that text and the
    // decoder's own detail after it.
    const char *text;
};

class RAWInspectorRefusalTest : public RAWInspectorTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RAWInspectorRefusalTest, AFailureShowsItsOwnDescriptionWholeAndTryAgainMakesANewLog)
{
    const Refusal &refusal = GetParam();
    ImageRecord image;
    switch (refusal.file) {
    case Refusal::File::jpeg:
        writeTestJPEG(shoot.path("IMG_0002.jpg"), TestJPEG{});
        image = shoot.catalogue("IMG_0002.jpg");
        break;
    case Refusal::File::missing:
        image = dng("IMG_0003.dng");
        // Only this copy of the record is changed. The DNG is still on disk, so the refusal comes
        // from the status and not from a file that cannot be opened.
        image.status = "missing";
        break;
    case Refusal::File::deleted:
        image = dng("day/IMG_0007.dng");
        // Removed after cataloguing, so the record still describes a present photograph and the
        // loss comes to light during the attempt.
        fs::remove(shoot.path("day/IMG_0007.dng"));
        break;
    case Refusal::File::folderMoved:
        image = dng("day/IMG_0010.dng");
        // The file itself survives under the new folder name, but the path in the record no longer
        // leads to it.
        fs::rename(shoot.path("day"), shoot.path("day, sorted"));
        break;
    case Refusal::File::noise: {
        // The fixed seed gives the same 65536 bytes on every run, so the decoder is always asked
        // about the same file.
        std::mt19937 noise(7);
        std::string bytes(64 * 1024, '\0');
        for (char &byte : bytes)
            byte = static_cast<char>(noise());
        writeFile(shoot.path("IMG_0008.dng"), bytes);
        image = shoot.catalogue("IMG_0008.dng");
        break;
    }
    case Refusal::File::empty:
        writeFile(shoot.path("IMG_0009.CR2"), "");
        image = shoot.catalogue("IMG_0009.CR2");
        break;
    }
    const bool gone = refusal.file == Refusal::File::deleted || refusal.file == Refusal::File::folderMoved;
    const QString text = gone ? QString::fromStdString(image.filename)
            + QStringLiteral(" is no longer in the shoot folder: its original was moved or deleted. Quillmere "
                             "keeps its preview and rating; scan the shoot again once you have found it or let it go.")
                              : QString::fromUtf8(refusal.text);

    auto panel = inspector(image);
    ASSERT_TRUE(waitUntil([&] { return ended(*panel); }));
    EXPECT_FALSE(panel->pixels());
    EXPECT_TRUE(showsText(panel.get(), QStringLiteral("RAW detail unavailable")));
    ASSERT_TRUE(panel->error());
    EXPECT_EQ(panel->failureText()->text(), *panel->error()) << "the error's own description";
    if (text.endsWith(u' ')) {
        EXPECT_TRUE(panel->error()->startsWith(text)) << panel->error()->toStdString();
        EXPECT_GT(panel->error()->size(), text.size()) << "the decoder's detail follows";
    } else {
        EXPECT_EQ(*panel->error(), text);
    }
    EXPECT_TRUE(isShown(panel->failureText(), panel.get()));
    EXPECT_TRUE(showsText(panel.get(),
                          QStringLiteral("No preview has been substituted. Close this panel to keep "
                                         "culling with the generated preview.")));
    // Nothing of the failure is folded away.
    auto *unavailable = panel->findChild<QWidget *>(QStringLiteral("rawUnavailable"));
    ASSERT_TRUE(unavailable);
    EXPECT_TRUE(unavailable->findChildren<QMDisclosureGroup *>().isEmpty());
    EXPECT_FALSE(showsText(unavailable, QStringLiteral("Details")));
    EXPECT_TRUE(isShown(panel->tryAgainButton(), panel.get())) << "offered for every failure";
    EXPECT_TRUE(panel->controls()->isExpanded()) << "a failure opens the troubleshooting group";
    EXPECT_TRUE(panel->controls()->labelIsPrimary());
    EXPECT_TRUE(failureShownWhole(*panel));

    const QJsonObject last = lastEvent(*panel->diagnostics());
    EXPECT_EQ(last.value("outcome").toString(), QStringLiteral("failed"));
    const QJsonObject details = last.value("details").toObject();
    if (gone) {
        // Logged by what the system answered.
        EXPECT_EQ(details.value("errorDomain").toString(), QStringLiteral("POSIX"));
        // Both cases give the same code: the system answers ENOENT for a missing file and for a
        // missing folder on the way to it.
        EXPECT_EQ(details.value("errorCode").toString(), QString::number(ENOENT));
    } else {
        // A renderer's refusal is logged in its own words.
        EXPECT_EQ(details.value("errorDomain").toString(), QStringLiteral("com.quillmere.RAWRenderError"));
        EXPECT_EQ(details.value("message").toString(), *panel->error());
    }
    ASSERT_EQ(logFiles().size(), 1u);

    const fs::path first = logFiles().front();
    // Noted before the click, because the panel then takes a new session and diagnostics returns
    // that one.
    const QUuid firstID = panel->diagnostics()->id();
    // The click is handled before mouseClick returns, so the new attempt and its id can be checked
    // without waiting.
    QTest::mouseClick(panel->tryAgainButton(), Qt::LeftButton);
    EXPECT_TRUE(panel->isLoading());
    EXPECT_NE(panel->diagnostics()->id(), firstID);
    ASSERT_TRUE(waitUntil([&] { return ended(*panel); }));
    EXPECT_EQ(logFiles().size(), 2u);
    EXPECT_TRUE(fs::exists(first));
    EXPECT_EQ(panel->failureText()->text(), *panel->error());
    EXPECT_TRUE(isShown(panel->tryAgainButton(), panel.get()));
    EXPECT_TRUE(panel->controls()->isExpanded());
}

// The two gone cases leave the text empty because their message contains the file name; the test
// puts it together from the record.
INSTANTIATE_TEST_SUITE_P(
    Photographs, RAWInspectorRefusalTest,
    ::testing::Values(
        Refusal{"jpeg", Refusal::File::jpeg, "This RAW file or focus region cannot be rendered safely."},
        Refusal{"missing", Refusal::File::missing, "This RAW file or focus region cannot be rendered safely."},
        Refusal{"deleted", Refusal::File::deleted, ""}, Refusal{"folderMoved", Refusal::File::folderMoved, ""},
        Refusal{"noise", Refusal::File::noise, "LibRaw could not decode this RAW format or compression mode. "},
        Refusal{"empty", Refusal::File::empty, "This RAW file or focus region cannot be rendered safely."}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RAWInspectorTest, AWorkerThatReturnsAShortCropFailsTheAttemptAndNothingIsCached)
{
    const ImageRecord image = dng("IMG_0004.dng");
    // A header the real worker would send for this request, one pixel byte short.
    const std::string header = R"({"version":1,"decoder":")" + rawkit::RAWRenderer::decoderName()
        + R"(","width":48,"height":48,"nativeWidth":96,"nativeHeight":64,"cropX":24,"cropY":8,)"
          R"("orientation":1,"hasAF":false,"afX":0,"afY":0,"afWidth":0,"afHeight":0})";
    // 48 by 48 pixels of three bytes are 6912 bytes, and 6911 follow the header line. The header
    // itself fits the request: the centre crop of a 96 by 64 image starts at (96 - 48) / 2 = 24
    // and (64 - 48) / 2 = 8. So the missing byte is what the service has to notice.
    writeFile(shoot.dir / "short.out", header + "\n" + std::string(48 * 48 * 3 - 1, '\x40'));
    rawkit::RAWRenderer shortWorker{
        script("QuillmereRAWWorker", "exec cat '" + (shoot.dir / "short.out").string() + "'")};

    // The test neither starts nor finishes this session. loadRAWFocusDetail sees to both, which is
    // why the last event below already has its outcome.
    RAWDiagnosticSession session(image, 48, "camera AF or centre");
    auto detail =
        service.loadRAWFocusDetail(image, shoot.root, *shoot.database, shortWorker, 48, std::nullopt, session);
    ASSERT_FALSE(detail);
    EXPECT_EQ(message(detail.error()), QStringLiteral("The RAW decoder returned an invalid image."));
    EXPECT_EQ(lastEvent(session).value("outcome").toString(), QStringLiteral("failed"));
    EXPECT_EQ(lastEvent(session).value("details").toObject().value("message").toString(),
              QStringLiteral("The RAW decoder returned an invalid image."));
    EXPECT_TRUE(cachedCrops().empty());

    // The panel asks for its own, larger crop, so the 48 by 48 answer does not suit it either; the
    // same message has to reach the screen.
    auto panel = inspector(image, shortWorker);
    ASSERT_TRUE(waitUntil([&] { return ended(*panel); }));
    EXPECT_FALSE(panel->pixels());
    EXPECT_TRUE(showsText(panel.get(), QStringLiteral("The RAW decoder returned an invalid image.")));
    EXPECT_EQ(lastEvent(*panel->diagnostics()).value("outcome").toString(), QStringLiteral("failed"));
    EXPECT_TRUE(cachedCrops().empty());
}

TEST_F(RAWInspectorTest, ClosingThePanelMidRenderStopsTheWorkerAndLogsACancellation)
{
    const ImageRecord image = dng("IMG_0005.dng");
    const fs::path started = shoot.dir / "started";
    // exec puts sleep in the place of the shell, so the number written by echo still belongs to
    // the process that sleeps. Without it sleep would be a child with another number, and the
    // check at the end would watch the wrong process.
    rawkit::RAWRenderer slow{script("QuillmereRAWWorker", "echo $$ > '" + started.string() + "'\nexec sleep 60")};
    auto panel = inspector(image, slow);
    // The shell creates the file before echo writes to it, so its existence alone does not mean
    // that the number can be read.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(started) && fs::file_size(started) > 0; }));
    // A shared owner keeps the session alive once the panel is gone, so that its ending can still
    // be read.
    const std::shared_ptr<RAWDiagnosticSession> session = panel->diagnostics();
    panel.reset();

    ASSERT_TRUE(waitUntil([&] { return isFinished(*session); }));
    const QJsonObject last = lastEvent(*session);
    EXPECT_EQ(last.value("outcome").toString(), QStringLiteral("cancelled"));
    EXPECT_TRUE(last.value("details").toObject().contains("errorCode"));
    EXPECT_FALSE(last.value("details").toObject().contains("message"));
    const pid_t worker = std::stoi(readFile(started));
    // Signal 0 sends nothing and only asks whether the process exists. A stopped child that nobody
    // has waited for still exists, so the call fails only once the worker has been reaped as well.
    EXPECT_TRUE(waitUntil([&] { return ::kill(worker, 0) != 0; })) << "the worker was stopped and reaped";
    EXPECT_TRUE(cachedCrops().empty());
}

TEST_F(RAWInspectorTest, AnAttemptRefusedWhileFocusWorkDrainsOffersTryAgainInsteadOfDevelopingForEver)
{
    const ImageRecord image = dng("IMG_0006.dng");
    // The service shares this gate, so the attempt is refused before it runs and the panel has to
    // leave its loading state without a result.
    gate.stopAdmitting(WorkKind::focus);
    auto panel = inspector(image);
    ASSERT_TRUE(waitUntil([&] { return ended(*panel); }));
    EXPECT_FALSE(showsText(panel.get(), QStringLiteral("Developing RAW detail\u2026")));
    EXPECT_TRUE(showsText(panel.get(), QStringLiteral("RAW detail unavailable")));
    EXPECT_TRUE(isShown(panel->tryAgainButton(), panel.get()));
    EXPECT_TRUE(panel->diagnostics()->snapshot().text.isEmpty()) << "a refused attempt never starts its log";
    EXPECT_TRUE(logFiles().empty());

    // Lets focus work in again; the attempt made by the click then has to deliver pixels in the
    // same panel.
    service.resumeOperations();
    panel->tryAgainButton()->click();
    ASSERT_TRUE(waitUntil([&] { return ended(*panel); }));
    EXPECT_TRUE(panel->pixels());
}

TEST_F(RAWInspectorTest, TheInspectorInBothAppearances)
{
    // The focus pixel 900 600 is the middle of the 1800 by 1200 photograph made below.
    const std::string json = R"([{"SourceFile":"x","EXIF:ExifImageWidth":1800,"EXIF:ExifImageHeight":1200,)"
                             R"("EXIF:Make":"Canon","MakerNotes:FocusPixel":"900 600"}])";
    FakeExifTool program = FakeExifTool::printing(shoot.dir / "exiftool", json);
    ExifToolService exifTool{program.program};
    // The fixture's service has no ExifTool to ask, so this test builds its own on the same gate.
    FocusService focusing{exifTool, gate};
    DNGOptions large;
    large.width = 1800;
    large.height = 1200;
    const ImageRecord image = dng("day/IMG_0100.dng", large);

    RAWFocusInspector panel(focusing, renderer, image, shoot.root, shoot.database);
    panel.show();
    ASSERT_TRUE(waitUntil([&] { return !panel.isLoading(); }));
    ASSERT_TRUE(panel.pixels()) << panel.error().value_or(QString()).toStdString();
    // The photograph is wider than the crop edge of 1536 but only 1200 high, so the crop is cut to
    // 1536 across and keeps its whole height.
    EXPECT_EQ(panel.pixels()->size(), QSize(1536, 1200));
    // The toggle and the outline depend on a focus area in the crop's metadata, so they are
    // checked only when there is one.
    if (panel.detail()->crop.metadata().hasAF()) {
        EXPECT_TRUE(isShown(panel.focusToggle(), &panel));
        EXPECT_TRUE(panel.viewport()->indicator());
        panel.focusToggle()->setChecked(false);
        EXPECT_FALSE(panel.viewport()->indicator()) << "the outline goes, the pixels stay";
        panel.focusToggle()->setChecked(true);
    }
    // A successful attempt leaves the group closed; it is opened here so that the screenshots show
    // its contents.
    panel.controls()->group()->setExpanded(true);

    for (const auto appearance : {QMPalette::Appearance::light, QMPalette::Appearance::dark}) {
        QApplication::setPalette(QMPalette::palette(appearance));
        // Lets the panel take in the new palette before it is drawn into the picture.
        QCoreApplication::processEvents();
        const QPixmap shot = panel.grab();
        // The size of a pixmap counts device pixels, so this equality holds at a device pixel
        // ratio of 1.
        EXPECT_EQ(shot.size(), RAWFocusInspector::panelSize);
        // Saving a picture does not create folders. mkpath makes the whole path and also succeeds
        // when it is already there.
        QDir().mkpath(QStringLiteral(QUILLMERE_SCREENSHOT_DIR));
        const QString name =
            appearance == QMPalette::Appearance::dark ? QStringLiteral("dark") : QStringLiteral("light");
        EXPECT_TRUE(shot.save(QStringLiteral(QUILLMERE_SCREENSHOT_DIR "/raw-focus-inspector-%1.png").arg(name)));
    }
}

} // namespace
} // namespace quillmere

#endif
