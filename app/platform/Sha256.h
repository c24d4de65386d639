#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>

#include <initializer_list>
#include <memory>
#include <optional>

struct evp_md_ctx_st;

namespace quillmere {

// SHA-256 over pieces added one after the other. libcrypto's uses the
// processor's SHA instructions and is many times faster than
// QCryptographicHash, which stays as the fallback where libcrypto cannot be
// had; fingerprints hash up to 192 KiB of every photograph at each scan and
// opening, and every photograph gets its identifier hashed. An object can be
// begun again, so a thread can keep one and its context.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    // Starts a digest; withQt says libcrypto is not to be used.
    void begin(bool withQt = false);
    void add(const void *data, std::size_t size);
    void add(QByteArrayView data) { add(data.data(), static_cast<std::size_t>(data.size())); }
    // The 32 bytes of the digest, or nothing when libcrypto failed part way
    // (begin again with Qt then).
    std::optional<QByteArray> finish();

    // The digest of the pieces, one after the other.
    static QByteArray of(std::initializer_list<QByteArrayView> pieces);

private:
    std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st *)> m_context;
    bool m_withQt = false;
    bool m_failed = false;
    QCryptographicHash m_qt{QCryptographicHash::Sha256};
};

} // namespace quillmere
