#pragma once

// The push channel's protocol: one XML element per message on a long-lived TLS connection (framing by
// the XML stream, krel_xml_stream.h), "Request" elements with a "Method" ("Register", "Ping",
// "Notify") and an "Id", "Response" elements with "Code", "Phrase" and the "Id" they answer.
//
// This file holds what both sides of a conversation share: the response phrases, the answer
// builder and the request identifiers. Plain functions and one owned generator: one thread at a time.

#include <cstdint>
#include <memory>

#include "krel_array.h"
#include "krel_protocol_tls_prf.h"
#include "krel_string.h"
#include "krel_xml_stream.h"

namespace krel::network::zorta {

// "OK", "Accepted", "Bad Request", "Forbidden", "Not Found", "Method Not Allowed",
// "Internal Server Error", "Not Implemented" for 200, 202, 400, 403, 404, 405, 500, 501; "Unknown"
// for any other code (this side produces none).
array_const_ref<char> response_phrase(std::int32_t code) noexcept;

// A "Response" element with "Code" (decimal), "Phrase" and, when the request has a non-empty "Id",
// that "Id"; no body. A code of more than three digits raises the capacity error of the core library.
protocol::xml_stream::message make_response(std::int32_t code, array_const_ref<char> phrase,
                                            const protocol::xml_stream::message& request);

// Request identifiers: 8 characters of the lower-case base32 alphabet ("a" to "z", "2" to "7"), each
// encoding the next 5 bytes of a TLS 1.2 SHA-256 PRF keystream keyed with 64 secret bytes, labelled
// with the owner's log name and seeded with 64 bytes from the secure random source. The keystream is
// never restarted, so identifiers of one generator do not repeat in practice and cannot be guessed
// from earlier ones; the seed and secret are wiped when the generator goes.
class request_id_generator {
public:
    request_id_generator(array_const_ref<char> label, array_const_ref<unsigned char> secret);
    ~request_id_generator();
    request_id_generator(const request_id_generator&) = delete;
    request_id_generator& operator=(const request_id_generator&) = delete;

    string next();

private:
    // The PRF refers to these for its whole life.
    array<unsigned char> _secret;
    array<unsigned char> _label;
    unsigned char _seed[64];
    protocol::tls::prf::holder _prf;
};

} // namespace krel::network::zorta
