#pragma once

#include "quillmere/rawkit/RAWKitExport.h"

#include <string>

namespace quillmere::rawkit {

// The error of every rendering operation. Each case has one user-facing
// sentence (message()); the five text cases append a precise explanation.
class QUILLMERE_RAWKIT_EXPORT RAWRenderError {
public:
    enum class Code {
        unsupported,
        resourceLimit,
        decodingFailed,
        inputFailed,
        launchFailed,
        unavailable,
        invalidRequest,
        timedOut,
        workerFailed,
        invalidOutput,
        // The caller cancelled the render (its own cancellation test, or a
        // cancelled task); not a failure of the file or the decoder.
        cancelled,
    };

    static RAWRenderError unsupported(std::string detail) { return {Code::unsupported, std::move(detail)}; }
    static RAWRenderError resourceLimit(std::string detail) { return {Code::resourceLimit, std::move(detail)}; }
    static RAWRenderError decodingFailed(std::string detail) { return {Code::decodingFailed, std::move(detail)}; }
    static RAWRenderError inputFailed(std::string detail) { return {Code::inputFailed, std::move(detail)}; }
    static RAWRenderError launchFailed(std::string detail) { return {Code::launchFailed, std::move(detail)}; }
    static RAWRenderError unavailable() { return {Code::unavailable, {}}; }
    static RAWRenderError invalidRequest() { return {Code::invalidRequest, {}}; }
    static RAWRenderError timedOut() { return {Code::timedOut, {}}; }
    static RAWRenderError workerFailed() { return {Code::workerFailed, {}}; }
    static RAWRenderError invalidOutput() { return {Code::invalidOutput, {}}; }
    static RAWRenderError cancelled() { return {Code::cancelled, {}}; }

    Code code() const { return m_code; }
    // The explanation of the five text cases; empty for the others.
    const std::string &detail() const { return m_detail; }
    bool isCancellation() const { return m_code == Code::cancelled; }

    // The one user-facing sentence (never empty).
    std::string message() const;

    // Same case and, for the text cases, the same text.
    friend bool operator==(const RAWRenderError &, const RAWRenderError &) = default;

private:
    RAWRenderError(Code code, std::string detail) : m_code(code), m_detail(std::move(detail)) {}

    Code m_code;
    std::string m_detail;
};

} // namespace quillmere::rawkit
