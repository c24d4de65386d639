/*
 * Pins the wording of RAWRenderError and the way detail::workerFailureError() turns a worker's
 * diagnostics and exit status into one of those errors. A failure event comes first: its category
 * picks the kind of error and its details supply the text. Without an event only the exit status
 * is left to go by. The sentences are compared in full, so a change of wording in the library has
 * to be made here as well.
 */
#include "RAWWorkerDiagnostics.h"
#include "quillmere/rawkit/RAWRenderError.h"

#include <gtest/gtest.h>

using namespace quillmere::rawkit;

TEST(RAWRenderError, DescriptionsAreTheFixedSentences)
{
    // The factories given "X" show where the detail lands: after the sentence for unsupported,
    // after a colon for the others. Those without an argument have a fixed text.
    const std::pair<RAWRenderError, std::string> cases[] = {
        {RAWRenderError::unsupported("X"), "LibRaw could not decode this RAW format or compression mode. X"},
        {RAWRenderError::resourceLimit("X"), "RAW resource limit: X"},
        {RAWRenderError::decodingFailed("X"), "RAW decoding failed: X"},
        {RAWRenderError::inputFailed("X"), "The RAW input could not be read: X"},
        {RAWRenderError::launchFailed("X"), "The RAW decoder could not be started: X"},
        {RAWRenderError::unavailable(),
         "The RAW decoder is not included in this edition. Generated previews still work normally."},
        {RAWRenderError::invalidRequest(), "This RAW file or focus region cannot be rendered safely."},
        {RAWRenderError::timedOut(),
         "RAW rendering took too long and was stopped. You can keep using the generated preview."},
        {RAWRenderError::workerFailed(),
         "The RAW decoder stopped unexpectedly. Quillmere is still running; the original is unchanged."},
        {RAWRenderError::invalidOutput(), "The RAW decoder returned an invalid image."},
    };
    for (const auto &[error, text] : cases)
        EXPECT_EQ(error.message(), text);
    // Cancellation is recognised by isCancellation(), so its text only has to be non-empty and may
    // change freely.
    EXPECT_FALSE(RAWRenderError::cancelled().message().empty());
    EXPECT_TRUE(RAWRenderError::cancelled().isCancellation());
}

TEST(RAWRenderError, EqualityComparesCaseAndText)
{
    EXPECT_EQ(RAWRenderError::resourceLimit("a"), RAWRenderError::resourceLimit("a"));
    // The same kind with another detail differs, and so does another kind with the same detail.
    // Later tests rely on this when they compare whole errors.
    EXPECT_NE(RAWRenderError::resourceLimit("a"), RAWRenderError::resourceLimit("b"));
    EXPECT_NE(RAWRenderError::resourceLimit("a"), RAWRenderError::decodingFailed("a"));
    EXPECT_EQ(RAWRenderError::timedOut(), RAWRenderError::timedOut());
}

namespace {

// Wraps the details in a failed "Unpack RAW" event. The stage opens the expected explanations, so
// renaming it here means changing those texts too.
RAWWorkerDiagnostics withFailure(RAWDiagnosticEvent::Details details)
{
    RAWWorkerDiagnostics d;
    d.failure = RAWDiagnosticEvent("worker", "Unpack RAW", "failed", details);
    d.lastStage = "Unpack RAW";
    return d;
}

} // namespace

TEST(WorkerFailureError, BuildsTheExplanationFromTheFailureEvent)
{
    // The order is stage, message, LibRaw code, sensor size. The category is in the details but
    // never in the text, as it only selects the kind of error.
    const std::string text = "Unpack RAW: Corrupt data. LibRaw code -100008. Sensor: 6048 \u00D7 4024.";
    RAWDiagnosticEvent::Details details{{"message", "Corrupt data"},
                                        {"librawCode", "-100008"},
                                        {"rawWidth", "6048"},
                                        {"rawHeight", "4024"},
                                        {"category", "corrupt"}};
    const RAWRenderError corrupt = detail::workerFailureError(withFailure(details), 20);
    EXPECT_EQ(corrupt, RAWRenderError::decodingFailed(text));
    EXPECT_EQ(corrupt.message(), "RAW decoding failed: " + text);

    const std::pair<std::string, RAWRenderError> byCategory[] = {
        {"memory", RAWRenderError::resourceLimit(text)},   {"limit", RAWRenderError::resourceLimit(text)},
        {"io", RAWRenderError::inputFailed(text)},         {"unsupported", RAWRenderError::unsupported(text)},
        {"decoder", RAWRenderError::decodingFailed(text)},
    };
    for (const auto &[category, expected] : byCategory) {
        // Only the category is replaced; message, code and size stay, so the same text must come
        // back under each kind.
        details["category"] = category;
        // The category decides, even with the resource status 22.
        EXPECT_EQ(detail::workerFailureError(withFailure(details), 22), expected) << category;
    }
    details.erase("category");
    // With no category, a failure event still counts as a decoding failure when the status is 20.
    EXPECT_EQ(detail::workerFailureError(withFailure(details), 20), RAWRenderError::decodingFailed(text));
}

TEST(WorkerFailureError, OptionalPartsOfTheExplanation)
{
    struct Case {
        RAWDiagnosticEvent::Details details;
        std::string text;
    };
    // A part is left out when it says nothing: a LibRaw code of 0, or a width without a height. A
    // missing message is replaced by a fixed phrase, so the sentence after the stage is never
    // empty.
    const Case cases[] = {
        {{{"message", "M"}, {"librawCode", "0"}}, "Unpack RAW: M."},
        {{{"message", "M"}}, "Unpack RAW: M."},
        {{{"message", "M"}, {"rawWidth", "10"}}, "Unpack RAW: M."},
        {{{"librawCode", "-2"}, {"rawWidth", "1"}, {"rawHeight", "2"}},
         "Unpack RAW: No decoder explanation. LibRaw code -2. Sensor: 1 \u00D7 2."},
        {{{"message", "Ends with a stop."}}, "Unpack RAW: Ends with a stop.."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(detail::workerFailureError(withFailure(c.details), 20), RAWRenderError::decodingFailed(c.text));
}

TEST(WorkerFailureError, WithoutAFailureEventTheStatusDecides)
{
    const RAWWorkerDiagnostics none;
    EXPECT_EQ(detail::workerFailureError(none, 22),
              RAWRenderError::resourceLimit("The worker reported a resource failure without detailed diagnostics. "
                                            "See the report for its last stage."));
    // Among the statuses tried here only 22 has a meaning of its own without an event; these give
    // the general worker failure.
    for (const int status : {1, 20, 23, 24})
        EXPECT_EQ(detail::workerFailureError(none, status), RAWRenderError::workerFailed()) << status;
}
