#pragma once

// The culling list's second connection: the rating and preview rows, and a
// share of the images pass, read beside the first.

#include "catalogue/CatalogueConnection.h"
#include "catalogue/CullListRows.h"
#include "catalogue/ListPositions.h"
#include "catalogue/PreviewRecord.h"
#include "catalogue/RatingRecord.h"
#include "catalogue/RatingWrites.h"

#include <future>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmere::CullListDetail {

// The rating and preview rows, read on a second connection while the first
// reads the order and the images: the two largest passes run side by side.
// Only rows of listed photographs are kept; a row that does not decode fails
// the read only if its photograph is listed.
struct RowsBeside {
    template <class R>
    struct Table {
        std::unordered_map<std::string, R> rows;
        std::vector<std::pair<std::string, RowDecodingFailure>> failures; // in table order
    };
    Table<RatingRecord> ratings;
    Table<PreviewRecord> previews;
    RatingFunnel funnel; // the rating rows of listed photographs, counted as stored
    bool done = false;   // false: read them on the first connection instead
    ProjectRows project; // what its share of the images pass found
};

// What the first connection hands the second once it has read the order:
// the listed photographs and the images pass to take a share of. Empty when
// it has failed.
struct BesideWork {
    const ListPositions *listed = nullptr;
    ImagesPass *images = nullptr;
};

// Moves the rows into the list's map, or throws the first failure of a
// listed photograph.
template <class R>
void takeListed(RowsBeside::Table<R> &table, const ListPositions &listed, std::unordered_map<std::string, R> &into)
{
    for (const auto &[key, failure] : table.failures)
        if (listed.contains(key))
            throw failure;
    into = std::move(table.rows);
}

// Whether a second connection now sees exactly what this one does: this
// one is inside its read transaction and holds the catalogue's shared lock,
// and with a rollback journal nobody can commit while a reader holds it (a
// write-ahead log lets a later reader see a later commit).
bool secondReaderSeesTheSame(CatalogueConnection &db);

// The work comes from the first connection once it has read the order. The
// whole project's list decodes every preview row meanwhile (the catalogue
// holds one project) and drops the others after; a filtered list waits and
// decodes the rows of its own photographs only. Then it takes its share of
// the images pass.
void readRowsBeside(CatalogueConnection &reader, bool wholeProject, const std::shared_future<BesideWork> &workReady,
                    RowsBeside &into) noexcept;

} // namespace quillmere::CullListDetail
