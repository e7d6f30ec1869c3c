// The DNS client's value types and wire format: requests, options, the five record types it hands
// back, result codes, the query packet and the answer parser (RFC 1035 with an EDNS(0) OPT record),
// the record decoders, the SRV try order, NAPTR services, lifetimes and the log dumps.
//
// Everything here is a pure function of its arguments plus, for expiries, the monotonic millisecond
// clock (now_ms; tests install krel::fake_clock). Parsing never reads outside the given bytes and
// reports malformed input by its result. Any thread; the SRV order takes the process-wide uniform
// generator's lock for each draw.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_network_address.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace krel::network::dns {

// Milliseconds of the process's monotonic clock (the time base of every expiry).
std::int64_t now_ms() noexcept;

// Result codes of a transaction.
namespace result {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t invalid_name = 1;
inline constexpr std::int32_t logic_error = 2;
inline constexpr std::int32_t invalid_answer = 3;
inline constexpr std::int32_t timeout = 4;
} // namespace result

// Record type codes used by the client.
namespace type {
inline constexpr std::int32_t a = 1;
inline constexpr std::int32_t ns = 2;
inline constexpr std::int32_t cname = 5;
inline constexpr std::int32_t mx = 15;
inline constexpr std::int32_t aaaa = 28;
inline constexpr std::int32_t srv = 33;
inline constexpr std::int32_t naptr = 35;
inline constexpr std::int32_t opt = 41;
} // namespace type

// "A", "NS", ... for the known codes, "!!!" otherwise; static texts.
array_const_ref<char> type_name(std::int32_t type) noexcept;
// "Success", "Invalid Name", "Logic Error", "Invalid Answer", "Timeout", else "!!!".
array_const_ref<char> result_name(std::int32_t result) noexcept;

struct request {
    string name;
    std::uint64_t context = 0;
};

namespace a {
struct record {
    std::int64_t expiry = -1;
    std::uint32_t address = 0; // 127.0.0.1 is 0x7F000001
};
} // namespace a

namespace aaaa {
struct record {
    std::int64_t expiry = -1;
    ipv6_address address = {};
};
} // namespace aaaa

namespace mx {
struct record {
    std::int64_t expiry = -1;
    std::uint16_t preference = 0;
    string exchange;
};
} // namespace mx

namespace naptr {
struct record {
    std::int64_t expiry = -1;
    std::uint16_t order = 0;
    std::uint16_t preference = 0;
    string flags;
    string protocol;
    array<string> services;
    string regexp;
    string replacement;

    // Splits a services text at "+" into the protocol (may be empty; else a letter then letters
    // and digits) and the resolution services (each non-empty, a letter then letters and digits).
    // False leaves the record unchanged.
    bool parse_services(array_const_ref<char> text);
};
} // namespace naptr

namespace srv {
struct record {
    std::int64_t expiry = -1;
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    string target;
    std::uint16_t port = 0;
    array<a::record> a_records;
    array<aaaa::record> aaaa_records;
};
} // namespace srv

// Lifetimes on the monotonic millisecond clock; a negative expiry never expires.
inline bool is_expired(std::int64_t expiry, std::int64_t now) noexcept {
    return expiry >= 0 && expiry < now;
}
// Whole seconds left, rounded up past an exact second: 1 ms left shows 1, 1000 ms shows 2.
inline std::int64_t remaining_seconds(std::int64_t expiry, std::int64_t now) noexcept {
    if (expiry < 0 || expiry < now)
        return 0;
    return (expiry - now) / 1000 + 1;
}

// ---- wire format ----------------------------------------------------------------------------------

using bytes = array<std::uint8_t>;

struct message {
    struct question {
        string name;
        std::int32_t type = 0;
        std::int32_t klass = 0;
    };
    struct resource_record {
        string name;
        std::int32_t type = 0;
        std::int32_t klass = 0;
        std::int32_t ttl = 0;
        std::int32_t data_offset = 0;
        bytes data;
    };

    bytes packet;
    std::int32_t id = 0;
    bool is_query = false;
    std::int32_t opcode = 0;
    bool authoritative = false;
    bool truncated = false;
    bool recursion_desired = false;
    bool recursion_available = false;
    std::int32_t response_code = 0;
    array<question> questions;
    array<resource_record> answers;
    array<resource_record> authorities;
    array<resource_record> additionals;
};

// The payload size offered in the OPT record.
inline constexpr std::uint16_t offered_payload = 1410;
// Received TTLs above this many seconds are cut to it.
inline constexpr std::int32_t max_ttl = 604800;

// Writes the query packet (identifier 0, RD set, one question, the OPT record; the DO bit when
// dnssec_ok). Returns result::success, or result::invalid_name when a label is longer than 63
// bytes, the encoded name is longer than max_name_octets, or the name has an empty label ("", "a..b", ".a") other than one final "." (which is
// dropped: an absolute name asks the same question).
std::int32_t build_query_packet(bytes& out, array_const_ref<char> name, std::int32_t record_type,
                                bool dnssec_ok);

// A parsed answer, or null when the bytes are not a well-formed message. TTLs are cut to max_ttl,
// then raised to min_ttl.
auto_ptr<message> parse_response(array_const_ref<std::uint8_t> bytes, std::uint32_t min_ttl);

// The longest name on the wire (RFC 1035 section 2.3.4): its length bytes and the final zero count.
inline constexpr std::int32_t max_name_octets = 255;

// Appends the name at `position` (compression pointers followed anywhere in the packet, loops
// refused) and moves the position past it. The bytes of the name itself (up to its end or its first
// pointer) must lie before `end` (the end of the record holding it; negative: the packet's end), and
// the whole name, pointers followed, must fit in max_name_octets. On false the output and the
// position are unchanged.
bool read_name(string& out, array_const_ref<std::uint8_t> packet, std::int32_t& position, std::int32_t end = -1);
// Appends one length-prefixed string, which must end before `end` (negative: the packet's end), and
// moves past it.
bool read_character_string(string& out, array_const_ref<std::uint8_t> packet, std::int32_t& position,
                           std::int32_t end = -1);

// Same length and equal bytes after ASCII lower-casing.
bool names_equal(array_const_ref<char> x, array_const_ref<char> y) noexcept;
// Case-insensitive order: bytes compared lower-cased, a prefix first.
int compare_names(array_const_ref<char> x, array_const_ref<char> y) noexcept;

// ---- record decoding --------------------------------------------------------------------------------

// Each decoder yields false for a resource record it rejects, among them one whose fields do not
// fill its data exactly (a name must end inside its own record). `now` sets the expiry (now + ttl s).
// `reject_zero` refuses the unspecified address (answer section and its fall-back).
bool decode(a::record& out, const message::resource_record& rr, std::int64_t now, bool reject_zero);
bool decode(aaaa::record& out, const message::resource_record& rr, std::int64_t now, bool reject_zero);
bool decode(mx::record& out, const message::resource_record& rr, const message& m, std::int64_t now);
bool decode(naptr::record& out, const message::resource_record& rr, const message& m, std::int64_t now);
bool decode(srv::record& out, const message::resource_record& rr, const message& m, std::int64_t now);
// The one domain name a CNAME or NS record holds.
bool decode_name(string& out, const message::resource_record& rr, const message& m);
// The canonical name of a CNAME resource record.
bool decode_cname(string& out, const message::resource_record& rr, const message& m);

// ---- SRV order --------------------------------------------------------------------------------------

// Priority ascending, then a weighted random order inside each priority (weight-0 records last).
void order_srv_records(array<srv::record>& records);
// The weighted reordering of records[first, end) with the given total weight.
void shuffle_srv_priority_group(array<srv::record>& records, std::int32_t first, std::int32_t end,
                                std::uint32_t total_weight);

// ---- log dumps --------------------------------------------------------------------------------------

// "nullptr" for an absent array, else the type's header line and one line per record.
string dump_records(const shared_ptr<array<a::record>>& records, std::int64_t now);
string dump_records(const shared_ptr<array<aaaa::record>>& records, std::int64_t now);
string dump_records(const shared_ptr<array<mx::record>>& records, std::int64_t now);
string dump_records(const shared_ptr<array<naptr::record>>& records, std::int64_t now);
string dump_records(const shared_ptr<array<srv::record>>& records, std::int64_t now);

} // namespace krel::network::dns
