// Rating writes on a catalogue of 20,000 images: setRating through the serial
// writer against a bare SQLite update of one row in its own transaction on the
// same file (the two interleaved, so both meet the same disk), then the time of
// the rating funnel. Prints p50 and p99 of each, and their ratio as the
// spread (min / median / max) of the ratios of the interleaved pairs.
//
//   build/release/bin/CatalogueBench [iterations] [folder]
//
// The folder defaults to a fresh temporary one; give one on the disk you care
// about, since the commit's sync dominates both figures. Build with the
// release preset for meaningful numbers.

#include "catalogue/AppDatabase.h"
#include "catalogue/ImageRecord.h"
#include "catalogue/RecordStore.h"
#include "fixtures/TempDir.h"

#include "BenchSupport.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace quillmere;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int imageCount = 20000;
const std::string benchProjectID = "0F8E0D2C-BENCH-4000-8000-000000000001";

std::string imageID(int i)
{
    return "bench-image-" + std::to_string(i);
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

double microsecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

bool populate(AppDatabase &db)
{
    auto filled = db.dbWriter().write([](CatalogueConnection &c) -> std::expected<void, AppDatabaseError> {
        ProjectRecord project;
        project.id = benchProjectID;
        project.rootPath = "/shoots/bench";
        project.createdAt = project.updatedAt = catalogueNow();
        if (auto r = RecordStore::insert(c, project); !r)
            return r;
        std::mt19937 random(7);
        for (int i = 0; i < imageCount; ++i) {
            ImageRecord image;
            image.id = imageID(i);
            image.projectId = benchProjectID;
            image.relativePath = "day" + std::to_string(i / 1000) + "/DSC" + std::to_string(10000 + i) + ".ARW";
            image.sourcePath = "/shoots/bench/" + image.relativePath;
            image.filename = "DSC" + std::to_string(10000 + i) + ".ARW";
            image.fileExtension = "ARW";
            image.fileSize = 25'000'000 + i;
            image.modifiedAt = image.captureTime = catalogueNow();
            image.cameraMake = "SONY";
            image.cameraModel = "ILCE-7M4";
            image.width = 7008;
            image.height = 4672;
            image.hashShort = std::string(32, 'a');
            image.status = "preview_ready";
            image.createdAt = image.updatedAt = catalogueNow();
            if (auto r = RecordStore::insert(c, image); !r)
                return r;
            // Most photographs of a culled shoot have a rating row.
            if (i % 4 != 3) {
                RatingRecord rating = RatingRecord::untouchedDefault(image.id);
                rating.rating = std::int64_t(random() % 6);
                rating.flag = i % 17 == 0 ? "reject" : (i % 11 == 0 ? "pick" : "none");
                rating.syncStatus = "synced";
                rating.ratedAt = catalogueNow();
                if (auto r = RecordStore::insert(c, rating); !r)
                    return r;
            }
        }
        return {};
    });
    if (!filled) {
        std::fprintf(stderr, "could not fill the catalogue: %s\n", filled.error().message().toUtf8().constData());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    std::optional<quillmere::testing::TempDir> temporary;
    std::filesystem::path folder;
    if (argc > 2) {
        folder = std::filesystem::path(argv[2]) / "catalogue-bench";
        std::filesystem::remove_all(folder);
    } else {
        temporary.emplace("quillmere-catalogue-bench");
        folder = temporary->path();
    }
    const std::filesystem::path file = folder / "project.sqlite";

    auto opened = AppDatabase::open(file, nullptr);
    if (!opened) {
        std::fprintf(stderr, "could not open %s: %s\n", file.c_str(), opened.error().message().toUtf8().constData());
        return 1;
    }
    std::shared_ptr<AppDatabase> db = *opened;
    if (!populate(*db))
        return 1;

    // The bare update: its own connection on the same file, statement
    // prepared once, one row per transaction, SQLite's defaults otherwise.
    SQLite::Database bare(file.string(), SQLite::OPEN_READWRITE, 5000);
    SQLite::Statement begin(bare, "BEGIN DEFERRED");
    SQLite::Statement update(bare, "UPDATE ratings SET rating = ?1 WHERE image_id = ?2");
    SQLite::Statement commit(bare, "COMMIT");

    std::mt19937 random(42);
    std::uniform_int_distribution<int> pickImage(0, imageCount - 1);
    std::uniform_int_distribution<int> pickRating(0, 5);
    std::vector<double> writer, direct;
    writer.reserve(iterations);
    direct.reserve(iterations);
    int failures = 0;
    const int warmUp = 50;
    for (int i = 0; i < iterations + warmUp; ++i) {
        // Rows that exist (i % 4 != 3), so both sides update one row.
        const int image = pickImage(random) / 4 * 4;
        const int stars = pickRating(random);

        auto start = Clock::now();
        auto stored = db->setRating(imageID(image), stars).result();
        const double writerTime = microsecondsSince(start);
        if (!stored)
            ++failures;

        start = Clock::now();
        begin.exec();
        begin.reset();
        update.bind(1, stars);
        update.bind(2, imageID(image + 1));
        update.exec();
        update.reset();
        commit.exec();
        commit.reset();
        const double directTime = microsecondsSince(start);

        if (i >= warmUp) {
            writer.push_back(writerTime);
            direct.push_back(directTime);
        }
    }

    std::vector<double> funnel;
    std::optional<RatingFunnel> counts;
    for (int i = 0; i < 25; ++i) {
        const auto start = Clock::now();
        auto result = db->ratingFunnel(benchProjectID).result();
        funnel.push_back(microsecondsSince(start) / 1000.0);
        if (result)
            counts = *result;
        else
            ++failures;
    }

    const double wp50 = percentile(writer, 0.50), wp99 = percentile(writer, 0.99);
    const double dp50 = percentile(direct, 0.50), dp99 = percentile(direct, 0.99);
    std::printf("catalogue: %d images, %s\n", imageCount, file.c_str());
    std::printf("setRating via serial writer  p50 %9.1f us   p99 %9.1f us   (%d writes)\n", wp50, wp99, iterations);
    std::printf("bare one-row update + commit p50 %9.1f us   p99 %9.1f us   (%d writes)\n", dp50, dp99, iterations);
    std::printf("writer / bare, pair by pair  %s\n", bench::ratioText(bench::pairRatios(writer, direct)).c_str());
    std::printf("ratingFunnel (%d images)  median %7.2f ms   max %7.2f ms   (25 runs)\n", imageCount,
                percentile(funnel, 0.5), percentile(funnel, 1.0));
    if (counts)
        std::printf(
            "funnel: total %lld rated %lld >=1 %lld >=2 %lld >=3 %lld >=4 %lld 5* %lld picked %lld rejected %lld\n",
            (long long)counts->total, (long long)counts->rated, (long long)counts->atLeastOne,
            (long long)counts->atLeastTwo, (long long)counts->atLeastThree, (long long)counts->atLeastFour,
            (long long)counts->fiveStar, (long long)counts->picked, (long long)counts->rejected);
    if (failures)
        std::printf("failures: %d\n", failures);
    (void)db->close();
    return failures ? 1 : 0;
}
