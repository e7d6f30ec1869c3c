// The TLS server's answer to a ClientHello: version, certificate, group, suite and extensions, the
// HelloRetryRequest of TLS 1.3, and the hand-over to the TLS 1.2 or TLS 1.3 handshake.

#include "krel_protocol_tls_server2.h"

#include "detail/krel_protocol_tls_server2_p.h"
#include "krel_incident.h"

#include <cstring>
#include <utility>

namespace krel::protocol::tls {

using namespace server2_detail;

namespace {

// Answers a ClientHello by settling version, certificate, group and cipher suite, then filling in
// the ServerHello and choosing how the handshake continues. A first hello makes these choices and
// stores them in the handshake context and security parameters; a second one, after a
// HelloRetryRequest, is checked against the first and reuses them. The hello enters the transcript
// only after its checks have passed. From there control goes to the TLS 1.2 flight or key
// generation, to the TLS 1.3 key share, or to a HelloRetryRequest, which leaves the server waiting
// for another hello.
bool equal_ignoring_case(string_ref a, string_ref b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Folds A to Z by hand, so the result does not depend on the locale; other bytes have to
        // match exactly.
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Bytewise order ignoring ASCII case: the order of the certificate map.
bool less_ignoring_case(string_ref a, string_ref b) noexcept {
    const std::int32_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::int32_t i = 0; i < n; ++i) {
        // Unsigned bytes give one order on every platform, with values from 0x80 up after ASCII,
        // whether or not char is signed.
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return x < y;
    }
    // With a common prefix the shorter name comes first: "a.com" before "a.com.au".
    return a.size() < b.size();
}

// Entries without a certificate are passed over and the first match wins. The result is empty when
// nothing matches; whether the certificate is usable is left to the caller.
shared_ptr<private_certificate> find_host(const array<host_entry>& hosts, string_ref name) {
    for (const host_entry& e : hosts)
        if (e.certificate && equal_ignoring_case(e.host_name.view(), name))
            return e.certificate;
    return {};
}

// Tries the exact name, then the wildcard for its parent domain, then the "*" entry, then a fixed
// fallback. An unknown name is therefore no error; the result is empty only when no entry has a
// usable certificate.
shared_ptr<private_certificate> choose_certificate(const array<host_entry>& hosts,
                                                   const handshake::client_hello& hello) {
    for (const handshake::server_name& n : hello.extensions.server_names) {
        // Type 0 is a DNS host name; other name types cannot be looked up here.
        if (n.name_type != 0)
            continue;
        const string_ref name = n.host_name.view();
        if (auto c = find_host(hosts, name); c && c->is_usable())
            return c;
        string wildcard("*");
        for (std::int32_t i = 0; i < name.size(); ++i)
            if (name[i] == '.') {
                wildcard.append(name.sub(i));
                break;
            }
        if (auto c = find_host(hosts, wildcard.view()); c && c->is_usable())
            return c;
        // Only the first host name in the list is tried; further ones are not looked at.
        break;
    }
    if (auto c = find_host(hosts, "*"); c && c->is_usable())
        return c;
    // Takes the usable entry with the lowest name, so the fallback does not depend on the order of
    // hosts. Among equal names the earlier entry stays, as the comparison is strict.
    const host_entry* first = nullptr;
    for (const host_entry& e : hosts)
        if (e.certificate && e.certificate->is_usable() &&
            (!first || less_ignoring_case(e.host_name.view(), first->host_name.view())))
            first = &e;
    return first ? first->certificate : shared_ptr<private_certificate>();
}

// Overwrites just the algorithm fields; randoms, secrets and flags in the parameters stay as they
// are.
void set_suite(security_parameters& p, cipher_suite suite, protocol_version version) {
    const cipher_suite_algorithms a = find_cipher_suite(suite, version);
    p.key_exchange = a.key_exchange;
    p.bulk_cipher = a.bulk_cipher;
    p.mac = a.mac;
    p.prf = a.prf;
    p.hkdf = a.hkdf;
}

bool is_ecdhe(key_exchange_algorithm k) noexcept {
    return k == key_exchange_algorithm::ecdhe_rsa || k == key_exchange_algorithm::ecdhe_ecdsa;
}

// Decides whether encrypt-then-MAC is answered: that extension applies to block cipher suites and
// not to AEAD ones.
bool is_cbc(bulk_cipher_algorithm c) noexcept {
    return c == bulk_cipher_algorithm::des3_ede_cbc || c == bulk_cipher_algorithm::aes_128_cbc ||
           c == bulk_cipher_algorithm::aes_256_cbc;
}

// The fields a second ClientHello must repeat (RFC 8446 section 4.1.2), key_share judged apart.
bool same_offer(const handshake::client_hello& a, const handshake::client_hello& b) noexcept {
    const handshake::extensions& x = a.extensions;
    const handshake::extensions& y = b.extensions;
    return a.transport == b.transport && a.legacy_version == b.legacy_version &&
           std::memcmp(a.random, b.random, sizeof a.random) == 0 && a.session_id.view() == b.session_id.view() &&
           a.cookie.view() == b.cookie.view() && a.cipher_suites.view() == b.cipher_suites.view() &&
           a.compression_methods.view() == b.compression_methods.view() &&
           x.server_names.view() == y.server_names.view() &&
           x.supported_groups.view() == y.supported_groups.view() &&
           x.ec_point_formats.view() == y.ec_point_formats.view() &&
           x.signature_algorithms.view() == y.signature_algorithms.view() && x.srtp == y.srtp &&
           handshake::equal_string_lists(x.application_protocols, y.application_protocols) &&
           x.supported_versions == y.supported_versions;
}

constexpr std::uint16_t early_data_extension = 42;

// A signal in the client's suite list rather than a suite that could be chosen.
constexpr cipher_suite fallback_scsv = cipher_suite::from_code(0x5600);

// The highest version the client offers: its supported_versions, else the hello's own version.
protocol_version client_highest_version(const handshake::client_hello& hello) noexcept {
    const auto& offered = hello.extensions.supported_versions.versions;
    // A TLS 1.3 client keeps its hello's version field at TLS 1.2, so the field counts only when
    // the list is absent.
    if (offered.empty())
        return hello.legacy_version;
    protocol_version highest = offered[0];
    for (const protocol_version v : offered)
        if (highest < v)
            highest = v;
    return highest;
}

} // namespace

// Each failed check sets the error state and returns at once, leaving h.client_hello unset. The
// choices in the first-hello branch build on each other: version, then certificate, then suites
// and groups for both, then the suite.
void server2::handshake_client_hello(handshake::flight& f) {
    handshake_context& h = *handshake;
    if (f.size() != 1) {
        set_state_error(alert::fatal(alert_description::internal_error), KREL_LOCATION);
        return;
    }
    owned_client_hello hello(new handshake::client_hello());
    // Set before the read because the layout depends on it: a DTLS hello has a cookie field that a
    // TLS hello lacks.
    hello->transport = transport_kind;
    handshake::byte_view body;
    if (!message_body(f[0], static_cast<std::uint8_t>(handshake_type::client_hello), body) ||
        !handshake::read(*hello, body)) {
        set_state_error(alert::fatal(alert_description::decode_error), KREL_LOCATION);
        return;
    }
    // A stored hello means one has already been accepted. send_hello_retry_request moves it away
    // to first_client_hello, and that is what lets a second one through here.
    if (h.client_hello) {
        set_state_error(alert::fatal(alert_description::unexpected_message), KREL_LOCATION);
        return;
    }
    // RFC 6066 section 3: a client's server_name holds a list of at least one name; the empty body
    // belongs to the server's acknowledgement alone.
    if (hello->extensions.server_name_acknowledged) {
        set_state_error(alert::fatal(alert_description::decode_error), KREL_LOCATION,
                        "Empty server_name extension.");
        return;
    }
    const options& o = h.options;
    const bool second = static_cast<bool>(h.first_client_hello);
    protocol_version version;

    if (second) {
        const handshake::client_hello& first = *h.first_client_hello;
        bool same = same_offer(first, *hello);
        // The first hello once more, key share and all, answers no HelloRetryRequest: it is a second
        // ClientHello the server never asked for.
        if (same && hello->extensions.key_share == first.extensions.key_share &&
            h.selected_group != named_group{}) {
            set_state_error(alert::fatal(alert_description::unexpected_message), KREL_LOCATION,
                            "Second ClientHello without a HelloRetryRequest answered.");
            return;
        }
        // The request named one group, so the answer must hold exactly one share, and for that
        // group. Two shares are refused even if one of them fits.
        if (same && h.selected_group != named_group{}) {
            const auto& entries = hello->extensions.key_share.entries;
            same = entries.size() == 1 && entries[0].group == h.selected_group;
        } else if (same) {
            same = hello->extensions.key_share == first.extensions.key_share;
        }
        for (const handshake::unknown_extension& e : hello->extensions.unknown)
            same = same && e.type != early_data_extension;
        // RFC 8446 section 4.1.2: the answer to a HelloRetryRequest repeats the first hello but for the
        // asked key share; anything else is a parameter the client may not change.
        if (!same) {
            set_state_error(alert::fatal(alert_description::illegal_parameter), KREL_LOCATION,
                            "Second ClientHello does not answer the HelloRetryRequest.");
            return;
        }
        // Version, certificate, group, suite and server random all stand from the first hello;
        // nothing is chosen again in this branch.
        version = negotiated_version();
    } else {
        // Version.
        bool found = false;
        // The first listed version within our range wins, so the client's order decides and not
        // the highest number. With a range of 1.2 to 1.3, a list of 1.2, 1.3 gives 1.2. Unknown
        // values outside the range are passed over.
        if (!hello->extensions.supported_versions.versions.empty()) {
            for (const protocol_version v : hello->extensions.supported_versions.versions)
                if (!(v < o.min_version) && !(o.max_version < v)) {
                    version = v;
                    found = true;
                    break;
                }
        } else {
            version = hello->legacy_version;
            // TLS 1.3 can be agreed only through supported_versions, so the old field counts for
            // 1.2 at most. With a range of 1.0 to 1.1, a hello for 1.2 then comes down to 1.1, and
            // just the lower bound is left to test.
            if (tls_1_2 < version)
                version = tls_1_2;
            // RFC 5246 appendix E.1 (RFC 6347 section 4.1 for DTLS): a client that offers more than our
            // highest version gets our highest; only one below our least is refused. This matters for a
            // DTLS server held at DTLS 1.0 that a DTLS 1.2 client reaches.
            if (o.max_version < version)
                version = o.max_version;
            found = !(version < o.min_version);
        }
        if (!found) {
            set_state_error(alert::fatal(alert_description::protocol_version), KREL_LOCATION);
            return;
        }
        // RFC 8446 section 4.1.2: exactly the null method from TLS 1.3 on; RFC 5246 section 7.4.1.2: the
        // null method among them below.
        const bool compression_ok =
            version < tls_1_3 ? contains(hello->compression_methods, std::uint8_t{0})
                              : hello->compression_methods.size() == 1 && hello->compression_methods[0] == 0;
        if (!compression_ok) {
            set_state_error(alert::fatal(alert_description::illegal_parameter), KREL_LOCATION,
                            "Compression methods without the null method alone.");
            return;
        }
        // RFC 7507 section 3: a client that fell back below what both of us support is under attack or
        // misled; the connection ends rather than settling on the lower version.
        if (contains(hello->cipher_suites, fallback_scsv) && client_highest_version(*hello) < o.max_version) {
            set_state_error(alert::fatal(alert_description::inappropriate_fallback), KREL_LOCATION);
            return;
        }
        // Must come before the suites are filtered, since the filter needs to know which
        // certificate has to be served.
        h.private_certificate = choose_certificate(o.hosts, *hello);
        if (!h.private_certificate) {
            set_state_error(alert::fatal(alert_description::handshake_failure), KREL_LOCATION);
            return;
        }
        // Only a missing extension is an error. A key_share that is present but has no entries is
        // allowed and leads to a HelloRetryRequest.
        if (!(version < tls_1_3) && !hello->extensions.key_share.present) {
            set_state_error(alert::fatal(alert_description::missing_extension), KREL_LOCATION);
            return;
        }
        record_layer.set_record_version(version);
        transport.transport->version = version;
        // The downgrade mark of RFC 8446 section 4.1.3 fills bytes 24 to 31 of the 32-byte random:
        // seven letters and one last byte, 1 for TLS 1.2 from a server that could do 1.3, 0 for
        // anything lower from one that could do 1.2. A TLS 1.3 client that finds it knows that its
        // offer was altered. It has to be in place before the random is copied into the
        // ServerHello below.
        if (version == tls_1_2 && !(o.max_version < tls_1_3))
            std::memcpy(parameters.server_random.data() + 24, "DOWNGRD\x01", 8);
        else if (version < tls_1_2 && !(o.max_version < tls_1_2))
            std::memcpy(parameters.server_random.data() + 24, "DOWNGRD\x00", 8);
        parameters.client_random.clear();
        parameters.client_random.append(array_const_ref<unsigned char>(hello->random, 32));

        // Suites and groups.
        array<cipher_suite>& suites = h.options.cipher_suites;
        // The filter moves the kept suites to the front and returns their count; with 10 suites
        // and 6 kept, the last 4 are erased.
        const std::int32_t kept_suites = filter_cipher_suites(suites.mutable_view(), *h.private_certificate, version);
        suites.erase_back(suites.size() - kept_suites);
        array<named_group>& groups = h.options.groups;
        // The version is settled, so it serves as both ends of the range and only groups fit for
        // it remain.
        adapt_groups_to_versions(groups, version, version);
        const std::int32_t g =
            select_common(groups.view(), hello->extensions.supported_groups.view());
        // TLS 1.3 cannot go on without a common group. Older versions still can with a key
        // exchange that needs no curve, so the ECDHE suites are removed and selected_group keeps
        // its default.
        if (g < 0) {
            if (!(version < tls_1_3)) {
                set_state_error(alert::fatal(alert_description::handshake_failure), KREL_LOCATION,
                                "No common supported group.");
                return;
            }
            array<cipher_suite> kept;
            for (const cipher_suite s : suites)
                if (!is_ecdhe(find_cipher_suite(s, version).key_exchange))
                    kept.push_back(s);
            suites.swap(kept);
        } else {
            h.selected_group = groups[g];
        }
        const std::int32_t chosen = choose_cipher_suite(suites.view(), hello->cipher_suites.view());
        // No match is reported as an index at or past the end, unlike select_common, which returns
        // a negative one. This also covers a list that the filtering left empty.
        if (chosen >= suites.size()) {
            set_state_error(alert::fatal(alert_description::handshake_failure), KREL_LOCATION,
                            "No common cipher suite.");
            return;
        }
        h.chosen_suite = suites[chosen];
        set_suite(parameters, h.chosen_suite, version);
    }

    // Default scheme of RFC 5246 section 7.4.1.4.1.
    if (hello->extensions.signature_algorithms.empty()) {
        // Reads the key exchange that set_suite stored, so the suite has to be settled first.
        if (parameters.key_exchange == key_exchange_algorithm::ecdhe_ecdsa)
            hello->extensions.signature_algorithms.push_back(signature_scheme::ecdsa_sha1);
        else if (parameters.key_exchange == key_exchange_algorithm::rsa ||
                 parameters.key_exchange == key_exchange_algorithm::dhe_rsa ||
                 parameters.key_exchange == key_exchange_algorithm::ecdhe_rsa)
            hello->extensions.signature_algorithms.push_back(signature_scheme::rsa_pkcs1_sha1);
    }

    // ServerHello.
    const bool modern = !(version < tls_1_3);
    handshake::server_hello& sh = h.server_hello;
    // Starts from an empty message, so nothing from the hello before a HelloRetryRequest carries
    // over.
    sh = handshake::server_hello();
    sh.transport = transport_kind;
    // TLS 1.3 keeps 1.2 in this field for old middleboxes and names the real version in
    // supported_versions, which is filled in below.
    sh.legacy_version = modern ? tls_1_2 : version;
    std::memcpy(sh.random, parameters.server_random.data(), 32);
    if (modern) {
        // Echoed as RFC 8446 requires: the client checks that it gets its own session id back.
        sh.session_id = hello->session_id;
        sh.extensions.supported_versions.versions.push_back(version);
    }
    sh.cipher_suite = h.chosen_suite;
    sh.compression_method = 0;
    if (!modern) {
        // Both flags change together: one tells the client, the other is for our own record
        // protection, and the two ends must agree on the order of encryption and MAC.
        if (is_cbc(parameters.bulk_cipher) && hello->extensions.encrypt_then_mac) {
            parameters.encrypt_then_mac = true;
            sh.extensions.encrypt_then_mac = true;
        }
        if (is_ecdhe(parameters.key_exchange)) {
            sh.extensions.ec_point_formats.push_back(0);
            sh.extensions.ec_point_formats.push_back(1);
        }
    }

    // use_srtp.
    if (!hello->extensions.srtp.profiles.empty() || !o.use_srtp.profiles.empty()) {
        // Reached when either side names profiles, so an offer that only one side makes has no
        // common profile and ends the handshake as well.
        const std::int32_t p =
            select_common(o.use_srtp.profiles.view(), hello->extensions.srtp.profiles.view());
        if (p < 0) {
            set_state_error(alert::fatal(alert_description::handshake_failure), KREL_LOCATION,
                            "No common SRTP profiles.");
            return;
        }
        handshake::srtp_parameters answer;
        answer.profiles.push_back(o.use_srtp.profiles[p]);
        // From TLS 1.3 on the answer travels in EncryptedExtensions, which send_server_flight_1_3
        // writes; before that it belongs in the ServerHello.
        if (modern)
            h.encrypted_extensions.block.srtp = std::move(answer);
        else
            sh.extensions.srtp = std::move(answer);
    }

    if (!modern) {
        if (hello->extensions.renegotiation_info_present) {
            // On a first handshake there is no earlier Finished to repeat, so the value has to be
            // empty.
            if (!hello->extensions.renegotiated_connection.empty()) {
                set_state_error(alert::fatal(alert_description::illegal_parameter), KREL_LOCATION,
                                "Non-empty renegotiation_info.renegotiated_connection value.");
                return;
            }
            sh.extensions.renegotiation_info_present = true;
        } else if (contains(hello->cipher_suites, cipher_suite::from_code(0x00FF))) {
            // This code in the suite list counts as an empty renegotiation_info, for clients that
            // avoid sending the extension.
            sh.extensions.renegotiation_info_present = true;
        }
    }

    // Recorded after the checks and before any answer, because the key schedule and the messages
    // that follow hash the transcript from here. The move below leaves hello empty, so later code
    // reads h.client_hello.
    record_in_transcript(h.transcript, f[0]);
    h.client_hello = std::move(hello);

    if (!modern) {
        // With RSA key exchange the server has no key share of its own to make, so its flight can
        // go at once. The state test keeps an error set while sending from being overwritten.
        if (parameters.key_exchange == key_exchange_algorithm::rsa) {
            send_server_flight_1_2();
            if (_state == state::waiting_for_client_hello)
                set_state(state::waiting_for_client_finished);
        } else {
            generate_ephemeral_keys();
        }
        return;
    }
    for (const handshake::key_share_entry& e : h.client_hello->extensions.key_share.entries)
        if (e.group == h.selected_group) {
            start_key_share_1_3(e);
            return;
        }
    // One HelloRetryRequest is the limit; a second hello without a usable share ends the handshake
    // instead of asking again.
    if (second) {
        set_state_error(alert::fatal(alert_description::handshake_failure), KREL_LOCATION,
                        "No appropriate client key_share extension.");
        return;
    }
    send_hello_retry_request();
}

// Asks the client for a share of the selected group. The state is left alone, so the server goes
// on waiting for a ClientHello, and the write epoch stays where it was.
void server2::send_hello_retry_request() {
    handshake_context& h = *handshake;
    // Built from the finished ServerHello, so version, suite and session id match what the real
    // one will say later.
    h.hello_retry_request = h.server_hello;
    handshake::make_hello_retry_request(h.hello_retry_request);
    h.hello_retry_request.extensions.key_share.present = true;
    h.hello_retry_request.extensions.key_share.entries.clear();
    h.hello_retry_request.extensions.key_share.entries.push_back(hello_retry_key_share(h.selected_group));
    // Worked out before the next line moves the hello away and leaves h.client_hello empty.
    const bool compatibility = transport_kind == transport_type::tls && !h.client_hello->session_id.empty();
    // The move does two jobs: it frees h.client_hello for the next hello, and it marks that hello
    // as the second, to be compared with this one.
    h.first_client_hello = std::move(h.client_hello);
    h.encrypted_extensions = encrypted_extensions(transport_kind);
    // The profile choice is made again for the second ClientHello.
    make_message_hash(h.transcript, hash_of(parameters.hkdf));

    handshake::flight f;
    string body;
    handshake::write(h.hello_retry_request, body);
    // A HelloRetryRequest goes out under the ServerHello message type. The transcript must have
    // been reduced to the hash of the first hello before this message is added, as RFC 8446
    // section 4.4.1 lays down.
    add_message(f, handshake_type::server_hello, body);
    if (compatibility) {
        handshake::flight_entry ccs;
        ccs.content_type = content_type::change_cipher_spec;
        ccs.epoch = 0;
        ccs.bytes.push_back(1);
        f.push(std::move(ccs));
    }
    transport.upper_input.push(std::move(f));
}

} // namespace krel::protocol::tls
