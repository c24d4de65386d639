/*
 * Words render errors for the user and turns a failed worker run into one of them.
 * workerFailureError() prefers the worker's own failure event and falls back to the exit status
 * when there is none; the text it builds becomes the detail that message() later puts after a
 * fixed sentence.
 */
#include "quillmere/rawkit/RAWRenderError.h"

#include "RAWWorkerDiagnostics.h"

namespace quillmere::rawkit {

// Only the first five codes show the detail; for the others it would be lost, so anything worth
// telling must go into one of those five.
std::string RAWRenderError::message() const
{
    switch (m_code) {
    case Code::unsupported: return "LibRaw could not decode this RAW format or compression mode. " + m_detail;
    case Code::resourceLimit: return "RAW resource limit: " + m_detail;
    case Code::decodingFailed: return "RAW decoding failed: " + m_detail;
    case Code::inputFailed: return "The RAW input could not be read: " + m_detail;
    case Code::launchFailed: return "The RAW decoder could not be started: " + m_detail;
    case Code::unavailable:
        return "The RAW decoder is not included in this edition. Generated previews still work normally.";
    case Code::invalidRequest: return "This RAW file or focus region cannot be rendered safely.";
    case Code::timedOut:
        return "RAW rendering took too long and was stopped. You can keep using the generated preview.";
    case Code::workerFailed:
        return "The RAW decoder stopped unexpectedly. Quillmere is still running; the original is unchanged.";
    case Code::invalidOutput: return "The RAW decoder returned an invalid image.";
    case Code::cancelled: return "RAW rendering was cancelled.";
    }
    return "The RAW decoder returned an invalid image.";
}

namespace detail {

// Meant for a worker that exited with a status other than 0; the renderer deals with cancellation,
// timeouts and signals before it calls this.
RAWRenderError workerFailureError(const RAWWorkerDiagnostics &diagnostics, std::int32_t exitStatus)
{
    if (diagnostics.failure) {
        const RAWDiagnosticEvent &event = *diagnostics.failure;
        const auto &details = event.details();
        // Every detail is optional, so a missing key gives null and its part of the sentence is
        // left out or replaced.
        const auto find = [&](const char *key) -> const std::string * {
            const auto it = details.find(key);
            return it == details.end() ? nullptr : &it->second;
        };
        // Stage "open", message "Unsupported file format" and code "-2" give "open: Unsupported
        // file format. LibRaw code -2."
        std::string text = event.stage() + ": ";
        const std::string *message = find("message");
        text += message ? *message : std::string("No decoder explanation");
        text += ".";
        // Details are text, so the code is compared with "0", which means LibRaw reported no
        // error.
        if (const std::string *code = find("librawCode"); code && *code != "0")
            text += " LibRaw code " + *code + ".";
        const std::string *rawWidth = find("rawWidth");
        const std::string *rawHeight = find("rawHeight");
        if (rawWidth && rawHeight)
            text += " Sensor: " + *rawWidth + " \u00D7 " + *rawHeight + ".";

        // The category alone picks the error code. One that is absent or not listed here ends as
        // decodingFailed, with the full text kept.
        const std::string *category = find("category");
        if (category && (*category == "limit" || *category == "memory"))
            return RAWRenderError::resourceLimit(std::move(text));
        if (category && *category == "unsupported")
            return RAWRenderError::unsupported(std::move(text));
        if (category && *category == "io")
            return RAWRenderError::inputFailed(std::move(text));
        return RAWRenderError::decodingFailed(std::move(text));
    }
    // Reached only without a failure event, when the exit status is the sole clue.
    if (exitStatus == 22)
        return RAWRenderError::resourceLimit("The worker reported a resource failure without detailed "
                                             "diagnostics. See the report for its last stage.");
    return RAWRenderError::workerFailed();
}

} // namespace detail

} // namespace quillmere::rawkit
