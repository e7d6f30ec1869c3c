// libFuzzer target: the time text readers.
//
// Input: a selector byte (fuzz_seed_support.h), then the text. Every reader gives fields in their
// ranges when it accepts a text; an HTTP date or ISO 8601 time that is read, written and read again
// gives the same fields.
#include "fuzz_seed_support.h"
#include "fuzz_support.h"
#include "krel_time_format.h"

namespace {

bool in_range(const krel::time::parts& p) {
    return p.month >= 1 && p.month <= 12 && p.day >= 1 && p.day <= 31 && p.hour <= 23 && p.minute <= 59 &&
           p.second <= 60 && p.millisecond <= 999;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return -1;
    const krel::array_const_ref<char> text = fuzz::chars(data + 1, size - 1);
    krel::time::parts first;
    int zone = 0;
    switch (data[0] % fuzz_seed::time_selectors) {
    case fuzz_seed::time_rfc1123:
        if (krel::time::parse_rfc1123(text, first, zone)) {
            FUZZ_CHECK(in_range(first));
            const krel::string written = krel::time::format_rfc1123(first);
            krel::time::parts second;
            int second_zone = -1;
            FUZZ_CHECK(krel::time::parse_rfc1123(written.view(), second, second_zone));
            FUZZ_CHECK(second == first && second_zone == 0);
        }
        break;
    case fuzz_seed::time_iso8601:
        if (krel::time::parse_iso8601(text, first, zone)) {
            FUZZ_CHECK(in_range(first));
            const krel::string written = krel::time::format_iso8601(first);
            krel::time::parts second;
            int second_zone = -1;
            FUZZ_CHECK(krel::time::parse_iso8601(written.view(), second, second_zone));
            FUZZ_CHECK(second == first);
        }
        break;
    case fuzz_seed::time_date:
        if (krel::time::parse_date(text, first))
            FUZZ_CHECK(in_range(first));
        break;
    case fuzz_seed::time_compact_date:
        if (krel::time::parse_compact_date(text, first))
            FUZZ_CHECK(in_range(first));
        break;
    case fuzz_seed::time_basic_date_time:
        if (krel::time::parse_basic_date_time(text, first))
            FUZZ_CHECK(in_range(first));
        break;
    }
    return 0;
}
