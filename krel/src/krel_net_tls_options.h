// The TLS algorithms the network layer is willing to use, as one settings record: version bounds,
// three named lists (cipher suites, named groups, signature schemes) whose entries are switched on or
// off one by one, and the key-size limits. Every setting but the lists keeps a default twin with the
// built-in value, so that the settings layer can tell changed values from defaults.
//
// The record is turned into the TLS client engine's options for each connection (to_client_options)
// and written into settings documents (write_to). Names are the engine's configuration names; a name
// the engine does not know is carried along but never offered.
//
// Defaults: TLS 1.2 to TLS 1.3, RSA and DH moduli of at least 2048 bits. Older servers need the
// record's minimum version or sizes lowered on purpose.
//
// A plain value: copies are independent, one thread at a time.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_protocol_tls_client2.h"
#include "krel_protocol_tls_identifiers.h"
#include "krel_stable_array.h"
#include "krel_xml_tree.h"

namespace krel::network {

struct tls_options {
    struct entry {
        stable_array<char> name;
        bool default_enabled = false;
        bool enabled = false;
    };

    protocol::tls::protocol_version default_min_version = protocol::tls::tls_1_2;
    protocol::tls::protocol_version min_version = protocol::tls::tls_1_2;
    protocol::tls::protocol_version default_max_version = protocol::tls::tls_1_3;
    protocol::tls::protocol_version max_version = protocol::tls::tls_1_3;
    // Preference order; only `enabled` decides what is offered.
    array<entry> cipher_suites;
    array<entry> groups;
    array<entry> signature_schemes;
    std::int32_t default_min_rsa_modulus_bits = 2048;
    std::int32_t min_rsa_modulus_bits = 2048;
    std::int32_t default_min_dh_modulus_bits = 2048;
    std::int32_t min_dh_modulus_bits = 2048;
    std::int32_t default_dh_modulus_prime_test_iterations = 0;
    std::int32_t dh_modulus_prime_test_iterations = 0;

    // The built-in lists: 32 cipher suites (RC4 and 3DES off), 17 groups (the brainpool, NIST P-384,
    // P-521 and P-256 curves on), 17 signature schemes (ML-DSA off).
    tls_options();

    // The engine options of one connection: the enabled names in list order turned into codes (names
    // the engine does not know, and suites it refuses outright, are skipped), the versions and limits of
    // this record (negative limits count as 0). When no elliptic-curve group is left, the ECDHE suites
    // go; when then no ECDHE suite is left, the elliptic-curve groups go (ML-KEM groups stay). The
    // server names stay empty for the caller to fill, and a network end without close_notify stays an
    // error: a caller whose protocol frames its own messages opts in to tolerating it.
    protocol::tls::client2::options to_client_options() const;

    // Writes the chosen values (not the defaults) into `node`: the attributes "MinVersion",
    // "MaxVersion" ("1.2" for {3, 3}), "MinRsaModulusSizeInBits", "MinDhModulusSizeInBits", and the
    // child elements "CipherSuites", "Groups", "SignatureSchemes" whose text is a line feed before each
    // enabled name. The elliptic-curve groups among them also go to "EllipticCurves" (with its "Note"
    // attribute), which older readers take; with no such group that element is left as it was.
    // Attributes and elements are replaced when present. Returns `node`.
    xml::tree& write_to(xml::tree& node) const;
};

} // namespace krel::network
