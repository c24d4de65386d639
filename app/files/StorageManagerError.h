/*
 * Carries a failure as a bare code that can be compared, hashed and turned into text. Equality and
 * both hashes rest on that code alone, so errors that compare equal hash alike in Qt and standard
 * containers.
 */
#pragma once

#include <QHashFunctions>
#include <QString>

#include <functional>

namespace quillmere {

// Failures shared by the project registry, the session lock, the opening flow
// and the storage manager.
struct StorageManagerError {
    enum class Code {
        unavailable,
        projectChanged,
        projectBusy,
        registryInvalid,
        scanLimit,
        appBusy,
    };

    Code code = Code::unavailable;

    static StorageManagerError unavailable() { return {Code::unavailable}; }
    static StorageManagerError projectChanged() { return {Code::projectChanged}; }
    static StorageManagerError projectBusy() { return {Code::projectBusy}; }
    static StorageManagerError registryInvalid() { return {Code::registryInvalid}; }
    static StorageManagerError scanLimit() { return {Code::scanLimit}; }
    static StorageManagerError appBusy() { return {Code::appBusy}; }

    QString message() const;

    friend bool operator==(const StorageManagerError &, const StorageManagerError &) = default;
};

inline size_t qHash(const StorageManagerError &error, size_t seed = 0) noexcept
{
    // The global qualification is needed: inside this namespace the plain name finds this overload
    // first, which hides the one for int. The cast is needed because a scoped enumeration doesn't
    // convert by itself.
    return ::qHash(static_cast<int>(error.code), seed);
}

} // namespace quillmere

template <>
struct std::hash<quillmere::StorageManagerError> {
    size_t operator()(const quillmere::StorageManagerError &error) const noexcept
    {
        return std::hash<int>()(static_cast<int>(error.code));
    }
};
