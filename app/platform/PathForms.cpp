/*
 * Puts paths into comparable forms by cutting them into components and joining them again.
 * standardizedPath() works on the text alone, while resolvingSymlinksInPath() starts from its
 * result and then reads links from the disk, one component at a time. Both treat the path as
 * bytes.
 */
#include "platform/PathForms.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

namespace quillmere {

namespace {

// Empty pieces are dropped, so "/a//b/" gives "a" and "b", and "/" gives nothing. Whether the text
// began with "/" is lost here; callers check that themselves.
std::deque<std::string> splitComponents(const std::string &text)
{
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string joinAbsolute(const std::vector<std::string> &stack)
{
    if (stack.empty())
        return "/";
    std::string out;
    for (const auto &part : stack) {
        out += '/';
        out += part;
    }
    return out;
}

// False covers a missing file, a file that is not a link and a failed read alike; target is then
// left untouched.
bool readLink(const std::string &path, std::string &target)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return false;
    // One byte more than the reported length, because readlink cuts a long target silently: a
    // completely filled buffer may mean a cut, so it is doubled and read again. A link reporting
    // size 0 starts with 256 bytes.
    std::vector<char> buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0)
            return false;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            target.assign(buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

std::filesystem::path standardizedPath(const std::filesystem::path &path)
{
    const std::string &text = path.native();
    const bool absolute = !text.empty() && text.front() == '/';
    std::vector<std::string> stack;
    for (auto &part : splitComponents(text)) {
        if (part == ".")
            continue;
        if (part == "..") {
            // A relative path keeps the ".." it cannot cancel: "a/../../b" becomes "../b", while
            // "/../b" becomes "/b".
            if (!stack.empty() && stack.back() != "..")
                stack.pop_back();
            else if (!absolute)
                stack.push_back(part);
            continue;
        }
        stack.push_back(std::move(part));
    }
    if (absolute)
        return joinAbsolute(stack);
    std::string out;
    for (const auto &part : stack) {
        if (!out.empty())
            out += '/';
        out += part;
    }
    // "a/.." cancels out to ".", but an empty path stays empty.
    return out.empty() && !text.empty() ? std::filesystem::path(".") : std::filesystem::path(out);
}

std::filesystem::path resolvingSymlinksInPath(const std::filesystem::path &path)
{
    const std::filesystem::path standardized = standardizedPath(path);
    if (!standardized.is_absolute())
        return standardized;

    // The resolved prefix holds no links, so a ".." met in a link's target can
    // simply drop its last component.
    std::vector<std::string> resolved;
    std::deque<std::string> pending = splitComponents(standardized.native());
    int linksFollowed = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".")
            continue;
        if (part == "..") {
            if (!resolved.empty())
                resolved.pop_back();
            continue;
        }
        std::string candidate = joinAbsolute(resolved);
        if (candidate.size() > 1)
            candidate += '/';
        candidate += part;
        std::string target;
        // Past the limit a link is kept as an ordinary component, so a loop still empties the
        // queue.
        if (linksFollowed < 40 && readLink(candidate, target)) {
            ++linksFollowed;
            auto targetParts = splitComponents(target);
            if (!target.empty() && target.front() == '/')
                resolved.clear();
            // The target's components go ahead of what is left, as they may be links themselves.
            // With /a/l pointing to ../b, the path /a/l/c leaves "..", "b", "c" pending and ends
            // as /b/c.
            pending.insert(pending.begin(), targetParts.begin(), targetParts.end());
            continue;
        }
        resolved.push_back(std::move(part));
    }
    return joinAbsolute(resolved);
}

std::string descendantPrefix(const std::filesystem::path &standardizedRoot)
{
    const std::string &root = standardizedRoot.native();
    if (root == "/")
        return root;
    // The closing slash keeps /photos2 from counting as lying below /photos.
    return root + "/";
}

} // namespace quillmere
