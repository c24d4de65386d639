// Re-scans while another program exchanges the shoot folder, or a folder in
// it, for a link to a look-alike folder outside: nothing there may be read,
// created, changed or removed, whatever the timing.

#include "scanning/ScanService.h"

#include "ScanTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::OpenedShoot;
using testing::TempDir;
using testing::writeFile;

// Every entry below a folder, links not followed: a file by its bytes, a
// folder by its kind, a link by its target.
std::map<std::string, std::string> treeOf(const fs::path &folder)
{
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(folder).native();
        if (it->is_symlink())
            entries[name] = "link to " + fs::read_symlink(it->path()).native();
        else if (it->is_directory())
            entries[name] = "folder";
        else
            entries[name] = "file " + testing::readFile(it->path());
    }
    return entries;
}

// The names whose entries differ between two looks at a tree.
std::vector<std::string> differences(const std::map<std::string, std::string> &before,
                                     const std::map<std::string, std::string> &after)
{
    std::set<std::string> names;
    for (const auto &[name, entry] : before)
        names.insert(name);
    for (const auto &[name, entry] : after)
        names.insert(name);
    std::vector<std::string> differing;
    for (const std::string &name : names) {
        const auto a = before.find(name);
        const auto b = after.find(name);
        if (a == before.end() || b == after.end() || a->second != b->second)
            differing.push_back(name);
    }
    return differing;
}

// Everything opened, created, changed, moved or removed in a tree while it is
// watched, as "folder/name: event" lines. Reading a file needs opening it,
// so this sees reads that leave no other trace.
class TreeWatch {
public:
    // Watches `top` and every folder below it; `others` gives entries (below
    // top) with the events on them that are someone else's business.
    TreeWatch(const fs::path &top, std::map<std::string, std::uint32_t> others)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), m_others(std::move(others))
    {
        EXPECT_GE(m_fd, 0);
        std::vector<fs::path> folders{top};
        for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it)
            if (it->is_directory() && !it->is_symlink())
                folders.push_back(it->path());
        for (const fs::path &folder : folders) {
            const int wd = ::inotify_add_watch(m_fd, folder.c_str(), kEvents);
            EXPECT_GE(wd, 0) << folder;
            m_folders[wd] = folder == top ? std::string() : folder.lexically_relative(top).native();
        }
    }
    ~TreeWatch() { ::close(m_fd); }
    TreeWatch(const TreeWatch &) = delete;
    TreeWatch &operator=(const TreeWatch &) = delete;

    // The events since the last call. The calls that caused them have all
    // returned by now, so their events are all queued.
    std::vector<std::string> take()
    {
        std::vector<std::string> seen;
        alignas(inotify_event) char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) {
                    seen.push_back("events lost");
                    continue;
                }
                const std::string folder = m_folders[event->wd];
                const std::string name = event->len ? std::string(event->name) : std::string();
                const std::string entry = folder.empty() ? name : name.empty() ? folder : folder + "/" + name;
                const auto other = m_others.find(entry);
                const std::uint32_t kinds = event->mask & kEvents;
                if (other == m_others.end() || (kinds & ~other->second) != 0)
                    seen.push_back((entry.empty() ? "the folder itself" : entry) + ": " + describe(event->mask));
            }
        }
        return seen;
    }

private:
    static constexpr std::uint32_t kEvents =
        IN_OPEN | IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF;

    static std::string describe(std::uint32_t mask)
    {
        std::string text;
        for (const auto &[bit, word] : {std::pair{IN_OPEN, "opened"},
                                        {IN_CREATE, "created"},
                                        {IN_DELETE, "removed"},
                                        {IN_MODIFY, "written"},
                                        {IN_ATTRIB, "attributes"},
                                        {IN_MOVED_FROM, "moved away"},
                                        {IN_MOVED_TO, "moved in"},
                                        {IN_DELETE_SELF, "folder removed"}})
            if (mask & bit)
                text += text.empty() ? word : std::string(" ") + word;
        return text;
    }

    int m_fd;
    std::map<std::string, std::uint32_t> m_others;
    std::map<int, std::string> m_folders;
};

// Exchanges two names again and again on a thread of its own, as another
// program would, until stopped; then puts them back as they were. With a
// rest, each exchange is undone at once and the names stay as they were for
// that many turns of the processor given away: short windows with the names
// traded, so that whatever else still goes by path in the run (the
// catalogue's own files) mostly works and scans get through.
class Exchanger {
public:
    Exchanger(fs::path a, fs::path b, int rest = 0)
        : m_a(std::move(a)), m_b(std::move(b)), m_rest(rest), m_thread([this] { run(); })
    {
    }
    ~Exchanger() { stop(); }

    // The number of exchanges made.
    long stop()
    {
        if (m_thread.joinable()) {
            m_stop = true;
            m_thread.join();
            if (m_swaps % 2 != 0 && exchange())
                ++m_swaps;
        }
        return m_swaps;
    }

private:
    bool exchange() const { return ::renameat2(AT_FDCWD, m_a.c_str(), AT_FDCWD, m_b.c_str(), RENAME_EXCHANGE) == 0; }
    void run()
    {
        while (!m_stop.load()) {
            if (exchange())
                ++m_swaps;
            if (m_swaps % 2 == 0)
                for (int i = 0; i < m_rest; ++i)
                    std::this_thread::yield();
        }
    }

    const fs::path m_a;
    const fs::path m_b;
    const int m_rest;
    std::atomic<bool> m_stop{false};
    long m_swaps = 0; // the thread's until it is joined
    std::thread m_thread;
};

// The photographs of both trees, under the same names: RAW files with a
// sidecar each, and JPEGs holding their rating themselves.
struct Layout {
    fs::path folder; // below the tree's top ("" for the top itself)
    int raws = 0;
    int jpegs = 0;

    std::string raw(int i) const { return (folder / ("IMG_" + std::to_string(1000 + i) + ".DNG")).native(); }
    std::string sidecar(int i) const { return (folder / ("IMG_" + std::to_string(1000 + i) + ".xmp")).native(); }
    std::string jpeg(int i) const { return (folder / ("solo_" + std::to_string(i) + ".jpg")).native(); }

    // Photographs whose content depends on `seed`, rated `rating` in every
    // sidecar and in every JPEG.
    void write(const fs::path &top, int seed, int rating) const
    {
        for (int i = 0; i < raws; ++i) {
            testing::writeDNG(top / raw(i), seed + i);
            testing::writeSidecar(top / sidecar(i), rating);
        }
        for (int i = 0; i < jpegs; ++i)
            testing::writeJPEG(top / jpeg(i), std::to_string(rating), seed + i);
    }

    // The fingerprints of the photographs below top.
    std::set<std::string> fingerprints(const fs::path &top) const
    {
        std::set<std::string> found;
        const auto add = [&](const std::string &name) {
            auto identity = FileScanner::sourceIdentity(top / name, top);
            EXPECT_TRUE(identity.has_value()) << name;
            if (identity)
                found.insert(identity->hashShort.toStdString());
        };
        for (int i = 0; i < raws; ++i)
            add(raw(i));
        for (int i = 0; i < jpegs; ++i)
            add(jpeg(i));
        return found;
    }
};

// The outside tree's rating: the shoot never holds it.
constexpr int outsideRating = 5;
constexpr int shootRating = 2;

// Nothing of the outside tree reached the catalogue: no fingerprint of its
// photographs, no rating of its sidecars or files, no path but the shoot's.
void expectNothingFromOutside(OpenedShoot &shoot, const fs::path &shootPath, const std::set<std::string> &outsidePrints)
{
    for (const ImageRecord &row : testing::allRows<ImageRecord>(shoot.database())) {
        EXPECT_FALSE(outsidePrints.contains(row.hashShort.value_or(""))) << row.relativePath;
        EXPECT_TRUE(row.sourcePath.starts_with(shootPath.native() + "/")) << row.sourcePath;
    }
    for (const RatingRecord &row : testing::allRows<RatingRecord>(shoot.database()))
        EXPECT_NE(row.rating, outsideRating) << row.imageId;
}

class ShootExchangeTest : public ::testing::Test {
protected:
    void SetUp() override { testing::scanTestApplication(); }
};

// Each round changes every photograph, gives each a cached focus crop and
// clears the ratings, so that a re-scan fingerprints, reads the XMP of and
// removes the crop of every one while the shoot folder and a link to the
// look-alike tree trade places underneath it. Scans that start while the
// link holds the shoot's name fail; the others may fail part way. None may
// touch the look-alike tree.
TEST_F(ShootExchangeTest, AShootFolderExchangedForALinkDuringRescansNeverReachesWhereTheLinkLeads)
{
    constexpr int rounds = 6;
    constexpr int evenAttemptsPerRound = 10;
    constexpr int attemptsPerRound = 60;
    constexpr int restTurns = 50;
    TempDir dir("scan-root-exchange");
    const fs::path shootPath = dir / "shoot";
    const fs::path outside = dir / "outside";
    const fs::path swap = dir / "swap";
    const Layout layout{"day", 120, 60};
    layout.write(shootPath, 0, shootRating);
    OpenedShoot shoot(shootPath);
    ASSERT_TRUE(shoot.scan().didFinish);
    const std::vector<ImageRecord> photographs = testing::allRows<ImageRecord>(shoot.database());
    ASSERT_EQ(photographs.size(), std::size_t(layout.raws + layout.jpegs));

    std::vector<fs::path> crops;
    for (const ImageRecord &record : photographs)
        crops.push_back(ScanService::focusCropURL(shootPath, shoot.projectID(), record));
    layout.write(outside, 500000, outsideRating);
    for (const fs::path &crop : crops)
        writeFile(outside / crop.lexically_relative(shootPath), "crop outside");
    fs::create_directory_symlink(outside, swap);
    const auto sentinel = treeOf(outside);
    const std::set<std::string> outsidePrints = layout.fingerprints(outside);
    // The catalogue's own files are reached through its held folder as well,
    // so nothing at all may happen outside.
    TreeWatch watch(outside, {});

    long swaps = 0;
    int finished = 0;
    std::size_t cropsRemoved = 0;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        layout.write(shootPath, 1000 * round, shootRating);
        for (const fs::path &crop : crops)
            writeFile(crop, "crop");
        testing::execute(shoot.database(), {"DELETE FROM ratings"});

        // Traded as often as not: most scans fail early, each after
        // opening the shoot's path once or twice by then.
        bool done = false;
        {
            Exchanger exchanger(shootPath, swap);
            for (int attempt = 0; attempt < evenAttemptsPerRound; ++attempt)
                done = shoot.scan().didFinish || done;
            swaps += exchanger.stop();
        }
        // Traded in short windows: scans get through.
        Exchanger exchanger(shootPath, swap, restTurns);
        for (int attempt = 0; attempt < attemptsPerRound && !done; ++attempt)
            done = shoot.scan().didFinish;
        swaps += exchanger.stop();
        ASSERT_TRUE(fs::is_directory(fs::symlink_status(shootPath)));
        finished += done ? 1 : 0;
        for (const fs::path &crop : crops)
            cropsRemoved += fs::exists(fs::symlink_status(crop)) ? 0 : 1;

        const auto touched = watch.take();
        ASSERT_TRUE(touched.empty()) << touched.size() << " times outside, first " << touched.front();
        const auto changed = differences(sentinel, treeOf(outside));
        ASSERT_TRUE(changed.empty()) << changed.size() << " entries outside changed, first " << changed.front();
        (void)watch.take(); // the look just taken
        expectNothingFromOutside(shoot, shootPath, outsidePrints);
    }
    // The race was run: names traded places while scans ran to their end
    // and removed crops from the folder they held.
    EXPECT_GT(swaps, 0);
    EXPECT_GT(finished, 0);
    EXPECT_GT(cropsRemoved, 0u);

    // Undisturbed, the same re-scan does all of it.
    layout.write(shootPath, 1000 * (rounds + 1), shootRating);
    for (const fs::path &crop : crops)
        writeFile(crop, "crop");
    testing::execute(shoot.database(), {"DELETE FROM ratings"});
    const ScanProgress &last = shoot.scan();
    ASSERT_TRUE(last.didFinish);
    EXPECT_EQ(last.changedSinceLastScanCount, layout.raws + layout.jpegs);
    EXPECT_EQ(last.importedRatingCount, layout.raws + layout.jpegs);
    for (const fs::path &crop : crops)
        EXPECT_FALSE(fs::exists(fs::symlink_status(crop))) << crop;
    const std::set<std::string> shootPrints = layout.fingerprints(shootPath);
    for (const ImageRecord &row : testing::allRows<ImageRecord>(shoot.database()))
        EXPECT_TRUE(shootPrints.contains(row.hashShort.value_or(""))) << row.relativePath;
    for (const RatingRecord &row : testing::allRows<RatingRecord>(shoot.database()))
        EXPECT_EQ(row.rating, shootRating) << row.imageId;
    EXPECT_TRUE(differences(sentinel, treeOf(outside)).empty());
}

// A folder of the shoot and a link in the shoot to a look-alike folder
// outside trade places while re-scans import the ratings of its photographs:
// sidecars and originals are read only in the folder itself, under whichever
// of the two names it has at the moment, or not at all.
TEST_F(ShootExchangeTest, AFolderOfTheShootExchangedForALinkNeverLetsTheRatingImportReadWhereTheLinkLeads)
{
    constexpr int minimumRounds = 8;
    constexpr int maximumRounds = 40;
    TempDir dir("scan-folder-exchange");
    const fs::path shootPath = dir / "shoot";
    const fs::path outside = dir / "outside";
    const Layout inFolder{"sub", 100, 60};
    const Layout atTop{"", 100, 60};
    inFolder.write(shootPath, 0, shootRating);
    atTop.write(outside, 500000, outsideRating);
    fs::create_directory_symlink(outside, shootPath / "sub-link");
    const auto sentinel = treeOf(outside);
    const std::set<std::string> outsidePrints = atTop.fingerprints(outside);
    OpenedShoot shoot(shootPath);
    ASSERT_TRUE(shoot.scan().didFinish);
    TreeWatch watch(outside, {});

    long swaps = 0;
    qint64 imported = 0;
    std::size_t refused = 0;
    for (int round = 1; round <= maximumRounds && (round <= minimumRounds || imported == 0 || refused == 0); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testing::execute(shoot.database(), {"DELETE FROM ratings"});
        Exchanger exchanger(shootPath / "sub", shootPath / "sub-link");
        const ScanProgress &progress = shoot.scan();
        swaps += exchanger.stop();
        ASSERT_TRUE(fs::is_directory(fs::symlink_status(shootPath / "sub")));
        ASSERT_TRUE(progress.didFinish) << progress.error.value_or(QString()).toStdString();
        imported += progress.importedRatingCount;
        for (const ScanIssue &warning : progress.warnings)
            refused += warning.kind == ScanIssue::Kind::ratingImport ? 1 : 0;

        const auto touched = watch.take();
        ASSERT_TRUE(touched.empty()) << touched.size() << " times outside, first " << touched.front();
        const auto changed = differences(sentinel, treeOf(outside));
        ASSERT_TRUE(changed.empty()) << changed.size() << " entries outside changed, first " << changed.front();
        (void)watch.take(); // the look just taken
        expectNothingFromOutside(shoot, shootPath, outsidePrints);
    }
    // Reads met the folder under both of its states: some ratings came in,
    // some reads were refused.
    EXPECT_GT(swaps, 0);
    EXPECT_GT(imported, 0);
    EXPECT_GT(refused, 0u);
}

} // namespace
} // namespace quillmere
