#pragma once

#include "catalogue/AppDatabaseError.h"
#include "catalogue/CatalogueConnection.h"

#include <QFuture>
#include <QPromise>

#include <SQLiteCpp/Exception.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace quillmere {

namespace detail {
template <class R>
struct ClosureValue {
    using type = R;
};
template <class T>
struct ClosureValue<std::expected<T, AppDatabaseError>> {
    using type = T;
};
} // namespace detail

// The value a closure gives: T for a closure returning T or
// std::expected<T, AppDatabaseError>.
template <class F>
using ClosureValueOf = typename detail::ClosureValue<std::invoke_result_t<F &, CatalogueConnection &>>::type;

template <class F>
using ClosureResultOf = std::expected<ClosureValueOf<F>, AppDatabaseError>;

// The catalogue's serial writer: one thread owns the SQLite connection and
// runs every closure handed to it, one at a time, in the order given. A
// closure receives the connection and returns its value, or an error (either
// as std::expected or by throwing); SQLite's exceptions stop at this edge.
//
// write: one DEFERRED transaction, committed when the closure succeeds and
//        rolled back when it fails.
// read:  one transaction with the connection read-only for its duration.
// Each has a blocking form (the caller's thread waits) and an asynchronous one
// (a QFuture the caller's background job waits on). A closure must not use the
// same writer again; such a call is refused instead of waiting for ever.
class DatabaseWriter {
public:
    struct Configuration {
        int busyTimeoutMs = 5000;
        bool foreignKeys = true;
    };

    [[nodiscard]] static std::expected<std::unique_ptr<DatabaseWriter>, AppDatabaseError>
    open(const std::filesystem::path &path, Configuration configuration);
    ~DatabaseWriter();
    DatabaseWriter(const DatabaseWriter &) = delete;
    DatabaseWriter &operator=(const DatabaseWriter &) = delete;

    const std::filesystem::path &path() const { return m_path; }

    template <class F>
    ClosureResultOf<F> write(F &&closure)
    {
        return runBlocking(Kind::write, std::forward<F>(closure));
    }
    template <class F>
    ClosureResultOf<F> read(F &&closure)
    {
        return runBlocking(Kind::read, std::forward<F>(closure));
    }
    template <class F>
    QFuture<ClosureResultOf<F>> writeAsync(F &&closure)
    {
        return runAsync(Kind::write, std::forward<F>(closure));
    }
    template <class F>
    QFuture<ClosureResultOf<F>> readAsync(F &&closure)
    {
        return runAsync(Kind::read, std::forward<F>(closure));
    }
    // Runs outside any transaction; for the migrator and the rating queue,
    // which make their own.
    template <class F>
    ClosureResultOf<F> withoutTransaction(F &&closure)
    {
        return runBlocking(Kind::plain, std::forward<F>(closure));
    }
    template <class F>
    QFuture<ClosureResultOf<F>> withoutTransactionAsync(F &&closure)
    {
        return runAsync(Kind::plain, std::forward<F>(closure));
    }

    // How many write transactions (write and writeAsync) have committed since
    // the writer opened: a view kept out of sight compares it to know whether
    // the catalogue changed meanwhile. Any thread.
    std::uint64_t committedWrites() const { return m_state->committedWrites.load(std::memory_order_acquire); }

    // Waits for the work handed in before, then closes the connection. When
    // SQLite refuses to close, the error is returned and the writer stays
    // open. Closing a closed writer does nothing.
    [[nodiscard]] std::expected<void, AppDatabaseError> close();
    bool isClosed() const;

    // True on the writer's own thread, that is, inside one of its closures.
    bool isWriterThread() const;

private:
    enum class Kind { write, read, plain };
    using Job = std::move_only_function<void(CatalogueConnection *)>;

    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Job> jobs;
        bool stopping = false;
        std::thread::id threadID;
        std::unique_ptr<CatalogueConnection> connection; // touched only on the writer thread
        std::atomic<std::uint64_t> committedWrites{0};
    };

    explicit DatabaseWriter(std::filesystem::path path);
    static void runLoop(std::shared_ptr<State> state);
    bool enqueue(Job job);

    [[nodiscard]] static std::expected<void, AppDatabaseError> begin(CatalogueConnection &db, Kind kind);
    [[nodiscard]] static std::expected<void, AppDatabaseError> commit(CatalogueConnection &db, Kind kind);
    static void rollback(CatalogueConnection &db, Kind kind);
    static void noteCommitted(State &state, Kind kind, bool succeeded)
    {
        if (kind == Kind::write && succeeded)
            state.committedWrites.fetch_add(1, std::memory_order_acq_rel);
    }
    static AppDatabaseError currentExceptionError();

    template <class F>
    static ClosureResultOf<F> invoke(F &closure, CatalogueConnection &db)
    {
        using R = std::invoke_result_t<F &, CatalogueConnection &>;
        using T = ClosureValueOf<F>;
        try {
            if constexpr (std::is_same_v<R, std::expected<T, AppDatabaseError>>)
                return closure(db);
            else if constexpr (std::is_void_v<R>) {
                closure(db);
                return {};
            } else
                return closure(db);
        } catch (...) {
            return std::unexpected(currentExceptionError());
        }
    }

    template <class F>
    static ClosureResultOf<F> perform(Kind kind, F &closure, CatalogueConnection *db)
    {
        if (!db)
            return std::unexpected(AppDatabaseError::connectionClosed());
        if (auto started = begin(*db, kind); !started)
            return std::unexpected(started.error());
        ClosureResultOf<F> result = invoke(closure, *db);
        if (result) {
            if (auto committed = commit(*db, kind); !committed) {
                rollback(*db, kind);
                return std::unexpected(committed.error());
            }
        } else {
            rollback(*db, kind);
        }
        return result;
    }

    template <class F>
    ClosureResultOf<F> runBlocking(Kind kind, F &&closure)
    {
        if (isWriterThread())
            return std::unexpected(AppDatabaseError::reentrantAccess());
        std::promise<ClosureResultOf<F>> promise;
        auto future = promise.get_future();
        const bool queued = enqueue([&closure, &promise, kind, state = m_state](CatalogueConnection *db) {
            auto result = perform(kind, closure, db);
            noteCommitted(*state, kind, result.has_value());
            promise.set_value(std::move(result));
        });
        if (!queued)
            return std::unexpected(AppDatabaseError::connectionClosed());
        return future.get();
    }

    template <class F>
    QFuture<ClosureResultOf<F>> runAsync(Kind kind, F &&closure)
    {
        using Result = ClosureResultOf<F>;
        auto promise = std::make_shared<QPromise<Result>>();
        QFuture<Result> future = promise->future();
        promise->start();
        if (isWriterThread()) {
            promise->addResult(Result(std::unexpected(AppDatabaseError::reentrantAccess())));
            promise->finish();
            return future;
        }
        const bool queued = enqueue([closure = std::decay_t<F>(std::forward<F>(closure)), promise, kind,
                                     state = m_state](CatalogueConnection *db) mutable {
            auto result = perform(kind, closure, db);
            noteCommitted(*state, kind, result.has_value());
            promise->addResult(std::move(result));
            promise->finish();
        });
        if (!queued) {
            promise->addResult(Result(std::unexpected(AppDatabaseError::connectionClosed())));
            promise->finish();
        }
        return future;
    }

    std::filesystem::path m_path;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
    mutable std::mutex m_closeLock;
    bool m_closed = false;
};

} // namespace quillmere
