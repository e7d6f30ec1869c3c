#include "krel_net_stun.h"

#include <charconv>
#include <cstring>

#include "krel_crypto_bytes.h"
#include "krel_exception.h"
#include "krel_hash_crc32.h"
#include "krel_hash_hmac.h"
#include "krel_hash_md5.h"
#include "krel_hash_sha1.h"
#include "krel_hex.h"
#include "krel_random_fortuna.h"

namespace krel::network::stun {

namespace {

constexpr std::int32_t header_size = 20;
constexpr std::int32_t integrity_attribute_size = 24;
constexpr std::int32_t fingerprint_attribute_size = 8;
constexpr std::uint32_t fingerprint_xor = 0x5354554E;

using hmac_sha1 = krel::hash::hmac::computer<krel::hash::sha1::computer_optimized>;

std::uint16_t read_u16(const char* p) noexcept {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) << 8 | static_cast<unsigned char>(p[1]));
}

std::uint32_t read_u32(const char* p) noexcept {
    return static_cast<std::uint32_t>(read_u16(p)) << 16 | read_u16(p + 2);
}

void write_u16(char* p, std::uint32_t value) noexcept {
    p[0] = static_cast<char>(value >> 8 & 0xFF);
    p[1] = static_cast<char>(value & 0xFF);
}

void write_u32(char* p, std::uint32_t value) noexcept {
    write_u16(p, value >> 16);
    write_u16(p + 2, value & 0xFFFF);
}

std::int32_t padded(std::int32_t length) noexcept { return length + attribute_fill(length); }

// True when the reference's header and value lie inside the block.
bool inside(const krel::array<char>& block, attribute_ref ref) noexcept {
    return ref.offset >= 0 && ref.length >= 0 && ref.offset <= block.size() - 4 &&
           ref.length <= block.size() - 4 - ref.offset;
}

// Replaces the value bytes of the reference with `bytes` (which must not point into the block).
void replace_value(krel::array<char>& block, attribute_ref ref, const char* bytes, std::int32_t size) {
    if (!inside(block, ref) || size < 0)
        throw_general_exception("STUN attribute reference outside the block", KREL_LOCATION);
    const std::int32_t at = ref.offset + 4;
    if (size != ref.length)
        block.replace(at, ref.length, size, '\0');
    if (size > 0)
        std::memcpy(block.data() + at, bytes, static_cast<std::size_t>(size));
}

std::uint16_t message_type(std::int32_t message_class, std::int32_t method) noexcept {
    const auto c = static_cast<std::uint32_t>(message_class);
    const auto m = static_cast<std::uint32_t>(method);
    return static_cast<std::uint16_t>((m & 0x000F) | (c & 1) << 4 | (m & 0x0070) << 1 | (c & 2) << 7 |
                                      (m & 0x0F80) << 2);
}

std::int32_t class_of(std::uint16_t type) noexcept { return (type >> 7 & 2) | (type >> 4 & 1); }

std::int32_t method_of(std::uint16_t type) noexcept {
    return (type & 0x000F) | (type >> 1 & 0x0070) | (type >> 2 & 0x0F80);
}

void append_decimal(string& out, std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(array_const_ref<char>(digits, static_cast<std::int32_t>(end - digits)));
}

void append_signed(string& out, std::int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(array_const_ref<char>(digits, static_cast<std::int32_t>(end - digits)));
}

// Writes the header and the block, then MESSAGE-INTEGRITY under the keyed MAC (when given) and
// FINGERPRINT (when asked), as RFC 5389 section 15 lays them out.
krel::array<char>& encode_message(const message& m, krel::array<char>& out, hmac_sha1* mac, bool with_fingerprint) {
    const std::int32_t block_size = m.attributes.size();
    const std::int32_t integrity_size = mac ? integrity_attribute_size : 0;
    const std::int32_t fingerprint_size = with_fingerprint ? fingerprint_attribute_size : 0;
    if (block_size > 0xFFFF - integrity_size - fingerprint_size)
        throw_general_exception("STUN message too long", KREL_LOCATION);
    const std::int32_t start = out.size();
    char header[header_size];
    write_u16(header, message_type(m.message_class, m.method));
    write_u16(header + 2, static_cast<std::uint32_t>(block_size + integrity_size));
    std::memcpy(header + 4, m.magic_cookie, 4);
    std::memcpy(header + 8, m.transaction_id, 12);
    out.append(array_const_ref<char>(header, header_size));
    out.append(m.attributes.view());
    if (mac) {
        unsigned char digest[20];
        mac->reset();
        mac->update(reinterpret_cast<const unsigned char*>(out.data() + start),
                    static_cast<std::size_t>(out.size() - start));
        mac->finish(digest);
        char attribute[integrity_attribute_size];
        write_u16(attribute, attribute::message_integrity);
        write_u16(attribute + 2, 20);
        std::memcpy(attribute + 4, digest, 20);
        out.append(array_const_ref<char>(attribute, integrity_attribute_size));
        krel::hidden::bytes::wipe_object(digest);
    }
    write_u16(out.data() + start + 2, static_cast<std::uint32_t>(block_size + integrity_size + fingerprint_size));
    if (with_fingerprint) {
        krel::hash::crc32 crc;
        crc.update(reinterpret_cast<const unsigned char*>(out.data() + start),
                   static_cast<std::size_t>(out.size() - start));
        char attribute[fingerprint_attribute_size];
        write_u16(attribute, attribute::fingerprint);
        write_u16(attribute + 2, 4);
        write_u32(attribute + 4, crc.finish() ^ fingerprint_xor);
        out.append(array_const_ref<char>(attribute, fingerprint_attribute_size));
    }
    return out;
}

// MD5(username ":" realm ":" password), the long-term key of RFC 5389 section 15.4.
void long_term_key(unsigned char (&key)[16], array_const_ref<char> realm, array_const_ref<char> username,
                   array_const_ref<char> password) {
    krel::hash::md5::computer_optimized md5;
    const auto feed = [&md5](array_const_ref<char> text) {
        md5.update(reinterpret_cast<const unsigned char*>(text.data()), static_cast<std::size_t>(text.size()));
    };
    feed(username);
    feed(":");
    feed(realm);
    feed(":");
    feed(password);
    md5.finish(key);
}

// The received MAC against the MAC of the integrity input under the key, in constant time.
bool integrity_matches(array_const_ref<unsigned char> received, const krel::array<char>& input,
                       const unsigned char* key, std::size_t key_size) {
    hmac_sha1 mac(key, key_size);
    mac.update(reinterpret_cast<const unsigned char*>(input.data()), static_cast<std::size_t>(input.size()));
    return mac.finish_and_verify(received);
}

// The received MESSAGE-INTEGRITY value when it is usable (20 bytes inside the block).
bool received_integrity(const message& m, array_const_ref<unsigned char>& value) noexcept {
    const attribute_ref ref = find_attribute(m.attributes, attribute::message_integrity);
    if (ref.offset >= m.attributes.size() || ref.length != 20)
        return false;
    value = array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(m.attributes.data() + ref.offset + 4),
                                           20);
    return true;
}

const char* attribute_name(std::uint16_t type) noexcept {
    switch (type) {
    case attribute::mapped_address: return "mapped_address";
    case attribute::response_address: return "response_address";
    case attribute::source_address: return "source_address";
    case attribute::changed_address: return "changed_address";
    case attribute::username: return "username";
    case attribute::message_integrity: return "message_integrity";
    case attribute::error_info: return "error_info";
    case attribute::channel_number: return "channel_number";
    case attribute::lifetime: return "lifetime";
    case attribute::xor_peer_address: return "xor_peer_address";
    case attribute::data: return "data";
    case attribute::realm: return "realm";
    case attribute::nonce: return "nonce";
    case attribute::xor_relayed_address: return "xor_relayed_address";
    case attribute::even_port: return "even_port";
    case attribute::requested_transport: return "requested_transport";
    case attribute::dont_fragment: return "dont_fragment";
    case attribute::xor_mapped_address: return "xor_mapped_address";
    case attribute::ice_priority: return "ice::priority";
    case attribute::ice_use_candidate: return "ice::use_candidate";
    case attribute::xor_mapped_address_obsolete: return "xor_mapped_address_obsolete";
    case attribute::software: return "software";
    case attribute::alternate_server: return "alternate_server";
    case attribute::fingerprint: return "fingerprint";
    case attribute::ice_controlled: return "ice::controlled";
    case attribute::ice_controlling: return "ice::controlling";
    default: return nullptr;
    }
}

// Appends the value's text; false when the value has the wrong size for the attribute's layout.
bool append_value(string& out, const message& m, std::uint16_t type, attribute_ref ref) {
    const krel::array<char>& block = m.attributes;
    const array_const_ref<char> value(block.data() + ref.offset + 4, ref.length);
    switch (type) {
    case attribute::mapped_address:
    case attribute::response_address:
    case attribute::source_address:
    case attribute::changed_address:
    case attribute::alternate_server:
    case attribute::xor_mapped_address_obsolete: {
        address carried;
        if (!get_address(carried, block, ref))
            return false;
        carried.append_to(out);
        return true;
    }
    case attribute::xor_peer_address:
    case attribute::xor_relayed_address:
    case attribute::xor_mapped_address: {
        address carried;
        if (!get_address(carried, block, ref))
            return false;
        carried.append_to(out);
        out.append("=xor(");
        address decoded;
        if (get_xor_address(decoded, block, ref, m))
            decoded.append_to(out);
        out.append(")");
        return true;
    }
    case attribute::username:
    case attribute::realm:
    case attribute::nonce:
    case attribute::software:
        out.append(value);
        return true;
    case attribute::message_integrity:
    case attribute::data:
        return false; // hexadecimal like every value that does not fit its layout
    case attribute::error_info: {
        std::int32_t error_class = 0;
        std::int32_t number = 0;
        string reason;
        if (!get_error_info(error_class, number, reason, block, ref))
            return false;
        append_signed(out, error_class * 100 + number);
        out.append(":");
        out.append(reason.view());
        return true;
    }
    case attribute::lifetime:
    case attribute::ice_priority:
    case attribute::fingerprint: {
        std::uint32_t number = 0;
        if (!get_u32(number, block, ref))
            return false;
        append_decimal(out, number);
        return true;
    }
    case attribute::channel_number: {
        std::uint32_t word = 0;
        if (!get_u32(word, block, ref))
            return false;
        append_decimal(out, word >> 16);
        return true;
    }
    case attribute::requested_transport:
        if (ref.length != 4)
            return false;
        append_decimal(out, static_cast<unsigned char>(value[0]));
        return true;
    case attribute::ice_controlled:
    case attribute::ice_controlling: {
        std::uint64_t number = 0;
        if (!get_u64(number, block, ref))
            return false;
        append_decimal(out, number);
        return true;
    }
    case attribute::even_port:
        if (ref.length != 1)
            return false;
        out.append((static_cast<unsigned char>(value[0]) & 0x80) ? "yes" : "no");
        return true;
    case attribute::dont_fragment:
    case attribute::ice_use_candidate:
        out.append("yes");
        return true;
    default:
        return false;
    }
}

} // namespace

attribute_ref find_attribute(const krel::array<char>& block, std::uint16_t type) noexcept {
    const std::int32_t size = block.size();
    std::int32_t at = 0;
    while (at <= size - 4) {
        const std::uint16_t found = read_u16(block.data() + at);
        const std::int32_t length = read_u16(block.data() + at + 2);
        if (length > size - 4 - at)
            break;
        if (found == type)
            return attribute_ref{at, length};
        if (padded(length) > size - 4 - at)
            break;
        at += 4 + padded(length);
    }
    return attribute_ref{size, 0};
}

attribute_ref add_attribute(krel::array<char>& block, std::uint16_t type) {
    const attribute_ref found = find_attribute(block, type);
    if (found.offset < block.size())
        return found;
    return append_attribute(block, type);
}

attribute_ref append_attribute(krel::array<char>& block, std::uint16_t type) {
    const std::int32_t at = block.size();
    char header[4];
    write_u16(header, type);
    write_u16(header + 2, 0);
    block.append(array_const_ref<char>(header, 4));
    return attribute_ref{at, 0};
}

void set_u32(krel::array<char>& block, attribute_ref ref, std::uint32_t value) {
    char bytes[4];
    write_u32(bytes, value);
    replace_value(block, ref, bytes, 4);
}

void set_u64(krel::array<char>& block, attribute_ref ref, std::uint64_t value) {
    char bytes[8];
    write_u32(bytes, static_cast<std::uint32_t>(value >> 32));
    write_u32(bytes + 4, static_cast<std::uint32_t>(value));
    replace_value(block, ref, bytes, 8);
}

namespace {

void set_address_of_family(krel::array<char>& block, attribute_ref ref, const address& value, bool ipv6) {
    char bytes[20] = {};
    const std::int32_t size = ipv6 ? 20 : 8;
    // The reserved first byte is kept when the value is overwritten in place.
    if (ref.length == size && inside(block, ref))
        bytes[0] = block[ref.offset + 4];
    bytes[1] = ipv6 ? 2 : 1;
    write_u16(bytes + 2, value.port);
    if (ipv6) {
        for (int i = 0; i < 8; ++i)
            write_u16(bytes + 4 + 2 * i, value.ipv6[static_cast<std::size_t>(i)]);
    } else {
        write_u32(bytes + 4, value.ipv4);
    }
    replace_value(block, ref, bytes, size);
}

void xor_address_of_family(address& value, const message& m, bool ipv6) noexcept;

} // namespace

void set_address(krel::array<char>& block, attribute_ref ref, const address& value) {
    set_address_of_family(block, ref, value, value.has_ipv6());
}

void set_xor_address(krel::array<char>& block, attribute_ref ref, const address& value, const message& m) {
    const bool ipv6 = value.has_ipv6();
    address coded = value;
    xor_address_of_family(coded, m, ipv6);
    set_address_of_family(block, ref, coded, ipv6);
}

void set_error_info(krel::array<char>& block, attribute_ref ref, std::int32_t error_class, std::int32_t number,
                    array_const_ref<char> reason) {
    krel::array<char> bytes;
    bytes.resize(4);
    write_u32(bytes.data(), static_cast<std::uint32_t>(error_class) << 8 | static_cast<std::uint32_t>(number));
    bytes.append(reason);
    replace_value(block, ref, bytes.data(), bytes.size());
}

void set_bytes(krel::array<char>& block, attribute_ref ref, array_const_ref<char> bytes) {
    const char* begin = block.data();
    if (bytes.size() > 0 && bytes.data() >= begin && bytes.data() < begin + block.size()) {
        const krel::array<char> copy(bytes);
        replace_value(block, ref, copy.data(), copy.size());
        return;
    }
    replace_value(block, ref, bytes.data(), bytes.size());
}

void set_requested_transport(krel::array<char>& block, attribute_ref ref, std::uint8_t protocol) {
    set_u32(block, ref, static_cast<std::uint32_t>(protocol) << 24);
}

void set_channel_number(krel::array<char>& block, attribute_ref ref, std::uint16_t channel) {
    set_u32(block, ref, static_cast<std::uint32_t>(channel) << 16);
}

void set_message_integrity(krel::array<char>& block, const unsigned char (&value)[20]) {
    const attribute_ref ref = add_attribute(block, attribute::message_integrity);
    const std::int32_t size_before = block.size();
    replace_value(block, ref, reinterpret_cast<const char*>(value), 20);
    finish_attribute(block, ref, size_before, attribute_fill(ref.length));
}

attribute_ref finish_attribute(krel::array<char>& block, attribute_ref ref, std::int32_t size_before,
                               std::int32_t fill_before) {
    const std::int32_t length = ref.length + (block.size() - size_before);
    const attribute_ref updated{ref.offset, length};
    if (length < 0 || length > 0xFFFF || fill_before < 0 || !inside(block, updated) ||
        fill_before > block.size() - 4 - ref.offset - length)
        throw_general_exception("STUN attribute reference outside the block", KREL_LOCATION);
    write_u16(block.data() + ref.offset + 2, static_cast<std::uint32_t>(length));
    const std::int32_t fill = attribute_fill(length);
    const std::int32_t fill_at = ref.offset + 4 + length;
    if (fill > fill_before)
        block.replace(fill_at, 0, fill - fill_before, '\0');
    else if (fill < fill_before)
        block.erase(fill_at, fill_before - fill);
    return updated;
}

bool get_u32(std::uint32_t& out, const krel::array<char>& block, attribute_ref ref) noexcept {
    if (ref.length != 4 || !inside(block, ref))
        return false;
    out = read_u32(block.data() + ref.offset + 4);
    return true;
}

bool get_u64(std::uint64_t& out, const krel::array<char>& block, attribute_ref ref) noexcept {
    if (ref.length != 8 || !inside(block, ref))
        return false;
    const char* p = block.data() + ref.offset + 4;
    out = static_cast<std::uint64_t>(read_u32(p)) << 32 | read_u32(p + 4);
    return true;
}

bool get_address(address& out, const krel::array<char>& block, attribute_ref ref) noexcept {
    if (!inside(block, ref))
        return false;
    const char* p = block.data() + ref.offset + 4;
    if (ref.length == 8 && p[1] == 1) {
        out.port = read_u16(p + 2);
        out.ipv4 = read_u32(p + 4);
        return true;
    }
    if (ref.length == 20 && p[1] == 2) {
        out.port = read_u16(p + 2);
        for (int i = 0; i < 8; ++i)
            out.ipv6[static_cast<std::size_t>(i)] = read_u16(p + 4 + 2 * i);
        return true;
    }
    return false;
}

bool get_error_info(std::int32_t& error_class, std::int32_t& number, string& reason, const krel::array<char>& block,
                    attribute_ref ref) {
    if (ref.length < 4 || !inside(block, ref))
        return false;
    const char* p = block.data() + ref.offset + 4;
    reason.assign(array_const_ref<char>(p + 4, ref.length - 4));
    error_class = static_cast<unsigned char>(p[2]) & 7;
    number = static_cast<unsigned char>(p[3]);
    return true;
}

bool get_bytes(string& out, const krel::array<char>& block, attribute_ref ref) {
    if (!inside(block, ref))
        return false;
    out.assign(array_const_ref<char>(block.data() + ref.offset + 4, ref.length));
    return true;
}

namespace {

void xor_address_of_family(address& value, const message& m, bool ipv6) noexcept {
    value.port ^= 0x2112;
    if (!ipv6) {
        value.ipv4 ^= magic_cookie_value;
        return;
    }
    unsigned char mask[16];
    std::memcpy(mask, m.magic_cookie, 4);
    std::memcpy(mask + 4, m.transaction_id, 12);
    for (std::size_t i = 0; i < 8; ++i)
        value.ipv6[i] ^= static_cast<std::uint16_t>(mask[2 * i] << 8 | mask[2 * i + 1]);
}

} // namespace

void xor_address(address& value, const message& m) noexcept { xor_address_of_family(value, m, value.has_ipv6()); }

bool get_xor_address(address& out, const krel::array<char>& block, attribute_ref ref, const message& m) noexcept {
    if (!get_address(out, block, ref))
        return false;
    xor_address_of_family(out, m, block.data()[ref.offset + 5] == 2);
    return true;
}

void new_transaction_id(message& m) { krel::random::secure_bytes(m.transaction_id, sizeof m.transaction_id); }

krel::array<char>& encode(const message& m, krel::array<char>& out, bool with_fingerprint) {
    return encode_message(m, out, nullptr, with_fingerprint);
}

krel::array<char>& encode_with_key(const message& m, krel::array<char>& out, array_const_ref<char> key,
                                   bool with_fingerprint) {
    hmac_sha1 mac(reinterpret_cast<const unsigned char*>(key.data()), static_cast<std::size_t>(key.size()));
    return encode_message(m, out, &mac, with_fingerprint);
}

krel::array<char>& encode_with_credentials(const message& m, krel::array<char>& out, array_const_ref<char> realm,
                                           array_const_ref<char> username, array_const_ref<char> password,
                                           bool with_fingerprint) {
    unsigned char key[16];
    long_term_key(key, realm, username, password);
    hmac_sha1 mac(key, sizeof key);
    krel::hidden::bytes::wipe_object(key);
    return encode_message(m, out, &mac, with_fingerprint);
}

bool is_stun_message(const char* data, std::size_t size) noexcept {
    if (data == nullptr || size < header_size || (static_cast<unsigned char>(data[0]) & 0xC0) != 0)
        return false;
    const std::uint16_t length = read_u16(data + 2);
    if (length % 4 != 0 || length > size)
        return false;
    const std::int32_t method = method_of(read_u16(data));
    return (method >= 1 && method <= 4) || (method >= 6 && method <= 12);
}

bool decode(message& m, krel::array<char>& integrity_input, const char* data, std::size_t size) {
    if (data == nullptr || size < header_size || (static_cast<unsigned char>(data[0]) & 0xC0) != 0)
        return false;
    const std::uint16_t length = read_u16(data + 2);
    // One datagram is one message: bytes after the framed message are no part of it and make the
    // datagram suspect, so they are refused rather than skipped.
    if (length % 4 != 0 || header_size + std::size_t{length} != size)
        return false;
    const char* body = data + header_size;
    krel::array<char> block;
    block.reserve(length);
    std::int32_t integrity_start = 0;
    std::int32_t integrity_end = 0;
    bool integrity_seen = false;
    std::int32_t at = 0;
    while (at <= std::int32_t{length} - 4) {
        const std::uint16_t type = read_u16(body + at);
        const std::int32_t value_length = read_u16(body + at + 2);
        const std::int32_t whole = 4 + padded(value_length);
        if (whole > std::int32_t{length} - at)
            return false;
        if (type == attribute::fingerprint) {
            // RFC 5389 section 15.5: four bytes, the last attribute, the CRC-32 of the message before it
            // (its header's length counting the FINGERPRINT) XOR 0x5354554E.
            if (value_length != 4 || at + whole != std::int32_t{length})
                return false;
            krel::hash::crc32 crc;
            crc.update(reinterpret_cast<const unsigned char*>(data), static_cast<std::size_t>(header_size + at));
            if ((crc.finish() ^ fingerprint_xor) != read_u32(body + at + 4))
                return false;
        }
        if (!integrity_seen || type == attribute::fingerprint) {
            const std::int32_t block_at = block.size();
            block.append(array_const_ref<char>(body + at, whole));
            if (!integrity_seen && type == attribute::message_integrity) {
                integrity_seen = true;
                integrity_start = block_at;
                integrity_end = block.size();
            }
        }
        at += whole;
    }
    const std::uint16_t type = read_u16(data);
    m.message_class = class_of(type);
    m.method = method_of(type);
    std::memcpy(m.magic_cookie, data + 4, 4);
    std::memcpy(m.transaction_id, data + 8, 12);
    m.attributes = std::move(block);
    // RFC 5389 section 15.4: the MAC covers the message up to MESSAGE-INTEGRITY, with a length field
    // that counts up to the end of MESSAGE-INTEGRITY. The block keeps the datagram's attributes in
    // order up to that point, so its offsets are the datagram's too.
    integrity_input.assign(array_const_ref<char>(data, header_size + integrity_start));
    write_u16(integrity_input.data() + 2, static_cast<std::uint32_t>(integrity_end));
    return true;
}

std::int32_t check_integrity(const message& m, const krel::array<char>& integrity_input, array_const_ref<char> key) {
    array_const_ref<unsigned char> received;
    if (!received_integrity(m, received))
        return 2;
    return integrity_matches(received, integrity_input, reinterpret_cast<const unsigned char*>(key.data()),
                             static_cast<std::size_t>(key.size()))
               ? 0
               : 3;
}

std::int32_t check_integrity_with_credentials(const message& m, const krel::array<char>& integrity_input,
                                              array_const_ref<char> realm, array_const_ref<char> username,
                                              array_const_ref<char> password) {
    array_const_ref<unsigned char> received;
    if (!received_integrity(m, received))
        return 2;
    if (integrity_matches(received, integrity_input, reinterpret_cast<const unsigned char*>(password.data()),
                          static_cast<std::size_t>(password.size())))
        return 0;
    unsigned char key[16];
    long_term_key(key, realm, username, password);
    const bool long_term = integrity_matches(received, integrity_input, key, sizeof key);
    krel::hidden::bytes::wipe_object(key);
    return long_term ? 1 : 3;
}

string& to_string(const message& m, string& out) {
    switch (m.message_class) {
    case message_class::request: out.append("Request"); break;
    case message_class::indication: out.append("Indication"); break;
    case message_class::success_response: out.append("Success"); break;
    case message_class::error_response: out.append("Error"); break;
    default:
        out.append("<Invalid Value> ");
        append_signed(out, m.message_class);
        break;
    }
    out.append(" ");
    switch (m.method) {
    case method::binding: out.append("Binding"); break;
    case method::allocate: out.append("Allocate"); break;
    case method::refresh: out.append("Refresh"); break;
    case method::send: out.append("Send"); break;
    case method::data: out.append("Data"); break;
    case method::create_permission: out.append("Create Permission"); break;
    case method::channel_bind: out.append("Channel Bind"); break;
    default:
        out.append("<Uninterpreted Value> ");
        append_signed(out, m.method);
        break;
    }
    out.append("; Id: ");
    static constexpr unsigned char cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    if (std::memcmp(m.magic_cookie, cookie, 4) != 0)
        krel::hex::append_encoded(out, array_const_ref<unsigned char>(m.magic_cookie, 4), false);
    krel::hex::append_encoded(out, array_const_ref<unsigned char>(m.transaction_id, 12), false);
    out.append(" {");
    const krel::array<char>& block = m.attributes;
    std::int32_t at = 0;
    bool first = true;
    while (at <= block.size() - 4) {
        const std::uint16_t type = read_u16(block.data() + at);
        const std::int32_t length = read_u16(block.data() + at + 2);
        if (length > block.size() - 4 - at)
            break;
        if (!first)
            out.append("; ");
        first = false;
        if (const char* name = attribute_name(type)) {
            out.append(name);
            out.append(": ");
            const std::int32_t mark = out.size();
            if (!append_value(out, m, type, attribute_ref{at, length})) {
                out.resize(mark);
                krel::hex::append_encoded(out, array_const_ref<char>(block.data() + at + 4, length), false);
            }
        }
        at += 4 + padded(length);
    }
    out.append("}");
    return out;
}

} // namespace krel::network::stun
