// A preview run holds its shoot open as a descriptor: folders exchanged for
// links while it runs never lead it outside the shoot, and what an
// interrupted run left in the tier folders is cleared when the next starts.

#include "PreviewShoot.h"

#include "files/ShootRoot.h"
#include "fixtures/Fixtures.h"
#include "fixtures/TIFFWriter.h"
#include "imaging/ImageMetadata.h"
#include "imaging/JPEGFiles.h"

#include <QImageReader>
#include <QSettings>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <random>
#include <thread>
#include <tuple>

using namespace quillmere;
using namespace quillmere::testing;

namespace fs = std::filesystem;

namespace {

constexpr const char *tierFolders[] = {"full", "compare", "focus-crops", "native"};

QSize imageSize(const fs::path &file)
{
    return QImageReader(QString::fromStdString(file.string())).size();
}

// Every entry below folder, links not followed: a folder, a link with its
// target, or a file with its bytes.
using Tree = std::map<std::string, std::string>;
Tree snapshot(const fs::path &folder)
{
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(folder).string();
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status))
            tree[relative] = "link " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status))
            tree[relative] = "folder";
        else
            tree[relative] = "file " + readFile(it->path());
    }
    return tree;
}

// The names that came, went or changed between two snapshots, one a line.
std::string changes(const Tree &before, const Tree &after)
{
    std::string out;
    for (const auto &[name, entry] : after) {
        const auto was = before.find(name);
        if (was == before.end())
            out += "new: " + name + "\n";
        else if (was->second != entry)
            out += "changed: " + name + "\n";
    }
    for (const auto &[name, entry] : before)
        if (!after.contains(name))
            out += "gone: " + name + "\n";
    return out;
}

// Exchanges two names back and forth on a thread of its own until stopped,
// then leaves them as they were. Each exchange lasts a few turns of the
// scheduler and each stretch between exchanges a random number of them, so
// the run meets the exchange at every step, not only at its first checks.
class Exchanger {
public:
    Exchanger(fs::path a, fs::path b, unsigned seed) : m_a(std::move(a)), m_b(std::move(b)), m_random(seed) {}
    ~Exchanger() { stop(); }

    void start()
    {
        m_thread = std::thread([this] {
            long count = 0;
            std::uniform_int_distribution<int> swapped(0, 8);
            std::uniform_int_distribution<int> between(0, 400);
            while (!m_stop.load()) {
                if (!exchange())
                    break;
                ++count;
                for (int i = swapped(m_random); i > 0; --i)
                    std::this_thread::yield();
                if (!exchange())
                    break;
                ++count;
                for (int i = between(m_random); i > 0 && !m_stop.load(); --i)
                    std::this_thread::yield();
            }
            m_count = count;
        });
    }
    // The number of exchanges made, even once all went well.
    long stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_count;
    }

private:
    bool exchange()
    {
        if (::renameat2(AT_FDCWD, m_a.c_str(), AT_FDCWD, m_b.c_str(), RENAME_EXCHANGE) == 0)
            return true;
        ADD_FAILURE() << "exchange failed: errno " << errno;
        m_stop = true;
        return false;
    }

    fs::path m_a;
    fs::path m_b;
    std::mt19937 m_random;
    std::thread m_thread;
    std::atomic_bool m_stop = false;
    long m_count = 0;
};

struct PreviewRootTest : ::testing::Test {
    TempDir settingsDir{"quillmere-settings"};
    void SetUp() override
    {
        coreApplication();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(settingsDir.path()));
        QSettings().setValue(PreviewService::preventSleepKey, false);
    }
};

// A TIFF-based RAW file whose only picture is a JPEG its directories lead to.
void writeWalkedRAW(const fs::path &file, int width, int height)
{
    TestJPEG spec;
    spec.width = width;
    spec.height = height;
    const std::string jpeg = makeJPEG(spec);
    TIFFWriter tiff;
    const auto at = tiff.append(jpeg);
    const auto previewIFD = tiff.addIFD(TIFFWriter::jpegEntries(at, std::uint32_t(jpeg.size())));
    tiff.setFirstIFD(tiff.addIFD({{256, 4, {std::uint32_t(width * 10)}},
                                  {257, 4, {std::uint32_t(height * 10)}},
                                  {274, 3, {1}},
                                  {330, 4, {previewIFD}}}));
    fs::create_directories(file.parent_path());
    tiff.write(file);
}

enum class Exchanged { shootFolder, fullTierFolder };

struct RaceCase {
    Exchanged exchanged;
    ShootRoot::Resolution resolution;
};

class PreviewFolderRaceTest : public PreviewRootTest, public ::testing::WithParamInterface<RaceCase> {
protected:
    void SetUp() override
    {
        PreviewRootTest::SetUp();
        ShootRoot::setResolutionForTesting(GetParam().resolution);
    }
    void TearDown() override { ShootRoot::setResolutionForTesting(ShootRoot::Resolution::automatic); }
};

const std::vector<std::string> jpegNames = {"day1/IMG_0001.jpg", "day1/IMG_0002.jpg", "day1/IMG_0003.jpg",
                                            "day2/IMG_0004.jpg", "day2/IMG_0005.jpg", "day2/IMG_0006.jpg"};
const std::vector<std::string> dngNames = {"raw/DSC_0001.dng", "raw/DSC_0002.dng", "raw/DSC_0003.dng"};
const std::vector<std::string> walkedNames = {"raw/DSC_0004.nef", "raw/DSC_0005.nef"};

// The shoot's photographs are all landscape; the decoy's, under the same
// names, all portrait: a preview or a decode of a decoy file shows.
void writePhotographs(const fs::path &folder, bool landscape)
{
    const auto side = [&](int longSide, int shortSide) {
        return landscape ? std::pair{longSide, shortSide} : std::pair{shortSide, longSide};
    };
    for (const std::string &name : jpegNames) {
        TestJPEG spec;
        std::tie(spec.width, spec.height) = side(640, 480);
        fs::create_directories((folder / name).parent_path());
        writeTestJPEG(folder / name, spec);
    }
    for (const std::string &name : dngNames) {
        DNGOptions options;
        std::tie(options.width, options.height) = side(96, 64);
        options.embedJpegPreview = true;
        options.previewAsJPEGInterchange = true;
        std::tie(options.previewWidth, options.previewHeight) = side(320, 240);
        fs::create_directories((folder / name).parent_path());
        ASSERT_TRUE(writeDNGFile(folder / name, options));
    }
    for (const std::string &name : walkedNames) {
        const auto [w, h] = side(480, 360);
        writeWalkedRAW(folder / name, w, h);
    }
}

} // namespace

// Another program exchanges the shoot folder, or its screen tier folder, for
// a link to a decoy with the same layout, again and again while runs run.
// Nothing in the decoy is created, changed or removed, and nothing decoded
// or written comes from a decoy photograph.
TEST_P(PreviewFolderRaceTest, ExchangedFoldersNeverLeadARunOutOfTheShoot)
{
    constexpr int rounds = 4;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        PreviewShoot shoot(PreviewShoot::Layout::besideShoot);
        writePhotographs(shoot.root, true);
        std::vector<std::string> all = jpegNames;
        all.insert(all.end(), dngNames.begin(), dngNames.end());
        all.insert(all.end(), walkedNames.begin(), walkedNames.end());
        for (const std::string &name : all)
            shoot.catalogue(name);

        // The decoy: other photographs under the same names, and in its tier
        // folders a file under every name a preview of the shoot would take.
        const fs::path decoy = shoot.dir / "decoy";
        writePhotographs(decoy, false);
        for (const char *tier : tierFolders) {
            fs::create_directories(decoy / ".Quillmere/previews" / tier);
            for (const std::string &name : all)
                writeFile(decoy / ".Quillmere/previews" / tier / shoot.tierFile(tier, name).filename(),
                          std::string("sentinel ") + tier + " " + name);
        }
        writeFile(decoy / ".Quillmere/logs/earlier.jsonl", "{}\n");
        const auto sentinels = snapshot(decoy);

        fs::path exchanged;
        fs::path link;
        if (GetParam().exchanged == Exchanged::shootFolder) {
            exchanged = shoot.root;
            link = shoot.dir / "swap";
            fs::create_directory_symlink(decoy, link);
        } else {
            exchanged = shoot.root / ".Quillmere/previews/full";
            link = shoot.root / ".Quillmere/previews/swap";
            fs::create_directory_symlink(decoy / ".Quillmere/previews/full", link);
        }

        // No RAW renderer: what the worker reads under an exchange is the
        // test of its own below.
        PreviewService service;
        Exchanger exchanger(exchanged, link, unsigned(round));
        shoot.run(service, [&] { exchanger.start(); });
        EXPECT_GT(exchanger.stop(), 0);
        ASSERT_TRUE(fs::is_directory(fs::symlink_status(exchanged)));
        EXPECT_EQ(shoot.host.progress.total, std::int64_t(all.size()));

        EXPECT_EQ(changes(sentinels, snapshot(decoy)), "");
        for (const QJsonObject &line : shoot.log("source_opened"))
            EXPECT_GT(line["width"].toInt(), line["height"].toInt())
                << "decoded a decoy photograph: " << line["relativePath"].toString().toStdString();
        const auto previewsAreTheShoots = [&] {
            for (const auto &entry : fs::recursive_directory_iterator(shoot.root / ".Quillmere/previews")) {
                if (!entry.is_regular_file() || entry.path().filename().string().front() == '.')
                    continue;
                const QSize size = imageSize(entry.path());
                EXPECT_GT(size.width(), size.height()) << "a preview of a decoy photograph: " << entry.path();
            }
        };
        previewsAreTheShoots();

        // Left alone, the next run finishes what the exchanges made fail and
        // clears what they left in the tier folders.
        fs::remove(link);
        shoot.run(service);
        EXPECT_EQ(shoot.host.progress.failed, 0);
        for (const std::string &name : all) {
            const auto preview = shoot.previewRow(name);
            ASSERT_TRUE(preview) << name;
            EXPECT_EQ(preview->fullStatus, "ready") << name;
            EXPECT_EQ(preview->compareStatus, "ready") << name;
        }
        previewsAreTheShoots();
        for (const char *tier : tierFolders)
            for (const auto &entry : fs::directory_iterator(shoot.root / ".Quillmere/previews" / tier))
                EXPECT_NE(entry.path().filename().string().front(), '.') << "left over: " << entry.path();
        EXPECT_EQ(changes(sentinels, snapshot(decoy)), "");
    }
}

INSTANTIATE_TEST_SUITE_P(ExchangesAndResolutions, PreviewFolderRaceTest,
                         ::testing::Values(RaceCase{Exchanged::shootFolder, ShootRoot::Resolution::automatic},
                                           RaceCase{Exchanged::fullTierFolder, ShootRoot::Resolution::automatic},
                                           RaceCase{Exchanged::shootFolder, ShootRoot::Resolution::componentWalk},
                                           RaceCase{Exchanged::fullTierFolder, ShootRoot::Resolution::componentWalk}),
                         [](const ::testing::TestParamInfo<RaceCase> &info) {
                             return std::string(info.param.exchanged == Exchanged::shootFolder ? "ShootFolder"
                                                                                               : "FullTierFolder")
                                 + (info.param.resolution == ShootRoot::Resolution::automatic ? "Beneath"
                                                                                              : "ComponentWalk");
                         });

// A shoot path that is itself a link is refused before anything is read or
// written through it.
TEST_F(PreviewRootTest, AShootPathThatIsALinkIsRefusedWithTheSystemsError)
{
    PreviewShoot shoot(PreviewShoot::Layout::besideShoot);
    shoot.jpeg("a.jpg", 64, 48);
    shoot.catalogue("a.jpg");
    const auto before = snapshot(shoot.root);
    fs::create_directory_symlink(shoot.root, shoot.dir / "alias");

    PreviewService service;
    QFuture<void> ended = service.generatePreviews(shoot.project, shoot.dir / "alias", shoot.database, shoot.host);
    PreviewShoot::wait(ended);
    EXPECT_FALSE(service.isRunning());
    EXPECT_FALSE(shoot.host.progress.isRunning);
    ASSERT_TRUE(shoot.host.progress.error);
    EXPECT_TRUE(shoot.host.progress.error->startsWith("Could not prepare previews: "))
        << shoot.host.progress.error->toStdString();
    EXPECT_TRUE(shoot.host.progress.error->contains("ELOOP")) << shoot.host.progress.error->toStdString();
    EXPECT_FALSE(shoot.host.progress.diagnosticLogPath);
    EXPECT_EQ(changes(before, snapshot(shoot.root)), "");
}

// What an interrupted run leaves in each tier folder, stage files and the
// JPEG writer's temporaries of them (some empty), goes when the next run
// starts; files of any other name, and links of those names, stay, and what
// a link leads to is never touched.
TEST_F(PreviewRootTest, TheNextRunClearsLeftoverStageFilesAndNothingElse)
{
    PreviewShoot shoot;
    shoot.jpeg("a.jpg", 64, 48);
    shoot.catalogue("a.jpg");
    TempDir outside;
    writeFile(outside / "target.jpg", "outside");
    writeFile(outside / "folder" / "kept.jpg", "outside too");

    const std::string uuid = "0D6F8A41-5E2B-4C7D-9A13-7B2E5F0C9D84";
    const std::string other = "F3C1B2A9-8D7E-4F60-A5B4-C3D2E1F0A9B8";
    const std::string linkUUID = "11111111-2222-3333-4444-555555555555";
    std::map<fs::path, std::string> leftovers;
    std::map<fs::path, std::string> kept;
    for (const char *tier : tierFolders) {
        const fs::path folder = shoot.root / ".Quillmere/previews" / tier;
        // Named as the writers name them, for a photograph of this shoot.
        const std::string preview = shoot.tierFile(tier, "IMG_01492.jpg").filename().string();
        const std::string stage = PreviewTierFiles::stageFilePath(folder / preview).filename().string();
        const std::string ownStage = "." + preview + "." + uuid + ".stage";
        leftovers[folder / stage] = "half a JPEG";
        leftovers[folder / ownStage] = "";
        leftovers[folder / ("." + stage + "." + other + ".tmp")] = "";
        leftovers[folder / ("." + ownStage + "." + uuid + ".tmp")] = "half";

        kept[folder / preview] = "a preview";
        kept[folder / "notes.txt"] = "mine";
        kept[folder / ("." + preview)] = "hidden";
        kept[folder / (preview + "." + uuid + ".stage")] = "no leading dot";
        kept[folder / ("." + preview + "." + QString::fromStdString(uuid).toLower().toStdString() + ".stage")] =
            "lower-case UUID";
        kept[folder / (ownStage + ".bak")] = "another suffix";
        kept[folder / ("." + preview + ".0D6F8A41.stage")] = "short UUID";
        kept[folder / ("..a.jpg." + uuid + ".stage." + uuid + ".tmp")] = "not a preview name";
        kept[folder / ("." + ownStage + "." + uuid + ".tmp.x")] = "another suffix";
        // A folder and a link under leftover names.
        fs::create_directories(folder / ("." + preview + "." + other + ".stage"));
        fs::create_symlink(outside / "target.jpg", folder / ("." + preview + "." + linkUUID + ".stage"));
    }
    for (const auto &[file, bytes] : leftovers)
        writeFile(file, bytes);
    for (const auto &[file, bytes] : kept)
        writeFile(file, bytes);
    // A tier folder that is a link: nothing beyond it is looked at.
    const std::string nativePreview = shoot.tierFile("native", "IMG_01492.jpg").filename().string();
    const std::string linkedLeftover = "." + nativePreview + "." + uuid + ".stage";
    writeFile(outside / "folder" / linkedLeftover, "outside stage");
    const auto outsideBefore = snapshot(outside.path());

    PreviewService service;
    shoot.run(service);
    EXPECT_EQ(shoot.host.progress.done, 1);
    for (const auto &[file, bytes] : leftovers)
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
    for (const auto &[file, bytes] : kept)
        EXPECT_EQ(readFile(file), bytes) << file;
    for (const char *tier : tierFolders) {
        const fs::path folder = shoot.root / ".Quillmere/previews" / tier;
        const std::string preview = shoot.tierFile(tier, "IMG_01492.jpg").filename().string();
        EXPECT_TRUE(fs::is_directory(folder / ("." + preview + "." + other + ".stage"))) << tier;
        EXPECT_TRUE(fs::is_symlink(folder / ("." + preview + "." + linkUUID + ".stage"))) << tier;
    }
    EXPECT_EQ(changes(outsideBefore, snapshot(outside.path())), "");

    // The same names behind a linked tier folder stay where they are.
    const fs::path native = shoot.root / ".Quillmere/previews/native";
    fs::remove_all(native);
    fs::create_directory_symlink(outside / "folder", native);
    shoot.run(service);
    EXPECT_EQ(changes(outsideBefore, snapshot(outside.path())), "");
}

// The JPEG writer and readers a run uses, below the root: folders that are
// missing are made beneath it, a link or a file on the way refuses the write
// and leaves nothing, and with the shoot exchanged for a link every write and
// read stays with the folder that was opened.
TEST(JPEGFilesBelowTheRoot, WritesAndReadsStayWithTheOpenedFolder)
{
    TempDir dir;
    const fs::path shoot = dir / "shoot";
    const fs::path decoy = dir / "decoy";
    fs::create_directories(shoot / "tier");
    fs::create_directories(decoy / "tier");
    fs::create_directories(decoy / "elsewhere");
    writeFile(shoot / "plain", "a file");
    fs::create_directory_symlink(decoy / "elsewhere", shoot / "linked");
    const ShootRoot root = ShootRoot::open(shoot).value();
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);

    ASSERT_TRUE(JPEGFiles::writeJPEG(picture, root, shoot / "new/deeper/a.jpg", 90));
    EXPECT_EQ(imageSize(shoot / "new/deeper/a.jpg"), QSize(40, 30));
    EXPECT_TRUE(JPEGFiles::verifyJPEG(root, "new/deeper/a.jpg"));
    const struct {
        fs::path destination;
        bool folderError;
    } refused[] = {
        {shoot / "linked/a.jpg", true},
        {shoot / "plain/a.jpg", true},
        {decoy / "tier/a.jpg", false},
        {"../decoy/tier/a.jpg", false},
    };
    for (const auto &c : refused) {
        auto written = JPEGFiles::writeJPEG(picture, root, c.destination, 90);
        ASSERT_FALSE(written) << c.destination;
        EXPECT_EQ(std::holds_alternative<FolderCreationError>(written.error()), c.folderError) << c.destination;
    }
    fs::create_symlink(shoot / "new/deeper/a.jpg", shoot / "tier/link.jpg");
    EXPECT_FALSE(JPEGFiles::openVerifiedJPEG(root, "tier/link.jpg"));
    EXPECT_FALSE(JPEGFiles::openSource(root, "tier/link.jpg"));
    EXPECT_FALSE(JPEGFiles::openSource(root, "new"));

    // The shoot folder exchanged for a link to the decoy.
    TestJPEG portrait;
    portrait.width = 30;
    portrait.height = 40;
    writeTestJPEG(decoy / "new/deeper/a.jpg", portrait);
    fs::create_directory_symlink(decoy, dir / "swap");
    ASSERT_EQ(::renameat2(AT_FDCWD, shoot.c_str(), AT_FDCWD, (dir / "swap").c_str(), RENAME_EXCHANGE), 0);
    const auto decoyBefore = snapshot(decoy);
    ASSERT_TRUE(JPEGFiles::writeJPEG(picture, root, shoot / "tier/b.jpg", 90));
    auto source = JPEGFiles::openVerifiedJPEG(root, shoot / "new/deeper/a.jpg");
    ASSERT_TRUE(source);
    EXPECT_EQ(ImageMetadata::readSummary(*source).width, 40) << "the opened folder's photograph, not the decoy's";
    EXPECT_TRUE(JPEGFiles::verifyJPEG(root, shoot / "tier/b.jpg"));
    EXPECT_EQ(imageSize(dir / "swap/tier/b.jpg"), QSize(40, 30));
    EXPECT_EQ(changes(decoyBefore, snapshot(decoy)), "");
    for (const auto &entry : fs::recursive_directory_iterator(dir / "swap"))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

// The shoot folder is exchanged for a link to a look-alike at the moment the
// renderer takes its input, after the run's last check of the file and
// before the worker starts: the worker still reads the shoot's own file, the
// one the run opened through its root, never the look-alike's.
TEST_F(PreviewRootTest, TheWorkerReadsTheShootsRAWFileWhenTheShootIsExchangedBeforeItStarts)
{
    PreviewShoot shoot(PreviewShoot::Layout::besideShoot);
    DNGOptions landscape;
    landscape.width = 120;
    landscape.height = 80;
    shoot.dng("raw/plain.dng", landscape);
    shoot.catalogue("raw/plain.dng");
    const fs::path decoy = shoot.dir / "decoy";
    DNGOptions portrait;
    portrait.width = 80;
    portrait.height = 120;
    fs::create_directories(decoy / "raw");
    ASSERT_TRUE(writeDNGFile(decoy / "raw/plain.dng", portrait));
    const auto decoyBefore = snapshot(decoy);

    const fs::path moved = shoot.dir / "moved";
    std::atomic_bool exchanged = false;
    const auto exchange = [&] {
        fs::rename(shoot.root, moved);
        fs::create_directory_symlink(decoy, shoot.root);
        exchanged = true;
    };
    auto renderer = std::make_shared<rawkit::RAWRenderer>(binDir() / "QuillmereRAWWorker");
    PreviewService service([&, renderer](const fs::path &source, int descriptor, int edge,
                                         std::optional<int> orientation, const CancelToken &token,
                                         const PreviewRAWFallback::LogCallback &log) {
        return PreviewRAWFallback::render(*renderer, source, descriptor, edge, orientation, token,
                                          [&](const QString &line) {
                                              if (!exchanged && line.startsWith(QStringLiteral("input: begin")))
                                                  exchange();
                                              log(line);
                                          });
    });
    shoot.run(service);
    ASSERT_TRUE(exchanged) << "the renderer was never reached";
    fs::remove(shoot.root);
    fs::rename(moved, shoot.root);

    ASSERT_EQ(shoot.host.progress.done, 1)
        << (shoot.host.progress.error ? shoot.host.progress.error->toStdString() : "");
    EXPECT_EQ(shoot.log("source_opened", "raw/plain.dng")[0]["sourceKind"].toString(), "libraw");
    EXPECT_EQ(imageSize(shoot.tierFile("full", "raw/plain.dng")), QSize(120, 80)) << "the shoot's landscape file";
    EXPECT_EQ(changes(decoyBefore, snapshot(decoy)), "");
}
