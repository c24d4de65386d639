#include "PreviewShoot.h"

#include "fixtures/Fixtures.h"
#include "fixtures/OneProcessor.h"
#include "fixtures/TempDir.h"

#include <QSettings>
#include <QThreadPool>

#include <sched.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

// Threads of this process right now.
int threadCount()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

struct PreviewDriverTest : ::testing::Test {
    TempDir settingsDir{"quillmere-settings"};
    void SetUp() override
    {
        coreApplication();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(settingsDir.path()));
        QSettings().setValue(PreviewService::preventSleepKey, false);
    }
};

std::vector<PreviewWorkItem> standInItems(int count)
{
    std::vector<PreviewWorkItem> items(count);
    for (int i = 0; i < count; ++i) {
        items[i].image.id = std::to_string(i);
        items[i].image.relativePath = "r/" + items[i].image.id + ".jpg";
        items[i].image.filename = items[i].image.id + ".jpg";
        items[i].needsFull = true;
    }
    return items;
}

} // namespace

// A tier made by scaling down is converted before it is encoded, and Qt
// converts a large picture on its shared pool, so an item waits for that pool.
TEST_F(PreviewDriverTest, ARunOnOneProcessorFinishes)
{
    PreviewShoot shoot;
    shoot.setProject([](ProjectRecord &p) {
        p.previewFullLongEdge = 2000;
        p.previewCompareLongEdge = 1000;
    });
    shoot.jpeg("a.jpg", 3000, 2000);
    shoot.catalogue("a.jpg");
    DNGOptions raw;
    raw.width = 1600;
    raw.height = 1200;
    shoot.dng("b.dng", raw);
    shoot.catalogue("b.dng");

    auto renderer = std::make_shared<rawkit::RAWRenderer>(binDir() / "QuillmereRAWWorker");
    PreviewService service([renderer](const std::filesystem::path &source, int descriptor, int edge,
                                      std::optional<int> orientation, const CancelToken &token,
                                      const PreviewRAWFallback::LogCallback &log) {
        return PreviewRAWFallback::render(*renderer, source, descriptor, edge, orientation, token, log);
    });
    OneProcessor oneProcessor; // after the service: given back before it waits for its run
    ASSERT_TRUE(oneProcessor.pinned());
    ASSERT_EQ(QThread::idealThreadCount(), 1);

    shoot.run(service);
    ASSERT_FALSE(HasFatalFailure());
    const PreviewProgress &p = shoot.host.progress;
    EXPECT_FALSE(p.isRunning);
    EXPECT_EQ(p.done, 2) << (p.error ? p.error->toStdString() : "");
    EXPECT_EQ(p.failed, 0);
    EXPECT_EQ(p.message, "Preview generation complete.");
    const auto opened = shoot.log("source_opened", "b.dng");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["sourceKind"].toString(), "libraw");
    auto compare = shoot.previewRow("a.jpg");
    ASSERT_TRUE(compare);
    EXPECT_EQ(compare->compareStatus, "ready");
}

// However the pieces of its photographs are shared out among the cores, a
// run works on at most two photographs at once, and on one with native
// previews on: the log never shows a third start before an end.
TEST_F(PreviewDriverTest, AtMostTwoPhotographsAreInFlightAndOneWithNativePreviews)
{
    for (const bool native : {false, true}) {
        SCOPED_TRACE(native ? "native previews on" : "native previews off");
        PreviewShoot shoot;
        shoot.setProject([native](ProjectRecord &p) {
            p.previewFullLongEdge = 1200;
            p.previewCompareLongEdge = 600;
            p.previewNativeLongEdge = native ? 1 : 0;
        });
        constexpr int count = 10;
        for (int i = 0; i < count; ++i) {
            const std::string rel = "p" + std::to_string(i) + ".jpg";
            shoot.jpeg(rel, 2400, 1600);
            shoot.catalogue(rel);
        }
        PreviewService service;
        shoot.run(service);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(shoot.host.progress.done, count);
        int inFlight = 0;
        int peak = 0;
        int started = 0;
        for (const QJsonObject &line : shoot.log()) {
            const QString event = line[QStringLiteral("event")].toString();
            if (event == QLatin1String("image_started")) {
                ++started;
                peak = std::max(peak, ++inFlight);
            } else if (event == QLatin1String("image_completed") || event == QLatin1String("image_failed")) {
                --inFlight;
            }
        }
        EXPECT_EQ(started, count);
        EXPECT_EQ(inFlight, 0);
        EXPECT_LE(peak, native ? 1 : 2);
    }
}

// A photograph damaged in its middle fails in whichever piece of its decode
// meets the damage, while the pieces of the photographs beside it run on the
// same threads: it alone fails, with its message, and the rest are made, on
// all the cores and pinned to one.
TEST_F(PreviewDriverTest, ADamagedPieceFailsItsPhotographAloneOnAnyNumberOfCores)
{
    for (const bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "pinned to one processor" : "on every core");
        PreviewShoot shoot;
        shoot.setProject([](ProjectRecord &p) {
            p.previewFullLongEdge = 2000;
            p.previewCompareLongEdge = 1000;
        });
        constexpr int count = 5;
        for (int i = 0; i < count; ++i)
            shoot.jpeg("p" + std::to_string(i) + ".jpg", 3000, 2000);
        std::string damaged = readFile(shoot.path("p2.jpg"));
        for (std::size_t i = damaged.size() / 2; i < damaged.size() / 2 + 64; ++i)
            damaged[i] = static_cast<char>(0xFF);
        shoot.bytes("p2.jpg", damaged);
        for (int i = 0; i < count; ++i)
            shoot.catalogue("p" + std::to_string(i) + ".jpg");

        PreviewService service;
        std::optional<OneProcessor> oneProcessor;
        if (pinned) {
            oneProcessor.emplace(); // after the service: given back before it waits for its run
            ASSERT_TRUE(oneProcessor->pinned());
        }
        shoot.run(service);
        ASSERT_FALSE(HasFatalFailure());
        const PreviewProgress &p = shoot.host.progress;
        EXPECT_FALSE(p.isRunning);
        EXPECT_EQ(p.done, count - 1);
        EXPECT_EQ(p.failed, 1);
        ASSERT_EQ(p.failureDetails.size(), 1u);
        EXPECT_EQ(p.failureDetails[0].relativePath, "p2.jpg");
        EXPECT_EQ(p.failureDetails[0].message,
                  "The JPEG is damaged, unreadable, or exceeds the supported image "
                  "size. The original has not been changed.");
        EXPECT_EQ(readFile(shoot.path("p2.jpg")), damaged) << "the original is never changed";
        for (int i = 0; i < count; ++i) {
            const std::string rel = "p" + std::to_string(i) + ".jpg";
            const auto row = shoot.previewRow(rel);
            ASSERT_TRUE(row) << rel;
            EXPECT_EQ(row->fullStatus, i == 2 ? "failed" : "ready") << rel;
            EXPECT_EQ(row->compareStatus, i == 2 ? "failed" : "ready") << rel;
        }
    }
}

TEST(PreviewDriver, AHundredThousandItemsRunOnceEachOnAFewThreads)
{
    constexpr int count = 100'000;
    const std::vector<PreviewWorkItem> items = standInItems(count);
    for (const int width : {1, 2}) {
        SCOPED_TRACE(width);
        std::vector<std::atomic_int> runs(count);
        std::atomic_int running = 0;
        std::atomic_int peak = 0;
        std::atomic_int peakThreads = 0;
        std::mutex mutex;
        std::set<std::thread::id> itemThreads;
        const int threadsBefore = threadCount();
        ASSERT_GT(threadsBefore, 0);

        const PreviewPlan::ItemWork work = [&](const PreviewWorkItem &item, const std::function<bool()> &) {
            const int now = ++running;
            for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
            }
            const int index = std::stoi(item.image.id);
            ++runs[index];
            // The first item stays until the width is reached, so every
            // width is seen in use, not only allowed.
            if (index == 0) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (peak.load() < width && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
            }
            if (index % 1000 == 0) {
                const int threads = threadCount();
                for (int seen = peakThreads.load();
                     threads > seen && !peakThreads.compare_exchange_weak(seen, threads);) {
                }
            }
            {
                std::lock_guard lock(mutex);
                itemThreads.insert(std::this_thread::get_id());
            }
            --running;
            if (index % 10 == 3)
                return PreviewOutcome::failed(item.image, QStringLiteral("stand-in failure %1").arg(index));
            return PreviewOutcome::succeeded(item.image);
        };
        int reports = 0;
        int lastDone = -1;
        int lastFailed = -1;
        int lastTotal = -1;
        const PreviewPlan::ProgressSink sink = [&](int done, int failed, int total, const QString &, double) {
            ++reports;
            lastDone = done;
            lastFailed = failed;
            lastTotal = total;
        };
        CancelToken cancelToken;
        const PreviewCounts counts =
            PreviewPlan::drivePlan(items, cancelToken, width, std::chrono::steady_clock::now(), nullptr, sink, work);

        EXPECT_EQ(counts.done, count / 10 * 9);
        EXPECT_EQ(counts.failed, count / 10);
        EXPECT_EQ(counts.cancelled, 0);
        ASSERT_EQ(counts.failures.size(), std::size_t(count / 10));
        std::set<QString> failedIDs;
        for (const PreviewFailureDetail &failure : counts.failures) {
            failedIDs.insert(failure.imageID);
            EXPECT_EQ(failure.message, QStringLiteral("stand-in failure ") + failure.imageID);
        }
        EXPECT_EQ(failedIDs.size(), std::size_t(count / 10));
        EXPECT_TRUE(failedIDs.contains(QStringLiteral("3")) && failedIDs.contains(QStringLiteral("99993")));
        int notOnce = 0;
        for (const std::atomic_int &ran : runs)
            notOnce += ran.load() != 1;
        EXPECT_EQ(notOnce, 0) << "items that did not run exactly once";

        EXPECT_EQ(peak.load(), width) << "items in flight at once";
        EXPECT_EQ(itemThreads.size(), std::size_t(width)) << "threads that ran items";
        // This thread drives; the item threads are all that is added (a
        // little room for threads of the test program coming and going).
        EXPECT_LE(peakThreads.load(), threadsBefore + width + 2);
        EXPECT_LE(threadCount(), threadsBefore) << "the driver's threads are gone when it returns";

        EXPECT_EQ(reports, count);
        EXPECT_EQ(lastDone, counts.done);
        EXPECT_EQ(lastFailed, counts.failed);
        EXPECT_EQ(lastTotal, count);
    }
}

// A cancel stops the adding: the item still in flight ends (as cancelled
// when it looks), and the rest never start.
TEST(PreviewDriver, ACancelStartsNothingMoreAndCountsWhatRan)
{
    constexpr int count = 100'000;
    constexpr int cancelAt = 1'000;
    const std::vector<PreviewWorkItem> items = standInItems(count);
    std::vector<std::atomic_int> runs(count);
    CancelToken cancelToken;
    const PreviewPlan::ItemWork work = [&](const PreviewWorkItem &item, const std::function<bool()> &jobCancelled) {
        ++runs[std::stoi(item.image.id)];
        if (cancelToken.isCancelled()) {
            // Started before the driver saw the cancel: its own stop reaches
            // the item too.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!jobCancelled() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            EXPECT_TRUE(jobCancelled());
            return PreviewOutcome::cancelled(item.image);
        }
        return PreviewOutcome::succeeded(item.image);
    };
    // Progress comes from the driver's thread before it adds the next item,
    // so the cancel lands at a known point of the plan.
    const PreviewPlan::ProgressSink sink = [&](int done, int, int, const QString &, double) {
        if (done == cancelAt)
            cancelToken.cancel();
    };
    const PreviewCounts counts =
        PreviewPlan::drivePlan(items, cancelToken, 2, std::chrono::steady_clock::now(), nullptr, sink, work);

    int ran = 0;
    int lastRan = -1;
    for (int i = 0; i < count; ++i) {
        EXPECT_LE(runs[i].load(), 1) << i;
        if (runs[i].load() == 1) {
            ++ran;
            lastRan = i;
        }
    }
    EXPECT_EQ(lastRan, ran - 1) << "items start in plan order";
    EXPECT_EQ(counts.done + counts.failed + counts.cancelled, ran);
    EXPECT_GE(counts.done, cancelAt);
    EXPECT_LE(counts.cancelled, 1);
    // cancelAt had finished and at most one more was in flight.
    EXPECT_LE(ran, cancelAt + 1);
}
