/*
 * Builds a working project on disk for page tests and takes it down again. The constructor writes
 * the photographs before it opens the folder, then hands root, database and project to one
 * AppState, through which the scan, the services and the page are reached. A test calls scan()
 * when it needs catalogued images, and showPage() before page(). The destructor goes the other
 * way, page first and database last.
 */
#pragma once

// A real shoot for the Generate page: JPEG photographs written to a fresh
// folder, opened as a project, scanned by the real scan service, with the
// application state that owns the real preview and cleanup services.

#include "catalogue/AppDatabase.h"
#include "fixtures/TestShoot.h"
#include "previews/PreviewProgressView.h"
#include "previews/PreviewService.h"
#include "projects/ShootFixture.h"
#include "scanning/ScanService.h"
#include "shell/AppState.h"
#include "storage/CleanupService.h"
#include "ui/UITestSupport.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace quillmere::testing {

class GenerateShoot {
public:
    explicit GenerateShoot(UIEnvironment &env, int photos, const std::string &name = "2025-06-14 Wedding")
        : m_folder(env / name)
    {
        TestJPEG spec;
        spec.width = 1800;
        spec.height = 1200;
        spec.pattern = TestJPEG::Pattern::photographic;
        TestShoot shoot(m_folder);
        // Two photographs become DSC_4100.jpg and DSC_4101.jpg; with zero the folder is opened
        // without photographs.
        for (int i = 0; i < photos; ++i)
            shoot.jpeg("DSC_" + std::to_string(4100 + i) + ".jpg", spec);
        m_state = std::make_unique<AppState>(env.registry());
        m_opened = openShoot(m_folder);
        m_state->setRootPath(m_opened.root);
        m_state->setDatabase(m_opened.database);
        m_state->setProject(m_opened.project);
    }

    ~GenerateShoot()
    {
        // The page was built on the state's host and preview service, so it goes before them. A
        // run still going is cancelled and waited for before the state and the database are taken
        // away.
        m_view.reset();
        if (m_state) {
            m_state->previewService().cancel();
            waitUntil([&] { return !m_state->previewService().isRunning(); });
        }
        m_state.reset();
        if (m_opened.database)
            (void)m_opened.database->close();
    }

    AppState &state() { return *m_state; }
    PreviewService &service() { return m_state->previewService(); }
    const std::filesystem::path &root() const { return m_opened.root; }
    const std::shared_ptr<AppDatabase> &database() const { return m_opened.database; }

    void scan()
    {
        QFuture<void> scanned =
            m_state->scanService().scan(m_opened.root, m_opened.project, m_opened.database, m_state->scanHost());
        // Waits up to 60 seconds for both the future and the published progress. A timeout returns
        // from this method alone, so the calling test still goes on.
        ASSERT_TRUE(waitUntil([&] { return scanned.isFinished() && !m_state->scanProgress().isRunning; }, 60000));
    }

    PreviewProgressView &showPage()
    {
        // A second call replaces the earlier page, so references from page() or showPage() then
        // dangle.
        m_view = std::make_unique<PreviewProgressView>(m_state->previewPageHost(), m_state->previewService());
        m_view->resize(1000, 1600);
        m_view->show();
        // The storage panel starts its reading from the event loop.
        deliverPostedEvents();
        return *m_view;
    }
    PreviewProgressView &page() { return *m_view; }

    // The published progress record.
    const PreviewProgress &progress() const { return m_state->previewProgress(); }

    // Asks the service and the published record, so that a test waiting on this does not read a
    // record still marked as running.
    bool runEnded() const { return !m_state->previewService().isRunning() && !progress().isRunning; }

private:
    std::filesystem::path m_folder;
    std::unique_ptr<AppState> m_state;
    ProjectService::OpenedProject m_opened;
    std::unique_ptr<PreviewProgressView> m_view;
};

} // namespace quillmere::testing
