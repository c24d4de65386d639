// The culling list's read: the order first, then one pass over each table
// joined here, shared with a second connection where it sees the same. The
// parts sit beside this file: CullListSQL (the statements), CullListSort (the
// order and its keys), CullListRows (row decoding and the images pass) and
// CullListBeside (the second connection).

#include "catalogue/CullList.h"

#include "catalogue/CatalogueConnection.h"
#include "catalogue/CullListBeside.h"
#include "catalogue/CullListRows.h"
#include "catalogue/CullListSQL.h"
#include "catalogue/CullListSort.h"
#include "catalogue/RecordStore.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>
#include <utility>

namespace quillmere {

using namespace CullListDetail;

namespace {

void addCounts(RatingFunnel &into, const RatingFunnel &counts)
{
    into.rated += counts.rated;
    into.atLeastOne += counts.atLeastOne;
    into.atLeastTwo += counts.atLeastTwo;
    into.atLeastThree += counts.atLeastThree;
    into.atLeastFour += counts.atLeastFour;
    into.fiveStar += counts.fiveStar;
    into.picked += counts.picked;
    into.rejected += counts.rejected;
}

} // namespace

std::string CullList::listQuery(const RatingFilter &filter, const std::optional<QString> &folderFilter,
                                CullSortOrder sort)
{
    const ListSort order = listSort(sort);
    if (order.orderBy)
        return listSQL("i.rowid, i.id", filter, folderFilter, order.orderBy);
    return listSQL(std::string("i.rowid, i.id, ") + order.keys, filter, folderFilter, nullptr);
}

std::vector<DatabaseValue> CullList::listArguments(const std::string &projectID, const RatingFilter &filter,
                                                   const std::optional<QString> &folderFilter)
{
    std::vector<DatabaseValue> arguments{projectID};
    if (folderFilter && !folderFilter->isEmpty()) {
        const std::string folder = folderFilter->toStdString();
        arguments.insert(arguments.end(), {folder, folder, folder});
    }
    if (auto stars = filter.stars())
        arguments.emplace_back(std::int64_t(*stars));
    return arguments;
}

std::expected<CullList, AppDatabaseError> CullList::read(CatalogueConnection &db, const std::string &projectID,
                                                         const RatingFilter &filter,
                                                         const std::optional<QString> &folderFilter, CullSortOrder sort)
{
    CullList list;
    ProjectRows project;
    RowsBeside beside;
    std::vector<std::pair<std::int64_t, std::size_t>> places; // each listed row's place, by row identifier
    std::vector<char> placed;
    std::optional<ImagesPass> imagesPass;
    std::promise<BesideWork> workPromise;
    bool workGiven = false;
    const auto giveWork = [&](BesideWork work) {
        if (!workGiven)
            workPromise.set_value(work);
        workGiven = true;
    };
    std::jthread besideReader; // joined before beside and the pass go
    // Whatever way this read ends, the second reader is never left waiting.
    struct Release {
        std::function<void()> run;
        ~Release() { run(); }
    } release{[&] {
        giveWork({});
        if (besideReader.joinable())
            besideReader.join();
    }};
    try {
        CatalogueConnection *reader = nullptr;
        if (secondReaderSeesTheSame(db)) {
            try {
                // No wait for a lock: should a writer stand in the way, this
                // connection reads the rows itself.
                reader = &db.reader(0);
            } catch (...) {
                db.dropReader();
            }
        }
        const bool wholeProject =
            filter.kind() == RatingFilter::Kind::all && (!folderFilter || folderFilter->isEmpty());
        if (reader)
            besideReader = std::jthread([&, reader, workReady = workPromise.get_future().share(), wholeProject] {
                readRowsBeside(*reader, wholeProject, workReady, beside);
            });
        // The order and the filters: only the row identifiers and their keys
        // are sorted, never the wide rows, which SQLite would sort through
        // files.
        std::vector<std::int64_t> order;
        readOrder(db, listQuery(filter, folderFilter, sort), listArguments(projectID, filter, folderFilter),
                  listSort(sort), order, list.positions);
        places.resize(order.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            places[i] = {order[i], i};
        std::sort(places.begin(), places.end());
        // The listed rows, each put in its place by either connection.
        list.images.resize(order.size());
        placed.assign(order.size(), 0);
        imagesPass.emplace(projectID, places, list.images, placed, reader != nullptr);
        giveWork({&list.positions, reader ? &*imagesPass : nullptr});
        imagesPass->run(db, project);
        release.run();
        project.merge(std::move(beside.project));
        imagesPass->finish(db, project);
        if (project.failure)
            throw project.failure->second;
        list.funnel.total = project.total;
        // Within one read transaction every listed row is found; should one
        // not be, its place is dropped rather than shown empty, and the
        // second reader's rows, kept by the old places, are not used.
        if (std::find(placed.begin(), placed.end(), 0) != placed.end()) {
            beside.done = false;
            std::size_t kept = 0;
            for (std::size_t i = 0; i < placed.size(); ++i)
                if (placed[i])
                    list.images[kept++] = std::move(list.images[i]);
            list.images.resize(kept);
            list.positions = ListPositions::of(list.images);
        }
        // The funnel counts the rating rows of every photograph of the
        // project, as they are stored: the second reader counts those of
        // listed photographs, this one those of the others.
        RatingFunnel unlistedCounts;
        if (beside.done && !project.unlisted.empty()) {
            RecordStore::detail::PreparedRead rows(db, ratingCountsSQL);
            sqlite3_stmt *const raw = rows.get();
            while (rows.step())
                if (project.unlisted.contains(textAt(raw, 0)))
                    RatingWrites::countFunnelRow(unlistedCounts, raw, 1, 2);
        }
        if (reader && !beside.done)
            db.dropReader();
        if (beside.done) {
            takeListed(beside.ratings, list.positions, list.ratings);
            takeListed(beside.previews, list.positions, list.previews);
            addCounts(list.funnel, beside.funnel);
            addCounts(list.funnel, unlistedCounts);
        } else {
            std::optional<std::pair<int, int>> ratingAndFlag;
            collectListed(db, list.positions, list.ratings,
                          [&](sqlite3_stmt *row, std::string_view imageID, bool isListed) {
                              if (!ratingAndFlag)
                                  ratingAndFlag.emplace(columnNamed(row, "rating"), columnNamed(row, "flag"));
                              const auto [ratingAt, flagAt] = *ratingAndFlag;
                              if (ratingAt >= 0 && flagAt >= 0
                                  && (isListed || (!project.unlisted.empty() && project.unlisted.contains(imageID))))
                                  RatingWrites::countFunnelRow(list.funnel, row, ratingAt, flagAt);
                          });
            collectListed(db, list.positions, list.previews, [](sqlite3_stmt *, std::string_view, bool) {});
        }
    } catch (const RowDecodingFailure &failure) {
        return std::unexpected(AppDatabaseError::decodingError(failure.column, failure.detail));
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e, "reading the culling list"));
    }

    if (!project.oddPath) {
        list.folders.reserve(project.folders.size());
        for (const std::string &folder : project.folders)
            list.folders.push_back(QString::fromStdString(folder));
        return list;
    }
    try {
        list.folders = foldersBySQL(db, projectID);
    } catch (const SQLite::Exception &e) {
        return std::unexpected(AppDatabaseError::fromSQLite(e, "listing folders"));
    }
    return list;
}

} // namespace quillmere
