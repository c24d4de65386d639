// Worker standard output as the library reads it: the header line, its
// validation and the exact pixel count, for previews and focus crops.

#include "RAWKitInternal.h"
#include "quillmere/rawkit/RAWResults.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

using namespace quillmere::rawkit;

namespace {

// Aborts instead of using assert, so a broken rule ends the run in builds with NDEBUG as well and
// the fuzzer keeps the input that caused it.
void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Holds for any input: either decoding refuses with the single error invalidOutput, or the result
// passes its own metadata rules and carries exactly three bytes for each pixel. A 2 by 3 picture
// must therefore hold 18 bytes, with none missing or left over.
template <typename Result>
void decodeAndCheck(std::span<const std::uint8_t> bytes)
{
    const auto result = Result::decode(bytes);
    if (!result) {
        check(result.error() == RAWRenderError::invalidOutput());
        return;
    }
    const auto &m = result->metadata();
    check(m.validate().has_value());
    // The cast comes first so that the whole product is worked out in std::size_t and not in a
    // narrower type.
    check(result->rgb().size() == static_cast<std::size_t>(m.width()) * m.height() * 3);
    // Reached for accepted input only, so this says that anything longer than the cap must have
    // been refused.
    check(bytes.size() <= Result::byteCap);
}

// Builds a header with the right decoder name from fuzzed numbers, so the
// field rules are explored without having to guess the name.
std::vector<std::uint8_t> structuredOutput(FuzzedDataProvider &data, bool focus)
{
    // Mixes small values around zero, any int, plausible dimensions and numbers written with six
    // decimals, such as 3.000000, so a field meets both good and bad forms.
    const auto number = [&] {
        switch (data.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return std::to_string(data.ConsumeIntegralInRange<int>(-2, 100));
        case 1: return std::to_string(data.ConsumeIntegral<int>());
        case 2: return std::to_string(data.ConsumeIntegralInRange<int>(1, 12001));
        default: return std::to_string(data.ConsumeFloatingPoint<double>());
        }
    };
    std::string header =
        "{\"version\":" + std::string(focus ? "1" : "2") + ",\"decoder\":\"" + detail::decoderName() + "\"";
    const char *previewKeys[] = {"width", "height", "nativeWidth", "nativeHeight", "orientation", "longEdge"};
    const char *focusKeys[] = {"width", "height", "nativeWidth", "nativeHeight", "cropX", "cropY", "orientation"};
    if (focus) {
        for (const char *key : focusKeys)
            header += std::string(",\"") + key + "\":" + number();
        header += std::string(",\"hasAF\":") + (data.ConsumeBool() ? "true" : "false");
        for (const char *key : {"afX", "afY", "afWidth", "afHeight"})
            header += std::string(",\"") + key + "\":" + std::to_string(data.ConsumeProbability<double>());
    } else {
        for (const char *key : previewKeys)
            header += std::string(",\"") + key + "\":" + number();
    }
    header += "}\n";
    std::vector<std::uint8_t> out(header.begin(), header.end());
    // The provider takes its numbers from the end of the input, so what remains is the front part,
    // which follows the header line as pixel data. It matches the announced size only by chance.
    const std::vector<std::uint8_t> rest = data.ConsumeRemainingBytes<std::uint8_t>();
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    decodeAndCheck<RAWPreviewResult>(bytes);
    decodeAndCheck<RAWFocusResult>(bytes);

    // A focus crop that decodes must survive its cached form unchanged.
    if (const auto focus = RAWFocusResult::decode(bytes)) {
        // Whatever decode accepts, encoded must be able to write, and a second decode must give
        // the same metadata and pixels.
        const auto encoded = focus->encoded();
        check(encoded.has_value());
        const auto again = RAWFocusResult::decode(*encoded);
        check(again.has_value() && again->metadata() == focus->metadata() && again->rgb() == focus->rgb());
    }

    if (size > 0) {
        FuzzedDataProvider provider(data, size);
        const bool focus = provider.ConsumeBool();
        const auto built = structuredOutput(provider, focus);
        if (focus)
            decodeAndCheck<RAWFocusResult>(built);
        else
            decodeAndCheck<RAWPreviewResult>(built);
    }
    return 0;
}
