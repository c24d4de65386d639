/*
 * Works on the raw bytes of file names: checks and displays them as text, splits off extensions,
 * and finds a photograph's sidecar in an index. Both text functions step through a name with the
 * same UTF-8 decoder, so they agree on which bytes are valid. The sidecar lookup builds its keys
 * from folder and stem, so it finds only entries whose keys were put together the same way.
 * Nothing here reads the disk or keeps state between calls.
 */
#include "scanning/ScanNames.h"

#include <algorithm>

namespace quillmere {

namespace {

// The length of the well-formed UTF-8 sequence that bytes starts with, or 0
// (a stray or missing continuation byte, an overlong form, a surrogate or a
// value beyond U+10FFFF).
std::size_t utf8SequenceLength(std::string_view bytes)
{
    // bytes must not be empty; both callers ask only while at is below the size.
    const auto lead = static_cast<unsigned char>(bytes.front());
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, value = lead & 0x1F, smallest = 0x80;
    else if ((lead & 0xF0) == 0xE0)
        length = 3, value = lead & 0x0F, smallest = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, value = lead & 0x07, smallest = 0x10000;
    else
        return 0;
    // Checked before the loop so that bytes[i] stays in range for a cut-off sequence.
    if (bytes.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    // smallest catches overlong forms the lead byte lets through: E0 80 80 decodes to 0, below
    // 0x800.
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

bool isValidUTF8(std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = utf8SequenceLength(bytes.substr(at));
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

QString escapedText(std::string_view bytes)
{
    QString shown;
    std::size_t run = 0; // start of the valid run not yet appended
    const auto flush = [&](std::size_t end) {
        shown += QString::fromUtf8(bytes.data() + run, static_cast<qsizetype>(end - run));
    };
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = utf8SequenceLength(bytes.substr(at));
        if (length > 0) {
            at += length;
            continue;
        }
        flush(at);
        shown += QStringLiteral("\\x")
            + QString::number(static_cast<unsigned char>(bytes[at]), 16).rightJustified(2, u'0').toUpper();
        // Only one byte is skipped, so a valid character right after a bad byte is still shown as
        // itself.
        run = ++at;
    }
    flush(bytes.size());
    return shown;
}

std::string_view stemOf(std::string_view name)
{
    const auto dot = name.rfind('.');
    // Only the last dot counts: "a.tar.gz" gives "a.tar". The result points into name's bytes and
    // must not outlive them.
    return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

QString extensionOf(std::string_view name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return {};
    const std::string_view ext = name.substr(dot + 1);
    // Most names are ASCII; lower-case those without a round trip through
    // Unicode case mapping, which gives the same answer for them.
    if (std::all_of(ext.begin(), ext.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        QString lowered(static_cast<qsizetype>(ext.size()), Qt::Uninitialized);
        for (qsizetype i = 0; i < lowered.size(); ++i) {
            const char c = ext[static_cast<std::size_t>(i)];
            lowered[i] = QLatin1Char(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
        }
        return lowered;
    }
    return QString::fromUtf8(ext.data(), static_cast<qsizetype>(ext.size())).toLower();
}

std::string keyFor(const std::string &standardParent, std::string_view stem)
{
    std::string key;
    key.reserve(standardParent.size() + 1 + stem.size());
    key += standardParent;
    key += '|';
    key += stem;
    return key;
}

std::array<std::string, 4> wantedSidecarNames(const std::string &name)
{
    const std::string base(stemOf(name));
    return {base + ".xmp", name + ".xmp", base + ".XMP", name + ".XMP"};
}

std::optional<std::filesystem::path> sidecarIn(const std::string &folder, const std::string &name,
                                               const SidecarIndex &index)
{
    std::array<const std::vector<std::filesystem::path> *, 2> lists{};
    std::size_t n = 0;
    // For IMG_1.CR2 the first key ends in IMG_1, the second in IMG_1.CR2, which is the stem of
    // IMG_1.CR2.xmp. A name without an extension gives the same key twice, which only repeats the
    // search.
    for (const std::string &key : {keyFor(folder, stemOf(name)), keyFor(folder, name)}) {
        const auto found = index.find(key);
        lists[n++] = found == index.end() ? nullptr : &found->second;
    }
    if (!lists[0] && !lists[1])
        return std::nullopt;
    // Names are the outer loop, so their order outranks which list holds the match.
    for (const std::string &wanted : wantedSidecarNames(name)) {
        for (const auto *list : lists) {
            if (!list)
                continue;
            for (const auto &candidate : *list)
                if (candidate.filename().native() == wanted)
                    return candidate;
        }
    }
    for (const auto *list : lists)
        if (list && !list->empty())
            return list->front();
    return std::nullopt;
}

} // namespace quillmere
