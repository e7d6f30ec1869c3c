/*
 * Fills a guid field by field from a random uuid and prints it as dashed upper-case hexadecimal.
 */
#include "krel_guid.h"

#include "krel_formatter.h"
#include "krel_uuid.h"

namespace krel {

guid guid::create() {
    const uuid id = uuid::random();
    guid out;
    out.data1 = id.time_low;
    out.data2 = id.time_mid;
    out.data3 = id.time_hi_and_version;
    for (int i = 0; i < 8; ++i)
        out.data4[i] = id.clock_seq_and_node[i];
    return out;
}

// The precision pads each field with zeros, so a data1 of 0x1A prints as 0000001A; data4 is split,
// two bytes before the last dash and six after.
void guid::append_text(string& out, const guid& value) {
    const auto byte = [&value](int i) { return static_cast<unsigned>(value.data4[i]); };
    format(out, "%{.8X}-%{.4X}-%{.4X}-%{.2X}%{.2X}-%{.2X}%{.2X}%{.2X}%{.2X}%{.2X}%{.2X}",
           static_cast<unsigned>(value.data1), static_cast<unsigned>(value.data2),
           static_cast<unsigned>(value.data3), byte(0), byte(1), byte(2), byte(3), byte(4), byte(5), byte(6),
           byte(7));
}

} // namespace krel
