// Worker standard error as the library reads it: line splitting within the
// byte caps, event decoding and the events passed on.

#include "RAWWorkerDiagnostics.h"
#include "quillmere/rawkit/RAWResourceLimits.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

using namespace quillmere::rawkit;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

std::size_t scalars(const std::string &utf8)
{
    std::size_t n = 0;
    for (const unsigned char c : utf8)
        n += (c & 0xC0) != 0x80;
    return n;
}

void checkEvent(const RAWDiagnosticEvent &e)
{
    check(e.version() == 1);
    check(scalars(e.component()) <= 40 && scalars(e.stage()) <= 80 && scalars(e.outcome()) <= 40);
    check(e.details().size() <= 32);
    for (const auto &[key, value] : e.details()) {
        check(key.size() <= 80);
        check(scalars(value) <= 512);
        for (const unsigned char c : value)
            check(c >= 0x20 && c != 0x7F);
    }
    // Every event the reader hands on can be written and read back.
    const auto again = RAWDiagnosticEvent::fromJsonBytes(e.toJsonBytes());
    check(again.has_value() && *again == e);
}

void checkResult(const RAWWorkerDiagnostics &r, std::size_t size)
{
    check(r.unstructuredBytes >= 0 && static_cast<std::size_t>(r.unstructuredBytes) <= size);
    check(r.unstructuredBytes <= RAWResourceLimits::diagnosticBytes);
    if (size > static_cast<std::size_t>(RAWResourceLimits::diagnosticBytes))
        check(r.overflow);
    if (r.failure) {
        check(r.failure->outcome() == "failed" && r.failure->component() == "worker");
        check(r.lastStage.has_value());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    if (const auto event = detail::decodeWorkerEvent(bytes)) {
        check(event->component() == "worker");
        checkEvent(*event);
    }

    // Fed in chunks of fuzzed sizes, the reader must reach the same result
    // as when it reads the whole stream from a descriptor.
    FuzzedDataProvider sizes(data, std::min<std::size_t>(size, 16));
    RAWWorkerDiagnostics chunked;
    {
        detail::WorkerDiagnosticsParser parser([](const RAWDiagnosticEvent &e) { checkEvent(e); });
        std::size_t at = 0;
        while (at < size) {
            const std::size_t n = std::min(size - at, sizes.ConsumeIntegralInRange<std::size_t>(1, 5000));
            parser.feed(bytes.subspan(at, n));
            at += n;
        }
        chunked = parser.finish();
    }
    checkResult(chunked, size);

    const int fd = ::memfd_create("stderr", MFD_CLOEXEC);
    if (fd >= 0) {
        std::size_t written = 0;
        while (written < size) {
            const ssize_t n = ::write(fd, data + written, size - written);
            if (n <= 0)
                break;
            written += static_cast<std::size_t>(n);
        }
        ::lseek(fd, 0, SEEK_SET);
        const RAWWorkerDiagnostics whole = detail::readWorkerDiagnostics(fd, {});
        check(whole == chunked);
    }
    return 0;
}
