#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace quillmere {

// A thread-safe map with a count limit and a total-cost limit. Adding an
// entry that takes it over either limit evicts the least recently used
// entries until it is within both again (the new entry too, when it alone is
// over the cost limit), so any lookup may miss. Linux gives no memory-pressure
// signal, so these two limits are all that bound it.
template <class V>
class KeyedStore {
public:
    // A cost limit of 0 means none.
    KeyedStore(std::size_t countLimit, std::int64_t costLimit) : m_countLimit(countLimit), m_costLimit(costLimit) {}

    std::optional<V> object(const std::string &key) const
    {
        std::lock_guard guard(m_lock);
        auto found = m_index.find(key);
        if (found == m_index.end())
            return std::nullopt;
        m_entries.splice(m_entries.end(), m_entries, found->second);
        return found->second->value;
    }

    // Replaces any entry under the same key.
    // What an entry drops is freed after the lock is let go: freeing a large
    // image takes long enough to hold up a lookup made while painting.
    void setObject(const std::string &key, V value, std::int64_t cost = 0)
    {
        std::list<Entry> dropped; // declared first, so destroyed after the guard
        std::lock_guard guard(m_lock);
        if (auto found = m_index.find(key); found != m_index.end())
            unlinkLocked(found->second, dropped);
        m_entries.push_back(Entry{key, std::move(value), cost});
        m_index.emplace(key, std::prev(m_entries.end()));
        m_totalCost += cost;
        while (!m_entries.empty()
               && (m_entries.size() > m_countLimit || (m_costLimit > 0 && m_totalCost > m_costLimit)))
            unlinkLocked(m_entries.begin(), dropped);
    }

    void remove(const std::string &key)
    {
        std::list<Entry> dropped;
        std::lock_guard guard(m_lock);
        if (auto found = m_index.find(key); found != m_index.end())
            unlinkLocked(found->second, dropped);
    }

    // Removes every entry whose key the predicate accepts.
    template <class Predicate>
    void removeIf(Predicate accepts)
    {
        std::list<Entry> dropped;
        std::lock_guard guard(m_lock);
        for (auto entry = m_entries.begin(); entry != m_entries.end();) {
            auto next = std::next(entry);
            if (accepts(entry->key))
                unlinkLocked(entry, dropped);
            entry = next;
        }
    }

    void removeAll()
    {
        std::list<Entry> dropped;
        std::unordered_map<std::string, Iterator> index;
        std::lock_guard guard(m_lock);
        dropped.swap(m_entries);
        index.swap(m_index);
        m_totalCost = 0;
    }

    std::size_t count() const
    {
        std::lock_guard guard(m_lock);
        return m_entries.size();
    }
    std::int64_t totalCost() const
    {
        std::lock_guard guard(m_lock);
        return m_totalCost;
    }
    std::size_t countLimit() const { return m_countLimit; }
    std::int64_t costLimit() const { return m_costLimit; }

private:
    struct Entry {
        std::string key;
        V value;
        std::int64_t cost = 0;
    };
    using Iterator = typename std::list<Entry>::iterator;

    // Moves the entry out of the store into `dropped`, which the caller
    // frees once it has let go of the lock.
    void unlinkLocked(Iterator entry, std::list<Entry> &dropped)
    {
        m_totalCost -= entry->cost;
        m_index.erase(entry->key);
        dropped.splice(dropped.end(), m_entries, entry);
    }

    const std::size_t m_countLimit;
    const std::int64_t m_costLimit;
    mutable std::mutex m_lock;
    mutable std::list<Entry> m_entries; // least recently used first
    std::unordered_map<std::string, Iterator> m_index;
    std::int64_t m_totalCost = 0;
};

} // namespace quillmere
