#pragma once

#include "metadata/XMPError.h"

#include <QByteArray>
#include <QString>

#include <expected>
#include <optional>

namespace quillmere {

// The codec of XMP sidecars. Only xmp:Rating is read or written; everything
// else in an existing sidecar's XML is carried over when the rating changes.
// Works on text only and keeps no state, so it is safe from any thread.
class XMPPacket {
public:
    // A packet's text split around its xpacket processing instructions.
    struct Wrapper {
        QString header;
        QString body;
        QString trailer;
        bool operator==(const Wrapper &) const = default;
    };

    static constexpr qsizetype maxBodyBytes = 33'554'432;
    static constexpr int maxElements = 250'000;
    static constexpr int maxNamespaceLookup = 1'024;

    static const char *const metaNamespace;
    static const char *const rdfNamespace;
    static const char *const xmpNamespace;
    static const char *const toolkit;
    static const char *const defaultHeader;
    static const char *const defaultTrailer;

    // The sidecar's rating (-1 to 5), or none when it carries no rating.
    [[nodiscard]] static std::expected<std::optional<int>, XMPError> readRating(const QString &text);

    // The packet with every rating replaced by `rating` (normalised; 0 removes
    // it). The result has been read back and carries exactly the new rating.
    [[nodiscard]] static std::expected<QString, XMPError> settingRating(const QString &text, int rating);

    // The complete text of a new sidecar holding `rating` (normalised).
    static QString newSidecar(int rating);

    // -1 stays -1, everything else is clamped to 0...5.
    static int normalizedRating(int rating);

    static Wrapper splitWrapper(const QString &text);

    // Strict UTF-8 decoding for callers that load sidecar bytes; a byte-order
    // mark at the start is dropped.
    [[nodiscard]] static std::expected<QString, XMPError> decodeUTF8(const QByteArray &bytes);
};

} // namespace quillmere
