// A job on the open project begins only with every piece it needs and a
// ticket of the gate; a refused one holds no ticket, and an admitted one
// counts as catalogue work until its last copy goes.

#include "catalogue/AppDatabase.h"
#include "catalogue/CatalogueJob.h"
#include "catalogue/CatalogueWorkGate.h"

#include "CatalogueTestSupport.h"
#include "fixtures/QtApplication.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace quillmere {
namespace {

using quillmere::testing::coreApplication;
using quillmere::testing::sampleProject;
using quillmere::testing::TempDir;

// Each state is reached by a different call in put: two are flags on the gate, the third stops
// admission of one kind of work. A refusal has to hold for every one of them.
enum class GateState { open, closing, managingStorage, notAdmitting };

class CatalogueJobTest : public ::testing::Test {
protected:
    // The application object comes first because a gate relies on Qt. A failed ASSERT here makes
    // gtest skip the test body, so the tests may use m_database without checking it.
    void SetUp() override
    {
        coreApplication();
        auto opened = AppDatabase::open(m_shoot / ".Quillmere" / "project.sqlite", nullptr);
        ASSERT_TRUE(opened) << opened.error().message().toStdString();
        m_database = *opened;
    }

    static void put(CatalogueWorkGate &gate, GateState state)
    {
        switch (state) {
        case GateState::open: break;
        case GateState::closing: gate.setClosing(true); break;
        case GateState::managingStorage: gate.setManagingStorage(true); break;
        case GateState::notAdmitting: gate.stopAdmitting(WorkKind::catalogue); break;
        }
    }

    // Declared before m_database, so it is destroyed after it: the fixture lets go of the database
    // before the folder holding its file is removed.
    TempDir m_shoot{"quillmere-catalogue-job"};
    std::shared_ptr<AppDatabase> m_database;
};

TEST_F(CatalogueJobTest, BeginsOnlyWithEveryNeededPieceAndATicketAndHoldsNoneWhenRefused)
{
    // Each refused row lacks one thing. Needs has no flag for the catalogue, because it is needed
    // in any case: the row with empty needs and no database is still refused. A missing root or
    // project refuses only when its flag is set.
    const struct {
        const char *name;
        bool root;
        bool database;
        bool project;
        CatalogueJob::Needs needs;
        GateState gate;
        bool admitted;
    } cases[] = {
        {"everything there", true, true, true, {.root = true, .project = true}, GateState::open, true},
        {"no root", false, true, true, {.root = true, .project = true}, GateState::open, false},
        {"no catalogue", true, false, true, {.root = true, .project = true}, GateState::open, false},
        {"no project", true, true, false, {.root = true, .project = true}, GateState::open, false},
        {"no catalogue, nothing else needed", true, false, true, {}, GateState::open, false},
        {"no root where none is needed", false, true, true, {.project = true}, GateState::open, true},
        {"no project where none is needed", true, true, false, {.root = true}, GateState::open, true},
        {"the gate closing", true, true, true, {.root = true, .project = true}, GateState::closing, false},
        {"storage managed: no ticket", true, true, true, {.root = true}, GateState::managingStorage, false},
        {"catalogue work drained: no ticket", true, true, true, {.project = true}, GateState::notAdmitting, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CatalogueWorkGate gate;
        put(gate, c.gate);
        // Pieces start unset and are filled only where the row says so, so a missing piece is an
        // empty value and not a wrong one.
        CataloguePieces pieces;
        if (c.root)
            pieces.root = m_shoot.path();
        if (c.database)
            pieces.database = m_database;
        if (c.project)
            pieces.project = sampleProject();

        std::optional<CatalogueJob> job = CatalogueJob::begin(gate, pieces, c.needs);
        // ASSERT and not EXPECT, because the admitted path below dereferences job.
        ASSERT_EQ(job.has_value(), c.admitted);
        if (!c.admitted) {
            EXPECT_EQ(gate.workCount(), 0) << "a refused job holds no ticket";
            continue;
        }
        ASSERT_TRUE(job->ticket && *job->ticket);
        EXPECT_EQ(job->database, m_database);
        // In the rows that lack a piece they do not need, this compares unset with unset: the job
        // carries the pieces as given and fills no gap.
        EXPECT_EQ(job->root, pieces.root);
        EXPECT_EQ(job->project, pieces.project);
        EXPECT_EQ(gate.workCount(), 1);

        // The steps of the job share the ticket; the work ends with the last.
        std::shared_ptr<CatalogueWorkTicket> step = job->ticket;
        // The job's copy of the shared ticket goes, but step still owns it, so the count stays at
        // 1 until step is reset.
        job.reset();
        EXPECT_EQ(gate.workCount(), 1);
        step.reset();
        EXPECT_EQ(gate.workCount(), 0);
    }
}

TEST_F(CatalogueJobTest, PreparingChecksThePiecesAndTakesNoTicketUntilAdmitted)
{
    CatalogueWorkGate gate;
    const CataloguePieces pieces{.root = m_shoot.path(), .database = m_database, .project = sampleProject()};

    // The database is there but the needed project is not, so prepare refuses on the pieces alone,
    // before admission is ever asked for.
    EXPECT_FALSE(CatalogueJob::prepare(gate, {.database = m_database}, {.project = true}));
    std::optional<CatalogueJob> job = CatalogueJob::prepare(gate, pieces, {.root = true, .project = true});
    ASSERT_TRUE(job);
    EXPECT_FALSE(job->ticket);
    EXPECT_EQ(gate.workCount(), 0) << "the caller marks its state before any ticket counts";

    // admit is the second half of begin: it takes the ticket and stores it in the job, so
    // resetting the job brings the count from 1 back to 0.
    ASSERT_TRUE(job->admit(gate));
    EXPECT_EQ(gate.workCount(), 1);
    job.reset();
    EXPECT_EQ(gate.workCount(), 0);

    // Refused between the halves: no ticket, and nothing counted.
    std::optional<CatalogueJob> late = CatalogueJob::prepare(gate, pieces, {});
    ASSERT_TRUE(late);
    // Storage management starts after prepare has succeeded, so admit has to ask the gate afresh
    // and cannot rely on how it stood earlier.
    gate.setManagingStorage(true);
    EXPECT_FALSE(late->admit(gate));
    EXPECT_FALSE(late->ticket);
    EXPECT_EQ(gate.workCount(), 0);
}

} // namespace
} // namespace quillmere
