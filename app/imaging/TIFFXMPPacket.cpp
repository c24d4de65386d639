#include "imaging/TIFFXMPPacket.h"

#include "imaging/TIFFReader.h"
#include "platform/FileIO.h"

#include <sys/stat.h>

namespace quillmere::tiff {

namespace {

FirstDirectoryXMP firstDirectoryXMP(const Reader &reader)
{
    FirstDirectoryXMP found;
    found.mark = reader.mark();
    const std::uint64_t offset = reader.firstDirectory();
    if (offset < 8)
        return found;
    const auto directory = reader.directory(offset, xmpDirectoryEntryLimit);
    if (!directory || directory->entries.empty())
        return found;
    for (const Entry &entry : directory->entries) {
        if (entry.tag != tagXMPPacket)
            continue;
        // Bytes (1) or undefined (7), too long to sit in the entry itself,
        // lying within the file; anything else is not trusted here.
        const std::uint64_t at = reader.offsetOf(entry);
        if ((entry.type == typeByte || entry.type == typeUndefined) && entry.count > 4 && at <= reader.size()
            && reader.size() - at >= entry.count) {
            found.kind = FirstDirectoryXMP::Kind::packet;
            found.offset = at;
            found.length = entry.count;
        }
        return found;
    }
    found.kind = FirstDirectoryXMP::Kind::none;
    return found;
}

} // namespace

FirstDirectoryXMP firstDirectoryXMP(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0)
        return {};
    // No read is longer than the largest directory trusted here and its next offset.
    const auto reader = Reader::fromFile(fd, static_cast<std::uint64_t>(st.st_size), 12 * xmpDirectoryEntryLimit + 4);
    if (!reader)
        return {};
    return firstDirectoryXMP(*reader);
}

FirstDirectoryXMP firstDirectoryXMP(std::span<const std::uint8_t> head)
{
    const auto reader = Reader::fromBytes(head);
    if (!reader)
        return {};
    return firstDirectoryXMP(*reader);
}

std::optional<std::string> xmpPacketBytes(int fd, const FirstDirectoryXMP &where, std::uint64_t maxBytes)
{
    if (where.kind != FirstDirectoryXMP::Kind::packet || where.length > maxBytes)
        return std::nullopt;
    std::string packet(where.length, '\0');
    // The file may have shrunk since the look: a short read gives none.
    if (const auto got = preadFull(fd, packet.data(), packet.size(), where.offset); !got || *got != packet.size())
        return std::nullopt;
    return packet;
}

} // namespace quillmere::tiff
