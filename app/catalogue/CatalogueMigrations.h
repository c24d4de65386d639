#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/CatalogueConnection.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// One named step of the catalogue schema: its statements run in order inside
// one transaction.
struct CatalogueMigration {
    std::string_view identifier;
    std::vector<std::string_view> statements;
};

// Applies the registered migrations that a catalogue has not recorded yet, in
// registration order, each in its own transaction with its bookkeeping row.
// Identifiers recorded by another build and unknown here are kept and ignored.
// While a migration runs foreign keys are off; they are verified for the whole
// catalogue before it commits, and switched back on afterwards.
class CatalogueMigrator {
public:
    static constexpr std::string_view bookkeepingTable = "schema_migrations";

    explicit CatalogueMigrator(std::vector<CatalogueMigration> migrations);

    // The seven migrations of the catalogue, in their order.
    static CatalogueMigrator standard();

    const std::vector<CatalogueMigration> &migrations() const { return m_migrations; }

    // Runs up to and including `target` (all when absent). A failing
    // migration leaves no trace; the ones before it stay applied.
    [[nodiscard]] std::expected<void, AppDatabaseError>
    migrate(CatalogueConnection &db, std::optional<std::string_view> target = std::nullopt) const;

    // Identifiers recorded in the catalogue, in the order they were recorded.
    [[nodiscard]] static std::expected<std::vector<std::string>, AppDatabaseError>
    appliedIdentifiers(CatalogueConnection &db);

private:
    [[nodiscard]] std::expected<void, AppDatabaseError> apply(CatalogueConnection &db,
                                                              const CatalogueMigration &migration) const;
    std::vector<CatalogueMigration> m_migrations;
};

} // namespace quillmere
