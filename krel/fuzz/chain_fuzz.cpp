// libFuzzer target: chain verification of peer certificates. The input is one to three DER Certificate
// elements one after the other (bytes after the third, or after the first element that does not read,
// are dropped); the last one that decodes is the trust anchor.
//
// Properties: nothing crashes or throws; validate_chain answers one of its five results; what the strict
// policy accepts, the lenient one accepts too (for whole chains and for the host check). The leaf is also
// handed over alone, its issuers in a store, and must be judged as when they came with it; a refusal's
// cause is the one its reason text stands for.
#include "fuzz_support.h"
#include "krel_certificate_store.h"
#include "krel_x509_verification.h"

namespace {

namespace x509 = krel::public_key_cryptography::x509;
using x509::validation_result;

constexpr x509::validation_policy strict{true, false};
constexpr x509::validation_policy lenient{false, true};

bool known(validation_result r) {
    switch (r) {
    case validation_result::ok:
    case validation_result::chain_error:
    case validation_result::certificate_rejected:
    case validation_result::unsupported_critical_extension:
    case validation_result::algorithm_rejected:
        return true;
    }
    return false;
}

krel::network::address identity(const char* host, std::uint32_t ipv4) {
    krel::network::address a;
    a.host = krel::string(host);
    a.ipv4 = ipv4;
    return a;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > fuzz::max_input)
        return -1;
    krel::der::cursor in = fuzz::bytes(data, size);
    krel::der::cursor blobs[3];
    x509::certificate decoded[3];
    std::int32_t count = 0;
    std::int32_t usable = 0;
    while (count < 3 && !in.empty()) {
        krel::der::cursor content, rest;
        if (!krel::der::read_element(krel::der::tag::sequence, in, content, rest))
            break;
        blobs[count] = in.sub(0, in.size() - rest.size());
        if (usable == count && decoded[count].parse_content(krel::der::tag::sequence, content))
            ++usable;
        ++count;
        in = rest;
    }
    if (count == 0)
        return 0;

    const krel::time::parts now{2027, 1, 1, 0, 0, 0, 0};
    const std::optional<krel::network::address> identities[] = {
        identity("host.example.com", 0), identity("a.wild.example.com", 0), identity("192.0.2.7", 0),
        identity("", 0xC0000207), identity("resolved.example.com", 0xC0000207)};

    for (std::int32_t i = 0; i < usable; ++i) {
        for (const auto& id : identities)
            if (x509::matches_peer_identity(id, decoded[i], strict))
                FUZZ_CHECK(x509::matches_peer_identity(id, decoded[i], lenient));
        x509::name_constraints_state state;
        if (state.add(decoded[i])) {
            for (std::int32_t j = 0; j < usable; ++j)
                (void)state.permits(decoded[j], j == 0);
        }
        (void)x509::has_unsupported_critical_extensions(strict, decoded[i]);
    }

    if (usable >= 2) {
        const x509::certificate* chain[3] = {&decoded[0], &decoded[1], &decoded[2]};
        const krel::array_const_ref<const x509::certificate*> path(chain, usable);
        const validation_result s = x509::validate_chain(path, now, strict);
        const validation_result l = x509::validate_chain(path, now, x509::validation_policy{false, true});
        FUZZ_CHECK(known(s) && known(l));
        if (s == validation_result::ok)
            FUZZ_CHECK(l == validation_result::ok);
    }

    if (usable == 0)
        return 0;
    x509::trust_anchor_set anchors;
    anchors.add(decoded[usable - 1]);
    const x509::trust_anchor_set* sets[] = {&anchors};
    krel::public_key_cryptography::certificate_store store;
    auto& list = store.get_or_add_list("fuzz");
    for (std::int32_t i = 1; i < count; ++i)
        (void)list.add_der(blobs[i]);
    for (const auto& id : identities) {
        const bool s = x509::verify_peer_chain(id, krel::array_const_ref<krel::der::cursor>(blobs, count),
                                               nullptr, sets, now, strict);
        const bool l = x509::verify_peer_chain(id, krel::array_const_ref<krel::der::cursor>(blobs, count),
                                               nullptr, sets, now, lenient);
        if (s)
            FUZZ_CHECK(l);
        // The path is built from candidates wherever they come from: the issuers sent by the peer or held
        // by the store give the same answer.
        const x509::peer_chain_verdict stored = x509::check_peer_chain(
            id, krel::array_const_ref<krel::der::cursor>(blobs, 1), &store, sets, now, strict);
        FUZZ_CHECK(stored.trusted() == s);
        if (stored.reason)
            FUZZ_CHECK(x509::failure_of(stored.reason) == stored.failure);
    }
    return 0;
}
