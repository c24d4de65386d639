/*
 * Tests the runner that starts ExifTool as a child process and turns its JSON into a dictionary of
 * texts. A FakeExifTool script stands in for the program and records its arguments, process number
 * and runs, so the tests can check both the result and what became of the child. The first group
 * covers time-out, cancellation, output limits, exit status, decoding and finding the program. The
 * second calls the text functions directly: conversion of JSON values, length limits, number
 * lookup, error excerpts and writing JSON back.
 */
#include "FakeExifTool.h"

#include "focus/ExifToolService.h"
#include "focus/FocusService.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace quillmere {
namespace {

using testing::FakeExifTool;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

const std::vector<std::string> someTags = {"ImageWidth", "FocusLocation"};

// A run of the fake on a photograph path, with a short time-out so that a
// sleeper does not hold the test for the real fifteen seconds.
std::expected<TagDictionary, ExifToolError> runFake(const FakeExifTool &fake, std::uint64_t timeoutNs = 15'000'000'000,
                                                    const std::function<bool()> &isCancelled = {})
{
    const ExifToolService service(fake.program, timeoutNs);
    return service.readTags("/shoot/DSC 1.ARW", someTags, isCancelled);
}

// Pads one value so that the whole document has the wanted length. The text around it takes 35
// bytes, so length must be at least 35; below that the unsigned subtraction would wrap.
std::string jsonOfLength(std::size_t length)
{
    const std::string head = R"([{"SourceFile":"x","EXIF:Make":")";
    const std::string tail = R"("}])";
    return head + std::string(length - head.size() - tail.size(), 'a') + tail;
}

TEST(ExifToolServiceTest, SharedRunnerKeepsTheFixedLimits)
{
    // The unit is nanoseconds, so this is 15 s, and the output cap below is 4 MiB. Other tests
    // build their own service, so the values of the shared one are checked here.
    EXPECT_EQ(ExifToolService::shared().timeoutNanoseconds(), 15'000'000'000u);
    EXPECT_EQ(ExifToolService::shared().maxOutputBytes(), 4'194'304u);
    // Debian's copy is installed on this machine.
    EXPECT_TRUE(ExifToolService::shared().isAvailable());
}

// The options ask for JSON (-j), group names (-G) and plain numbers (-n); the tags follow, and the
// path comes last. The group names are what puts prefixes such as EXIF: on the keys that come
// back. The quote in the path would upset a shell command line.
TEST(ExifToolServiceTest, PassesTheExactArgumentListWithoutAShell)
{
    TempDir dir;
    const auto fake = FakeExifTool::printing(dir / "bin", R"([{"EXIF:Make":"SONY"}])");
    const ExifToolService service(fake.program);
    // A path with a space and a quote reaches the program as one argument.
    auto tags = service.readTags("/shoot/it's DSC 1.ARW", FocusService::exifToolTagList());
    ASSERT_TRUE(tags) << tags.error().message().toStdString();
    EXPECT_EQ(fake.arguments(),
              "-j\n-G\n-n\n-ImageWidth\n-ImageHeight\n-ExifImageWidth\n-ExifImageHeight\n-Make\n"
              "-Model\n-AFAreaXPosition\n-AFAreaYPosition\n-AFAreaWidth\n-AFAreaHeight\n"
              "-AFPointsInFocus\n-FocusLocation\n-FocusFrameSize\n-FocusPixel\n-AFAreaMode\n"
              "/shoot/it's DSC 1.ARW\n");
    EXPECT_EQ(*tags, (TagDictionary{{"EXIF:Make", "SONY"}}));
}

TEST(ExifToolServiceTest, StopsASleeperAtTheTimeOutAndReapsIt)
{
    TempDir dir;
    const FakeExifTool fake(dir / "bin", "sleep 600");
    auto tags = runFake(fake, 300'000'000);
    ASSERT_FALSE(tags);
    EXPECT_EQ(tags.error(), ExifToolError::timedOut());
    EXPECT_EQ(tags.error().message().toStdString(), "ExifTool took too long and was stopped.");
    // Reaped: no process by that number is left, not even a zombie.
    const pid_t pid = fake.pid();
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // Signal 0 delivers nothing and only asks whether the process exists; a zombie would still
    // count. waitpid fails because there is no such child left to collect.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

// The time-out stays at 15 s, so a runner that did not ask isCancelled while waiting would report
// timedOut instead. The flag is atomic because another thread sets it.
TEST(ExifToolServiceTest, CancellationKillsTheChildAndIsNotATimeOut)
{
    TempDir dir;
    const FakeExifTool fake(dir / "bin", "sleep 600");
    std::atomic<bool> cancelled = false;
    std::thread canceller([&] {
        // Cancels once the child has started.
        while (!fs::exists(dir / "bin" / "pid.log"))
            std::this_thread::yield();
        cancelled = true;
    });
    auto tags = runFake(fake, 15'000'000'000, [&] { return cancelled.load(); });
    // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
    // that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(tags);
    EXPECT_EQ(tags.error(), ExifToolError::cancelled());
    EXPECT_EQ(::kill(fake.pid(), 0), -1);
}

TEST(ExifToolServiceTest, CancelledBeforeTheStartRunsNothing)
{
    TempDir dir;
    const auto fake = FakeExifTool::printing(dir / "bin", "[{}]");
    // Cancelled from the first question on; the run count of 0 shows that the check comes before
    // the start of the child.
    auto tags = runFake(fake, 15'000'000'000, [] { return true; });
    EXPECT_EQ(tags.error(), ExifToolError::cancelled());
    EXPECT_EQ(fake.runs(), 0);
}

TEST(ExifToolServiceTest, AcceptsOutputOfExactlyTheCapAndRefusesOneByteMore)
{
    TempDir dir;
    const std::string exact = jsonOfLength(4'194'304);
    ASSERT_EQ(exact.size(), 4'194'304u);
    const auto fits = FakeExifTool::printing(dir / "fits", exact);
    auto tags = runFake(fits);
    ASSERT_TRUE(tags) << tags.error().message().toStdString();
    EXPECT_EQ(tags->at("EXIF:Make").size(), 65'536u); // cut to the value limit

    // The added line break leaves the JSON valid, so only the length, 4,194,305 bytes, can be the
    // reason for the refusal.
    const auto over = FakeExifTool::printing(dir / "over", exact + "\n");
    tags = runFake(over);
    ASSERT_FALSE(tags);
    EXPECT_EQ(tags.error(), ExifToolError::outputLimitExceeded());
    EXPECT_EQ(tags.error().message().toStdString(),
              "ExifTool returned more metadata than Quillmere can safely process.");
}

TEST(ExifToolServiceTest, OutputOverTheCapWinsOverTheExitStatus)
{
    TempDir dir;
    writeFile(dir / "big", std::string(4'194'305, 'x'));
    // This child both writes one byte too many and exits with 3. The size is reported because a
    // status with cut output would hide why the run failed.
    const FakeExifTool fake(dir / "bin", "sh -c " + testing::shellQuoted("cat " + (dir / "big").string() + "; exit 3"));
    EXPECT_EQ(runFake(fake).error(), ExifToolError::outputLimitExceeded());
}

TEST(ExifToolServiceTest, StandardErrorOverTheCapIsRefusedToo)
{
    TempDir dir;
    writeFile(dir / "big", std::string(4'194'305, 'x'));
    // cat writes to standard error alone, so the refusal can only come from counting that stream.
    const FakeExifTool fake(dir / "bin", "sh -c " + testing::shellQuoted("cat " + (dir / "big").string() + " >&2"));
    EXPECT_EQ(runFake(fake).error(), ExifToolError::outputLimitExceeded());
}

TEST(ExifToolServiceTest, AnEndlessWriterIsStoppedAtTheCapNotAtTheTimeOut)
{
    TempDir dir;
    // yes never ends by itself, so the runner has to stop reading at the cap and kill the child,
    // not collect everything first and measure it afterwards.
    const FakeExifTool fake(dir / "bin", "yes");
    // The time-out is the real one: the run ends long before it.
    EXPECT_EQ(runFake(fake).error(), ExifToolError::outputLimitExceeded());
    EXPECT_EQ(::kill(fake.pid(), 0), -1);
}

// Standard error is taken over with its line break; when it is empty, a text made from the status
// takes its place. Death by a signal is shown in the same form, so SIGTERM reads like an exit with
// 15.
TEST(ExifToolServiceTest, NonZeroExitCarriesTheStatusAndStandardError)
{
    struct Case {
        std::string tail;
        std::string message;
    };
    const std::vector<Case> cases = {
        // Empty standard error: the status stands twice.
        {"sh -c 'exit 1'", "exiftool exited 1: exit 1"},
        {"sh -c 'echo \"File not found\" >&2; exit 1'", "exiftool exited 1: File not found\n"},
        // A child killed by a signal from elsewhere reports the signal's number.
        {"sh -c 'kill -TERM $$'", "exiftool exited 15: exit 15"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const FakeExifTool fake(dir / "bin", c.tail);
        auto tags = runFake(fake);
        ASSERT_FALSE(tags) << c.tail;
        EXPECT_EQ(tags.error().code, ExifToolError::Code::nonZeroExit) << c.tail;
        EXPECT_EQ(tags.error().message().toStdString(), c.message) << c.tail;
    }
}

// The message quotes the output itself, or says "invalid JSON" when there was none. Valid JSON is
// refused too if its shape is wrong: a bare object, an empty array, or an array with a number
// among its objects.
TEST(ExifToolServiceTest, RefusesOutputThatIsNotANonEmptyArrayOfObjects)
{
    struct Case {
        std::string output;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"[]", "Could not decode exiftool JSON: []"},
        {R"({"EXIF:Make":"SONY"})", R"(Could not decode exiftool JSON: {"EXIF:Make":"SONY"})"},
        {R"([{"a":1},2])", R"(Could not decode exiftool JSON: [{"a":1},2])"},
        {"[{\"a\":", "Could not decode exiftool JSON: [{\"a\":"},
        {"", "Could not decode exiftool JSON: invalid JSON"},
        // Nested deeper than the parser allows: refused, not walked.
        {"[{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}]",
         "Could not decode exiftool JSON: [{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}]"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const auto fake = FakeExifTool::printing(dir / "bin", c.output);
        auto tags = runFake(fake);
        ASSERT_FALSE(tags) << c.output;
        EXPECT_EQ(tags.error().code, ExifToolError::Code::decodeFailed) << c.output;
        EXPECT_EQ(tags.error().message().toStdString(), c.message) << c.output;
    }
}

TEST(ExifToolServiceTest, AProgramThatCannotBeStartedIsALaunchFailure)
{
    TempDir dir;
    writeFile(dir / "exiftool", "#!/bin/sh\nexit 0\n");
    ::chmod((dir / "exiftool").c_str(), 0644);
    const ExifToolService notExecutable(dir / "exiftool");
    auto tags = notExecutable.readTags("/x.arw", someTags);
    ASSERT_FALSE(tags);
    EXPECT_EQ(tags.error().message().toStdString(), "Could not launch exiftool: Permission denied");

    // A path that was given but does not exist fails at the launch with the system's text;
    // binaryNotFound is kept for a service built without a program, as in the next test.
    const ExifToolService missing(dir / "gone");
    EXPECT_EQ(missing.readTags("/x.arw", someTags).error().message().toStdString(),
              "Could not launch exiftool: No such file or directory");
}

TEST(ExifToolServiceTest, WithoutAProgramNothingIsStarted)
{
    const ExifToolService none(std::nullopt);
    EXPECT_FALSE(none.isAvailable());
    auto tags = none.readTags("/x.arw", someTags);
    EXPECT_EQ(tags.error(), ExifToolError::binaryNotFound());
    EXPECT_EQ(tags.error().message().toStdString(),
              "ExifTool was not found. Install via `sudo apt install libimage-exiftool-perl` or include it in the app "
              "bundle.");
}

// The bundled path is tried first, then the places in order, passing over those that do not exist.
// The homebrew file is never created, so the full list gives local, the list from its third entry
// gives usr, and its first entry alone gives nothing.
TEST(ExifToolServiceTest, TheBundledCopyComesFirstThenTheUsualPlacesInOrder)
{
    TempDir dir;
    writeFile(dir / "bundle" / "exiftool", "");
    writeFile(dir / "local" / "exiftool", "");
    writeFile(dir / "usr" / "exiftool", "");
    const std::vector<fs::path> places = {dir / "homebrew" / "exiftool", dir / "local" / "exiftool",
                                          dir / "usr" / "exiftool"};
    EXPECT_EQ(ExifToolService::locateBinary(dir / "bundle" / "exiftool", places), dir / "bundle" / "exiftool");
    EXPECT_EQ(ExifToolService::locateBinary(dir / "none" / "exiftool", places), dir / "local" / "exiftool");
    EXPECT_EQ(ExifToolService::locateBinary(dir / "none" / "exiftool", std::span(places).subspan(2)),
              dir / "usr" / "exiftool");
    EXPECT_EQ(ExifToolService::locateBinary(dir / "none" / "exiftool", std::span(places).first(1)), std::nullopt);
    EXPECT_EQ(ExifToolService::usualPlaces().back(), fs::path("/usr/bin/exiftool"));
}

// --- the tag texts ---

TEST(ExifTagTextTest, ValuesBecomeTexts)
{
    // Lists are flattened into one text with spaces, nested ones included, so [1, "a", [2, 3]]
    // becomes "1 a 2 3". An object stays JSON, with its keys sorted and its slashes escaped.
    const auto object = nlohmann::json::parse(R"({
        "EXIF:ExifImageWidth": 6000,
        "Composite:Ratio": 3.5,
        "MakerNotes:Flag": true,
        "MakerNotes:Off": false,
        "MakerNotes:List": [1, "a", [2, 3]],
        "MakerNotes:Empty": [],
        "MakerNotes:Object": {"b": "x/y", "a": 1},
        "MakerNotes:Text": "6000 4000 3000 2000",
        "MakerNotes:Negative": -12
    })");
    const TagDictionary tags = exifToolTagDictionary(object);
    EXPECT_EQ(tags.at("EXIF:ExifImageWidth"), "6000");
    // Compared as a number, so the test does not fix how a fraction is written out.
    EXPECT_EQ(parseWholeDouble(tags.at("Composite:Ratio")), 3.5);
    EXPECT_EQ(tags.at("MakerNotes:Flag"), "1");
    EXPECT_EQ(tags.at("MakerNotes:Off"), "0");
    EXPECT_EQ(tags.at("MakerNotes:List"), "1 a 2 3");
    EXPECT_EQ(tags.at("MakerNotes:Empty"), "");
    EXPECT_EQ(tags.at("MakerNotes:Object"), R"({"a":1,"b":"x\/y"})");
    EXPECT_EQ(tags.at("MakerNotes:Text"), "6000 4000 3000 2000");
    EXPECT_EQ(tags.at("MakerNotes:Negative"), "-12");
}

TEST(ExifTagTextTest, ArraysDeeperThanThirtyTwoLevelsGiveEmptyTexts)
{
    // The value itself is depth 0; the number sits at depth 33 or 32.
    const auto deep = nlohmann::json::parse(std::string(33, '[') + "7" + std::string(33, ']'));
    // One level too many empties the whole text; the second argument is the depth at which
    // counting starts.
    EXPECT_EQ(exifValueString(deep, 0), "");
    const auto shallower = nlohmann::json::parse(std::string(32, '[') + "7" + std::string(32, ']'));
    EXPECT_EQ(exifValueString(shallower, 0), "7");
}

TEST(ExifTagTextTest, LongValuesAreCutToTheirFirstCharacters)
{
    const std::string ascii(70'000, 'a');
    EXPECT_EQ(capExifValue(ascii), std::string(65'536, 'a'));
    // Characters, not bytes: "é" is two bytes, and an e with a combining
    // acute accent is one character of three bytes.
    std::string twoByte;
    for (int i = 0; i < 70'000; ++i)
        twoByte += "\xC3\xA9";
    // 70,000 characters are 140,000 bytes, cut here to 131,072; a limit counted in bytes would
    // keep only half of that.
    EXPECT_EQ(capExifValue(twoByte).size(), 2u * 65'536u);
    std::string combined;
    for (int i = 0; i < 66'000; ++i)
        combined += "e\xCC\x81";
    // Counting code points would give a shorter result, since each e and its accent are two of
    // them.
    EXPECT_EQ(capExifValue(combined).size(), 3u * 65'536u);
    EXPECT_EQ(capExifValue(std::string(65'536, 'b')), std::string(65'536, 'b'));
}

TEST(ExifTagTextTest, FirstNumberPassesOverValuesThatAreNotWholeFiniteNumbers)
{
    // A number must fill the whole text: a leading space, trailing letters and an empty value are
    // passed over, and so are inf and nan because they are not finite. Hexadecimal and exponent
    // forms do count, as 16 and -1000.
    const TagDictionary tags = {{"a", " 12"}, {"b", "3.5"},  {"c", "12px"}, {"d", "inf"},
                                {"e", "nan"}, {"f", "0x10"}, {"g", ""},     {"h", "-1e3"}};
    const std::array<std::string_view, 2> spaceThenNumber = {"a", "b"};
    EXPECT_EQ(firstExifNumber(tags, spaceThenNumber), 3.5);
    for (std::string_view skipped : {"c", "d", "e", "g", "missing"}) {
        const std::array<std::string_view, 2> keys = {skipped, "b"};
        EXPECT_EQ(firstExifNumber(tags, keys), 3.5) << skipped;
    }
    const std::array<std::string_view, 1> hex = {"f"};
    EXPECT_EQ(firstExifNumber(tags, hex), 16.0);
    const std::array<std::string_view, 1> exponent = {"h"};
    EXPECT_EQ(firstExifNumber(tags, exponent), -1000.0);
    // The same empty value that the number lookup skips is accepted by the string lookup, so the
    // key order matters more for texts.
    const std::array<std::string_view, 2> emptyFirst = {"g", "b"};
    EXPECT_EQ(firstExifString(tags, emptyFirst), ""); // an empty value is present
}

// The excerpt is cut at 4096 bytes, and only a longer text gets the ellipsis. The bytes must be
// valid UTF-8 after the cut: with 4095 letters before a two-byte character, half of it remains at
// the end, and the fallback replaces the whole text.
TEST(ExifTagTextTest, FailureExcerptsAreStrictUTF8AndMarkWhatWasCut)
{
    const QString fallback = QStringLiteral("exit 2");
    EXPECT_EQ(exitFailureMessage("bad file\n", fallback), QStringLiteral("bad file\n"));
    EXPECT_EQ(exitFailureMessage("", fallback), fallback);
    EXPECT_EQ(exitFailureMessage(std::string(5000, 'e'), fallback), QString(4096, QLatin1Char('e')) + QChar(0x2026));
    EXPECT_EQ(exitFailureMessage(std::string(4096, 'e'), fallback), QString(4096, QLatin1Char('e')));
    // The 4096th byte falls inside a two-byte character.
    EXPECT_EQ(exitFailureMessage(std::string(4095, 'e') + "\xC3\xA9" + "tail", fallback), fallback);
    EXPECT_EQ(exitFailureMessage("\xFF\xFE", fallback), fallback);
}

// Sorted keys make the text the same whatever order the tags came in. The escaped slash is read
// back as a plain one, which the round trip below depends on.
TEST(ExifTagTextTest, RawJSONHasSortedKeysAndEscapedSlashes)
{
    const TagDictionary tags = {{"SourceFile", "/shoot/a.arw"}, {"EXIF:Make", "SONY"}, {"Composite:X", "1"}};
    EXPECT_EQ(tagDictionaryJSON(tags), R"({"Composite:X":"1","EXIF:Make":"SONY","SourceFile":"\/shoot\/a.arw"})");
    // And it reads back as the same dictionary.
    auto document = parseJSON(*tagDictionaryJSON(tags));
    ASSERT_TRUE(document);
    EXPECT_EQ(exifToolTagDictionary(*document), tags);
}

} // namespace
} // namespace quillmere
