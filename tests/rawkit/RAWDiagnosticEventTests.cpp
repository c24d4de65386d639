/*
 * Checks how a RAWDiagnosticEvent is bounded when it is built in code and how it travels through
 * JSON. The constructor cuts its texts and details to fixed sizes, while decoding takes the
 * document's values as written, so the two paths are tested apart. Failed decoding is judged by
 * its code, the key at fault and a message that isn't empty. The last test holds the resource
 * limits to exact strings.
 */
#include "quillmere/rawkit/RAWDiagnosticEvent.h"
#include "quillmere/rawkit/RAWResourceLimits.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using namespace quillmere::rawkit;

namespace {

// Takes the character first and the count second, the reverse of std::string's constructor.
// Swapped arguments would still compile, as both convert implicitly, and give a string of the
// wrong length.
std::string repeat(char c, std::size_t n)
{
    return std::string(n, c);
}

} // namespace

TEST(RAWDiagnosticEventClean, DropsControlAndFormatCharactersAndCountsScalars)
{
    struct Case {
        std::string text;
        int limit;
        std::string expected;
    };
    // Dropped characters don't use up the limit: with limit 2, "a\tb\nc" gives "ab", where
    // counting the tab would give "a". A zero or negative limit gives an empty string.
    const Case cases[] = {
        {"a\tb\nc", 10, "abc"},
        {"a\tb\nc", 2, "ab"},
        {"abc", 0, ""},
        {"", 5, ""},
        {"abc", -1, ""},
        // C1 control (U+0085), zero-width joiner (U+200D), right-to-left mark (U+200F), BOM.
        {"x\xC2\x85y\xE2\x80\x8Dz\xE2\x80\x8F!\xEF\xBB\xBF", 10, "xyz!"},
        // e + combining acute accent: two scalars, cut between them.
        {"e\xCC\x81", 1, "e"},
        {"e\xCC\x81", 2, "e\xCC\x81"},
        // A flag is two regional-indicator scalars of four bytes each.
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1, "\xF0\x9F\x87\xA9"},
        // Invalid UTF-8 is read as U+FFFD.
        {"a\xFF"
         "b",
         10,
         "a\xEF\xBF\xBD"
         "b"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RAWDiagnosticEvent::clean(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
}

TEST(RAWDiagnosticEvent, InitialiserBoundsEveryField)
{
    // Each text is over its limit; the outcome is over by just one, 41 against 40, to catch an
    // off-by-one cut.
    const RAWDiagnosticEvent event(repeat('c', 50), repeat('s', 100), repeat('o', 41), {});
    EXPECT_EQ(event.version(), 1);
    EXPECT_EQ(event.component(), repeat('c', 40));
    EXPECT_EQ(event.stage(), repeat('s', 80));
    EXPECT_EQ(event.outcome(), repeat('o', 40));
}

TEST(RAWDiagnosticEvent, KeepsTheThirtyTwoSmallestKeysWithValuesCut)
{
    RAWDiagnosticEvent::Details details;
    for (int i = 0; i < 40; ++i) {
        char key[16];
        // Two padded digits make text order equal number order, so the 32 smallest of k00 to k39
        // are k00 to k31.
        std::snprintf(key, sizeof key, "k%02d", i);
        details[key] = repeat('v', 600);
    }
    const RAWDiagnosticEvent event("c", "s", "o", details);
    ASSERT_EQ(event.details().size(), 32u);
    int i = 0;
    // Counting i up beside the loop relies on details() iterating in ascending key order.
    for (const auto &[key, value] : event.details()) {
        char expected[16];
        std::snprintf(expected, sizeof expected, "k%02d", i++);
        EXPECT_EQ(key, expected);
        EXPECT_EQ(value, repeat('v', 512));
    }
}

TEST(RAWDiagnosticEvent, OverlongKeyIsDroppedAfterTheFirstThirtyTwoAreChosen)
{
    // Forty entries in all. The 32 smallest are the "a" key, the "b" key and c100 to c129;
    // dropping the "a" key then leaves 31. If long keys were dropped before choosing, c130 would
    // move up and the size would be 32.
    RAWDiagnosticEvent::Details details;
    details["a" + repeat('x', 80)] = "too long"; // 81 bytes, among the smallest
    details["b" + repeat('x', 79)] = "exactly 80";
    for (int i = 0; i < 38; ++i)
        details["c" + std::to_string(100 + i)] = "v";
    const RAWDiagnosticEvent event("c", "s", "o", details);
    EXPECT_EQ(event.details().size(), 31u);
    EXPECT_EQ(event.details().count("a" + repeat('x', 80)), 0u);
    EXPECT_EQ(event.details().at("b" + repeat('x', 79)), "exactly 80");
}

TEST(RAWDiagnosticEvent, ControlOnlyValueKeepsItsKey)
{
    // Cleaning empties the value, but an emptied value doesn't remove the entry.
    const RAWDiagnosticEvent event("c", "s", "o", {{"k", "\t\n\r"}});
    ASSERT_EQ(event.details().count("k"), 1u);
    EXPECT_EQ(event.details().at("k"), "");
}

TEST(RAWDiagnosticEvent, EqualityIgnoresInsertionOrderAndJsonRoundTrips)
{
    RAWDiagnosticEvent::Details first;
    first["b"] = "2";
    first["a"] = "1";
    RAWDiagnosticEvent::Details second;
    second["a"] = "1";
    second["b"] = "2";
    const RAWDiagnosticEvent a("worker", "open", "begin", first);
    const RAWDiagnosticEvent b("worker", "open", "begin", second);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, RAWDiagnosticEvent("worker", "open", "failed", second));

    const auto decoded = RAWDiagnosticEvent::fromJsonBytes(a.toJsonBytes());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, a);
}

TEST(RAWDiagnosticEvent, DecodingKeepsTheDocumentAsWrittenAndReportsBadDocuments)
{
    // In the raw literal \t is two characters, a JSON escape that the parser turns into a real
    // tab. Decoding keeps that tab and the version 7.
    const auto decoded = RAWDiagnosticEvent::fromJsonBytes(
        R"({"version":7,"component":"x\ty","stage":"s","outcome":"o","details":{"k":"v"}})");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->version(), 7);
    EXPECT_EQ(decoded->component(), "x\ty");

    using Code = RAWEventDecodingError::Code;
    struct Case {
        const char *json;
        Code code;
        const char *key;
    };
    // The key names the top-level field at fault, so a bad value inside details is reported as
    // "details", not "k". It is empty when the text isn't JSON at all. The number 1.5 is a wrong
    // type because version must be whole.
    const Case cases[] = {
        {"not json", Code::notJSON, ""},
        {R"({"component":"c","stage":"s","outcome":"o","details":{}})", Code::missingKey, "version"},
        {R"({"version":1.5,"component":"c","stage":"s","outcome":"o","details":{}})", Code::wrongType, "version"},
        {R"({"version":1,"component":3,"stage":"s","outcome":"o","details":{}})", Code::wrongType, "component"},
        {R"({"version":1,"component":"c","stage":"s","outcome":"o"})", Code::missingKey, "details"},
        {R"({"version":1,"component":"c","stage":"s","outcome":"o","details":{"k":1}})", Code::wrongType, "details"},
    };
    for (const Case &c : cases) {
        const auto result = RAWDiagnosticEvent::fromJsonBytes(c.json);
        ASSERT_FALSE(result.has_value()) << c.json;
        EXPECT_EQ(result.error().code, c.code) << c.json;
        EXPECT_EQ(result.error().key, c.key) << c.json;
        EXPECT_FALSE(result.error().message().empty());
    }
}

TEST(RAWResourceLimits, DetailsHaveTheEightEntries)
{
    const auto details = RAWResourceLimits::details();
    // Comparing whole maps makes an extra entry fail as well as a missing one. inputByteLimit is
    // 512 * 1024 * 1024 written in bytes, while the LibRaw allocation limit is written in MiB.
    const std::map<std::string, std::string> expected{
        {"inputByteLimit", "536870912"}, {"pixelLimit", "80000000"},
        {"edgeLimit", "12000"},          {"librawAllocationLimitMiB", "512"},
        {"cropEdgeLimit", "2048"},       {"cpuLimitSeconds", "45"},
        {"wallLimitSeconds", "60"},      {"memoryLimitScope", "LibRaw allocation guard, not total process RSS"},
    };
    EXPECT_EQ(details, expected);
    EXPECT_EQ(RAWResourceLimits::diagnosticBytes, 65536);
}
