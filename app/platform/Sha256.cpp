#include "platform/Sha256.h"

#include <openssl/evp.h>

namespace quillmere {

namespace {

// Fetched once: looking the algorithm up again for every digest costs more
// than hashing a small input.
EVP_MD *algorithm()
{
    static EVP_MD *const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched;
}

} // namespace

Sha256::Sha256() : m_context(algorithm() ? EVP_MD_CTX_new() : nullptr, &EVP_MD_CTX_free)
{
    begin();
}

Sha256::~Sha256() = default;

void Sha256::begin(bool withQt)
{
    m_withQt = withQt || !m_context || EVP_DigestInit_ex2(m_context.get(), algorithm(), nullptr) != 1;
    m_failed = false;
    if (m_withQt)
        m_qt.reset();
}

void Sha256::add(const void *data, std::size_t size)
{
    if (size == 0)
        return;
    if (m_withQt)
        m_qt.addData(QByteArrayView(static_cast<const char *>(data), static_cast<qsizetype>(size)));
    else if (!m_failed && EVP_DigestUpdate(m_context.get(), data, size) != 1)
        m_failed = true;
}

std::optional<QByteArray> Sha256::finish()
{
    if (m_withQt)
        return m_qt.result();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (m_failed || EVP_DigestFinal_ex(m_context.get(), digest, &length) != 1 || length != 32)
        return std::nullopt;
    return QByteArray(reinterpret_cast<const char *>(digest), 32);
}

QByteArray Sha256::of(std::initializer_list<QByteArrayView> pieces)
{
    // Kept for the thread: identifiers are digested by the ten thousand, and
    // making a context for each costs more than digesting the short input.
    thread_local Sha256 hash;
    for (bool withQt : {false, true}) {
        hash.begin(withQt);
        for (QByteArrayView piece : pieces)
            hash.add(piece);
        if (auto digest = hash.finish())
            return *digest;
    }
    return {};
}

} // namespace quillmere
