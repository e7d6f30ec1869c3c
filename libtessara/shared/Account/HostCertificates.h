// Client certificates per server: an account's "clientCertificates" list ties certificates to host
// names or to one-label wildcard patterns ("*.example.com"); "clientCertificate" is the fallback
// and "clientCertificateForPelso" overrides both. The certificate verifier keeps its host-keyed
// lists in the same form and matches them the same way.
//
// XML form: children named exactly "certificate", attribute "host", text = the certificate as
// stored; other children are ignored; entries keep document order.
//
// Any thread; pure functions.
#pragma once

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

namespace Rurezizer::Account {

struct HostCertificate {
    // A host name or "*." and a domain; empty when the element had no "host".
    krel::stable_array<char> host;
    krel::stable_array<char> certificate;
};
using CertificateList = krel::array<HostCertificate>;

CertificateList readCertificateList(const krel::xml::tree& element);

// Whether the pattern ("*." + a domain of at least two labels, no other "*", no empty label) covers
// the host with exactly one label in front of the domain, ASCII case ignored.
bool hostPatternCovers(krel::array_const_ref<char> pattern, krel::array_const_ref<char> host) noexcept;

// Entries with an empty certificate never match. The first entry whose host equals the wanted one
// (ASCII case ignored) wins; else the first whose pattern covers it; else none. An empty host
// matches nothing.
krel::optional<krel::stable_array<char>> findCertificate(const CertificateList& list, krel::array_const_ref<char> host);

// The host whose certificate is wanted: the outbound proxy's when enabled and set, else the push
// proxy, else the proxy, else the host; reduced to its host name (or IP address text) without port
// or brackets (an IP address in the address layer's text form).
krel::string signallingHost(bool outboundProxyEnabled, krel::array_const_ref<char> outboundProxyHost,
                            krel::array_const_ref<char> pushProxy, krel::array_const_ref<char> proxy,
                            krel::array_const_ref<char> host);

// The explicit certificate when set; else the list's match for the host; else the fallback.
krel::stable_array<char> selectClientCertificate(krel::array_const_ref<char> explicitCertificate,
                                                 const CertificateList& list, krel::array_const_ref<char> host,
                                                 krel::array_const_ref<char> fallback);

} // namespace Rurezizer::Account
