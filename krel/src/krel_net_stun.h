// STUN messages (RFC 5389, with the TURN attributes of RFC 5766 and the ICE attributes of RFC 8445;
// classic RFC 3489 messages without the magic cookie still read and print) as plain values, with
// the free operations that build, encode, decode, authenticate and print them.
//
// The attributes stay in wire form: a message's `attributes` is the attribute block exactly as it
// travels (type, value length, value, zero fill up to a multiple of 4), and every look-up, read and
// write works on that block in place. An attribute is written in three steps:
//
//     const attribute_ref ref = add_attribute(block, attribute::lifetime);
//     const std::int32_t size_before = block.size();
//     set_u32(block, ref, 600);
//     finish_attribute(block, ref, size_before, attribute_fill(ref.length));
//
// No operation raises for bad input: decode and the readers report false and leave their outputs
// alone, the integrity checks report a number. Nothing here keeps state or locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "krel_array.h"
#include "krel_network_address.h"
#include "krel_string.h"

namespace krel::network::stun {

namespace message_class {
inline constexpr std::int32_t request = 0;
inline constexpr std::int32_t indication = 1;
inline constexpr std::int32_t success_response = 2;
inline constexpr std::int32_t error_response = 3;
} // namespace message_class

namespace method {
inline constexpr std::int32_t binding = 1;
inline constexpr std::int32_t allocate = 3;
inline constexpr std::int32_t refresh = 4;
inline constexpr std::int32_t send = 6;
inline constexpr std::int32_t data = 7;
inline constexpr std::int32_t create_permission = 8;
inline constexpr std::int32_t channel_bind = 9;
} // namespace method

namespace attribute {
inline constexpr std::uint16_t mapped_address = 0x0001;
inline constexpr std::uint16_t response_address = 0x0002;
inline constexpr std::uint16_t source_address = 0x0004;
inline constexpr std::uint16_t changed_address = 0x0005;
inline constexpr std::uint16_t username = 0x0006;
inline constexpr std::uint16_t message_integrity = 0x0008;
inline constexpr std::uint16_t error_info = 0x0009;
inline constexpr std::uint16_t channel_number = 0x000C;
inline constexpr std::uint16_t lifetime = 0x000D;
inline constexpr std::uint16_t xor_peer_address = 0x0012;
inline constexpr std::uint16_t data = 0x0013;
inline constexpr std::uint16_t realm = 0x0014;
inline constexpr std::uint16_t nonce = 0x0015;
inline constexpr std::uint16_t xor_relayed_address = 0x0016;
inline constexpr std::uint16_t even_port = 0x0018;
inline constexpr std::uint16_t requested_transport = 0x0019;
inline constexpr std::uint16_t dont_fragment = 0x001A;
inline constexpr std::uint16_t xor_mapped_address = 0x0020;
inline constexpr std::uint16_t ice_priority = 0x0024;
inline constexpr std::uint16_t ice_use_candidate = 0x0025;
inline constexpr std::uint16_t xor_mapped_address_obsolete = 0x8020;
inline constexpr std::uint16_t software = 0x8022;
inline constexpr std::uint16_t alternate_server = 0x8023;
inline constexpr std::uint16_t fingerprint = 0x8028;
inline constexpr std::uint16_t ice_controlled = 0x8029;
inline constexpr std::uint16_t ice_controlling = 0x802A;
} // namespace attribute

inline constexpr std::uint32_t magic_cookie_value = 0x2112A442;

struct message {
    std::int32_t message_class = stun::message_class::request;
    std::int32_t method = stun::method::binding;
    // Network byte order. A classic message keeps the first 4 bytes of its 16-byte identifier here.
    unsigned char magic_cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    unsigned char transaction_id[12] = {};
    // The attribute block as it travels.
    krel::array<char> attributes;
};

// Where an attribute's 4-byte header starts in the block (the block's size when absent) and its
// value length (0 when absent). The value starts 4 bytes after `offset`.
struct attribute_ref {
    std::int32_t offset = 0;
    std::int32_t length = 0;
};

// Zero bytes that follow a value of this length.
constexpr std::int32_t attribute_fill(std::int32_t length) noexcept { return 3 - ((length + 3) % 4); }

// The first attribute of the type. A header or value that would run past the block's end ends the walk
// (the attribute counts as absent).
attribute_ref find_attribute(const krel::array<char>& block, std::uint16_t type) noexcept;
// find_attribute; when absent, appends an empty attribute of the type.
attribute_ref add_attribute(krel::array<char>& block, std::uint16_t type);
// Appends an empty attribute of the type even when one is there already (repeatable attributes).
attribute_ref append_attribute(krel::array<char>& block, std::uint16_t type);

// Value writers: replace the `ref.length` value bytes, growing or shrinking the block; follow each with
// finish_attribute. A reference outside the block raises krel::general_exception.
void set_u32(krel::array<char>& block, attribute_ref ref, std::uint32_t value);
void set_u64(krel::array<char>& block, attribute_ref ref, std::uint64_t value);
// Family 1 and the IPv4 address when no IPv6 group is set, else family 2 and the IPv6 address.
void set_address(krel::array<char>& block, attribute_ref ref, const address& value);
void set_error_info(krel::array<char>& block, attribute_ref ref, std::int32_t error_class, std::int32_t number,
                    array_const_ref<char> reason);
void set_bytes(krel::array<char>& block, attribute_ref ref, array_const_ref<char> bytes);
void set_requested_transport(krel::array<char>& block, attribute_ref ref, std::uint8_t protocol);
void set_channel_number(krel::array<char>& block, attribute_ref ref, std::uint16_t channel);
// Finds or adds MESSAGE-INTEGRITY and stores the 20 bytes (the whole write, finish included).
void set_message_integrity(krel::array<char>& block, const unsigned char (&value)[20]);

// Stores the new value length (old length + growth of the block since size_before) in the header and
// inserts or removes zero fill so the value is followed by attribute_fill(new length) bytes. Returns
// the attribute's new reference.
attribute_ref finish_attribute(krel::array<char>& block, attribute_ref ref, std::int32_t size_before,
                               std::int32_t fill_before);

// Readers: false (output untouched) when the value has the wrong size or lies outside the block.
[[nodiscard]] bool get_u32(std::uint32_t& out, const krel::array<char>& block, attribute_ref ref) noexcept;
[[nodiscard]] bool get_u64(std::uint64_t& out, const krel::array<char>& block, attribute_ref ref) noexcept;
// Length 8 with family 1: port and IPv4; length 20 with family 2: port and IPv6. Only those fields
// are written.
[[nodiscard]] bool get_address(address& out, const krel::array<char>& block, attribute_ref ref) noexcept;
[[nodiscard]] bool get_error_info(std::int32_t& error_class, std::int32_t& number, string& reason,
                                  const krel::array<char>& block, attribute_ref ref);
// Replaces out with the value bytes.
[[nodiscard]] bool get_bytes(string& out, const krel::array<char>& block, attribute_ref ref);

// XOR coding of an address attribute's port and address, for the given message (its own inverse).
// The family is the value's own (IPv6 when it has one); coded attributes are read and written
// through get_xor_address and set_xor_address, since an IPv6 value whose bytes are zero is no IPv4
// address.
void xor_address(address& value, const message& m) noexcept;
// set_address of the value XOR-coded for m, in the value's own family.
void set_xor_address(krel::array<char>& block, attribute_ref ref, const address& value, const message& m);
// get_address, then XOR-decoded for m by the family the attribute carries.
[[nodiscard]] bool get_xor_address(address& out, const krel::array<char>& block, attribute_ref ref,
                                   const message& m) noexcept;

// Fills the 12 identifier bytes from the secure random generator.
void new_transaction_id(message& m);

// Append the wire form to out and return out. MESSAGE-INTEGRITY (when a key is given) and FINGERPRINT
// (when asked) are added after the block. The short-term key is the given bytes; the long-term key is
// MD5(username ":" realm ":" password). A block too large for the 16-bit length raises
// krel::general_exception.
krel::array<char>& encode(const message& m, krel::array<char>& out, bool with_fingerprint);
krel::array<char>& encode_with_key(const message& m, krel::array<char>& out, array_const_ref<char> key,
                                   bool with_fingerprint);
krel::array<char>& encode_with_credentials(const message& m, krel::array<char>& out, array_const_ref<char> realm,
                                           array_const_ref<char> username, array_const_ref<char> password,
                                           bool with_fingerprint);

// Quick test of a received datagram (the magic cookie is not looked at).
[[nodiscard]] bool is_stun_message(const char* data, std::size_t size) noexcept;

// Parses a datagram. On success replaces the message and sets integrity_input to the bytes a
// MESSAGE-INTEGRITY covers; on false both are untouched. Attributes after MESSAGE-INTEGRITY other
// than FINGERPRINT are dropped. Refused: a datagram longer or shorter than its header's length says,
// and a FINGERPRINT that is not the last attribute, not four bytes long or whose CRC does not match.
[[nodiscard]] bool decode(message& m, krel::array<char>& integrity_input, const char* data, std::size_t size);

// 0: the short-term key matches; 2: no usable MESSAGE-INTEGRITY; 3: no match. The MAC is compared
// in constant time.
[[nodiscard]] std::int32_t check_integrity(const message& m, const krel::array<char>& integrity_input,
                                           array_const_ref<char> key);
// 0: the password as short-term key matches; 1: the long-term key matches; 2, 3 as above.
[[nodiscard]] std::int32_t check_integrity_with_credentials(const message& m,
                                                            const krel::array<char>& integrity_input,
                                                            array_const_ref<char> realm,
                                                            array_const_ref<char> username,
                                                            array_const_ref<char> password);

// Appends the log text: "Request Binding; Id: <hex> {attr: value; ...}".
string& to_string(const message& m, string& out);

} // namespace krel::network::stun
