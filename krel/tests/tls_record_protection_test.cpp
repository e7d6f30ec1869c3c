// Record protection: round trips for every cipher, version and transport; CBC records built by OpenSSL
// with every kind of padding and MAC fault; AES-GCM records against OpenSSL EVP; TLS 1.3 inner
// plaintext rules; DTLS 1.3 unified headers, record-number encryption, reconstruction and the replay
// window; sequence exhaustion and unsupported ciphers.

#include "krel_protocol_tls_record3_encryptor.h"

#include "fuzz_seed_support.h"
#include "krel_exception.h"
#include "tls_openssl_support.h"
#include "tls_record_test_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace krel_test;
namespace tls = krel::protocol::tls;
namespace record3 = krel::protocol::tls::record3;

// seal and open report their result as an alert, so the "none" alert stands for success and is
// what the tests compare a good call with.
const tls::alert ok = tls::alert::none();
const tls::alert bad_record_mac = tls::alert::fatal(tls::alert_description::bad_record_mac);
const tls::alert decode_error = tls::alert::fatal(tls::alert_description::decode_error);
const tls::alert internal_error = tls::alert::fatal(tls::alert_description::internal_error);
const tls::alert unexpected_message = tls::alert::fatal(tls::alert_description::unexpected_message);

// The exception writes its text into a krel::string passed to it; the copy goes by pointer and
// size, so it does not depend on a terminating zero.
std::string message_of(const krel::exception& e) {
    krel::string s;
    e.message(s);
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// Deterministic filler: byte i is start + 29 * i modulo 256, so pattern(3, 0x21) gives 21 3E 5B.
// Since 29 is odd, no value repeats within 256 bytes, which makes a shifted or swapped block show
// up in a comparison. Byte 0 equals start, and parameters_1_3 relies on that to recover the start
// value from a finished secret.
bytes pattern(std::size_t n, unsigned char start) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(start + 29 * i);
    return b;
}

// krel::string counts its size in int, hence the narrowing cast; the buffers here stay far below
// that limit. Binary content, including zero bytes, passes through because the length is explicit.
krel::string to_record(const bytes& b) {
    return krel::string(
        krel::array_const_ref<char>(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size())));
}
// Goes through unsigned char pointers so that bytes above 0x7F compare and print as 128 to 255
// whatever the signedness of char.
bytes from_record(const krel::string& s) {
    return bytes(reinterpret_cast<const unsigned char*>(s.data()),
                 reinterpret_cast<const unsigned char*>(s.data()) + s.size());
}

// A plaintext record in the internal form.
bytes plain_record(unsigned char type, tls::protocol_version version, const bytes& fragment) {
    // Type, version, then a 16-bit big-endian length: a fragment of 1000 bytes gives 3, 232. A
    // fragment over 65535 bytes would have its length cut to 16 bits. The same five-byte form goes
    // into seal and comes out of open for DTLS too, although the DTLS wire header is longer.
    return concat({bytes{type, version.major, version.minor, static_cast<unsigned char>(fragment.size() >> 8),
                         static_cast<unsigned char>(fragment.size())},
                   fragment});
}

tls::security_parameters parameters_for(tls::bulk_cipher_algorithm cipher, tls::mac_algorithm mac,
                                        tls::prf_algorithm prf, bool encrypt_then_mac) {
    return tls_record_test_keys::key_block_parameters(cipher, mac, prf, encrypt_then_mac);
}

// One row of the round-trip matrix. The GCM rows carry a null MAC because the cipher authenticates
// the record by itself.
struct suite_case {
    // Not just a label: record_seed compares this text to choose a fuzz selector, so renaming a
    // suite silently stops its seeds.
    const char* name;
    tls::bulk_cipher_algorithm cipher;
    tls::mac_algorithm mac;
    tls::prf_algorithm prf;
};
const suite_case suites[] = {
    {"NULL_NULL", tls::bulk_cipher_algorithm::null, tls::mac_algorithm::null, tls::prf_algorithm::legacy},
    {"NULL_SHA256", tls::bulk_cipher_algorithm::null, tls::mac_algorithm::hmac_sha256,
     tls::prf_algorithm::sha256},
    {"RC4_128_MD5", tls::bulk_cipher_algorithm::rc4_128, tls::mac_algorithm::hmac_md5,
     tls::prf_algorithm::legacy},
    {"RC4_128_SHA", tls::bulk_cipher_algorithm::rc4_128, tls::mac_algorithm::hmac_sha1,
     tls::prf_algorithm::legacy},
    {"3DES_EDE_CBC_SHA", tls::bulk_cipher_algorithm::des3_ede_cbc, tls::mac_algorithm::hmac_sha1,
     tls::prf_algorithm::legacy},
    {"AES_128_CBC_SHA", tls::bulk_cipher_algorithm::aes_128_cbc, tls::mac_algorithm::hmac_sha1,
     tls::prf_algorithm::legacy},
    {"AES_128_CBC_SHA256", tls::bulk_cipher_algorithm::aes_128_cbc, tls::mac_algorithm::hmac_sha256,
     tls::prf_algorithm::sha256},
    {"AES_256_CBC_SHA384", tls::bulk_cipher_algorithm::aes_256_cbc, tls::mac_algorithm::hmac_sha384,
     tls::prf_algorithm::sha384},
    {"AES_128_GCM_SHA256", tls::bulk_cipher_algorithm::aes_128_gcm, tls::mac_algorithm::null,
     tls::prf_algorithm::sha256},
    {"AES_256_GCM_SHA384", tls::bulk_cipher_algorithm::aes_256_gcm, tls::mac_algorithm::null,
     tls::prf_algorithm::sha384},
};

// Decides which suites are also run with encrypt-then-MAC, which applies to block ciphers in CBC
// mode and not to stream or AEAD ciphers.
bool is_cbc(tls::bulk_cipher_algorithm c) {
    return c == tls::bulk_cipher_algorithm::des3_ede_cbc || c == tls::bulk_cipher_algorithm::aes_128_cbc ||
           c == tls::bulk_cipher_algorithm::aes_256_cbc;
}
// Keeps the GCM suites out of the versions before TLS 1.2, which have no AEAD cipher suites.
bool is_gcm(tls::bulk_cipher_algorithm c) {
    return c == tls::bulk_cipher_algorithm::aes_128_gcm || c == tls::bulk_cipher_algorithm::aes_256_gcm;
}

// Records the client's records of the suites the record fuzz target opens.
void record_seed(const suite_case& suite, tls::transport_type transport, tls::protocol_version version,
                 bool etm, bool read_by_server, const bytes& wire) {
    // Records written by the server are dropped, since the fuzz target reads with the server's
    // keys and could not open them.
    if (!read_by_server)
        return;
    const std::string name = suite.name;
    const bool tls_1_2 = transport == tls::transport_type::tls && version == tls::tls_1_2;
    // Stays at -1 for a combination without a selector, and then no seed is written. The version
    // and transport tests below matter as much as the name: the same suite under another version
    // has a different record layout or key derivation.
    int selector = -1;
    if (name == "AES_128_CBC_SHA256" && tls_1_2)
        selector = etm ? fuzz_seed::tls_record_aes_cbc_sha256_etm : fuzz_seed::tls_record_aes_cbc_sha256;
    else if (name == "AES_128_GCM_SHA256" && tls_1_2)
        selector = fuzz_seed::tls_record_aes_gcm;
    else if (name == "3DES_EDE_CBC_SHA" && transport == tls::transport_type::tls && version == tls::tls_1_0)
        selector = fuzz_seed::tls_record_3des_tls10;
    else if (name == "RC4_128_SHA" && tls_1_2)
        selector = fuzz_seed::tls_record_rc4_sha;
    else if (name == "AES_128_CBC_SHA" && transport == tls::transport_type::dtls && version == tls::tls_1_2 &&
             !etm)
        selector = fuzz_seed::tls_record_dtls12_aes_cbc_sha;
    // The size limit keeps the corpus small: the round trips up to 1000 bytes of data pass, the
    // 16384-byte ones do not.
    if (selector >= 0 && wire.size() < 2000)
        record_fuzz_seed("tls_record_fuzz", fuzz_prefix(static_cast<unsigned char>(selector)), wire);
}

// Runs the product of suite, transport, version and MAC order, skipping combinations the protocols
// do not define. One set of four states serves all sizes of a combination, so the sequence
// numbers, and for the older ciphers the chaining or key stream, have to stay in step from record
// to record.
TEST(TlsRecordProtection, EverySuiteRoundTripsBothWaysOverTlsAndDtls) {
    // TLS 1.0, 1.1 and 1.2. DTLS uses the same internal numbers here, so 3.2 stands for DTLS 1.0
    // and 3.3 for DTLS 1.2.
    const tls::protocol_version versions[] = {{3, 1}, {3, 2}, {3, 3}};
    for (const auto& suite : suites) {
        for (tls::transport_type transport : {tls::transport_type::tls, tls::transport_type::dtls}) {
            for (tls::protocol_version version : versions) {
                for (bool etm : {false, true}) {
                    if (is_gcm(suite.cipher) && !(version == tls::tls_1_2))
                        continue;
                    // DTLS has no counterpart of TLS 1.0, and it rules out RC4 because a key
                    // stream that runs on across records cannot survive a lost or reordered
                    // datagram.
                    if (transport == tls::transport_type::dtls &&
                        (version == tls::tls_1_0 || suite.cipher == tls::bulk_cipher_algorithm::rc4_128))
                        continue;
                    if (etm && !is_cbc(suite.cipher))
                        continue;
                    SCOPED_TRACE(std::string(suite.name) +
                                 (transport == tls::transport_type::dtls ? " DTLS" : " TLS") + " 3." +
                                 std::to_string(version.minor) + (etm ? " EtM" : ""));
                    const auto p = parameters_for(suite.cipher, suite.mac, suite.prf, etm);
                    // The client's two states come from one call and the server's from two
                    // separate ones with the opposite role. All four use the same p, so a round
                    // trip works only if each role picks the matching half of the key block.
                    auto [client_write, client_read] = record3::make_states_from_key_block(
                        tls::endpoint_role::client, transport, version, 1, p);
                    auto server_read = record3::read_state::from_key_block(tls::endpoint_role::server,
                                                                           transport, version, 1, p);
                    auto server_write = record3::write_state::from_key_block(tls::endpoint_role::server,
                                                                             transport, version, 1, p);
                    // The sizes sit on both sides of a 16-byte block boundary, add the empty
                    // record, and end at 16384, the largest plaintext TLS allows in a record.
                    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 255u, 1000u, 16384u}) {
                        SCOPED_TRACE(size);
                        const bytes plain =
                            plain_record(23, version, pattern(size, static_cast<unsigned char>(size)));
                        // Each size is sent client to server and then server to client. The raw
                        // pointers borrow from the unique_ptrs above, which outlive the loop.
                        for (auto [writer, reader] : {std::pair{client_write.get(), server_read.get()},
                                                      std::pair{server_write.get(), client_read.get()}}) {
                            krel::string record = to_record(plain);
                            // Reserving first makes the pointer check below meaningful: if sealing
                            // needed more than max_seal_expansion extra bytes, the string would
                            // have to reallocate and data() would move. Callers that hold pointers
                            // into the buffer depend on that bound.
                            record.reserve(record.size() + record3::max_seal_expansion);
                            const char* const room = record.data();
                            ASSERT_EQ(writer->seal(record), ok);
                            EXPECT_EQ(record.data(), room) << "sealing outgrew the room for expansion";
                            const bytes wire = from_record(record);
                            // DTLS adds a 2-byte epoch and a 6-byte sequence number to the five
                            // bytes of TLS, giving 13. In both forms the length is the last two
                            // header bytes, so header - 2 and header - 1 find it.
                            const std::size_t header = transport == tls::transport_type::dtls ? 13 : 5;
                            ASSERT_GE(wire.size(), header);
                            EXPECT_EQ((wire[header - 2] << 8 | wire[header - 1]),
                                      static_cast<int>(wire.size() - header));
                            if (transport == tls::transport_type::dtls) {
                                // The epoch follows type and version, at bytes 3 and 4; 1 is the
                                // epoch passed when the states were made.
                                EXPECT_EQ((wire[3] << 8 | wire[4]), 1) << "epoch";
                            }
                            // Compares the 16 bytes after each header as hex, hence offsets of 2 *
                            // header and 2 * 5 = 10 digits. The null cipher sends its data in the
                            // clear, and below 16 bytes the plaintext would not fill the 32
                            // digits.
                            if (suite.cipher != tls::bulk_cipher_algorithm::null && size >= 16) {
                                EXPECT_NE(to_hex(wire).substr(2 * header, 32), to_hex(plain).substr(10, 32));
                            }
                            // The reader's identity tells the direction: when it is the server's
                            // state, the record was written by the client.
                            record_seed(suite, transport, version, etm, reader == server_read.get(), wire);
                            // open works in place, so afterwards the same string holds the
                            // plaintext record with the five-byte header, with IV, MAC, padding
                            // and any DTLS header fields gone.
                            ASSERT_EQ(reader->open(record), ok);
                            EXPECT_EQ(to_hex(from_record(record)), to_hex(plain));
                        }
                    }
                    if (transport == tls::transport_type::dtls) {
                        // A record of another epoch is not this state's.
                        krel::string record = to_record(plain_record(23, version, pattern(20, 1)));
                        ASSERT_EQ(client_write->seal(record), ok);
                        // Byte 4 is the low byte of the epoch, so the record now claims epoch 2
                        // while the reader holds epoch 1. The refusal is internal_error and not
                        // bad_record_mac, which tells a record given to the wrong state from one
                        // that fails authentication.
                        record.mutable_view()[4] = 2;
                        EXPECT_EQ(server_read->open(record), internal_error);
                        // A refused record must come back empty, so a caller that ignores the
                        // alert has no bytes to use.
                        EXPECT_TRUE(record.empty());
                    } else if (suite.cipher != tls::bulk_cipher_algorithm::null ||
                               suite.mac != tls::mac_algorithm::null) {
                        // TLS sequence numbers are implicit: a skipped record makes the next one fail.
                        krel::string skipped = to_record(plain_record(23, version, pattern(20, 1)));
                        krel::string next = to_record(plain_record(23, version, pattern(20, 2)));
                        // The size loop left both ends in step after eight records in this
                        // direction. This ninth one is sealed but never delivered, so the reader
                        // still expects it when the tenth arrives. NULL_NULL is left out above
                        // because without a MAC nothing would notice the gap.
                        ASSERT_EQ(client_write->seal(skipped), ok);
                        ASSERT_EQ(client_write->seal(next), ok);
                        EXPECT_EQ(server_read->open(next), bad_record_mac);
                        EXPECT_TRUE(next.empty());
                    }
                }
            }
        }
    }
}

// Lengths are checked before anything is decrypted: each frame below is refused with decode_error and
// leaves the record empty.
TEST(TlsRecordProtection, MalformedFramesGiveDecodeError) {
    // AES-CBC at TLS 1.2 puts an explicit 16-byte IV before the ciphertext; the fragment lengths
    // in the cases below are chosen around that IV and the 16-byte block.
    const auto cbc = parameters_for(tls::bulk_cipher_algorithm::aes_128_cbc, tls::mac_algorithm::hmac_sha1,
                                    tls::prf_algorithm::sha256, false);
    // Each row breaks one length rule. The two length-field rows declare 33 and 31 bytes over 32
    // real ones; 15 bytes cannot hold the IV, 16 hold nothing but the IV, and 40 are two and a
    // half blocks. The DTLS rows give 12 of the 13 header bytes, and a declared 49 over 48. In the
    // other rows the length field agrees with the bytes present, so the refusal comes from the
    // fragment's shape.
    struct {
        const char* name;
        tls::transport_type transport;
        bytes wire;
    } const cases[] = {
        {"TLS header only half there", tls::transport_type::tls, bytes{23, 3, 3, 0}},
        {"TLS length field longer than the record", tls::transport_type::tls,
         concat({bytes{23, 3, 3, 0, 33}, pattern(32, 1)})},
        {"TLS length field shorter than the record", tls::transport_type::tls,
         concat({bytes{23, 3, 3, 0, 31}, pattern(32, 1)})},
        {"CBC fragment shorter than its explicit IV", tls::transport_type::tls,
         concat({bytes{23, 3, 3, 0, 15}, pattern(15, 1)})},
        {"CBC fragment of only the explicit IV", tls::transport_type::tls,
         concat({bytes{23, 3, 3, 0, 16}, pattern(16, 1)})},
        {"CBC fragment not whole blocks", tls::transport_type::tls,
         concat({bytes{23, 3, 3, 0, 40}, pattern(40, 1)})},
        {"DTLS header cut short", tls::transport_type::dtls, bytes{23, 254, 253, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"DTLS length field wrong", tls::transport_type::dtls,
         concat({bytes{23, 254, 253, 0, 1, 0, 0, 0, 0, 0, 5, 0, 49}, pattern(48, 1)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh reader for each case, so no failure can influence the next. Epoch 1 matches the
        // epoch bytes 0, 1 in the complete DTLS header, which keeps that case from being refused
        // for its epoch.
        auto reader = record3::read_state::from_key_block(tls::endpoint_role::server, c.transport,
                                                          tls::tls_1_2, 1, cbc);
        // The selector stands for a TLS reader, so the DTLS frames are not recorded under it.
        if (c.transport == tls::transport_type::tls)
            record_fuzz_seed("tls_record_fuzz", fuzz_prefix(fuzz_seed::tls_record_aes_cbc_sha256), c.wire);
        krel::string record = to_record(c.wire);
        EXPECT_EQ(reader->open(record), decode_error);
        EXPECT_TRUE(record.empty());
    }
}

// --- CBC records built independently --------------------------------------------------------------

struct cbc_suite {
    const char* name;
    tls::bulk_cipher_algorithm cipher;
    tls::mac_algorithm mac;
    // The names OpenSSL knows the same algorithms by; they must agree with cipher and mac, or the
    // independently built records would test a different suite.
    const char* evp_cipher;
    const char* digest;
    // In bytes. openssl_client_keys cuts the key block with key_length and mac_length, and the
    // padding arithmetic uses block, which is 8 for 3DES and 16 for AES.
    std::size_t key_length, block, mac_length;
};
const cbc_suite cbc_suites[] = {
    {"AES_128_CBC_SHA", tls::bulk_cipher_algorithm::aes_128_cbc, tls::mac_algorithm::hmac_sha1, "AES-128-CBC",
     "SHA1", 16, 16, 20},
    {"AES_128_CBC_SHA256", tls::bulk_cipher_algorithm::aes_128_cbc, tls::mac_algorithm::hmac_sha256,
     "AES-128-CBC", "SHA256", 16, 16, 32},
    {"AES_256_CBC_SHA384", tls::bulk_cipher_algorithm::aes_256_cbc, tls::mac_algorithm::hmac_sha384,
     "AES-256-CBC", "SHA384", 32, 16, 48},
    {"3DES_EDE_CBC_SHA", tls::bulk_cipher_algorithm::des3_ede_cbc, tls::mac_algorithm::hmac_sha1,
     "DES-EDE3-CBC", "SHA1", 24, 8, 20},
};

// The client's write keys of a TLS 1.2 key block, from OpenSSL's PRF.
struct client_keys {
    bytes mac_key, key;
};
// Derives the client's keys without the library under test, so an error in its own key derivation
// cannot cancel out. The digest is fixed to SHA256, so p must have been made with the SHA-256 PRF,
// even for the suite whose MAC is SHA-384.
client_keys openssl_client_keys(const cbc_suite& s, const tls::security_parameters& p) {
    // Key expansion takes the server random first, then the client random; swapping them yields
    // entirely different keys.
    const bytes seed = concat({text("key expansion"), bytes(p.server_random.begin(), p.server_random.end()),
                               bytes(p.client_random.begin(), p.client_random.end())});
    // The block holds client MAC key, server MAC key, client key, server key. No IVs are requested
    // because TLS 1.2 CBC records carry their own. For AES_128_CBC_SHA that is 2 * (20 + 16) = 72
    // bytes.
    const bytes block = openssl_tls1_prf("SHA256", bytes(p.master_secret.begin(), p.master_secret.end()),
                                         seed, 2 * (s.mac_length + s.key_length));
    // Skips the server's MAC key between the two client parts: with a 20-byte MAC key and a
    // 16-byte key, the results are bytes 0 to 19 and 40 to 55.
    return {bytes(block.begin(), block.begin() + s.mac_length),
            bytes(block.begin() + 2 * s.mac_length, block.begin() + 2 * s.mac_length + s.key_length)};
}

// Describes one record to build and the answer expected from the reader. The rows below fill the
// fields by position, so a new field belongs at the end, or every row has to change. The defaults
// describe a well-formed record.
struct cbc_fault {
    const char* name;
    std::size_t data_length;
    bool longest_padding = false; // else the shortest padding that fills the last block
    int padding_value = -1;       // written into every padding byte in place of the true length
    int padding_flip = -1;        // index (from the end) of a padding byte to change
    int mac_flip = -1;            // index of a MAC byte to flip
    // The reader starts at sequence number 0, so another value makes a MAC that is correct for a
    // different record.
    std::uint64_t mac_sequence = 0;
    int mac_length_delta = 0; // the MAC covers a header with a wrong length
    bool truncate = false;    // drop the last ciphertext byte
    // A padding fault and a MAC fault both expect bad_record_mac: a peer that could tell them
    // apart would have a padding oracle. Only a fragment of the wrong shape, which is visible
    // without any key, gets decode_error.
    tls::alert expected = tls::alert::none();
};

// Builds each record by hand in the order of MAC-then-encrypt: MAC over header and data, padding,
// CBC encryption, then the explicit IV in front. Each fault is applied at its own stage, so the
// stages after it are computed correctly over the faulty bytes.
TEST(TlsRecordProtection, CbcRecordsWithAnyPaddingOrMacFaultGiveTheSameBadRecordMac) {
    const cbc_fault faults[] = {
        {"valid, shortest padding", 27},
        {"valid, longest padding", 40, true},
        {"valid, empty data", 0},
        {"valid, empty data, longest padding", 0, true},
        {"padding byte differs at the start", 33, true, -1, 0, -1, 0, 0, false, bad_record_mac},
        {"padding byte differs in the middle", 33, true, -1, 100, -1, 0, 0, false, bad_record_mac},
        {"padding byte differs at the end of 256", 40, true, -1, 255, -1, 0, 0, false, bad_record_mac},
        {"padding length reaches into the MAC", 0, false, 60, -1, -1, 0, 0, false, bad_record_mac},
        {"padding length beyond the fragment", 3, false, 255, -1, -1, 0, 0, false, bad_record_mac},
        {"padding length one more than written", 50, true, 256 - 1, -1, -1, 0, 0, false, ok},
        {"MAC first byte", 64, false, -1, -1, 0, 0, 0, false, bad_record_mac},
        {"MAC last byte", 64, false, -1, -1, 1000, 0, 0, false, bad_record_mac},
        {"MAC over another sequence number", 64, false, -1, -1, -1, 1, 0, false, bad_record_mac},
        {"MAC over another length", 64, false, -1, -1, -1, 0, 1, false, bad_record_mac},
        {"fragment not whole blocks", 64, false, -1, -1, -1, 0, 0, true, decode_error},
    };
    for (const auto& s : cbc_suites) {
        const auto p = parameters_for(s.cipher, s.mac, tls::prf_algorithm::sha256, false);
        const client_keys keys = openssl_client_keys(s, p);
        for (const auto& f : faults) {
            SCOPED_TRACE(std::string(s.name) + ": " + f.name);
            // A new state per fault, since every record is built for sequence number 0.
            auto server_read = record3::read_state::from_key_block(
                tls::endpoint_role::server, tls::transport_type::tls, tls::tls_1_2, 0, p);
            const bytes data = pattern(f.data_length, 0x44);
            // The length inside the MAC input is that of the data alone. With a delta of 1 the MAC
            // covers a length the reader will not arrive at, while the real data stays the same.
            const std::size_t mac_header_length =
                f.data_length + static_cast<std::size_t>(f.mac_length_delta);
            // The 13 bytes the MAC covers before the data: 8-byte sequence number, type, version,
            // length. Just the lowest sequence byte is filled, enough for the 0 and 1 used here.
            const bytes mac_input = {0,
                                     0,
                                     0,
                                     0,
                                     0,
                                     0,
                                     0,
                                     static_cast<unsigned char>(f.mac_sequence),
                                     23,
                                     3,
                                     3,
                                     static_cast<unsigned char>(mac_header_length >> 8),
                                     static_cast<unsigned char>(mac_header_length)};
            bytes mac = openssl_hmac(s.digest, keys.mac_key, concat({mac_input, data}));
            if (f.mac_flip >= 0)
                mac[static_cast<std::size_t>(f.mac_flip) % mac.size()] ^= 0x01;
            // pad is the value of the length byte; the 1 accounts for that byte itself. Data 40
            // with SHA-1 under AES: 61 leaves 13 modulo 16, so pad is 3 and 40 + 20 + 3 + 1 = 64
            // fills four blocks. The outer modulo turns a result of a whole block into 0.
            std::size_t pad = (s.block - (data.size() + mac.size() + 1) % s.block) % s.block;
            // Adds as many whole blocks as fit while the length byte stays at most 255. The 3 from
            // 40 bytes of data with SHA-1 under AES becomes 3 + 16 * 15 = 243, for 304 bytes in
            // all, still whole blocks.
            if (f.longest_padding)
                pad += s.block * ((255 - pad) / s.block);
            // pad padding bytes plus the length byte, all with the same value, as TLS requires. A
            // padding_value changes what they claim but not how many there are, so the block
            // alignment holds.
            bytes padding(pad + 1, static_cast<unsigned char>(f.padding_value >= 0 ? f.padding_value : pad));
            // Counts back from the end, where index 0 is the length byte; the modulo keeps the
            // index inside paddings of differing size.
            if (f.padding_flip >= 0)
                padding[padding.size() - 1 - static_cast<std::size_t>(f.padding_flip) % padding.size()] ^=
                    0x80;
            const bytes inner = concat({data, mac, padding});
            // A fixed IV is enough here: the reader takes whatever IV the record carries.
            const bytes iv = pattern(s.block, 0x99);
            bytes fragment = concat({iv, openssl_cbc_encrypt(s.evp_cipher, keys.key, iv, inner)});
            // The header is built afterwards from the shortened fragment, so its length field is
            // consistent and the refusal comes from the incomplete last block.
            if (f.truncate)
                fragment.pop_back();
            tls::alert expected = f.expected;
            // A length byte naming exactly the bytes written plus one more is only valid when that byte
            // happens to carry the same value; the MAC then fails instead.
            if (f.padding_value == 255 && f.longest_padding)
                expected = pad == 255 ? ok : bad_record_mac;
            // On the wire a TLS record has the same five-byte header as the internal form, so
            // plain_record can frame the encrypted fragment as well.
            const bytes wire = plain_record(23, tls::tls_1_2, fragment);
            if (s.cipher == tls::bulk_cipher_algorithm::aes_128_cbc &&
                s.mac == tls::mac_algorithm::hmac_sha256)
                record_fuzz_seed("tls_record_fuzz", fuzz_prefix(fuzz_seed::tls_record_aes_cbc_sha256), wire);
            krel::string record = to_record(wire);
            EXPECT_EQ(server_read->open(record), expected);
            if (expected == ok) {
                // Comparing the whole record also checks that open rewrote the length field to
                // that of the data alone.
                EXPECT_EQ(to_hex(from_record(record)), to_hex(plain_record(23, tls::tls_1_2, data)));
            } else {
                EXPECT_TRUE(record.empty());
            }
        }
    }
}

// With encrypt-then-MAC the MAC covers the IV and ciphertext and stands after them in the clear,
// so a change anywhere in the fragment has to give bad_record_mac. No padding answer may surface.
TEST(TlsRecordProtection, EncryptThenMacRefusesAlteredRecordsBeforeDecrypting) {
    const auto p = parameters_for(tls::bulk_cipher_algorithm::aes_128_cbc, tls::mac_algorithm::hmac_sha256,
                                  tls::prf_algorithm::sha256, true);
    // Positions in the wire record: 5 is the first IV byte, 21 the first ciphertext byte, 45 lies
    // in the second ciphertext block, and 69 is the first MAC byte, after 5 + 16 + 48.
    for (std::size_t at : {5u, 5u + 16u, 5u + 40u, 5u + 63u + 1u}) {
        SCOPED_TRACE(at);
        // make_states_from_key_block hands back both directions; only the writer is needed. Both
        // ends are rebuilt for each position so that they start from the same sequence number.
        auto [writer, unused] = record3::make_states_from_key_block(
            tls::endpoint_role::client, tls::transport_type::tls, tls::tls_1_2, 0, p);
        auto reader = record3::read_state::from_key_block(tls::endpoint_role::server,
                                                          tls::transport_type::tls, tls::tls_1_2, 0, p);
        krel::string record = to_record(plain_record(23, tls::tls_1_2, pattern(40, 7)));
        ASSERT_EQ(writer->seal(record), ok);
        // IV (16) + 48 bytes of ciphertext + 32 bytes of MAC.
        ASSERT_EQ(record.size(), 5 + 16 + 48 + 32);
        // The record length is untouched, so this reaches the MAC check and not a length check.
        // The 48 ciphertext bytes are 40 of data plus 8 of padding, since the MAC is not among the
        // encrypted bytes.
        record.mutable_view()[static_cast<int>(at)] ^= 0x01;
        EXPECT_EQ(reader->open(record), bad_record_mac);
        EXPECT_TRUE(record.empty());
    }
}

// --- AES-GCM -------------------------------------------------------------------------------------------

TEST(TlsRecordProtection, Tls12GcmRecordsEqualOpenSslWithTheSameKeyNonceAndAdditionalData) {
    // The digest must name the hash of prf, because OpenSSL repeats the key derivation with it.
    struct {
        tls::bulk_cipher_algorithm cipher;
        tls::prf_algorithm prf;
        const char* digest;
        std::size_t key_length;
    } const cases[] = {{tls::bulk_cipher_algorithm::aes_128_gcm, tls::prf_algorithm::sha256, "SHA256", 16},
                       {tls::bulk_cipher_algorithm::aes_256_gcm, tls::prf_algorithm::sha384, "SHA384", 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key_length);
        const auto p = parameters_for(c.cipher, tls::mac_algorithm::null, c.prf, false);
        // An AEAD key block has no MAC keys: two keys and two 4-byte salts, so 2 * 16 + 8 = 40
        // bytes for AES-128. The two patterns must equal the server and client randoms in p, in
        // that order, or every comparison below fails.
        const bytes block = openssl_tls1_prf(
            c.digest, bytes(p.master_secret.begin(), p.master_secret.end()),
            concat({text("key expansion"), pattern(32, 0x02), pattern(32, 0x01)}), 2 * c.key_length + 8);
        const bytes key(block.begin(), block.begin() + c.key_length);
        // The client's salt follows both keys, at bytes 32 to 35 for AES-128. It forms the fixed
        // first third of the 12-byte nonce and is never sent.
        const bytes salt(block.begin() + 2 * c.key_length, block.begin() + 2 * c.key_length + 4);
        auto writer = record3::write_state::from_key_block(tls::endpoint_role::client,
                                                           tls::transport_type::tls, tls::tls_1_2, 0, p);
        // One writer seals all three records, so the comparison also covers how nonce and sequence
        // number advance. The length changes each time to vary the additional data.
        for (std::uint64_t n = 0; n < 3; ++n) {
            SCOPED_TRACE(n);
            const bytes data = pattern(1000 + n, static_cast<unsigned char>(n));
            krel::string record = to_record(plain_record(23, tls::tls_1_2, data));
            ASSERT_EQ(writer->seal(record), ok);
            // The explicit nonce counts from 1; the additional data carries the sequence number from 0.
            const bytes explicit_nonce = {0, 0, 0, 0, 0, 0, 0, static_cast<unsigned char>(n + 1)};
            // The length here is that of the plaintext, not of the sealed fragment: 1000 gives 3,
            // 232, while the header of the same record says 1024.
            const bytes aad = {0,
                               0,
                               0,
                               0,
                               0,
                               0,
                               0,
                               static_cast<unsigned char>(n),
                               23,
                               3,
                               3,
                               static_cast<unsigned char>(data.size() >> 8),
                               static_cast<unsigned char>(data.size())};
            const bytes sealed = openssl_gcm_seal(key, concat({salt, explicit_nonce}), aad, data);
            // Explicit nonce, ciphertext and 16-byte tag: 8 + 1000 + 16 = 1024 for the first
            // record, so the header bytes are 4, 0.
            const std::size_t length = 8 + sealed.size();
            EXPECT_EQ(to_hex(from_record(record)),
                      to_hex(concat({bytes{23, 3, 3, static_cast<unsigned char>(length >> 8),
                                           static_cast<unsigned char>(length)},
                                     explicit_nonce, sealed})));
        }
    }
}

TEST(TlsRecordProtection, Tls12GcmShortOrAlteredRecordsAreRefused) {
    const auto p = parameters_for(tls::bulk_cipher_algorithm::aes_128_gcm, tls::mac_algorithm::null,
                                  tls::prf_algorithm::sha256, false);
    // The intact record has 5 + 8 + 30 + 16 = 59 bytes. Keeping 12 leaves 7 of the 8 nonce bytes;
    // keeping 28 leaves the nonce and 15 bytes, one short of a tag. The flips hit the nonce at 6,
    // the ciphertext at 20, and the last tag byte at 58. Lengths that cannot be right give
    // decode_error, while anything that reaches decryption gives bad_record_mac.
    struct {
        const char* name;
        std::size_t keep; // bytes of the sealed record kept (0: all)
        int flip;         // byte flipped (-1: none)
        tls::alert expected;
    } const cases[] = {
        {"intact", 0, -1, ok},
        {"shorter than the explicit nonce", 12, -1, decode_error},
        {"shorter than the tag", 5 + 8 + 15, -1, decode_error},
        {"explicit nonce altered", 0, 6, bad_record_mac},
        {"ciphertext altered", 0, 20, bad_record_mac},
        {"tag altered", 0, 5 + 8 + 30 + 15, bad_record_mac},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto writer = record3::write_state::from_key_block(tls::endpoint_role::client,
                                                           tls::transport_type::tls, tls::tls_1_2, 0, p);
        auto reader = record3::read_state::from_key_block(tls::endpoint_role::server,
                                                          tls::transport_type::tls, tls::tls_1_2, 0, p);
        krel::string record = to_record(plain_record(23, tls::tls_1_2, pattern(30, 3)));
        ASSERT_EQ(writer->seal(record), ok);
        bytes wire = from_record(record);
        // Rewrites the length field to match the shortened record; otherwise the mismatch itself
        // would be refused and the nonce and tag limits would go untested.
        if (c.keep != 0) {
            wire.resize(c.keep);
            wire[3] = static_cast<unsigned char>((wire.size() - 5) >> 8);
            wire[4] = static_cast<unsigned char>(wire.size() - 5);
        }
        if (c.flip >= 0)
            wire[static_cast<std::size_t>(c.flip)] ^= 0x10;
        record_fuzz_seed("tls_record_fuzz", fuzz_prefix(fuzz_seed::tls_record_aes_gcm), wire);
        krel::string received = to_record(wire);
        EXPECT_EQ(reader->open(received), c.expected);
    }
}

// --- TLS 1.3 and DTLS 1.3 ------------------------------------------------------------------------------

struct traffic_keys_1_3 {
    // iv is the 12-byte base that nonce_for combines with the sequence number. sn_key masks DTLS
    // record numbers; the TLS test derives it too but has no use for it.
    bytes key, iv, sn_key;
};
// The prefix tells the protocols apart: "tls13 " ends in a space and "dtls13" does not, both six
// characters long. Mixing them up gives keys that open nothing. SHA256 is fixed, so this suits
// just the suites based on that hash.
traffic_keys_1_3 expand(const bytes& secret, const char* prefix, std::size_t key_length) {
    return {openssl_expand_label("SHA256", secret, prefix, "key", {}, key_length),
            openssl_expand_label("SHA256", secret, prefix, "iv", {}, 12),
            openssl_expand_label("SHA256", secret, prefix, "sn", {}, key_length)};
}

// XORs the sequence number, big-endian, into the last 8 of the 12 IV bytes. For 0x1234, byte 11
// takes 0x34 and byte 10 takes 0x12; sequence 0 returns the IV unchanged, and the first four bytes
// stay as they are.
bytes nonce_for(const bytes& iv, std::uint64_t sequence) {
    bytes n = iv;
    for (int i = 0; i < 8; ++i)
        n[11 - static_cast<std::size_t>(i)] ^= static_cast<unsigned char>(sequence >> (8 * i));
    return n;
}

// The client application secret starts at client_secret[0], the server's at server_secret[0] (both
// made by pattern()).
tls::security_parameters parameters_1_3(const bytes& client_secret, const bytes& server_secret) {
    return tls_record_test_keys::traffic_parameters(client_secret[0], server_secret[0]);
}

// Seals hand-made inner plaintexts with OpenSSL, then checks how the reader finds the end of the
// content. Afterwards a record of the library's own goes through the same pair of directions.
TEST(TlsRecordProtection, Tls13InnerPlaintextPaddingAndContentType) {
    const bytes secret = pattern(32, 0x21);
    const auto p = parameters_1_3(secret, pattern(32, 0x22));
    const traffic_keys_1_3 k = expand(secret, "tls13 ", 16);
    // The real type is the last non-zero byte, and all after it is padding. In the row 5 0 0 23 0
    // 0 0 the search stops at 23, so the two zeros before it remain content. An all-zero plaintext
    // has no type at all, and it gets unexpected_message although its tag is valid.
    struct {
        const char* name;
        bytes inner; // content, type, zero padding
        tls::alert expected;
        bytes plain;
    } const cases[] = {
        {"handshake, no padding", concat({pattern(10, 1), bytes{22}}), ok,
         plain_record(22, tls::tls_1_2, pattern(10, 1))},
        {"alert with padding", concat({bytes{1, 0}, bytes{21}, bytes(40, 0)}), ok,
         plain_record(21, tls::tls_1_2, bytes{1, 0})},
        {"content ending in zeros keeps them", concat({bytes{5, 0, 0}, bytes{23}, bytes(3, 0)}), ok,
         plain_record(23, tls::tls_1_2, bytes{5, 0, 0})},
        {"all zero", bytes(30, 0), unexpected_message, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Epoch 3 selects the application secrets; the new state expects sequence number 0, the
        // one used for the nonce below.
        auto reader = record3::read_state::from_traffic_secret(tls::endpoint_role::server,
                                                               tls::transport_type::tls, tls::tls_1_3, 3, p);
        // The 16 bytes are the GCM tag. Ten bytes of content and a type byte make 27.
        const std::size_t length = c.inner.size() + 16;
        // In TLS 1.3 this header is itself the additional data, so it must be complete, length
        // included, before sealing. The outer type is 23 whatever the inner type is.
        const bytes header = {23, 3, 3, static_cast<unsigned char>(length >> 8),
                              static_cast<unsigned char>(length)};
        const bytes wire = concat({header, openssl_gcm_seal(k.key, nonce_for(k.iv, 0), header, c.inner)});
        record_fuzz_seed("tls_record_fuzz", fuzz_prefix(fuzz_seed::tls_record_tls13), wire);
        krel::string record = to_record(wire);
        EXPECT_EQ(reader->open(record), c.expected);
        // For the refused row plain is empty, so this line also checks that the record was
        // cleared.
        EXPECT_EQ(to_hex(from_record(record)), to_hex(c.plain));
    }
    // The client's own records come back through the server's state.
    auto writer = record3::write_state::from_traffic_secret(tls::endpoint_role::client,
                                                            tls::transport_type::tls, tls::tls_1_3, 3, p);
    auto reader = record3::read_state::from_traffic_secret(tls::endpoint_role::server,
                                                           tls::transport_type::tls, tls::tls_1_3, 3, p);
    // The internal form keeps version 3.3 under TLS 1.3, and the handshake type 22 has to survive
    // the trip inside the encrypted part.
    krel::string record = to_record(plain_record(22, tls::tls_1_2, pattern(100, 9)));
    record.reserve(record.size() + record3::max_seal_expansion);
    const char* const room = record.data();
    ASSERT_EQ(writer->seal(record), ok);
    EXPECT_EQ(record.data(), room) << "sealing outgrew the room for expansion";
    EXPECT_EQ(reader->open(record), ok);
    EXPECT_EQ(to_hex(from_record(record)), to_hex(plain_record(22, tls::tls_1_2, pattern(100, 9))));
    // A consistent length of 15, one byte less than a tag, so there is nothing to decrypt and the
    // answer is decode_error.
    krel::string short_record =
        to_record(bytes{23, 3, 3, 0, 15, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    EXPECT_EQ(reader->open(short_record), decode_error);
}

// Each epoch's states take the secret of their direction: 1 early data (written by the client only),
// 2 handshake, 3 application; a key update replaces the application secret before epoch 4.
TEST(TlsRecordProtection, Tls13EpochsSelectTheirTrafficSecrets) {
    // Not const, because the client's application secret is overwritten further down to imitate a
    // key update.
    auto p = parameters_1_3(pattern(32, 0x21), pattern(32, 0x22));
    // The role is the writer's. There is no server row for epoch 1, as a server sends no early
    // data.
    struct {
        std::uint16_t epoch;
        tls::endpoint_role writer_role;
    } const cases[] = {
        {1, tls::endpoint_role::client}, {2, tls::endpoint_role::client}, {2, tls::endpoint_role::server},
        {3, tls::endpoint_role::client}, {3, tls::endpoint_role::server},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.epoch) +
                     (c.writer_role == tls::endpoint_role::client ? " client" : " server"));
        const auto reader_role = c.writer_role == tls::endpoint_role::client ? tls::endpoint_role::server
                                                                             : tls::endpoint_role::client;
        auto writer = record3::write_state::from_traffic_secret(c.writer_role, tls::transport_type::tls,
                                                                tls::tls_1_3, c.epoch, p);
        auto reader = record3::read_state::from_traffic_secret(reader_role, tls::transport_type::tls,
                                                               tls::tls_1_3, c.epoch, p);
        auto own_reader = record3::read_state::from_traffic_secret(c.writer_role, tls::transport_type::tls,
                                                                   tls::tls_1_3, c.epoch, p);
        krel::string record = to_record(plain_record(22, tls::tls_1_2, pattern(40, 1)));
        ASSERT_EQ(writer->seal(record), ok);
        // open decrypts in place, so the second reader needs its own copy of the sealed bytes.
        krel::string copy = record;
        EXPECT_EQ(reader->open(record), ok);
        // The writer's own read state uses the peer's secret (or, for early data, opens nothing).
        EXPECT_NE(own_reader->open(copy), ok);
    }
    // The client's early-data reader is a placeholder.
    auto early_reader = record3::read_state::from_traffic_secret(
        tls::endpoint_role::client, tls::transport_type::tls, tls::tls_1_3, 1, p);
    krel::string record = to_record(plain_record(23, tls::tls_1_2, pattern(40, 1)));
    EXPECT_EQ(early_reader->open(record), internal_error);
    // A key update: the next application secret in the parameters feeds epoch 4.
    auto before = record3::write_state::from_traffic_secret(tls::endpoint_role::client,
                                                            tls::transport_type::tls, tls::tls_1_3, 3, p);
    tls_record_test_keys::fill(p[tls::secret_selector::client_application_traffic], 32, 0x55);
    auto after = record3::write_state::from_traffic_secret(tls::endpoint_role::client,
                                                           tls::transport_type::tls, tls::tls_1_3, 4, p);
    auto after_reader = record3::read_state::from_traffic_secret(
        tls::endpoint_role::server, tls::transport_type::tls, tls::tls_1_3, 4, p);
    // Both strings start with the same plaintext, so the outcomes below differ through the keys
    // alone.
    krel::string old_key = to_record(plain_record(23, tls::tls_1_2, pattern(40, 1)));
    krel::string new_key = old_key;
    ASSERT_EQ(before->seal(old_key), ok);
    ASSERT_EQ(after->seal(new_key), ok);
    // The order matters: the reader refuses the old key's record first and then accepts the first
    // record of the new key. A failed open therefore must not advance the reader's sequence
    // number.
    EXPECT_EQ(after_reader->open(old_key), bad_record_mac);
    EXPECT_EQ(after_reader->open(new_key), ok);
}

// A DTLS 1.3 record with the unified header (RFC 9147 section 4): 8- or 16-bit sequence number,
// length present; the record number masked with AES-ECB of the first ciphertext block under sn_key.
bytes dtls13_record(const traffic_keys_1_3& k, std::uint16_t epoch, std::uint64_t sequence,
                    const bytes& inner, bool short_sequence, bool with_length = true) {
    const std::size_t length = inner.size() + 16;
    // The first byte is 001 in the top bits, then 0x08 for a 16-bit number, 0x04 for a length
    // field, and the low two bits of the epoch. Epoch 3 gives 0x2F in the full form, 0x27 with a
    // short number, and 0x23 when the length is left out as well.
    bytes header = {
        static_cast<unsigned char>((short_sequence ? 0x20 : 0x28) | (with_length ? 0x04 : 0) | (epoch & 3))};
    // Just the low 8 or 16 bits travel in the header, while the nonce below uses the full number.
    // The receiver has to rebuild the missing bits correctly or decryption fails.
    if (!short_sequence)
        header.push_back(static_cast<unsigned char>(sequence >> 8));
    header.push_back(static_cast<unsigned char>(sequence));
    if (with_length) {
        header.push_back(static_cast<unsigned char>(length >> 8));
        header.push_back(static_cast<unsigned char>(length));
    }
    // The additional data is the header with the number still unmasked, so sealing must come
    // before the masking. It could not be the other way round in any case, because the mask is
    // made from the ciphertext.
    const bytes sealed = openssl_gcm_seal(k.key, nonce_for(k.iv, sequence), header, inner);
    // Reads 16 bytes of ciphertext; sealed has at least that many because the tag alone is 16.
    const bytes mask = openssl_ecb_block(k.sn_key, sealed.data());
    // Masks the number bytes and nothing else: the flags and the length must stay readable before
    // the number is known.
    header[1] ^= mask[0];
    if (!short_sequence)
        header[2] ^= mask[1];
    return concat({header, sealed});
}

// A client writer and a server reader over DTLS 1.3, plus the same keys from OpenSSL. Each test
// gets a new fixture and so an empty replay window. Members are initialized in the order written:
// the secret has to precede p and k, and p the two states.
struct dtls13 : ::testing::Test {
    const bytes client_secret = pattern(32, 0x31);
    const tls::security_parameters p = parameters_1_3(client_secret, pattern(32, 0x32));
    const traffic_keys_1_3 k = expand(client_secret, "dtls13", 16);
    std::unique_ptr<record3::write_state> writer = record3::write_state::from_traffic_secret(
        tls::endpoint_role::client, tls::transport_type::dtls, tls::tls_1_3, 3, p);
    std::unique_ptr<record3::read_state> reader = record3::read_state::from_traffic_secret(
        tls::endpoint_role::server, tls::transport_type::dtls, tls::tls_1_3, 3, p);

    // Seals under a sequence number of the test's choosing, so records can be made out of order,
    // skipped or repeated without sealing all those between.
    bytes seal(std::uint64_t sequence, const bytes& fragment) {
        // The state keeps the epoch in the top 16 bits and the record's number in the lower 48;
        // the epoch has to be put back each time the number is set.
        writer->sequence = std::uint64_t{3} << 48 | sequence;
        krel::string record = to_record(plain_record(23, tls::tls_1_3, fragment));
        record.reserve(record.size() + record3::max_seal_expansion);
        const char* const room = record.data();
        EXPECT_EQ(writer->seal(record), ok);
        EXPECT_EQ(record.data(), room) << "sealing outgrew the room for expansion";
        return from_record(record);
    }
    // Returns the alert and drops the plaintext; tests that need the content call the reader
    // themselves.
    tls::alert open(const bytes& wire) {
        krel::string record = to_record(wire);
        return reader->open(record);
    }
};

TEST_F(dtls13, SealedRecordsEqualTheIndependentlyBuiltOnes) {
    // One reader opens all five, so the numbers have to rise. 0xFFFF to 0x10000 makes the 16-bit
    // wire number wrap to 0, which the reader must take as the next record. 0xFFFF after 0x1234 is
    // more than half the range ahead, but the next lower candidate would be negative.
    for (std::uint64_t sequence : {0ull, 1ull, 0x1234ull, 0xFFFFull, 0x10000ull}) {
        SCOPED_TRACE(sequence);
        const bytes fragment = pattern(50, static_cast<unsigned char>(sequence));
        const bytes wire = seal(sequence, fragment);
        // Equality byte for byte fixes the writer's choices: 16-bit number, length present, and a
        // type byte with no padding after it.
        EXPECT_EQ(to_hex(wire), to_hex(dtls13_record(k, 3, sequence, concat({fragment, bytes{23}}), false)));
        krel::string record = to_record(wire);
        ASSERT_EQ(reader->open(record), ok);
        EXPECT_EQ(to_hex(from_record(record)), to_hex(plain_record(23, tls::tls_1_2, fragment)));
        EXPECT_EQ(reader->cipher->last_record_number(), sequence);
    }
}

// The window covers the highest number accepted and the 63 below it. Within it a number is good
// once; below it a record is refused even if it was never seen, because its history is gone.
// Refusals look the same as a failed MAC.
TEST_F(dtls13, ReplayWindowAcceptsEachRecordOnceWithin64) {
    const bytes five = seal(5, pattern(20, 5));
    EXPECT_EQ(open(five), ok);
    EXPECT_EQ(open(five), bad_record_mac) << "replayed";
    // Raises the highest number to 100, so 36 is 64 below and out, while 37 is 63 below and still
    // in.
    EXPECT_EQ(open(seal(100, pattern(20, 1))), ok);
    EXPECT_EQ(open(seal(36, pattern(20, 2))), bad_record_mac) << "64 below the highest";
    const bytes thirty_seven = seal(37, pattern(20, 3));
    EXPECT_EQ(open(thirty_seven), ok) << "63 below the highest";
    EXPECT_EQ(open(thirty_seven), bad_record_mac);
    EXPECT_EQ(open(seal(99, pattern(20, 4))), ok);
    EXPECT_EQ(open(seal(300, pattern(20, 5))), ok) << "a jump of 64 or more clears the window";
    // 299 is one below the highest, just as 99 was one below 100. If the old marks had survived
    // the jump, this record would be mistaken for a replay.
    EXPECT_EQ(open(seal(299, pattern(20, 6))), ok);
}

TEST_F(dtls13, ShortSequenceNumbersAreReconstructedNearTheHighest) {
    // Sets the highest number to 0x1FF. The next record sends just the byte 0x02, and among 0x102,
    // 0x202 and 0x302 the one nearest to the expected 0x200 is 0x202.
    EXPECT_EQ(open(seal(0x1FF, pattern(20, 1))), ok);
    krel::string record = to_record(dtls13_record(k, 3, 0x202, concat({pattern(20, 2), bytes{23}}), true));
    ASSERT_EQ(reader->open(record), ok);
    EXPECT_EQ(reader->cipher->last_record_number(), 0x202u);
    EXPECT_EQ(to_hex(from_record(record)), to_hex(plain_record(23, tls::tls_1_2, pattern(20, 2))));
    // Without a length field the record runs to the end of the datagram.
    for (bool short_sequence : {true, false}) {
        SCOPED_TRACE(short_sequence);
        // The numbers rise from the 0x202 already accepted; reusing one would be refused as a
        // replay before the missing length field was tested.
        const std::uint64_t sequence = short_sequence ? 0x203 : 0x204;
        krel::string bare = to_record(
            dtls13_record(k, 3, sequence, concat({pattern(30, 4), bytes{22}}), short_sequence, false));
        ASSERT_EQ(reader->open(bare), ok);
        EXPECT_EQ(reader->cipher->last_record_number(), sequence);
        EXPECT_EQ(to_hex(from_record(bare)), to_hex(plain_record(22, tls::tls_1_2, pattern(30, 4))));
    }
}

TEST_F(dtls13, MalformedOrAlteredRecordsAreRefused) {
    // Layout of this record: flags at 0, masked number at 1 and 2, length at 3 and 4, ciphertext
    // from 5 on. The cases below are cut or altered by these positions.
    const bytes good = seal(7, pattern(20, 7));
    // 0x17 lacks the 001 in the top three bits that marks a unified header. The second row adds a
    // byte after the stated end of the record. The row of 15 ciphertext bytes has too few to
    // compute the mask for the record number, and here that counts as bad_record_mac. The array is
    // not const because the last two rows are altered after the copy.
    struct {
        const char* name;
        bytes wire;
        tls::alert expected;
    } cases[] = {
        {"not a unified header", concat({bytes{0x17}, bytes(good.begin() + 1, good.end())}), decode_error},
        {"length beyond the record", concat({good, bytes{0}}), decode_error},
        {"fewer than 16 ciphertext bytes",
         bytes{0x2F, 0, 0, 0, 15, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, bad_record_mac},
        {"record number altered", good, bad_record_mac},
        {"ciphertext altered", good, bad_record_mac},
    };
    // Byte 2 is the low byte of the masked number. Masking is an XOR, so flipping its lowest bit
    // makes the reader see 6 in place of 7, and both nonce and additional data stop matching.
    cases[3].wire[2] ^= 1;
    // Byte 10 is the sixth ciphertext byte, inside the block the mask is computed from, so the
    // record number is disturbed along with the content.
    cases[4].wire[10] ^= 1;
    record_fuzz_seed("tls_record_fuzz", fuzz_prefix(fuzz_seed::tls_record_dtls13), good);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record_fuzz_seed("tls_record_fuzz", fuzz_prefix(fuzz_seed::tls_record_dtls13), c.wire);
        krel::string record = to_record(c.wire);
        // All cases go to the one reader on purpose: the last check needs a state that has already
        // refused several records.
        EXPECT_EQ(reader->open(record), c.expected);
        EXPECT_TRUE(record.empty());
    }
    EXPECT_EQ(open(good), ok) << "failures leave the window untouched";
}

// --- Sequence exhaustion and unsupported ciphers ---------------------------------------------------------

TEST(TlsRecordProtection, ExhaustedSequenceNumbersRefuseTheNextRecord) {
    // last is the final usable value of the state's counter: all 64 bits set for TLS, and for DTLS
    // epoch 1 in the top 16 bits with all 48 lower bits set. One step further would wrap TLS to 0,
    // and would carry DTLS into epoch 2.
    struct {
        tls::transport_type transport;
        std::uint64_t last;
    } const cases[] = {{tls::transport_type::tls, ~std::uint64_t{0}},
                       {tls::transport_type::dtls, std::uint64_t{1} << 48 | 0xFFFFFFFFFFFFull}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.transport));
        // States built directly, with no cipher installed, pass records through, so nothing but
        // the counter can make them fail.
        record3::write_state writer(c.transport, 1);
        writer.sequence = c.last;
        krel::string record = to_record(plain_record(23, tls::tls_1_2, pattern(5, 1)));
        // The last number itself may still be used; it is the record after it that must be
        // refused, since repeating a number would repeat a nonce or a MAC input.
        EXPECT_EQ(writer.seal(record), ok);
        krel::string next = to_record(plain_record(23, tls::tls_1_2, pattern(5, 1)));
        EXPECT_EQ(writer.seal(next), internal_error);
        EXPECT_TRUE(next.empty());
    }
    record3::read_state reader(tls::transport_type::tls, 0);
    reader.sequence = ~std::uint64_t{0};
    krel::string record = to_record(plain_record(23, tls::tls_1_2, pattern(5, 1)));
    EXPECT_EQ(reader.open(record), ok);
    krel::string next = to_record(plain_record(23, tls::tls_1_2, pattern(5, 1)));
    EXPECT_EQ(reader.open(next), internal_error);
}

TEST(TlsRecordProtection, UnsupportedCiphersLeaveStatesThatRefuseEveryRecord) {
    const bytes key = pattern(32, 1);
    const bytes secret = pattern(32, 2);
    // Fails the test if install returns normally. An exception of another type is not caught here
    // and fails the test as well.
    auto expect_text = [](auto&& install) {
        try {
            install();
            ADD_FAILURE() << "no exception";
        } catch (const krel::general_exception& e) {
            EXPECT_EQ(message_of(e), "Unsupported TLS cipher algorithm");
        }
    };
    record3::read_state reader(tls::transport_type::tls, 0);
    record3::write_state writer(tls::transport_type::tls, 0);
    // The casts hand install raw numbers in place of named ciphers. The same two states are used
    // for all the checks that follow, so they have already been through a failed install.
    expect_text(
        [&] { record3::decryptor::install(reader, static_cast<tls::bulk_cipher_algorithm>(8), view(key)); });
    expect_text([&] {
        record3::encryptor::install(writer, static_cast<tls::bulk_cipher_algorithm>(0),
                                    tls::prf_algorithm::sha256, view(key));
    });
    krel::string record = to_record(plain_record(23, tls::tls_1_2, pattern(20, 1)));
    // A state that never had an install passes a plain record, as the sequence test shows. After a
    // failed install it must refuse, or unprotected records would be accepted as if they were
    // protected.
    EXPECT_EQ(reader.open(record), internal_error);
    krel::string written = to_record(plain_record(23, tls::tls_1_2, pattern(20, 1)));
    // The writer differs from the reader: it still reports success, but the fragment comes out as
    // zeros.
    EXPECT_EQ(writer.seal(written), ok);
    // Starts at 5 to skip the header, which is still written normally.
    for (int i = 5; i < written.size(); ++i)
        EXPECT_EQ(written[i], 0) << "records written with a failed state carry no plaintext";
    // TLS 1.3 allows AEAD ciphers only, so ciphers that are valid in the earlier versions are
    // refused here with the same text.
    for (auto cipher : {tls::bulk_cipher_algorithm::aes_128_cbc, tls::bulk_cipher_algorithm::rc4_128,
                        tls::bulk_cipher_algorithm::des3_ede_cbc}) {
        expect_text([&] {
            record3::decryptor::install_1_3(reader, cipher, tls::hkdf_algorithm::sha256,
                                            tls::transport_type::tls, view(secret));
        });
        expect_text([&] {
            record3::encryptor::install_1_3(writer, cipher, tls::hkdf_algorithm::sha256,
                                            tls::transport_type::tls, view(secret));
        });
    }
}

} // namespace
