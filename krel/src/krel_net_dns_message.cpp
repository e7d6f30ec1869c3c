// DNS wire format, record decoding, SRV order, NAPTR services and log dumps.
#include "krel_net_dns.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "krel_formatter.h"
#include "krel_random_fortuna.h"
#include "krel_time.h"

namespace krel::network::dns {

// Converts between DNS packets and the structures used for queries, answers and logs.
// build_query_packet writes a question. parse_response copies an answer and walks its sections
// with one cursor, so each section must be read completely before the next. Each resource record
// keeps both a copy of its data and its offset in the packet, because a decoder may have to follow
// a compressed name outside the record. The decoders write their output only once the whole record
// has been checked, and turn TTLs into expiry times in milliseconds on the clock of the `now` they
// are given. The SRV functions then put decoded records in the order of use, and the dump
// functions print them with the time they have left.
std::int64_t now_ms() noexcept {
    return time::counter_elapsed_ms(time::process_start_counter(), time::performance_counter());
}

// An unlisted type gives "!!!" instead of failing, so any number from the wire can be passed.
array_const_ref<char> type_name(std::int32_t t) noexcept {
    switch (t) {
    case 1: return "A";
    case 2: return "NS";
    case 5: return "CNAME";
    case 6: return "SOA";
    case 11: return "WKS";
    case 12: return "PTR";
    case 13: return "HINFO";
    case 14: return "MINFO";
    case 15: return "MX";
    case 16: return "TXT";
    case 28: return "AAAA";
    case 33: return "SRV";
    case 35: return "NAPTR";
    case 41: return "OPT";
    case 45: return "DNSKEY";
    case 46: return "RRSIG";
    case 252: return "AXFR";
    case 253: return "MAILB";
    case 255: return "ALL";
    default: return "!!!";
    }
}

array_const_ref<char> result_name(std::int32_t r) noexcept {
    switch (r) {
    case result::success: return "Success";
    case result::invalid_name: return "Invalid Name";
    case result::logic_error: return "Logic Error";
    case result::invalid_answer: return "Invalid Answer";
    case result::timeout: return "Timeout";
    default: return "!!!";
    }
}

namespace {

// Folds ASCII letters only and ignores the locale; other bytes, including those above 127, pass
// unchanged, which is how DNS names compare.
char lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_alpha(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_alnum(char c) noexcept {
    return is_alpha(c) || (c >= '0' && c <= '9');
}
bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Network byte order, high byte first; bits above the low 16 are dropped by the casts.
void put16(bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Makes no bounds check: the caller must have made sure that two bytes (four for get32) can be
// read at p.
std::uint32_t get16(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 8) | p[1];
}
std::uint32_t get32(const std::uint8_t* p) noexcept {
    return (get16(p) << 16) | get16(p + 2);
}

// Goes in before each label, so the first one gets no dot in front and the root name comes out as
// an empty string.
void append_label_separator(string& out) {
    if (!out.empty())
        out.push_back('.');
}

} // namespace

// A trailing dot counts: "example.com." and "example.com" have different lengths and are not equal
// here.
bool names_equal(array_const_ref<char> x, array_const_ref<char> y) noexcept {
    if (x.size() != y.size())
        return false;
    for (std::int32_t i = x.size(); i-- > 0;)
        if (lower(x[i]) != lower(y[i]))
            return false;
    return true;
}

// Returns 0 exactly when names_equal returns true. The order runs byte by byte from the left, not
// label by label from the right, and a name that is a prefix of another sorts first.
int compare_names(array_const_ref<char> x, array_const_ref<char> y) noexcept {
    const std::int32_t n = std::min(x.size(), y.size());
    for (std::int32_t i = 0; i < n; ++i) {
        // Compared as unsigned, so bytes above 127 sort after ASCII whether or not plain char is
        // signed.
        const auto a = static_cast<unsigned char>(lower(x[i]));
        const auto b = static_cast<unsigned char>(lower(y[i]));
        if (a != b)
            return a < b ? -1 : 1;
    }
    return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
}

// ---- query packet

std::int32_t build_query_packet(bytes& out, array_const_ref<char> name, std::int32_t record_type, bool dnssec_ok) {
    // A failure can leave a partial packet in `out`, so its content counts only when the result is
    // success.
    out.clear();
    // The identifier stays zero in this function. 0x01 sets "recursion desired"; the counts
    // announce one question and one additional record, the OPT written at the end, and must change
    // together with what is appended below.
    static constexpr std::uint8_t header[12] = {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1};
    out.append(array_const_ref<std::uint8_t>(header, 12));
    // An absolute name ("example.com.") asks the same question as the relative one; any other
    // empty label would put a zero byte inside the name and change the question.
    if (!name.empty() && name.back() == '.')
        name = name.sub(0, name.size() - 1);
    // Both "" and "." end here, so the root itself cannot be asked for. Only one trailing dot is
    // removed: "a.." becomes "a." and fails in the loop on its empty last label.
    if (name.empty())
        return result::invalid_name;
    std::int32_t start = 0;
    for (;;) {
        // Each pass writes one label behind its length: "example.com" becomes 7 "example" 3 "com",
        // and the zero byte after the loop closes the name.
        std::int32_t end = start;
        while (end < name.size() && name[end] != '.')
            ++end;
        const std::int32_t length = end - start;
        // 63 is the largest length that leaves the top two bits of the length byte clear; with
        // both set, a reader would take it for a compression pointer.
        if (length > 63 || length == 0)
            return result::invalid_name;
        out.push_back(static_cast<std::uint8_t>(length));
        out.append(array_const_ref<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name.data() + start), length));
        if (end >= name.size())
            break;
        start = end + 1;
    }
    out.push_back(0);
    // Must come before the type is appended: at this point everything after the 12 header bytes is
    // the name, with its length bytes and final zero.
    if (out.size() - 12 > max_name_octets)
        return result::invalid_name;
    put16(out, static_cast<std::uint32_t>(record_type));
    // Class 1 is IN, the Internet class.
    put16(out, 1);
    out.push_back(0);           // OPT owner: the root
    put16(out, type::opt);      // TYPE
    put16(out, offered_payload); // CLASS: UDP payload size
    put16(out, 0);              // extended RCODE, version
    // The top bit of the OPT flags is DO, which asks the server to include DNSSEC records.
    put16(out, dnssec_ok ? 0x8000 : 0);
    put16(out, 0); // RDLENGTH
    return result::success;
}

// ---- names and strings

bool read_name(string& out, array_const_ref<std::uint8_t> packet, std::int32_t& position, std::int32_t end) {
    // Appends the name in dotted form to `out` and moves `position` past it; on failure both stay
    // as they were, which is why the labels are gathered in a local string. A negative `end`, or
    // one beyond the packet, means the end of the packet.
    const std::int32_t length = packet.size();
    if (end < 0 || end > length)
        end = length;
    std::int32_t p = position;
    // The name's own bytes must lie before `end` (inside its record); a compression pointer may lead
    // anywhere in the packet.
    std::int32_t limit = end;
    // Where the caller goes on reading: after the final zero, or after the first pointer if there
    // is one. Negative until that is known.
    std::int32_t resume = -1;
    std::int32_t wire_length = 1; // the final zero byte
    std::int32_t hops = 0;
    string name;
    for (;;) {
        if (p < 0 || p >= limit)
            return false;
        const std::uint8_t b = packet[p];
        if (b == 0) {
            if (resume < 0)
                resume = p + 1;
            break;
        }
        if (b <= 63) {
            // The label must fit in what follows its length byte. With limit 20 and p 15 four
            // bytes remain, so a length of 4 passes and 5 fails. A label that ends right at the
            // limit fails on the next pass, because the final zero is still due.
            if (b > limit - p - 1)
                return false;
            // RFC 1035 section 2.3.4: 255 octets at most, length bytes and the final zero included.
            wire_length += 1 + b;
            if (wire_length > max_name_octets)
                return false;
            append_label_separator(name);
            name.append(array_const_ref<char>(reinterpret_cast<const char*>(packet.data() + p + 1), b));
            p += 1 + b;
            continue;
        }
        // Lengths 64 to 191 are neither a label nor a pointer, and a pointer needs its second byte
        // inside the limit.
        if (b < 192 || p + 1 >= limit)
            return false;
        // A name of at most 255 octets needs no more than 127 pointers; more can only be a loop.
        if (++hops > 127)
            return false;
        // Only the first pointer sets this; later ones are read elsewhere in the packet and say
        // nothing about where this record continues.
        if (resume < 0)
            resume = p + 2;
        // The low 14 bits are an offset from the start of the packet: C0 0C gives 12, the first
        // byte after the header, where the first question's name starts.
        p = ((b & 0x3F) << 8) | packet[p + 1];
        limit = length;
    }
    out.append(name.view());
    position = resume;
    return true;
}

// One length byte followed by that many bytes, without compression. A zero length is a valid empty
// string. As in read_name, `out` is appended to and nothing changes on failure.
bool read_character_string(string& out, array_const_ref<std::uint8_t> packet, std::int32_t& position,
                           std::int32_t end) {
    if (end < 0 || end > packet.size())
        end = packet.size();
    const std::int32_t p = position;
    if (p < 0 || p >= end)
        return false;
    const std::int32_t n = packet[p];
    if (n > end - p - 1)
        return false;
    out.append(array_const_ref<char>(reinterpret_cast<const char*>(packet.data() + p + 1), n));
    position = p + 1 + n;
    return true;
}

// ---- answers

namespace {

// Leaves `p` just after the last record for the next section. A count larger than the data can
// hold ends in false as soon as the bytes run out.
bool read_records(array<message::resource_record>& section, std::uint32_t count, const bytes& packet,
                  std::int32_t& p, std::uint32_t min_ttl) {
    for (std::uint32_t i = 0; i < count; ++i) {
        message::resource_record rr;
        if (!read_name(rr.name, packet.view(), p))
            return false;
        // The fixed part after the name: type 2, class 2, TTL 4 and data length 2 bytes.
        if (packet.size() - p < 10)
            return false;
        const std::uint8_t* h = packet.data() + p;
        rr.type = static_cast<std::int32_t>(get16(h));
        rr.klass = static_cast<std::int32_t>(get16(h + 2));
        std::uint32_t ttl = get32(h + 4);
        // Capped while still unsigned: 0xFFFFFFFF cast directly to a signed value would be -1, an
        // expiry in the past. The minimum is applied after the cap, so it wins if the two
        // conflict.
        if (ttl > static_cast<std::uint32_t>(max_ttl))
            ttl = static_cast<std::uint32_t>(max_ttl);
        rr.ttl = static_cast<std::int32_t>(ttl);
        if (rr.ttl < static_cast<std::int32_t>(min_ttl))
            rr.ttl = static_cast<std::int32_t>(min_ttl);
        const std::int32_t rdlength = static_cast<std::int32_t>(get16(h + 8));
        p += 10;
        if (packet.size() - p < rdlength)
            return false;
        // Taken before `p` moves on. Pointers inside the data count from the start of the packet,
        // so the decoders read names from here and not from the copy.
        rr.data_offset = p;
        rr.data.append(packet.view().sub(p, rdlength));
        p += rdlength;
        section.push_back(std::move(rr));
    }
    return true;
}

} // namespace

// Returns null when the header is incomplete or any section is cut short; bytes after the last
// record are ignored. The flags, the response code and whether this is a response at all are only
// recorded, so the caller has to check them.
auto_ptr<message> parse_response(array_const_ref<std::uint8_t> input, std::uint32_t min_ttl) {
    if (input.size() < 12)
        return nullptr;
    auto m = make_auto<message>();
    m->packet.append(input);
    const std::uint8_t* h = m->packet.data();
    m->id = static_cast<std::int32_t>(get16(h));
    // The top bit is set in responses. A byte of 0x85, for example, reads as a response with
    // opcode 0, authoritative, not truncated, recursion desired.
    m->is_query = (h[2] & 0x80) == 0;
    m->opcode = (h[2] >> 3) & 0x0F;
    m->authoritative = (h[2] & 0x04) != 0;
    m->truncated = (h[2] & 0x02) != 0;
    m->recursion_desired = (h[2] & 0x01) != 0;
    m->recursion_available = (h[3] & 0x80) != 0;
    m->response_code = h[3] & 0x0F;
    const std::uint32_t qd = get16(h + 4), an = get16(h + 6), ns = get16(h + 8), ar = get16(h + 10);
    std::int32_t p = 12;
    for (std::uint32_t i = 0; i < qd; ++i) {
        message::question q;
        if (!read_name(q.name, m->packet.view(), p))
            return nullptr;
        if (m->packet.size() - p < 4)
            return nullptr;
        q.type = static_cast<std::int32_t>(get16(m->packet.data() + p));
        q.klass = static_cast<std::int32_t>(get16(m->packet.data() + p + 2));
        p += 4;
        m->questions.push_back(std::move(q));
    }
    // The order is that of the wire, and || keeps it: each call starts where the one before left
    // `p`, and the first failure stops the rest.
    if (!read_records(m->answers, an, m->packet, p, min_ttl) || !read_records(m->authorities, ns, m->packet, p, min_ttl) ||
        !read_records(m->additionals, ar, m->packet, p, min_ttl))
        return nullptr;
    return m;
}

// ---- record decoding

namespace {
// Widened before multiplying: a TTL of 3,000,000 s is 3,000,000,000 ms, too much for 32 bits. A
// TTL of 300 at now = 5000 gives 305000.
std::int64_t expiry_from(std::int32_t ttl, std::int64_t now) noexcept {
    return now + std::int64_t{ttl} * 1000;
}
} // namespace

bool decode(a::record& out, const message::resource_record& rr, std::int64_t now, bool reject_zero) {
    if (rr.data.size() != 4)
        return false;
    const std::uint32_t address = get32(rr.data.data());
    if (reject_zero && address == 0)
        return false;
    out.expiry = expiry_from(rr.ttl, now);
    out.address = address;
    return true;
}

// Stored as eight 16-bit groups, each converted from network order. With `reject_zero`, an address
// whose groups are all zero is refused.
bool decode(aaaa::record& out, const message::resource_record& rr, std::int64_t now, bool reject_zero) {
    if (rr.data.size() != 16)
        return false;
    ipv6_address address{};
    bool zero = true;
    for (int i = 0; i < 8; ++i) {
        address[i] = static_cast<std::uint16_t>(get16(rr.data.data() + 2 * i));
        zero = zero && address[i] == 0;
    }
    if (reject_zero && zero)
        return false;
    out.expiry = expiry_from(rr.ttl, now);
    out.address = address;
    return true;
}

namespace {
// Where the record's data ends in its message.
std::int32_t data_end(const message::resource_record& rr) noexcept {
    return rr.data_offset + rr.data.size();
}
} // namespace

// `rr` must come from `m`, since its offset is applied to that message's packet. The minimum of 3
// bytes is the preference plus the shortest name, a single zero byte.
bool decode(mx::record& out, const message::resource_record& rr, const message& m, std::int64_t now) {
    if (rr.data.size() < 3)
        return false;
    string exchange;
    std::int32_t p = rr.data_offset + 2;
    // The name must end exactly where the record does. This holds for compressed names too,
    // because read_name leaves `p` after the pointer and not at its target.
    if (!read_name(exchange, m.packet.view(), p, data_end(rr)) || p != data_end(rr))
        return false;
    out.expiry = expiry_from(rr.ttl, now);
    out.preference = static_cast<std::uint16_t>(get16(rr.data.data()));
    out.exchange = std::move(exchange);
    return true;
}

bool decode(naptr::record& out, const message::resource_record& rr, const message& m, std::int64_t now) {
    if (rr.data.size() < 5)
        return false;
    // Filled piece by piece in a local record, so a failure halfway leaves `out` untouched.
    naptr::record r;
    r.order = static_cast<std::uint16_t>(get16(rr.data.data()));
    r.preference = static_cast<std::uint16_t>(get16(rr.data.data() + 2));
    std::int32_t p = rr.data_offset + 4;
    const std::int32_t end = data_end(rr);
    string services;
    // The order of the calls is the order of the fields on the wire, each starting where the last
    // one ended. The size check above covers only the two numbers; these calls check their own
    // bounds.
    if (!read_character_string(r.flags, m.packet.view(), p, end) ||
        !read_character_string(services, m.packet.view(), p, end) || !r.parse_services(services.view()) ||
        !read_character_string(r.regexp, m.packet.view(), p, end) || !read_name(r.replacement, m.packet.view(), p, end) ||
        p != end)
        return false;
    r.expiry = expiry_from(rr.ttl, now);
    out = std::move(r);
    return true;
}

bool decode(srv::record& out, const message::resource_record& rr, const message& m, std::int64_t now) {
    if (rr.data.size() < 7)
        return false;
    string target;
    std::int32_t p = rr.data_offset + 6;
    if (!read_name(target, m.packet.view(), p, data_end(rr)) || p != data_end(rr))
        return false;
    out.expiry = expiry_from(rr.ttl, now);
    out.priority = static_cast<std::uint16_t>(get16(rr.data.data()));
    out.weight = static_cast<std::uint16_t>(get16(rr.data.data() + 2));
    out.port = static_cast<std::uint16_t>(get16(rr.data.data() + 4));
    out.target = std::move(target);
    // A reused `out` could still hold addresses of its former target; this function adds none
    // itself.
    out.a_records.clear();
    out.aaaa_records.clear();
    return true;
}

bool decode_name(string& out, const message::resource_record& rr, const message& m) {
    std::int32_t p = rr.data_offset;
    string name;
    if (!read_name(name, m.packet.view(), p, data_end(rr)) || p != data_end(rr))
        return false;
    out = std::move(name);
    return true;
}

bool decode_cname(string& out, const message::resource_record& rr, const message& m) {
    return decode_name(out, rr, m);
}

// ---- NAPTR services

bool naptr::record::parse_services(array_const_ref<char> text) {
    array<string> parts;
    std::int32_t start = 0;
    for (;;) {
        std::int32_t end = start;
        while (end < text.size() && text[end] != '+')
            ++end;
        array_const_ref<char> part = text.sub(start, end - start);
        while (!part.empty() && is_space(part.front()))
            part = part.sub(1);
        while (!part.empty() && is_space(part.back()))
            part = part.sub(0, part.size() - 1);
        // Runs at least once, even for empty text, so parts[0] exists below.
        parts.push_back(string(part));
        if (end >= text.size())
            break;
        start = end + 1;
    }
    auto well_formed = [](const string& s) {
        if (s.empty() || !is_alpha(s[0]))
            return false;
        for (std::int32_t i = 1; i < s.size(); ++i)
            if (!is_alnum(s[i]))
                return false;
        return true;
    };
    if (!parts[0].empty() && !well_formed(parts[0]))
        return false;
    for (std::int32_t i = 1; i < parts.size(); ++i)
        if (!well_formed(parts[i]))
            return false;
    protocol = std::move(parts[0]);
    services.clear();
    for (std::int32_t i = 1; i < parts.size(); ++i)
        services.push_back(std::move(parts[i]));
    return true;
}

// ---- SRV order

void shuffle_srv_priority_group(array<srv::record>& records, std::int32_t first, std::int32_t end,
                                std::uint32_t total_weight) {
    if (total_weight == 0)
        return;
    // A zero weight is accepted only on a draw of exactly 0, so once the other records were
    // placed, the loop below would spin over the zeros almost without end.
    while (end > first && records[end - 1].weight == 0)
        --end;
    auto& shared = random::uniform::shared_generator();
    for (std::int32_t i = first; end - i > 1; ++i) {
        // Goes round the records not yet placed until one is accepted. With weights 30 and 10
        // (total 40), the first is taken with chance 0.75, otherwise the second with 0.25,
        // otherwise the first is tried again. The total is not reduced as places fill, so later
        // places may need more rounds.
        for (std::int32_t c = i;; c = (c + 1 < end) ? c + 1 : i) {
            const float p = static_cast<float>(records[c].weight) / static_cast<float>(total_weight);
            std::uint32_t r;
            {
                // The generator is shared, so its lock is held for the draw alone and not for the
                // comparison or the swap.
                std::lock_guard guard(shared.lock);
                r = shared.value.next();
            }
            // Scales the chance to the range of a 32-bit draw, in double because a float cannot
            // hold all 32-bit values exactly.
            if (static_cast<double>(p) * 4294967295.0 >= static_cast<double>(r)) {
                if (c != i)
                    std::swap(records[c], records[i]);
                break;
            }
        }
    }
}

// Lowest priority number first; within equal priorities the order is drawn again on each call, so
// two calls on the same records may differ.
void order_srv_records(array<srv::record>& records) {
    if (records.size() < 2)
        return;
    auto* b = records.begin();
    auto less = [](const srv::record& x, const srv::record& y) {
        if (x.priority != y.priority)
            return x.priority < y.priority;
        // Heavier first, which puts the zero weights at the end of their group, where
        // shuffle_srv_priority_group looks for them.
        return x.weight > y.weight;
    };
    // Sorts in place without extra memory. The sort is not stable, so records equal in priority
    // and weight may change places.
    std::make_heap(b, b + records.size(), less);
    std::sort_heap(b, b + records.size(), less);
    for (std::int32_t s = 0; s < records.size();) {
        std::int32_t e = s;
        std::uint32_t total = 0;
        // Always takes at least the record at `s`, so the outer loop advances. Weights are decoded
        // from 16 bits, so the 32-bit sum has room for 65537 of the largest.
        while (e < records.size() && records[e].priority == records[s].priority)
            total += records[e++].weight;
        shuffle_srv_priority_group(records, s, e, total);
        s = e;
    }
}

// ---- dumps

namespace {
// Limited before narrowing, so a very distant expiry prints as 2147483647 and does not wrap to a
// negative number.
std::int32_t ttl_of(std::int64_t expiry, std::int64_t now) {
    return static_cast<std::int32_t>(std::min<std::int64_t>(remaining_seconds(expiry, now), 0x7FFFFFFF));
}
} // namespace

// A null pointer prints "nullptr" while an empty array prints just the heading, so a log tells the
// two apart; the other overloads do the same.
string dump_records(const shared_ptr<array<a::record>>& records, std::int64_t now) {
    if (!records)
        return string("nullptr");
    string out("TTL     IPv4");
    for (const auto& r : *records)
        format(out, "\n%{-6d}  %{}", ttl_of(r.expiry, now), address::ipv4_to_string(r.address).view());
    return out;
}

string dump_records(const shared_ptr<array<aaaa::record>>& records, std::int64_t now) {
    if (!records)
        return string("nullptr");
    string out("TTL     IPv6");
    for (const auto& r : *records)
        format(out, "\n%{-6d}  %{}", ttl_of(r.expiry, now), address::ipv6_to_string(r.address).view());
    return out;
}

string dump_records(const shared_ptr<array<mx::record>>& records, std::int64_t now) {
    if (!records)
        return string("nullptr");
    string out("TTL         P  Host");
    for (const auto& r : *records)
        format(out, "\n%{-6d}  %{5d}  %{}", ttl_of(r.expiry, now), std::int32_t{r.preference}, r.exchange.view());
    return out;
}

string dump_records(const shared_ptr<array<naptr::record>>& records, std::int64_t now) {
    if (!records)
        return string("nullptr");
    string out("TTL         O      P  Flags, Services, Regexp, Replacement");
    for (const auto& r : *records) {
        // Joins the parts again the way parse_services split them: "SIP" and "D2U" print as
        // "SIP+D2U".
        string services(r.protocol);
        for (const auto& s : r.services) {
            services.push_back('+');
            services.append(s.view());
        }
        format(out, "\n%{-6d}  %{5d}  %{5d}  %{}, %{}, %{}, %{}", ttl_of(r.expiry, now), std::int32_t{r.order},
               std::int32_t{r.preference}, r.flags.view(), services.view(), r.regexp.view(), r.replacement.view());
    }
    return out;
}

string dump_records(const shared_ptr<array<srv::record>>& records, std::int64_t now) {
    if (!records)
        return string("nullptr");
    string out("TTL         P      W  Host:Port");
    for (const auto& r : *records) {
        format(out, "\n%{-6d}  %{5d}  %{5d}  %{}:%{d}", ttl_of(r.expiry, now), std::int32_t{r.priority},
               std::int32_t{r.weight}, r.target.view(), std::int32_t{r.port});
        // The target's addresses go on lines below it, each with its own TTL, since they expire
        // independently of the SRV record.
        for (const auto& x : r.a_records)
            format(out, "\n%{-6d}                %{}", ttl_of(x.expiry, now), address::ipv4_to_string(x.address).view());
        for (const auto& x : r.aaaa_records)
            format(out, "\n%{-6d}                %{}", ttl_of(x.expiry, now),
                   address::ipv6_to_string(x.address).view());
    }
    return out;
}

} // namespace krel::network::dns
