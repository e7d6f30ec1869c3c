// The TLS client replays the simple 1-RTT handshake of RFC 8448 section 3: given the trace's ClientHello
// and random and its x25519 shared secret (a group this stack does not compute), every record the client
// writes equals the trace's byte for byte, and it reads every server record of the trace.

#include "fuzz_seed_support.h"
#include "tls13_trace_support.h"
#include "tls_client2_support.h"
#include "tls_client2_test_peer.h"

#include <gtest/gtest.h>

namespace {

using namespace krel_test;
using state = tls::client2::state;

// Keeps both forms of one record: payload is the content before protection, wire the complete
// record as it travels. The test feeds server records as wire and compares client output with
// wire.
struct trace_record {
    std::string actor;
    std::string kind;
    bytes payload;
    bytes wire;
};

// client_hello is the whole handshake message, with its 4-byte header. records keeps both
// directions in trace order, because the test picks them by index.
struct simple_trace {
    bytes client_hello;
    bytes shared_secret;
    std::vector<trace_record> records;
};

simple_trace read_simple_trace() {
    simple_trace out;
    for (const auto& s : read_trace(shared_vectors() / "tls13-traces" / "03-simple-1rtt-handshake.txt")) {
        if (s.actor == "client" && s.starts_with("construct a ClientHello"))
            out.client_hello = s["ClientHello"];
        // In the TLS 1.3 key schedule the (EC)DHE result is the input keying material of the
        // handshake secret, so this extraction, not the early or master one, gives the shared
        // secret.
        if (s.actor == "server" && s.starts_with("extract secret") && s.quoted() == "handshake")
            out.shared_secret = s["IKM"];
        // Steps that send without a complete record are skipped, so an index counts records and
        // not handshake messages.
        if (s.starts_with("send") && s.has("complete record"))
            out.records.push_back({s.actor, s.action, s["payload"], s["complete record"]});
    }
    return out;
}

// The hooks are plain functions without a context argument, so they reach the trace through this
// static, which is parsed at the first call.
const simple_trace& trace() {
    static const simple_trace t = read_simple_trace();
    return t;
}

// Leaves the server's key share unread and feeds the recorded secret to the normal derivation,
// whose alert is passed on to the client.
tls::alert trace_key_agreement(tls::security_parameters& parameters, const tls::handshake::key_share_entry&) {
    const bytes& ikm = trace().shared_secret;
    return tls::derive_handshake_and_master_secret_1_3(
        parameters, krel::array_const_ref<unsigned char>(ikm.data(), static_cast<std::int32_t>(ikm.size())));
}

void trace_client_hello(tls::client2& client) {
    const bytes& message = trace().client_hello;
    tls::handshake::client_hello hello;
    // The first 4 bytes are the message type and a 3-byte length. A failed ASSERT returns from
    // this hook only, not from the test.
    ASSERT_TRUE(tls::handshake::read(
        hello, tls::handshake::byte_view(message.data() + 4, static_cast<std::int32_t>(message.size() - 4))));
    tls::security_parameters& parameters = tls::client2_test_peer::parameters(client);
    // The stored random must equal the one in the replaced hello; without the clear, the 32 bytes
    // would be added behind any already there.
    parameters.client_random.clear();
    parameters.client_random.append(krel::array_const_ref<unsigned char>(hello.random, 32));
    tls::client2_test_peer::handshake(client)->client_hello = std::move(hello);
}

TEST(TlsClient2Trace, Rfc8448SimpleHandshakeRecordForRecord) {
    const simple_trace& t = trace();
    // By index: 0 ClientHello, 1 ServerHello, 2 encrypted server flight, 3 client Finished, 4
    // NewSessionTicket, 5 client data, 6 server data, 7 client close_notify, 8 the server's last
    // record.
    ASSERT_EQ(t.records.size(), 9u);
    ASSERT_FALSE(t.shared_secret.empty());
    krel::message_pump pump;
    client_owner owner;
    tls::client2_test_peer::replace_key_agreement(owner.client, trace_key_agreement);
    tls::client2_test_peer::replace_client_hello(owner.client, trace_client_hello);
    tls::client2::options o = tls13_options();
    o.min_version = tls::tls_1_0; // the trace's record header carries {3,1}
    o.cipher_suites.clear();
    o.cipher_suites.push_back(tls::cipher_suite::from_code(0xC02F));
    o.min_rsa_bits = 1024; // the trace's server key
    owner.client.start(std::move(o));
    ASSERT_EQ(owner.state(), state::waiting_for_server_hello_done) << owner.errors();
    EXPECT_EQ(to_hex(owner.take_sent()), to_hex(t.records[0].wire)) << "ClientHello";

    // The server's records seed the client's fuzz target (TLS 1.3 only, and TLS 1.2 to 1.3).
    for (const unsigned char selector : {0, 2})
        for (std::size_t i = 1; i < 3; ++i)
            record_fuzz_seed("tls_client2_fuzz", fuzz_prefix(selector), t.records[i].wire);

    // ServerHello and the encrypted flight arrive together, before the key exchange has finished.
    bytes both = t.records[1].wire;
    both.insert(both.end(), t.records[2].wire.begin(), t.records[2].wire.end());
    owner.feed(both);
    // Any change of state ends the wait, a failure too; the ASSERT after it tells which one came.
    ASSERT_TRUE(pump.run_until([&] { return owner.state() != state::waiting_for_server_hello_done; }, 10000));
    ASSERT_EQ(owner.state(), state::received_server_hello_done) << owner.errors();
    EXPECT_EQ(owner.client.peer_certificates().size(), 1);
    // The handshake rests here until the caller has judged the certificates; the client's Finished
    // is expected after continue_handshake().
    owner.client.mark_peer_verified();
    owner.client.continue_handshake();
    ASSERT_EQ(owner.state(), state::connected) << owner.errors();
    EXPECT_EQ(to_hex(owner.take_sent()), to_hex(t.records[3].wire)) << "client Finished";

    owner.feed(t.records[4].wire); // NewSessionTicket: ignored
    EXPECT_EQ(owner.state(), state::connected) << owner.errors();

    ASSERT_EQ(t.records[5].actor, "client");
    owner.write(t.records[5].payload);
    EXPECT_EQ(to_hex(owner.take_sent()), to_hex(t.records[5].wire)) << "client application data";

    owner.feed(t.records[6].wire);
    EXPECT_EQ(to_hex(owner.take_received()), to_hex(t.records[6].payload));

    owner.close();
    EXPECT_EQ(to_hex(owner.take_sent()), to_hex(t.records[7].wire)) << "client close_notify";
    EXPECT_TRUE(owner.sent.ended);

    owner.feed(t.records[8].wire);
    EXPECT_FALSE(owner.received.ended) << "the application side ends with the network input";
    owner.end_input();
    EXPECT_TRUE(owner.received.ended);
    EXPECT_EQ(owner.state(), state::disconnected) << owner.errors();
}

} // namespace
