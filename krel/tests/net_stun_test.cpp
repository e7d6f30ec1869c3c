// STUN messages: the RFC 5769 sample messages read and built byte for byte, the attribute block
// writers and readers, malformed datagrams, integrity checks and the log text.
#include "krel_hash_crc32.h"
#include "krel_net_stun.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_seed_support.h"

namespace stun = krel::network::stun;

namespace {

// Reads a sample file as raw bytes. It uses EXPECT because a fatal ASSERT cannot stand in a
// function that returns a value; a file that cannot be opened therefore marks the test as failed
// and gives an empty string.
std::string read_vector(const char* name) {
    const std::filesystem::path path = std::filesystem::path(KREL_SHARED_VECTORS_DIR) / "stun" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string bytes_of(const krel::array<char>& a) { return std::string(a.data(), static_cast<std::size_t>(a.size())); }

// Takes two digits at a time, so "2112" becomes the bytes 0x21 and 0x12. A single digit left at
// the end is dropped. Blanks are not skipped, so spaced text has to be stripped first.
std::string from_hex(const char* hex) {
    std::string out;
    for (std::size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// The hex text must hold at least 24 digits, because 12 bytes are copied whatever its length.
void set_id(stun::message& m, const char* hex) {
    const std::string id = from_hex(hex);
    std::memcpy(m.transaction_id, id.data(), 12);
}

// The three-step write of one attribute.
template <class Writer> stun::attribute_ref put(krel::array<char>& block, std::uint16_t type, Writer writer) {
    // ref keeps the value length from before the write. When the type is already in the block, its
    // fill is that of the old value, and finish_attribute() needs it together with the old block
    // size to close up the bytes after the new value. The reference returned carries the new
    // length.
    const stun::attribute_ref ref = stun::add_attribute(block, type);
    const std::int32_t size_before = block.size();
    writer(ref);
    return stun::finish_attribute(block, ref, size_before, stun::attribute_fill(ref.length));
}

// The text goes in as a C string, so it ends at its first zero byte. An empty text is allowed and
// leaves an attribute with length 0.
stun::attribute_ref put_text(krel::array<char>& block, std::uint16_t type, const char* text) {
    return put(block, type, [&](stun::attribute_ref ref) { stun::set_bytes(block, ref, text); });
}

// RFC 5769 pads its text attributes with blanks where the writer puts zeros; both are valid fill.
void fill_with_blanks(krel::array<char>& block, stun::attribute_ref ref) {
    for (std::int32_t i = 0; i < stun::attribute_fill(ref.length); ++i)
        block[ref.offset + 4 + ref.length + i] = ' ';
}

constexpr char short_term_password[] = "VOgYmcXo6WrTqBz/QlBxDz";
// Spelled as escaped bytes, so the encoding of this source file has no effect on it. It is 18
// bytes long and gets 2 bytes of fill.
constexpr char long_term_user[] = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";

// parse() is called with 0 for its number argument and the port is set afterwards, so the text
// holds the bare address.
krel::network::address address_of(const char* text, std::uint16_t port) {
    krel::network::address a = krel::network::address::parse(text, 0, true);
    a.port = port;
    return a;
}

// The attributes stand in the order of the sample, since the result is compared byte for byte.
// MESSAGE-INTEGRITY and FINGERPRINT are left out here; encode_sample() has them added. Class and
// method keep their defaults, which encode as a Binding request.
stun::message sample_request() {
    stun::message m;
    set_id(m, "b7e7a701bc34d686fa87dfae");
    put_text(m.attributes, stun::attribute::software, "STUN test client");
    put(m.attributes, stun::attribute::ice_priority, [&](auto ref) { stun::set_u32(m.attributes, ref, 0x6e0001ff); });
    put(m.attributes, stun::attribute::ice_controlled,
        [&](auto ref) { stun::set_u64(m.attributes, ref, 0x932ff9b151263b36); });
    fill_with_blanks(m.attributes, put_text(m.attributes, stun::attribute::username, "evtj:h6vY"));
    return m;
}

stun::message sample_response(const krel::network::address& mapped) {
    stun::message m;
    m.message_class = stun::message_class::success_response;
    // The id has to be set before xor_address() runs, because the mask of an IPv6 address includes
    // it.
    set_id(m, "b7e7a701bc34d686fa87dfae");
    fill_with_blanks(m.attributes, put_text(m.attributes, stun::attribute::software, "test vector"));
    // Coding happens on a copy and set_address() then writes the coded form as it stands; it
    // applies no XOR of its own.
    krel::network::address coded = mapped;
    stun::xor_address(coded, m);
    put(m.attributes, stun::attribute::xor_mapped_address, [&](auto ref) { stun::set_address(m.attributes, ref, coded); });
    return m;
}

// The zero fill of the writer is left alone here, unlike in the other samples: the user name gets
// 2 bytes, the 28-byte nonce none and the 11-byte realm one.
stun::message sample_long_term_request() {
    stun::message m;
    set_id(m, "78ad3433c6ad72c029da412e");
    put_text(m.attributes, stun::attribute::username, long_term_user);
    put_text(m.attributes, stun::attribute::nonce, "f//499k954d6OL34oL9FSTvy64sA");
    put_text(m.attributes, stun::attribute::realm, "example.org");
    return m;
}

// One sample: the file with the expected bytes and the function that builds the same message
// without its MAC. long_term selects the key and first_attribute is the type expected at offset 0
// of the block.
struct sample_case {
    const char* file;
    stun::message (*build)();
    bool long_term;
    std::int32_t message_class;
    std::uint16_t first_attribute;
};

// The table holds pointers to functions without parameters, so these two bind the address for
// sample_response().
stun::message ipv4_response() { return sample_response(address_of("192.0.2.1", 32853)); }
stun::message ipv6_response() { return sample_response(address_of("2001:db8:1234:5678:11:2233:4455:6677", 32853)); }

// A sample added here must carry a MESSAGE-INTEGRITY attribute, since the parse test cuts the
// block at its offset and encodes it again.
const sample_case sample_cases[] = {
    {"sample_request.bin", sample_request, false, stun::message_class::request, stun::attribute::software},
    {"sample_ipv4_response.bin", ipv4_response, false, stun::message_class::success_response, stun::attribute::software},
    {"sample_ipv6_response.bin", ipv6_response, false, stun::message_class::success_response, stun::attribute::software},
    {"sample_request_long_term_auth.bin", sample_long_term_request, true, stun::message_class::request,
     stun::attribute::username},
};

// The long-term sample is signed with the key from realm, user and password and has no
// FINGERPRINT; the others use the password itself as key and end with one. The flags have to stay
// like this for the bytes to match the files.
krel::array<char> encode_sample(const sample_case& c, const stun::message& m) {
    krel::array<char> out;
    if (c.long_term)
        return stun::encode_with_credentials(m, out, "example.org", long_term_user, "TheMatrIX", false);
    return stun::encode_with_key(m, out, short_term_password, true);
}

bool decode(stun::message& m, krel::array<char>& input, const std::string& bytes) {
    return stun::decode(m, input, bytes.data(), bytes.size());
}

} // namespace

TEST(Stun, Rfc5769SamplesBuildByteForByte) {
    for (const sample_case& c : sample_cases) {
        SCOPED_TRACE(c.file);
        const std::string wire = read_vector(c.file);
        record_fuzz_seed("stun_fuzz", fuzz_prefix(fuzz_seed::stun_datagram), wire);
        // The comparison covers the whole datagram, so the length field, the fill, the MAC and the
        // CRC all have to be right at once.
        EXPECT_EQ(bytes_of(encode_sample(c, c.build())), wire);
    }
}

TEST(Stun, Rfc5769SamplesParseAndAuthenticate) {
    for (const sample_case& c : sample_cases) {
        SCOPED_TRACE(c.file);
        const std::string wire = read_vector(c.file);
        EXPECT_TRUE(stun::is_stun_message(wire.data(), wire.size()));
        stun::message m;
        krel::array<char> input;
        ASSERT_TRUE(decode(m, input, wire));
        EXPECT_EQ(m.message_class, c.message_class);
        EXPECT_EQ(m.method, stun::method::binding);
        // The block is the datagram's attributes as they came.
        EXPECT_EQ(bytes_of(m.attributes), wire.substr(20));
        // Offsets count from the start of the attribute block, not of the datagram, so the first
        // attribute is at 0.
        EXPECT_EQ(stun::find_attribute(m.attributes, c.first_attribute).offset, 0);
        if (c.long_term) {
            // The checker's results, as used throughout these tests: 0 for a match with the
            // password as key, 1 for a match with the long-term key, 2 when there is no usable
            // MAC, 3 when the MAC does not match.
            EXPECT_EQ(stun::check_integrity_with_credentials(m, input, "example.org", long_term_user, "TheMatrIX"), 1);
            EXPECT_EQ(stun::check_integrity_with_credentials(m, input, "example.org", long_term_user, "thematrix"), 3);
        } else {
            EXPECT_EQ(stun::check_integrity(m, input, short_term_password), 0);
            // The checker with credentials also accepts a MAC made with the bare password and then
            // reports 0 instead of 1. Realm and user play no part in that match, so arbitrary ones
            // will do.
            EXPECT_EQ(stun::check_integrity_with_credentials(m, input, "r", "u", short_term_password), 0);
            // Differs from the right password only in the case of the last letter.
            EXPECT_EQ(stun::check_integrity(m, input, "VOkJxbRl1RmTxUk/WvJxBT"), 3);
        }
        // The message decoded, its own MESSAGE-INTEGRITY and FINGERPRINT dropped, encodes to the datagram.
        stun::message again = m;
        const stun::attribute_ref integrity = stun::find_attribute(again.attributes, stun::attribute::message_integrity);
        // Cuts the MAC attribute and whatever follows it. The earlier attributes keep their
        // received fill bytes, so blanks used as fill survive the round trip without
        // fill_with_blanks().
        again.attributes.resize(integrity.offset);
        EXPECT_EQ(bytes_of(encode_sample(c, again)), wire);

        // A change of any covered byte, or of the MAC itself, is refused.
        const auto mac_at = static_cast<std::size_t>(20 + integrity.offset);
        // The four places are the low byte of the length field, a byte of the transaction id, the
        // last byte before the MAC attribute and the last of the 20 MAC bytes, which follow a
        // 4-byte attribute header.
        for (std::size_t at : {std::size_t{3}, std::size_t{10}, mac_at - 1, mac_at + 4 + 19}) {
            std::string bad = wire;
            bad[at] = static_cast<char>(bad[at] ^ 0x01);
            stun::message tampered;
            krel::array<char> tampered_input;
            // In the samples that end with a FINGERPRINT, decode() already refuses the change
            // because of the CRC. The long-term sample has none, so there the id, the last covered
            // byte and the MAC byte are left for the integrity check to catch.
            if (!decode(tampered, tampered_input, bad))
                continue; // a changed length field may make the datagram unreadable
            EXPECT_EQ(c.long_term ? stun::check_integrity_with_credentials(tampered, tampered_input, "example.org",
                                                                           long_term_user, "TheMatrIX")
                                  : stun::check_integrity(tampered, tampered_input, short_term_password),
                      3)
                << at;
        }
    }
}

TEST(Stun, Rfc5769XorMappedAddresses) {
    const struct {
        const char* file;
        const char* address;
    } cases[] = {{"sample_ipv4_response.bin", "192.0.2.1"},
                 {"sample_ipv6_response.bin", "2001:db8:1234:5678:11:2233:4455:6677"}};
    for (const auto& c : cases) {
        stun::message m;
        krel::array<char> input;
        // The datagram is a temporary that ends with this call; what follows reads m alone.
        ASSERT_TRUE(decode(m, input, read_vector(c.file)));
        krel::network::address mapped;
        ASSERT_TRUE(stun::get_address(mapped, m.attributes,
                                      stun::find_attribute(m.attributes, stun::attribute::xor_mapped_address)));
        // get_address() returned the coded value, so it is decoded in place here. The IPv6 case
        // passes only if the mask takes in the transaction id of m.
        stun::xor_address(mapped, m);
        EXPECT_EQ(mapped, address_of(c.address, 32853)) << c.file;
    }
}

TEST(Stun, EncodedSizesAndTrailingAttributes) {
    stun::message m;
    set_id(m, "000102030405060708090a0b");
    krel::array<char> out;
    // With no attributes the result is the bare header: type 0001, length 0, the cookie and the 12
    // id bytes, 20 in all.
    EXPECT_EQ(bytes_of(stun::encode(m, out, false)), from_hex("000100002112a442000102030405060708090a0b"));

    // FINGERPRINT adds 8 bytes and MESSAGE-INTEGRITY 24, a 4-byte header and 20 bytes of MAC. Both
    // together give 20 + 24 + 8 = 52, and the length field leaves out the header: 32.
    const struct {
        const char* key;
        bool fingerprint;
        std::size_t size;
        int length;
    } cases[] = {{nullptr, true, 28, 8}, {"k", false, 44, 24}, {"k", true, 52, 32}};
    for (const auto& c : cases) {
        krel::array<char> wire;
        if (c.key)
            stun::encode_with_key(m, wire, c.key, c.fingerprint);
        else
            stun::encode(m, wire, c.fingerprint);
        ASSERT_EQ(static_cast<std::size_t>(wire.size()), c.size);
        // The length is big-endian. The casts are needed because plain char may be signed, and a
        // byte from 0x80 up would otherwise widen to a negative number.
        EXPECT_EQ((static_cast<unsigned char>(wire[2]) << 8) | static_cast<unsigned char>(wire[3]), c.length);
        stun::message back;
        krel::array<char> input;
        ASSERT_TRUE(stun::decode(back, input, wire.data(), static_cast<std::size_t>(wire.size())));
        if (c.key) {
            // The MAC was computed while the length read block + 24, as the checker reconstructs it.
            EXPECT_EQ(stun::check_integrity(back, input, c.key), 0);
            // The length in the input stops at the end of the MAC. In the last case the datagram
            // says 32, but the FINGERPRINT behind the MAC is not counted here, so the input says
            // 24.
            EXPECT_EQ((static_cast<unsigned char>(input[2]) << 8) | static_cast<unsigned char>(input[3]), 24);
        }
        if (c.fingerprint) {
            const stun::attribute_ref ref = stun::find_attribute(back.attributes, stun::attribute::fingerprint);
            // The attribute takes 8 bytes, so this holds exactly when it is the last one in the
            // block.
            EXPECT_EQ(ref.offset + 8, back.attributes.size());
        }
    }
    // Encoding appends: what out held stays in front.
    krel::array<char> prefixed("xy");
    stun::encode(m, prefixed, false);
    // Two bytes that were there before plus a header of 20.
    EXPECT_EQ(prefixed.size(), 22);
    EXPECT_EQ(prefixed[0], 'x');
}

TEST(Stun, AttributeWritesReplaceAndRefill) {
    krel::array<char> block;
    const stun::attribute_ref first = put_text(block, stun::attribute::realm, "abcde");
    EXPECT_EQ(first.length, 5);
    // 4 header bytes, 5 of value and 3 of fill make 12. The literal is split after \x05 because a
    // hex escape goes on for as long as hex digits follow and would swallow the letters a to e;
    // the explicit size is needed for the zero bytes.
    EXPECT_EQ(bytes_of(block), std::string("\x00\x14\x00\x05" "abcde\0\0\0", 12));
    put(block, stun::attribute::lifetime, [&](auto ref) { stun::set_u32(block, ref, 600); });
    // Writing the same type again replaces its value in place; the attributes after it move.
    put_text(block, stun::attribute::realm, "abcdefgh");
    EXPECT_EQ(bytes_of(block), std::string("\x00\x14\x00\x08" "abcdefgh" "\x00\x0d\x00\x04\x00\x00\x02\x58", 20));
    // An empty value does not remove the attribute: its 4-byte header stays with length 0, so the
    // block shrinks by 8 to 12 bytes.
    put_text(block, stun::attribute::realm, "");
    EXPECT_EQ(bytes_of(block), std::string("\x00\x14\x00\x00" "\x00\x0d\x00\x04\x00\x00\x02\x58", 12));
    std::uint32_t lifetime = 0;
    // Looked up again because the replacements moved it; a reference taken earlier would point at
    // the old place.
    EXPECT_TRUE(stun::get_u32(lifetime, block, stun::find_attribute(block, stun::attribute::lifetime)));
    EXPECT_EQ(lifetime, 600u);

    // Repeatable attributes: two peer addresses, found in order.
    krel::array<char> peers;
    for (const char* peer : {"192.0.2.1", "2001:db8::1"}) {
        // append_attribute() starts another attribute even when the type is already there, where
        // put() with add_attribute() would replace the first address. A new attribute has no old
        // value, so the fill given to finish_attribute() is 0.
        const stun::attribute_ref ref = stun::append_attribute(peers, stun::attribute::xor_peer_address);
        const std::int32_t before = peers.size();
        stun::set_address(peers, ref, address_of(peer, 9));
        stun::finish_attribute(peers, ref, before, 0);
    }
    // An IPv4 address value has 8 bytes and an IPv6 one 20: family, port and address. Each comes
    // with a 4-byte attribute header.
    EXPECT_EQ(peers.size(), 12 + 24);
    krel::network::address second;
    // The reference is made by hand: the second attribute starts at 12, behind the first, and has
    // a 20-byte value. No XOR is involved, since set_address() and get_address() move the address
    // as it is, even under an XOR type.
    EXPECT_TRUE(stun::get_address(second, peers, stun::attribute_ref{12, 20}));
    EXPECT_EQ(second, address_of("2001:db8::1", 9));

    // The other writers' wire forms.
    krel::array<char> misc;
    put(misc, stun::attribute::error_info, [&](auto ref) { stun::set_error_info(misc, ref, 4, 1, "Unauthorized"); });
    put(misc, stun::attribute::requested_transport, [&](auto ref) { stun::set_requested_transport(misc, ref, 17); });
    put(misc, stun::attribute::channel_number, [&](auto ref) { stun::set_channel_number(misc, ref, 0x4001); });
    unsigned char mac[20];
    std::memset(mac, 0xAB, sizeof mac);
    // Takes a finished MAC and writes it as it is; nothing is computed from the block here.
    stun::set_message_integrity(misc, mac);
    // The attributes take 20, 8 and 8 bytes, and the MAC's header 4, which makes the 40 given as
    // the size. The error value is two zero bytes, class 4, number 1 and the 12 letters of the
    // reason, so its length is 16.
    EXPECT_EQ(bytes_of(misc), std::string("\x00\x09\x00\x10\x00\x00\x04\x01" "Unauthorized"
                                          "\x00\x19\x00\x04\x11\x00\x00\x00"
                                          "\x00\x0c\x00\x04\x40\x01\x00\x00"
                                          "\x00\x08\x00\x14",
                                          40) +
                                  std::string(20, '\xAB'));
    std::int32_t error_class = 0, number = 0;
    krel::string reason;
    EXPECT_TRUE(stun::get_error_info(error_class, number, reason, misc,
                                     stun::find_attribute(misc, stun::attribute::error_info)));
    EXPECT_EQ(error_class * 100 + number, 401);
    EXPECT_EQ(std::string(reason.data(), static_cast<std::size_t>(reason.size())), "Unauthorized");

    // A reference outside the block is a programming error, not a write past the end.
    krel::array<char> small;
    // The block is empty and the reference starts at 8, so the write has no bytes to land in and
    // must throw.
    EXPECT_ANY_THROW(stun::set_u32(small, stun::attribute_ref{8, 0}, 1));
}

TEST(Stun, ReadersRefuseWrongSizes) {
    krel::array<char> block;
    // Three bytes fit none of the readers below: they need 4, 8, 8 or 20, and at least 4 for the
    // error class and number.
    put_text(block, stun::attribute::data, "abc");
    const stun::attribute_ref ref = stun::find_attribute(block, stun::attribute::data);
    // The outputs start with values a reader would hardly produce by accident, so the checks below
    // show that a refused read leaves them untouched.
    std::uint32_t u32 = 7;
    std::uint64_t u64 = 7;
    krel::network::address a = address_of("192.0.2.9", 1);
    std::int32_t c = 7, n = 7;
    krel::string reason("kept");
    EXPECT_FALSE(stun::get_u32(u32, block, ref));
    EXPECT_FALSE(stun::get_u64(u64, block, ref));
    EXPECT_FALSE(stun::get_address(a, block, ref));
    EXPECT_FALSE(stun::get_error_info(c, n, reason, block, ref));
    EXPECT_EQ(u32, 7u);
    EXPECT_EQ(u64, 7u);
    EXPECT_EQ(a, address_of("192.0.2.9", 1));
    EXPECT_EQ(c, 7);
    EXPECT_EQ(reason.view(), krel::string("kept").view());
    // An address whose family does not match its length.
    krel::array<char> wrong_family;
    // The value has 8 bytes, the size of an IPv4 address, but names family 2, which is IPv6. The
    // explicit count of 12 is needed because the literal contains zero bytes.
    wrong_family.append(krel::array_const_ref<char>("\x00\x01\x00\x08\x00\x02\x00\x01\x7f\x00\x00\x01", 12));
    EXPECT_FALSE(stun::get_address(a, wrong_family, stun::find_attribute(wrong_family, stun::attribute::mapped_address)));
    // A reference past the block reads nothing.
    EXPECT_FALSE(stun::get_u32(u32, block, stun::attribute_ref{4, 4}));
    krel::string bytes;
    EXPECT_FALSE(stun::get_bytes(bytes, block, stun::attribute_ref{0, 40}));
}

TEST(Stun, MalformedDatagramsAreRefusedAndLeaveTheMessage) {
    // This sample has 80 bytes and a length field of 0x3C, which is 60. The cases below change
    // single bytes at places fixed by that layout, so they depend on this very file.
    const std::string good = read_vector("sample_ipv4_response.bin");
    // In the last case the length field says 8, but a 5-byte value needs 4 + 5 + 3 = 12 with its
    // fill. The missing bytes are in the datagram behind the stated length, so a check against the
    // datagram's size alone would let it through.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"19 bytes", good.substr(0, 19)},
        {"top bit of the type", "\x80" + good.substr(1)},
        {"second bit of the type", "\x40" + good.substr(1)},
        {"length not a multiple of 4", good.substr(0, 3) + "\x3d" + good.substr(4)},
        {"length past the datagram", good.substr(0, 3) + "\x40" + good.substr(4)},
        {"datagram cut short", good.substr(0, good.size() - 4)},
        // SOFTWARE claims 200 value bytes inside a 60-byte block.
        {"value past the block", good.substr(0, 22) + std::string("\x00\xc8", 2) + good.substr(24)},
        // The last attribute's length runs 4 bytes past the block's end.
        {"last value past the block", good.substr(0, 74) + std::string("\x00\x08", 2) + good.substr(76)},
        // A 5-byte value whose fill lies beyond the 8 bytes the length field gives.
        {"fill past the block", from_hex("000100082112a442000102030405060708090a0b") +
                                    from_hex("0006000561626364") + from_hex("65000000")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record_fuzz_seed("stun_fuzz", fuzz_prefix(fuzz_seed::stun_datagram), c.bytes);
        stun::message m;
        // The message and the input get recognisable contents first: decode() must not write to
        // either until the whole datagram has been accepted.
        m.method = 42;
        m.attributes.append(krel::array_const_ref<char>("keep", 4));
        krel::array<char> input("unchanged");
        EXPECT_FALSE(stun::decode(m, input, c.bytes.data(), c.bytes.size()));
        EXPECT_EQ(m.method, 42);
        EXPECT_EQ(bytes_of(m.attributes), "keep");
        EXPECT_EQ(bytes_of(input), "unchanged");
    }
    // Every prefix of a good datagram shorter than its length field is refused.
    for (std::size_t n = 0; n < good.size(); ++n) {
        stun::message m;
        krel::array<char> input;
        EXPECT_FALSE(stun::decode(m, input, good.data(), n)) << n;
    }
}

// is_stun_message() answers from the size and the header and is looser than decode() about the
// length.
TEST(Stun, QuickTest) {
    const std::string good = read_vector("sample_request.bin");
    // The sample has 108 bytes. A length of 0x6C, 108, passes because the field itself is compared
    // with the datagram's size, although header and attributes would then need 128 bytes; decode()
    // refuses such a datagram. The method counts too: 12 passes, 5 and 13 do not. A missing cookie
    // is accepted, as older messages have none.
    const struct {
        std::string bytes;
        bool stun;
    } cases[] = {
        {good, true},
        {good.substr(0, 19), false},
        {"\xc0" + good.substr(1), false},
        {good.substr(0, 3) + "\x3d" + good.substr(4), false},
        {good.substr(0, 3) + "\x6c" + good.substr(4), true},  // 108: not above the datagram's size
        {good.substr(0, 3) + "\x70" + good.substr(4), false}, // 112
        {std::string("\x00\x05", 2) + good.substr(2), false},  // method 5
        {std::string("\x00\x0c", 2) + good.substr(2), true},   // method 12
        {std::string("\x00\x0d", 2) + good.substr(2), false},  // method 13
        {std::string("\x00\x01", 2) + good.substr(2, 2) + "\x01\x02\x03\x04" + good.substr(8), true}, // no cookie
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stun::is_stun_message(c.bytes.data(), c.bytes.size()), c.stun) << c.bytes.size();
    }
}

// The FINGERPRINT attribute for `wire` (a whole message without one): sets the header's length to
// count the attribute, as RFC 5389 section 15.5 has it, and returns the attribute's 8 bytes.
std::string fingerprint_attribute(krel::array<char>& wire) {
    // Works on a wire of 68 bytes like this: 68 - 20 + 8 = 56 goes into the length field. The
    // caller's array is changed, but the attribute is only returned and still has to be appended.
    const std::size_t length = static_cast<std::size_t>(wire.size()) - 20 + 8;
    wire[2] = static_cast<char>(length >> 8);
    wire[3] = static_cast<char>(length & 0xFF);
    krel::hash::crc32 crc;
    // The length must be patched before this, because the CRC covers the header as it is finally
    // sent.
    crc.update(reinterpret_cast<const unsigned char*>(wire.data()), static_cast<std::size_t>(wire.size()));
    const std::uint32_t value = crc.finish() ^ 0x5354554Eu;
    std::string attribute("\x80\x28\x00\x04", 4);
    // Writes the value with the highest byte first. The shift binds tighter than the &, so each
    // step takes one byte of the value.
    for (int shift = 24; shift >= 0; shift -= 8)
        attribute.push_back(static_cast<char>(value >> shift & 0xFF));
    return attribute;
}

// FINGERPRINT is checked (value, size, place) and the datagram holds the framed message and nothing
// more. The RFC 5769 request carries a FINGERPRINT as its last attribute.
TEST(Stun, FingerprintAndFramingAreChecked) {
    const std::string good = read_vector("sample_request.bin");
    // The cases below cut and replace the last 8 bytes, so this makes sure that they are the
    // FINGERPRINT: type 0x8028 and a length of 4.
    ASSERT_EQ(good.substr(good.size() - 8, 4), std::string("\x80\x28\x00\x04", 4));
    // Sets the length to fit the changed size. Without it the cases that use it would already be
    // refused for their framing and would not show that the FINGERPRINT's place and size are
    // checked.
    auto with_length = [](std::string bytes) {
        const std::size_t length = bytes.size() - 20;
        bytes[2] = static_cast<char>(length >> 8);
        bytes[3] = static_cast<char>(length & 0xFF);
        return bytes;
    };
    // Starts from the good datagram each time, so the cases do not build on each other.
    auto flipped = [&](std::size_t at) {
        std::string bytes = good;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        return bytes;
    };
    const std::string fingerprint_value = good.substr(good.size() - 4);
    // The byte 12 from the end lies inside the MAC, which the CRC covers as well. In the three
    // cases with trailing data the length field stays as it was, so the surplus lies outside the
    // framed message and that alone has to cause the refusal.
    const struct {
        const char* name;
        std::string bytes;
        bool accepted;
    } cases[] = {
        {"as sent", good, true},
        {"CRC bit flipped", flipped(good.size() - 1), false},
        {"covered byte flipped", flipped(good.size() - 12), false},
        {"transaction id bit flipped", flipped(10), false},
        {"attribute after FINGERPRINT", with_length(good + std::string("\x00\x15\x00\x00", 4)), false},
        {"eight-byte FINGERPRINT",
         with_length(good.substr(0, good.size() - 8) + std::string("\x80\x28\x00\x08", 4) + fingerprint_value +
                     fingerprint_value),
         false},
        {"one byte after the message", good + "x", false},
        {"four bytes after the message", good + std::string(4, '\0'), false},
        {"a second message after the message", good + good, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record_fuzz_seed("stun_fuzz", fuzz_prefix(fuzz_seed::stun_datagram), c.bytes);
        stun::message m;
        krel::array<char> input;
        EXPECT_EQ(stun::decode(m, input, c.bytes.data(), c.bytes.size()), c.accepted);
    }
}

TEST(Stun, DecodeKeepsOnlyFingerprintAfterIntegrity) {
    stun::message m;
    put_text(m.attributes, stun::attribute::username, "user");
    krel::array<char> wire;
    stun::encode_with_key(m, wire, "key", false);
    // USERNAME takes 8 bytes and the MAC attribute 24, so this is 32: the end of
    // MESSAGE-INTEGRITY, counted from the start of the block.
    const std::int32_t integrity_end = wire.size() - 20;
    // Append, behind MESSAGE-INTEGRITY, a NONCE and a REALM, then a FINGERPRINT over all of it.
    wire.append(krel::array_const_ref<char>("\x00\x15\x00\x01n\x00\x00\x00" "\x00\x14\x00\x02rr\x00\x00", 16));
    // This also sets the length in wire to 56, so it has to come after the two attributes are
    // appended and before the datagram is used.
    const std::string fingerprint = fingerprint_attribute(wire);
    wire.append(krel::array_const_ref<char>(fingerprint.data(), 8));
    record_fuzz_seed("stun_fuzz", fuzz_prefix(fuzz_seed::stun_datagram), bytes_of(wire));
    stun::message back;
    krel::array<char> input;
    ASSERT_TRUE(stun::decode(back, input, wire.data(), static_cast<std::size_t>(wire.size())));
    // NONCE and REALM are gone although the CRC covers them: the MAC does not, so their contents
    // are not vouched for. The block is left with the first 32 bytes and the 8 of the FINGERPRINT.
    EXPECT_EQ(bytes_of(back.attributes), bytes_of(wire).substr(20, static_cast<std::size_t>(integrity_end)) + fingerprint);
    // find_attribute() reports a missing type with an offset equal to the block's size.
    EXPECT_EQ(stun::find_attribute(back.attributes, stun::attribute::nonce).offset, back.attributes.size());
    // The input ends where the MAC attribute begins: 20 + 32 - 24 = 28 bytes, which are the header
    // and USERNAME.
    EXPECT_EQ(input.size(), 20 + integrity_end - 24);
    // The length in the input is 32, up to and including the MAC, while the datagram says 56. The
    // signer computed its MAC with 32 in the header, so the received value would not verify.
    EXPECT_EQ(static_cast<unsigned char>(input[3]), integrity_end);
    EXPECT_EQ(stun::check_integrity(back, input, "key"), 0);

    // Without MESSAGE-INTEGRITY the input is the header with length 0, and there is nothing to check.
    stun::message plain;
    krel::array<char> plain_wire;
    stun::encode(m, plain_wire, true);
    ASSERT_TRUE(stun::decode(plain, input, plain_wire.data(), static_cast<std::size_t>(plain_wire.size())));
    // The expected bytes are the type, two zero bytes for the length, then cookie and id. input
    // still held the 28 bytes of the previous message, so this also shows that decode() replaces
    // its contents.
    EXPECT_EQ(bytes_of(input), bytes_of(plain_wire).substr(0, 2) + std::string(2, '\0') + bytes_of(plain_wire).substr(4, 16));
    EXPECT_EQ(stun::check_integrity(plain, input, "key"), 2);
    EXPECT_EQ(stun::check_integrity_with_credentials(plain, input, "r", "u", "key"), 2);
}

TEST(Stun, ShortIntegrityValueIsUnusable) {
    stun::message m;
    // The value has 16 bytes instead of 20. decode() accepts that as an ordinary attribute, and
    // the checker then reports 2, no usable MAC, rather than 3 for a mismatch.
    put_text(m.attributes, stun::attribute::message_integrity, "0123456789abcdef");
    krel::array<char> wire;
    stun::encode(m, wire, false);
    stun::message back;
    krel::array<char> input;
    ASSERT_TRUE(stun::decode(back, input, wire.data(), static_cast<std::size_t>(wire.size())));
    EXPECT_EQ(stun::check_integrity(back, input, "key"), 2);
    // Only the last MAC byte differs: all 20 bytes count.
    stun::message signed_message;
    krel::array<char> signed_wire;
    stun::encode_with_key(signed_message, signed_wire, "key", false);
    // The message is encoded without a FINGERPRINT; with one, decode() would refuse the flipped
    // bit before the integrity check could see it.
    signed_wire[signed_wire.size() - 1] = static_cast<char>(signed_wire[signed_wire.size() - 1] ^ 0x80);
    ASSERT_TRUE(stun::decode(back, input, signed_wire.data(), static_cast<std::size_t>(signed_wire.size())));
    EXPECT_EQ(stun::check_integrity(back, input, "key"), 3);
}

TEST(Stun, ClassicMessagesAndXorCoding) {
    // RFC 3489: bytes 4-7 belong to the 128-bit identifier.
    const std::string classic = from_hex("0101000c0102030405060708090a0b0c0d0e0f10" "00010008000114e9c0000207");
    record_fuzz_seed("stun_fuzz", fuzz_prefix(fuzz_seed::stun_datagram), classic);
    stun::message m;
    krel::array<char> input;
    ASSERT_TRUE(decode(m, input, classic));
    krel::string text;
    // Without the cookie the log shows all 16 identifier bytes, 32 digits, where a message with
    // the cookie shows the 12 bytes of the transaction id.
    EXPECT_EQ(stun::to_string(m, text).view(),
              krel::string("Success Binding; Id: 0102030405060708090A0B0C0D0E0F10 {mapped_address: 192.0.2.7:5353}").view());

    // IPv4 always XORs with the fixed cookie; IPv6 with the message's cookie field and identifier.
    const krel::network::address v4 = address_of("192.0.2.1", 32853);
    krel::network::address coded = v4;
    stun::xor_address(coded, m);
    // 0xC0000201 XOR 0x2112A442 gives 0xE112A643, and the port 0x8055 XOR 0x2112 gives 0xA147. The
    // cookie field of m, 01020304, has no influence here.
    EXPECT_EQ(coded.ipv4, 0xE112A643u);
    EXPECT_EQ(coded.port, 0xA147);
    // Applying the same mask twice restores the value, so one function both codes and decodes.
    stun::xor_address(coded, m);
    EXPECT_EQ(coded, v4);
    const krel::network::address v6 = address_of("2001:db8::1", 5060);
    coded = v6;
    stun::xor_address(coded, m);
    // The eight 16-bit groups take the mask in order: the first gets the first half of the cookie
    // field, 0x2001 XOR 0x0102 = 0x2103, and the last gets the end of the identifier.
    EXPECT_EQ(coded.ipv6[0], 0x2001 ^ 0x0102);
    EXPECT_EQ(coded.ipv6[7], 0x0001 ^ 0x0F10);
    stun::xor_address(coded, m);
    EXPECT_EQ(coded, v6);
}

// The XOR address attributes decode by the family they carry: an IPv6 value whose 16 bytes are zero
// is the cookie and identifier as an IPv6 address (not the cookie as IPv4), and one equal to the
// mask is the unspecified address, which no address holds.
TEST(Stun, XorAddressesDecodeByTheirFamily) {
    const char* id = "0102030405060708090a0b0c";
    // In the plain IPv6 case 0113A9FA XOR the cookie 2112A442 gives 20010DB8, and the port 0x32D6
    // XOR 0x2112 gives 0x13C4, 5060. Zero bytes turn into the mask itself. An empty address text
    // stands for the case that decodes to no address at all, with only the port left.
    const struct {
        const char* name;
        const char* value; // family, port and address as on the wire
        const char* address;
        std::uint16_t port;
    } cases[] = {
        {"IPv6 of zero bytes", "0002 0000 00000000000000000000000000000000", "2112:a442:102:304:506:708:90a:b0c",
         0x2112},
        {"IPv6 equal to the mask", "0002 3039 2112a442 0102030405060708090a0b0c", "", 0x3039 ^ 0x2112},
        {"IPv6", "0002 32d6 0113a9fa 01020304 05060708 090a0b0d", "2001:db8::1", 5060},
        {"IPv4 of zero bytes", "0001 0000 00000000", "33.18.164.66", 0x2112},
        {"IPv4", "0001 a147 e112a643", "192.0.2.1", 32853},
    };
    for (const std::uint16_t type :
         {stun::attribute::xor_mapped_address, stun::attribute::xor_peer_address, stun::attribute::xor_relayed_address}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " as " + std::to_string(type));
            std::string hex;
            // The blanks in the table are there for reading; from_hex() cannot take them.
            for (const char* p = c.value; *p != 0; ++p)
                if (*p != ' ')
                    hex.push_back(*p);
            const std::string value = from_hex(hex.c_str());
            stun::message m;
            m.message_class = stun::message_class::success_response;
            set_id(m, id);
            // The value goes in as raw bytes, so the datagram does not depend on the address
            // writers and the decoding is tested against an independent form. The size is passed
            // along because the value contains zero bytes.
            put(m.attributes, type, [&](stun::attribute_ref ref) {
                stun::set_bytes(m.attributes, ref,
                                krel::array_const_ref<char>(value.data(), static_cast<std::int32_t>(value.size())));
            });
            krel::array<char> wire;
            stun::encode(m, wire, true);
            record_fuzz_seed("stun_fuzz", fuzz_prefix(fuzz_seed::stun_datagram), bytes_of(wire));
            stun::message back;
            krel::array<char> input;
            ASSERT_TRUE(stun::decode(back, input, wire.data(), static_cast<std::size_t>(wire.size())));
            krel::network::address decoded;
            // The family comes from the attribute's value, while the last argument supplies the
            // message whose cookie and id form the mask.
            ASSERT_TRUE(stun::get_xor_address(decoded, back.attributes, stun::find_attribute(back.attributes, type), back));
            krel::network::address expected = address_of(c.address, c.port);
            // For the empty text the expectation is a default address; the port is set after this,
            // since it is decoded and compared in that case too.
            if (*c.address == 0)
                expected = krel::network::address{};
            expected.port = c.port;
            EXPECT_EQ(decoded, expected);
            // Encoding the decoded address gives the wire value back, whenever an address can hold it.
            if (*c.address != 0) {
                krel::array<char> block;
                put(block, type, [&](stun::attribute_ref ref) { stun::set_xor_address(block, ref, decoded, back); });
                // The first 4 bytes are the attribute's own header, which the table's value does
                // not contain.
                EXPECT_EQ(bytes_of(block).substr(4), value);
            }
            krel::string text;
            stun::to_string(back, text);
            krel::string shown;
            // The expected text comes from the decoded address itself, so the log has to show the
            // same result as get_xor_address(), in particular for the zero-byte and mask cases.
            decoded.append_to(shown);
            EXPECT_NE(std::string(text.data(), static_cast<std::size_t>(text.size())).find(
                          "=xor(" + std::string(shown.data(), static_cast<std::size_t>(shown.size())) + ")"),
                      std::string::npos)
                << std::string(text.data(), static_cast<std::size_t>(text.size()));
        }
    }
}

TEST(Stun, LogText) {
    stun::message response;
    krel::array<char> input;
    ASSERT_TRUE(decode(response, input, read_vector("sample_ipv4_response.bin")));
    krel::string text;
    // An XOR address is logged twice, first as carried and then decoded: the port 41287 is 0xA147,
    // and XOR 0x2112 makes it 32853. The fingerprint is shown in decimal as it was carried.
    EXPECT_EQ(stun::to_string(response, text).view(),
              krel::string("Success Binding; Id: B7E7A701BC34D686FA87DFAE {software: test vector; "
                           "xor_mapped_address: 225.18.166.67:41287=xor(192.0.2.1:32853); "
                           "message_integrity: 2B91F599FD9E90C38C7489F92AF9BA53F06BE7D7; fingerprint: 3229437078}")
                  .view());

    // The transaction id is never set, so the text shows 24 zeros.
    stun::message m;
    m.message_class = stun::message_class::error_response;
    m.method = stun::method::allocate;
    auto& b = m.attributes;
    put(b, stun::attribute::error_info, [&](auto ref) { stun::set_error_info(b, ref, 4, 1, "Unauthorized"); });
    put(b, 0x7777, [&](auto ref) { stun::set_u32(b, ref, 1); }); // not in the table: nothing but the separator
    put(b, stun::attribute::lifetime, [&](auto ref) { stun::set_bytes(b, ref, "abc"); });  // wrong size: hex
    // The text for this flag and the next is "yes" for the values used here; "zz" shows that
    // dont_fragment is reported although it has contents.
    put(b, stun::attribute::even_port, [&](auto ref) { stun::set_bytes(b, ref, "\x80"); });
    put(b, stun::attribute::dont_fragment, [&](auto ref) { stun::set_bytes(b, ref, "zz"); });
    put(b, stun::attribute::requested_transport, [&](auto ref) { stun::set_requested_transport(b, ref, 17); });
    put(b, stun::attribute::channel_number, [&](auto ref) { stun::set_channel_number(b, ref, 0x4001); });
    // The largest 64-bit value makes sure that the number is printed unsigned; as a signed one it
    // would read -1.
    put(b, stun::attribute::ice_controlling, [&](auto ref) { stun::set_u64(b, ref, 0xFFFFFFFFFFFFFFFFull); });
    // The address is written without XOR and logged once, as carried; this type gets no decoded
    // form behind it.
    put(b, stun::attribute::xor_mapped_address_obsolete,
        [&](auto ref) { stun::set_address(b, ref, address_of("2001:db8::1", 80)); });
    put(b, stun::attribute::data, [&](auto ref) { stun::set_bytes(b, ref, "\x01\xfe"); });
    krel::string error_text;
    // The text follows the order of writing. The type 0x7777 leaves an empty place between two
    // separators, and 0x4001 is shown as 16385.
    EXPECT_EQ(stun::to_string(m, error_text).view(),
              krel::string("Error Allocate; Id: 000000000000000000000000 {error_info: 401:Unauthorized; ; "
                           "lifetime: 616263; even_port: yes; dont_fragment: yes; requested_transport: 17; "
                           "channel_number: 16385; ice::controlling: 18446744073709551615; "
                           "xor_mapped_address_obsolete: [2001:db8::1]:80; data: 01FE}")
                  .view());

    stun::message odd;
    // Neither the class 7 nor the method 0x123 has a name, so the text falls back to markers
    // followed by the decimal numbers, 0x123 being 291.
    odd.message_class = 7;
    odd.method = 0x123;
    krel::string odd_text;
    EXPECT_EQ(stun::to_string(odd, odd_text).view(),
              krel::string("<Invalid Value> 7 <Uninterpreted Value> 291; Id: 000000000000000000000000 {}").view());
}

TEST(Stun, MethodAndClassBitsRoundTrip) {
    // Class and method share the 14 low bits of the type field, with the two class bits lying
    // between the twelve method bits. 0x0FFF sets all the method bits and 0x0ABC a mixed pattern,
    // so a bit that lands in the wrong place shows up in one of the comparisons.
    for (std::int32_t method : {1, 3, 4, 6, 7, 8, 9, 0x0FFF, 0x0ABC}) {
        for (std::int32_t message_class = 0; message_class < 4; ++message_class) {
            stun::message m;
            m.method = method;
            m.message_class = message_class;
            krel::array<char> wire;
            stun::encode(m, wire, false);
            // The two top bits of a STUN message are zero; decode() refuses a datagram that has
            // either of them set.
            EXPECT_EQ(static_cast<unsigned char>(wire[0]) & 0xC0, 0);
            stun::message back;
            krel::array<char> input;
            ASSERT_TRUE(stun::decode(back, input, wire.data(), static_cast<std::size_t>(wire.size())));
            EXPECT_EQ(back.method, method);
            EXPECT_EQ(back.message_class, message_class);
        }
    }
    stun::message a, b;
    stun::new_transaction_id(a);
    stun::new_transaction_id(b);
    // Two ids drawn one after the other have to differ, since answers are matched to their
    // requests by these 12 bytes.
    EXPECT_NE(std::memcmp(a.transaction_id, b.transaction_id, 12), 0);
}
