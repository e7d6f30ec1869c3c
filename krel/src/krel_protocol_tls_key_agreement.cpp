#include "krel_protocol_tls_key_agreement.h"

#include "krel_bignum.h"
#include "krel_declassify.h"
#include "krel_ecc_domain.h"
#include "krel_ecdh.h"
#include "krel_prime.h"
#include "krel_protocol_tls_dh_pre_master.h"
#include "krel_random_fortuna.h"
#include "krel_rsa.h"
#include "krel_rsa_encryption.h"

#include <algorithm>
#include <limits>

namespace krel::protocol::tls {

namespace {

namespace ecc = public_key_cryptography::ecc;
namespace ml_kem = public_key_cryptography::ml_kem;
namespace rsa = public_key_cryptography::rsa;
namespace dh = public_key_cryptography::dh;

constexpr std::int32_t pre_master_secret_size = 48;
// The RSA ciphertext must hold 00 02, eight padding bytes, 00 and the pre-master secret.
constexpr std::int32_t rsa_minimum_modulus_bytes = 59;
// The client's DH exponent: 512 random bits, twice the security level of the largest group in use.
constexpr std::int32_t dh_exponent_bytes = 64;
constexpr std::int32_t dh_maximum_draws = 64;

constexpr alert handshake_failure = alert::fatal(alert_description::handshake_failure);
constexpr alert illegal_parameter = alert::fatal(alert_description::illegal_parameter);
constexpr alert internal_error = alert::fatal(alert_description::internal_error);

byte_view text_bytes(array_const_ref<char> text) noexcept {
    return byte_view(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

byte_view string_bytes(const string& s) noexcept {
    return byte_view(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

void assign_string(string& out, byte_view bytes) {
    out.assign(array_const_ref<char>(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// --- Big numbers ---

bignum::integer integer_of(byte_view big_endian) {
    bignum::integer value(std::max<std::int32_t>(1, (big_endian.size() + 3) / 4));
    (void)bignum::from_bytes(value.words(), big_endian);
    return value;
}

// Big-endian without leading zero bytes (zero gives no bytes). The length follows the value: for public
// values, and for the legacy PRF's secret (see dh_pre_master).
sensitive_pod_buffer<unsigned char> minimal_bytes(const bignum::integer& value) {
    const std::int64_t total = static_cast<std::int64_t>(value.width()) * 4;
    const std::int64_t skip = bignum::leading_zero_bytes(value);
    sensitive_pod_buffer<unsigned char> out;
    out.resize(static_cast<std::int32_t>(total - skip));
    (void)bignum::to_fixed_bytes(out.mutable_view(), value);
    return out;
}

// Whether 2 <= v <= p - 2: the values that generate neither the trivial group nor the group of order 2.
bool in_open_range(const bignum::integer& v, const bignum::integer& p_minus_1) {
    bignum::integer one(1);
    one.set_small(1);
    return bignum::compare(v, one) > 0 && bignum::compare(v, p_minus_1) < 0;
}

// in_open_range for a secret: the comparisons run over the full widths with masks; only the verdict,
// which every honest peer's value passes, is made public.
bool secret_in_open_range(const bignum::integer& v, const bignum::integer& p_minus_1) {
    bignum::integer one(1);
    one.set_small(1);
    const bignum::word inside = bignum::less_than_mask(one, v) & bignum::less_than_mask(v, p_minus_1);
    return declassify(inside != 0);
}

// base^exponent mod p, the exponent's full width taken as public so that the time does not show it.
bignum::integer power_secret(const bignum::integer& base, const bignum::integer& exponent,
                             const bignum::integer& p) {
    bignum::integer result(base);
    result.mod_pow_secret(p, exponent);
    return result;
}

// --- Master secrets ---

// The ClientKeyExchange as the transcript holds it: type 16, 24-bit length, the body (the exchange
// value with its length prefix of prefix_bytes bytes).
transcript_message client_key_exchange_message(byte_view value, std::int32_t prefix_bytes,
                                               std::uint16_t sequence) {
    transcript_message m;
    m.message_sequence = sequence;
    const std::int32_t body = prefix_bytes + value.size();
    const unsigned char header[4] = {16, static_cast<unsigned char>(body >> 16),
                                     static_cast<unsigned char>(body >> 8), static_cast<unsigned char>(body)};
    m.bytes.append(byte_view(header, 4));
    for (std::int32_t i = prefix_bytes - 1; i >= 0; --i) {
        const unsigned char b = static_cast<unsigned char>(value.size() >> (8 * i));
        m.bytes.append(byte_view(&b, 1));
    }
    m.bytes.append(value);
    return m;
}

// The master secret into `out` from the pre-master secret: extended when the transcript is given.
// A client passes the exchange value it sends, so that its ClientKeyExchange joins the session hash.
void master_secret_into(security_parameters& out, byte_view pre_master,
                        const extended_master_secret_input& ems, const byte_view* sent_value = nullptr,
                        std::int32_t prefix_bytes = 0) {
    if (ems.messages == nullptr) {
        derive_master_secret(out, pre_master);
        return;
    }
    if (sent_value == nullptr) {
        derive_extended_master_secret(out, pre_master, session_hash(*ems.messages, out.prf).view());
        return;
    }
    transcript with_exchange = *ems.messages;
    with_exchange.messages.push_back(
        client_key_exchange_message(*sent_value, prefix_bytes, ems.client_key_exchange_sequence));
    derive_extended_master_secret(out, pre_master, session_hash(with_exchange, out.prf).view());
}

// The master secret from a DHE shared secret Z (RFC 5246 8.1.2: Z without its leading zero bytes). The
// TLS 1.2 PRFs take the key block that HMAC makes of those bytes, found without the stripped length
// showing; the legacy PRF splits the stripped bytes in halves and takes them as they are.
void master_secret_from_dh_secret(security_parameters& out, const bignum::integer& z,
                                  const extended_master_secret_input& ems,
                                  const byte_view* sent_value = nullptr, std::int32_t prefix_bytes = 0) {
    sensitive_pod_buffer<unsigned char> key;
    if (!dh_pre_master_key_block(key, z, out.prf))
        key = minimal_bytes(z);
    master_secret_into(out, key.view(), ems, sent_value, prefix_bytes);
}

void derive_into(security_parameters& parameters, array_const_ref<char> label, byte_view pre_master,
                 array_const_ref<byte_view> seed_parts) {
    unsigned char seed[128];
    std::int32_t seed_size = 0;
    for (const byte_view& part : seed_parts) {
        std::copy(part.begin(), part.end(), seed + seed_size);
        seed_size += part.size();
    }
    prf::holder holder;
    prf::abstract_prf& stream =
        prf::make_prf(holder, parameters.prf, pre_master, text_bytes(label), byte_view(seed, seed_size));
    unsigned char master[48];
    stream.generate(byte_span(master, 48));
    parameters.master_secret.clear();
    parameters.master_secret.append(byte_view(master, 48));
    krel::hidden::secure_zero(master, sizeof(master));
    krel::hidden::secure_zero(seed, sizeof(seed));
}

// --- EC helpers ---

// A shared secret of the private key with the peer's point on the curve, or the alert: an invalid
// point (or one whose product is infinity) is the peer's fault, everything else ours.
alert ecdh(ecc::named_curve curve, protected_buffer& private_key, byte_view peer_point,
           protected_buffer& shared) {
    const ecc::domain* d = ecc::shared_named_domain(curve);
    if (d == nullptr)
        return internal_error;
    std::int32_t result = -1;
    ecc::compute_shared_secret(result, shared, private_key, peer_point, d);
    if (result == ecc::ecdh_result::success)
        return alert::none();
    if (result == ecc::ecdh_result::bad_public_key || result == ecc::ecdh_result::infinity)
        return illegal_parameter;
    return internal_error;
}

// The pair is generated straight into `key`: generation leaves its outputs untouched when it fails,
// and a staging key would cost a protected buffer of its own (a random cipher key and a registry entry)
// only to be thrown away.
alert new_ec_key(ecc::named_curve curve, ecc::private_key& key) {
    const ecc::domain* d = ecc::shared_named_domain(curve);
    if (d == nullptr)
        return internal_error;
    std::int32_t result = -1;
    ecc::generate_key_pair(result, key.private_key, key.public_key, d);
    if (result != ecc::ecdh_result::success)
        return internal_error;
    ecc::domain_parameters named;
    named.curve = curve;
    key.parameters.swap(named);
    return alert::none();
}

} // namespace

protocol_version lower_version(protocol_version a, protocol_version b) noexcept {
    return b < a ? b : a;
}

void derive_master_secret(security_parameters& parameters, array_const_ref<unsigned char> pre_master_secret) {
    const byte_view seed[] = {parameters.client_random.view(), parameters.server_random.view()};
    derive_into(parameters, "master secret", pre_master_secret, seed);
}

sensitive_pod_buffer<unsigned char> session_hash(const transcript& messages, prf_algorithm prf) {
    finished_hash_computer::holder holder;
    finished_hash_computer::abstract_computer& hash =
        finished_hash_computer::make_finished_hash_computer(holder, prf);
    // Below TLS 1.3 a DTLS message enters the hash with its unfragmented header, whatever the version.
    feed_transcript(messages, hash, tls_1_2);
    hash.finish();
    return sensitive_pod_buffer<unsigned char>(hash.result());
}

void derive_extended_master_secret(security_parameters& parameters,
                                   array_const_ref<unsigned char> pre_master_secret,
                                   array_const_ref<unsigned char> session_hash_value) {
    if (session_hash_value.size() > 64)
        throw_capacity_too_large(KREL_LOCATION);
    const byte_view seed[] = {session_hash_value};
    derive_into(parameters, "extended master secret", pre_master_secret, seed);
}

alert derive_handshake_and_master_secret_1_3(security_parameters& parameters,
                                             array_const_ref<unsigned char> shared_secret) {
    if (parameters.hkdf != hkdf_algorithm::sha256 && parameters.hkdf != hkdf_algorithm::sha384)
        return internal_error;
    const expand_label_context context{hash_of(parameters.hkdf), parameters.transport};
    const secret& given_early = parameters[secret_selector::handshake];
    const secret early = given_early.empty() ? early_secret(context.hash, {}) : given_early;
    const secret handshake_secret = next_stage_secret(context, early.view(), shared_secret);
    const secret master = next_stage_secret(context, handshake_secret.view(), {});
    parameters[secret_selector::handshake] = handshake_secret;
    parameters.master_secret.clear();
    parameters.master_secret.append(master.view());
    return alert::none();
}

// --- TLS 1.2 and below, client ---

alert client_key_exchange_rsa(transport_type transport, protocol_version client_version,
                              security_parameters& parameters, const rsa::public_key& server_key,
                              sensitive_pod_buffer<unsigned char>& encrypted_pre_master_secret,
                              extended_master_secret_input ems) {
    if (rsa::modulus_bytes(server_key) < rsa_minimum_modulus_bytes)
        return handshake_failure;
    const optional<protocol_version> wire = version_to_wire(client_version, transport);
    if (!wire)
        return handshake_failure;
    sensitive_pod_buffer<unsigned char> pre_master;
    pre_master.resize(pre_master_secret_size);
    pre_master[0] = wire->major;
    pre_master[1] = wire->minor;
    random::secure_bytes(array_ref<unsigned char>(pre_master.data() + 2, pre_master_secret_size - 2));
    sensitive_pod_buffer<unsigned char> encrypted;
    if (!rsa::encrypt_pkcs1_v15(encrypted, server_key, pre_master.view()))
        return internal_error;
    security_parameters out = parameters;
    const byte_view sent = encrypted.view();
    master_secret_into(out, pre_master.view(), ems, &sent, 2);
    parameters = out;
    encrypted_pre_master_secret = std::move(encrypted);
    return alert::none();
}

alert client_key_exchange_dhe(security_parameters& parameters, const handshake::server_dh_params& server,
                              std::uint64_t dh_prime_test_iterations,
                              sensitive_pod_buffer<unsigned char>& dh_Yc, extended_master_secret_input ems) {
    const bignum::integer p = integer_of(string_bytes(server.dh_p));
    const bignum::integer g = integer_of(string_bytes(server.dh_g));
    const bignum::integer ys = integer_of(string_bytes(server.dh_Ys));
    // An even modulus cannot be prime (apart from 2, which has no usable group) and would take the
    // exponentiation's variable-time path.
    if (bignum::bit_length(p) < 3 || (p.words()[p.width() - 1] & 1) == 0)
        return handshake_failure;
    if (dh_prime_test_iterations > 0 && !bignum::is_known_prime(p)) {
        const std::int32_t rounds = static_cast<std::int32_t>(
            std::min<std::uint64_t>(dh_prime_test_iterations, std::numeric_limits<std::int32_t>::max()));
        const optional<bool> prime = bignum::is_probable_prime(p, rounds);
        if (!prime || !*prime)
            return handshake_failure;
    }
    bignum::integer p_minus_1(p);
    (void)bignum::sub_small(p_minus_1.words(), 1);
    if (!in_open_range(ys, p_minus_1) || !in_open_range(g, p_minus_1))
        return handshake_failure;

    bignum::integer x(dh_exponent_bytes / 4);
    bignum::integer yc;
    // A generator of a real group gives a value in range at once nearly always; an unchecked modulus
    // may hold g in a subgroup that never leaves {0, 1, p - 1} (p = 9, g = 3), so the draws are bounded
    // rather than left to run for ever on the server's say-so.
    for (std::int32_t draw = 0;; ++draw) {
        if (draw == dh_maximum_draws)
            return handshake_failure;
        unsigned char random_bytes[dh_exponent_bytes];
        random::secure_bytes(array_ref<unsigned char>(random_bytes, dh_exponent_bytes));
        (void)bignum::from_bytes(x.words(), byte_view(random_bytes, dh_exponent_bytes));
        krel::hidden::secure_zero(random_bytes, sizeof(random_bytes));
        yc = power_secret(g, x, p);
        if (in_open_range(yc, p_minus_1))
            break;
    }
    const bignum::integer z = power_secret(ys, x, p);
    // With Ys in range and a safe prime Z cannot be 1 or p - 1; a server prime of another form could
    // still put Ys in a small subgroup, and such a secret is one the peer can guess.
    if (!secret_in_open_range(z, p_minus_1))
        return handshake_failure;
    sensitive_pod_buffer<unsigned char> sent = minimal_bytes(yc);
    security_parameters out = parameters;
    const byte_view sent_view = sent.view();
    master_secret_from_dh_secret(out, z, ems, &sent_view, 2);
    parameters = out;
    dh_Yc = std::move(sent);
    return alert::none();
}

bool ec_public_key_from_server_params(const handshake::server_ecdh_params& params, ecc::public_key& key) {
    if (params.curve_params.curve_type != handshake::ec_parameters::named_curve_kind ||
        !is_elliptic_curve_group(params.curve_params.named_curve))
        return false;
    const ecc::named_curve curve = named_group_to_curve(params.curve_params.named_curve);
    if (curve == ecc::named_curve::explicit_parameters)
        return false;
    ecc::public_key out;
    out.parameters.curve = curve;
    out.public_key.assign(string_bytes(params.public_point));
    key.parameters.swap(out.parameters);
    key.public_key = std::move(out.public_key);
    return true;
}

alert client_key_exchange_ecdhe(security_parameters& parameters, const ecc::public_key& server_key,
                                sensitive_pod_buffer<unsigned char>& client_point,
                                extended_master_secret_input ems) {
    ecc::private_key own;
    const alert made = new_ec_key(server_key.parameters.curve, own);
    if (!made.is_none())
        return made;
    protected_buffer shared;
    const alert agreed =
        ecdh(server_key.parameters.curve, own.private_key, server_key.public_key.view(), shared);
    if (!agreed.is_none())
        return agreed;
    security_parameters out = parameters;
    {
        protected_buffer::scoped_unlock secret(shared);
        const byte_view sent = own.public_key.view();
        master_secret_into(out, secret.bytes().view(), ems, &sent, 1);
    }
    parameters = out;
    client_point = std::move(own.public_key);
    return alert::none();
}

// --- TLS 1.2 and below, server ---

alert server_process_key_exchange_rsa(transport_type transport, protocol_version client_version,
                                      security_parameters& parameters,
                                      array_const_ref<unsigned char> encrypted_pre_master_secret,
                                      const rsa::private_key& server_key, extended_master_secret_input ems) {
    // Drawn before the block is looked at, so that no path through here depends on it.
    unsigned char pre_master[pre_master_secret_size];
    random::secure_bytes(array_ref<unsigned char>(pre_master, pre_master_secret_size));

    const std::int32_t len = encrypted_pre_master_secret.size();
    if (len >= rsa_minimum_modulus_bytes) {
        sensitive_pod_buffer<unsigned char> block(encrypted_pre_master_secret);
        std::uint32_t fault = rsa::private_operation(block.mutable_view(), server_key) ? 0 : 1;
        fault |= block[0];
        fault |= block[1] ^ 0x02u;
        for (std::int32_t i = 2; i < len - 49; ++i)
            fault |= (static_cast<std::uint32_t>(block[i]) - 1u) >> 8 & 1u; // 1 exactly for a zero byte
        fault |= block[len - 49];
        const optional<protocol_version> wire = version_to_wire(client_version, transport);
        if (wire) {
            fault |= block[len - 48] ^ wire->major;
            fault |= block[len - 47] ^ wire->minor;
        } else {
            fault |= 1;
        }
        // 1 when no fault bit is set, 0 otherwise, without a branch.
        const std::uint32_t good = ((fault & 0xFFFFu) - 1u) >> 31 & 1u;
        select_constant_time(array_ref<unsigned char>(pre_master, pre_master_secret_size),
                             byte_view(block.data() + len - pre_master_secret_size, pre_master_secret_size),
                             good);
    }
    security_parameters out = parameters;
    master_secret_into(out, byte_view(pre_master, pre_master_secret_size), ems);
    krel::hidden::secure_zero(pre_master, sizeof(pre_master));
    parameters = out;
    return alert::none();
}

alert server_process_key_exchange_dhe(security_parameters& parameters, array_const_ref<unsigned char> dh_Yc,
                                      dh::key_pair& server_key, extended_master_secret_input ems) {
    const bignum::integer p = integer_of(server_key.p.view());
    const bignum::integer g = integer_of(server_key.g.view());
    if (bignum::bit_length(p) < 3 || (p.words()[p.width() - 1] & 1) == 0)
        return internal_error;
    bignum::integer p_minus_1(p);
    (void)bignum::sub_small(p_minus_1.words(), 1);
    bignum::integer yc = integer_of(dh_Yc);
    while (!in_open_range(yc, p_minus_1)) {
        // The peer's value is unusable: a random group element takes its place and Finished fails.
        bignum::integer r(8);
        unsigned char random_bytes[32];
        random::secure_bytes(array_ref<unsigned char>(random_bytes, 32));
        (void)bignum::from_bytes(r.words(), byte_view(random_bytes, 32));
        krel::hidden::secure_zero(random_bytes, sizeof(random_bytes));
        yc = power_secret(g, r, p);
    }
    bignum::integer x(std::max<std::int32_t>(dh_exponent_bytes / 4, 1));
    {
        protected_buffer::scoped_unlock unlocked(server_key.private_value);
        const byte_view bytes = unlocked.bytes().view();
        x = bignum::integer(std::max<std::int32_t>(dh_exponent_bytes / 4, (bytes.size() + 3) / 4));
        (void)bignum::from_bytes(x.words(), bytes);
    }
    const bignum::integer z = power_secret(yc, x, p);
    security_parameters out = parameters;
    if (secret_in_open_range(z, p_minus_1)) {
        master_secret_from_dh_secret(out, z, ems);
    } else {
        unsigned char random_pre_master[pre_master_secret_size];
        random::secure_bytes(array_ref<unsigned char>(random_pre_master, pre_master_secret_size));
        master_secret_into(out, byte_view(random_pre_master, pre_master_secret_size), ems);
        krel::hidden::secure_zero(random_pre_master, sizeof(random_pre_master));
    }
    parameters = out;
    return alert::none();
}

alert server_process_key_exchange_ecdhe(security_parameters& parameters,
                                        array_const_ref<unsigned char> client_point,
                                        const ecc::private_key& server_key,
                                        extended_master_secret_input ems) {
    if (ecc::shared_named_domain(server_key.parameters.curve) == nullptr)
        return internal_error;
    protected_buffer shared;
    const alert agreed = ecdh(server_key.parameters.curve, server_key.private_key, client_point, shared);
    if (agreed == internal_error)
        return internal_error;
    security_parameters out = parameters;
    if (agreed.is_none()) {
        protected_buffer::scoped_unlock secret(shared);
        master_secret_into(out, secret.bytes().view(), ems);
    } else {
        unsigned char random_pre_master[pre_master_secret_size];
        random::secure_bytes(array_ref<unsigned char>(random_pre_master, pre_master_secret_size));
        master_secret_into(out, byte_view(random_pre_master, pre_master_secret_size), ems);
        krel::hidden::secure_zero(random_pre_master, sizeof(random_pre_master));
    }
    parameters = out;
    return alert::none();
}

// --- TLS 1.3 ---

alert make_key_share_ec(named_group group, ecc::private_key& private_key, handshake::key_share_entry& entry) {
    if (!is_elliptic_curve_group(group))
        return internal_error;
    const alert made = new_ec_key(named_group_to_curve(group), private_key);
    if (!made.is_none())
        return made;
    handshake::key_share_entry share;
    share.group = group;
    assign_string(share.key_exchange, private_key.public_key.view());
    entry = std::move(share);
    return alert::none();
}

alert make_key_share_mlkem(named_group group, ml_kem::private_key& private_key,
                           handshake::key_share_entry& entry) {
    const ml_kem::parameter_set set = named_group_to_mlkem(group);
    if (set == ml_kem::parameter_sets::unknown)
        return internal_error;
    ml_kem::private_key fresh;
    if (ml_kem::generate_key(fresh, set) != ml_kem::results::success)
        return internal_error;
    handshake::key_share_entry share;
    share.group = group;
    assign_string(share.key_exchange, fresh.encapsulation_key.view());
    private_key.swap(fresh);
    entry = std::move(share);
    return alert::none();
}

alert client_key_share_ec_1_3(security_parameters& parameters, const handshake::key_share_entry& server_share,
                              const ecc::private_key& client_key) {
    const ecc::named_curve curve = named_group_to_curve(server_share.group);
    if (curve == ecc::named_curve::explicit_parameters || curve != client_key.parameters.curve)
        return internal_error;
    protected_buffer shared;
    const alert agreed = ecdh(curve, client_key.private_key, string_bytes(server_share.key_exchange), shared);
    if (!agreed.is_none())
        return agreed;
    protected_buffer::scoped_unlock secret(shared);
    return derive_handshake_and_master_secret_1_3(parameters, secret.bytes().view());
}

alert client_key_share_mlkem_1_3(security_parameters& parameters,
                                 const handshake::key_share_entry& server_share,
                                 const ml_kem::private_key& client_key) {
    if (named_group_to_mlkem(server_share.group) != client_key.set)
        return internal_error;
    protected_buffer shared;
    const ml_kem::result result =
        ml_kem::decapsulate(client_key, string_bytes(server_share.key_exchange), shared);
    if (result == ml_kem::results::unknown_parameter_set || result == ml_kem::results::unusable_private_key ||
        result == ml_kem::results::invalid_input)
        return illegal_parameter;
    if (result != ml_kem::results::success)
        return internal_error;
    protected_buffer::scoped_unlock secret(shared);
    return derive_handshake_and_master_secret_1_3(parameters, secret.bytes().view());
}

alert server_key_share_1_3(security_parameters& parameters, const handshake::key_share_entry& client_share,
                           handshake::key_share_entry& server_share) {
    handshake::key_share_entry answer;
    answer.group = client_share.group;
    protected_buffer shared;
    if (is_mlkem_group(client_share.group)) {
        ml_kem::public_key peer;
        peer.set = named_group_to_mlkem(client_share.group);
        peer.encapsulation_key.assign(string_bytes(client_share.key_exchange));
        sensitive_pod_buffer<unsigned char> ciphertext;
        const ml_kem::result result = ml_kem::encapsulate(peer, ciphertext, shared);
        if (result == ml_kem::results::unknown_parameter_set || result == ml_kem::results::invalid_input)
            return illegal_parameter;
        if (result != ml_kem::results::success)
            return internal_error;
        assign_string(answer.key_exchange, ciphertext.view());
    } else {
        const ecc::named_curve curve = named_group_to_curve(client_share.group);
        ecc::private_key own;
        const alert made = new_ec_key(curve, own);
        if (!made.is_none())
            return made;
        const alert agreed = ecdh(curve, own.private_key, string_bytes(client_share.key_exchange), shared);
        if (!agreed.is_none())
            return agreed;
        assign_string(answer.key_exchange, own.public_key.view());
    }
    security_parameters out = parameters;
    alert derived;
    {
        protected_buffer::scoped_unlock secret(shared);
        derived = derive_handshake_and_master_secret_1_3(out, secret.bytes().view());
    }
    if (!derived.is_none())
        return derived;
    parameters = out;
    server_share = std::move(answer);
    return alert::none();
}

} // namespace krel::protocol::tls
