/*
 * Gives one catalogue connection a thread of its own and runs queued jobs on it one at a time, in
 * the order they came. The thread and the writer share a State, whose mutex guards the queue, the
 * stopping flag and the thread's identifier; the connection is opened, used and released on that
 * thread. begin, commit and rollback are the steps that bracket a job's transaction according to
 * its kind.
 */
#include "catalogue/DatabaseWriter.h"

#include <sqlite3.h>

namespace quillmere {

DatabaseWriter::DatabaseWriter(std::filesystem::path path) : m_path(std::move(path)), m_state(std::make_shared<State>())
{
}

std::expected<std::unique_ptr<DatabaseWriter>, AppDatabaseError> DatabaseWriter::open(const std::filesystem::path &path,
                                                                                      Configuration configuration)
{
    std::unique_ptr<DatabaseWriter> writer(new DatabaseWriter(path));
    std::promise<std::expected<void, AppDatabaseError>> opened;
    auto openedFuture = opened.get_future();
    std::shared_ptr<State> state = writer->m_state;
    // The promise may be captured by reference because open() waits for its result below; the
    // state is captured by value, as the thread can outlive the writer.
    writer->m_thread = std::thread([state, path, configuration, &opened]() {
        {
            std::lock_guard guard(state->mutex);
            state->threadID = std::this_thread::get_id();
        }
        try {
            state->connection =
                std::make_unique<CatalogueConnection>(path, configuration.busyTimeoutMs, configuration.foreignKeys);
            opened.set_value({});
        } catch (...) {
            opened.set_value(std::unexpected(currentExceptionError()));
            return;
        }
        runLoop(state);
    });
    auto result = openedFuture.get();
    if (!result) {
        writer->m_thread.join();
        // Marked closed so that the destructor's close() returns at once: the thread never entered
        // its loop, and a queued job would wait for ever.
        writer->m_closed = true;
        return std::unexpected(result.error());
    }
    return writer;
}

DatabaseWriter::~DatabaseWriter()
{
    if (!isWriterThread()) {
        // A destructor has nobody to tell.
        (void)close();
    }
    {
        // Needed also after a close() that failed on an open statement, since that leaves the loop
        // running and the join below would not return.
        std::lock_guard guard(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->wake.notify_all();
    if (m_thread.joinable()) {
        // Dropped from inside its own closure: the thread ends by itself once
        // that closure returns; it keeps the state it needs alive.
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
}

void DatabaseWriter::runLoop(std::shared_ptr<State> state)
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
            // Stopping alone does not end the loop: jobs already queued still run first.
            if (state->jobs.empty())
                break;
            job = std::move(state->jobs.front());
            state->jobs.pop_front();
        }
        // Run without the mutex, so other threads can queue meanwhile. The pointer is null once a
        // close job has released the connection.
        job(state->connection.get());
    }
    state->connection.reset();
}

// False means the job was dropped and will not run, so a caller must not wait for its result.
bool DatabaseWriter::enqueue(Job job)
{
    {
        std::lock_guard guard(m_state->mutex);
        if (m_state->stopping)
            return false;
        m_state->jobs.push_back(std::move(job));
    }
    m_state->wake.notify_one();
    return true;
}

bool DatabaseWriter::isWriterThread() const
{
    std::lock_guard guard(m_state->mutex);
    return m_state->threadID == std::this_thread::get_id();
}

bool DatabaseWriter::isClosed() const
{
    std::lock_guard guard(m_closeLock);
    return m_closed;
}

std::expected<void, AppDatabaseError> DatabaseWriter::close()
{
    // On the writer thread the wait below would be for a job queued behind the one now running,
    // which could never start.
    if (isWriterThread())
        return std::unexpected(AppDatabaseError::reentrantAccess());
    // Held through the whole close, so a second caller waits and then finds it done.
    std::lock_guard closeGuard(m_closeLock);
    if (m_closed)
        return {};
    std::promise<std::expected<void, AppDatabaseError>> promise;
    auto future = promise.get_future();
    std::shared_ptr<State> state = m_state;
    const bool queued = enqueue([state, &promise](CatalogueConnection *db) {
        if (!db) {
            promise.set_value({});
            return;
        }
        // The connection's own cached statements go first; otherwise the check below would find
        // them and refuse.
        db->finalizeCachedStatements();
        // SQLite refuses to close while a statement is still prepared; say so
        // and keep the connection rather than leave it half closed.
        if (sqlite3_next_stmt(db->sqlite().getHandle(), nullptr) != nullptr) {
            promise.set_value(std::unexpected(AppDatabaseError::databaseError(
                SQLITE_BUSY, "unable to close due to unfinalized statements", "closing the catalogue")));
            return;
        }
        state->connection.reset();
        promise.set_value({});
    });
    if (!queued) {
        m_closed = true;
        return {};
    }
    auto result = future.get();
    // m_closed stays false and the loop keeps running, so the writer is still usable and close()
    // can be tried again.
    if (!result)
        return result;
    m_closed = true;
    {
        std::lock_guard guard(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    return {};
}

std::expected<void, AppDatabaseError> DatabaseWriter::begin(CatalogueConnection &db, Kind kind)
{
    try {
        switch (kind) {
        case Kind::plain: return {};
        case Kind::read:
            // Makes SQLite refuse changes during a read. The setting belongs to the connection,
            // not the transaction, so each way out must clear it or later writes would fail.
            db.sqlite().exec("PRAGMA query_only = 1");
            try {
                db.sqlite().exec("BEGIN DEFERRED TRANSACTION");
            } catch (...) {
                // The C call reports failure by its return code, so it cannot replace the
                // exception being rethrown.
                sqlite3_exec(db.sqlite().getHandle(), "PRAGMA query_only = 0", nullptr, nullptr, nullptr);
                throw;
            }
            return {};
        // A write takes the write lock first: a transaction that has read
        // and then must wait for another connection's lock gets no wait
        // from SQLite (it would deadlock) and fails at once, which a
        // deferred start would risk on every rating key.
        case Kind::write: db.sqlite().exec("BEGIN IMMEDIATE TRANSACTION"); return {};
        }
    } catch (...) {
        return std::unexpected(currentExceptionError());
    }
    return {};
}

std::expected<void, AppDatabaseError> DatabaseWriter::commit(CatalogueConnection &db, Kind kind)
{
    if (kind == Kind::plain)
        return {};
    try {
        db.sqlite().exec("COMMIT TRANSACTION");
    } catch (...) {
        // For a read, query_only is still set here and the transaction may still be open;
        // rollback() clears both.
        return std::unexpected(currentExceptionError());
    }
    if (kind == Kind::read)
        sqlite3_exec(db.sqlite().getHandle(), "PRAGMA query_only = 0", nullptr, nullptr, nullptr);
    return {};
}

void DatabaseWriter::rollback(CatalogueConnection &db, Kind kind)
{
    if (kind == Kind::plain)
        return;
    sqlite3 *handle = db.sqlite().getHandle();
    // SQLite may already have rolled back by itself (for example on a full
    // disk); a second ROLLBACK would only fail.
    if (!sqlite3_get_autocommit(handle))
        sqlite3_exec(handle, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
    if (kind == Kind::read)
        sqlite3_exec(handle, "PRAGMA query_only = 0", nullptr, nullptr, nullptr);
}

// Call only from inside a catch block: the bare throw rethrows the current exception, and without
// one it ends the program. The specific types are caught before std::exception, which
// SQLite::Exception derives from, so that their details are kept.
AppDatabaseError DatabaseWriter::currentExceptionError()
{
    try {
        throw;
    } catch (const SQLite::Exception &e) {
        return AppDatabaseError::fromSQLite(e);
    } catch (const AppDatabaseError &e) {
        return e;
    } catch (const RowDecodingFailure &failure) {
        return AppDatabaseError::decodingError(failure.column, failure.detail);
    } catch (const std::exception &e) {
        return AppDatabaseError::databaseError(SQLITE_ERROR, e.what());
    } catch (...) {
        return AppDatabaseError::databaseError(SQLITE_ERROR, "unknown failure");
    }
}

} // namespace quillmere
