/*
 * Checks a job's pieces before asking the gate for a ticket, so a refusal at either stage returns
 * nothing and leaves no work counted.
 */
#include "catalogue/CatalogueJob.h"

#include "catalogue/CatalogueWorkGate.h"

#include <utility>

namespace quillmere {

std::optional<CatalogueJob> CatalogueJob::begin(CatalogueWorkGate &gate, CataloguePieces pieces, Needs needs)
{
    std::optional<CatalogueJob> job = prepare(gate, std::move(pieces), needs);
    if (!job || !job->admit(gate))
        return std::nullopt;
    return job;
}

std::optional<CatalogueJob> CatalogueJob::prepare(const CatalogueWorkGate &gate, CataloguePieces pieces, Needs needs)
{
    if (!pieces.database || (needs.root && !pieces.root) || (needs.project && !pieces.project) || gate.isClosing())
        return std::nullopt;
    CatalogueJob job;
    // Assigns just the base part, so ticket stays null until admit fills it and destroying an
    // unadmitted job ends no work.
    static_cast<CataloguePieces &>(job) = std::move(pieces);
    return job;
}

bool CatalogueJob::admit(CatalogueWorkGate &gate, WorkKind kind)
{
    ticket = gate.tryBeginShared(kind);
    return ticket != nullptr;
}

} // namespace quillmere
