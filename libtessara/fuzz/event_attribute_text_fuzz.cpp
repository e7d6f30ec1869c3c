// libFuzzer target: the texts the event history reads back from stored attributes and rows.
// Properties:
//  - the strict integer reader accepts exactly the texts a plain reference reader accepts (an
//    optional sign, decimal digits, nothing else, within range) with the same value, and the
//    decimal text of an accepted value reads back to it;
//  - a stored time that reads as a number is written as an integer part with none or exactly eight
//    fraction digits, and that text reads back to the same time within the eight digits;
//  - parties built from the input's NUL-separated texts (generic address, transport address pairs)
//    keep a stream's party list sorted, one party per generic address, each found again by
//    findParty, and the plain-text rule leaves no party without a transport address.
// Seeds: the attribute and time tables of the event tests.
#include "shared/EventHistory/Attribute.h"
#include "shared/EventHistory/EventStream.h"

#include "fuzz_support.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace Rurezizer::EventHistory;

bool referenceInteger(std::string_view text, std::int64_t minimum, std::int64_t maximum, std::int64_t& out) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return false;
    for (const char c : digits)
        if (c < '0' || c > '9')
            return false;
    std::string normal = negative ? "-" : "";
    normal += digits;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(normal.data(), normal.data() + normal.size(), value);
    if (error != std::errc() || end != normal.data() + normal.size() || value < minimum || value > maximum)
        return false;
    out = value;
    return true;
}

void checkIntegers(std::string_view text) {
    const krel::string_ref view(text.data(), static_cast<std::int32_t>(text.size()));
    std::int64_t strict = 0;
    std::int64_t reference = 0;
    const bool accepted = parseStrictInteger(strict, view, std::numeric_limits<std::int32_t>::min(),
                                             std::numeric_limits<std::int32_t>::max());
    FUZZ_CHECK(accepted == referenceInteger(text, std::numeric_limits<std::int32_t>::min(),
                                            std::numeric_limits<std::int32_t>::max(), reference));
    FUZZ_CHECK(strictInt32(view) == (accepted ? strict : 0));
    if (!accepted)
        return;
    FUZZ_CHECK(strict == reference);
    const std::string again = std::to_string(strict);
    std::int64_t back = 0;
    FUZZ_CHECK(parseStrictInteger(back, krel::string_ref(again), std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max()));
    FUZZ_CHECK(back == strict);
}

void checkTime(std::string_view text) {
    const double seconds = strictDouble(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())));
    FUZZ_CHECK(std::isfinite(seconds));
    const krel::string written = timeText(seconds);
    const std::string_view out(written.data(), static_cast<std::size_t>(written.size()));
    std::size_t i = out.starts_with("-") ? 1 : 0;
    const std::size_t digitsStart = i;
    while (i < out.size() && out[i] >= '0' && out[i] <= '9')
        ++i;
    FUZZ_CHECK(i > digitsStart);
    if (i < out.size()) {
        FUZZ_CHECK(out[i] == '.' && out.size() - i - 1 == 8);
        for (std::size_t j = i + 1; j < out.size(); ++j)
            FUZZ_CHECK(out[j] >= '0' && out[j] <= '9');
    }
    const double back = strictDouble(written.view());
    const double tolerance = std::max(0.6e-8, std::fabs(seconds) * 1e-15);
    FUZZ_CHECK(std::fabs(back - seconds) <= tolerance);
}

void checkParties(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size() && parts.size() < 64; ++i)
        if (i == text.size() || text[i] == '\0') {
            parts.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    // No storage is current here: the stream is never written.
    EventStream::Pointer stream(new EventStream("gen:fuzz", 0));
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        StreamParty party{krel::string_ref(parts[i + 1])};
        party.genericUri = krel::string(krel::string_ref(parts[i]));
        if (i % 4 == 0)
            stream->addParty(std::move(party));
        else
            stream->updateParty(std::move(party));
    }
    for (std::int32_t i = 0; i < stream->parties.size(); ++i) {
        const StreamParty& party = stream->parties[i];
        if (i > 0)
            FUZZ_CHECK(krel::compare(stream->parties[i - 1].genericUri.view(), party.genericUri.view()) < 0);
        FUZZ_CHECK(stream->findParty(party.genericUri.view()) == i);
        FUZZ_CHECK(!party.displayName.empty() || party.currentTransportUri.empty());
    }
    stream->markRemoved(true);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkIntegers(text);
    checkTime(text);
    checkParties(text);
    return 0;
}
