// The record layer between pipes: records round-tripped through client and server layers over TLS
// streams (fed whole, byte by byte and in odd chunks) and DTLS datagrams (several records each), under
// every kind of protection; the RFC 8448 1-RTT trace through a client and a server layer byte for byte;
// epoch changes, held DTLS records and deferred re-reads; every malformed record refused with its
// alert over TLS and dropped without a word over DTLS; record size limits, application data only under
// application keys, and the DTLS replay window.

#include "krel_protocol_tls_record3.h"

#include "fuzz_seed_support.h"
#include "krel_protocol_tls_handshake_messages.h"
#include "tls13_trace_support.h"
#include "tls_record_layer_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace krel_test;
namespace tls = krel::protocol::tls;
namespace record3 = krel::protocol::tls::record3;
using namespace tls_record_layer_support;

// The records that move a TLS reader into the protected epoch, then the payload records, from one
// side; DTLS readers follow the epoch of each record.
void send_into_protected_epoch(endpoint& from, endpoint& to, bool from_server, std::int32_t epoch) {
    // The epoch numbers stand for what the peer must see first. Epoch 1 is reached by one
    // change_cipher_spec written in epoch 0. Epoch 3 needs the reader moved twice: to epoch 2 by a
    // ServerHello (message type 2), then to epoch 3 by a Finished (type 20). Any other epoch value
    // sends nothing. The records stay in the sender's pipe until one of the deliver functions
    // takes them, so they travel in front of the payloads.
    if (epoch == 1) {
        from.send(0, ccs, bytes{1});
    } else if (epoch == 3) {
        // A server as sender writes the ServerHello itself, and the client's reading moves when it
        // arrives. With a client as sender, the reading side is the server, whose read epoch goes
        // from 0 to 2 when it writes its own ServerHello. Without that step it would still be
        // reading epoch 0 when the client's epoch 2 record came.
        if (from_server) {
            from.send(0, handshake, message(2, pattern(40, 1)));
        } else {
            // The server reads handshake keys once it has written its ServerHello.
            to.send(0, handshake, message(2, pattern(40, 1)));
            // The ServerHello was written just for its effect on the server's own read epoch. It
            // is taken out and discarded; the client does not receive it.
            to.take_sent();
        }
        // Types 8 and 20, EncryptedExtensions and Finished, share one record, so this adds one
        // entry to the reader's output and not two. The Finished at its end is what moves reading
        // from epoch 2 to epoch 3. The round-trip test counts on this when it works out how many
        // records precede the payloads.
        from.send(2, handshake, cat({message(8, bytes{0, 0}), message(20, pattern(32, 7))}));
    }
}

// How the wire bytes are cut before they reach the reader. Over TLS the size is a number of bytes.
// Over DTLS the round-trip test turns it into records per datagram: 0 becomes 100, which is more
// than it sends and so means everything in one datagram, 1 stays 1, and both 7 and 1000 become 3.
struct chunking {
    const char* name;
    std::size_t size; // 0: everything at once
};
// Sizes 7 and 1000 ignore record boundaries. After a clear TLS change_cipher_spec of 5 + 1 = 6
// bytes, the first chunk of 7 holds that record and one byte of the next header, so the reader has
// to keep a partial header between feeds.
const chunking chunkings[] = {{"whole", 0}, {"byte_by_byte", 1}, {"odd_7", 7}, {"odd_1000", 1000}};

// Joins everything the sender wrote into one byte string before cutting it, so a chunk may end
// inside a header or span two records. Each feed also runs the re-reads the layer has posted, so
// the reader has done its work on one chunk before the next one arrives. The last chunk is
// shortened to what is left.
void deliver_stream(endpoint& from, endpoint& to, std::size_t chunk) {
    bytes all;
    for (const auto& c : from.take_sent())
        all.insert(all.end(), c.begin(), c.end());
    if (chunk == 0) {
        to.feed(all);
        return;
    }
    for (std::size_t at = 0; at < all.size(); at += chunk)
        to.feed(bytes(all.begin() + static_cast<long>(at),
                      all.begin() + static_cast<long>(std::min(all.size(), at + chunk))));
}

// Packs the records sent so far into datagrams of up to per_datagram records each.
void deliver_datagrams(endpoint& from, endpoint& to, std::size_t per_datagram) {
    // Relies on the layer writing each DTLS record as its own entry in the sent pipe; the entries
    // are then joined without being cut, as a record must not span datagrams. per_datagram must be
    // above zero or the loop would not advance. The last datagram takes whatever remains: 6
    // records at 3 each make two, and 7 make three.
    const auto records = from.take_sent();
    for (std::size_t at = 0; at < records.size(); at += per_datagram) {
        bytes datagram;
        for (std::size_t i = at; i < std::min(records.size(), at + per_datagram); ++i)
            datagram.insert(datagram.end(), records[i].begin(), records[i].end());
        to.feed(datagram);
    }
}

// Fragment sizes at the edges: empty, one byte, and 16384 = 2^14, the longest plaintext a record
// may carry. The large one also makes the records after it start far into the stream. The result
// is the same on every call, so callers may use it both to send and to compare.
std::vector<bytes> payloads() {
    return {bytes{}, pattern(1, 3), pattern(100, 5), pattern(16384, 9), pattern(777, 11)};
}

// Every fragment arrives unchanged, with its type and epoch, in order, in both directions.
TEST(TlsRecordLayer, RoundTripsInBothDirectionsForEveryProtection) {
    // Two transports, six protections, four chunkings and two directions give 96 runs. Each builds
    // a new pair, because sequence numbers, read epochs and cipher state carry over from record to
    // record within a connection.
    for (const auto transport : {tls::transport_type::tls, tls::transport_type::dtls}) {
        for (const auto& p : protections) {
            for (const auto& c : chunkings) {
                for (const bool from_server : {false, true}) {
                    SCOPED_TRACE(std::string(transport == tls::transport_type::tls ? "TLS " : "DTLS ") +
                                 p.name + " " + c.name +
                                 (from_server ? " server->client" : " client->server"));
                    connected_pair pair(transport, p.kind);
                    endpoint& from = from_server ? pair.server : pair.client;
                    endpoint& to = from_server ? pair.client : pair.server;
                    send_into_protected_epoch(from, to, from_server, pair.protected_epoch);
                    for (const auto& payload : payloads())
                        from.send(pair.protected_epoch, app_data, payload);
                    // The number of records the reader delivers ahead of the payloads. In epoch 1
                    // it is the change_cipher_spec. In epoch 3 it is two from a server
                    // (ServerHello, then the flight) and one from a client (the flight). It has to
                    // be computed before delivery, since received.size() is meant to add just what
                    // was already waiting. A change in send_into_protected_epoch must be matched
                    // here.
                    const std::size_t lead =
                        to.received.size() + (pair.protected_epoch == 1   ? 1
                                              : pair.protected_epoch == 3 ? (from_server ? 2 : 1)
                                                                          : 0);
                    // A copy, because the deliver functions empty the pipe and the fuzz seed below
                    // still needs the records.
                    const auto wire = from.sent.entries;
                    if (transport == tls::transport_type::tls)
                        deliver_stream(from, to, c.size);
                    else
                        deliver_datagrams(from, to, c.size == 0 ? 100 : c.size == 1 ? 1 : 3);
                    // Writes one seed for each transport and protection. The first byte is
                    // protection * 2, plus 1 for DTLS: AES_128_GCM_TLS12 is value 3 and gives 6
                    // over TLS and 7 over DTLS. These bytes run from 0 to 11, clear of the
                    // malformed-record seeds, which start at 16. Records of 2000 bytes or more are
                    // left out, which drops the 16384-byte payload.
                    if (c.size == 7 && from_server) {
                        bytes seed{static_cast<unsigned char>(
                            static_cast<int>(p.kind) * 2 + (transport == tls::transport_type::dtls ? 1 : 0))};
                        for (const auto& w : wire)
                            if (w.size() < 2000)
                                seed = cat({seed, to_bytes(w)});
                        record_fuzz_seed("tls_record_layer_fuzz", seed);
                    }
                    ASSERT_EQ(to.layer.state, record3::state::open) << to.layer.errors.size();
                    const auto got = to.take_received();
                    ASSERT_EQ(got.size(), lead + payloads().size());
                    // Compares from index lead onward, so the handshake and change_cipher_spec
                    // records in front are counted but their contents are not checked.
                    for (std::size_t i = 0; i < payloads().size(); ++i) {
                        const auto& r = got[lead + i];
                        EXPECT_EQ(r.epoch, pair.protected_epoch);
                        EXPECT_EQ(r.content_type, app_data);
                        EXPECT_EQ(to_hex(to_bytes(r.fragment)), to_hex(payloads()[i]));
                    }
                    // The payloads themselves must leave the read epoch where the opening records
                    // put it.
                    EXPECT_EQ(to.layer.read_table.edge_epoch, pair.protected_epoch);
                }
            }
        }
    }
}

// ---- RFC 8448

struct trace_record {
    // Compared with "server" by the test; any other value is taken as the client.
    std::string actor;
    std::uint8_t type = 0;
    // The plaintext given to the writing layer, and expected back from the reading one.
    bytes payload;
    // The complete record including its header, as it must appear on the network side.
    bytes wire;
};

// What the trace supplies for both ends. One set of parameters serves client and server, since it
// holds the traffic secrets of both directions and each layer picks by its role.
struct trace_secrets {
    tls::security_parameters parameters;
    std::vector<trace_record> records;
};

// Walks the trace once and collects two things: traffic secrets, matched by label, and the records
// sent, in file order. That order matters, because trace_epoch and the test below identify records
// by index.
trace_secrets read_simple_trace() {
    trace_secrets out;
    const auto steps = read_trace(shared_vectors() / "tls13-traces" / "03-simple-1rtt-handshake.txt");
    auto& p = out.parameters;
    p.bulk_cipher = tls::bulk_cipher_algorithm::aes_128_gcm;
    p.mac = tls::mac_algorithm::null;
    p.hkdf = tls::hkdf_algorithm::sha256;
    // The trace has no early data; the early slot only has to hold some secret.
    fill_secret(p[tls::secret_selector::client_early_traffic], pattern(32, 0x55));
    for (const auto& s : steps) {
        // The quoted label picks the slot for the expanded secret. A derivation whose label is not
        // among the four, such as one for another stage of the key schedule, matches no slot and
        // changes nothing.
        if (s.starts_with("derive secret") && s.has("expanded")) {
            const std::string label = s.quoted();
            const struct {
                const char* label;
                tls::secret_selector slot;
            } slots[] = {{"tls13 c hs traffic", tls::secret_selector::client_handshake_traffic},
                         {"tls13 s hs traffic", tls::secret_selector::server_handshake_traffic},
                         {"tls13 c ap traffic", tls::secret_selector::client_application_traffic},
                         {"tls13 s ap traffic", tls::secret_selector::server_application_traffic}};
            for (const auto& slot : slots)
                if (label == slot.label)
                    fill_secret(p[slot.slot], s["expanded"]);
        }
        // Steps lacking either the payload or the complete record are passed over, since the test
        // needs both forms of a record.
        if (s.starts_with("send") && s.has("complete record") && s.has("payload")) {
            trace_record r;
            r.actor = s.actor;
            // The content type is read from the wording of the step: "handshake" is looked for
            // first, then "alert", and everything else counts as application data.
            r.type = s.action.find("handshake") != std::string::npos ? handshake
                     : s.action.find("alert") != std::string::npos   ? alert_type
                                                                     : app_data;
            r.payload = s["payload"];
            r.wire = s["complete record"];
            out.records.push_back(r);
        }
    }
    return out;
}

// The epoch each record of the 1-RTT trace is written in: ClientHello and ServerHello in the clear,
// then the server's flight and the client's Finished under handshake keys, the rest under application
// keys.
std::int32_t trace_epoch(std::size_t index) {
    // Indices 0 and 1 give epoch 0, indices 2 and 3 give epoch 2, and 4 to 8 give epoch 3. Epoch 1
    // is for early data, which the trace does not have, so it is not returned.
    return index < 2 ? 0 : index < 4 ? 2 : 3;
}

TEST(TlsRecordLayer, Rfc8448RecordsThroughClientAndServerLayers) {
    const trace_secrets trace = read_simple_trace();
    // Index 1 is treated as the ServerHello below, and trace_epoch maps fixed positions, so a
    // trace with another number of records must stop here.
    ASSERT_EQ(trace.records.size(), 9u);
    endpoint client(tls::endpoint_role::client, tls::transport_type::tls);
    endpoint server(tls::endpoint_role::server, tls::transport_type::tls);
    client.layer.start(tls::tls_1_0, tls::tls_1_3);
    server.layer.start(tls::tls_1_0, tls::tls_1_3);

    // Each side writes its records, compared with the trace byte for byte; the peer reads them back.
    bool client_keys = false, server_keys = false;
    for (std::size_t i = 0; i < trace.records.size(); ++i) {
        const auto& r = trace.records[i];
        SCOPED_TRACE("record " + std::to_string(i) + " from " + r.actor);
        const bool by_server = r.actor == "server";
        endpoint& from = by_server ? server : client;
        endpoint& to = by_server ? client : server;
        // Runs before the server's first record is written. Its keys for epochs 1 to 3 must be in
        // place by then, because writing the ServerHello moves the server's reading to epoch 2,
        // where the client's Finished will arrive. The ServerHello itself still goes out in epoch
        // 0.
        if (by_server && !server_keys) {
            server.layer.set_record_version(tls::tls_1_3);
            for (int epoch = 1; epoch <= 3; ++epoch)
                server.layer.install_keys(trace.parameters);
            server_keys = true;
        }
        from.send(trace_epoch(i), r.type, r.payload);
        auto sent = from.take_sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(to_hex(sent[0]), to_hex(r.wire));
        // The client learns the version from the ServerHello and installs its keys afterwards: the
        // server's encrypted flight must wait for them without being lost.
        if (by_server && i == 1) {
            // The flight is taken from the trace and fed in the same chunk as the ServerHello, so
            // the client meets an encrypted record while it has no keys. It must deliver the
            // ServerHello, fix the version at TLS 1.3 and keep the rest unread.
            const auto flight = trace.records[2].wire;
            to.feed(cat({sent[0], flight}));
            EXPECT_EQ(client.layer.record_version, tls::tls_1_3);
            EXPECT_TRUE(client.layer.version_fixed);
            ASSERT_EQ(client.received.size(), 1);
            for (int epoch = 1; epoch <= 3; ++epoch)
                client.layer.install_keys(trace.parameters);
            client_keys = true;
            EXPECT_EQ(client.received.size(), 1) << "re-read only when the message is delivered";
            // Installing keys posts a re-read to the dispatcher and does not read by itself, so
            // the count is still 1 just before this call and becomes 2 after it.
            client.run_posted();
            ASSERT_EQ(client.received.size(), 2);
            client.take_received();
            // The server now writes record 2 itself, so that its output is compared with the trace
            // like the others. It is not fed to the client, which already read those bytes, and
            // the extra ++i steps past index 2 for the same reason.
            server.send(2, trace.records[2].type, trace.records[2].payload);
            EXPECT_EQ(to_hex(server.take_sent().at(0)), to_hex(flight));
            ++i;
            continue;
        }
        to.feed(sent[0]);
        ASSERT_EQ(to.layer.state, record3::state::open) << to.first_error();
        auto got = to.take_received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].content_type, r.type);
        EXPECT_EQ(got[0].epoch, trace_epoch(i));
        EXPECT_EQ(to_hex(to_bytes(got[0].fragment)), to_hex(r.payload));
    }
    // Shows that the ServerHello branch was taken; without it the delayed key installation would
    // have gone untested.
    EXPECT_TRUE(client_keys);
    EXPECT_EQ(client.layer.read_table.edge_epoch, 3);
    EXPECT_EQ(server.layer.read_table.edge_epoch, 3);
    EXPECT_EQ(client.layer.read_table.count, 1) << "TLS keeps only the current epoch";
    // Writing in epoch 3 has dropped the server's earlier write states, so the oldest one kept is
    // the current one.
    EXPECT_EQ(server.layer.write_table.base_epoch, 3);
}

// ---- malformed records

struct bad_record_case {
    const char* name;
    reader_kind reader;
    bytes (*input)(endpoint& peer); // the peer is set up as the reader's counterpart
    // The alert description expected over TLS: 10 unexpected_message, 20 bad_record_mac, 22
    // record_overflow, 50 decode_error, 70 protocol_version.
    std::uint8_t alert;
    // False limits the case to TLS. The inputs built with plain_tls_record need this, as they
    // carry a 5-byte TLS header without the epoch and sequence number of DTLS.
    bool dtls_too;
};

// The peer's protected record of the given type, sealed and taken off its network side.
bytes sealed(endpoint& peer, std::uint8_t type, const bytes& fragment, std::int32_t epoch) {
    // Writes through the peer's real layer, so the record has valid keys and the next sequence
    // number of its epoch; two calls in a row give two different records. Everything waiting in
    // the sent pipe is taken out and just the last entry is returned, so earlier output not yet
    // collected is lost. The result is empty if the peer wrote nothing.
    peer.send(epoch, type, fragment);
    auto out = peer.take_sent();
    return out.empty() ? bytes{} : out.back();
}
// 13 bytes is the DTLS header with epoch and sequence number, as used up to DTLS 1.2 and for clear
// records. Protected DTLS 1.3 records have another header form, so callers use this for TLS or for
// DTLS 1.2 readers; a new DTLS 1.3 case that edits the header needs its own offsets.
std::int32_t header_length(const endpoint& peer) {
    return peer.layer.transport == tls::transport_type::dtls ? 13 : 5;
}
// Puts a length into the header's length field.
void set_length(bytes& record, std::int32_t header, std::size_t length) {
    // The length is the last two bytes of either header, high byte first. 18433 is 0x4801, so 0x48
    // and 0x01 go to offsets 3 and 4 for TLS and to 11 and 12 for DTLS.
    record[static_cast<std::size_t>(header) - 2] = static_cast<unsigned char>(length >> 8);
    record[static_cast<std::size_t>(header) - 1] = static_cast<unsigned char>(length);
}
// 18433 is 2^14 + 2048 + 1, one past the TLS 1.2 limit; the body is padded with zeros to match.
// Application data in the clear would by itself give alert 10, so the expected 22 also shows that
// the length is judged before the type.
bytes too_long(endpoint& peer) {
    const std::int32_t h = header_length(peer);
    bytes r = sealed(peer, app_data, bytes{1}, 0);
    r.resize(static_cast<std::size_t>(h) + 18433, 0);
    set_length(r, h, 18433);
    return r;
}
// The padding ruins the sealed content, and opening it would give alert 20. Expecting 22 therefore
// shows that the header's length is refused before any decryption.
bytes protected_too_long(endpoint& peer) {
    bytes r = sealed(peer, app_data, pattern(16, 1), peer.layer.write_table.edge_epoch);
    const std::int32_t h = header_length(peer);
    r.resize(static_cast<std::size_t>(h) + 18433, 0);
    set_length(r, h, 18433);
    return r;
}
// Builds a ServerHello with the 4-byte TLS handshake header; DTLS callers have to replace that
// header. The selected version is used just when supported_versions is true. The layout matters to
// callers that patch it: 4 header bytes, 2 of legacy version, then the random from offset 6.
bytes server_hello_bytes(tls::transport_type transport, tls::protocol_version legacy, bool supported_versions,
                         tls::protocol_version selected) {
    tls::handshake::server_hello hello;
    hello.transport = transport;
    hello.legacy_version = legacy;
    hello.cipher_suite = tls::cipher_suite{0x13, 0x01};
    // Gives a random of 1 to 32, which differs from the fixed value that marks a
    // HelloRetryRequest.
    for (int i = 0; i < 32; ++i)
        hello.random[i] = static_cast<std::uint8_t>(i + 1);
    if (supported_versions) {
        // 43 is the extension number of supported_versions, listed as received next to the version
        // itself.
        hello.extensions.supported_versions.versions.push_back(selected);
        hello.extensions.received_order.push_back(43);
    }
    krel::string body;
    tls::handshake::write(hello, body);
    return message(2, to_bytes(body));
}
bytes version_above_max(endpoint& peer) {
    bytes r = sealed(peer, handshake, message(1, pattern(10, 1)), 0);
    // Bytes 1 and 2 hold the version. They can be rewritten after sealing because an epoch 0
    // record has no tag covering its header.
    r[1] = 3;
    r[2] = 4; // TLS 1.3 in a record header, above the reader's TLS 1.2
    return r;
}
// The peer writes minor version 3, so changing that byte alone makes the header differ from the
// reader's fixed version. As with too_long, clear application data would otherwise give alert 10,
// so 70 shows that the version is checked first. Over DTLS the same byte is the low half of the
// version, and the mismatch arises there too.
bytes version_not_fixed_one(endpoint& peer) {
    bytes r = sealed(peer, app_data, pattern(10, 1), 0);
    r[2] = 1; // TLS 1.0
    return r;
}
bytes bad_mac(endpoint& peer) {
    bytes r = sealed(peer, app_data, pattern(40, 3), peer.layer.write_table.edge_epoch);
    // The last byte belongs to the authentication tag in both AES-GCM reader states that use this,
    // so the ciphertext stays intact and only the tag is wrong.
    r.back() ^= 0x01;
    return r;
}
bytes bad_ciphertext(endpoint& peer) {
    bytes r = sealed(peer, app_data, pattern(40, 3), peer.layer.write_table.edge_epoch);
    // A TLS 1.2 AES-GCM fragment starts with an 8-byte explicit nonce, so offset 10 after the
    // header is the third byte of ciphertext. The tag is left as it was and no longer matches.
    r[static_cast<std::size_t>(header_length(peer)) + 10] ^= 0x80;
    return r;
}
// The smallest possible fragment here is 8 bytes of nonce plus 16 of tag, 24 in all. Seven bytes
// cannot be split into its parts, and header and body agree on the length, so the record is
// complete but malformed.
bytes short_ciphertext(endpoint& peer) {
    bytes r = sealed(peer, app_data, pattern(40, 3), peer.layer.write_table.edge_epoch);
    const std::int32_t h = header_length(peer);
    r.resize(static_cast<std::size_t>(h) + 7);
    set_length(r, h, 7);
    return r;
}
// A TLS 1.3 reader ignores a clear change_cipher_spec whose body is the single byte 1. This one
// has the right length and the wrong value; ccs_long has the right first byte and the wrong
// length.
bytes ccs_two(endpoint&) {
    return plain_tls_record(ccs, tls::tls_1_2, bytes{2});
}
bytes ccs_long(endpoint&) {
    return plain_tls_record(ccs, tls::tls_1_2, bytes{1, 1});
}
// The same body that is ignored in the clear must be refused when it arrives sealed under the
// traffic keys.
bytes protected_ccs(endpoint& peer) {
    return sealed(peer, ccs, bytes{1}, peer.layer.write_table.edge_epoch);
}
bytes no_content_type(endpoint& peer) {
    // Only padding inside: the sealed inner plaintext of an empty fragment of type 0.
    return sealed(peer, 0, bytes{}, peer.layer.write_table.edge_epoch);
}
// A ServerHello needs at least 2 bytes of version and 32 of random. The body of 20 ends inside the
// random, so parsing fails although the message length itself is consistent.
bytes unparsable_server_hello(endpoint& peer) {
    return sealed(peer, handshake, message(2, pattern(20, 1)), 0);
}
// TLS 1.2 lies within this reader's range and is accepted when the extension is absent, as the
// version-learning test shows. What is refused here is choosing it through supported_versions.
bytes server_hello_selects_1_2(endpoint& peer) {
    return sealed(peer, handshake,
                  server_hello_bytes(tls::transport_type::tls, tls::tls_1_2, true, tls::tls_1_2), 0);
}
bytes server_hello_tls_1_1_legacy(endpoint& peer) {
    // No supported_versions: the record header's version counts, TLS 1.1 is below the range.
    bytes r = sealed(peer, handshake, server_hello_bytes(tls::transport_type::tls, {3, 2}, false, {}), 0);
    // The peer's range starts at TLS 1.2, so it does not write a 1.1 header; the minor version is
    // patched after sealing to agree with the message.
    r[2] = 2;
    return r;
}
// Each row pairs a reader state with a builder that expects the matching peer: those that seal in
// write_table.edge_epoch need a peer already in its protected epoch to produce a protected record.
// Rows do not depend on each other, since each gets a new reader_setup.
const bad_record_case bad_records[] = {
    {"longer than header + 2^14 + 2048", reader_kind::fixed_1_2, too_long, 22, true},
    {"protected, longer than the limit", reader_kind::gcm_1_2, protected_too_long, 22, true},
    {"header version above the maximum", reader_kind::open_max_1_2, version_above_max, 70, false},
    {"header version other than the fixed one", reader_kind::fixed_1_2, version_not_fixed_one, 70, true},
    {"AEAD tag altered", reader_kind::gcm_1_2, bad_mac, 20, true},
    {"ciphertext altered", reader_kind::gcm_1_2, bad_ciphertext, 20, true},
    // A length that cannot hold nonce and tag is malformed, known without any key.
    {"ciphertext shorter than nonce and tag", reader_kind::gcm_1_2, short_ciphertext, 50, true},
    {"TLS 1.3 tag altered", reader_kind::tls_1_3, bad_mac, 20, true},
    {"TLS 1.3 change_cipher_spec of 0x02", reader_kind::tls_1_3, ccs_two, 10, false},
    {"TLS 1.3 change_cipher_spec of two bytes", reader_kind::tls_1_3, ccs_long, 10, false},
    {"TLS 1.3 protected change_cipher_spec", reader_kind::tls_1_3, protected_ccs, 10, false},
    {"TLS 1.3 inner plaintext without type", reader_kind::tls_1_3, no_content_type, 10, true},
    {"ServerHello that does not parse", reader_kind::open_max_1_3, unparsable_server_hello, 50, false},
    {"ServerHello selecting TLS 1.2 in supported_versions", reader_kind::open_max_1_3,
     server_hello_selects_1_2, 70, false},
    {"ServerHello of TLS 1.1 below the range", reader_kind::open_max_1_3, server_hello_tls_1_1_legacy, 70,
     false},
};

TEST(TlsRecordLayer, MalformedRecordsGiveTheirAlertOverTlsAndAreDroppedOverDtls) {
    for (const auto& c : bad_records) {
        for (const auto transport : {tls::transport_type::tls, tls::transport_type::dtls}) {
            if (transport == tls::transport_type::dtls && !c.dtls_too)
                continue;
            SCOPED_TRACE(std::string(c.name) + (transport == tls::transport_type::tls ? " TLS" : " DTLS"));
            reader_setup setup(c.reader, transport);
            const bytes input = c.input(setup.peer);
            ASSERT_FALSE(input.empty());
            // The leading byte is 16 + reader * 2, plus 1 for DTLS. The gcm_1_2 reader has value
            // 3, so its seeds start with 22 over TLS and 23 over DTLS. Reordering reader_kind
            // would change what existing seeds mean.
            record_fuzz_seed("tls_record_layer_fuzz",
                             cat({bytes{static_cast<unsigned char>(16 + static_cast<int>(c.reader) * 2 +
                                                                   (transport == tls::transport_type::dtls))},
                                  input}));
            endpoint& reader = setup.reader;
            if (transport == tls::transport_type::tls) {
                // Byte by byte: the alert comes once the record is whole (or its header is refused).
                for (unsigned char b : input) {
                    // Feeding stops as soon as the layer leaves the open state. An overlong record
                    // is refused on its header, so its 18433 bytes of body need not be fed.
                    reader.feed(bytes{b});
                    if (reader.layer.state != record3::state::open)
                        break;
                }
                EXPECT_EQ(reader.layer.state, record3::state::failed);
                EXPECT_EQ(reader.layer.errors.size(), 1);
                EXPECT_EQ(reader.first_error(), c.alert);
                EXPECT_TRUE(reader.received.empty());
                // The alert goes out as a record of the reader's write epoch.
                const auto out = reader.take_sent();
                ASSERT_EQ(out.size(), 1u);
                // The peer reads the alert with its own layer, which works only if the reader
                // sealed it under keys and an epoch the peer can read. The body is two bytes:
                // level 2 for fatal, then the description.
                setup.peer.feed(out[0]);
                const auto at_peer = setup.peer.take_received();
                ASSERT_EQ(at_peer.size(), 1u);
                EXPECT_EQ(at_peer[0].content_type, alert_type);
                EXPECT_EQ(to_hex(to_bytes(at_peer[0].fragment)), to_hex(bytes{2, c.alert}));
            } else {
                // Over DTLS the record goes in whole, as one datagram. The reader stays open and
                // reports nothing. The good record fed afterwards has the peer's next sequence
                // number, so the replay window does not stop it.
                reader.feed(input);
                EXPECT_EQ(reader.layer.state, record3::state::open);
                EXPECT_TRUE(reader.layer.errors.empty());
                EXPECT_TRUE(reader.received.empty());
                EXPECT_TRUE(reader.sent.empty());
                // The association goes on: a good record after the bad one is read.
                reader.feed(
                    sealed(setup.peer, handshake, pattern(5, 9), setup.peer.layer.write_table.edge_epoch));
                EXPECT_EQ(reader.take_received().size(), 1u);
            }
        }
    }
}

// ---- version learned by the client

// A DTLS handshake message: the 12-byte header of an unfragmented message.
bytes dtls_message(std::uint8_t type, const bytes& body) {
    // After the type come the 3-byte length, a message sequence of 0, a fragment offset of 0 and
    // the fragment length. The fragment length equals the full length, which marks the message as
    // complete in one piece.
    const auto n = body.size();
    const unsigned char b2 = static_cast<unsigned char>(n >> 16), b1 = static_cast<unsigned char>(n >> 8),
                        b0 = static_cast<unsigned char>(n);
    return cat({bytes{type, b2, b1, b0, 0, 0, 0, 0, 0, b2, b1, b0}, body});
}

TEST(TlsRecordLayer, ClientLearnsTheVersionFromTheFirstServerHello) {
    const struct {
        const char* name;
        tls::transport_type transport;
        tls::protocol_version low, high;
        tls::protocol_version header; // of the record carrying the message
        bool supported_versions;
        tls::protocol_version selected;
        bool retry; // HelloRetryRequest random
        bool fixed;
        tls::protocol_version expected;
    } cases[] = {
        {"TLS 1.1 from the record header",
         tls::transport_type::tls,
         tls::tls_1_0,
         tls::tls_1_2,
         {3, 2},
         false,
         {},
         false,
         true,
         {3, 2}},
        {"TLS 1.2 without supported_versions",
         tls::transport_type::tls,
         tls::tls_1_2,
         tls::tls_1_3,
         tls::tls_1_2,
         false,
         {},
         false,
         true,
         tls::tls_1_2},
        {"TLS 1.3 by supported_versions", tls::transport_type::tls, tls::tls_1_2, tls::tls_1_3, tls::tls_1_2,
         true, tls::tls_1_3, false, true, tls::tls_1_3},
        {"HelloRetryRequest selecting TLS 1.3", tls::transport_type::tls, tls::tls_1_2, tls::tls_1_3,
         tls::tls_1_2, true, tls::tls_1_3, true, true, tls::tls_1_3},
        {"DTLS 1.3 by supported_versions", tls::transport_type::dtls, tls::tls_1_2, tls::tls_1_3,
         tls::tls_1_2, true, tls::tls_1_3, false, true, tls::tls_1_3},
        {"DTLS 1.2 without supported_versions",
         tls::transport_type::dtls,
         tls::tls_1_2,
         tls::tls_1_3,
         tls::tls_1_2,
         false,
         {},
         false,
         true,
         tls::tls_1_2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        endpoint client(tls::endpoint_role::client, c.transport);
        client.layer.start(c.low, c.high);
        endpoint server(tls::endpoint_role::server, c.transport);
        // The server's range is the single version c.header, so its record header carries that
        // version. In the TLS 1.1 case this header is what tells the client {3, 2} within its
        // range of 1.0 to 1.2.
        server.layer.start(c.header, c.header);
        server.layer.set_record_version(c.header);
        bytes hello = server_hello_bytes(c.transport, c.header, c.supported_versions, c.selected);
        // The random starts at offset 6 of the TLS form, after 4 header bytes and 2 of version.
        // This has to come before the DTLS rewrap below, which replaces the 4-byte header with 12
        // bytes and moves the random to offset 14.
        if (c.retry) {
            const auto random = tls::handshake::hello_retry_request_random();
            std::copy(random.begin(), random.end(), hello.begin() + 6);
        }
        if (c.transport == tls::transport_type::dtls)
            hello = dtls_message(2, bytes(hello.begin() + 4, hello.end()));
        client.feed(sealed(server, handshake, hello, 0));
        ASSERT_EQ(client.layer.state, record3::state::open) << int(client.first_error());
        EXPECT_EQ(client.received.size(), 1);
        EXPECT_EQ(client.layer.version_fixed, c.fixed);
        EXPECT_EQ(client.layer.record_version, c.expected);
    }
    // Anything else first leaves the version open.
    endpoint client(tls::endpoint_role::client, tls::transport_type::tls);
    client.layer.start(tls::tls_1_2, tls::tls_1_3);
    // Type 11 is a Certificate. The record is read, but the version stays open and record_version
    // stays at 1.2, the low end of the range.
    client.feed(plain_tls_record(handshake, tls::tls_1_2, message(11, pattern(8, 1))));
    EXPECT_FALSE(client.layer.version_fixed);
    EXPECT_EQ(client.layer.record_version, tls::tls_1_2);
}

// ---- limits, epochs and lifecycle

// The header bounds a record by its version (RFC 5246 section 6.2.3: 2^14 + 2048; RFC 8446 section
// 5.2: 2^14 + 256), and an opened plaintext is never longer than 2^14 (RFC 5246 section 6.2.1, RFC
// 8446 section 5.4), whatever the ciphertext allowed. Over DTLS the same records are dropped.
TEST(TlsRecordLayer, RecordOverflowBoundaries) {
    // accepted and dropped are markers for the branches below, not alerts to expect; accepted
    // equals the 255 that first_error() returns when there is no error. Within this test bad_mac
    // is alert 20 and hides the record builder of the same name.
    constexpr std::uint8_t accepted = 255, dropped = 0, overflow = 22, bad_mac = 20;
    const struct {
        const char* name;
        reader_kind reader;
        tls::transport_type transport;
        std::uint8_t type;
        std::size_t length;
        // With a forged length the expected bad_mac means the length passed: 16640 is allowed for
        // TLS 1.3, so the record is opened and fails on its tag, while 16641 is refused with
        // overflow before that.
        bool forged_length; // only the header's length is set, the body is zeros
        std::uint8_t outcome;
    } cases[] = {
        {"TLS 1.3 plaintext of 2^14", reader_kind::tls_1_3, tls::transport_type::tls, app_data, 16384, false,
         accepted},
        {"TLS 1.3 plaintext of 2^14 + 1", reader_kind::tls_1_3, tls::transport_type::tls, app_data, 16385,
         false, overflow},
        {"TLS 1.3 plaintext of 18000", reader_kind::tls_1_3, tls::transport_type::tls, app_data, 18000, false,
         overflow},
        {"TLS 1.3 ciphertext of 2^14 + 256 is read", reader_kind::tls_1_3, tls::transport_type::tls, app_data,
         16640, true, bad_mac},
        {"TLS 1.3 ciphertext of 2^14 + 257", reader_kind::tls_1_3, tls::transport_type::tls, app_data, 16641,
         true, overflow},
        {"TLS 1.2 plaintext of 2^14", reader_kind::gcm_1_2, tls::transport_type::tls, app_data, 16384, false,
         accepted},
        {"TLS 1.2 plaintext of 2^14 + 1", reader_kind::gcm_1_2, tls::transport_type::tls, app_data, 16385,
         false, overflow},
        {"TLS 1.2 ciphertext of 2^14 + 2048 is read", reader_kind::gcm_1_2, tls::transport_type::tls,
         app_data, 18432, true, bad_mac},
        {"TLS 1.2 ciphertext of 2^14 + 2049", reader_kind::gcm_1_2, tls::transport_type::tls, app_data, 18433,
         true, overflow},
        {"unprotected record of 2^14", reader_kind::fixed_1_2, tls::transport_type::tls, handshake, 16384,
         false, accepted},
        {"unprotected record of 2^14 + 1", reader_kind::fixed_1_2, tls::transport_type::tls, handshake, 16385,
         false, overflow},
        {"DTLS 1.2 plaintext of 2^14", reader_kind::gcm_1_2, tls::transport_type::dtls, app_data, 16384,
         false, accepted},
        {"DTLS 1.2 plaintext of 2^14 + 1", reader_kind::gcm_1_2, tls::transport_type::dtls, app_data, 16385,
         false, dropped},
        {"DTLS 1.3 plaintext of 2^14 + 1", reader_kind::tls_1_3, tls::transport_type::dtls, app_data, 16385,
         false, dropped},
        {"DTLS 1.2 ciphertext of 2^14 + 2049", reader_kind::gcm_1_2, tls::transport_type::dtls, app_data,
         18433, true, dropped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reader_setup setup(c.reader, c.transport);
        const std::int32_t epoch = setup.peer.layer.write_table.edge_epoch;
        // Some overlong plaintexts pass the header check. 16385 bytes under TLS 1.3 become 16385 +
        // 1 + 16 = 16402, below 16640, so only the check after opening can refuse them. 18000
        // becomes 18017 and is refused by its header. These cases need the peer to seal the
        // fragment as one record, because sealed() would return just the last piece of a split
        // one.
        bytes r = sealed(setup.peer, c.type, pattern(c.forged_length ? 16 : c.length, 3), epoch);
        if (c.forged_length) {
            const std::int32_t h = header_length(setup.peer);
            r.resize(static_cast<std::size_t>(h) + c.length, 0);
            set_length(r, h, c.length);
        }
        setup.reader.feed(r);
        if (c.outcome == accepted) {
            EXPECT_EQ(setup.reader.layer.state, record3::state::open) << int(setup.reader.first_error());
            const auto got = setup.reader.take_received();
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(static_cast<std::size_t>(got[0].fragment.size()), c.length);
        } else if (c.outcome == dropped) {
            EXPECT_EQ(setup.reader.layer.state, record3::state::open);
            EXPECT_TRUE(setup.reader.received.empty());
            EXPECT_TRUE(setup.reader.sent.empty());
        } else {
            EXPECT_EQ(setup.reader.layer.state, record3::state::failed);
            EXPECT_EQ(setup.reader.first_error(), c.outcome);
            EXPECT_TRUE(setup.reader.received.empty());
            EXPECT_EQ(setup.reader.sent.size(), 1) << "one alert";
        }
    }
}

// Application data is taken only under application traffic keys; a record of it in the clear, or under
// TLS 1.3 handshake keys, ends the connection with unexpected_message in either role, over TLS and
// DTLS alike, before and after the version is known, and nothing of it is delivered.
TEST(TlsRecordLayer, ApplicationDataOnlyUnderApplicationTrafficKeys) {
    using role = tls::endpoint_role;
    // The trailing underscore keeps the local name apart from the namespace alias tls.
    const auto tls_ = tls::transport_type::tls, dtls = tls::transport_type::dtls;
    const struct {
        const char* name;
        role reader_role;
        tls::transport_type transport;
        tls::protocol_version low, high;
        bool fixed;         // the reader's version is chosen
        std::int32_t epoch; // 0 in the clear, 2 under handshake keys
    } cases[] = {
        {"TLS client before the ServerHello", role::client, tls_, tls::tls_1_2, tls::tls_1_3, false, 0},
        {"TLS 1.3-only client before the ServerHello", role::client, tls_, tls::tls_1_3, tls::tls_1_3, false,
         0},
        {"TLS 1.2 client in the clear", role::client, tls_, tls::tls_1_2, tls::tls_1_2, true, 0},
        {"TLS server before the ClientHello", role::server, tls_, tls::tls_1_2, tls::tls_1_3, false, 0},
        {"TLS 1.3-only server before the ClientHello", role::server, tls_, tls::tls_1_3, tls::tls_1_3, false,
         0},
        {"TLS 1.2 server in the clear", role::server, tls_, tls::tls_1_2, tls::tls_1_2, true, 0},
        {"TLS 1.3 client under handshake keys", role::client, tls_, tls::tls_1_3, tls::tls_1_3, true, 2},
        {"TLS 1.3 server under handshake keys", role::server, tls_, tls::tls_1_3, tls::tls_1_3, true, 2},
        {"DTLS client before the ServerHello", role::client, dtls, tls::tls_1_2, tls::tls_1_3, false, 0},
        {"DTLS 1.2 client in the clear", role::client, dtls, tls::tls_1_2, tls::tls_1_2, true, 0},
        {"DTLS server before the ClientHello", role::server, dtls, tls::tls_1_2, tls::tls_1_3, false, 0},
        {"DTLS 1.2 server in the clear", role::server, dtls, tls::tls_1_2, tls::tls_1_2, true, 0},
        {"DTLS 1.3 client under handshake keys", role::client, dtls, tls::tls_1_3, tls::tls_1_3, true, 2},
        {"DTLS 1.3 server under handshake keys", role::server, dtls, tls::tls_1_3, tls::tls_1_3, true, 2},
    };
    const bytes injected = {'I', 'N', 'J', 'C', 'T'};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        endpoint reader(c.reader_role, c.transport);
        // The peer takes the opposite role, so that its write keys are the reader's read keys.
        endpoint peer(c.reader_role == role::client ? role::server : role::client, c.transport);
        for (endpoint* e : {&reader, &peer}) {
            e->layer.start(c.low, c.high);
            if (c.fixed)
                e->layer.set_record_version(c.low);
            // Two installations give epochs 1 and 2, so the handshake keys are the newest and no
            // application keys exist on either side.
            if (c.epoch == 2)
                for (int i = 0; i < 2; ++i)
                    e->layer.install_keys(parameters_for(protection::tls_1_3));
        }
        if (c.epoch == 2) {
            // The reader is past the ServerHello; its alert still goes out in the clear.
            reader.layer.read_table.edge_epoch = 2;
            reader.layer.read_table.drop_old();
        }
        bytes wire = sealed(peer, app_data, injected, c.epoch);
        // The bytes are type 0x17, version 0x0303, length 5 and the five characters themselves,
        // confirming that the record really is unprotected. DTLS is left out because its header
        // also holds an epoch and sequence number.
        if (c.epoch == 0 && c.transport == tls_) {
            EXPECT_EQ(to_hex(wire), "1703030005494e4a4354");
        }
        reader.feed(wire);
        EXPECT_EQ(reader.layer.state, record3::state::failed);
        // Unlike the malformed records, this fails the connection over DTLS too and is not dropped
        // silently.
        EXPECT_EQ(reader.first_error(), 10);
        EXPECT_TRUE(reader.received.empty());
        const auto out = reader.take_sent();
        ASSERT_EQ(out.size(), 1u) << "the unexpected_message alert";
        peer.feed(out[0]);
        const auto at_peer = peer.take_received();
        ASSERT_EQ(at_peer.size(), 1u);
        EXPECT_EQ(to_hex(to_bytes(at_peer[0].fragment)), "020a");
    }
}

// DTLS keeps a 64-record window per epoch (RFC 6347 section 4.1.2.6; RFC 9147 section 4.5.1): a record
// seen before, or more than 63 behind the newest, is dropped without a word, and a forged record moves
// nothing. Indices name the peer's application-data records in the order it sent them.
TEST(TlsRecordLayer, DtlsReplayWindow) {
    const struct {
        const char* name;
        protection kind;
        // How many records the peer seals. The index is carried as a one-byte payload, so this
        // must not exceed 256.
        int sent;
        // Indices in the order they are fed, repeats included. With 70 records and 69 fed first,
        // index 6 is 63 behind and read, 5 is 64 behind and dropped, and the second 6 is a repeat.
        std::vector<int> delivered_order;
        std::vector<int> expected;
        int forged = -1; // this record is fed altered first, at the front
    } cases[] = {
        {"DTLS 1.2: one record fed three times", protection::gcm_1_2, 1, {0, 0, 0}, {0}},
        {"DTLS 1.3: one record fed three times", protection::tls_1_3, 1, {0, 0, 0}, {0}},
        {"DTLS 1.2: out of order within the window",
         protection::gcm_1_2,
         4,
         {3, 0, 2, 0, 1, 3},
         {3, 0, 2, 1}},
        {"DTLS 1.2: 63 behind is read, 64 behind is not", protection::gcm_1_2, 70, {69, 5, 6, 6}, {69, 6}},
        {"DTLS 1.2: a jump clears the window",
         protection::gcm_1_2,
         200,
         {0, 199, 136, 135, 0},
         {0, 199, 136}},
        {"DTLS 1.2: a forged record does not move the window",
         protection::gcm_1_2,
         101,
         {1, 100},
         {1, 100},
         100},
        {"null protection: replays of the epoch are dropped too", protection::none, 2, {1, 1, 0, 0}, {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connected_pair pair(tls::transport_type::dtls, c.kind);
        const std::int32_t epoch = pair.protected_epoch;
        std::vector<bytes> records;
        // Epoch 1 readers need the change_cipher_spec before they take application data. Feeding
        // it twice also shows that epoch 0 has a window of its own. TLS 1.3 protection needs no
        // such step, as DTLS readers follow the epoch in each record.
        if (epoch == 1) {
            // The change_cipher_spec of epoch 0, itself under the window of epoch 0.
            pair.server.send(0, ccs, bytes{1});
            const bytes change = pair.server.take_sent().at(0);
            pair.client.feed(change);
            pair.client.feed(change);
            ASSERT_EQ(pair.client.take_received().size(), 1u) << "the change_cipher_spec once";
        }
        // All records are sealed first and kept apart, so that any of them can be fed later, in
        // any order and more than once. Nothing else is written in this epoch, so index i is also
        // the record's sequence number.
        for (int i = 0; i < c.sent; ++i) {
            pair.server.send(epoch, app_data, bytes{static_cast<unsigned char>(i)});
            records.push_back(pair.server.take_sent().at(0));
        }
        // A copy of record 100 with a broken tag goes in first. If it moved the window, record 1
        // would be 99 behind and lost, and the real record 100 would look like a repeat; both must
        // still be read.
        if (c.forged >= 0) {
            bytes forged = records[static_cast<std::size_t>(c.forged)];
            forged.back() ^= 1;
            pair.client.feed(forged);
        }
        for (const int i : c.delivered_order)
            pair.client.feed(records[static_cast<std::size_t>(i)]);
        EXPECT_EQ(pair.client.layer.state, record3::state::open);
        EXPECT_TRUE(pair.client.sent.empty());
        std::vector<int> got;
        // The payload byte gives back the index. An empty fragment becomes -1, which avoids
        // reading a byte that is not there and matches no expected index.
        for (const auto& r : pair.client.take_received())
            got.push_back(r.fragment.empty() ? -1 : static_cast<unsigned char>(r.fragment[0]));
        EXPECT_EQ(got, c.expected);
    }
}

TEST(TlsRecordLayer, Tls13CompatibilityChangeCipherSpecIsIgnored) {
    reader_setup setup(reader_kind::tls_1_3, tls::transport_type::tls);
    // The sealed record is the peer's first in epoch 3. It opens after the clear
    // change_cipher_spec, so the ignored record must not have used up a read sequence number.
    setup.reader.feed(
        cat({plain_tls_record(ccs, tls::tls_1_2, bytes{1}), sealed(setup.peer, app_data, pattern(3, 1), 3)}));
    EXPECT_EQ(setup.reader.layer.state, record3::state::open);
    const auto got = setup.reader.take_received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].content_type, app_data);
}

// A TLS 1.3 server never reads early data: application data before its ServerHello and records that
// do not open under handshake keys after it share one 4096-byte budget.
TEST(TlsRecordLayer, ServerSkipsRejectedEarlyDataUpToItsBudget) {
    endpoint server(tls::endpoint_role::server, tls::transport_type::tls);
    endpoint client(tls::endpoint_role::client, tls::transport_type::tls);
    const auto parameters = parameters_for(protection::tls_1_3);
    for (endpoint* e : {&server, &client}) {
        e->layer.start(tls::tls_1_3, tls::tls_1_3);
        e->layer.set_record_version(tls::tls_1_3);
        for (int i = 0; i < 3; ++i)
            e->layer.install_keys(parameters);
    }
    // The server has all its keys but still reads epoch 0, so application data here is taken as
    // rejected early data: its 1000 bytes are counted and nothing is delivered.
    server.feed(plain_tls_record(app_data, tls::tls_1_2, pattern(1000, 1)));
    EXPECT_EQ(server.layer.skipped_early_data, 1000);
    // Writing the ServerHello moves the server's own reading to epoch 2, from where early data can
    // be told only by its failure to open.
    server.send(0, handshake, message(2, pattern(40, 1)));
    EXPECT_EQ(server.layer.read_table.edge_epoch, 2);
    // Early data under the client's early keys does not open under handshake keys.
    server.feed(sealed(client, app_data, pattern(2000, 2), 1));
    EXPECT_EQ(server.layer.state, record3::state::open);
    // The whole ciphertext is counted, not the plaintext: 2000 bytes, 16 of tag and 1 of inner
    // type make 2017, which is added to the 1000 from before for 3017.
    EXPECT_EQ(server.layer.skipped_early_data, 2000 + 16 + 1 + 1000);
    // The client's real handshake record still opens.
    server.feed(sealed(client, handshake, message(20, pattern(32, 3)), 2));
    ASSERT_EQ(server.received.size(), 1);
    EXPECT_EQ(server.layer.read_table.edge_epoch, 3);

    endpoint over(tls::endpoint_role::server, tls::transport_type::tls);
    over.layer.start(tls::tls_1_3, tls::tls_1_3);
    over.layer.set_record_version(tls::tls_1_3);
    // The budget ends just below 4096: 4095 skipped bytes leave the layer open, and one more byte
    // brings the total to 4096 and fails with alert 10.
    over.feed(plain_tls_record(app_data, tls::tls_1_2, pattern(4095, 1)));
    EXPECT_EQ(over.layer.state, record3::state::open);
    over.feed(plain_tls_record(app_data, tls::tls_1_2, pattern(1, 1)));
    EXPECT_EQ(over.layer.state, record3::state::failed);
    EXPECT_EQ(over.first_error(), 10);
}

TEST(TlsRecordLayer, EndOfStream) {
    const struct {
        const char* name;
        // A TLS header is 5 bytes, so 3 stops inside it, and 9 is the header plus 4 of the 20
        // fragment bytes. 0 ends the stream on a record boundary.
        std::size_t keep; // bytes of the second record that arrive before the end
        bool fails;
    } cases[] = {
        {"after whole records", 0, false}, {"inside a header", 3, true}, {"inside a fragment", 9, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reader_setup setup(reader_kind::fixed_1_2, tls::transport_type::tls);
        const bytes one = sealed(setup.peer, handshake, pattern(20, 1), 0);
        const bytes two = sealed(setup.peer, handshake, pattern(20, 2), 0);
        setup.reader.feed(cat({one, bytes(two.begin(), two.begin() + static_cast<long>(c.keep))}));
        // The end is a flag on the pipe, seen by the layer only when it is notified. A clean end
        // is passed on to the received pipe; a partial record turns it into decode_error (50), and
        // the pipe above is then not marked as ended. The first, whole record is delivered in all
        // three cases.
        setup.reader.layer.lower_input.ended = true;
        setup.reader.layer.lower_input.notify();
        EXPECT_EQ(setup.reader.received.size(), 1);
        EXPECT_EQ(setup.reader.received.ended, !c.fails);
        EXPECT_EQ(setup.reader.layer.state, c.fails ? record3::state::failed : record3::state::open);
        if (c.fails) {
            ASSERT_EQ(setup.reader.layer.errors.size(), 1);
            EXPECT_EQ(setup.reader.first_error(), 50);
            EXPECT_EQ(std::string(setup.reader.layer.errors[0].note.data(),
                                  static_cast<std::size_t>(setup.reader.layer.errors[0].note.size())),
                      "Unexpected end of stream");
        }
    }
}

TEST(TlsRecordLayer, WriterEndsTheNetworkSideWhenItsInputEnds) {
    reader_setup setup(reader_kind::fixed_1_2, tls::transport_type::tls);
    // The writer accepts application data in epoch 0; refusing it there is the reader's part.
    setup.peer.send(0, app_data, pattern(4, 1));
    EXPECT_FALSE(setup.peer.sent.ended);
    setup.peer.layer.upper_input.ended = true;
    setup.peer.layer.upper_input.notify();
    EXPECT_TRUE(setup.peer.sent.ended);
    // Ending the pipe does not discard the record already written to it.
    EXPECT_EQ(setup.peer.sent.size(), 1);
}

// DTLS 1.2: records of an epoch whose keys are not installed yet wait, and come out in front of the
// datagrams received after them.
TEST(TlsRecordLayer, DtlsHoldsRecordsOfFutureEpochs) {
    endpoint client(tls::endpoint_role::client, tls::transport_type::dtls);
    endpoint server(tls::endpoint_role::server, tls::transport_type::dtls);
    const auto parameters = parameters_for(protection::gcm_1_2);
    for (endpoint* e : {&client, &server}) {
        e->layer.start(tls::tls_1_2, tls::tls_1_2);
        e->layer.set_record_version(tls::tls_1_2);
    }
    // Only the server gets keys at first, so it can write epoch 1 records that the client is not
    // yet able to open.
    server.layer.install_keys(parameters);
    server.send(0, ccs, bytes{1});
    server.send(1, handshake, message(20, pattern(12, 1)));
    server.send(1, app_data, pattern(30, 2));
    const auto wire = server.take_sent();
    ASSERT_EQ(wire.size(), 3u);
    // One datagram with a readable record followed by one of epoch 1. The change_cipher_spec is
    // delivered at once; the other is held, since over DTLS the peer's keys may be in use before
    // this side has installed its own.
    client.feed(cat({wire[0], wire[1]}));
    EXPECT_EQ(client.received.size(), 1) << "the change_cipher_spec";
    EXPECT_EQ(client.layer.held_records.size(), 1u);
    client.layer.lower_input.push(to_string(wire[2]));
    // Not yet notified: the datagram waits in the pipe behind the held record.
    client.layer.install_keys(parameters);
    // The held record leaves the holding list as soon as the keys are installed, but it is
    // delivered only when the posted re-read runs. That one run also reads the datagram waiting in
    // the pipe, in the order the records were sent.
    EXPECT_EQ(client.layer.held_bytes, 0);
    client.run_posted();
    const auto got = client.take_received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].content_type, handshake);
    EXPECT_EQ(got[2].content_type, app_data);
    EXPECT_EQ(client.layer.read_table.edge_epoch, 1);
    EXPECT_EQ(client.layer.read_table.base_epoch, 0) << "DTLS 1.2 keeps the previous epoch";

    // The held total is bounded.
    endpoint late(tls::endpoint_role::client, tls::transport_type::dtls);
    late.layer.start(tls::tls_1_2, tls::tls_1_2);
    late.layer.set_record_version(tls::tls_1_2);
    // This client never gets keys, so epoch 1 records can only be held. Four fragments of 16000
    // bytes plus a few dozen bytes each stay below 65536, while a fifth would pass 80000, so one
    // of the five is not kept.
    for (int i = 0; i < 5; ++i)
        server.send(1, app_data, pattern(16000, static_cast<unsigned char>(i)));
    for (const auto& d : server.take_sent())
        late.feed(d);
    EXPECT_EQ(late.layer.held_records.size(), 4u);
    EXPECT_LE(late.layer.held_bytes, 65536);
}

TEST(TlsRecordLayer, DtlsBadRecordAmongGoodOnesInOneDatagram) {
    connected_pair pair(tls::transport_type::dtls, protection::gcm_1_2);
    pair.server.send(0, ccs, bytes{1});
    pair.server.send(1, app_data, pattern(10, 1));
    pair.server.send(1, app_data, pattern(10, 2));
    auto wire = pair.server.take_sent();
    // The altered byte is in the tag, and the header's length is still right, so the reader can
    // step over this record and find the one behind it. The two results are the change_cipher_spec
    // and the second payload.
    wire[1].back() ^= 1;
    pair.client.feed(cat({wire[0], wire[1], wire[2]}));
    const auto got = pair.client.take_received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(to_hex(to_bytes(got[1].fragment)), to_hex(pattern(10, 2)));
    EXPECT_EQ(pair.client.layer.state, record3::state::open);
    EXPECT_TRUE(pair.client.sent.empty());
}

TEST(TlsRecordLayer, SequenceAndRecordNumbers) {
    connected_pair dtls13(tls::transport_type::dtls, protection::tls_1_3);
    dtls13.client.send(3, app_data, pattern(5, 1));
    dtls13.client.send(3, app_data, pattern(5, 1));
    EXPECT_EQ(dtls13.client.layer.next_record_number(3), 2u);
    // Over DTLS the sequence number carries the epoch in its top 16 bits and the count of records
    // below, here two. An epoch without a write state, such as 5, gives 0.
    EXPECT_EQ(dtls13.client.layer.write_sequence_number(3), (std::uint64_t{3} << 48) + 2);
    EXPECT_EQ(dtls13.client.layer.write_sequence_number(5), 0u);

    connected_pair dtls12(tls::transport_type::dtls, protection::gcm_1_2);
    dtls12.client.send(1, app_data, pattern(5, 1));
    // Under DTLS 1.2 next_record_number stays 0 even after a record was written, whereas DTLS 1.3
    // counts above. TLS 1.2 below does the same, and its sequence number is the bare count without
    // an epoch.
    EXPECT_EQ(dtls12.client.layer.next_record_number(1), 0u);
    EXPECT_EQ(dtls12.client.layer.write_sequence_number(1), (std::uint64_t{1} << 48) + 1);
    connected_pair tls12(tls::transport_type::tls, protection::gcm_1_2);
    tls12.client.send(1, app_data, pattern(5, 1));
    EXPECT_EQ(tls12.client.layer.next_record_number(1), 0u);
    EXPECT_EQ(tls12.client.layer.write_sequence_number(1), 1u);
}

TEST(TlsRecordLayer, DtlsRecordNumbersGoUpward) {
    connected_pair pair(tls::transport_type::dtls, protection::tls_1_3);
    for (int i = 0; i < 3; ++i)
        pair.server.send(3, app_data, pattern(5, static_cast<unsigned char>(i)));
    // All three records share one datagram and still receive their own numbers, 0 to 2. No
    // handshake records come first, since a DTLS reader follows the epoch in each record.
    deliver_datagrams(pair.server, pair.client, 3);
    const auto got = pair.client.take_received();
    ASSERT_EQ(got.size(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i)
        EXPECT_EQ(got[i].record_number, i);
}

TEST(TlsRecordLayer, TlsDropsWriteStatesBehindTheEdge) {
    connected_pair pair(tls::transport_type::tls, protection::tls_1_3);
    // Writing in epoch 2 moves the write edge there, and TLS drops the states behind it. The
    // attempt to write in epoch 0 further down then finds no state and fails with alert 80,
    // internal_error.
    pair.client.send(2, handshake, message(20, pattern(32, 1)));
    EXPECT_EQ(pair.client.layer.write_sequence_number(0), 0u);
    // Empties the pipe so that the final count of 1 can only be the alert.
    pair.client.take_sent();
    pair.client.send(0, ccs, bytes{1});
    EXPECT_EQ(pair.client.layer.state, record3::state::failed);
    EXPECT_EQ(pair.client.first_error(), 80);
    EXPECT_TRUE(pair.client.sent.size() == 1) << "the alert, sealed in epoch 2";
}

TEST(TlsRecordLayer, FailureIsRecordedOnceAndPostsTheStateMessage) {
    reader_setup setup(reader_kind::fixed_1_2, tls::transport_type::tls);
    endpoint& r = setup.reader;
    int posted = 0;
    // feed() runs just the messages posted for reread_source, so this one stays in the dispatcher
    // until the loop below picks it out by its source. That keeps the count of posts exact.
    r.layer.state_message = krel::make_message([&] { ++posted; });
    // Version {3, 1} differs from the fixed TLS 1.2, which is enough to fail the layer.
    r.feed(plain_tls_record(app_data, {3, 1}, bytes{1}));
    EXPECT_EQ(r.layer.state, record3::state::failed);
    ASSERT_EQ(r.dispatcher->immediate().size() > 0, true);
    for (const auto& e : r.dispatcher->immediate())
        if (e.source == &r.layer.state_message)
            e.msg->run();
    EXPECT_EQ(posted, 1);
    // Input from either side after the failure must be ignored: no second error is recorded and no
    // second alert is written.
    r.feed(plain_tls_record(app_data, {3, 1}, bytes{1}));
    r.layer.upper_input.push(tls::record{});
    r.layer.upper_input.notify();
    EXPECT_EQ(r.layer.errors.size(), 1);
    EXPECT_EQ(r.take_sent().size(), 1u);

    // Returns the layer to idle with both key tables empty and the errors cleared. It reads
    // nothing again until start() gives it a new version range; after that a clear handshake
    // record is delivered as on a new connection.
    r.layer.reset();
    EXPECT_EQ(r.layer.state, record3::state::idle);
    EXPECT_TRUE(r.layer.errors.empty());
    EXPECT_EQ(r.layer.read_table.count, 0);
    EXPECT_EQ(r.layer.write_table.count, 0);
    r.layer.start(tls::tls_1_2, tls::tls_1_2);
    EXPECT_EQ(r.layer.state, record3::state::open);
    r.feed(plain_tls_record(handshake, tls::tls_1_2, bytes{7}));
    EXPECT_EQ(r.received.size(), 1);
}

TEST(TlsRecordLayer, SeventhStateIsRefused) {
    connected_pair pair(tls::transport_type::tls, protection::tls_1_3);
    const auto parameters = parameters_for(protection::tls_1_3);
    // The pair already holds four write states, epoch 0 and the three installed ones, and nothing
    // has been written that would drop any. Two more fill the table at six, and the next call
    // throws to its caller instead of failing the connection.
    pair.client.layer.install_write_keys(parameters);
    pair.client.layer.install_write_keys(parameters);
    EXPECT_EQ(pair.client.layer.write_table.count, 6);
    EXPECT_THROW(pair.client.layer.install_write_keys(parameters), krel::exception);
}

// TLS 1.3 key update: a KeyUpdate record moves reading to the next application epoch.
TEST(TlsRecordLayer, KeyUpdateMovesTheReadEpoch) {
    connected_pair pair(tls::transport_type::tls, protection::tls_1_3);
    const auto parameters = parameters_for(protection::tls_1_3);
    // Epoch 4 is installed on the server's write side and the client's read side alone, because a
    // key update covers one direction. The keys are in place before the KeyUpdate arrives, so the
    // client can move on as soon as it reads it.
    pair.server.layer.install_write_keys(parameters);
    pair.client.layer.install_read_keys(parameters);
    send_into_protected_epoch(pair.server, pair.client, true, 3);
    // Type 24 is KeyUpdate, and it is still sealed in epoch 3, the last record of that epoch. The
    // next record must open under epoch 4, which works over TLS only if reading moved in between,
    // as a TLS record does not name its epoch.
    pair.server.send(3, handshake, message(24, bytes{0}));
    pair.server.send(4, app_data, pattern(9, 1));
    deliver_stream(pair.server, pair.client, 5);
    const auto got = pair.client.take_received();
    // The ServerHello, the record with the server's flight, the KeyUpdate and the application
    // data, in that order.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3].epoch, 4);
    EXPECT_EQ(pair.client.layer.read_table.edge_epoch, 4);
}

} // namespace
