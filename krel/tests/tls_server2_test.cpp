// The TLS server: our client against it in memory over TLS 1.2, TLS 1.3, DTLS 1.2 with use_srtp and
// DTLS 1.3 (ML-KEM groups, HelloRetryRequest, client certificates, key update, exporters equal on both
// sides), OpenSSL's client against it, start and its checks, the state machine, and the data paths.

#include "openssl_machine_support.h"
#include "tls_server2_support.h"
#include "tls_server2_test_peer.h"

#include "detail/krel_protocol_tls_server2_p.h"
#include "fuzz_seed_support.h"
#include "Posix/krel_message_dispatcher_Posix.h"
#include "krel_protocol_tls_key_exporter.h"

#include <gtest/gtest.h>

#include <cstring>

#include <poll.h>

namespace {

using namespace krel_test;
using sstate = tls::server2::state;
using cstate = tls::client2::state;

// Reads the note of the server's own error number i. When there are i errors or fewer it returns a
// marker instead of indexing past the end, so an error with an empty note gives "" and a missing
// error gives "<no entry>". The failure cases that expect "" rely on that difference.
std::string note_of(const tls::server2& s, std::int32_t i = 0) {
    if (s.own_errors().size() <= i)
        return "<no entry>";
    const auto& n = s.own_errors()[i].note;
    return std::string(n.data(), static_cast<std::size_t>(n.size()));
}

// Derives 32 bytes of keying material from one side's exporter, under one fixed label and with no
// context. The buffer starts as zeros, so an exporter that wrote nothing would give 32 zero bytes.
// Results from both ends of a connection can be compared directly, because the label and the
// length are the same on each call.
bytes export_of(const tls::key_exporter::holder& exporter) {
    unsigned char out[32] = {};
    const tls::byte_span spans[] = {tls::byte_span(out, 32)};
    tls::key_exporter::export_keying_material(exporter, krel::array_const_ref<tls::byte_span>(spans, 1),
                                              "EXTRACTOR-dtls_srtp");
    return bytes(out, out + 32);
}

// Copies the characters up to the terminating zero and leaves the zero out, so text("one") is
// three bytes. A payload with a zero byte inside needs a bytes literal instead.
bytes text(const char* s) { return bytes(s, s + std::strlen(s)); }

// ---- our client against our server

struct pair_case {
    // Becomes part of the test's name in INSTANTIATE_TEST_SUITE_P, so it has to be unique and made
    // of letters, digits and underscores.
    const char* name;
    tls::transport_type transport;
    // The client's range alone is varied. The server keeps the TLS 1.2 to 1.3 range of
    // server_options(), so the expected version is the highest one in the client's range.
    tls::protocol_version client_min, client_max;
    // Client groups in order; the server has P-256 and ML-KEM-768 (and P-384 when asked).
    std::vector<tls::named_group> client_groups;
    // Client key shares are made for its first group only, so a first group the server does not take
    // leads through a HelloRetryRequest.
    bool server_prefers_mlkem;
    // Drives both sides: the server requests a certificate, and the client sets one in the
    // certificate hook of drive_pair.
    bool client_certificate;
    // Adds SRTP profiles on both sides. A server that has profiles configured refuses a client
    // that offers none, as NegotiationFailuresEndWithTheirAlert shows, so the two lists must be
    // filled together.
    bool srtp;
    tls::protocol_version expected;
};

class TlsServer2Pair : public ::testing::TestWithParam<pair_case> {};

// Takes one parameter set through a whole connection: handshake, equal exporters, data in both
// directions, then an orderly close. Each stage uses ASSERT where the next one could not run
// without it, and the error stacks of both sides are printed because the cause often sits on the
// other end.
TEST_P(TlsServer2Pair, HandshakeDataExporterAndClose) {
    const pair_case& c = GetParam();
    // Declared ahead of both endpoints, so it exists before they are constructed and is destroyed
    // after them. Keep this order: the endpoints work through messages that the pump runs.
    krel::message_pump pump;
    client_owner client(c.transport);
    server_owner server(c.transport);

    tls::server2::options so = server_options();
    // Reverses the order of the default server list, P-256 then ML-KEM-768. The list is rebuilt
    // rather than extended, since a pushed group would land behind the ones already there.
    if (c.server_prefers_mlkem) {
        so.groups.clear();
        so.groups.push_back(tls::named_group::mlkem768);
        so.groups.push_back(tls::named_group::secp256r1);
    }
    so.request_client_certificate = c.client_certificate;
    if (c.srtp) {
        // The server lists profile 7 before profile 1 and the client below lists 1 before 7, so
        // the two preferences oppose each other. A profile is a pair of bytes in the server's
        // options and one 16-bit number in the client's: {0x00, 0x07} here is 0x0007 there.
        so.use_srtp.profiles.push_back({0x00, 0x07});
        so.use_srtp.profiles.push_back({0x00, 0x01});
    }
    tls::client2::options co = client_options_for_server(c.client_min, c.client_max);
    co.groups.clear();
    for (const auto g : c.client_groups)
        co.groups.push_back(g);
    if (c.srtp) {
        co.srtp_profiles.push_back(0x0001);
        co.srtp_profiles.push_back(0x0007);
    }
    // The server starts first and is checked at once, so options it refuses show up here with
    // their note and not later as a handshake that makes no progress. The options are moved in and
    // must not be read afterwards.
    server.server.start(std::move(so));
    ASSERT_EQ(server.state(), sstate::waiting_for_client_hello) << server.errors();
    client.client.start(std::move(co));
    // The ClientHello seeds the server's fuzz target under the same settings.
    const unsigned char selector = static_cast<unsigned char>((c.transport == tls::transport_type::dtls ? 1 : 0) |
                                                              (c.client_certificate ? 2 : 0) | (c.srtp ? 4 : 0));
    // Looks at the queued chunks without taking them, because drive_pair still has to carry the
    // same bytes to the server. The selector has one bit per setting: plain TLS gives 0, and DTLS
    // with a client certificate and SRTP gives 1 | 2 | 4 = 7.
    for (const krel::string& chunk : client.sent.entries)
        record_fuzz_seed("tls_server2_fuzz", fuzz_prefix(selector), bytes_of(chunk));

    // Built once, outside the hook, and captured by reference there. It outlives the drive_pair
    // call that uses it.
    const auto client_certificate = server_certificate_of(client_ecdsa_identity());
    ASSERT_TRUE(drive_pair(
        pump, client, server,
        [&] {
            // Ends the drive on success of both sides or on failure of either. Without the error
            // states a failed handshake would spin through all 4000 rounds before being reported.
            return (client.state() == cstate::connected && server.state() == sstate::connected) ||
                   client.state() == cstate::error || server.state() == sstate::error;
        },
        4000,
        [&](tls::client2& cl) {
            // The hook runs while the client is in received_server_hello_done, just before
            // drive_pair marks the server verified and continues. The certificate has to be set by
            // then, since the client's next flight is the one that carries it.
            if (c.client_certificate)
                cl.set_client_certificate(client_certificate);
        }))
        << "client " << client.errors() << " server " << server.errors();
    // The drive above also returns true when a side ended in error, so the two states are asserted
    // separately.
    ASSERT_EQ(server.state(), sstate::connected) << server.errors() << " / " << client.errors();
    ASSERT_EQ(client.state(), cstate::connected) << client.errors();
    EXPECT_EQ(server.server.negotiated_version(), c.expected);
    EXPECT_EQ(client.client.negotiated_version(), c.expected);

    // Both ends must derive the same bytes, and the comparison with 32 zeros keeps two exporters
    // that wrote nothing from passing as equal.
    const bytes ours = export_of(server.server.exporter());
    EXPECT_EQ(ours, export_of(client.client.exporter()));
    EXPECT_NE(ours, bytes(32, 0));

    client.write(text("hello server"));
    server.write(text("hello client"));
    // The predicate counts queued chunks, not bytes. Waiting for one chunk is enough here because
    // each text is far shorter than a record.
    ASSERT_TRUE(drive_pair(pump, client, server, [&] {
        return server.received.size() > 0 && client.received.size() > 0;
    }));
    EXPECT_EQ(server.take_received(), text("hello server"));
    EXPECT_EQ(client.take_received(), text("hello client"));

    // Both close: each sends close_notify and ends its output; the ends of the inputs (the transport's
    // business) then finish what each side delivers, and the server is disconnected.
    client.close();
    server.close();
    // Waits until both outputs have ended and both pipes are empty, so that each close_notify has
    // been handed over. Ending an input earlier could look like a connection cut off without its
    // close_notify, which the server may treat as an error.
    ASSERT_TRUE(drive_pair(pump, client, server, [&] {
        return client.sent.ended && server.sent.ended && client.sent.empty() && server.sent.empty();
    }));
    client.end_input();
    server.end_input();
    // Nothing is left to carry between the sides at this point, so running the pending messages
    // alone brings both ends to their final state.
    pump.run_until_idle();
    EXPECT_TRUE(server.received.ended);
    EXPECT_TRUE(client.received.ended);
    EXPECT_EQ(server.state(), sstate::disconnected) << server.errors();
}

// The first row is the one whose client range spans two versions, so it shows that the higher
// version wins. The others pin the client to one version. In the retry rows the client's group
// order is the reverse of the server's, and the last row combines DTLS, a retry, a client
// certificate and SRTP.
const pair_case pair_cases[] = {
    {"tls13", tls::transport_type::tls, tls::tls_1_2, tls::tls_1_3, {tls::named_group::secp256r1}, false, false,
     false, tls::tls_1_3},
    {"tls12", tls::transport_type::tls, tls::tls_1_2, tls::tls_1_2, {tls::named_group::secp256r1}, false, false,
     false, tls::tls_1_2},
    {"tls12_client_certificate", tls::transport_type::tls, tls::tls_1_2, tls::tls_1_2,
     {tls::named_group::secp256r1}, false, true, false, tls::tls_1_2},
    {"tls13_client_certificate", tls::transport_type::tls, tls::tls_1_3, tls::tls_1_3,
     {tls::named_group::secp256r1}, false, true, false, tls::tls_1_3},
    {"tls13_mlkem", tls::transport_type::tls, tls::tls_1_3, tls::tls_1_3,
     {tls::named_group::mlkem768, tls::named_group::secp256r1}, true, false, false, tls::tls_1_3},
    {"tls13_hello_retry", tls::transport_type::tls, tls::tls_1_3, tls::tls_1_3,
     {tls::named_group::secp256r1, tls::named_group::mlkem768}, true, false, false, tls::tls_1_3},
    {"dtls12_srtp_client_certificate", tls::transport_type::dtls, tls::tls_1_2, tls::tls_1_2,
     {tls::named_group::secp256r1}, false, true, true, tls::tls_1_2},
    {"dtls13_srtp", tls::transport_type::dtls, tls::tls_1_3, tls::tls_1_3, {tls::named_group::secp256r1}, false,
     false, true, tls::tls_1_3},
    {"dtls13_mlkem_hello_retry_client_certificate", tls::transport_type::dtls, tls::tls_1_3, tls::tls_1_3,
     {tls::named_group::secp256r1, tls::named_group::mlkem768}, true, true, true, tls::tls_1_3},
};

// Names each instance after its row instead of its index, so a failure reads as, for example,
// Cases/TlsServer2Pair.HandshakeDataExporterAndClose/tls13_hello_retry.
INSTANTIATE_TEST_SUITE_P(Cases, TlsServer2Pair, ::testing::ValuesIn(pair_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// ---- start and its checks

struct start_case {
    // Shown through SCOPED_TRACE and not used as a test name, so it may contain spaces and
    // punctuation.
    const char* name;
    tls::transport_type transport;
    // A plain function pointer, so the lambdas in the table cannot capture anything. Each one
    // changes a fresh copy of the default options.
    void (*adjust)(tls::server2::options&);
    const char* note; // null: the start passes
};

// Starts a server with one altered set of options per row and compares the note of the error it
// reports. Rows that break two rules at once pin down which check comes first, so reordering the
// checks in start changes the results here.
TEST(TlsServer2, StartChecksTheOptionsInOrder) {
    krel::message_pump pump;
    const start_case cases[] = {
        {"bad range before empty suites", tls::transport_type::tls,
         [](tls::server2::options& o) {
             // Both the reversed range and the empty suite list are wrong, and the expected note
             // is that of the range check.
             o.min_version = tls::tls_1_3;
             o.max_version = tls::tls_1_2;
             o.cipher_suites.clear();
         },
         "Bad version range"},
        {"no suites", tls::transport_type::tls, [](tls::server2::options& o) { o.cipher_suites.clear(); },
         "No cipher suites specified"},
        {"RC4 over DTLS, reported before the missing curves", tls::transport_type::dtls,
         [](tls::server2::options& o) {
             // The forbidden suite is added to the two default ones, so one such entry is enough
             // to make a DTLS server refuse its options. The cleared groups would fail a later
             // check.
             o.cipher_suites.push_back(tls::cipher_suite::from_code(0x0005));
             o.groups.clear();
         },
         "Forbidden cipher suite(s) specified"},
        {"ECDHE without curves", tls::transport_type::tls,
         [](tls::server2::options& o) {
             // The list is not empty, but ML-KEM is no elliptic curve, and the default suites are
             // ECDHE ones that need a curve for TLS 1.2.
             o.groups.clear();
             o.groups.push_back(tls::named_group::mlkem768);
         },
         "No elliptic curves specified"},
        {"29 is not a curve code", tls::transport_type::tls,
         [](tls::server2::options& o) {
             // The cast puts a number into the list that the check does not take as a curve, so a
             // list with one entry is reported like a list with no curves.
             o.groups.clear();
             o.groups.push_back(static_cast<tls::named_group>(29));
         },
         "No elliptic curves specified"},
        {"TLS 1.3 with CBC suites only", tls::transport_type::tls,
         [](tls::server2::options& o) {
             // The range still reaches TLS 1.3. That version has AEAD suites alone, so a list made
             // up of CBC suites leaves it with nothing to use.
             o.cipher_suites.clear();
             o.cipher_suites.push_back(tls::cipher_suite::from_code(0xC009)); // ECDHE_ECDSA AES-128-CBC
         },
         "No suitable cipher suites specified for TLS version 1.3"},
        {"secp160k1 alone reaching TLS 1.3", tls::transport_type::tls,
         [](tls::server2::options& o) {
             // Here the curve itself is accepted, but not for TLS 1.3, so the note differs from
             // the one for a missing curve.
             o.groups.clear();
             o.groups.push_back(tls::named_group::secp160k1);
         },
         "No suitable elliptic curves specified for TLS version 1.3"},
        {"secp160k1 alone for TLS 1.2 only", tls::transport_type::tls,
         [](tls::server2::options& o) {
             // The same single curve as in the row before passes once the range ends at TLS 1.2:
             // the TLS 1.3 check depends on max_version.
             o.max_version = tls::tls_1_2;
             o.groups.clear();
             o.groups.push_back(tls::named_group::secp160k1);
         },
         nullptr},
        {"secp521r1 and ML-KEM-512", tls::transport_type::tls,
         [](tls::server2::options& o) {
             // Neither group is in the default list. One usable curve satisfies the curve check,
             // and the ML-KEM entry beside it does no harm.
             o.groups.clear();
             o.groups.push_back(tls::named_group::secp521r1);
             o.groups.push_back(tls::named_group::mlkem512);
         },
         nullptr},
        {"no certificate", tls::transport_type::tls, [](tls::server2::options& o) { o.hosts.clear(); },
         "Bad certificate"},
        {"only an unusable certificate", tls::transport_type::tls,
         [](tls::server2::options& o) {
             // A default-constructed private_certificate has had nothing loaded into it. The host
             // entry exists, yet it does not count as a certificate to serve.
             o.hosts.clear();
             o.hosts.push_back(tls::host_entry{krel::string("a.example"), krel::make_shared<tls::private_certificate>()});
         },
         "Bad certificate"},
        {"one unusable certificate beside a usable one", tls::transport_type::tls,
         [](tls::server2::options& o) {
             // The new entry joins the "*" entry from the defaults, so one usable certificate
             // among the hosts is enough for start to pass.
             o.hosts.push_back(tls::host_entry{krel::string("a.example"), krel::make_shared<tls::private_certificate>()});
         },
         nullptr},
    };
    for (const start_case& c : cases) {
        SCOPED_TRACE(c.name);
        server_owner owner(c.transport);
        tls::server2::options o = server_options();
        // Works on options made anew in each round, so no row sees the changes of the one before.
        c.adjust(o);
        owner.server.start(std::move(o));
        if (!c.note) {
            EXPECT_EQ(owner.state(), sstate::waiting_for_client_hello) << owner.errors();
            continue;
        }
        ASSERT_EQ(owner.state(), sstate::error);
        // Exactly one entry shows that start stops at the first check that fails instead of
        // collecting all of them.
        ASSERT_EQ(owner.server.own_errors().size(), 1);
        EXPECT_EQ(owner.server.own_errors()[0].error,
                  krel::generic_error::make(krel::generic_error::precondition_violation));
        EXPECT_EQ(note_of(owner.server), c.note);
        // A refused start is a local matter: no client has been heard, so no alert goes out.
        EXPECT_TRUE(owner.take_sent().empty());
        // Error is final: a second start changes nothing.
        owner.server.start(server_options());
        EXPECT_EQ(owner.state(), sstate::error);
    }
}

// Looks at what start does to options it accepts: it raises DTLS versions, clamps the key usage
// limit, and puts the derived TLS 1.3 suite ahead of the configured ones. The values are read back
// through server2_test_peer, since they live inside the server.
TEST(TlsServer2, StartRaisesDtlsVersionsClampsTheLimitAndPutsTls13SuitesFirst) {
    krel::message_pump pump;
    struct version_case {
        tls::transport_type transport;
        // DTLS has no counterpart of TLS 1.0, its first version being based on TLS 1.1. Both ends
        // of a DTLS range are therefore raised: 1.0 to 1.0 becomes 1.1 to 1.1, and 1.0 to 1.3
        // becomes 1.1 to 1.3. The TLS row stays as given.
        tls::protocol_version min, max, want_min, want_max;
    } cases[] = {
        {tls::transport_type::dtls, tls::tls_1_0, tls::tls_1_0, tls::tls_1_1, tls::tls_1_1},
        {tls::transport_type::dtls, tls::tls_1_0, tls::tls_1_3, tls::tls_1_1, tls::tls_1_3},
        {tls::transport_type::tls, tls::tls_1_0, tls::tls_1_1, tls::tls_1_0, tls::tls_1_1},
    };
    for (const auto& c : cases) {
        server_owner owner(c.transport);
        tls::server2::options o = server_options();
        o.min_version = c.min;
        o.max_version = c.max;
        // GCM suites exist from TLS 1.2 on, so a range that ends below it gets a CBC suite in
        // place of the defaults.
        if (c.max < tls::tls_1_2) {
            o.cipher_suites.clear();
            o.cipher_suites.push_back(tls::cipher_suite::from_code(0xC009));
        }
        owner.server.start(std::move(o));
        ASSERT_EQ(owner.state(), sstate::waiting_for_client_hello) << owner.errors();
        EXPECT_EQ(tls::server2_test_peer::handshake(owner.server)->options.min_version, c.want_min);
        EXPECT_EQ(tls::server2_test_peer::handshake(owner.server)->options.max_version, c.want_max);
    }
    // Pairs of the limit given and the limit kept. The kept value lies between 1 and 0x1000000: 0
    // is raised to 1, 0x2000000 is cut to 0x1000000, and 5 stays 5.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> limits = {{0, 1}, {0x2000000, 0x1000000}, {5, 5}};
    for (const auto& [given, kept] : limits) {
        server_owner owner;
        tls::server2::options o = server_options();
        o.key_usage_limit = given;
        owner.server.start(std::move(o));
        EXPECT_EQ(tls::server2_test_peer::key_usage_limit(owner.server), kept);
    }
    server_owner owner;
    tls::server2::options o = server_options();
    // Replaces the defaults with a single TLS 1.2 suite to make the derivation visible: after
    // start the list holds two suites, 0x1301 first and the configured 0xC02F behind it.
    o.cipher_suites.clear();
    o.cipher_suites.push_back(tls::cipher_suite::from_code(0xC02F)); // ECDHE_RSA AES-128-GCM SHA-256
    owner.server.start(std::move(o));
    ASSERT_EQ(owner.state(), sstate::waiting_for_client_hello) << owner.errors();
    ASSERT_EQ(tls::server2_test_peer::handshake(owner.server)->options.cipher_suites.size(), 2);
    EXPECT_EQ(tls::server2_test_peer::handshake(owner.server)->options.cipher_suites[0].code(), 0x1301);
    EXPECT_EQ(tls::server2_test_peer::handshake(owner.server)->options.cipher_suites[1].code(), 0xC02F);
}

// Counts state messages to show that one change posts one message, and that neither setting the
// present state again nor starting a running server posts another.
TEST(TlsServer2, StateChangesPostOnceAndStartIsIgnoredOnceRunning) {
    krel::message_pump pump;
    server_owner owner;
    int posted = 0;
    // Takes the place of the handler that server_owner installed, so on_state does not run in this
    // test and the counter alone sees the message.
    owner.server.state_message = krel::make_message([&] { ++posted; });
    owner.server.start(server_options());
    pump.run_until_idle();
    EXPECT_EQ(posted, 1);
    // Sets the state the server is already in. No change means no message, so the count below
    // stays at 1.
    tls::server2_test_peer::set_state(owner.server, sstate::waiting_for_client_hello);
    owner.server.start(server_options());
    pump.run_until_idle();
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(tls::server2::state_name(3), krel::string_ref("Waiting for Client Finished"));
    // A number without a state gets the "!!!" placeholder, so logging a bad value still yields a
    // string.
    EXPECT_EQ(tls::server2::state_name(8), krel::string_ref("!!!"));
}

// ---- choices

TEST(TlsServer2, SelectionRuleBreaksTiesToTheServer) {
    using tls::server2_detail::select_common;
    // The expected results fit adding a value's positions in both lists and taking the lowest sum.
    // For {23, 24} against {24, 23} both values sum to 1, and the tie goes to the server's first
    // entry. For {23, 24} against {24, 25, 26, 23}, 23 sums to 0 + 3 = 3 and 24 to 1 + 0 = 1, so
    // index 1 wins.
    struct rule_case {
        std::vector<std::uint16_t> own, peer;
        // An index into the server's own list, not a code. -1 means nothing in common, which
        // includes an empty list.
        int chosen;
    } cases[] = {
        {{23, 24}, {24, 23}, 0},
        {{23, 24}, {24, 25, 26, 23}, 1},
        {{23, 24, 25}, {25, 24}, 1},
        {{23, 24, 25, 26}, {26, 24}, 1},
        {{23}, {24}, -1},
        {{}, {24}, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(select_common(krel::array_const_ref<std::uint16_t>(c.own.data(), std::int32_t(c.own.size())),
                                krel::array_const_ref<std::uint16_t>(c.peer.data(), std::int32_t(c.peer.size()))),
                  c.chosen);
}

// Runs our client (with the given adjustments) against our server until either is connected or failed.
struct pair_run {
    // The first member, so it is constructed before the client and the server and destroyed after
    // them. Moving it down would reverse that.
    krel::message_pump pump;
    client_owner client;
    server_owner server;
    // The certificates the server presented, as DER with the server's own first. Filled in the
    // certificate hook, so it stays empty when the handshake fails before that point.
    std::vector<bytes> server_chain_seen;

    explicit pair_run(tls::transport_type t = tls::transport_type::tls) : client(t), server(t) {}

    // Starts both sides and drives them until both are connected or one has failed. It returns
    // true in either case and false when the rounds run out, so callers have to check the states
    // themselves.
    bool run(tls::server2::options so, tls::client2::options co,
             const std::function<void(tls::client2&)>& on_certificate = {}) {
        server.server.start(std::move(so));
        client.client.start(std::move(co));
        return drive_pair(
            pump, client, server,
            [&] {
                return (client.state() == cstate::connected && server.state() == sstate::connected) ||
                       client.state() == cstate::error || server.state() == sstate::error;
            },
            4000,
            [&](tls::client2& c) {
                // Copies the chain before the caller's hook runs, so what is recorded is what
                // arrived, whatever the hook then does with the client.
                for (const krel::string& der : c.peer_certificates())
                    server_chain_seen.push_back(bytes_of(der));
                if (on_certificate)
                    on_certificate(c);
            });
    }
};

// Asks one server with three host entries for different names and compares the certificate it
// presents. An exact name comes before a wildcard, a wildcard before "*", and letter case does not
// matter.
TEST(TlsServer2, CertificateFollowsTheServerNameThroughWildcardAndCase) {
    // The name inside an identity plays no part in the choice. The one made for "localhost" is
    // served for sip.example.com because its host_entry says so.
    const test_identity& exact = server_ecdsa_identity();
    static const test_identity wildcard = make_test_identity(test_key::ecdsa_p256, "wild");
    static const test_identity fallback = make_test_identity(test_key::ecdsa_p256, "fallback");
    struct name_case {
        const char* asked;
        const test_identity* expected;
    } cases[] = {
        {"sip.example.com", &exact},
        {"SIP.Example.COM", &exact},
        {"other.example.com", &wildcard},
        {"OTHER.EXAMPLE.COM", &wildcard},
        {"elsewhere.test", &fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        pair_run p;
        tls::server2::options so = server_options();
        // The entries go in from the most general to the most specific. A server that took the
        // first match in list order would answer every name with the fallback certificate, so the
        // test shows that precision decides and not position.
        so.hosts.clear();
        so.hosts.push_back(tls::host_entry{krel::string("*"), server_certificate_of(fallback)});
        so.hosts.push_back(tls::host_entry{krel::string("*.example.com"), server_certificate_of(wildcard)});
        so.hosts.push_back(tls::host_entry{krel::string("sip.example.com"), server_certificate_of(exact)});
        tls::client2::options co = client_options_for_server(tls::tls_1_3, tls::tls_1_3);
        // Overwrites the first server name that the default client options already carry, so this
        // line depends on that entry being there.
        co.server_names[0].host_name = c.asked;
        ASSERT_TRUE(p.run(std::move(so), std::move(co)));
        ASSERT_EQ(p.server.state(), sstate::connected) << p.server.errors();
        ASSERT_FALSE(p.server_chain_seen.empty());
        // The first certificate in the chain is the server's own, and comparing its DER identifies
        // which host entry was chosen.
        EXPECT_EQ(p.server_chain_seen[0], c.expected->cert_der);
    }
}

struct failure_case {
    const char* name;
    tls::transport_type transport;
    // The two functions adjust the options of each side before the start. As function pointers
    // they take lambdas without captures.
    void (*server)(tls::server2::options&);
    void (*client)(tls::client2::options&);
    int alert;
    // The note of the server's first own error. An empty string means that an entry is there
    // without a note; with no entry at all note_of would return "<no entry>".
    const char* note;
};

// Gives the two sides settings with nothing in common in one respect and checks the server's
// alert, its note, and that the client fails too.
TEST(TlsServer2, NegotiationFailuresEndWithTheirAlert) {
    const failure_case cases[] = {
        {"no version in range", tls::transport_type::tls,
         [](tls::server2::options& o) { o.min_version = tls::tls_1_3; },
         [](tls::client2::options& o) {
             // The server takes nothing below TLS 1.3 and the client nothing above TLS 1.2, so the
             // ranges do not touch.
             o.min_version = tls::tls_1_2;
             o.max_version = tls::tls_1_2;
         },
         70, ""},
        {"SRTP configured, not offered", tls::transport_type::dtls,
         [](tls::server2::options& o) { o.use_srtp.profiles.push_back({0x00, 0x01}); },
         [](tls::client2::options&) {}, 40, "No common SRTP profiles."},
        {"no common SRTP profile", tls::transport_type::dtls,
         [](tls::server2::options& o) { o.use_srtp.profiles.push_back({0x00, 0x01}); },
         [](tls::client2::options& o) { o.srtp_profiles.push_back(0x0007); }, 40, "No common SRTP profiles."},
        {"no common group in TLS 1.3", tls::transport_type::tls,
         [](tls::server2::options& o) {
             // The client's options have P-256, so a server limited to P-384 shares no group with
             // it. The client's minimum is raised to TLS 1.3 so that the handshake cannot end up
             // in TLS 1.2.
             o.groups.clear();
             o.groups.push_back(tls::named_group::secp384r1);
         },
         [](tls::client2::options& o) { o.min_version = tls::tls_1_3; }, 40, "No common supported group."},
        {"no common suite", tls::transport_type::tls,
         [](tls::server2::options& o) {
             // Capping both sides at TLS 1.2 keeps the derived TLS 1.3 suites out of the
             // comparison and leaves an AES-256 suite against an AES-128 one.
             o.max_version = tls::tls_1_2;
             o.cipher_suites.clear();
             o.cipher_suites.push_back(tls::cipher_suite::from_code(0xC02C)); // AES-256-GCM
         },
         [](tls::client2::options& o) { o.max_version = tls::tls_1_2; }, 40, "No common cipher suite."},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        pair_run p(c.transport);
        tls::server2::options so = server_options();
        c.server(so);
        tls::client2::options co = client_options_for_server(tls::tls_1_2, tls::tls_1_3);
        c.client(co);
        // The drive stops as soon as one side fails. Each round carries client to server first and
        // server to client second, so an alert raised while the server takes its input still
        // reaches the client in the same round, and the client's state can be checked without
        // driving further.
        p.run(std::move(so), std::move(co));
        ASSERT_EQ(p.server.state(), sstate::error);
        EXPECT_EQ(p.server.first_alert(), c.alert) << p.server.errors();
        EXPECT_EQ(note_of(p.server.server), c.note);
        // The client hears of it.
        EXPECT_EQ(p.client.state(), cstate::error);
    }
}

// A server that could have used TLS 1.3 but answers with TLS 1.2 marks its random, which lets a
// client that also supports TLS 1.3 notice a forced downgrade. The client is held to TLS 1.2 in
// both runs, so the server's range makes the difference.
TEST(TlsServer2, Tls12AnswerCarriesTheDowngradeSentinelOnlyWhenTls13WasPossible) {
    for (const bool server_reaches_1_3 : {true, false}) {
        pair_run p;
        tls::server2::options so = server_options();
        if (!server_reaches_1_3)
            so.max_version = tls::tls_1_2;
        ASSERT_TRUE(p.run(std::move(so), client_options_for_server(tls::tls_1_2, tls::tls_1_2)));
        ASSERT_EQ(p.server.state(), sstate::connected) << p.server.errors();
        // The random has 32 bytes and the mark is its last eight, hence the offset of 24: the
        // seven letters and the byte 1. The comparison length of 8 leaves out the literal's
        // terminating zero.
        const auto& r = tls::server2_test_peer::parameters(p.server.server).server_random;
        const bool sentinel = std::memcmp(r.data() + 24, "DOWNGRD\x01", 8) == 0;
        EXPECT_EQ(sentinel, server_reaches_1_3);
    }
}

// Requests a client certificate and varies what comes back: keys the server refuses, and an empty
// Certificate message, which it accepts and leaves for its owner to judge.
TEST(TlsServer2, ClientCertificateChecks) {
    static const test_identity small_rsa = make_test_identity(test_key::rsa1024, "client");
    // The server's groups are P-256 and ML-KEM-768, so a P-384 key is refused although the
    // certificate itself is well formed.
    static const test_identity p384 = make_test_identity(test_key::ecdsa_p384, "client");
    struct certificate_case {
        const char* name;
        tls::protocol_version version;
        const test_identity* identity; // null: the client sends an empty Certificate
        int alert;                     // -1: the handshake completes
    } cases[] = {
        {"1024-bit RSA, TLS 1.2", tls::tls_1_2, &small_rsa, 71},
        {"1024-bit RSA, TLS 1.3", tls::tls_1_3, &small_rsa, 71},
        {"P-384 not among the groups", tls::tls_1_3, &p384, 42},
        {"empty Certificate, TLS 1.2", tls::tls_1_2, nullptr, -1},
        {"empty Certificate, TLS 1.3", tls::tls_1_3, nullptr, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pair_run p;
        tls::server2::options so = server_options();
        so.request_client_certificate = true;
        const auto certificate = c.identity ? server_certificate_of(*c.identity) : nullptr;
        // With a null identity the hook sets nothing, and the client answers the request with an
        // empty Certificate.
        p.run(std::move(so), client_options_for_server(c.version, c.version), [&](tls::client2& cl) {
            if (certificate)
                cl.set_client_certificate(certificate);
        });
        if (c.alert < 0) {
            EXPECT_EQ(p.server.state(), sstate::connected) << p.server.errors();
            // The owner records -1 when there is no chain object and -2 before the client's
            // Finished was verified. A 0 therefore shows that the message arrived and was empty.
            EXPECT_EQ(p.server.chain_size_seen, 0) << "an empty chain, not none";
        } else {
            EXPECT_EQ(p.server.state(), sstate::error);
            EXPECT_EQ(p.server.first_alert(), c.alert) << p.server.errors();
        }
    }
}

// An owner that rejects the peer, for example over a fingerprint, aborts in
// received_client_finished. The test calls the abort before the start, where it is ignored, and
// again in that state, where it fails the server and sends the alert.
TEST(TlsServer2, OwnerAbortSendsItsAlertOnlyOnceTheClientFinished) {
    pair_run p(tls::transport_type::dtls);
    tls::server2::options so = server_options();
    so.request_client_certificate = true;
    so.use_srtp.profiles.push_back({0x00, 0x01});
    tls::client2::options co = client_options_for_server(tls::tls_1_2, tls::tls_1_2);
    co.srtp_profiles.push_back(0x0001);
    // With the default setting on_state would call complete_handshake as soon as the client's
    // Finished was verified, and the server would leave the state in which the owner decides.
    p.server.auto_complete = false;
    // Too early: nothing happens.
    p.server.server.abort_with_alert(tls::alert::fatal(tls::alert_description::bad_certificate), KREL_LOCATION, "x");
    // The early abort neither fails the server nor blocks the start that follows.
    EXPECT_EQ(p.server.state(), sstate::not_started);
    p.server.server.start(std::move(so));
    p.client.client.start(std::move(co));
    const auto certificate = server_certificate_of(client_ecdsa_identity());
    ASSERT_TRUE(drive_pair(
        p.pump, p.client, p.server, [&] { return p.server.state() == sstate::received_client_finished; }, 4000,
        [&](tls::client2& cl) { cl.set_client_certificate(certificate); }));
    // At this point the owner has what it needs for its decision: the client's chain and the
    // agreed SRTP profile. The pointer is asserted before it is followed.
    ASSERT_NE(p.server.server.peer_certificates(), nullptr);
    EXPECT_EQ(p.server.server.peer_certificates()->size(), 1);
    EXPECT_EQ(p.server.server.negotiated_use_srtp().profiles.size(), 1);
    p.server.server.abort_with_alert(tls::alert::fatal(tls::alert_description::bad_certificate), KREL_LOCATION,
                                     "fingerprint mismatch");
    // No pump run lies between the abort and this check, so the change to error happens within the
    // call.
    EXPECT_EQ(p.server.state(), sstate::error);
    EXPECT_EQ(note_of(p.server.server), "fingerprint mismatch");
    // Carries the alert to the client. The result of the drive is not used, because the state is
    // checked right after with a message of its own.
    drive_pair(p.pump, p.client, p.server, [&] { return p.client.state() == cstate::error; });
    EXPECT_EQ(p.client.state(), cstate::error) << "the client hears bad_certificate";
}

// ---- data paths

TEST(TlsServer2, DataWrittenDuringTheHandshakeGoesOutOnConnected) {
    // Over both transports, text written before the handshake is held back and sent without a
    // further write once the server is connected.
    for (const auto transport : {tls::transport_type::tls, tls::transport_type::dtls}) {
        pair_run p(transport);
        // Written even before start, so the data wait in the server through the whole handshake.
        p.server.write(text("early words"));
        tls::client2::options co = client_options_for_server(tls::tls_1_2, tls::tls_1_3);
        ASSERT_TRUE(p.run(server_options(), std::move(co)));
        ASSERT_EQ(p.server.state(), sstate::connected) << p.server.errors();
        ASSERT_TRUE(drive_pair(p.pump, p.client, p.server, [&] { return p.client.received.size() > 0; }))
            << "nothing more was written, yet the data arrive";
        EXPECT_EQ(p.client.take_received(), text("early words"));
    }
}

TEST(TlsServer2, LongWritesAreCutIntoFullRecords) {
    pair_run p;
    ASSERT_TRUE(p.run(server_options(), client_options_for_server(tls::tls_1_3, tls::tls_1_3)));
    ASSERT_EQ(p.server.state(), sstate::connected);
    // Collects the fragment sizes at the point where the server hands records over for protection,
    // since sizes on the wire would include the overhead of encryption.
    std::vector<std::int32_t> sizes;
    auto& records = tls::server2_test_peer::records_to_protect(p.server.server);
    // Kept so that it can be called from the replacement and put back later. Without the call the
    // records would stay queued and the client would receive nothing.
    krel::callback<void()> original = records.on_data;
    records.on_data = krel::callback<void()>([&] {
        // The queue is read before the original callback runs, because that callback is the
        // consumer's notice to work on it.
        for (const auto& r : records.entries)
            sizes.push_back(r.fragment.size());
        original();
    });
    // 40,000 bytes make two full records of 16,384 and a last one of 40,000 - 32,768 = 7,232.
    p.server.write(bytes(40000, 0x5A));
    // The replacement refers to locals of this test, so it is removed as soon as write returns.
    // This works because write cuts the data into records before it returns.
    records.on_data = original;
    EXPECT_EQ(sizes, (std::vector<std::int32_t>{16384, 16384, 7232}));
    ASSERT_TRUE(drive_pair(p.pump, p.client, p.server, [&] {
        // The client joins stream data into a growing chunk, so the wait is for the last chunk to
        // hold all 40,000 bytes. The check for an empty pipe comes first because back() needs an
        // entry.
        return !p.client.received.empty() && p.client.received.entries.back().size() >= 40000;
    }));
    EXPECT_EQ(p.client.take_received(), bytes(40000, 0x5A));
}

TEST(TlsServer2, DatagramsStayApartAndStreamsAreJoined) {
    for (const auto transport : {tls::transport_type::tls, tls::transport_type::dtls}) {
        pair_run p(transport);
        ASSERT_TRUE(p.run(server_options(), client_options_for_server(tls::tls_1_2, tls::tls_1_3)));
        ASSERT_EQ(p.server.state(), sstate::connected);
        // Two writes with no pump run in between. Over TLS they may be joined on arrival, while
        // over DTLS each is a message of its own.
        p.client.write(text("one"));
        p.client.write(text("two"));
        std::int32_t total = 0;
        ASSERT_TRUE(drive_pair(p.pump, p.client, p.server, [&] {
            // The predicate runs once per round and once more at the end, so the sum starts over
            // each time. "one" and "two" make six bytes, and waiting for the total works whether
            // they arrive as one chunk or two.
            total = 0;
            for (const auto& e : p.server.received.entries)
                total += e.size();
            return total >= 6;
        }));
        // An owner of a DTLS server can rely on the boundaries of the client's writes; over TLS it
        // gets one run of bytes.
        if (transport == tls::transport_type::dtls)
            EXPECT_EQ(p.server.received.size(), 2);
        else
            EXPECT_EQ(p.server.received.size(), 1);
    }
}

// Sends more records than the limit allows under one key and checks that the server moves to a
// newer write key on its own, without losing data or upsetting the client.
TEST(TlsServer2, KeyUsageLimitLeadsToAKeyUpdateBeforeTheData) {
    pair_run p;
    tls::server2::options so = server_options();
    // Low enough that five separate writes must pass it.
    so.key_usage_limit = 2;
    ASSERT_TRUE(p.run(std::move(so), client_options_for_server(tls::tls_1_3, tls::tls_1_3)));
    ASSERT_EQ(p.server.state(), sstate::connected);
    const std::int32_t epoch = tls::server2_test_peer::write_epoch(p.server.server);
    // Each text is driven through before the next is written, so that the five cannot be joined
    // into fewer records.
    for (int i = 0; i < 5; ++i) {
        p.server.write(text("ping"));
        ASSERT_TRUE(drive_pair(p.pump, p.client, p.server, [&] { return p.client.received.size() > 0; }));
        EXPECT_EQ(p.client.take_received(), text("ping"));
    }
    // The epoch counts the write keys. The check asks for a higher number and not an exact one,
    // since how many updates five records cause depends on how the server counts them.
    EXPECT_GT(tls::server2_test_peer::write_epoch(p.server.server), epoch);
    EXPECT_EQ(p.client.state(), cstate::connected) << p.client.errors();
}

// After a KeyUpdate from the client the server must read with the new key in both runs, and must
// renew its own write key just when the client asked for that.
TEST(TlsServer2, ClientKeyUpdateIsAnsweredOnceWhenRequested) {
    for (const bool request : {true, false}) {
        krel::message_pump pump;
        server_owner server;
        server.server.start(server_options());
        openssl_peer_options oo;
        oo.server = false;
        oo.min_version = TLS1_3_VERSION;
        // A group the server has in its list, as both sides need one in common.
        oo.groups = "P-256";
        openssl_peer client(oo);
        ASSERT_TRUE(drive_openssl_client(pump, client, server, [&] {
            return (server.state() == sstate::connected && client.handshake_done()) || server.state() == sstate::error;
        }));
        ASSERT_EQ(server.state(), sstate::connected) << server.errors();
        // Read after the handshake and before the update, so the difference below comes from the
        // client's KeyUpdate alone.
        const std::int32_t epoch = tls::server2_test_peer::write_epoch(server.server);
        client.key_update(request);
        // Sent under the client's new key. Its arrival proves that the server switched its read
        // key.
        client.write(text("after update"));
        ASSERT_TRUE(drive_openssl_client(pump, client, server, [&] { return server.received.size() > 0; }));
        EXPECT_EQ(server.take_received(), text("after update"));
        // With a request the server answers by one update of its own, so its epoch goes up by
        // exactly 1. Without one it stays as it was.
        EXPECT_EQ(tls::server2_test_peer::write_epoch(server.server), epoch + (request ? 1 : 0));
        EXPECT_EQ(server.state(), sstate::connected) << server.errors();
    }
}

// Leaves a started server without a client until its waiting time runs out, then checks the error
// it keeps and the exact bytes it sends.
TEST(TlsServer2, HandshakeTimeOutSendsUserCanceledAndCloseNotify) {
    krel::message_pump pump;
    server_owner server;
    tls::server2::options o = server_options();
    // Short, so that the test ends quickly; the 5000 ms below are the bound after which the test
    // gives up.
    o.max_wait_for_client_ms = 20;
    server.server.start(std::move(o));
    ASSERT_TRUE(pump.run_until([&] { return server.state() == sstate::error; }, 5000));
    ASSERT_EQ(server.server.own_errors().size(), 1);
    EXPECT_EQ(server.server.own_errors()[0].error, tls::alert_description::make(90));
    EXPECT_EQ(note_of(server.server), "The client took too long to respond.");
    // Two plaintext warning alerts: user_canceled, then close_notify.
    const bytes sent = server.take_sent();
    // An alert record in the clear has 5 header bytes and 2 of content, so two records make 14.
    // The first starts at 0 with its level at 5 and description at 6. The second starts at 7 with
    // its level at 12 and description at 13.
    ASSERT_EQ(sent.size(), 14u);
    EXPECT_EQ(sent[0], 21);
    EXPECT_EQ(sent[5], 1);
    EXPECT_EQ(sent[6], 90);
    EXPECT_EQ(sent[12], 1);
    EXPECT_EQ(sent[13], 0);
}

// A stream that ends without close_notify may have been cut short. The option decides whether the
// server takes it as a normal end or fails.
TEST(TlsServer2, EndOfInputWithoutCloseNotifyFollowsTheOption) {
    for (const bool tolerate : {true, false}) {
        pair_run p;
        tls::server2::options so = server_options();
        so.tolerate_missing_close_notify = tolerate;
        ASSERT_TRUE(p.run(std::move(so), client_options_for_server(tls::tls_1_3, tls::tls_1_3)));
        ASSERT_EQ(p.server.state(), sstate::connected);
        // Ends the server's input although the client has sent no close_notify.
        p.server.end_input();
        p.pump.run_until_idle();
        if (tolerate) {
            EXPECT_TRUE(p.server.received.ended);
            // Accepting the end closes the incoming direction alone. The server can still send,
            // and it is disconnected once it has closed its own side.
            EXPECT_EQ(p.server.state(), sstate::connected);
            p.server.close();
            p.pump.run_until_idle();
            EXPECT_EQ(p.server.state(), sstate::disconnected) << p.server.errors();
        } else {
            EXPECT_EQ(p.server.state(), sstate::error);
            EXPECT_EQ(p.server.first_alert(), 50);
            EXPECT_EQ(note_of(p.server.server), "Incoming data finished without close notify alert.");
        }
    }
}

// ---- what the server refuses from a client

// One TLS record of that type around the fragment.
bytes tls_record(std::uint8_t type, const bytes& fragment) {
    // Type, version bytes 3 and 3, then the length in two bytes with the high one first: a
    // fragment of 16,385 bytes gives 0x40, 0x01. The length is not limited to what TLS allows, so
    // that tests can build records that are too long.
    bytes out = {type, 0x03, 0x03, static_cast<unsigned char>(fragment.size() >> 8),
                 static_cast<unsigned char>(fragment.size())};
    out.insert(out.end(), fragment.begin(), fragment.end());
    return out;
}

// Joins copies of the same bytes into one input, so the server gets a whole run of records in a
// single feed.
bytes repeated(const bytes& b, int times) {
    bytes out;
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

tls::handshake::key_share_entry key_share_for(tls::named_group group) {
    // The private key lives just as long as this call. A hello with such a share can draw an
    // answer from the server but cannot be taken on to a finished handshake, and the tests that
    // use it stop before that.
    krel::public_key_cryptography::ecc::private_key key;
    tls::handshake::key_share_entry share;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. On failure the share comes back unfilled and the test is marked
    // as failed.
    EXPECT_TRUE(tls::make_key_share_ec(group, key, share).is_none());
    return share;
}

// Our client's ClientHello at that version range, read back. Our client leaves its first key_share empty
// and takes the group from a HelloRetryRequest; from TLS 1.3 on this one carries a P-256 share, which the
// server takes at once.
tls::handshake::client_hello our_client_hello(tls::protocol_version min, tls::protocol_version max) {
    krel::message_pump pump;
    client_owner client;
    client.client.start(client_options_for_server(min, max));
    // The ClientHello is ready as soon as start returns, so the pump does not have to run.
    const bytes sent = client.take_sent();
    tls::handshake::client_hello hello;
    // Set before reading, because a DTLS ClientHello has a cookie field that a TLS one lacks.
    hello.transport = tls::transport_type::tls;
    EXPECT_GT(sent.size(), 9u);
    // The message body starts at byte 9, after 5 bytes of record header and 4 of handshake header.
    // EXPECT_GT does not stop the function, so this return keeps the subtraction below from giving
    // a negative length.
    if (sent.size() <= 9)
        return hello;
    EXPECT_EQ(sent[0], 22);
    EXPECT_EQ(sent[5], 1);
    EXPECT_TRUE(tls::handshake::read(
        hello, tls::handshake::byte_view(sent.data() + 9, static_cast<std::int32_t>(sent.size() - 9))));
    // Replaces what the client put there, so the hello holds exactly one share.
    if (max >= tls::tls_1_3) {
        hello.extensions.key_share.entries.clear();
        hello.extensions.key_share.entries.push_back(key_share_for(tls::named_group::secp256r1));
    }
    return hello;
}

// A ClientHello as a handshake record of its own.
bytes hello_record(const tls::handshake::client_hello& hello) {
    // Serializes the body alone. The handshake header is put in front here: message type 1 and a
    // length of three bytes, so a body of 300 bytes gives 0, 1, 44.
    krel::string body;
    tls::handshake::write(hello, body);
    bytes message = {1, static_cast<unsigned char>(body.size() >> 16),
                     static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())};
    const bytes b = bytes_of(body);
    message.insert(message.end(), b.begin(), b.end());
    return tls_record(22, message);
}

using hello_change = std::function<void(tls::handshake::client_hello&)>;

bytes client_hello_record(tls::protocol_version min, tls::protocol_version max,
                          const hello_change& adjust = {}) {
    // The change is applied last, after the P-256 share was added, so it can also remove or
    // replace that share.
    tls::handshake::client_hello hello = our_client_hello(min, max);
    if (adjust)
        adjust(hello);
    return hello_record(hello);
}

// The plaintext alert record the server sent last, as its description; -1 when the last record is none.
int last_alert_sent(const bytes& sent) {
    // An alert in the clear is 7 bytes long, so the check looks at fixed places from the end: the
    // type 21 at -7, the length 0, 2 at -4 and -3, and the description as the last byte. A
    // protected alert is longer and gives -1.
    if (sent.size() < 7 || sent[sent.size() - 7] != 21 || sent[sent.size() - 4] != 0 ||
        sent[sent.size() - 3] != 2)
        return -1;
    return sent[sent.size() - 1];
}

struct refusal_case {
    const char* name;
    // The upper end of the server's range. The lower end stays at the default TLS 1.2.
    tls::protocol_version server_max;
    // What the client sends, at once.
    std::function<bytes()> input;
    // The alert the server ends with; -1: none, the server answers or keeps waiting.
    int alert;
};

// Feeds a fresh server one input per row and compares the alert it keeps with the alert it sends.
// Many refusals stand beside a near neighbour that must pass, such as four warnings against five,
// so a limit that moves either way fails a row.
TEST(TlsServer2, RefusesWhatNoClientMaySend) {
    const bytes warning = tls_record(21, {1, 90}); // user_canceled
    const auto fallback = [](tls::handshake::client_hello& h) {
        // The fallback SCSV says that the client has lowered its version after a failed attempt.
        // That is a contradiction when the server supports more than the hello offers, which is
        // the first row. The next two rows offer the server's highest version and go through.
        h.cipher_suites.push_back(tls::cipher_suite::from_code(0x5600));
    };
    const refusal_case cases[] = {
        {"TLS 1.2 hello with the fallback SCSV to a TLS 1.3 server", tls::tls_1_3,
         [&] { return client_hello_record(tls::tls_1_2, tls::tls_1_2, fallback); }, 86},
        {"fallback SCSV at the server's own highest version", tls::tls_1_2,
         [&] { return client_hello_record(tls::tls_1_2, tls::tls_1_2, fallback); }, -1},
        {"fallback SCSV beside TLS 1.3 in supported_versions", tls::tls_1_3,
         [&] { return client_hello_record(tls::tls_1_2, tls::tls_1_3, fallback); }, -1},
        {"empty server_name body", tls::tls_1_3,
         [] {
             return client_hello_record(tls::tls_1_2, tls::tls_1_3, [](tls::handshake::client_hello& h) {
                 h.extensions.server_names.clear();
                 // With no names and this flag set, the hello carries server_name with an empty
                 // body. That is the form of a server's acknowledgement; a client has to send a
                 // list.
                 h.extensions.server_name_acknowledged = true;
             });
         },
         50},
        {"TLS 1.2 compression methods without null", tls::tls_1_3,
         [] {
             // TLS 1.2 requires the null method somewhere in the list, and here it is missing.
             return client_hello_record(tls::tls_1_2, tls::tls_1_2,
                                        [](tls::handshake::client_hello& h) { h.compression_methods = {1}; });
         },
         47},
        {"TLS 1.2 deflate before null", tls::tls_1_3,
         [] {
             // For TLS 1.2 the null method may stand anywhere in the list, so the same pair that
             // TLS 1.3 refuses passes here.
             return client_hello_record(tls::tls_1_2, tls::tls_1_2, [](tls::handshake::client_hello& h) {
                 h.compression_methods = {1, 0};
             });
         },
         -1},
        {"TLS 1.3 deflate before null", tls::tls_1_3,
         [] {
             // TLS 1.3 allows exactly one method, null, so a further entry is refused even though
             // null is present.
             return client_hello_record(tls::tls_1_3, tls::tls_1_3, [](tls::handshake::client_hello& h) {
                 h.compression_methods = {1, 0};
             });
         },
         47},
        {"record type 99 before the ClientHello", tls::tls_1_3,
         [] {
             return tls_record(99, {1, 2, 3});
         },
         10},
        {"heartbeat before the ClientHello", tls::tls_1_3,
         [] {
             return tls_record(24, {1, 0, 16, 'p', 'i', 'n', 'g'});
         },
         10},
        {"ACK record over TLS", tls::tls_1_3,
         [] {
             // ACK records belong to DTLS 1.3, so over a stream this type is as unexpected as an
             // unknown one.
             return tls_record(26, {0, 0});
         },
         10},
        {"application data before the ClientHello", tls::tls_1_3,
         [] { return tls_record(23, text("GET /")); }, 10},
        {"application data beside the ClientHello", tls::tls_1_2,
         [] {
             // Both records arrive in one feed. The ClientHello in front is acceptable, so the row
             // shows that the record behind it is still checked on its own.
             bytes b = client_hello_record(tls::tls_1_2, tls::tls_1_2);
             const bytes data = tls_record(23, text("smuggled"));
             b.insert(b.end(), data.begin(), data.end());
             return b;
         },
         10},
        {"four warning alerts in a row", tls::tls_1_3, [&] { return repeated(warning, 4); }, -1},
        {"five warning alerts in a row", tls::tls_1_3, [&] { return repeated(warning, 5); }, 10},
        {"10,000 warning alerts", tls::tls_1_3, [&] { return repeated(warning, 10000); }, 10},
        {"warnings broken by a handshake record", tls::tls_1_3,
         [&] {
             // Six warnings in all, more than the five that are refused in a row. The handshake
             // record in the middle starts the count again, so the server sees two runs of three.
             bytes b = repeated(warning, 3);
             // The length bytes 0, 1, 0 announce 256 bytes of which none follow, so the server
             // takes the record and waits for the rest.
             const bytes hello_start = tls_record(22, {1, 0, 1, 0}); // a ClientHello's header alone
             b.insert(b.end(), hello_start.begin(), hello_start.end());
             const bytes more = repeated(warning, 3);
             b.insert(b.end(), more.begin(), more.end());
             return b;
         },
         -1},
        {"16,385-byte handshake plaintext", tls::tls_1_3,
         [] {
             // One byte over the 16,384 (2 to the power of 14) that a plaintext record may hold.
             bytes fragment(16385, 0);
             fragment[0] = 1;
             fragment[1] = 0x01; // a 65,536-byte ClientHello, begun
             return tls_record(22, fragment);
         },
         22},
        {"16,384-byte handshake plaintext", tls::tls_1_3,
         [] {
             // Exactly at the limit. The record is accepted, and the server waits for the rest of
             // the 65,536-byte message it announces.
             bytes fragment(16384, 0);
             fragment[0] = 1;
             fragment[1] = 0x01;
             return tls_record(22, fragment);
         },
         -1},
        {"16,385-byte application data", tls::tls_1_3, [] { return tls_record(23, bytes(16385, 'x')); }, 22},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        krel::message_pump pump;
        server_owner server;
        tls::server2::options o = server_options();
        o.max_version = c.server_max;
        server.server.start(std::move(o));
        ASSERT_EQ(server.state(), sstate::waiting_for_client_hello) << server.errors();
        // The input is built when its row runs, because most rows start a client of their own to
        // get the ClientHello.
        const bytes input = c.input();
        // Keeps the seeds below 32,768 bytes. The 10,000 alerts come to 70,000 bytes and are left
        // out, while the records around 16,384 bytes are kept.
        if (input.size() < 0x8000)
            record_fuzz_seed("tls_server2_fuzz", fuzz_prefix(0), input);
        server.feed(input);
        pump.run_until_idle();
        const bytes sent = server.take_sent();
        EXPECT_TRUE(server.received.empty()) << "nothing reaches the owner";
        if (c.alert < 0) {
            EXPECT_NE(server.state(), sstate::error) << server.errors();
            // Not failing is not enough: the last record sent must not be a plaintext alert
            // either.
            EXPECT_EQ(last_alert_sent(sent), -1);
            continue;
        }
        ASSERT_EQ(server.state(), sstate::error);
        EXPECT_EQ(server.first_alert(), c.alert) << server.errors();
        // The alert kept in the errors and the one on the wire are produced separately, so both
        // are compared with the expected number.
        EXPECT_EQ(last_alert_sent(sent), c.alert);
    }
}

// RFC 7465: RC4 is never accepted, even when the settings list it and the client offers it. Left in the
// server's list, the suite matched the offer while the suite table knows no algorithms for it.
TEST(TlsServer2, NeverAcceptsRc4WhateverTheSettings) {
    // The two suites differ in the bulk cipher alone, so the certificate and the key exchange
    // cannot be the reason for choosing one over the other.
    constexpr std::uint16_t ecdhe_ecdsa_rc4 = 0xC007, ecdhe_ecdsa_aes_gcm = 0xC02B;
    struct rc4_case {
        const char* name;
        std::vector<std::uint16_t> server_suites; // empty: the usual ones, with RC4 put first
        std::vector<std::uint16_t> offered;
        const char* start_note; // null: the start passes
        int alert;              // -1: the server answers
    } const cases[] = {
        {"RC4 alone in the settings", {ecdhe_ecdsa_rc4}, {}, "No cipher suites specified", -1},
        {"RC4 is all the client offers", {}, {ecdhe_ecdsa_rc4}, nullptr, 40},
        {"RC4 first in both lists", {}, {ecdhe_ecdsa_rc4, ecdhe_ecdsa_aes_gcm}, nullptr, -1},
    };
    for (const rc4_case& c : cases) {
        SCOPED_TRACE(c.name);
        krel::message_pump pump;
        server_owner server;
        tls::server2::options o = server_options();
        o.max_version = tls::tls_1_2;
        // A row with its own suites replaces the defaults. A row without keeps them and gets RC4
        // at index 0, the most preferred place, where a server that kept it would pick it first.
        if (!c.server_suites.empty())
            o.cipher_suites.clear();
        for (const std::uint16_t code : c.server_suites)
            o.cipher_suites.push_back(tls::cipher_suite::from_code(code));
        if (c.server_suites.empty())
            o.cipher_suites.insert(0, tls::cipher_suite::from_code(ecdhe_ecdsa_rc4));
        server.server.start(std::move(o));
        // Over TLS the RC4 entry is dropped instead of refused. With nothing else configured the
        // list is then empty, and that is what the note reports. A DTLS server refuses the entry
        // itself, as the start checks show.
        if (c.start_note != nullptr) {
            EXPECT_EQ(server.state(), sstate::error);
            EXPECT_EQ(note_of(server.server), c.start_note);
            continue;
        }
        ASSERT_EQ(server.state(), sstate::waiting_for_client_hello) << server.errors();
        // Looks at the list after start, before a hello arrives, so the removal is checked by
        // itself and not through the outcome of a negotiation.
        for (const tls::cipher_suite s : tls::server2_test_peer::handshake(server.server)->options.cipher_suites)
            EXPECT_NE(s.code(), ecdhe_ecdsa_rc4) << "RC4 stays out of the list the server answers from";
        const bytes hello = client_hello_record(tls::tls_1_2, tls::tls_1_2, [&](tls::handshake::client_hello& h) {
            // The offer is exactly what the row lists; the suites our client adds by default would
            // otherwise provide a match.
            h.cipher_suites.clear();
            for (const std::uint16_t code : c.offered)
                h.cipher_suites.push_back(tls::cipher_suite::from_code(code));
        });
        record_fuzz_seed("tls_server2_fuzz", fuzz_prefix(0), hello);
        server.feed(hello);
        pump.run_until_idle();
        const bytes sent = server.take_sent();
        if (c.alert >= 0) {
            ASSERT_EQ(server.state(), sstate::error);
            EXPECT_EQ(server.first_alert(), c.alert) << server.errors();
            EXPECT_EQ(note_of(server.server), "No common cipher suite.");
            continue;
        }
        ASSERT_NE(server.state(), sstate::error) << server.errors();
        // The handshake object is asserted before it is followed in the next two lines.
        ASSERT_NE(tls::server2_test_peer::handshake(server.server), nullptr);
        EXPECT_EQ(tls::server2_test_peer::handshake(server.server)->chosen_suite.code(), ecdhe_ecdsa_aes_gcm);
        // Shows that the parameters were filled from the chosen suite, which goes one step beyond
        // the suite code being right.
        EXPECT_EQ(tls::server2_test_peer::parameters(server.server).bulk_cipher, tls::bulk_cipher_algorithm::aes_128_gcm);
    }
}

TEST(TlsServer2, SecondClientHelloIsTakenOnlyAsTheAnswerToAHelloRetry) {
    // Without a share a TLS 1.3 server has to send a HelloRetryRequest, so this change as the
    // first hello opens the way for a second.
    const hello_change no_share = [](tls::handshake::client_hello& h) {
        h.extensions.key_share.entries.clear();
    };
    // Changes the offer and nothing else, which makes the second hello differ from the first in a
    // field that must stay the same across a retry.
    const hello_change other_suites = [](tls::handshake::client_hello& h) {
        h.cipher_suites.push_back(tls::cipher_suite::from_code(0x1302));
    };
    const hello_change other_share = [](tls::handshake::client_hello& h) {
        // The new share is for P-384, a group the default server does not have, so it is one the
        // server can neither have asked for nor use.
        h.extensions.key_share.entries.clear();
        h.extensions.key_share.entries.push_back(key_share_for(tls::named_group::secp384r1));
    };
    struct second_case {
        const char* name;
        tls::protocol_version version;
        // Changes to one hello of our client (with its P-256 share in TLS 1.3) that make the first and
        // the second.
        hello_change first, second;
        // When false, both hellos are queued before the pump runs, so the second can arrive while
        // the server is still working on the first. The two orders take different paths and must
        // end the same way.
        bool separately; // the second hello after the server answered the first
        int alert;       // -1: the server goes on with the handshake
    } const cases[] = {
        {"TLS 1.3, a second hello with no retry asked", tls::tls_1_3, {}, {}, false, 10},
        {"TLS 1.3, the same hello after the server's flight", tls::tls_1_3, {}, {}, true, 10},
        {"TLS 1.3, another offer at once with no retry asked", tls::tls_1_3, {}, other_suites, false, 10},
        {"TLS 1.3, another offer after the server's flight", tls::tls_1_3, {}, other_suites, true, 10},
        {"TLS 1.3, another share at once with no retry asked", tls::tls_1_3, {}, other_share, false, 10},
        {"TLS 1.2, both at once", tls::tls_1_2, {}, {}, false, 10},
        {"TLS 1.2, after the server's flight", tls::tls_1_2, {}, {}, true, 10},
        {"TLS 1.2, another offer at once", tls::tls_1_2, {}, other_suites, false, 10},
        {"TLS 1.2, another offer after the server's flight", tls::tls_1_2, {}, other_suites, true, 10},
        {"TLS 1.3, the first hello again after the retry request", tls::tls_1_3, no_share, no_share, true,
         10},
        {"TLS 1.3, the asked share after the retry request", tls::tls_1_3, no_share, {}, true, -1},
        {"TLS 1.3, a share of another group after the retry request", tls::tls_1_3, no_share,
         [](tls::handshake::client_hello& h) {
             // The retry named a group and the second hello brings another one. It comes as an
             // answer to a request, so the refusal is about its content (47) and not about its
             // presence (10).
             h.extensions.key_share.entries.clear();
             h.extensions.key_share.entries.push_back(key_share_for(tls::named_group::secp384r1));
         },
         true, 47},
        {"TLS 1.3, other suites after the retry request", tls::tls_1_3, no_share,
         [](tls::handshake::client_hello& h) {
             // After a retry the client may change little more than its shares, so a longer suite
             // list makes the second hello invalid.
             h.cipher_suites.push_back(tls::cipher_suite::from_code(0x1302));
         },
         true, 47},
    };
    // Each row feeds two hellos to a fresh default server. A second hello passes when a retry was
    // asked for and the hello answers it with the asked share and an otherwise unchanged offer.
    for (const second_case& c : cases) {
        SCOPED_TRACE(c.name);
        krel::message_pump pump;
        server_owner server;
        server.server.start(server_options());
        // Both hellos are copies of this one, with the same random and the same key share, so they
        // differ by the row's changes and by nothing else.
        const tls::handshake::client_hello hello = our_client_hello(c.version, c.version);
        tls::handshake::client_hello first = hello, second = hello;
        // Calling an empty std::function throws, so both changes are tested before use.
        if (c.first)
            c.first(first);
        if (c.second)
            c.second(second);
        server.feed(hello_record(first));
        if (c.separately) {
            pump.run_until_idle();
            // Makes sure that the first hello was accepted and answered, with a flight or with a
            // retry request. Otherwise an alert caused by the first hello could pass for the
            // refusal of the second.
            ASSERT_NE(server.state(), sstate::error) << server.errors();
            ASSERT_FALSE(server.take_sent().empty()) << "the server answered";
        }
        server.feed(hello_record(second));
        pump.run_until_idle();
        if (c.alert < 0) {
            // The server has sent its flight, so the second hello did its work. The handshake
            // stops there, since nobody holds the private key of the share.
            EXPECT_EQ(server.state(), sstate::waiting_for_client_finished) << server.errors();
            continue;
        }
        EXPECT_EQ(server.state(), sstate::error);
        EXPECT_EQ(server.first_alert(), c.alert) << server.errors();
    }
}

// A DTLS ClientHello in one record of its own: the handshake message numbered `message_seq`, the
// record numbered `record_seq` in epoch 0.
bytes dtls_hello_record(const tls::handshake::client_hello& hello, std::uint16_t message_seq,
                        std::uint8_t record_seq) {
    // This local hides the helper function text() inside this function.
    krel::string text;
    tls::handshake::write(hello, text);
    const bytes body = bytes_of(text);
    const auto n = body.size();
    const unsigned char b2 = static_cast<unsigned char>(n >> 16), b1 = static_cast<unsigned char>(n >> 8),
                        b0 = static_cast<unsigned char>(n);
    // The DTLS handshake header has 12 bytes: type, total length, message number, fragment offset
    // and fragment length. Offset 0 with a fragment length equal to the total marks the message as
    // unfragmented, which is why b2, b1, b0 appear twice.
    bytes message = {1, b2, b1, b0, static_cast<unsigned char>(message_seq >> 8),
                     static_cast<unsigned char>(message_seq), 0, 0, 0, b2, b1, b0};
    message.insert(message.end(), body.begin(), body.end());
    // The DTLS record header has 13 bytes: type, version, two for the epoch, six for the record
    // number and two for the length. Just the last byte of the record number is set, which is
    // enough for the two records a test sends.
    bytes record = {22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, record_seq, static_cast<unsigned char>(message.size() >> 8),
                    static_cast<unsigned char>(message.size())};
    record.insert(record.end(), message.begin(), message.end());
    return record;
}

// Over DTLS the ClientHello's message number tells a retransmission (the same number, answered
// again) from a second ClientHello, which only a HelloVerifyRequest or a HelloRetryRequest asks for.
TEST(TlsServer2, ADtlsClientHelloNumberedAsASecondOneIsUnexpectedWithoutARequestForIt) {
    const struct {
        const char* name;
        tls::protocol_version version;
        // 0 repeats the number of the first hello, and 1 claims to be the next message of the
        // handshake. The content of the hello is the same in both cases, so the number alone
        // decides.
        std::uint16_t second_message_seq;
        int alert; // -1: the server goes on with the handshake
    } cases[] = {
        {"DTLS 1.3, a second hello with no retry asked", tls::tls_1_3, 1, 10},
        {"DTLS 1.2, a second hello with no cookie asked", tls::tls_1_2, 1, 10},
        {"DTLS 1.3, the first hello retransmitted", tls::tls_1_3, 0, -1},
        {"DTLS 1.2, the first hello retransmitted", tls::tls_1_2, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krel::message_pump pump;
        client_owner client(tls::transport_type::dtls);
        client.client.start(client_options_for_server(c.version, c.version));
        const auto datagrams = client.take_datagrams();
        ASSERT_FALSE(datagrams.empty());
        // The first datagram holds the ClientHello in one record and one fragment, so its body
        // starts after 13 + 12 = 25 bytes of headers.
        const bytes& sent = datagrams[0];
        ASSERT_GT(sent.size(), 25u);
        tls::handshake::client_hello hello;
        hello.transport = tls::transport_type::dtls;
        ASSERT_TRUE(tls::handshake::read(
            hello, tls::handshake::byte_view(sent.data() + 25, static_cast<std::int32_t>(sent.size() - 25))));
        if (c.version >= tls::tls_1_3) {
            // A share the server takes at once, so that it asks for no second hello.
            hello.extensions.key_share.entries.clear();
            hello.extensions.key_share.entries.push_back(key_share_for(tls::named_group::secp256r1));
        }

        server_owner server(tls::transport_type::dtls);
        tls::server2::options so = server_options();
        // The server is pinned to the same single version as the client, so each row tests the
        // rule of one DTLS version.
        so.min_version = c.version;
        so.max_version = c.version;
        server.server.start(std::move(so));
        server.feed(dtls_hello_record(hello, 0, 0));
        pump.run_until_idle();
        ASSERT_NE(server.state(), sstate::error) << server.errors();
        // Taking the answer here also shows that the first hello was complete and understood, so a
        // later failure belongs to the second one.
        ASSERT_FALSE(server.take_datagrams().empty()) << "the server answered";
        // The record number moves on to 1 even for the retransmission. The record is therefore new
        // to the record layer, and what is tested is the handshake message number inside it.
        server.feed(dtls_hello_record(hello, c.second_message_seq, 1));
        pump.run_until_idle();
        if (c.alert < 0) {
            // A retransmission leaves the server where it was, waiting for the client's last
            // flight.
            EXPECT_EQ(server.state(), sstate::waiting_for_client_finished) << server.errors();
            continue;
        }
        ASSERT_EQ(server.state(), sstate::error);
        EXPECT_EQ(server.first_alert(), c.alert) << server.errors();
    }
}

// ---- OpenSSL's client: the key exchanges our client does not offer

struct openssl_case {
    const char* name;
    bool dtls;
    // One of OpenSSL's version constants, used as both the lowest and the highest version. The
    // DTLS constants are numbered apart from the TLS ones, so this value has to match the dtls
    // flag.
    int version;
    const char* cipher_list;
    // The one suite the server is given. A connection thus proves that this key exchange was used,
    // because there was nothing else to agree on.
    std::uint16_t suite;
    // Chooses the server's identity. It has to suit the suite: RSA key transport, DHE-RSA and
    // ECDHE-RSA need an RSA key, the ECDSA suites the other one.
    bool rsa_certificate;
    bool client_certificate;
};

// OpenSSL's client at one version on P-256, with the given cipher list (none: its default) and, when
// asked, the client identity.
openssl_peer_options openssl_client_options(bool dtls, int version, const char* cipher_list,
                                            bool client_certificate) {
    openssl_peer_options oo;
    oo.server = false;
    oo.dtls = dtls;
    // Lowest and highest are the same, so the client cannot move to another version and hide a
    // failure.
    oo.min_version = version;
    oo.max_version = version;
    oo.groups = "P-256";
    if (cipher_list)
        oo.cipher_list = cipher_list;
    if (client_certificate) {
        // OpenSSL takes the certificate and the key as PEM. Without them it answers a certificate
        // request with an empty list.
        oo.certificate_pem = client_ecdsa_identity().cert_pem;
        oo.key_pem = client_ecdsa_identity().key_pem;
    }
    return oo;
}

// Runs key exchanges against an independent client, one suite per row, and compares the keying
// material that both libraries export before sending data.
TEST(TlsServer2, OpenSslClientKeyExchanges) {
    const openssl_case cases[] = {
        {"RSA key transport", false, TLS1_2_VERSION, "AES128-GCM-SHA256", 0x009C, true, false},
        {"DHE-RSA", false, TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", 0x009E, true, false},
        {"ECDHE-RSA CBC with encrypt-then-MAC", false, TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256", 0xC027, true,
         false},
        {"ECDHE-ECDSA with a client certificate", false, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", 0xC02B,
         false, true},
        {"TLS 1.3 with a client certificate", false, TLS1_3_VERSION, nullptr, 0xC02B, false, true},
        {"DTLS 1.2 with a client certificate", true, DTLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", 0xC02B,
         false, true},
    };
    for (const openssl_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Some OpenSSL builds offer no finite-field DHE. That row is left out with a printed line
        // and the loop goes on, whereas GTEST_SKIP would drop the remaining rows too.
        if (c.cipher_list && krel_test::needs_finite_field_dhe(c.cipher_list) && !krel_test::openssl_offers_dhe()) {
            std::printf("skipped: %s (%s)\n", c.name, krel_test::no_openssl_dhe);
            continue;
        }
        krel::message_pump pump;
        server_owner server(c.dtls ? tls::transport_type::dtls : tls::transport_type::tls);
        tls::server2::options o = server_options_for(c.rsa_certificate ? server_rsa_identity() : server_ecdsa_identity());
        o.cipher_suites.clear();
        // For the TLS 1.3 row this is a TLS 1.2 code as well: the server derives its TLS 1.3 suite
        // from it at start.
        o.cipher_suites.push_back(tls::cipher_suite::from_code(c.suite));
        o.request_client_certificate = c.client_certificate;
        // Both TLS 1.2 and DTLS 1.2 rows end up here. The server's options use the TLS numbers for
        // DTLS too, so tls_1_2 is right for either.
        if (c.version != TLS1_3_VERSION)
            o.max_version = tls::tls_1_2;
        server.server.start(std::move(o));
        ASSERT_EQ(server.state(), sstate::waiting_for_client_hello) << server.errors();
        openssl_peer client(openssl_client_options(c.dtls, c.version, c.cipher_list, c.client_certificate));
        ASSERT_TRUE(drive_openssl_client(pump, client, server, [&] {
            // Being connected is asked of both ends, because one side finishes before the other.
            // The error state ends the drive early.
            return (server.state() == sstate::connected && client.handshake_done()) ||
                   server.state() == sstate::error;
        })) << client.last_error();
        ASSERT_EQ(server.state(), sstate::connected) << server.errors() << client.last_error();
        unsigned char theirs[32];
        // 19 is the length of the label without its terminating zero, and the last three arguments
        // say that there is no context. Label, length and context must match export_of, or the two
        // results differ although the handshake is sound.
        ASSERT_EQ(SSL_export_keying_material(client.ssl(), theirs, 32, "EXTRACTOR-dtls_srtp", 19, nullptr, 0, 0), 1);
        EXPECT_EQ(export_of(server.server.exporter()), bytes(theirs, theirs + 32));
        client.write(text("through"));
        ASSERT_TRUE(drive_openssl_client(pump, client, server, [&] { return server.received.size() > 0; }));
        EXPECT_EQ(server.take_received(), text("through"));
    }
}

// A server made with a dispatcher of its own takes every message, timer and background-work completion
// from that dispatcher: driven by it alone, with no default loop in the thread, the handshakes (each with
// its key work and its check of the client's signature) complete.
TEST(TlsServer2, BackgroundWorkCompletesThroughTheServersDispatcher) {
    struct server_case {
        const char* name;
        bool dtls;
        int version;
        const char* cipher_list;
        bool client_certificate;
    };
    const server_case cases[] = {
        {"TLS 1.3 with a client certificate", false, TLS1_3_VERSION, nullptr, true},
        {"DTLS 1.2 ECDHE with a client certificate", true, DTLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256",
         true},
    };
    for (const server_case& c : cases) {
        SCOPED_TRACE(c.name);
        // No message_pump is made in this test, so work that was posted anywhere but to this
        // dispatcher would not run, and the handshake would not finish.
        auto dispatcher = krel::make_shared<krel::posix::message_dispatcher>(
            krel::posix::event(0, krel::posix::event::initially_clear));
        server_owner server(c.dtls ? tls::transport_type::dtls : tls::transport_type::tls, dispatcher);
        tls::server2::options o = server_options();
        o.request_client_certificate = c.client_certificate;
        if (c.version != TLS1_3_VERSION)
            o.max_version = tls::tls_1_2;
        server.server.start(std::move(o));
        openssl_peer client(openssl_client_options(c.dtls, c.version, c.cipher_list, c.client_certificate));
        // Written out here because drive_openssl_client needs a message_pump. It follows the same
        // steps, with the dispatcher in the pump's place, and gives up after 4000 rounds.
        for (int i = 0; i < 4000; ++i) {
            if ((server.state() == sstate::connected && client.handshake_done()) || server.state() == sstate::error)
                break;
            client.step();
            bool moved = carry(client, server, c.dtls);
            moved |= carry(server, client, c.dtls);
            // After carrying the bytes, takes in what was posted and dispatches for as long as
            // dispatch returns 0, so that the messages at hand are dealt with before the loop
            // decides whether to wait.
            dispatcher->drain();
            while (dispatcher->dispatch() == 0) {
            }
            if (!moved) {
                // Waits for a pool thread's completion to reach the dispatcher.
                pollfd p{dispatcher->wake_event().fd(), POLLIN, 0};
                // Waits at most 2 ms, so the client is still stepped regularly when no completion
                // comes. The event is taken after it fired, because otherwise it would stay set
                // and the next poll would return at once.
                if (::poll(&p, 1, 2) > 0)
                    dispatcher->wake_event().try_take();
            }
        }
        ASSERT_EQ(server.state(), sstate::connected) << server.errors() << client.last_error();
        // The certificate check ran and its result came back to the owner through on_state, which
        // is itself a message on this dispatcher.
        EXPECT_EQ(server.chain_size_seen, 1);
        unsigned char theirs[32];
        ASSERT_EQ(SSL_export_keying_material(client.ssl(), theirs, 32, "EXTRACTOR-dtls_srtp", 19, nullptr, 0, 0), 1);
        EXPECT_EQ(export_of(server.server.exporter()), bytes(theirs, theirs + 32));
    }
}

// A record of application data in the clear, put in front of the ClientHello, is nothing the client
// wrote under keys: the server ends the handshake with unexpected_message and hands nothing up.
TEST(TlsServer2, UnprotectedApplicationDataBeforeTheClientHelloIsRefused) {
    const struct {
        const char* name;
        tls::transport_type transport;
        tls::protocol_version server_min;
        // A complete record with a five-byte payload, laid out for the row's transport.
        bytes injected;
    } cases[] = {
        {"TLS 1.2 to 1.3", tls::transport_type::tls, tls::tls_1_2, from_hex("1703030005494e4a4354")},
        {"TLS 1.3 only", tls::transport_type::tls, tls::tls_1_3, from_hex("1703030005494e4a4354")},
        {"DTLS 1.2 to 1.3", tls::transport_type::dtls, tls::tls_1_2,
         from_hex("17fefd0000000000000000000005494e4a4354")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krel::message_pump pump;
        server_owner server(c.transport);
        tls::server2::options so = server_options();
        so.min_version = c.server_min;
        server.server.start(std::move(so));
        client_owner client(c.transport);
        // The client's range begins where the server's does, so the ClientHello behind the
        // injected record is one the server would have accepted by itself.
        client.client.start(client_options_for_server(c.server_min, tls::tls_1_3));
        bytes hello;
        if (c.transport == tls::transport_type::dtls) {
            const auto datagrams = client.take_datagrams();
            ASSERT_FALSE(datagrams.empty());
            // One datagram is taken, and the injected record is put in front of it, so the server
            // sees two records in the same datagram.
            hello = datagrams[0];
        } else {
            hello = client.take_sent();
        }
        ASSERT_FALSE(hello.empty());
        bytes forged = c.injected;
        forged.insert(forged.end(), hello.begin(), hello.end());
        // Both records go in with one feed. The server has to stop at the first and must not go on
        // to answer the ClientHello.
        server.feed(forged);
        pump.run_until_idle();
        ASSERT_EQ(server.state(), sstate::error);
        // Collects the errors of the record layer together with the server's own, because a
        // refusal made below the server shows up in its stack as one entry among others. The
        // search therefore looks through all entries and not just the first.
        krel::error_stack all;
        server.server.append_errors(all);
        bool refused = false;
        for (std::int32_t i = 0; i < all.size(); ++i)
            refused = refused || all[i].error ==
                                     tls::alert_description::make(tls::alert_description::unexpected_message);
        EXPECT_TRUE(refused) << server.errors();
        // The injected payload must not reach the owner, not even as data received before the
        // failure.
        EXPECT_TRUE(server.take_received().empty());
        const bytes sent = server.take_sent();
        // Guards the iterator arithmetic below, which needs two bytes to exist.
        ASSERT_GE(sent.size(), 2u);
        // The last two bytes of the output are the alert's content in the clear: 02 for fatal and
        // 0a, which is 10, for unexpected_message.
        EXPECT_EQ(to_hex(bytes(sent.end() - 2, sent.end())), "020a");
    }
}

} // namespace
