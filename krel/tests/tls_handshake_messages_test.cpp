#include "krel_protocol_tls_handshake_messages.h"
#include "openssl_machine_support.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_support.h"
#include "crypto_test_support.h"
#include "fuzz_seed_support.h"
#include "wait_test_support.h"
#include "krel_aes.h"
#include "krel_block_cipher_selector.h"

namespace {

namespace tls = krel::protocol::tls;
namespace hs = krel::protocol::tls::handshake;
using krel_test::bytes;
using krel_test::from_hex;
using krel_test::to_hex;

std::string hex_of(const krel::string& s) {
    return to_hex(reinterpret_cast<const unsigned char*>(s.data()), static_cast<std::size_t>(s.size()));
}

hs::byte_view view_of(const bytes& b) {
    return hs::byte_view(b.data(), static_cast<std::int32_t>(b.size()));
}

krel::string string_of(std::string_view text) {
    return krel::string(krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size())));
}

// What a body is read as: its type, and the context the handshake gives the reader.
struct codec_context {
    tls::transport_type transport = tls::transport_type::tls;
    tls::protocol_version version = tls::tls_1_3;
    tls::key_exchange_algorithm key_exchange = tls::key_exchange_algorithm::none;
};

enum class outcome { refused, no_codec, read };

struct round_trip_result {
    outcome result = outcome::refused;
    std::string written; // hex, when read
};

template <class Record> round_trip_result finish(bool ok, const Record& record) {
    round_trip_result r;
    if (!ok)
        return r;
    krel::string out;
    hs::write(record, out);
    r.result = outcome::read;
    r.written = hex_of(out);
    // What was written reads back to the same record.
    Record again = record;
    EXPECT_TRUE(hs::read(again, hs::bytes_of(out.view())));
    EXPECT_TRUE(again == record);
    return r;
}

unsigned char fuzz_selector(std::uint8_t type, const codec_context& c) {
    const bool dtls = c.transport == tls::transport_type::dtls;
    const bool ecdhe = c.key_exchange == tls::key_exchange_algorithm::ecdhe_rsa ||
                       c.key_exchange == tls::key_exchange_algorithm::ecdhe_ecdsa;
    switch (type) {
    case 1:
        return dtls ? fuzz_seed::tls_client_hello_dtls : fuzz_seed::tls_client_hello;
    case 2:
        return dtls ? fuzz_seed::tls_server_hello_dtls : fuzz_seed::tls_server_hello;
    case 3:
        return fuzz_seed::tls_hello_verify_request;
    case 8:
        return fuzz_seed::tls_encrypted_extensions;
    case 11:
        return c.version >= tls::tls_1_3 ? fuzz_seed::tls_certificate_1_3 : fuzz_seed::tls_certificate;
    case 12:
        return ecdhe ? fuzz_seed::tls_server_key_exchange_ecdhe : fuzz_seed::tls_server_key_exchange_dhe;
    case 13:
        return c.version >= tls::tls_1_3   ? fuzz_seed::tls_certificate_request_1_3
               : c.version >= tls::tls_1_2 ? fuzz_seed::tls_certificate_request_1_2
                                           : fuzz_seed::tls_certificate_request_1_1;
    case 15:
        return c.version >= tls::tls_1_3 ? fuzz_seed::tls_certificate_verify_1_3
                                         : fuzz_seed::tls_certificate_verify_1_2;
    case 16:
        return ecdhe ? fuzz_seed::tls_client_key_exchange_ecdhe : fuzz_seed::tls_client_key_exchange_dhe;
    case 20:
        return fuzz_seed::tls_finished;
    case 24:
        return fuzz_seed::tls_key_update;
    default:
        return fuzz_seed::tls_selectors;
    }
}

// Reads a body by its message type and writes the record again.
// Each body read becomes a seed of the codec fuzz target unless `seed` is false.
round_trip_result round_trip(std::uint8_t type, const bytes& body, const codec_context& c, bool seed = true) {
    const hs::byte_view input = view_of(body);
    if (seed && fuzz_selector(type, c) != fuzz_seed::tls_selectors &&
        (c.version >= tls::tls_1_2 || type == 13))
        record_fuzz_seed("tls_codec_fuzz", fuzz_prefix(fuzz_selector(type, c)), body);
    switch (type) {
    case 1: {
        hs::client_hello m;
        m.transport = c.transport;
        return finish(hs::read(m, input), m);
    }
    case 2: {
        hs::server_hello m;
        m.transport = c.transport;
        return finish(hs::read(m, input), m);
    }
    case 3: {
        hs::hello_verify_request m;
        return finish(hs::read(m, input), m);
    }
    case 8: {
        hs::extensions m(hs::extensions_kind::other);
        round_trip_result r;
        if (!hs::read_encrypted_extensions(m, c.transport, input))
            return r;
        krel::string out;
        hs::write(m, c.transport, out);
        r.result = outcome::read;
        r.written = hex_of(out);
        return r;
    }
    case 11:
        if (c.version >= tls::tls_1_3) {
            hs::certificate_1_3 m;
            m.transport = c.transport;
            return finish(hs::read(m, input), m);
        } else {
            hs::certificate m;
            return finish(hs::read(m, input), m);
        }
    case 12: {
        hs::server_key_exchange m;
        m.key_exchange = c.key_exchange;
        m.signed_params.version = c.version;
        return finish(hs::read(m, input), m);
    }
    case 13:
        if (c.version >= tls::tls_1_3) {
            hs::certificate_request_1_3 m;
            m.transport = c.transport;
            return finish(hs::read(m, input), m);
        } else {
            hs::certificate_request m;
            m.version = c.version;
            return finish(hs::read(m, input), m);
        }
    case 14: {
        round_trip_result r;
        if (body.empty())
            r.result = outcome::read;
        return r;
    }
    case 15:
        if (c.version >= tls::tls_1_3) {
            hs::certificate_verify_1_3 m;
            return finish(hs::read(m, input), m);
        } else {
            hs::digitally_signed m;
            m.version = c.version;
            round_trip_result r;
            if (!hs::read_certificate_verify(m, input))
                return r;
            krel::string out;
            hs::write(m, out);
            r.result = outcome::read;
            r.written = hex_of(out);
            return r;
        }
    case 16: {
        hs::client_key_exchange m;
        hs::byte_view rest;
        round_trip_result r;
        if (!hs::read(m, c.key_exchange, input, rest) || !rest.empty())
            return r;
        krel::string out;
        hs::write(m, c.key_exchange, out);
        r.result = outcome::read;
        r.written = hex_of(out);
        return r;
    }
    case 20: {
        hs::finished m;
        return finish(hs::read(m, input), m);
    }
    case 24: {
        hs::key_update m;
        return finish(hs::read(m, input), m);
    }
    default:
        return round_trip_result{outcome::no_codec, {}};
    }
}

// ---- RFC 8448 traces

struct traced_message {
    std::string where; // file and label
    std::uint8_t type = 0;
    bytes body;
};

// The handshake messages of the RFC 8448 traces: each "Name (N octets):" block whose name is a message
// this stack reads, with its 4-byte header checked and removed. The 0-RTT trace shows its ClientHello
// only before the PSK binders are added (a prefix whose header counts the binders, which go to
// `prefixes`); the whole message is the payload of the record the client sends.
std::vector<traced_message> rfc8448_messages(std::vector<traced_message>* prefixes = nullptr) {
    static const char* const names[] = {"ClientHello",
                                        "ServerHello",
                                        "EncryptedExtensions",
                                        "Certificate",
                                        "CertificateRequest",
                                        "CertificateVerify",
                                        "Finished",
                                        "payload"};
    std::vector<traced_message> out;
    const std::filesystem::path folder = krel_test::shared_vectors() / "tls13-traces";
    for (const char* file :
         {"03-simple-1rtt-handshake.txt", "04-resumed-0rtt-handshake.txt", "05-hello-retry-request.txt",
          "06-client-authentication.txt", "07-compatibility-mode.txt"}) {
        std::ifstream in(folder / file);
        EXPECT_TRUE(in) << "missing " << (folder / file);
        std::string line;
        std::vector<std::string> lines;
        while (std::getline(in, line))
            lines.push_back(line);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& l = lines[i];
            const std::size_t paren = l.find(" octets):");
            if (paren == std::string::npos)
                continue;
            const std::size_t start = l.find_first_not_of(' ');
            const std::string label = l.substr(start, l.find(' ', start) - start);
            bool wanted = false;
            for (const char* name : names)
                wanted = wanted || label == name;
            if (!wanted)
                continue;
            const std::size_t count_at = l.rfind('(', paren);
            const std::size_t octets = std::stoul(l.substr(count_at + 1, paren - count_at - 1));
            std::string hex = l.substr(paren + 9);
            const std::size_t line_number = i + 1;
            while (i + 1 < lines.size() && !lines[i + 1].empty() &&
                   lines[i + 1].find(':') == std::string::npos)
                hex += lines[++i];
            bytes message = from_hex(hex);
            EXPECT_EQ(message.size(), octets) << file << " " << label;
            if (message.size() < 4)
                continue;
            const std::size_t length =
                std::size_t(message[1]) << 16 | std::size_t(message[2]) << 8 | message[3];
            traced_message m{std::string(file) + " " + label + " line " + std::to_string(line_number),
                             message[0], bytes(message.begin() + 4, message.end())};
            if (label == "payload") {
                // Only whole ClientHello records not shown under their own name.
                bool known = message[0] != 1 || length + 4 != message.size();
                for (const traced_message& earlier : out)
                    known = known || (earlier.type == 1 && earlier.body == m.body);
                if (!known) {
                    m.where = std::string(file) + " ClientHello line " + std::to_string(line_number);
                    out.push_back(std::move(m));
                }
                continue;
            }
            if (length + 4 != message.size()) {
                EXPECT_EQ(label, "ClientHello") << file;
                if (prefixes)
                    prefixes->push_back(std::move(m));
                continue;
            }
            out.push_back(std::move(m));
        }
    }
    return out;
}

TEST(TlsHandshakeMessages, Rfc8448TracesReadAndWriteBackByteForByte) {
    const std::vector<traced_message> messages = rfc8448_messages();
    std::map<int, int> seen;
    for (const traced_message& m : messages) {
        SCOPED_TRACE(m.where);
        const round_trip_result r = round_trip(m.type, m.body, codec_context{});
        ASSERT_EQ(r.result, outcome::read);
        EXPECT_EQ(r.written, to_hex(m.body));
        ++seen[m.type];
    }
    // Every trace message of these kinds was found: six hellos each way (one a HelloRetryRequest),
    // five server flights, two client Finished messages in the 0-RTT and client-auth traces.
    EXPECT_EQ(seen[1], 6);
    EXPECT_EQ(seen[2], 6);
    EXPECT_EQ(seen[8], 5);
    EXPECT_EQ(seen[11], 5);
    EXPECT_EQ(seen[13], 1);
    EXPECT_EQ(seen[15], 5);
    EXPECT_EQ(seen[20], 10);
}

// Every proper prefix and every one-byte extension of a trace message is refused. The hellos alone may
// end before their extensions field, and a Finished body has no inner length.
TEST(TlsHandshakeMessages, TruncatedAndExtendedTraceMessagesAreRefused) {
    for (const traced_message& m : rfc8448_messages()) {
        if (m.type == 20)
            continue;
        SCOPED_TRACE(m.where);
        std::size_t hello_without_extensions = 0;
        if (m.type == 1 || m.type == 2) {
            std::size_t field = 0;
            if (m.type == 1) {
                hs::client_hello hello;
                ASSERT_TRUE(hs::read(hello, view_of(m.body)));
                field = static_cast<std::size_t>(hs::size(hello.extensions));
            } else {
                hs::server_hello hello;
                ASSERT_TRUE(hs::read(hello, view_of(m.body)));
                field = static_cast<std::size_t>(hs::size(hello.extensions));
            }
            hello_without_extensions = m.body.size() - field;
        }
        for (std::size_t n = 0; n < m.body.size(); ++n) {
            const bytes prefix(m.body.begin(), m.body.begin() + static_cast<std::ptrdiff_t>(n));
            const outcome got = round_trip(m.type, prefix, codec_context{}, false).result;
            if (n == hello_without_extensions && n != 0) {
                EXPECT_EQ(got, outcome::read) << n;
            } else {
                EXPECT_EQ(got, outcome::refused) << "prefix of " << n << " bytes";
            }
        }
        bytes longer = m.body;
        longer.push_back(0);
        EXPECT_EQ(round_trip(m.type, longer, codec_context{}, false).result, outcome::refused);
    }
    // The 0-RTT ClientHello before its binders are added ends inside its pre_shared_key extension.
    std::vector<traced_message> prefixes;
    rfc8448_messages(&prefixes);
    ASSERT_EQ(prefixes.size(), 2u);
    for (const traced_message& m : prefixes) {
        SCOPED_TRACE(m.where);
        EXPECT_EQ(round_trip(m.type, m.body, codec_context{}).result, outcome::refused);
    }
}

TEST(TlsHandshakeMessages, Rfc8448Contents) {
    std::map<std::string, bytes> first;
    for (const traced_message& m : rfc8448_messages())
        first.try_emplace(m.where.substr(0, m.where.find(" line ")), m.body);

    hs::client_hello hello;
    ASSERT_TRUE(hs::read(hello, view_of(first["03-simple-1rtt-handshake.txt ClientHello"])));
    EXPECT_EQ(hello.legacy_version, tls::tls_1_2);
    EXPECT_EQ(hello.session_id.size(), 0);
    ASSERT_EQ(hello.cipher_suites.size(), 3);
    EXPECT_EQ(hello.cipher_suites[0].code(), 0x1301);
    EXPECT_EQ(hello.cipher_suites[1].code(), 0x1303);
    EXPECT_EQ(hello.cipher_suites[2].code(), 0x1302);
    ASSERT_EQ(hello.compression_methods.size(), 1);
    EXPECT_EQ(hello.compression_methods[0], 0);
    ASSERT_EQ(hello.extensions.server_names.size(), 1);
    EXPECT_EQ(std::string(hello.extensions.server_names[0].host_name.c_str()), "server");
    EXPECT_TRUE(hello.extensions.renegotiation_info_present);
    ASSERT_EQ(hello.extensions.key_share.entries.size(), 1);
    EXPECT_EQ(static_cast<int>(hello.extensions.key_share.entries[0].group), 0x1d);
    EXPECT_EQ(hello.extensions.key_share.entries[0].key_exchange.size(), 32);
    ASSERT_EQ(hello.extensions.supported_versions.versions.size(), 1);
    EXPECT_EQ(hello.extensions.supported_versions.versions[0], tls::tls_1_3);
    EXPECT_EQ(hello.extensions.signature_algorithms.size(), 15);
    EXPECT_EQ(hello.extensions.unknown.size(),
              3); // session_ticket, psk_key_exchange_modes, record_size_limit

    hs::server_hello retry;
    const bytes& retry_body = first["05-hello-retry-request.txt ServerHello"];
    ASSERT_TRUE(hs::read(retry, view_of(retry_body)));
    EXPECT_EQ(retry.extensions.kind, hs::extensions_kind::hello_retry_request);
    EXPECT_EQ(retry.extensions.key_share.kind, hs::extensions_kind::hello_retry_request);
    ASSERT_EQ(retry.extensions.key_share.entries.size(), 1);
    EXPECT_EQ(retry.extensions.key_share.entries[0].group, tls::named_group::secp256r1);
    EXPECT_EQ(retry.extensions.cookie.size(), 0x72);
    EXPECT_EQ(retry.cipher_suite.code(), 0x1301);

    hs::server_hello server;
    ASSERT_TRUE(hs::read(server, view_of(first["03-simple-1rtt-handshake.txt ServerHello"])));
    EXPECT_EQ(server.extensions.kind, hs::extensions_kind::server_hello);
    ASSERT_EQ(server.extensions.supported_versions.versions.size(), 1);
    EXPECT_EQ(server.extensions.supported_versions.versions[0], tls::tls_1_3);

    hs::client_hello compatible;
    ASSERT_TRUE(hs::read(compatible, view_of(first["07-compatibility-mode.txt ClientHello"])));
    EXPECT_EQ(compatible.session_id.size(), 32);

    hs::certificate_1_3 chain;
    ASSERT_TRUE(hs::read(chain, view_of(first["03-simple-1rtt-handshake.txt Certificate"])));
    EXPECT_TRUE(chain.certificate_request_context.empty());
    ASSERT_EQ(chain.entries.size(), 1);
    EXPECT_EQ(chain.entries[0].cert_data.size(), 0x1b0);
    EXPECT_EQ(static_cast<unsigned char>(chain.entries[0].cert_data[0]), 0x30);

    hs::certificate_verify_1_3 verify;
    ASSERT_TRUE(hs::read(verify, view_of(first["03-simple-1rtt-handshake.txt CertificateVerify"])));
    EXPECT_EQ(verify.scheme, tls::signature_scheme::rsa_pss_rsae_sha256);
    EXPECT_EQ(verify.signature.size(), 128);

    hs::certificate_request_1_3 request;
    ASSERT_TRUE(hs::read(request, view_of(first["06-client-authentication.txt CertificateRequest"])));
    EXPECT_TRUE(request.certificate_request_context.empty());
    EXPECT_EQ(request.extensions.signature_algorithms.size(), 15);

    // The peeks see the HelloRetryRequest inside a record, with and without the DTLS header.
    bytes record = {2, 0, 0, static_cast<unsigned char>(retry_body.size())};
    record.insert(record.end(), retry_body.begin(), retry_body.end());
    EXPECT_EQ(hs::peek_message_type(tls::content_type::handshake, view_of(record), tls::transport_type::tls),
              6);
    EXPECT_EQ(
        hs::peek_last_message_type(tls::content_type::handshake, view_of(record), tls::transport_type::tls),
        6);
    bytes dtls_record = {2, 0, 0, static_cast<unsigned char>(retry_body.size()), 0, 0, 0, 0,
                         0, 0, 0, static_cast<unsigned char>(retry_body.size())};
    dtls_record.insert(dtls_record.end(), retry_body.begin(), retry_body.end());
    EXPECT_EQ(
        hs::peek_message_type(tls::content_type::handshake, view_of(dtls_record), tls::transport_type::dtls),
        6);
    EXPECT_EQ(hs::peek_last_message_type(tls::content_type::handshake, view_of(dtls_record),
                                         tls::transport_type::dtls),
              6);
    EXPECT_EQ(
        hs::peek_message_type(tls::content_type::handshake, view_of(dtls_record), tls::transport_type::tls),
        2);
}

TEST(TlsHandshakeMessages, HelloRetryRequestRandom) {
    EXPECT_EQ(to_hex(hs::hello_retry_request_random().data(), 32),
              "cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c");
    hs::server_hello hello;
    hello.legacy_version = tls::tls_1_2;
    hello.cipher_suite = tls::cipher_suite::from_code(0x1301);
    hello.extensions.supported_versions.versions.push_back(tls::tls_1_3);
    hello.extensions.key_share.present = true;
    hello.extensions.key_share.entries.push_back(hs::key_share_entry{tls::named_group::secp384r1, {}});
    hs::make_hello_retry_request(hello);
    EXPECT_EQ(hello.extensions.kind, hs::extensions_kind::hello_retry_request);
    EXPECT_EQ(hello.extensions.supported_versions.kind, hs::extensions_kind::hello_retry_request);
    krel::string out;
    hs::write(hello, out);
    EXPECT_EQ(hex_of(out), "0303"
                           "cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c"
                           "00"
                           "1301"
                           "00"
                           "000c"
                           "002b00020304"
                           "003300020018");
    // The same body with a random of its own is a ServerHello, whose key share needs a key.
    out[2] ^= 1;
    hs::server_hello plain;
    EXPECT_FALSE(hs::read(plain, hs::bytes_of(out.view())));
    out[2] ^= 1;
    ASSERT_TRUE(hs::read(plain, hs::bytes_of(out.view())));
    plain.extensions.received_order.clear();
    EXPECT_EQ(plain, hello);

    hs::random_value a{}, b{};
    hs::random_bytes(a);
    hs::random_bytes(b);
    EXPECT_NE(to_hex(a, 32), to_hex(b, 32));
}

// Bodies the readers must take or refuse, from the RFCs' layouts.
struct body_case {
    const char* what;
    std::uint8_t type;
    codec_context context;
    std::string body; // hex
    bool accepted;
};

TEST(TlsHandshakeMessages, BodiesAcceptedAndRefused) {
    using kx = tls::key_exchange_algorithm;
    const codec_context t12{tls::transport_type::tls, tls::tls_1_2, kx::ecdhe_rsa};
    const codec_context t11{tls::transport_type::tls, tls::tls_1_1, kx::ecdhe_rsa};
    const codec_context dhe{tls::transport_type::tls, tls::tls_1_2, kx::dhe_rsa};
    const codec_context rsa{tls::transport_type::tls, tls::tls_1_2, kx::rsa};
    const codec_context t13{};
    const codec_context d12{tls::transport_type::dtls, tls::tls_1_2, kx::ecdhe_rsa};
    const std::string random(64, '1');
    const std::string r = random;
    const body_case cases[] = {
        {"client hello, minimal", 1, t12, ("0303" + r + "00 0002 c02f 01 00"), true},
        {"client hello, session id 33 bytes", 1, t12,
         ("0303" + r + "21" + std::string(66, 'a') + "0002 c02f 0100"), false},
        {"client hello, odd suites", 1, t12, ("0303" + r + "00 0003 c02f00 0100"), false},
        {"client hello, no suites", 1, t12, ("0303" + r + "00 0000 0100"), false},
        {"client hello, no compression", 1, t12, ("0303" + r + "00 0002 c02f 00"), false},
        {"client hello, suites beyond body", 1, t12, ("0303" + r + "00 0004 c02f"), false},
        {"dtls client hello, empty cookie", 1, d12, ("fefd" + r + "00 00 0002 c02f 0100"), true},
        {"dtls client hello, cookie", 1, d12, ("fefd" + r + "00 03 aabbcc 0002 c02f 0100"), true},
        {"dtls client hello, cookie missing", 1, d12, ("fefd" + r + "00"), false},
        {"server hello", 2, t12, ("0303" + r + "00 c02f 00"), true},
        {"server hello, extensions", 2, t12, ("0303" + r + "00 c02f 00 0005 ff01000100"), true},
        {"server hello, no compression", 2, t12, ("0303" + r + "00 c02f"), false},
        {"server hello, session id 33", 2, t12, ("0303" + r + "21" + std::string(66, 'a') + "c02f00"), false},
        {"hello verify request", 3, d12, "feff 03 010203", true},
        {"hello verify request, empty cookie", 3, d12, "feff 00", true},
        {"hello verify request, trailing", 3, d12, "feff 01 01 00", false},
        {"hello verify request, short cookie", 3, d12, "feff 04 010203", false},
        {"certificate 1.3, nothing", 11, t13, "00 000000", true},
        {"certificate 1.3, empty cert_data", 11, t13, "00 000005 000000 0000", false},
        {"certificate 1.3, entry", 11, t13, "00 000006 000001 30 0000", true},
        // RFC 8446 section 4.4.2: the extensions field of an entry is not optional, not even the last's.
        {"certificate 1.3, last entry without extensions", 11, t13, "00 000004 000001 30", false},
        {"certificate 1.3, first entry without extensions", 11, t13, "00 00000a 000001 30 000001 30 0000",
         false},
        {"certificate 1.3, two entries", 11, t13, "00 00000c 000001 30 0000 000001 30 0000", true},
        {"certificate 1.3, list beyond body", 11, t13, "00 000007 000001 30 0000", false},
        {"certificate 1.3, context", 11, t13, "02 abcd 000000", true},
        {"certificate 1.3, repeated extension", 11, t13, "00 00000e 000001 30 0008 0016 0000 0016 0000",
         false},
        {"certificate 1.2, two", 11, t12, "000009 000001 30 000002 3000", true},
        {"certificate 1.2, empty list", 11, t12, "000000", true},
        {"certificate 1.2, empty cert", 11, t12, "000003 000000", false},
        {"certificate 1.2, cert beyond list", 11, t12, "000004 000002 30", false},
        {"certificate request 1.1", 13, t11, "01 01 0000", true},
        {"certificate request 1.2 without schemes", 13, t12, "01 01 0000", false},
        {"certificate request 1.2", 13, t12, "01 01 0002 0401 0000", true},
        {"certificate request 1.2, authorities", 13, t12, "02 0140 0002 0401 0006 0004 30020500", true},
        {"certificate request 1.2, empty authority", 13, t12, "01 01 0002 0401 0002 0000", false},
        {"certificate request 1.2, no types", 13, t12, "00 0002 0401 0000", false},
        {"certificate request 1.2, odd schemes", 13, t12, "01 01 0003 040105 0000", false},
        {"certificate request 1.3", 13, t13, "00 0000", true},
        {"certificate request 1.3, no extensions field", 13, t13, "00", false},
        {"certificate request 1.3, context", 13, t13, "01 ff 0000", true},
        {"certificate verify 1.1", 15, t11, "0002 abcd", true},
        {"certificate verify 1.1, trailing", 15, t11, "0002 abcd 00", false},
        {"certificate verify 1.2", 15, t12, "0804 0002 abcd", true},
        {"certificate verify 1.2, short", 15, t12, "0804 0003 abcd", false},
        {"certificate verify 1.3", 15, t13, "0804 0000", true},
        {"certificate verify 1.3, no scheme", 15, t13, "08", false},
        {"server key exchange, named curve", 12, t12, "03 0017 02 0102 0403 0001 ff", true},
        {"server key exchange, brainpool 1.3 code", 12, t12, "03 001f 01 01 0403 0000", true},
        {"server key exchange, x25519 has no curve here", 12, t12, "03 001d 01 01 0403 0000", false},
        {"server key exchange, ML-KEM is no curve", 12, t12, "03 0200 01 01 0403 0000", false},
        {"server key exchange, empty point", 12, t12, "03 0017 00 0403 0000", false},
        {"server key exchange, unknown curve type", 12, t12, "04 0017 01 01 0403 0000", false},
        {"server key exchange, explicit prime", 12, t12,
         "01 01 17 01 01 01 02 01 03 01 04 01 05 01 01 0403 0000", true},
        {"server key exchange, char2 trinomial", 12, t12,
         "02 00a3 01 01 07 01 01 01 02 01 03 01 04 01 02 01 09 0403 0000", true},
        {"server key exchange, char2 pentanomial", 12, t12,
         "02 00a3 02 01 03 01 06 01 07 01 01 01 02 01 03 01 04 01 02 01 09 0403 0000", true},
        {"server key exchange, char2 bad basis", 12, t12,
         "02 00a3 03 01 03 01 01 01 02 01 03 01 04 01 02 01 09 0403 0000", false},
        {"server key exchange, tls 1.1 signature", 12, t11, "03 0017 01 01 0002 abcd", true},
        {"server key exchange, trailing", 12, t12, "03 0017 01 01 0403 0000 00", false},
        {"server key exchange, dhe", 12, dhe, "0001 17 0001 02 0002 0304 0401 0001 ff", true},
        {"server key exchange, dhe empty p", 12, dhe, "0000 0001 02 0001 03 0401 0000", false},
        {"server key exchange, rsa has none", 12, rsa, "0001 17 0001 02 0001 03 0401 0000", false},
        {"client key exchange, point", 16, t12, "04 04aabbcc", true},
        {"client key exchange, implicit", 16, t12, "", true},
        {"client key exchange, point trailing", 16, t12, "01 04 00", false},
        {"client key exchange, empty point", 16, t12, "00", false},
        {"client key exchange, dhe", 16, dhe, "0002 0102", true},
        {"client key exchange, dhe short", 16, dhe, "0003 0102", false},
        {"client key exchange, rsa", 16, rsa, "0003 010203", true},
        {"key update, not requested", 24, t13, "00", true},
        {"key update, requested", 24, t13, "01", true},
        {"key update, two bytes", 24, t13, "0000", false},
        {"key update, empty", 24, t13, "", false},
        {"finished", 20, t12, "0102030405060708090a0b0c", true},
        {"finished, empty", 20, t12, "", false},
        {"server hello done", 14, t12, "", true},
        {"server hello done, trailing", 14, t12, "00", false},
    };
    for (const body_case& c : cases) {
        SCOPED_TRACE(c.what);
        const bytes body = from_hex(c.body);
        const round_trip_result got = round_trip(c.type, body, c.context);
        EXPECT_EQ(got.result, c.accepted ? outcome::read : outcome::refused);
        // What is read is written back as it came.
        if (got.result == outcome::read) {
            EXPECT_EQ(got.written, to_hex(body));
        }
    }
}

TEST(TlsHandshakeMessages, DtlsClientHelloWireForm) {
    hs::client_hello hello;
    hello.transport = tls::transport_type::dtls;
    hello.legacy_version = tls::tls_1_2;
    for (int i = 0; i < 32; ++i)
        hello.random[i] = static_cast<std::uint8_t>(i);
    hello.cipher_suites.push_back(tls::cipher_suite::from_code(0xC02B));
    hello.compression_methods.push_back(0);
    krel::string out;
    hs::write(hello, out);
    EXPECT_EQ(hex_of(out), "fefd"
                           "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
                           "00"
                           "00"
                           "0002c02b"
                           "0100");
    hs::client_hello again;
    again.transport = tls::transport_type::dtls;
    ASSERT_TRUE(hs::read(again, hs::bytes_of(out.view())));
    EXPECT_EQ(again, hello);
    // Read as TLS, the cookie byte is the suite list's first length byte: refused.
    hs::client_hello as_tls;
    EXPECT_FALSE(hs::read(as_tls, hs::bytes_of(out.view())));

    // A version without a DTLS form is written as two zero bytes.
    hello.legacy_version = tls::tls_1_0;
    out.clear();
    hs::write(hello, out);
    EXPECT_EQ(hex_of(out).substr(0, 4), "0000");
}

TEST(TlsHandshakeMessages, WritersLeaveOutWhatBreaksTheWireLimits) {
    hs::certificate_1_3 empty;
    krel::string out;
    hs::write(empty, out);
    EXPECT_EQ(hex_of(out), "00000000");

    hs::certificate_request request;
    request.version = tls::tls_1_1;
    request.certificate_types.push_back(1);
    request.signature_algorithms.push_back(tls::signature_scheme::rsa_pkcs1_sha256); // no field below {3,3}
    request.certificate_authorities.push_back(krel::string()); // empty names are left out
    out.clear();
    hs::write(request, out);
    EXPECT_EQ(hex_of(out), "01010000");

    hs::digitally_signed signed_11;
    signed_11.version = tls::tls_1_1;
    signed_11.scheme = tls::signature_scheme::rsa_pkcs1_sha1;
    signed_11.signature = string_of("s");
    out.clear();
    hs::write(signed_11, out);
    EXPECT_EQ(hex_of(out), "000173");
}

// A certificate chain may fill the whole 24-bit length of a handshake message: nothing caps a body at a
// smaller size (such as 256 KiB), so long chains of large certificates are read and written whole.
TEST(TlsHandshakeMessages, CertificateChainsUpToTheMessageLimit) {
    const struct {
        const char* what;
        std::int32_t cert_size;
        bool fits;
    } cases[] = {
        {"300 KiB", 300 * 1024, true},
        {"1 MiB", 1024 * 1024, true},
        {"the largest list", tls::max_handshake_message_length - 3, true},
        {"one byte too many", tls::max_handshake_message_length - 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hs::certificate chain;
        chain.certificate_list.push_back(krel::string());
        chain.certificate_list[0].resize(c.cert_size);
        chain.certificate_list[0][0] = 0x30;
        krel::string out;
        hs::write(chain, out);
        if (!c.fits) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        EXPECT_EQ(out.size(), c.cert_size + 6);
        hs::certificate again;
        ASSERT_TRUE(hs::read(again, hs::bytes_of(out.view())));
        EXPECT_EQ(again.certificate_list[0].size(), c.cert_size);

        hs::certificate_1_3 chain_13;
        chain_13.entries.push_back(hs::certificate_entry{});
        chain_13.entries[0].cert_data = std::move(chain.certificate_list[0]);
        out.clear();
        hs::write(chain_13, out);
        if (c.cert_size + 5 > tls::max_handshake_message_length) {
            EXPECT_EQ(out.size(), 1); // the context alone: the list no longer fits its length
            continue;
        }
        hs::certificate_1_3 again_13;
        ASSERT_TRUE(hs::read(again_13, hs::bytes_of(out.view())));
        EXPECT_EQ(again_13.entries[0].cert_data.size(), c.cert_size);
    }
}

TEST(TlsHandshakeMessages, Peeks) {
    const tls::transport_type t = tls::transport_type::tls;
    const tls::transport_type d = tls::transport_type::dtls;
    const struct {
        const char* what;
        std::uint8_t content;
        tls::transport_type transport;
        const char* fragment;
        int first;
        int last;
    } cases[] = {
        {"ChangeCipherSpec record", 20, t, "01", 255, 255},
        {"empty handshake record", 22, t, "", 255, 255},
        {"short server hello", 22, t, "0200002c03030000000000000000000000000000", 2, 255},
        {"server hello then done", 22, t, "02000002 0303 0e000000", 2, 14},
        {"done cut short", 22, t, "02000002 0303 0e0000", 2, 255},
        {"body beyond the fragment", 22, t, "0e000001", 14, 255},
        {"header cut short", 22, t, "0e0000", 14, 255},
        {"a message over 256 KiB", 22, t, "0b050000", 11, 255},
        {"dtls done", 22, d, "0e000000 0000 000000 000000", 14, 14},
        {"dtls fragment length counts", 22, d, "0b000010 0001 000004 000002 3000", 11, 11},
        {"dtls header cut short", 22, d, "0e000000 0000 000000 0000", 14, 255},
        {"application data", 23, t, "0e000000", 255, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bytes fragment = from_hex(c.fragment);
        EXPECT_EQ(hs::peek_message_type(c.content, view_of(fragment), c.transport), c.first);
        EXPECT_EQ(hs::peek_last_message_type(c.content, view_of(fragment), c.transport), c.last);
    }
}

TEST(TlsHandshakeMessages, RecordNumbers) {
    const bytes input = from_hex("0000000000000002 0000000000000007 ff");
    hs::record_number number;
    hs::byte_view rest;
    ASSERT_TRUE(hs::read(number, view_of(input), rest));
    EXPECT_EQ(number.epoch, 2u);
    EXPECT_EQ(number.sequence_number, 7u);
    EXPECT_EQ(rest.size(), 1);
    krel::string out;
    hs::write(number, out);
    EXPECT_EQ(hex_of(out), "00000000000000020000000000000007");
    const bytes short_input = from_hex("0000000000000002 00000000000007");
    EXPECT_FALSE(hs::read(number, view_of(short_input), rest));
    EXPECT_EQ(number.epoch, 2u);
    record_fuzz_seed("tls_codec_fuzz", fuzz_prefix(fuzz_seed::tls_record_number), input);
}

TEST(TlsHandshakeMessages, DtlsUnifiedHeaders) {
    tls::dtls_unified_header header;
    header.sequence_16 = true;
    header.length_present = true;
    header.epoch_bits = 3;
    header.sequence = 0x1234;
    header.length = 0x0100;
    std::uint8_t buffer[16] = {};
    ASSERT_EQ(tls::unified_header_size(header), 5);
    tls::write_unified_header(header, krel::array_ref<std::uint8_t>(buffer, 16));
    EXPECT_EQ(to_hex(buffer, 5), "2f12340100");

    const struct {
        const char* what;
        const char* input;
        std::int32_t connection_id_length;
        bool accepted;
        const char* rest;
        const char* written = nullptr; // when not the bytes read
    } cases[] = {
        {"full header", "2f12340100 aa", -1, true, "aa"},
        // An empty connection id is no connection id: written again without the C bit.
        {"connection id of length 0", "30 05", 0, true, "", "2005"},
        {"connection id", "3c aabb 1234 0010", 2, true, ""},
        {"connection id without a known length", "3c aabb 1234 0010", -1, false, ""},
        {"connection id cut short", "3c aa", 2, false, ""},
        {"eight-bit sequence", "21 07", -1, true, ""},
        {"sequence missing", "28 12", -1, false, ""},
        {"length missing", "24 07 00", -1, false, ""},
        {"not a unified header", "40 00", -1, false, ""},
        {"ciphertext content type", "17 00", -1, false, ""},
        {"empty", "", -1, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bytes input = from_hex(c.input);
        record_fuzz_seed(
            "tls_codec_fuzz",
            fuzz_prefix(fuzz_seed::tls_unified_header, static_cast<unsigned char>(c.connection_id_length)),
            input);
        tls::dtls_unified_header read_header;
        hs::byte_view rest;
        ASSERT_EQ(tls::read_unified_header(read_header, view_of(input), c.connection_id_length, rest),
                  c.accepted);
        if (!c.accepted)
            continue;
        EXPECT_EQ(to_hex(rest.data(), static_cast<std::size_t>(rest.size())), c.rest);
        std::uint8_t again[32] = {};
        const std::int32_t size = tls::unified_header_size(read_header);
        tls::write_unified_header(read_header, krel::array_ref<std::uint8_t>(again, 32));
        EXPECT_EQ(to_hex(again, static_cast<std::size_t>(size)),
                  c.written ? std::string(c.written)
                            : to_hex(input.data(), input.size() - static_cast<std::size_t>(rest.size())));
    }
}

// RFC 9147 section 4.2.3 with AES: the mask is the encryption of the sample; only as many bytes as the
// sequence number has are used.
TEST(TlsHandshakeMessages, RecordNumberMask) {
    using selector = krel::hidden::block_cipher_runtime_selector<krel::aes_x86_aes_ni, krel::aes_optimized2>;
    const bytes key = from_hex("000102030405060708090a0b0c0d0e0f");
    const selector::encryptor cipher(krel::array_const_ref<unsigned char>(key.data(), 16));
    // FIPS-197 appendix C.1: AES-128 of 00112233...ff under this key.
    const bytes sample_bytes = from_hex("00112233445566778899aabbccddeeff");
    std::uint8_t sample[16];
    std::copy(sample_bytes.begin(), sample_bytes.end(), sample);
    std::uint8_t sequence[2] = {0x00, 0x01};
    tls::mask_record_number(cipher, krel::array_ref<std::uint8_t>(sequence, 2), sample);
    EXPECT_EQ(to_hex(sequence, 2), "69c5"); // 69c4 ^ 0001
    std::uint8_t single[1] = {0xff};
    tls::mask_record_number(cipher, krel::array_ref<std::uint8_t>(single, 1), sample);
    EXPECT_EQ(to_hex(single, 1), "96");
}

// ---- messages of a live OpenSSL handshake on loopback

struct captured_message {
    std::string line; // the -msg heading
    std::uint8_t type = 0;
    bytes body;
};

// "    01 00 00 77 03 03 ...": the bytes of a message, sixteen to a line.
bool is_hex_line(const std::string& line) {
    if (line.size() < 6 || line.rfind("    ", 0) != 0)
        return false;
    for (std::size_t i = 4; i < line.size(); ++i) {
        const char c = line[i];
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if ((i - 4) % 3 == 2 ? c != ' ' : !digit)
            return false;
    }
    return true;
}

// The handshake messages in the output of `openssl s_client -msg`, both directions, with the TLS (4-byte)
// or DTLS (12-byte) header checked and removed.
std::vector<captured_message> parse_msg_output(const std::string& output, tls::transport_type transport) {
    std::vector<captured_message> out;
    std::istringstream in(output);
    std::string line;
    std::vector<std::pair<std::string, std::string>> blocks;
    while (std::getline(in, line)) {
        if (line.rfind(">>> ", 0) == 0 || line.rfind("<<< ", 0) == 0) {
            const bool handshake = line.find(", Handshake [") != std::string::npos ||
                                   line.find("content_type=22)") != std::string::npos;
            blocks.emplace_back(handshake ? line : std::string(), std::string());
        } else if (!blocks.empty() && is_hex_line(line)) {
            blocks.back().second += line;
        } else if (!blocks.empty()) {
            blocks.emplace_back(); // the dump's other lines end the last message
        }
    }
    const std::size_t header = transport == tls::transport_type::dtls ? 12 : 4;
    for (const auto& [heading, hex] : blocks) {
        if (heading.empty())
            continue;
        const bytes message = from_hex(hex);
        EXPECT_GE(message.size(), header) << heading;
        if (message.size() < header)
            continue;
        const std::size_t length = std::size_t(message[1]) << 16 | std::size_t(message[2]) << 8 | message[3];
        EXPECT_EQ(length + header, message.size()) << heading;
        if (transport == tls::transport_type::dtls) {
            // One whole message: fragment offset 0 and fragment length equal to the length.
            EXPECT_EQ(to_hex(message.data() + 6, 6), "000000" + to_hex(message.data() + 1, 3)) << heading;
        }
        out.push_back(
            captured_message{heading, message[0],
                             bytes(message.begin() + static_cast<std::ptrdiff_t>(header), message.end())});
    }
    return out;
}

// The size of the extensions field that ends a hello body (0 when it has none).
std::size_t extensions_size(std::uint8_t type, const bytes& body, const codec_context& c) {
    if (type == 1) {
        hs::client_hello hello;
        hello.transport = c.transport;
        EXPECT_TRUE(hs::read(hello, view_of(body)));
        return static_cast<std::size_t>(hs::size(hello.extensions));
    }
    hs::server_hello hello;
    hello.transport = c.transport;
    EXPECT_TRUE(hs::read(hello, view_of(body)));
    return static_cast<std::size_t>(hs::size(hello.extensions));
}

// An `openssl s_server` for one connection, its standard input held open so that it does not stop at
// end of input, its output in a file.
class openssl_server {
public:
    openssl_server(const krel_test::temp_folder& folder, const std::string& log_name,
                   const std::string& arguments)
        : _log(folder.path(log_name)) {
        const std::string command = "cd " + krel_test::shell_quote(folder.path("")) +
                                    " && exec timeout 60 openssl s_server -accept 127.0.0.1:0 -naccept 1 "
                                    "-cert server.pem -key server.key " +
                                    arguments + " > " + krel_test::shell_quote(_log) + " 2>&1";
        _pipe = ::popen(command.c_str(), "w");
    }
    ~openssl_server() {
        if (_pipe)
            ::pclose(_pipe);
    }
    openssl_server(const openssl_server&) = delete;
    openssl_server& operator=(const openssl_server&) = delete;

    // The port from the server's "ACCEPT" line; 0 when it did not come up.
    int port() const {
        int port = 0;
        krel_test::wait_until([&] {
            const std::string log = krel_test::read_file(_log);
            const std::size_t at = log.find("ACCEPT 127.0.0.1:");
            if (at != std::string::npos && log.find('\n', at) != std::string::npos)
                port = std::stoi(log.substr(at + 17));
            return port != 0;
        });
        return port;
    }

private:
    std::string _log;
    FILE* _pipe = nullptr;
};

TEST(TlsHandshakeMessagesOpenSsl, CapturedHandshakesReadAndWriteBackByteForByte) {
    using kx = tls::key_exchange_algorithm;
    krel_test::temp_folder folder;
    ASSERT_TRUE(folder.valid());
    for (const char* who : {"server", "client"}) {
        const krel_test::command_result made =
            krel_test::run_command("cd " + krel_test::shell_quote(folder.path("")) +
                                   " && openssl req -x509 -newkey rsa:2048 -nodes -keyout " + who +
                                   ".key -out " + who + ".pem -days 2 -subj /CN=" + who + " 2>&1");
        ASSERT_EQ(made.status, 0) << made.output;
    }
    const struct {
        const char* what;
        const char* server;
        const char* client;
        codec_context context;
        std::vector<int> expected; // every one of these types is seen
    } sessions[] = {
        {"TLS 1.2 ECDHE-RSA with a client certificate",
         "-tls1_2 -verify 1",
         "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256 -groups P-256 -cert client.pem -key client.key",
         {tls::transport_type::tls, tls::tls_1_2, kx::ecdhe_rsa},
         {1, 2, 11, 12, 13, 14, 15, 16, 20}},
        {"TLS 1.2 DHE-RSA",
         "-tls1_2",
         "-tls1_2 -cipher DHE-RSA-AES256-GCM-SHA384",
         {tls::transport_type::tls, tls::tls_1_2, kx::dhe_rsa},
         {1, 2, 11, 12, 14, 16, 20}},
        {"TLS 1.2 RSA key exchange",
         "-tls1_2",
         "-tls1_2 -cipher AES128-SHA256",
         {tls::transport_type::tls, tls::tls_1_2, kx::rsa},
         {1, 2, 11, 14, 16, 20}},
        {"TLS 1.1 ECDHE-RSA with a client certificate",
         "-tls1_1 -verify 1 -cipher ALL:@SECLEVEL=0",
         "-tls1_1 -cipher ECDHE-RSA-AES128-SHA:@SECLEVEL=0 -groups P-256 -cert client.pem -key client.key",
         {tls::transport_type::tls, tls::tls_1_1, kx::ecdhe_rsa},
         {1, 2, 11, 12, 13, 14, 15, 16, 20}},
        {"DTLS 1.2 with a cookie exchange",
         "-dtls1_2 -listen",
         "-dtls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256 -groups P-256",
         {tls::transport_type::dtls, tls::tls_1_2, kx::ecdhe_rsa},
         {1, 3, 2, 11, 12, 14, 16, 20}},
    };
    for (const auto& session : sessions) {
        SCOPED_TRACE(session.what);
        if (krel_test::needs_finite_field_dhe(session.client) && !krel_test::openssl_offers_dhe()) {
            std::printf("skipped: %s (%s)\n", session.what, krel_test::no_openssl_dhe);
            continue;
        }
        const std::string log_name = "server" + std::to_string(&session - sessions) + ".log";
        openssl_server server(folder, log_name, session.server);
        const int port = server.port();
        ASSERT_NE(port, 0) << krel_test::read_file(folder.path(log_name));
        const krel_test::command_result client = krel_test::run_command(
            "cd " + krel_test::shell_quote(folder.path("")) +
            " && timeout 60 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -msg " +
            session.client + " < /dev/null 2>&1");
        const std::vector<captured_message> messages =
            parse_msg_output(client.output, session.context.transport);
        std::map<int, int> seen;
        for (const captured_message& m : messages) {
            SCOPED_TRACE(m.line);
            const round_trip_result r = round_trip(m.type, m.body, session.context);
            if (m.type == 4) // NewSessionTicket: the stack does not resume sessions
                continue;
            ASSERT_EQ(r.result, outcome::read) << to_hex(m.body);
            if (m.type != 14) {
                EXPECT_EQ(r.written, to_hex(m.body));
            }
            ++seen[m.type];
            if (m.type == 20)
                continue; // a Finished body has no inner length
            // Every proper prefix is refused but for the hellos without their extensions field and an
            // empty ClientKeyExchange (an implicit value); one more byte is always refused.
            const std::size_t extensions_field =
                m.type == 1 || m.type == 2 ? extensions_size(m.type, m.body, session.context) : 0;
            for (std::size_t n = 0; n < m.body.size(); ++n) {
                const bytes prefix(m.body.begin(), m.body.begin() + static_cast<std::ptrdiff_t>(n));
                const bool may_read = (extensions_field != 0 && n == m.body.size() - extensions_field) ||
                                      (m.type == 16 && n == 0);
                EXPECT_EQ(round_trip(m.type, prefix, session.context, false).result,
                          may_read ? outcome::read : outcome::refused)
                    << "prefix of " << n << " bytes";
            }
            bytes longer = m.body;
            longer.push_back(0);
            EXPECT_EQ(round_trip(m.type, longer, session.context, false).result, outcome::refused);
        }
        for (const int type : session.expected)
            EXPECT_GT(seen[type], 0) << "no message of type " << type << " in\n" << client.output;
        if (session.context.transport == tls::transport_type::dtls) {
            EXPECT_EQ(seen[1], 2); // the second ClientHello repeats the first with the cookie
        }
    }
}

} // namespace
