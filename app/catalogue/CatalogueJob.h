#pragma once

#include "catalogue/CatalogueWorkGate.h"
#include "catalogue/ProjectRecord.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace quillmere {

class AppDatabase;
class CatalogueWorkTicket;

// What one job on the open project reads of it, as the host gives it.
struct CataloguePieces {
    std::optional<std::filesystem::path> root;
    std::shared_ptr<AppDatabase> database;
    std::optional<ProjectRecord> project;
};

// One admitted job on the open project: the pieces it works on and its
// catalogue ticket, shared by the job's steps so that the work ends when the
// last copy goes. Main thread, like the gate's callers.
struct CatalogueJob : CataloguePieces {
    // What a job needs beyond the catalogue, which every job needs.
    struct Needs {
        bool root = false;
        bool project = false;
    };

    std::shared_ptr<CatalogueWorkTicket> ticket;

    // The job, ticket taken; nothing, and no ticket held, when the catalogue
    // or a needed piece is missing, the gate is closing or it refuses.
    [[nodiscard]] static std::optional<CatalogueJob> begin(CatalogueWorkGate &gate, CataloguePieces pieces,
                                                           Needs needs);

    // The two halves of begin, for a caller that marks its state after the
    // pieces are checked and before the ticket is taken: the job without its
    // ticket, then the ticket (false, nothing held, when the gate refuses).
    // A job that is not plain catalogue work takes a ticket of its own kind.
    [[nodiscard]] static std::optional<CatalogueJob> prepare(const CatalogueWorkGate &gate, CataloguePieces pieces,
                                                             Needs needs);
    [[nodiscard]] bool admit(CatalogueWorkGate &gate, WorkKind kind = WorkKind::catalogue);
};

} // namespace quillmere
