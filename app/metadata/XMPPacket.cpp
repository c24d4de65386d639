/*
 * Reads and changes the rating inside the text of an XMP sidecar. The text is split around its
 * packet header and trailer, the body is checked and parsed into a libxml2 tree, and the
 * Description elements found there are searched for ratings in attribute or child element form.
 * Reading parses strictly, while changing a rating accepts a repaired tree, edits it, writes it
 * out, restores the wrapper and runs the result through the reader before returning it. New
 * sidecars are built as plain text without the parser. Failures travel back as XMPError values,
 * and the only shared state is the one-time parser start.
 */
#include "metadata/XMPPacket.h"

#include <QStringDecoder>
#include <QStringList>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// The URIs are compared character for character with those in a document, so the closing slash or
// hash sign is part of the match.
const char *const XMPPacket::metaNamespace = "adobe:ns:meta/";
const char *const XMPPacket::rdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
const char *const XMPPacket::xmpNamespace = "http://ns.adobe.com/xap/1.0/";
const char *const XMPPacket::toolkit = "Quillmere 0.1.0-mvp";
const char *const XMPPacket::defaultHeader = "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>";
const char *const XMPPacket::defaultTrailer = "<?xpacket end=\"w\"?>";

namespace {

const QString sizeLimitMessage = QStringLiteral("XMP XML exceeds the safety limit");
const QString declarationMessage = QStringLiteral("DTD and entity declarations are not allowed");
const QString elementLimitMessage = QStringLiteral("XMP contains too many XML elements");

// These deleters let unique_ptr own libxml2 objects, so each early error return below releases
// what was created before it.
struct DocFree {
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
struct CtxtFree {
    void operator()(xmlParserCtxt *ctxt) const { xmlFreeParserCtxt(ctxt); }
};
struct NodeFree {
    void operator()(xmlNode *node) const { xmlFreeNode(node); }
};
struct BufferFree {
    void operator()(xmlBuffer *buffer) const { xmlBufferFree(buffer); }
};
struct XmlCharFree {
    // xmlFree is a function pointer variable in libxml2, so it is called from a functor like the
    // other release functions.
    void operator()(xmlChar *p) const { xmlFree(p); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

void ensureParserInitialised()
{
    // libxml2 must set up its globals once before parsers run on several threads.
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// Parser diagnostics belong in the returned error, not on stderr.
void swallowError(void *, xmlErrorPtr) {}

std::string_view view(const xmlChar *s)
{
    // Building a string_view from a null pointer is undefined, so null becomes an empty view.
    return s ? std::string_view(reinterpret_cast<const char *>(s)) : std::string_view();
}

bool isEmpty(const xmlChar *s)
{
    return !s || !*s;
}

// Names as a document layer reports them: a node without a namespace keeps
// its whole written name (libxml2 stores an unbound "p:x" as the name).
std::string qualifiedName(const xmlNs *ns, const xmlChar *name)
{
    std::string result;
    // A default namespace has no prefix, so its names come out bare: "Rating" rather than
    // "xmp:Rating".
    if (ns && !isEmpty(ns->prefix)) {
        result = view(ns->prefix);
        result += ':';
    }
    result += view(name);
    return result;
}

// With a namespace attached, libxml2 has already cut the prefix off and the name is returned
// whole. Without one, the part up to the first colon is dropped, so "xmp:Rating" gives "Rating".
// The view points into the node's name and must not outlive it.
std::string_view localName(const xmlNs *ns, const xmlChar *name)
{
    std::string_view n = view(name);
    if (ns)
        return n;
    const auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// A name without a colon gives an empty string, which matches neither "rdf" nor "xmp" in the
// callers' comparisons.
std::string prefixOf(const std::string &qname)
{
    const auto colon = qname.find(':');
    return colon == std::string::npos ? std::string() : qname.substr(0, colon);
}

// The declaration that binds `prefix` as seen from `node`, climbing at most
// maxNamespaceLookup nodes. Null when unbound, bound to nothing, or too far up.
const xmlNs *namespaceDeclaration(std::string_view prefix, const xmlNode *node)
{
    int examined = 0;
    // The starting node counts as the first of the nodes examined, so a declaration on the element
    // itself is found at once.
    for (const xmlNode *n = node; n && examined < XMPPacket::maxNamespaceLookup; n = n->parent, ++examined) {
        // The climb ends at the document node, which is the root's parent and has no namespace
        // list to read.
        if (n->type != XML_ELEMENT_NODE)
            continue;
        // The nearest declaration decides. One with an empty URI ends the search with null instead
        // of falling through to an outer binding of the same prefix.
        for (const xmlNs *ns = n->nsDef; ns; ns = ns->next)
            if (ns->prefix && view(ns->prefix) == prefix)
                return isEmpty(ns->href) ? nullptr : ns;
    }
    return nullptr;
}

bool prefixResolvesTo(std::string_view prefix, const xmlNode *node, const char *uri)
{
    const xmlNs *ns = namespaceDeclaration(prefix, node);
    return ns && view(ns->href) == uri;
}

bool isDescription(const xmlNode *element)
{
    if (localName(element->ns, element->name) != "Description")
        return false;
    // An attached namespace settles the question by URI alone, so "r:Description" counts when r is
    // bound to the RDF namespace, and "rdf:Description" does not when rdf is bound elsewhere.
    if (element->ns && !isEmpty(element->ns->href))
        return view(element->ns->href) == XMPPacket::rdfNamespace;
    // Without an attached URI, the written prefix must be rdf and a declaration in scope must bind
    // it to the RDF namespace.
    return prefixOf(qualifiedName(element->ns, element->name)) == "rdf"
        && prefixResolvesTo("rdf", element, XMPPacket::rdfNamespace);
}

// Shared test for both forms of a rating. The scope is the element where the search for a prefix
// declaration begins; it matters only when the name has no namespace attached.
bool isRating(const xmlNs *ns, const xmlChar *name, const xmlNode *scope)
{
    const std::string qname = qualifiedName(ns, name);
    if (localName(ns, name) != "Rating" && qname != "xmp:Rating")
        return false;
    if (ns && !isEmpty(ns->href))
        return view(ns->href) == XMPPacket::xmpNamespace;
    // A bare "Rating" has an empty prefix and is refused here, so an unprefixed attribute is not
    // taken for the XMP one.
    return prefixOf(qname) == "xmp" && prefixResolvesTo("xmp", scope, XMPPacket::xmpNamespace);
}

// The lookup starts at the owning Description, because declarations hang on elements and not on
// attributes.
bool ratingAttribute(const xmlAttr *attribute, const xmlNode *description)
{
    return isRating(attribute->ns, attribute->name, description);
}

bool ratingElement(const xmlNode *element)
{
    // Text and comments also appear among an element's children, so the node type is tested before
    // the name is looked at.
    return element->type == XML_ELEMENT_NODE && isRating(element->ns, element->name, element);
}

QString textContent(const xmlNode *node)
{
    // xmlNodeGetContent returns an allocated copy that the caller must free. For an element it
    // joins the text of everything nested inside. A null result becomes an empty string, which
    // ratingValue refuses.
    std::unique_ptr<xmlChar, XmlCharFree> content(xmlNodeGetContent(node));
    return content ? QString::fromUtf8(reinterpret_cast<const char *>(content.get())) : QString();
}

bool containsIgnoringAsciiCase(const QByteArray &haystack, std::string_view needle)
{
    const auto it = std::search(haystack.cbegin(), haystack.cend(), needle.begin(), needle.end(), [](char a, char b) {
        // The casts matter: bytes of multi-byte UTF-8 characters can be negative as char, and
        // tolower is undefined for negative values other than EOF.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != haystack.cend();
}

// A high surrogate must be followed at once by a low one: D83D DE00 passes, while D83D alone or
// DE00 alone is reported.
bool hasUnpairedSurrogate(const QString &text)
{
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 >= n || !text.at(i + 1).isLowSurrogate())
                return true;
            // Steps over the low half of a valid pair, which the next round would otherwise report
            // as standing alone.
            ++i;
        } else if (c.isLowSurrogate()) {
            return true;
        }
    }
    return false;
}

// Size and declaration checks run before the parser sees a byte, so an
// oversized body or an entity declaration never costs a parse. Returns the
// body's UTF-8 bytes.
[[nodiscard]] std::expected<QByteArray, XMPError> checkedUtf8(const QString &body)
{
    QByteArray utf8 = body.toUtf8();
    // The limit counts UTF-8 bytes, not QString units, so "é" weighs two. A body of exactly
    // maxBodyBytes is still accepted. The limit also keeps the size within the int that parse
    // passes to libxml2.
    if (utf8.size() > XMPPacket::maxBodyBytes)
        return std::unexpected(XMPError::parseFailed(sizeLimitMessage));
    // This is a plain text search in any letter case, so the same characters inside a comment or
    // CDATA section also refuse the body.
    if (containsIgnoringAsciiCase(utf8, "<!DOCTYPE") || containsIgnoringAsciiCase(utf8, "<!ENTITY"))
        return std::unexpected(XMPError::parseFailed(declarationMessage));
    // The surrogate test reads the original UTF-16 text, because the conversion to UTF-8 replaces
    // a lone surrogate and hides it.
    if (hasUnpairedSurrogate(body))
        return std::unexpected(XMPError::invalidUTF8());
    return utf8;
}

// With repair set, the parser may build a tree from ill-formed text and that tree is accepted.
// Without it, anything not well-formed is an error.
[[nodiscard]] std::expected<DocPtr, XMPError> parse(const QByteArray &utf8, bool repair)
{
    ensureParserInitialised();
    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
    if (!ctxt)
        return std::unexpected(XMPError::parseFailed(QStringLiteral("the XML parser could not start")));
    // Only this context's handler is replaced. The last error is still recorded in the context and
    // is read below for the message.
    ctxt->sax->serror = swallowError;

    // Never touch the network, never expand or load entities (no NOENT, no
    // DTDLOAD), and take the bytes as the UTF-8 they are whatever the XML
    // declaration claims.
    int options = XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOWARNING;
    if (repair)
        options |= XML_PARSE_RECOVER;
    DocPtr doc(
        xmlCtxtReadMemory(ctxt.get(), utf8.constData(), static_cast<int>(utf8.size()), nullptr, "UTF-8", options));
    if (!doc || (!repair && !ctxt->wellFormed)) {
        const xmlError *error = &ctxt->lastError;
        // The text is copied out of the context, which is freed on return, and trimmed because
        // libxml2 ends its messages with a line break.
        QString message = error->message ? QString::fromUtf8(error->message).trimmed() : QString();
        if (message.isEmpty())
            message = QStringLiteral("the XML is not well-formed");
        if (error->line > 0)
            message += QStringLiteral(" (line %1)").arg(error->line);
        return std::unexpected(XMPError::parseFailed(message));
    }
    // Checks the tree the parser actually built, in addition to the text search in checkedUtf8.
    if (doc->intSubset || doc->extSubset)
        return std::unexpected(XMPError::parseFailed(declarationMessage));
    return doc;
}

// Every rdf:Description in document order, at any depth.
[[nodiscard]] std::expected<std::vector<xmlNode *>, XMPError> descriptions(xmlDoc *doc)
{
    std::vector<xmlNode *> found;
    xmlNode *root = xmlDocGetRootElement(doc);
    // A document without a root yields an empty list, which parseBody turns into
    // descriptionMissing.
    if (!root)
        return found;
    // The walk keeps its own stack instead of recursing, so deeply nested elements cost heap
    // memory and not call stack.
    std::vector<xmlNode *> stack{root};
    int examined = 0;
    while (!stack.empty()) {
        // Tested only while elements are still waiting, so a document with exactly maxElements
        // elements passes and one more fails.
        if (examined == XMPPacket::maxElements)
            return std::unexpected(XMPError::parseFailed(elementLimitMessage));
        xmlNode *element = stack.back();
        stack.pop_back();
        ++examined;
        if (isDescription(element))
            found.push_back(element);
        const std::size_t mark = stack.size();
        for (xmlNode *child = element->children; child; child = child->next)
            if (child->type == XML_ELEMENT_NODE)
                stack.push_back(child);
        // Reverses just the children added in this round, so the first child is popped first. For
        // children B and C the stack ends in C, B and B comes next. Without this the list would
        // not be in document order, on which settingRating's choice of target depends.
        std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
    }
    return found;
}

// Decimal integer as a whole: optional sign, one or more ASCII digits.
std::optional<int> ratingValue(const QString &text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-'))) {
        negative = text.at(i) == QLatin1Char('-');
        ++i;
    }
    // Refuses an empty text and a lone sign.
    if (i == text.size())
        return std::nullopt;
    long long magnitude = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        // No other character is skipped, so " 3" and "3.0" are both refused while "+3" gives 3.
        if (c < u'0' || c > u'9')
            return std::nullopt;
        // The cap keeps long digit strings from overflowing. "99999" goes 9, 99, 999, 1000, 1000
        // and then fails the range check; once capped, a further digit keeps the value at 1000.
        magnitude = std::min<long long>(magnitude * 10 + (c - u'0'), 1000);
    }
    const long long value = negative ? -magnitude : magnitude;
    if (value < -1 || value > 5)
        return std::nullopt;
    return static_cast<int>(value);
}

// The parts arrive trimmed, so one line break goes between each. An existing header or trailer is
// kept as written, and the default stands in only for a missing one.
QString assemble(const QString &header, const QString &xml, const QString &trailer)
{
    QString text = header.isEmpty() ? QString::fromLatin1(XMPPacket::defaultHeader) : header;
    text += QLatin1Char('\n');
    text += xml;
    text += QLatin1Char('\n');
    text += trailer.isEmpty() ? QString::fromLatin1(XMPPacket::defaultTrailer) : trailer;
    return text;
}

[[nodiscard]] std::expected<QString, XMPError> serialise(xmlDoc *doc)
{
    std::unique_ptr<xmlBuffer, BufferFree> buffer(xmlBufferCreate());
    if (!buffer)
        return std::unexpected(XMPError::parseFailed(QStringLiteral("the XML could not be written")));
    // No XML declaration: the XML sits after the packet header, where a
    // declaration would make the packet ill-formed.
    xmlSaveCtxt *save = xmlSaveToBuffer(buffer.get(), "UTF-8", XML_SAVE_FORMAT | XML_SAVE_NO_DECL);
    if (!save)
        return std::unexpected(XMPError::parseFailed(QStringLiteral("the XML could not be written")));
    const long written = xmlSaveDoc(save, doc);
    // Closing flushes the pending output into the buffer and frees the save context. It therefore
    // comes before the buffer is read, and before the failure check so that both paths release the
    // context.
    xmlSaveClose(save);
    if (written < 0)
        return std::unexpected(XMPError::parseFailed(QStringLiteral("the XML could not be written")));
    // The QString takes its own copy before the buffer is freed, and trimming removes the line
    // break written after the document.
    return QString::fromUtf8(reinterpret_cast<const char *>(xmlBufferContent(buffer.get())),
                             xmlBufferLength(buffer.get()))
        .trimmed();
}

// Collects every prefix the document declares or writes, so that a prefix
// picked for the XMP namespace cannot capture or shadow an existing name.
void collectPrefixes(const xmlNode *node, std::set<std::string> &prefixes)
{
    std::vector<const xmlNode *> stack{node};
    while (!stack.empty()) {
        const xmlNode *element = stack.back();
        stack.pop_back();
        for (const xmlNs *ns = element->nsDef; ns; ns = ns->next)
            if (ns->prefix)
                prefixes.insert(std::string(view(ns->prefix)));
        // An unprefixed name adds an empty string to the set, which does no harm because the
        // generated prefixes are never empty.
        prefixes.insert(prefixOf(qualifiedName(element->ns, element->name)));
        for (const xmlAttr *a = element->properties; a; a = a->next)
            prefixes.insert(prefixOf(qualifiedName(a->ns, a->name)));
        for (const xmlNode *child = element->children; child; child = child->next)
            if (child->type == XML_ELEMENT_NODE)
                stack.push_back(child);
    }
}

// Makes the XMP namespace usable on the target and returns its binding.
// Normally that is `xmp`; when `xmp` already means another namespace in the
// target's scope, redeclaring it there would change the meaning of the
// sidecar's own xmp: names below, so a fresh prefix is used instead.
const xmlNs *declareXMPNamespace(xmlNode *target)
{
    const auto xmpUri = reinterpret_cast<const xmlChar *>(XMPPacket::xmpNamespace);
    // An existing xmp binding to the right URI is reused, which leaves the declarations as they
    // are.
    if (const xmlNs *existing = namespaceDeclaration("xmp", target);
        existing && view(existing->href) == XMPPacket::xmpNamespace)
        return existing;

    // Unlike namespaceDeclaration, this climb has no distance limit and also accepts a binding to
    // an empty URI. It asks only whether the name xmp is taken in this scope, not whether it is
    // usable.
    const xmlNs *inScope = nullptr;
    for (const xmlNode *n = target; n && !inScope; n = n->parent) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        for (const xmlNs *ns = n->nsDef; ns; ns = ns->next) {
            if (ns->prefix && view(ns->prefix) == "xmp") {
                inScope = ns;
                break;
            }
        }
    }
    std::string prefix = "xmp";
    if (inScope) {
        std::set<std::string> used;
        collectPrefixes(xmlDocGetRootElement(target->doc), used);
        // Counts up until a prefix is free: if the document already uses xmp1, the result is xmp2.
        // The set is finite, so the loop ends.
        for (int n = 1;; ++n) {
            prefix = "xmp" + std::to_string(n);
            if (!used.contains(prefix))
                break;
        }
    }
    // The new declaration hangs on the target and belongs to the tree. libxml2 copies the prefix,
    // so the local string may go. Null on failure, which the caller checks.
    return xmlNewNs(target, xmpUri, reinterpret_cast<const xmlChar *>(prefix.c_str()));
}

void removeRatings(xmlNode *description, std::vector<std::unique_ptr<xmlNode, NodeFree>> &removed)
{
    // Matches are collected first and removed afterwards, because removal frees the attribute
    // whose next pointer the walk still needs.
    std::vector<xmlAttr *> attributes;
    for (xmlAttr *a = description->properties; a; a = a->next)
        if (ratingAttribute(a, description))
            attributes.push_back(a);
    for (xmlAttr *a : attributes)
        xmlRemoveProp(a);

    std::vector<xmlNode *> elements;
    for (xmlNode *child = description->children; child; child = child->next)
        if (ratingElement(child))
            elements.push_back(child);
    // Unlinked nodes are freed only after the whole merge: a removed rating
    // element may contain a Description that is still on the list.
    for (xmlNode *element : elements) {
        // Unlinking comes before the ownership transfer: a node still in the tree would be freed a
        // second time together with the document.
        xmlUnlinkNode(element);
        removed.emplace_back(element);
    }
}

// The pointers in the list refer to nodes owned by doc. They are valid only while doc lives and
// must not be freed through the list.
struct Parsed {
    DocPtr doc;
    std::vector<xmlNode *> descriptions;
};

// Common entry for reading and changing. The stages run in a fixed order and the first failure is
// returned; on success the list holds at least one Description.
[[nodiscard]] std::expected<Parsed, XMPError> parseBody(const QString &body, bool repair)
{
    auto utf8 = checkedUtf8(body);
    if (!utf8)
        return std::unexpected(utf8.error());
    auto doc = parse(*utf8, repair);
    if (!doc)
        return std::unexpected(doc.error());
    auto found = descriptions(doc->get());
    if (!found)
        return std::unexpected(found.error());
    if (found->empty())
        return std::unexpected(XMPError::descriptionMissing());
    // Moving the document pointer leaves the tree where it is, so the collected node pointers stay
    // valid.
    return Parsed{std::move(*doc), std::move(*found)};
}

} // namespace

int XMPPacket::normalizedRating(int rating)
{
    // The -1 is tested first because clamping would turn it into 0. Other values are pulled into
    // range: -3 gives 0 and 7 gives 5.
    return rating == -1 ? -1 : std::clamp(rating, 0, 5);
}

XMPPacket::Wrapper XMPPacket::splitWrapper(const QString &text)
{
    static const QString begin = QStringLiteral("<?xpacket begin");
    static const QString end = QStringLiteral("<?xpacket end");
    static const QString close = QStringLiteral("?>");

    Wrapper result;
    QString rest = text;
    if (const qsizetype b = text.indexOf(begin); b >= 0) {
        // A header without its closing mark is not split off and stays in the body. With a
        // complete header, any text before it is dropped.
        if (const qsizetype c = text.indexOf(close, b + begin.size()); c >= 0) {
            result.header = text.mid(b, c + close.size() - b);
            rest = text.mid(c + close.size());
        }
    }
    result.body = rest;
    // Searches from the end, so the last trailer mark in the text counts. What follows its closing
    // mark belongs to no part of the result.
    if (const qsizetype e = rest.lastIndexOf(end); e >= 0) {
        if (const qsizetype c = rest.indexOf(close, e + end.size()); c >= 0) {
            result.trailer = rest.mid(e, c + close.size() - e);
            result.body = rest.left(e);
        }
    }
    result.header = result.header.trimmed();
    result.body = result.body.trimmed();
    result.trailer = result.trailer.trimmed();
    return result;
}

std::expected<std::optional<int>, XMPError> XMPPacket::readRating(const QString &text)
{
    auto parsed = parseBody(splitWrapper(text).body, false);
    if (!parsed)
        return std::unexpected(parsed.error());

    int count = 0;
    std::optional<int> rating;
    // Counts each valid rating in either form and reports a malformed one through false, which
    // ends the read with invalidRating.
    auto take = [&](const QString &value) -> bool {
        const auto v = ratingValue(value);
        if (!v)
            return false;
        ++count;
        rating = v;
        return true;
    };
    for (xmlNode *description : parsed->descriptions) {
        // The cast works because xmlAttr begins with the same fields as xmlNode, and libxml2 tells
        // the two apart by their type.
        for (xmlAttr *a = description->properties; a; a = a->next)
            if (ratingAttribute(a, description) && !take(textContent(reinterpret_cast<xmlNode *>(a))))
                return std::unexpected(XMPError::invalidRating());
        for (xmlNode *child = description->children; child; child = child->next)
            if (ratingElement(child) && !take(textContent(child)))
                return std::unexpected(XMPError::invalidRating());
    }
    // Two ratings are ambiguous even when their values agree, and also when they sit in different
    // Descriptions. With none at all the result is an empty optional, not an error.
    if (count > 1)
        return std::unexpected(XMPError::ambiguousRating());
    return rating;
}

std::expected<QString, XMPError> XMPPacket::settingRating(const QString &text, int rating)
{
    // The safety checks run first inside parseBody, so a refused body fails
    // exactly as it does for the reader.
    const Wrapper wrapper = splitWrapper(text);
    const int value = normalizedRating(rating);
    auto parsed = parseBody(wrapper.body, true);
    if (!parsed)
        return std::unexpected(parsed.error());

    xmlNode *target = nullptr;
    // Picks the first Description in document order that has a rating. This also keeps the target
    // out of the subtrees removed below: a Description nested inside a rating element comes after
    // the one owning that element, which would have been picked first.
    for (xmlNode *description : parsed->descriptions) {
        bool hasRating = false;
        for (xmlAttr *a = description->properties; a && !hasRating; a = a->next)
            hasRating = ratingAttribute(a, description);
        for (xmlNode *child = description->children; child && !hasRating; child = child->next)
            hasRating = ratingElement(child);
        if (hasRating) {
            target = description;
            break;
        }
    }
    // The list cannot be empty here, since parseBody refuses a document without a Description.
    if (!target)
        target = parsed->descriptions.front();

    const xmlNs *xmpNs = declareXMPNamespace(target);
    if (!xmpNs)
        return std::unexpected(XMPError::parseFailed(QStringLiteral("the XMP namespace could not be declared")));

    // Declared after parsed, so it is destroyed before it. Freeing the nodes needs the document
    // alive, because their names may live in its dictionary.
    std::vector<std::unique_ptr<xmlNode, NodeFree>> removed;
    for (xmlNode *description : parsed->descriptions)
        removeRatings(description, removed);

    // Zero stands for no rating, so nothing is written back. Any other value goes in as an
    // attribute, even where the old rating was a child element. As removeRatings has already run
    // on each Description, the new attribute has no duplicate.
    if (value != 0) {
        const QByteArray number = QByteArray::number(value);
        if (!xmlNewNsProp(target, const_cast<xmlNs *>(xmpNs), reinterpret_cast<const xmlChar *>("Rating"),
                          reinterpret_cast<const xmlChar *>(number.constData())))
            return std::unexpected(XMPError::parseFailed(QStringLiteral("the rating could not be set")));
    }

    auto xml = serialise(parsed->doc.get());
    if (!xml)
        return std::unexpected(xml.error());
    QString result = assemble(wrapper.header, *xml, wrapper.trailer);

    // A repaired or oddly namespaced sidecar must never be written unless it
    // reads back as exactly the rating that was asked for.
    auto check = readRating(result);
    if (!check)
        return std::unexpected(check.error());
    // A requested 0 has to read back as no rating at all, not as a written zero.
    const std::optional<int> expected = value == 0 ? std::nullopt : std::optional<int>(value);
    if (*check != expected)
        return std::unexpected(
            XMPError::parseFailed(QStringLiteral("the merged XMP does not read back as the new rating")));
    return result;
}

QString XMPPacket::newSidecar(int rating)
{
    const int value = normalizedRating(rating);
    // Continues the Description tag left open on the line before it; the closing "/>" is added
    // after the optional rating. For 3 the line gains xmp:Rating="3", and for 0 it holds only the
    // namespace.
    QString line5 = QStringLiteral("    xmlns:xmp=\"") + QLatin1String(xmpNamespace) + QLatin1Char('"');
    if (value != 0)
        line5 += QStringLiteral(" xmp:Rating=\"%1\"").arg(value);
    line5 += QStringLiteral("/>");
    const QStringList lines{
        QLatin1String(defaultHeader),
        QStringLiteral("<x:xmpmeta xmlns:x=\"") + QLatin1String(metaNamespace) + QStringLiteral("\" x:xmptk=\"")
            + QLatin1String(toolkit) + QStringLiteral("\">"),
        QStringLiteral(" <rdf:RDF xmlns:rdf=\"") + QLatin1String(rdfNamespace) + QStringLiteral("\">"),
        QStringLiteral("  <rdf:Description rdf:about=\"\""),
        line5,
        QStringLiteral(" </rdf:RDF>"),
        QStringLiteral("</x:xmpmeta>"),
        QLatin1String(defaultTrailer),
    };
    return lines.join(QLatin1Char('\n'));
}

std::expected<QString, XMPError> XMPPacket::decodeUTF8(const QByteArray &bytes)
{
    // Stateless makes a character cut off at the end of the bytes an error, instead of keeping it
    // back for a later call.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    // The conversion happens when the result is assigned to the QString, so hasError has a meaning
    // only after this line.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::unexpected(XMPError::invalidUTF8());
    return text;
}

} // namespace quillmere
