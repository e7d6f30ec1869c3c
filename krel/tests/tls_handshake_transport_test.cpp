// The handshake layer and the TLS handshake transport: the flight rules both transports share, the
// framing of flights into records and of records into messages, and the limit on message size.
#include "fuzz_seed_support.h"
#include "tls_handshake_transport_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tls_handshake_transport_support;
using tls::endpoint_role;
using transport2::layout_entry;

// A newly built transport carries this version until set_version() replaces it. flight_layout()
// then lets one message through at a time, and fuzz_selector() encodes it as 0.
constexpr tls::protocol_version unset{0, 0};

// Turns a layout into text such as "m ccs m", so that a failed comparison shows the whole layout
// at once. A layout without entries gives an empty string, which in the table below means that
// nothing may go up yet.
std::string describe_layout(const transport2::layout& l) {
    std::string out;
    // The loop is bounded by size(), which counts the entries pushed, not by the capacity of the
    // entries array.
    for (std::int32_t i = 0; i < l.size(); ++i) {
        if (!out.empty())
            out += ' ';
        out += l.entries[i] == layout_entry::message ? "m" : "ccs";
    }
    return out;
}

// Each row gives flight_layout() what is waiting and checks which part from the front may go up as
// one flight. The layout may cover less than what waits: for {ServerHello, ServerHelloDone,
// Finished} a 1.2 client gets "m m", and Finished stays behind. An empty layout means either that
// nothing is waiting or that the messages are held until more arrives.
TEST(handshake_flight_layout, rules_per_role_and_version) {
    const auto client = endpoint_role::client;
    const auto server = endpoint_role::server;
    const struct {
        const char* name;
        endpoint_role role;
        tls::protocol_version version;
        // Message types in the order they wait, oldest first. The layout takes messages from the
        // front, so the same types in another order can give another result, as in the "out of
        // order" row.
        std::vector<std::uint8_t> types;
        // Whether a change_cipher_spec is waiting beside the messages. It has no place in the list
        // of types; the layout decides where it goes, for example between ServerHello and Finished
        // in "m ccs m".
        bool ccs;
        // The expected layout in the notation of describe_layout().
        const char* expected;
    } cases[] = {
        {"unset version: one message at a time", client, unset, {server_hello, certificate}, false, "m"},
        {"unset version: nothing waits", client, unset, {}, true, ""},
        {"1.2 client: nothing waits", client, tls::tls_1_2, {}, true, ""},
        {"1.2 client: ServerHello alone is held", client, tls::tls_1_2, {server_hello}, false, ""},
        {"1.2 client: list ends after Certificate", client, tls::tls_1_2, {server_hello, certificate}, false, ""},
        {"1.2 client: full flight", client, tls::tls_1_2,
         {server_hello, certificate, server_key_exchange, certificate_request, server_hello_done}, false, "m m m m m"},
        {"1.2 client: RSA flight", client, tls::tls_1_2, {server_hello, certificate, server_hello_done}, false,
         "m m m"},
        {"1.2 client: hello and done only", client, tls::tls_1_2, {server_hello, server_hello_done}, false, "m m"},
        {"1.2 client: flight and more waiting", client, tls::tls_1_2,
         {server_hello, server_hello_done, finished}, false, "m m"},
        {"1.2 client: ServerHello then NewSessionTicket", client, tls::tls_1_2,
         {server_hello, new_session_ticket}, false, "m"},
        {"1.2 client: out of order", client, tls::tls_1_2,
         {server_hello, server_key_exchange, certificate, server_hello_done}, false, "m"},
        {"1.2 client: abbreviated", client, tls::tls_1_2, {server_hello, finished}, true, "m ccs m"},
        {"1.2 client: abbreviated without ccs", client, tls::tls_1_2, {server_hello, finished}, false, ""},
        {"1.2 client: Finished with ccs", client, tls::tls_1_2, {finished}, true, "ccs m"},
        {"1.2 client: Finished without ccs", client, tls::tls_1_2, {finished}, false, ""},
        {"1.2 client: HelloRequest", client, tls::tls_1_2, {hello_request, server_hello}, false, "m"},
        {"1.2 client: ccs alone is kept", client, tls::tls_1_2, {}, true, ""},
        {"1.0 client follows the 1.2 rules", client, tls::tls_1_0, {server_hello, server_hello_done}, false, "m m"},
        {"1.2 server: nothing waits, ccs", server, tls::tls_1_2, {}, true, "ccs"},
        {"1.2 server: nothing waits", server, tls::tls_1_2, {}, false, ""},
        {"1.2 server: ClientHello", server, tls::tls_1_2, {client_hello}, false, "m"},
        {"1.2 server: Certificate alone held", server, tls::tls_1_2, {certificate}, true, ""},
        {"1.2 server: key exchange waits for ccs", server, tls::tls_1_2,
         {certificate, client_key_exchange, certificate_verify}, false, ""},
        {"1.2 server: full client flight", server, tls::tls_1_2,
         {certificate, client_key_exchange, certificate_verify}, true, "m m m ccs"},
        {"1.2 server: key exchange only", server, tls::tls_1_2, {client_key_exchange}, true, "m ccs"},
        {"1.2 server: Finished stays for later", server, tls::tls_1_2,
         {client_key_exchange, finished}, true, "m ccs"},
        {"1.2 server: Finished alone", server, tls::tls_1_2, {finished}, false, "m"},
        {"1.2 server: Certificate then something else", server, tls::tls_1_2, {certificate, finished}, true, "m"},
        {"1.3 client: ServerHello", client, tls::tls_1_3, {server_hello, encrypted_extensions}, false, "m"},
        {"1.3 client: HelloRetryRequest", client, tls::tls_1_3, {6}, false, "m"},
        {"1.3 client: NewSessionTicket", client, tls::tls_1_3, {new_session_ticket, new_session_ticket}, false, "m"},
        {"1.3 client: KeyUpdate", client, tls::tls_1_3, {key_update}, false, "m"},
        {"1.3 client: encrypted flight", client, tls::tls_1_3,
         {encrypted_extensions, certificate_request, certificate, certificate_verify, finished}, false, "m m m m m"},
        {"1.3 client: encrypted flight, no client auth", client, tls::tls_1_3,
         {encrypted_extensions, certificate, certificate_verify, finished}, false, "m m m m"},
        {"1.3 client: Finished still missing", client, tls::tls_1_3,
         {encrypted_extensions, certificate, certificate_verify}, false, ""},
        {"1.3 client: EncryptedExtensions alone held", client, tls::tls_1_3, {encrypted_extensions}, false, ""},
        {"1.3 client: unexpected after EncryptedExtensions", client, tls::tls_1_3,
         {encrypted_extensions, server_hello}, false, "m"},
        {"1.3 client: ccs is not used", client, tls::tls_1_3, {}, true, ""},
        {"1.3 server: client flight", server, tls::tls_1_3, {certificate, certificate_verify, finished}, false,
         "m m m"},
        {"1.3 server: Finished alone", server, tls::tls_1_3, {finished}, false, "m"},
        {"1.3 server: Certificate held", server, tls::tls_1_3, {certificate}, false, ""},
        {"1.3 server: nothing waits", server, tls::tls_1_3, {}, true, ""},
        {"1.3 server: ClientHello", server, tls::tls_1_3, {client_hello}, false, "m"},
        {"unknown major above 3 follows 1.3", client, tls::protocol_version{254, 253}, {encrypted_extensions}, false,
         ""},
        {"major below 3 follows 1.2", client, tls::protocol_version{2, 0}, {server_hello}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The array reference views c.types without owning it, and the row outlives the call. Rows
        // with no types pass a view of length 0, whose pointer must not be read.
        const auto l = transport2::flight_layout(
            c.role, c.version,
            krel::array_const_ref<std::uint8_t>(c.types.data(), static_cast<std::int32_t>(c.types.size())), c.ccs);
        EXPECT_EQ(describe_layout(l), c.expected);
    }
}

// A layout has room for six entries. The longest rows in the table above need five, so a rule that
// builds a longer flight has to stay within this bound or raise the capacity with it.
TEST(handshake_flight_layout, a_seventh_entry_is_a_capacity_error) {
    transport2::layout l;
    for (int i = 0; i < 6; ++i)
        l.push(layout_entry::message);
    // The failed push must leave the layout as it was; the size check after it would see 7 if the
    // count were raised before the capacity is tested.
    EXPECT_THROW(l.push(layout_entry::change_cipher_spec), krel::general_exception);
    EXPECT_EQ(l.size(), 6);
}

// ---- the layer

TEST(handshake_layer, builds_the_transport_of_its_type_and_connects_the_pipes) {
    // The two ends differ in both role and transport type, so a layer that ignored either argument
    // would fail one of the checks below.
    endpoint tls_end(endpoint_role::client, tls::transport_type::tls);
    endpoint dtls_end(endpoint_role::server, tls::transport_type::dtls);
    // A dynamic_cast gives null for the wrong class. tls_side() and dtls_side() use static_cast,
    // which checks nothing, so the other tests depend on the transport type matching as shown
    // here.
    EXPECT_NE(dynamic_cast<transport2::tls_transport*>(tls_end.layer.transport), nullptr);
    EXPECT_NE(dynamic_cast<transport2::dtls_transport*>(dtls_end.layer.transport), nullptr);
    // Pointers are used because endpoint cannot be copied: its on_data callbacks capture `this`,
    // and the layer holds the addresses of its pipes.
    for (endpoint* e : {&tls_end, &dtls_end}) {
        EXPECT_EQ(e->transport().version, unset);
        EXPECT_EQ(e->transport().max_fragment_size, 1200u);
        // The transport has to point back at the very layer that holds it; with two endpoints
        // alive, a shared or stale pointer would show up here.
        EXPECT_EQ(e->transport().layer, &e->layer);
        // send() and feed() push into these pipes and then call on_data themselves, so both
        // callbacks must be set as soon as the layer is constructed.
        EXPECT_TRUE(static_cast<bool>(e->layer.upper_input.on_data));
        EXPECT_TRUE(static_cast<bool>(e->layer.lower_input.on_data));
        EXPECT_TRUE(e->layer.failure.is_none());
    }
    EXPECT_EQ(tls_end.transport().role, endpoint_role::client);
    EXPECT_EQ(dtls_end.transport().role, endpoint_role::server);
    // The transport lives inside the layer.
    const auto* inside = reinterpret_cast<const char*>(tls_end.layer.transport);
    const auto* layer_start = reinterpret_cast<const char*>(&tls_end.layer);
    // A transport allocated apart from the layer would have its address outside the
    // sizeof(hs::layer) bytes that start at the layer.
    EXPECT_TRUE(inside > layer_start && inside < layer_start + sizeof(hs::layer));
}

// ---- TLS: flights into records

TEST(tls_transport, packs_the_last_flight_into_records_by_epoch_and_content_type) {
    // Neighbouring entries share a record only while both epoch and content type stay the same.
    // The version is left unset, since this path only sends.
    endpoint e(endpoint_role::client, tls::transport_type::tls);
    const bytes certificate_message = message(certificate, 300);
    const bytes key_exchange = message(client_key_exchange, 65);
    const bytes finished_message = message(finished, 12);
    // Four entries become three records. The first two are both handshake data in epoch 0 and join
    // into 304 + 69 = 373 bytes; the change_cipher_spec differs in content type, and Finished
    // differs from the messages before it in epoch.
    e.send(make_flight({entry(certificate_message), entry(key_exchange), entry(bytes{1}, 0, 0, ccs_type),
                        entry(finished_message, 1)}));
    const auto records = e.take_sent();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].content_type, handshake_type);
    EXPECT_EQ(records[0].epoch, 0);
    EXPECT_EQ(to_bytes(records[0].fragment), cat({certificate_message, key_exchange}));
    EXPECT_EQ(records[1].content_type, ccs_type);
    EXPECT_EQ(to_bytes(records[1].fragment), bytes{1});
    EXPECT_EQ(records[2].epoch, 1);
    EXPECT_EQ(to_bytes(records[2].fragment), finished_message);
    // All three records are pushed before the lower side is told, so one flight costs one on_data
    // call and not one per record.
    EXPECT_EQ(e.sent_calls, 1);
    EXPECT_TRUE(e.layer.upper_input.empty());
}

// When several flights are queued at the time on_data runs, the earlier ones are discarded and
// only the newest goes down.
TEST(tls_transport, only_the_flight_queued_last_is_sent) {
    endpoint e(endpoint_role::client, tls::transport_type::tls);
    const bytes first = message(client_hello, 40);
    const bytes second = message(client_hello, 41);
    // The flights are pushed directly because send() calls on_data after each push, which would
    // send the first flight before the second is queued.
    e.layer.upper_input.push(make_flight({entry(first)}));
    e.layer.upper_input.push(make_flight({entry(second)}));
    e.layer.upper_input.on_data();
    const auto records = e.take_sent();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(to_bytes(records[0].fragment), second);
    // The skipped flight must be gone from the pipe too, or a later on_data call could still send
    // it.
    EXPECT_TRUE(e.layer.upper_input.empty());
}

TEST(tls_transport, no_record_is_longer_than_the_record_limit) {
    // A certificate chain past 2^14 bytes went down as one record, which the record layer would frame
    // with a wrapped length. It is now cut at the limit; a message may span records.
    endpoint e(endpoint_role::server, tls::transport_type::tls);
    // With their 4-byte headers the messages take 74 + 40004 + 4 = 40082 bytes. At 2^14 = 16384
    // bytes a record that needs three records, so the certificate has to span them.
    const bytes hello = message(server_hello, 70);
    const bytes chain = message(certificate, 40000);
    const bytes done = message(server_hello_done, 0);
    e.send(make_flight({entry(hello), entry(chain), entry(done)}));
    const auto records = e.take_sent();
    ASSERT_EQ(records.size(), 3u);
    // The payloads are joined in sending order, so the comparison below finds bytes lost, repeated
    // or moved at a cut.
    bytes joined;
    for (const auto& r : records) {
        EXPECT_LE(r.fragment.size(), transport2::max_record_payload);
        EXPECT_EQ(r.content_type, handshake_type);
        const bytes b = to_bytes(r.fragment);
        joined.insert(joined.end(), b.begin(), b.end());
    }
    // A full first record shows that ServerHello and the start of the certificate were packed
    // together; a cut at the message boundary would have left a record of only 74 bytes.
    EXPECT_EQ(records[0].fragment.size(), transport2::max_record_payload);
    EXPECT_EQ(joined, cat({hello, chain, done}));

    // And the peer's transport puts the flight back together.
    endpoint peer(endpoint_role::client, tls::transport_type::tls);
    // The version must be set before the first record. With the version unset each message would
    // go up alone, giving three flights where one is expected.
    peer.set_version(tls::tls_1_2);
    for (auto& r : records)
        peer.feed(std::move(r));
    const auto flights = peer.take_flights();
    ASSERT_EQ(flights.size(), 1u);
    EXPECT_EQ(describe(flights[0]), "2 11 14");
    EXPECT_EQ(to_bytes(flights[0][1].bytes), chain);
}

// An endpoint that has finished writing sets `ended` and calls on_data with no flight queued. The
// flag must appear on the lower pipe, with a single on_data call to announce it.
TEST(tls_transport, passes_the_end_of_the_endpoint_output_down) {
    endpoint e(endpoint_role::client, tls::transport_type::tls);
    e.layer.upper_input.ended = true;
    e.layer.upper_input.on_data();
    EXPECT_TRUE(e.sent.ended);
    EXPECT_EQ(e.sent_calls, 1);
}

// ---- TLS: records into flights

TEST(tls_transport, reassembles_a_message_split_over_records_and_keeps_its_first_epoch) {
    const bytes chain = message(certificate, 1000);
    const bytes hello = message(server_hello, 70);
    const bytes done = message(server_hello_done, 0);
    // The stream is 74 + 1004 + 4 = 1082 bytes, with messages starting at 0, 74 and 1078. The cuts
    // below are offsets into it: 76 falls inside the certificate header, 78 right after it, and
    // 1078 exactly between two messages. An empty list sends everything in one record.
    const bytes stream = cat({hello, chain, done});
    // Cut points: inside the header of a message, right after a header, inside bodies, one byte at a time.
    const std::vector<std::vector<std::size_t>> cuts = {
        {1, 2, 3}, {74, 75, 76, 77}, {76, 78, 500, 1077}, {74, 300, 1078}, {}, {1078, 1079, 1080}};
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.size());
        endpoint e(endpoint_role::client, tls::transport_type::tls);
        e.set_version(tls::tls_1_2);
        std::size_t at = 0;
        // Every record gets an epoch of its own, one higher than the last, so the epoch of a
        // delivered message tells which record it was taken from.
        std::int32_t epoch = 0;
        std::vector<tls::record> records;
        // The cuts must rise and stay below 1082. Each one ends a record at offset c, and the next
        // record starts there.
        for (std::size_t c : cut) {
            records.push_back(make_record(handshake_type, epoch++, bytes(stream.begin() + at, stream.begin() + c)));
            at = c;
        }
        // Whatever follows the last cut. This record is never empty, as the largest cut is 1080,
        // and for an empty cut list it is the whole stream in epoch 0.
        records.push_back(make_record(handshake_type, epoch, bytes(stream.begin() + at, stream.end())));
        // Counts records from 1, so that 0 can mean "nothing delivered yet". The flights stay in
        // the pipe during the loop, and the test for 0 keeps the first delivery from being
        // overwritten.
        std::size_t delivered_at = 0;
        for (std::size_t i = 0; i < records.size(); ++i) {
            // A copy is fed, because the first and last records are used again for the fuzz seed.
            e.feed(records[i]);
            if (!e.received.empty() && delivered_at == 0)
                delivered_at = i + 1;
        }
        EXPECT_EQ(delivered_at, records.size()); // held until ServerHelloDone is complete
        const auto flights = e.take_flights();
        ASSERT_EQ(flights.size(), 1u);
        ASSERT_EQ(describe(flights[0]), "2 11 14");
        EXPECT_EQ(to_bytes(flights[0][0].bytes), hello);
        EXPECT_EQ(to_bytes(flights[0][1].bytes), chain);
        EXPECT_EQ(to_bytes(flights[0][2].bytes), done);
        // Each message keeps the epoch of the record it began in.
        std::size_t starts[3] = {0, hello.size(), hello.size() + chain.size()};
        // The expected epoch is the number of cuts at or before the start of the message. A cut
        // exactly at the start counts, since the message then begins in the next record. For the
        // cuts {74, 300, 1078} the messages get epochs 0, 1 and 2; for {76, 78, 500, 1077} they
        // get 0, 0 and 4.
        for (int m = 0; m < 3; ++m) {
            std::int32_t expected_epoch = 0;
            for (std::size_t c : cut)
                if (c <= starts[m])
                    ++expected_epoch;
            EXPECT_EQ(flights[0][m].epoch, expected_epoch) << m;
        }
        // The selector byte comes first: TLS, client and version 1.2 give 1 << 2 = 4. Only the
        // outer two records follow, so for cut lists with entries the seed may hold a broken
        // stream, and for the empty list it holds the same record twice.
        record_fuzz_seed("tls_handshake_transport_fuzz",
                         std::string(1, static_cast<char>(fuzz_selector(false, endpoint_role::client, tls::tls_1_2))),
                         fuzz_records({records.front(), records.back()}));
    }
}

// Runs whole record sequences through the transport and checks how the messages are grouped. In
// the first row six messages arrive in one record: the five of the server flight go up together,
// and the ticket behind them becomes a flight of its own.
TEST(tls_transport, many_messages_in_one_record_form_their_flights) {
    const struct {
        const char* name;
        endpoint_role role;
        tls::protocol_version version;
        // Records are fed in this order, each with its own on_data call, so a flight may be
        // completed by a record that comes after its messages.
        std::vector<tls::record> records;
        // Expected flights as describe() prints them. An empty list stands for messages still
        // being held, as with Finished and no change_cipher_spec, or for records that were dropped
        // by content type.
        std::vector<std::string> flights;
    } cases[] = {
        {"1.2 server flight and a ticket", endpoint_role::client, tls::tls_1_2,
         {make_record(handshake_type, 0,
                      cat({message(server_hello, 50), message(certificate, 200), message(server_key_exchange, 100),
                           message(certificate_request, 8), message(server_hello_done, 0),
                           message(new_session_ticket, 30)}))},
         {"2 11 12 13 14", "4"}},
        {"ServerHello then NewSessionTicket", endpoint_role::client, tls::tls_1_2,
         {make_record(handshake_type, 0, cat({message(server_hello, 50), message(new_session_ticket, 30)}))},
         {"2", "4"}},
        {"abbreviated handshake", endpoint_role::client, tls::tls_1_2,
         {make_record(handshake_type, 0, message(server_hello, 50)), make_record(ccs_type, 0, bytes{1}),
          make_record(handshake_type, 1, message(finished, 12))},
         {"2 ccs 20"}},
        {"abbreviated handshake without ccs", endpoint_role::client, tls::tls_1_2,
         {make_record(handshake_type, 0, cat({message(server_hello, 50), message(finished, 12)}))},
         {}},
        {"1.2 server side", endpoint_role::server, tls::tls_1_2,
         {make_record(handshake_type, 0,
                      cat({message(certificate, 100), message(client_key_exchange, 66),
                           message(certificate_verify, 72)})),
          make_record(ccs_type, 0, bytes{1}), make_record(handshake_type, 1, message(finished, 12))},
         {"11 16 15 ccs", "20"}},
        {"1.2 server: a lone ccs", endpoint_role::server, tls::tls_1_2, {make_record(ccs_type, 0, bytes{1})},
         {"ccs"}},
        {"1.3 client: retry, then the encrypted flight", endpoint_role::client, tls::tls_1_3,
         {make_record(handshake_type, 0,
                      message(server_hello, cat({bytes{3, 3}, to_bytes(krel::string(krel::array_const_ref<char>(
                                                                  reinterpret_cast<const char*>(
                                                                      hs::hello_retry_request_random().data()),
                                                                  32)))}))),
          make_record(handshake_type, 0, message(server_hello, 90)),
          make_record(handshake_type, 2,
                      cat({message(encrypted_extensions, 6), message(certificate, 500),
                           message(certificate_verify, 72), message(finished, 32)})),
          make_record(handshake_type, 3, cat({message(new_session_ticket, 40), message(new_session_ticket, 40)}))},
         {"2", "2", "8 11 15 20", "4", "4"}},
        {"unset version: each message alone", endpoint_role::client, unset,
         {make_record(handshake_type, 0, cat({message(server_hello, 5), message(certificate, 5),
                                              message(server_hello_done, 0)}))},
         {"2", "11", "14"}},
        {"other content types are dropped", endpoint_role::client, tls::tls_1_3,
         {make_record(app_data_type, 3, message(finished, 32)), make_record(21, 3, bytes{2, 40}),
          make_record(ack_type, 3, bytes{0, 0})},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        endpoint e(c.role, tls::transport_type::tls);
        // Must come before the first record, because the version selects the grouping rules
        // applied as messages complete.
        e.set_version(c.version);
        for (const auto& r : c.records)
            e.feed(r);
        EXPECT_EQ(describe(e.take_flights()), c.flights);
        // Rows with a single record also become seeds. The lone change_cipher_spec on the 1.2
        // server gets the selector 2 | 1 << 2 = 6, the row with the unset version gets 0.
        if (c.records.size() == 1)
            record_fuzz_seed("tls_handshake_transport_fuzz",
                             std::string(1, static_cast<char>(fuzz_selector(false, c.role, c.version))),
                             fuzz_records({c.records[0]}));
    }
}

// Feeds the flight one byte per record, so every message header and every body is split at each
// possible point.
TEST(tls_transport, the_1_3_encrypted_flight_waits_for_the_last_byte_of_finished) {
    endpoint e(endpoint_role::client, tls::transport_type::tls);
    e.set_version(tls::tls_1_3);
    const bytes stream = cat({message(encrypted_extensions, 6), message(certificate_request, 20),
                              message(certificate, 700), message(certificate_verify, 72), message(finished, 48)});
    // Stops one byte short of the end: the stream is 866 bytes long, and the first 865 must bring
    // nothing up.
    for (std::size_t i = 0; i + 1 < stream.size(); ++i) {
        e.feed(handshake_type, 2, bytes{stream[i]});
        ASSERT_TRUE(e.received.empty()) << i;
    }
    // The upper side must not be woken while a flight is incomplete, even though four of its five
    // messages are already whole.
    EXPECT_EQ(e.received_calls, 0);
    e.feed(handshake_type, 2, bytes{stream.back()});
    const auto flights = e.take_flights();
    ASSERT_EQ(flights.size(), 1u);
    EXPECT_EQ(describe(flights[0]), "8 13 11 15 20");
    EXPECT_EQ(e.received_calls, 1);
}

TEST(tls_transport, more_than_six_waiting_messages_lose_nothing) {
    // The server side waits for the change_cipher_spec after ClientKeyExchange; a peer that sends
    // more messages first fills the assembler. The oldest goes up alone and nothing is dropped.
    endpoint e(endpoint_role::server, tls::transport_type::tls);
    e.set_version(tls::tls_1_2);
    // These three alone are a full client flight that is held until a change_cipher_spec arrives,
    // which keeps the assembler from emptying while the other messages follow.
    std::vector<bytes> sent = {message(certificate, 30), message(client_key_exchange, 20),
                               message(certificate_verify, 10)};
    // The body lengths run from 5 to 10, so the six tickets differ and a swapped or repeated one
    // is noticed.
    for (int i = 0; i < 6; ++i)
        sent.push_back(message(new_session_ticket, 5 + i));
    bytes stream;
    for (const auto& m : sent)
        stream.insert(stream.end(), m.begin(), m.end());
    // All nine messages come in one record, so the transport has to make room while it is still in
    // the middle of reading that record.
    e.feed(handshake_type, 0, stream);
    e.feed(ccs_type, 0, bytes{1});
    const auto flights = e.take_flights();
    // Flight boundaries are ignored here: this collects the handshake messages in delivery order
    // and leaves out the change_cipher_spec, which is not in `sent`.
    std::vector<bytes> got;
    for (const auto& f : flights)
        for (const auto& x : f)
            if (x.content_type == handshake_type)
                got.push_back(to_bytes(x.bytes));
    EXPECT_EQ(got, sent);
    // Having been forced out one by one, the messages no longer form the flight "11 16 15 ccs";
    // the change_cipher_spec arrives last and goes up alone.
    const std::vector<std::string> shape = {"11", "16", "15", "4", "4", "4", "4", "4", "4", "ccs"};
    EXPECT_EQ(describe(flights), shape);
    record_fuzz_seed("tls_handshake_transport_fuzz",
                     std::string(1, static_cast<char>(fuzz_selector(false, endpoint_role::server, tls::tls_1_2))),
                     fuzz_records({make_record(handshake_type, 0, stream), make_record(ccs_type, 0, bytes{1})}));
}

// The counterpart for the receiving direction: the end of the lower pipe must reach the endpoint
// through a single on_data call, without a flight.
TEST(tls_transport, passes_the_end_of_the_record_stream_up) {
    endpoint e(endpoint_role::client, tls::transport_type::tls);
    e.layer.lower_input.ended = true;
    e.layer.lower_input.on_data();
    EXPECT_TRUE(e.received.ended);
    EXPECT_EQ(e.received_calls, 1);
}

TEST(tls_transport, clear_forgets_partial_messages_and_the_pending_ccs) {
    endpoint e(endpoint_role::client, tls::transport_type::tls);
    e.set_version(tls::tls_1_2);
    const bytes hello = message(server_hello, 40);
    // Only 20 of the 44 bytes of ServerHello arrive, so the assembler is left with a started
    // message.
    e.feed(handshake_type, 0, bytes(hello.begin(), hello.begin() + 20));
    // A change_cipher_spec on its own is not released to a 1.2 client, so it is still pending when
    // clear() is called.
    e.feed(ccs_type, 0, bytes{1});
    e.transport().clear();
    EXPECT_EQ(e.tls_side().message_assembler.count, 0);
    // After clear() the content type 255 marks a slot with no message in it; the pending
    // change_cipher_spec uses the same value.
    EXPECT_EQ(e.tls_side().message_assembler.slots[0].content_type, 255);
    EXPECT_EQ(e.tls_side().pending_change_cipher_spec.content_type, 255);
    // What follows starts a new message.
    e.feed(handshake_type, 0, cat({message(server_hello, 10), message(server_hello_done, 0)}));
    const auto flights = e.take_flights();
    ASSERT_EQ(flights.size(), 1u);
    EXPECT_EQ(describe(flights[0]), "2 14");
    // 4 header bytes plus a body of 10. Had the partial message survived, these bytes would have
    // been read as the rest of its 40-byte body.
    EXPECT_EQ(flights[0][0].bytes.size(), 14);
}

// ---- the limit on message size

TEST(tls_transport, refuses_a_message_longer_than_the_limit_without_allocating_for_it) {
    const struct {
        const char* name;
        // The length written into the message header, not the number of bytes sent. u24() keeps
        // the low 24 bits, so values here must not exceed 0xFFFFFF.
        std::uint32_t announced;
    } cases[] = {{"one over the limit", transport2::max_message_length + 1}, {"largest 24-bit length", 0xFFFFFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        endpoint e(endpoint_role::client, tls::transport_type::tls);
        e.set_version(tls::tls_1_2);
        const bytes header = cat({bytes{certificate}, u24(c.announced)});
        // Only 100 body bytes follow the header, so the refusal has to come from the announced
        // length alone. The ServerHello in front is complete and within the limit.
        e.feed(handshake_type, 0, cat({message(server_hello, 40), header, pattern(100, 1)}));
        EXPECT_EQ(e.layer.failure, tls::alert::fatal(tls::alert_description::illegal_parameter));
        // The endpoint hears of the failure as the end of its input, with the alert left in
        // layer.failure for it to read.
        EXPECT_TRUE(e.received.ended);
        EXPECT_EQ(e.received_calls, 1);
        // The complete ServerHello is not delivered either: a 1.2 client holds it until the rest
        // of its flight arrives, and the failure comes first.
        EXPECT_TRUE(e.received.empty());
        for (const auto& slot : e.tls_side().message_assembler.slots)
            EXPECT_LE(slot.bytes.capacity(), 1024);
        // Nothing more is read.
        e.feed(handshake_type, 0, message(server_hello_done, 0));
        // ServerHelloDone and this change_cipher_spec are both ignored. Had the first been read,
        // it would have completed the flight "2 14" with the ServerHello already received.
        e.feed(ccs_type, 0, bytes{1});
        EXPECT_TRUE(e.received.empty());
        // A new handshake reads again.
        e.transport().clear();
        // clear() also removes the failure; while that is set the transport goes on ignoring
        // records.
        EXPECT_TRUE(e.layer.failure.is_none());
        // This flag sits on the endpoint's own pipe, so the test resets it by hand before starting
        // the new handshake.
        e.received.ended = false;
        e.feed(handshake_type, 0, cat({message(server_hello, 40), message(server_hello_done, 0)}));
        EXPECT_EQ(describe(e.take_flights()), std::vector<std::string>{"2 14"});
        // The seed is the 4-byte header alone, since the announced length is enough to reach the
        // refusal.
        record_fuzz_seed("tls_handshake_transport_fuzz",
                         std::string(1, static_cast<char>(fuzz_selector(false, endpoint_role::client, tls::tls_1_2))),
                         fuzz_records({make_record(handshake_type, 0, header)}));
    }
}

TEST(tls_transport, accepts_a_message_of_exactly_the_limit) {
    endpoint e(endpoint_role::client, tls::transport_type::tls);
    e.set_version(tls::tls_1_3);
    // The limit counts body bytes only. The whole message, with its header, is 4 bytes longer than
    // max_message_length and must still be accepted.
    const bytes big = message(certificate, transport2::max_message_length);
    const bytes stream = cat({message(encrypted_extensions, 2), big, message(certificate_verify, 72),
                              message(finished, 32)});
    // Cuts the stream into records of the largest allowed payload without regard to message
    // boundaries, as the sending transport does.
    for (std::size_t at = 0; at < stream.size(); at += transport2::max_record_payload) {
        // Without the clamp the last slice would run past the end of the stream.
        const std::size_t end = std::min(stream.size(), at + transport2::max_record_payload);
        e.feed(handshake_type, 2, bytes(stream.begin() + at, stream.begin() + end));
    }
    EXPECT_TRUE(e.layer.failure.is_none());
    const auto flights = e.take_flights();
    // A 1.3 client holds everything from EncryptedExtensions on until Finished is complete, so the
    // full-size certificate stays buffered along with the others and comes out as entry 1 of the
    // single flight.
    ASSERT_EQ(flights.size(), 1u);
    EXPECT_EQ(to_bytes(flights[0][1].bytes), big);
}

} // namespace
