/*
 * Picks the client certificate to present to a server from an account's settings.
 * readCertificateList turns the XML into an ordered list, signallingHost works out which server
 * name counts, and selectClientCertificate weighs an explicit certificate, the list and a
 * fallback. The list step goes through findCertificate, which uses hostPatternCovers for wildcard
 * entries. The functions keep no state between calls.
 */
#include "shared/Account/HostCertificates.h"

#include "krel_network_address.h"
#include "shared/Security/Certificates/VerifierBase.h"

namespace Rurezizer::Account {

namespace {

char folded(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalNoCase(krel::array_const_ref<char> a, krel::array_const_ref<char> b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = 0; i < a.size(); ++i)
        if (folded(a[i]) != folded(b[i]))
            return false;
    return true;
}

} // namespace

// Nothing is filtered by content: entries with an empty host or certificate are kept, and
// findCertificate has to cope with them.
CertificateList readCertificateList(const krel::xml::tree& element) {
    CertificateList list;
    for (const krel::xml::tree& entry : element.nodes)
        if (entry.name.view() == krel::string_ref("certificate"))
            list.push_back(HostCertificate{entry.attributes.value_of("host"), entry.data});
    return list;
}

bool hostPatternCovers(krel::array_const_ref<char> pattern, krel::array_const_ref<char> host) noexcept {
    if (pattern.size() < 2 || pattern[0] != '*' || pattern[1] != '.')
        return false;
    const krel::array_const_ref<char> domain = pattern.sub(2);
    bool dot = false;
    for (std::int32_t i = 0; i < domain.size(); ++i) {
        if (domain[i] == '*')
            return false;
        if (domain[i] == '.') {
            dot = true;
            // The bound check comes first because a dot may be the last character. A trailing dot
            // passes this test and is refused after the loop.
            if (i + 1 < domain.size() && domain[i + 1] == '.')
                return false;
        }
    }
    // The test of dot also guards the indexing: an empty domain never sets it, so domain[0] and
    // the last character are read only when they exist.
    if (!dot || domain[0] == '.' || domain[domain.size() - 1] == '.')
        return false;
    // One label, a ".", then the domain.
    if (host.size() <= domain.size() + 1)
        return false;
    // For "a.b.example.com" against "*.example.com" this is 15 - 11 - 1 = 3, and the domain part
    // matches. The loop below then finds the dot at index 1 and refuses the host, as the star may
    // stand for one label only.
    const std::int32_t labelEnd = host.size() - domain.size() - 1;
    if (host[labelEnd] != '.' || !equalNoCase(host.sub(labelEnd + 1), domain))
        return false;
    for (std::int32_t i = 0; i < labelEnd; ++i)
        if (host[i] == '.')
            return false;
    return true;
}

krel::optional<krel::stable_array<char>> findCertificate(const CertificateList& list, krel::array_const_ref<char> host) {
    // No server has an empty name; entries without a host would match it.
    if (host.empty())
        return krel::optional<krel::stable_array<char>>();
    // Remembers the first covering pattern while the loop goes on looking for an equal host. One
    // pass is enough: an equal host returns at once, and the pattern is used only after the whole
    // list has been seen.
    const HostCertificate* covered = nullptr;
    for (const HostCertificate& entry : list) {
        if (entry.certificate.empty())
            continue;
        if (equalNoCase(entry.host.view(), host))
            return entry.certificate;
        // Testing covered first keeps the earliest pattern, and later ones are not even compared.
        if (!covered && hostPatternCovers(entry.host.view(), host))
            covered = &entry;
    }
    if (covered)
        return covered->certificate;
    return krel::optional<krel::stable_array<char>>();
}

krel::string signallingHost(bool outboundProxyEnabled, krel::array_const_ref<char> outboundProxyHost,
                            krel::array_const_ref<char> pushProxy, krel::array_const_ref<char> proxy,
                            krel::array_const_ref<char> host) {
    krel::array_const_ref<char> chosen = host;
    // An enabled outbound proxy with an empty host does not count, and the choice falls through to
    // the push proxy, the proxy and then the host.
    if (outboundProxyEnabled && !outboundProxyHost.empty())
        chosen = outboundProxyHost;
    else if (!pushProxy.empty())
        chosen = pushProxy;
    else if (!proxy.empty())
        chosen = proxy;
    return Security::Certificates::VerifierBase::peerHost(krel::network::address::parse(chosen, 0, false));
}

krel::stable_array<char> selectClientCertificate(krel::array_const_ref<char> explicitCertificate,
                                                 const CertificateList& list, krel::array_const_ref<char> host,
                                                 krel::array_const_ref<char> fallback) {
    // An explicit certificate wins without the list or the host being looked at. If nothing is
    // found and the fallback is empty, the result is empty too, so callers must be ready for an
    // empty certificate.
    if (!explicitCertificate.empty())
        return krel::stable_array<char>(explicitCertificate);
    if (krel::optional<krel::stable_array<char>> found = findCertificate(list, host))
        return *found;
    return krel::stable_array<char>(fallback);
}

} // namespace Rurezizer::Account
