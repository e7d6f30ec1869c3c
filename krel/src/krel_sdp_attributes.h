// The grammars of the SDP attributes that carry structure: ICE candidates (RFC 8839 section 5.1),
// SDES crypto attributes with their key and session parameters (RFC 4568 section 9), DTLS
// fingerprints (RFC 8122 section 5), the file-transfer attributes of MSRP media (RFC 5547 section 6:
// file-selector, file-date, file-range), and the texts of the direction and setup attributes.
//
// The readers are lenient: numbers, addresses, tokens and dates stay text and only what is needed to
// split a value is checked. They never raise for bad text: they return false and leave the target
// record as it was (a candidate or crypto attribute that fails is dropped by the SDP reader, which
// reads on). Every reader is linear in its text and never reads outside it. Where a reader accepts a
// value, the matching writer prints a text that reads back to an equal record, so that a description
// read from a peer and written again keeps its meaning; the few places where that needed more than
// printing the fields are noted on the writers.
//
// Plain functions over the caller's records: any thread, no shared state, no locale.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_sdp.h"
#include "krel_string.h"

namespace krel::sdp {

// Extension attributes kept on one candidate. A candidate with more pairs is refused: each pair is
// looked up among the earlier ones, so an unbounded count would cost the square of the line length.
inline constexpr std::int32_t max_candidate_extensions = 64;

// Digest functions with an SDP name (RFC 8122 section 5); none is 0.
enum class hash_function : std::int32_t {
    none = 0,
    md5 = 2,
    sha_1 = 4,
    sha_224 = 5,
    sha_256 = 6,
    sha_384 = 7,
    sha_512 = 8,
};

// "candidate:" (exact case) and at least eight blank-separated fields, the seventh exactly "typ":
// foundation, component id, transport, priority, address, port, "typ", type, then name/value pairs
// ("raddr", "rport", or extensions, a repeated name replacing its earlier value in place; a lone name
// at the end is ignored). Each field is trimmed of white space; two blanks in a row make an empty field.
[[nodiscard]] bool parse_candidate(candidate& out, array_const_ref<char> text);
// "candidate:" and the fields, " raddr " and " rport " when set, then each extension pair.
void write_candidate(string& out, const candidate& value);

// "crypto:" or "a=crypto:" (exact case), then at least three fields separated by blanks and tabs
// (empty ones dropped): tag, suite, key parameters, and session parameters from the fourth field on.
[[nodiscard]] bool parse_crypto(crypto& out, array_const_ref<char> text);
// "inline:" key parameters separated by ";", each Base64 key and salt (not empty once decoded), then
// optionally "|" lifetime and "|" MKI ("value:length"); appended to `out` as read (the caller
// discards them when this fails).
[[nodiscard]] bool parse_key_parameters(array<key_parameter>& out, array_const_ref<char> text);
// KDR=, FEC_ORDER=, FEC_KEY= (key parameters) and WSH= by exact case; other tokens kept whole.
[[nodiscard]] bool parse_session_parameters(session_parameters& out,
                                            array_const_ref<array_const_ref<char>> tokens);
// "inline:" and the Base64 key with padding, "|lifetime" and "|value:length" when present, ";"
// between parameters. A lifetime holding ":" with no MKI after it is closed by a "|", and an MKI
// holding "|" with no lifetime before it gets an empty lifetime ("||"), so that neither is read back
// as the other.
void write_key_parameters(string& out, const array<key_parameter>& parameters);
// " KDR=", " WSH=", " FEC_ORDER=", " FEC_KEY=" when set, then " " and each other token.
void write_session_parameters(string& out, const crypto& value);

// The value after "fingerprint:": the hash name up to the first blank, then the digest as
// "XX:XX:..." (its length plus one a multiple of three, at least two characters); separators and
// digits are not checked, and the digits are kept in the case written.
[[nodiscard]] bool parse_fingerprint(fingerprint& out, array_const_ref<char> text);
// The hash name, a blank and the digest in upper case with ":" between every two digits.
void write_fingerprint(string& out, const fingerprint& value);
// The name of the function and the upper-case hexadecimal digest.
fingerprint make_fingerprint(hash_function function, array_const_ref<unsigned char> digest);
// "md5", "sha-1", "sha-224", "sha-256", "sha-384", "sha-512"; empty for any other value.
array_const_ref<char> hash_function_name(hash_function function) noexcept;
// By name ignoring case; none when no name matches.
hash_function parse_hash_function(array_const_ref<char> name) noexcept;

// A double quote, the text with '"', '%' and every byte that is not printable ASCII (control bytes,
// CR, LF and NUL among them, and every byte from 0x80) as "%XX" in upper-case hexadecimal, and a
// closing quote. CR, LF and NUL are encoded rather than dropped so that a name read from a peer is
// written back whole.
void append_quoted(string& out, array_const_ref<char> text);
// Without one leading and one trailing double quote, each "%XX" decoded; a "%" that is not followed
// by two hexadecimal digits stays.
void append_unquoted(string& out, array_const_ref<char> text);

// name:, size:, type: and hash: selectors (names ignoring case; others skipped). Succeeds when one of
// name, size, type, subtype or hash was read. A size is a number: one that holds a double quote is
// ignored (it could not be written back without swallowing the selectors after it), and so is a type
// whose type or subtype is not a MIME token. A type keeps at most mime::parameters::max_count
// parameters.
[[nodiscard]] bool parse_file_selector(file_selector& out, array_const_ref<char> text);
// The selectors present, separated by single blanks; type parameter values also have their blanks
// written as "%20", since the type is read back only up to the next blank.
void write_file_selector(string& out, const file_selector& value);

// creation:, modification:, read: with quoted dates (a date not in quotes refuses the whole value);
// the dates are read in the decoded form the writer's quoting gives back.
[[nodiscard]] bool parse_file_date(file_date& out, array_const_ref<char> text);
void write_file_date(string& out, const file_date& value);

// "start-stop", both trimmed and not empty ("*" as the stop stays "*").
[[nodiscard]] bool parse_file_range(file_range& out, array_const_ref<char> text);
void write_file_range(string& out, const file_range& value);

// "inactive", "sendonly", "recvonly", "sendrecv"; empty for none.
array_const_ref<char> direction_name(direction value) noexcept;
// The whole text ignoring case; none when it names no direction.
direction parse_direction(array_const_ref<char> text) noexcept;
// "setup:active", "setup:passive", "setup:actpass", "setup:holdconn"; empty for none.
array_const_ref<char> setup_name(setup_role value) noexcept;
setup_role parse_setup(array_const_ref<char> text) noexcept;

} // namespace krel::sdp
