// The DTLS handshake transport: fragmentation to a budget, reassembly of fragments in any order, the
// bounds on what a peer can make it hold, retransmission on a timer and on the peer's retransmission,
// and DTLS 1.3 acknowledgements. Time is the virtual clock of the test dispatcher.
#include "fuzz_seed_support.h"
#include "tls_handshake_transport_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace {

using namespace tls_handshake_transport_support;
using tls::endpoint_role;

// Version 0.0 goes into the fuzz seeds of tests that never call set_version on their endpoint, so
// the seed describes the same state the test ran in.
constexpr tls::protocol_version unset{0, 0};

// One handshake fragment with its 12-byte header decoded: type in 1 byte, message length in 3,
// message sequence in 2, offset in 3 and fragment length in 3, all big-endian.
struct parsed_fragment {
    std::uint8_t type;
    // The length of the whole message, repeated in the header of every fragment of it. The
    // fragment's own length is not kept apart; it is body.size().
    std::uint32_t length;
    std::uint16_t sequence;
    std::uint32_t offset;
    bytes body;
};

// Splits the payload of one record into its fragments. It steps from header to header by 12 plus
// the fragment length, so a record that holds the end of one message and the start of the next
// gives two entries.
std::vector<parsed_fragment> fragments_in(const tls::record& r) {
    const bytes b = to_bytes(r.fragment);
    std::vector<parsed_fragment> out;
    std::size_t at = 0;
    // Fewer than 12 bytes cannot hold a header, so such a tail ends the loop and is caught by the
    // comparison of at with the size below it. A fragment with an empty body still advances by 12,
    // which keeps the loop finite.
    while (at + 12 <= b.size()) {
        parsed_fragment f;
        f.type = b[at];
        f.length = std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
        f.sequence = static_cast<std::uint16_t>(b[at + 4] << 8 | b[at + 5]);
        f.offset = std::uint32_t{b[at + 6]} << 16 | std::uint32_t{b[at + 7]} << 8 | b[at + 8];
        // The fragment length counts body bytes alone. For a 3000-byte certificate cut at 1098
        // bytes, length reads 3000 here while n reads 1098.
        const std::uint32_t n = std::uint32_t{b[at + 9]} << 16 | std::uint32_t{b[at + 10]} << 8 | b[at + 11];
        EXPECT_LE(at + 12 + n, b.size());
        f.body.assign(b.begin() + static_cast<long>(at + 12), b.begin() + static_cast<long>(at + 12 + n));
        at += 12 + n;
        out.push_back(std::move(f));
    }
    // The fragments have to fill the record exactly; padding or a cut header at its end would
    // leave at short of the size.
    EXPECT_EQ(at, b.size());
    return out;
}

// Packs the selector for a role and version into a string of one byte, the form in which
// record_fuzz_seed takes what goes with the records.
std::string seed_prefix(endpoint_role role, tls::protocol_version version) {
    return std::string(1, static_cast<char>(fuzz_selector(true, role, version)));
}

// The address of the message source serves as the timer's identity: the dispatcher's delays_of is
// asked for the delays posted under it, so the two timers of an endpoint can be checked apart from
// each other.
const void* retransmission_timer(endpoint& e) {
    return &e.dtls_side().retransmission_source;
}
const void* ack_timer(endpoint& e) {
    return &e.dtls_side().ack_source;
}

// ---- fragmentation

TEST(dtls_transport, cuts_a_flight_to_the_fragment_budget) {
    // The sizes follow when room means the budget less the bytes already in the record, with the
    // new 12-byte header on top. At budget 100, a 70-byte body uses 82 and leaves 18, below 24, so
    // the record closes. A 64-byte body uses 76 and leaves 24, so 24 body bytes follow and the
    // record reaches 76 + 12 + 24 = 112; the other 26 make a record of 38.
    const struct {
        const char* name;
        // Counts bytes without the header of the last fragment, so a full record is 12 bytes
        // longer than the budget: 1212 for 1200.
        std::uint32_t budget;
        std::vector<std::pair<std::uint8_t, std::size_t>> messages; // type, body length
        // For the capped case the sizes are two records of 12 + 16372 bytes and one with the
        // remaining 7256, which makes 7268.
        std::vector<std::size_t> record_sizes;                      // empty: only the invariants
    } cases[] = {
        // 12 + 90, then 1098 bytes of the certificate fill the first record to 1212; 1200 more; the
        // rest (702) and ServerHelloDone's empty fragment.
        {"ServerHello flight at 1200", 1200, {{server_hello, 90}, {certificate, 3000}, {server_hello_done, 0}},
         {1212, 1212, 726}},
        {"a record with less than 24 bytes of room is closed", 100, {{server_hello, 70}, {certificate, 50}},
         {82, 62}},
        {"24 bytes of room still take a fragment", 100, {{server_hello, 64}, {certificate, 50}}, {112, 38}},
        {"small budget: at least 12 body bytes", 16, {{certificate, 100}}, {}},
        {"zero budget", 0, {{certificate, 40}, {server_hello_done, 0}}, {}},
        {"large budget is capped below the record limit", 100000, {{certificate, 40000}}, {16384, 16384, 7268}},
        {"exact fit", 112, {{server_hello, 100}, {finished, 12}}, {112, 24}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        endpoint e(endpoint_role::server, tls::transport_type::dtls);
        e.transport().max_fragment_size = c.budget;
        hs::flight f;
        std::vector<bytes> sent;
        for (std::size_t i = 0; i < c.messages.size(); ++i) {
            sent.push_back(message(c.messages[i].first, c.messages[i].second));
            // Message sequences start at 3 instead of 0, so a transport that numbered messages by
            // their place in the flight would fail the rebuild below. The same offset of 3 is
            // added again when the bodies are looked up.
            f.push(entry(sent.back(), 0, static_cast<std::uint16_t>(i + 3)));
        }
        e.send(f);
        const auto records = e.take_sent();
        if (!c.record_sizes.empty()) {
            std::vector<std::size_t> sizes;
            for (const auto& r : records)
                sizes.push_back(static_cast<std::size_t>(r.fragment.size()));
            EXPECT_EQ(sizes, c.record_sizes);
        }
        // The largest body a record may carry: the budget, or the record limit less one header if
        // that is smaller. Adding 12 again gives the largest record payload.
        const std::size_t limit = std::min<std::size_t>(c.budget, transport2::max_record_payload - 12);
        // Message bodies put together from the fragments, keyed by message sequence. The map spans
        // the records, since a message may start in one and end in another.
        std::map<std::uint16_t, bytes> rebuilt;
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].content_type, handshake_type);
            // A budget below 12 cannot be kept, because a fragment that does not finish its
            // message carries at least 12 body bytes. With budget 0 the bound would be 12 bytes,
            // which leaves no room for any body.
            if (c.budget >= 12) {
                EXPECT_LE(static_cast<std::size_t>(records[i].fragment.size()), limit + 12);
            }
            const auto fragments = fragments_in(records[i]);
            for (std::size_t k = 0; k < fragments.size(); ++k) {
                const auto& fr = fragments[k];
                // Also true for an empty message, where 0 + 0 equals length 0. The closing
                // fragment may be shorter than 12 bytes: 100 bytes in pieces of 16 leave 4 for the
                // last one.
                const bool last_of_message = fr.offset + fr.body.size() == fr.length;
                if (!last_of_message) {
                    EXPECT_GE(fr.body.size(), 12u);
                }
                // Indexing creates the entry even when the body is empty, so ServerHelloDone is
                // counted in the size comparison after the loop.
                bytes& m = rebuilt[fr.sequence];
                EXPECT_EQ(m.size(), fr.offset); // in order, no gaps, no overlaps
                m.insert(m.end(), fr.body.begin(), fr.body.end());
            }
        }
        // Fatal, because the comparison that follows indexes by the sequences that were sent and
        // would create the missing ones.
        ASSERT_EQ(rebuilt.size(), sent.size());
        // A message as sent starts with 4 bytes of type and length, which the fragment headers
        // carry in their own fields. Those 4 bytes are taken from the sent message and put before
        // the rebuilt body to compare the two.
        for (std::size_t i = 0; i < sent.size(); ++i)
            EXPECT_EQ(cat({bytes(sent[i].begin(), sent[i].begin() + 4), rebuilt[static_cast<std::uint16_t>(i + 3)]}),
                      sent[i]);
    }
}

TEST(dtls_transport, a_client_hello_flight_keeps_a_1200_byte_budget) {
    endpoint e(endpoint_role::client, tls::transport_type::dtls);
    // By this budget the 1000-byte body would be cut into five pieces. The ClientHello goes out
    // whole all the same, in one record of 12 + 1000 bytes.
    e.transport().max_fragment_size = 200;
    e.send(make_flight({entry(message(client_hello, 1000))}));
    auto records = e.take_sent();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fragment.size(), 1012);
    // The budget holds again for the next flight.
    e.send(make_flight({entry(message(certificate, 1000), 0, 1), entry(message(client_key_exchange, 66), 0, 2)}));
    records = e.take_sent();
    // The certificate fills five records with 200 body bytes each and leaves no room in the fifth,
    // so the key exchange needs a sixth.
    ASSERT_GT(records.size(), 5u);
    for (const auto& r : records)
        EXPECT_LE(r.fragment.size(), 212);
}

// Two things force a new record here though the budget has room left: a change of content type
// between handshake and change_cipher_spec, and a change of epoch before the Finished.
TEST(dtls_transport, change_cipher_spec_and_epochs_get_records_of_their_own) {
    endpoint e(endpoint_role::client, tls::transport_type::dtls);
    const bytes kx = message(client_key_exchange, 66);
    const bytes fin = message(finished, 12);
    // The change_cipher_spec is a bare byte 1 without a handshake header. It takes no message
    // sequence, so the Finished follows the key exchange with 3 after 2.
    e.send(make_flight({entry(kx, 0, 2), entry(bytes{1}, 0, 0, ccs_type), entry(fin, 1, 3)}));
    const auto records = e.take_sent();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].epoch, 0);
    EXPECT_EQ(to_bytes(records[0].fragment), whole_fragment(kx, 2));
    EXPECT_EQ(records[1].content_type, ccs_type);
    EXPECT_EQ(to_bytes(records[1].fragment), bytes{1});
    EXPECT_EQ(records[2].epoch, 1);
    EXPECT_EQ(to_bytes(records[2].fragment), whole_fragment(fin, 3));
    // Unlike TLS, the end of the endpoint's output is not passed down.
    e.layer.upper_input.ended = true;
    // Setting ended does not by itself run the layer, so the callback is called by hand to let it
    // look at the pipe.
    e.layer.upper_input.on_data();
    EXPECT_FALSE(e.sent.ended);
}

// ---- reassembly

TEST(dtls_transport, reassembles_fragments_in_any_order) {
    // Offsets and lengths in the plans count body bytes, from 0 to 1000. The 4-byte message header
    // is not part of that range, yet the delivered message has to contain it again.
    const bytes m = message(certificate, 1000);
    using plan = std::vector<std::pair<std::uint32_t, std::uint32_t>>; // offset, length per fragment
    const struct {
        const char* name;
        plan fragments;
    } cases[] = {
        {"in order", {{0, 400}, {400, 400}, {800, 200}}},
        {"reverse", {{900, 100}, {800, 100}, {700, 100}, {600, 100}, {500, 100}, {400, 100}, {300, 100}, {200, 100},
                     {100, 100}, {0, 100}}},
        {"overlaps", {{0, 300}, {200, 400}, {550, 450}}},
        {"duplicates and overlaps", {{500, 500}, {500, 500}, {0, 10}, {5, 400}, {0, 1000}}},
        {"empty fragments", {{0, 0}, {1000, 0}, {0, 1000}}},
        {"byte holes filled last", {{0, 499}, {500, 500}, {499, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        endpoint e(endpoint_role::server, tls::transport_type::dtls);
        for (std::size_t i = 0; i < c.fragments.size(); ++i) {
            // Checked before each fragment goes in, so every plan must complete the message with
            // its last entry. In the plan with duplicates, the first four fragments cover 0 to 405
            // and 500 to 1000; the last one closes the gap of 95 bytes between them.
            ASSERT_TRUE(e.received.empty()) << "delivered before fragment " << i;
            e.feed(handshake_type, 0, fragment(m, 0, c.fragments[i].first, c.fragments[i].second));
        }
        const auto flights = e.take_flights();
        ASSERT_EQ(flights.size(), 1u);
        ASSERT_EQ(flights[0].size(), 1);
        EXPECT_EQ(to_bytes(flights[0][0].bytes), m);
        EXPECT_EQ(flights[0][0].message_sequence, 0);
        // The seed carries the same fragments in one record, while the test fed them one record at
        // a time.
        bytes all;
        for (const auto& f : c.fragments) {
            const bytes one = fragment(m, 0, f.first, f.second);
            all.insert(all.end(), one.begin(), one.end());
        }
        record_fuzz_seed("tls_handshake_transport_fuzz", seed_prefix(endpoint_role::server, unset),
                         fuzz_records({make_record(handshake_type, 0, all)}));
    }
}

TEST(dtls_transport, a_message_is_delivered_only_when_its_last_gap_is_filled) {
    endpoint e(endpoint_role::server, tls::transport_type::dtls);
    const bytes m = message(client_hello, 300);
    // Two fragments of one message share a record and leave bytes 100 to 199 open. The next feed
    // brings 99 of them, so byte 199 alone holds the message back until the last one.
    e.feed(handshake_type, 0, cat({fragment(m, 0, 0, 100), fragment(m, 0, 200, 100)}));
    EXPECT_TRUE(e.received.empty());
    e.feed(handshake_type, 0, fragment(m, 0, 100, 99));
    EXPECT_TRUE(e.received.empty());
    e.feed(handshake_type, 0, fragment(m, 0, 199, 1));
    const auto flights = e.take_flights();
    ASSERT_EQ(flights.size(), 1u);
    EXPECT_EQ(to_bytes(flights[0][0].bytes), m);
    // Counts the signals to the layer above: the incomplete states must not wake it with an empty
    // pipe.
    EXPECT_EQ(e.received_calls, 1);
}

// Each case feeds bytes 0 to 49, then the bad input, and looks at two things: whether the rest of
// the same record is still read, and whether the first half survived. Delivery of exactly m proves
// that nothing from the bad fragment got into the message.
TEST(dtls_transport, refuses_bad_fragments_and_keeps_what_came_before) {
    const bytes m = message(client_hello, 100);
    bytes wrong_type = fragment(m, 0, 50, 50);
    wrong_type[0] = certificate;
    bytes wrong_length = fragment(m, 0, 50, 50);
    // Byte 3 is the low byte of the 24-bit length, so the header now claims 101 bytes where the
    // first fragment said 100.
    wrong_length[3] = 101;
    bytes changed = fragment(m, 0, 40, 60);
    changed[12 + 5] ^= 0xFF; // body byte 45, which the first fragment already brought
    const bytes good_rest = fragment(m, 0, 50, 50);
    // Builds a fragment header field by field so that the fields can contradict each other. The
    // number of body bytes that really follow is a separate argument: the case beyond the record
    // announces 50 and brings 20.
    auto with_header = [&](std::uint32_t length, std::uint16_t sequence, std::uint32_t offset,
                           std::uint32_t fragment_length, std::size_t body) {
        return cat({bytes{client_hello}, u24(length), bytes{static_cast<unsigned char>(sequence >> 8),
                                                           static_cast<unsigned char>(sequence)},
                    u24(offset), u24(fragment_length), pattern(body, 3)});
    };
    // A skipped fragment lets the rest of its record be read; a broken header ends the record (the
    // last two can only be the end of their record).
    enum { skipped, ends_record, last_in_record };
    const struct {
        const char* name;
        bytes bad;
        int kind;
    } cases[] = {
        {"type differs from the first fragment", wrong_type, skipped},
        {"length differs from the first fragment", wrong_length, skipped},
        {"bytes differ from those already held", changed, skipped},
        {"length above 65536", with_header(65537, 0, 0, 10, 10), ends_record},
        {"offset beyond length", with_header(100, 0, 101, 0, 0), ends_record},
        {"fragment beyond length", with_header(100, 0, 60, 41, 41), ends_record},
        {"sequence past the window", with_header(100, 6, 0, 100, 100), ends_record},
        {"fragment beyond the record", with_header(100, 0, 50, 50, 20), last_in_record},
        {"truncated header", bytes{client_hello, 0, 0, 100, 0, 0, 0, 0, 0}, last_in_record},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool rest_of_record_read = c.kind == skipped;
        endpoint e(endpoint_role::server, tls::transport_type::dtls);
        e.feed(handshake_type, 0, fragment(m, 0, 0, 50));
        // A good fragment cannot follow the last two kinds. Its bytes would be read as the missing
        // part of the bad one: 20 body bytes of an announced 50 would take 30 more from what comes
        // next.
        e.feed(handshake_type, 0, c.kind == last_in_record ? c.bad : cat({c.bad, good_rest}));
        const auto flights = e.take_flights();
        if (rest_of_record_read) {
            ASSERT_EQ(flights.size(), 1u);
            EXPECT_EQ(to_bytes(flights[0][0].bytes), m);
        } else {
            // The good half stood behind the broken header in the same record and was not read, so
            // the message is still incomplete.
            EXPECT_TRUE(flights.empty());
            // The first fragment is still held: the rest completes the message.
            e.feed(handshake_type, 0, good_rest);
            ASSERT_EQ(e.received.size(), 1);
            EXPECT_EQ(to_bytes(e.received.pop()[0].bytes), m);
        }
        // The seed appends the good half in every case, also after the two inputs that the test
        // feeds alone, so there the bytes run together.
        record_fuzz_seed("tls_handshake_transport_fuzz", seed_prefix(endpoint_role::server, unset),
                         fuzz_records({make_record(handshake_type, 0, fragment(m, 0, 0, 50)),
                                       make_record(handshake_type, 0, cat({c.bad, good_rest}))}));
    }
}

// The upper edge of the accepted length; one byte more is refused by the test of bad fragments.
TEST(dtls_transport, accepts_a_message_of_65536_bytes) {
    endpoint e(endpoint_role::server, tls::transport_type::dtls);
    const bytes m = message(certificate, 65536);
    // Steps of 16000 keep each fragment within a record. The offsets are 0, 16000, 32000, 48000
    // and 64000, and the last fragment is 1536 bytes long.
    for (std::uint32_t at = 0; at < 65536; at += 16000)
        e.feed(handshake_type, 0, fragment(m, 0, at, std::min<std::uint32_t>(16000, 65536 - at)));
    const auto flights = e.take_flights();
    ASSERT_EQ(flights.size(), 1u);
    EXPECT_EQ(to_bytes(flights[0][0].bytes), m);
}

// The window covers six sequences, 0 to 5. Each message brings 10 of its 20 bytes, so none
// completes, the window cannot move on, and the seventh message finds no slot.
TEST(dtls_transport, holds_at_most_six_messages_and_answers_only_the_previous_flight) {
    endpoint e(endpoint_role::client, tls::transport_type::dtls);
    e.set_version(tls::tls_1_2);
    e.send(make_flight({entry(message(client_hello, 60))}));
    e.take_sent();
    // Seven messages, none complete a flight: sequence 6 is beyond the window.
    for (std::uint16_t s = 0; s < 7; ++s)
        e.feed(handshake_type, 0, fragment(message(s == 0 ? server_hello : certificate_request, 20), s, 0, 10));
    // Content type 255 marks a slot that holds nothing, so each slot must have taken a message.
    for (const auto& slot : e.dtls_side().current_window.slots)
        EXPECT_NE(slot.content_type, 255);
    // The end is exclusive. It stays at 6, which shows that the message with sequence 6 did not
    // push the window forward and throw out an older one.
    EXPECT_EQ(e.dtls_side().current_window.end_sequence, 6u);
    EXPECT_TRUE(e.received.empty());
}

// ---- flights from the windows

TEST(dtls_transport, hands_up_the_1_2_flights_and_a_full_retransmission_answers_at_once) {
    endpoint e(endpoint_role::client, tls::transport_type::dtls);
    e.set_version(tls::tls_1_2);
    const bytes hello = message(server_hello, 70), chain = message(certificate, 900),
                done = message(server_hello_done, 0);
    const auto server_flight = cat({whole_fragment(hello, 0), whole_fragment(chain, 1), whole_fragment(done, 2)});
    e.send(make_flight({entry(message(client_hello, 60))}));
    e.take_sent();
    // The first interval of the timer, armed by the sending itself.
    EXPECT_EQ(e.dispatcher->delays_of(retransmission_timer(e)), std::vector<std::int64_t>{500});

    e.feed(handshake_type, 0, server_flight);
    auto flights = e.take_flights();
    // The flight is described by the types of its messages: ServerHello, Certificate,
    // ServerHelloDone. It is handed up as one piece once the last of them is complete.
    ASSERT_EQ(describe(flights), std::vector<std::string>{"2 11 14"});
    EXPECT_EQ(flights[0][1].message_sequence, 1);
    // The answer stops our retransmissions.
    EXPECT_TRUE(e.dispatcher->delays_of(retransmission_timer(e)).empty());
    EXPECT_TRUE(e.dtls_side().sent_records.empty());
    // The windows are half-open ranges of sequences. The delivered flight 0 to 2 becomes the
    // previous window, kept to recognise a retransmission, and the current window starts at 3 for
    // new messages.
    EXPECT_EQ(e.dtls_side().previous_window.first_sequence, 0u);
    EXPECT_EQ(e.dtls_side().previous_window.end_sequence, 3u);
    EXPECT_EQ(e.dtls_side().current_window.first_sequence, 3u);

    const bytes kx = message(client_key_exchange, 66), fin = message(finished, 12);
    e.send(make_flight({entry(kx, 0, 1), entry(bytes{1}, 0, 0, ccs_type), entry(fin, 1, 2)}));
    const auto our_flight = e.take_sent();
    // Lets part of the 500 ms interval pass without a tick, so the resending below can come from
    // the peer's copy alone and not from the timer.
    e.dispatcher->advance(100);

    // Part of the server's flight again: nothing.
    e.feed(handshake_type, 0, cat({whole_fragment(hello, 0), whole_fragment(chain, 1)}));
    EXPECT_TRUE(e.sent.empty());
    // The rest of it: our flight goes out at once, and the timer restarts with the next interval.
    e.feed(handshake_type, 0, whole_fragment(done, 2));
    auto again = e.take_sent();
    ASSERT_EQ(again.size(), our_flight.size());
    for (std::size_t i = 0; i < again.size(); ++i)
        EXPECT_EQ(to_bytes(again[i].fragment), to_bytes(our_flight[i].fragment));
    // The peer's retransmission counts as a step of the timer too: the interval goes from 500 to
    // 1000 as if the timer had fired.
    EXPECT_EQ(e.dispatcher->delays_of(retransmission_timer(e)), std::vector<std::int64_t>{1000});
    EXPECT_TRUE(e.received.empty());
    // A third copy is collected afresh and answered again.
    e.feed(handshake_type, 0, server_flight);
    // The previous window has to forget its first copy when it answers. If it stayed complete,
    // this copy would bring it nothing new to react to.
    EXPECT_EQ(e.take_sent().size(), our_flight.size());

    // The server's last flight ends the exchange.
    e.feed(ccs_type, 1, bytes{1});
    e.feed(handshake_type, 1, whole_fragment(message(finished, 12), 3));
    EXPECT_EQ(describe(e.take_flights()), std::vector<std::string>{"ccs 20"});
    // After the closing flight of the peer nothing is left to wait for, so the client's own last
    // flight is no longer repeated.
    EXPECT_TRUE(e.dispatcher->delays_of(retransmission_timer(e)).empty());
    record_fuzz_seed("tls_handshake_transport_fuzz", seed_prefix(endpoint_role::client, tls::tls_1_2),
                     fuzz_records({make_record(handshake_type, 0, server_flight),
                                   make_record(handshake_type, 0, server_flight), make_record(ccs_type, 1, bytes{1}),
                                   make_record(handshake_type, 1, whole_fragment(message(finished, 12), 3))}));
}

TEST(dtls_transport, a_retransmitted_flight_with_its_change_cipher_spec_is_answered) {
    // Abbreviated handshake: the server's flight holds ServerHello, change_cipher_spec and Finished.
    endpoint e(endpoint_role::client, tls::transport_type::dtls);
    e.set_version(tls::tls_1_2);
    const bytes hello = message(server_hello, 70), fin = message(finished, 12);
    e.send(make_flight({entry(message(client_hello, 60))}));
    e.feed(handshake_type, 0, whole_fragment(hello, 0));
    // The Finished comes in epoch 1 before the change_cipher_spec that belongs in front of it. It
    // is held, not dropped: the late change_cipher_spec alone completes the flight below.
    e.feed(handshake_type, 1, whole_fragment(fin, 1));
    EXPECT_TRUE(e.received.empty()); // the change_cipher_spec is missing
    e.feed(ccs_type, 0, bytes{1});
    EXPECT_EQ(describe(e.take_flights()), std::vector<std::string>{"2 ccs 20"});
    // The previous window expects a change_cipher_spec again, because a copy of this flight counts
    // as whole only with it. The current window has no such wait left after the flight was
    // delivered.
    EXPECT_TRUE(e.dtls_side().previous_window.change_cipher_spec_expected);
    EXPECT_FALSE(e.dtls_side().current_window.change_cipher_spec_expected);

    e.send(make_flight({entry(bytes{1}, 0, 0, ccs_type), entry(message(finished, 12), 1, 1)}));
    e.take_sent();
    // Without its change_cipher_spec the copy is partial.
    e.feed(handshake_type, 0, whole_fragment(hello, 0));
    e.feed(handshake_type, 1, whole_fragment(fin, 1));
    EXPECT_TRUE(e.sent.empty());
    e.feed(ccs_type, 0, bytes{1});
    // The answer is the client's latest flight, change_cipher_spec and Finished, in a record each.
    // The copy itself is not handed up a second time.
    EXPECT_EQ(e.take_sent().size(), 2u);
    EXPECT_TRUE(e.received.empty());
}

TEST(dtls_transport, server_gets_the_client_finished_as_a_flight_of_its_own) {
    endpoint e(endpoint_role::server, tls::transport_type::dtls);
    e.set_version(tls::tls_1_2);
    e.feed(handshake_type, 0, whole_fragment(message(client_hello, 80), 0));
    EXPECT_EQ(describe(e.take_flights()), std::vector<std::string>{"1"});
    e.send(make_flight({entry(message(server_hello, 70), 0, 0), entry(message(server_hello_done, 0), 0, 1)}));
    e.take_sent();
    const auto client_flight = std::vector<tls::record>{
        make_record(handshake_type, 0, whole_fragment(message(client_key_exchange, 66), 1)),
        make_record(ccs_type, 0, bytes{1}), make_record(handshake_type, 1, whole_fragment(message(finished, 12), 2))};
    for (const auto& r : client_flight)
        e.feed(r);
    // The change_cipher_spec closes a flight on the server side, so the key exchange is handed up
    // before the Finished arrives. The Finished then makes a second flight.
    EXPECT_EQ(describe(e.take_flights()), (std::vector<std::string>{"16 ccs", "20"}));
    e.send(make_flight({entry(bytes{1}, 0, 0, ccs_type), entry(message(finished, 12), 1, 2)}));
    e.take_sent();
    // The client did not get our last flight and sends its own again: the Finished alone is the
    // previous flight now, and it is enough to answer.
    for (const auto& r : client_flight)
        e.feed(r);
    EXPECT_EQ(e.take_sent().size(), 2u);
    EXPECT_TRUE(e.received.empty());
}

// HelloRequest is delivered like a flight, but it must not replace the server's real flight in the
// previous window. Otherwise a retransmission of that flight would go unrecognised and unanswered.
TEST(dtls_transport, a_hello_request_leaves_the_previous_flight_in_place) {
    endpoint e(endpoint_role::client, tls::transport_type::dtls);
    e.set_version(tls::tls_1_2);
    const auto server_flight =
        cat({whole_fragment(message(server_hello, 70), 0), whole_fragment(message(server_hello_done, 0), 1)});
    e.feed(handshake_type, 0, server_flight);
    e.take_flights();
    e.send(make_flight({entry(message(client_key_exchange, 66), 0, 1)}));
    e.take_sent();
    e.feed(handshake_type, 0, whole_fragment(message(hello_request, 0), 2));
    EXPECT_EQ(describe(e.take_flights()), std::vector<std::string>{"0"});
    // Still the range 0 to 1 of the earlier server flight, although sequence 2 has been delivered
    // in the meantime.
    EXPECT_EQ(e.dtls_side().previous_window.end_sequence, 2u);
    e.send(make_flight({entry(message(client_key_exchange, 66), 0, 2)}));
    e.take_sent();
    e.feed(handshake_type, 0, server_flight);
    // The old server flight arrives again and draws the flight the client sent last, which is one
    // record.
    EXPECT_EQ(e.take_sent().size(), 1u);
}

// ---- the retransmission timer

TEST(dtls_transport, retransmits_with_doubling_intervals_up_to_the_limit) {
    endpoint e(endpoint_role::client, tls::transport_type::dtls);
    e.send(make_flight({entry(message(client_hello, 60))}));
    const auto first = e.take_sent();
    ASSERT_EQ(first.size(), 1u);
    // The interval doubles from 500 and stops at 2000. The two repeats at the end show that it
    // stays there.
    const std::int64_t intervals[] = {500, 1000, 2000, 2000, 2000};
    for (std::int64_t interval : intervals) {
        SCOPED_TRACE(interval);
        EXPECT_EQ(e.dispatcher->delays_of(retransmission_timer(e)), std::vector<std::int64_t>{interval});
        // One millisecond short of the interval nothing may go out; the next step brings exactly
        // one copy with the same bytes.
        e.dispatcher->advance(interval - 1);
        EXPECT_TRUE(e.sent.empty());
        e.dispatcher->advance(1);
        const auto again = e.take_sent();
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(to_bytes(again[0].fragment), to_bytes(first[0].fragment));
    }
}

TEST(dtls_transport, a_busy_record_pipe_skips_the_tick_but_keeps_the_timer) {
    endpoint e(endpoint_role::client, tls::transport_type::dtls);
    e.send(make_flight({entry(message(client_hello, 60))}));
    ASSERT_EQ(e.sent.size(), 1);
    const int calls = e.sent_calls;
    // Nothing took the first copy out of the pipe, so another would just pile up behind it. The
    // tick adds no record and gives no signal below, yet it counts for the intervals: the next one
    // is 1000.
    e.dispatcher->advance(500); // the first copy is still queued below
    EXPECT_EQ(e.sent.size(), 1);
    EXPECT_EQ(e.sent_calls, calls);
    EXPECT_EQ(e.dispatcher->delays_of(retransmission_timer(e)), std::vector<std::int64_t>{1000});
    e.take_sent();
    e.dispatcher->advance(1000);
    // With the pipe emptied, the following tick sends again.
    EXPECT_EQ(e.sent.size(), 1);
}

TEST(dtls_transport, a_new_flight_replaces_the_old_one_and_restarts_the_intervals) {
    endpoint e(endpoint_role::client, tls::transport_type::dtls);
    e.send(make_flight({entry(message(client_hello, 60))}));
    e.dispatcher->advance(500);
    // After these two ticks the interval has grown to 2000, which makes the return to 500 for the
    // new flight visible.
    e.dispatcher->advance(1000);
    e.take_sent();
    const bytes second = message(client_hello, 90);
    // This flight waits in the pipe ahead of the next one. One record comes out for the two, and
    // the retransmission below shows that it belongs to the later flight.
    e.layer.upper_input.push(make_flight({entry(message(client_hello, 70))}));
    e.send(make_flight({entry(second, 0, 1)}));
    EXPECT_EQ(e.take_sent().size(), 1u);
    EXPECT_EQ(e.dispatcher->delays_of(retransmission_timer(e)), std::vector<std::int64_t>{500});
    e.dispatcher->advance(500);
    const auto again = e.take_sent();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(to_bytes(again[0].fragment), whole_fragment(second, 1));
}

TEST(dtls_transport, application_data_and_restart_stop_the_retransmissions) {
    // Case 0 reports application data, 1 restarts the transport and 2 clears it. All three drop
    // the sent flight; the last two also reset the windows, the interval and the acknowledgements.
    for (int how = 0; how < 3; ++how) {
        SCOPED_TRACE(how);
        endpoint e(endpoint_role::client, tls::transport_type::dtls);
        e.set_version(tls::tls_1_3);
        e.send(make_flight({entry(message(finished, 32), 2, 1)}));
        // Part of a message the peer sends: its record number waits for the ACK.
        e.feed(handshake_type, 3, fragment(message(key_update, 1), 1, 0, 0), 7);
        e.take_sent();
        if (how == 0)
            e.transport().application_data_received();
        else if (how == 1)
            e.transport().restart();
        else
            e.transport().clear();
        EXPECT_TRUE(e.dtls_side().sent_records.empty());
        // Longer than the 250 ms wait for an ACK and any retransmission interval, so whatever was
        // still armed has fired by now.
        e.dispatcher->advance(10000);
        EXPECT_EQ(e.dispatcher->pending(), 0u);
        const auto sent = e.take_sent();
        if (how == 0) {
            // Only the acknowledgement goes out.
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].content_type, ack_type);
        } else {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(e.dtls_side().current_window.first_sequence, 0u);
            EXPECT_EQ(e.dtls_side().current_window.end_sequence, 6u);
            EXPECT_TRUE(e.dtls_side().current_window.change_cipher_spec_expected);
            // Slot 1 held the fragment of the key_update, which has sequence 1, so finding it
            // empty shows that the reset reached the stored messages too.
            EXPECT_EQ(e.dtls_side().current_window.slots[1].content_type, 255);
            EXPECT_EQ(e.dtls_side().previous_window.end_sequence, 0u);
            EXPECT_EQ(e.dtls_side().timeout, 500u);
            EXPECT_TRUE(e.dtls_side().pending_acks.empty());
        }
    }
}

// ---- DTLS 1.3 record numbers and acknowledgements

struct numbered_endpoint : endpoint {
    // A DTLS 1.3 client whose record numbers are set by the test. The callback captures this, so
    // the object has to stay at the address where it was built.
    numbered_endpoint() : endpoint(endpoint_role::client, tls::transport_type::dtls) {
        set_version(tls::tls_1_3);
        // Answers with the next number of the epoch but does not advance it; the transport counts
        // on from the answer for the records of one sending. An epoch the test has not set starts
        // at 0.
        layer.next_record_sequence = krel::callback<std::uint64_t(std::int32_t)>([this](std::int32_t epoch) {
            asked.push_back(epoch);
            return next[epoch];
        });
    }
    // What the record layer would number next, per epoch; the test moves it as records go out.
    std::map<std::int32_t, std::uint64_t> next;
    // Epochs in the order they were asked for, one entry per call, so the test can see how often
    // the transport asks.
    std::vector<std::int32_t> asked;
};

// Builds the body of an ACK: a two-byte length in bytes, then 16 bytes for each pair of epoch and
// sequence. Three numbers give a length of 48, written as 0 and 48.
bytes ack_of(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> numbers) {
    bytes out{static_cast<unsigned char>(numbers.size() * 16 >> 8), static_cast<unsigned char>(numbers.size() * 16)};
    for (const auto& n : numbers) {
        krel::string s;
        hs::write(hs::record_number{n.first, n.second}, s);
        const bytes b = to_bytes(s);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

TEST(dtls_transport, numbers_each_sending_and_drops_what_the_peer_acknowledges) {
    numbered_endpoint e;
    e.transport().max_fragment_size = 300;
    e.next[2] = 10;
    e.send(make_flight({entry(message(certificate, 800), 2, 1), entry(message(certificate_verify, 72), 2, 2),
                        entry(message(finished, 32), 2, 3)}));
    auto records = e.take_sent();
    // The certificate takes bodies of 300, 300 and 200. The third record then holds 212 bytes, and
    // with 88 left CertificateVerify fits with its 84. That leaves 4, too little to go on, so the
    // Finished gets a fourth record.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(e.asked, std::vector<std::int32_t>{2}); // once per epoch and sending
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i].record_number, 10 + i);

    // A retransmission takes new numbers.
    e.next[2] = 14;
    e.dispatcher->advance(500);
    records = e.take_sent();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].record_number, 14u);
    // The timeout is the interval for the next arming, one step ahead of the running timer: 1000
    // is already posted, and 2000 would follow it.
    EXPECT_EQ(e.dtls_side().timeout, 2000u);

    // The peer acknowledges the first record under its old number and the third under its new one,
    // plus numbers that name nothing we sent.
    const bytes ack = ack_of({{2, 10}, {2, 16}, {3, 11}, {2, 99}});
    e.feed(ack_type, 2, ack);
    // Each record is known by every number it was sent under: 10 names the first from the first
    // sending, 16 the third from the second. The second and fourth records remain; epoch 3 and
    // number 99 match nothing.
    ASSERT_EQ(e.dtls_side().sent_records.size(), 2u);
    EXPECT_EQ(e.dtls_side().timeout, 500u); // the next interval restarts
    e.next[2] = 18;
    // The timer already running keeps its 1000 ms. The interval reset by the ACK shows at the
    // arming after this tick.
    e.dispatcher->advance(1000);
    records = e.take_sent();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].record_number, 18u);
    EXPECT_EQ(to_bytes(records[0].fragment), to_bytes(e.dtls_side().sent_records[0].entry.fragment));
    EXPECT_EQ(e.dispatcher->delays_of(retransmission_timer(e)), std::vector<std::int64_t>{500});

    // Everything acknowledged: no more retransmissions.
    e.feed(ack_type, 2, ack_of({{2, 15}, {2, 19}}));
    EXPECT_TRUE(e.dtls_side().sent_records.empty());
    EXPECT_TRUE(e.dispatcher->delays_of(retransmission_timer(e)).empty());
    record_fuzz_seed("tls_handshake_transport_fuzz", seed_prefix(endpoint_role::client, tls::tls_1_3),
                     fuzz_records({make_record(ack_type, 2, ack)}));
}

TEST(dtls_transport, ignores_malformed_acks) {
    // A valid ACK of 18 bytes, a length of 16 and one number. It names the very record that is
    // sent below, so reading any part of a malformed variant would drop that record and show.
    const bytes one = ack_of({{2, 10}});
    const struct {
        const char* name;
        bytes ack;
    } cases[] = {
        {"empty", bytes{}},
        {"one byte", bytes{0}},
        {"length not a multiple of 16", cat({bytes{0, 15}, bytes(one.begin() + 2, one.end() - 1)})},
        {"trailing byte", cat({one, bytes{0}})},
        {"length beyond the record", cat({bytes{0, 32}, bytes(one.begin() + 2, one.end())})},
        {"length short of the record", cat({bytes{0, 0}, bytes(one.begin() + 2, one.end())})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        numbered_endpoint e;
        e.next[2] = 10;
        e.send(make_flight({entry(message(finished, 32), 2, 1)}));
        e.feed(ack_type, 2, c.ack);
        // A malformed ACK is ignored as a whole, so the record stays queued for retransmission.
        EXPECT_EQ(e.dtls_side().sent_records.size(), 1u);
        record_fuzz_seed("tls_handshake_transport_fuzz", seed_prefix(endpoint_role::client, tls::tls_1_3),
                         fuzz_records({make_record(ack_type, 2, c.ack)}));
    }
}

TEST(dtls_transport, acknowledges_received_records_in_one_ack_after_the_last) {
    numbered_endpoint e;
    const bytes chain = message(certificate, 600);
    // Handshake records of a flight that is not complete yet, 100 ms apart.
    e.feed(handshake_type, 2, whole_fragment(message(encrypted_extensions, 6), 1), 5);
    e.dispatcher->advance(100);
    e.feed(handshake_type, 2, fragment(chain, 2, 0, 300), 6);
    e.dispatcher->advance(100);
    e.feed(handshake_type, 3, fragment(chain, 2, 300, 300), 2);
    // 200 ms after the first record the wait is a full 250 again: each record that is to be
    // acknowledged restarts it, and the numbers gather for one ACK.
    EXPECT_EQ(e.dispatcher->delays_of(ack_timer(e)), std::vector<std::int64_t>{250});
    e.dispatcher->advance(249);
    EXPECT_TRUE(e.sent.empty());
    e.dispatcher->advance(1);
    const auto sent = e.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].content_type, ack_type);
    // The ACK goes out in epoch 3, that of the last record received, although two of the numbers
    // it carries belong to epoch 2.
    EXPECT_EQ(sent[0].epoch, 3);
    EXPECT_EQ(to_bytes(sent[0].fragment), ack_of({{2, 5}, {2, 6}, {3, 2}}));
    EXPECT_TRUE(e.dtls_side().pending_acks.empty());
    // Records that bring nothing new for a window are not acknowledged.
    e.feed(handshake_type, 2, whole_fragment(message(certificate, 10), 9), 7);
    EXPECT_TRUE(e.dispatcher->delays_of(ack_timer(e)).empty());
}

TEST(dtls_transport, keeps_a_bounded_number_of_record_numbers_for_the_ack) {
    numbered_endpoint e;
    const bytes chain = message(certificate, 600);
    // The same ten bytes come in a hundred times under new record numbers. Each copy still asks to
    // be acknowledged, so without a bound the list would grow with what the peer sends.
    for (std::uint64_t n = 0; n < 100; ++n)
        e.feed(handshake_type, 2, fragment(chain, 0, 0, 10), n);
    EXPECT_EQ(e.dtls_side().pending_acks.size(), static_cast<std::size_t>(transport2::max_pending_acks));
    e.dispatcher->advance(250);
    const auto sent = e.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    const bytes b = to_bytes(sent[0].fragment);
    // The ACK is the two-byte length and 16 bytes for each number that was kept.
    ASSERT_EQ(b.size(), 2u + 16u * transport2::max_pending_acks);
    // The newest numbers are kept.
    EXPECT_EQ(b.back(), 99);
}

TEST(dtls_transport, dtls_1_2_neither_sends_nor_reads_acks) {
    endpoint e(endpoint_role::client, tls::transport_type::dtls);
    e.set_version(tls::tls_1_2);
    // Any question for a record number fails the test, which shows that the 1.2 path does not ask
    // at all.
    e.layer.next_record_sequence = krel::callback<std::uint64_t(std::int32_t)>([](std::int32_t) -> std::uint64_t {
        ADD_FAILURE() << "DTLS 1.2 records are not numbered here";
        return 0;
    });
    e.send(make_flight({entry(message(client_key_exchange, 40), 0, 1)}));
    e.feed(handshake_type, 0, fragment(message(certificate, 600), 1, 0, 100), 3);
    // An ACK in valid form for record 0 of epoch 0. The flight must stay queued, because under 1.2
    // the peer's next flight is what answers it.
    e.feed(ack_type, 0, ack_of({{0, 0}}));
    EXPECT_EQ(e.dtls_side().sent_records.size(), 1u);
    EXPECT_TRUE(e.dtls_side().pending_acks.empty());
    EXPECT_TRUE(e.dispatcher->delays_of(ack_timer(e)).empty());
}

TEST(dtls_transport, a_delivered_flight_is_acknowledged_and_the_retransmission_of_it_acknowledged_again) {
    numbered_endpoint e;
    // numbered_endpoint builds a client. The role is changed before anything arrives, since it
    // decides that a lone Finished makes a whole flight.
    e.transport().role = endpoint_role::server;
    const bytes client_fin = message(finished, 32);
    e.feed(handshake_type, 2, whole_fragment(client_fin, 0), 4);
    EXPECT_EQ(describe(e.take_flights()), std::vector<std::string>{"20"});
    e.dispatcher->advance(250);
    auto sent = e.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(to_bytes(sent[0].fragment), ack_of({{2, 4}}));
    // The ACK was lost; the client sends its Finished again, and gets a new ACK.
    e.feed(handshake_type, 2, whole_fragment(client_fin, 0), 5);
    EXPECT_TRUE(e.received.empty());
    e.dispatcher->advance(250);
    sent = e.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(to_bytes(sent[0].fragment), ack_of({{2, 5}}));
}

// ---- two transports over a lossy network

// Two endpoints whose records reach each other after 20 ms unless the network drops them; the
// network numbers each sender's records per epoch as its record layer would. Each side answers the
// flights it expects with the next flight of a scripted handshake.
struct handshake_over_network {
    // Wires the two endpoints to each other. The callbacks hold this and plain pointers to the
    // endpoints, so the object cannot be moved once it is built. The predicate gets the running
    // index of a record and returns true to lose it.
    handshake_over_network(tls::protocol_version version, std::function<bool(int)> drop_record)
        : dispatcher(krel::make_shared<virtual_time_dispatcher>()),
          client(endpoint_role::client, tls::transport_type::dtls, dispatcher),
          server(endpoint_role::server, tls::transport_type::dtls, dispatcher), drop(std::move(drop_record)),
          carrier(dispatcher) {
        for (endpoint* e : {&client, &server}) {
            endpoint* peer = e == &client ? &server : &client;
            // Each sender has a counter map of its own. The callback below reads it and the
            // network advances it, so the numbers the transport works out match those the records
            // get; otherwise an ACK would name records its sender does not know.
            auto* numbers = &next_numbers[e == &client ? 0 : 1];
            e->set_version(version);
            e->transport().max_fragment_size = 400;
            e->layer.next_record_sequence = krel::callback<std::uint64_t(std::int32_t)>(
                [numbers](std::int32_t epoch) { return (*numbers)[epoch]; });
            e->sent.on_data = krel::callback<void()>([this, e, peer, numbers] {
                while (!e->sent.empty()) {
                    tls::record r = e->sent.pop();
                    // The number is used up even when the record is then dropped, so a
                    // retransmission cannot share a number with the record that was lost.
                    r.record_number = (*numbers)[r.epoch]++;
                    // The index runs over both directions and includes lost records, so a loss
                    // pattern depends on the order in which the two sides send.
                    if (drop(records++))
                        continue;
                    auto shared = std::make_shared<tls::record>(std::move(r));
                    // Delivery is posted, so the peer's reaction does not run inside the sender's
                    // own send. The record is moved out when the message runs, which therefore
                    // works once.
                    carrier.post_delayed(krel::make_message([peer, shared] { peer->feed(std::move(*shared)); }),
                                         std::int32_t{20});
                }
            });
            e->received.on_data = krel::callback<void()>([this, e] { react(*e); });
        }
    }

    // Plays the script for both sides: the description of an arriving flight picks the next one to
    // send, and each flight is logged before it is answered. A ServerHello alone, as in 1.3,
    // matches no step and is just logged. A retransmitted flight handed up twice would appear
    // twice in the log.
    void react(endpoint& e) {
        const bool modern = e.transport().version >= tls::tls_1_3;
        for (const auto& f : e.take_flights()) {
            const std::string shape = describe(f);
            log.push_back((&e == &client ? "client got " : "server got ") + shape);
            if (&e == &server && shape == "1")
                server.send(modern ? make_flight({entry(message(server_hello, 90), 0, 0),
                                                  entry(message(encrypted_extensions, 10), 2, 1),
                                                  entry(message(certificate, 1500), 2, 2),
                                                  entry(message(certificate_verify, 72), 2, 3),
                                                  entry(message(finished, 32), 2, 4)})
                                   : make_flight({entry(message(server_hello, 90), 0, 0),
                                                  entry(message(certificate, 1500), 0, 1),
                                                  entry(message(server_hello_done, 0), 0, 2)}));
            else if (&e == &client && (shape == "2 11 14" || shape == "8 11 15 20"))
                client.send(modern ? make_flight({entry(message(finished, 32), 2, 1)})
                                   : make_flight({entry(message(client_key_exchange, 66), 0, 1),
                                                  entry(bytes{1}, 0, 0, ccs_type), entry(message(finished, 12), 1, 2)}));
            else if (&e == &server && shape == "20" && !modern)
                server.send(make_flight({entry(bytes{1}, 0, 0, ccs_type), entry(message(finished, 12), 1, 3)}));
            else if (&e == &server && shape == "20")
                server_done = true;
            else if (&e == &client && shape == "ccs 20")
                client_done = true;
        }
    }

    // Declared first because members are built in the order of declaration, and both endpoints and
    // the carrier are given this dispatcher.
    krel::shared_ptr<virtual_time_dispatcher> dispatcher;
    std::map<std::int32_t, std::uint64_t> next_numbers[2];
    endpoint client, server;
    std::function<bool(int)> drop;
    krel::message::source carrier;
    // Counts the records of both sides together, the lost ones included.
    int records = 0;
    bool client_done = false, server_done = false;
    std::vector<std::string> log;
};

TEST(dtls_transport, handshakes_complete_over_a_lossy_network) {
    const struct {
        const char* name;
        // The patterns depend on the index alone, so each run loses the same records. The random
        // third multiplies with unsigned wrap-around: index 0 gives 0 and index 1 gives 40503,
        // both divisible by 3, so the ClientHello is lost twice; index 2 gives 15470, which leaves
        // 2, and passes.
        std::function<bool(int)> drop;
    } losses[] = {
        {"no loss", [](int) { return false; }},
        {"first flight lost", [](int n) { return n == 0; }},
        {"a third lost at random", [](int n) { return (static_cast<unsigned>(n) * 2654435761u >> 16) % 3 == 0; }},
        {"a burst lost", [](int n) { return n >= 2 && n < 9; }},
        {"every other record lost for a while", [](int n) { return n % 2 == 0 && n < 40; }},
    };
    const std::vector<std::string> legacy_log = {"server got 1", "client got 2 11 14", "server got 16 ccs",
                                                 "server got 20", "client got ccs 20"};
    // ServerHello travels in epoch 0 and the rest of the server's flight in epoch 2. The client
    // gets the two as separate flights and answers the second.
    const std::vector<std::string> modern_log = {"server got 1", "client got 2", "client got 8 11 15 20",
                                                 "server got 20"};
    for (const tls::protocol_version version : {tls::tls_1_2, tls::tls_1_3}) {
        for (const auto& loss : losses) {
            SCOPED_TRACE(std::string(loss.name) + (version == tls::tls_1_3 ? ", DTLS 1.3" : ", DTLS 1.2"));
            handshake_over_network net(version, loss.drop);
            net.client.send(make_flight({entry(message(client_hello, 200))}));
            net.dispatcher->advance(15000); // the endpoints' handshake time-out
            // Each flight reached its endpoint once, whatever was lost and sent again.
            if (version == tls::tls_1_3) {
                EXPECT_EQ(net.log, modern_log);
                // The server acknowledges the client's last flight, also when it arrives again after
                // a lost ACK; once an ACK gets through, nothing is resent any more.
                net.dispatcher->advance(20000);
                // The client's Finished is removed by the server's ACK, and the server's own
                // flight by the client's messages. A record still listed here would go on being
                // resent.
                EXPECT_TRUE(net.client.dtls_side().sent_records.empty());
                EXPECT_TRUE(net.server.dtls_side().sent_records.empty());
            } else {
                // If the server's closing flight is lost, the client's timer repeats its own
                // flight, and the server answers the copy without handing it up, so the log stays
                // the same under every loss pattern.
                EXPECT_EQ(net.log, legacy_log);
                EXPECT_TRUE(net.client_done);
            }
        }
    }
}

} // namespace
