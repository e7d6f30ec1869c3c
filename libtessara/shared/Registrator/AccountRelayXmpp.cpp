// The relay credentials, addresses and client certificate of an account, and its XMPP settings.

#include <string>

#include "krel_exception.h"
#include "shared/NumberRewriting/ContextFactoryService.h"
#include "shared/NumberRewriting/NumberRewriter.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/CodecOrder.h"
#include "shared/Registrator/RelayAddress.h"
#include "shared/Registrator/XmppUserAgentSettings.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "shared/SdkServiceHolder.h"

namespace Registrator {

namespace {

using namespace AccountValues;

// The view borrows the string's characters, so the string has to outlive it. A temporary passed in
// here lasts only to the end of the full expression, which is enough for the call arguments below.
std::string_view sv(const krel::string& text) noexcept { return std::string_view(text.view()); }

bool equalsNocase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && krel::equals_nocase(krel::string_ref(a), krel::string_ref(b));
}

krel::string hostText(const krel::network::address& a) {
    return krel::network::address::host_to_string(a, krel::string_ref());
}

// "*.domain" covers exactly one label in front of a domain of at least two labels.
bool wildcardCovers(std::string_view pattern, std::string_view host) noexcept {
    // The search from index 1 skips the leading asterisk, so a pattern with a second one is
    // refused.
    if (pattern.size() < 2 || !pattern.starts_with("*.") || pattern.find('*', 1) != std::string_view::npos)
        return false;
    const std::string_view suffix = pattern.substr(2);
    if (suffix.find('.') == std::string_view::npos || suffix.starts_with('.') || suffix.ends_with('.') ||
        suffix.find("..") != std::string_view::npos)
        return false;
    // The host needs a dot and at least one character in front of the suffix. For "*.b.c" the
    // suffix has 3 characters, so a host of 4 or fewer, such as ".b.c", ends here and the
    // subtractions below cannot wrap around.
    if (host.size() <= suffix.size() + 1)
        return false;
    const std::string_view ending = host.substr(host.size() - suffix.size() - 1);
    if (ending[0] != '.' || !equalsNocase(ending.substr(1), suffix))
        return false;
    // For "a.b.c" the label is "a" and the pattern covers it; for "x.a.b.c" the label is "x.a",
    // and its dot rules it out.
    const std::string_view label = host.substr(0, host.size() - suffix.size() - 1);
    return !label.empty() && label.find('.') == std::string_view::npos;
}

// The certificate of the list's entry for a host: an exact name (case ignored) before a wildcard.
const krel::string* certificateFor(const krel::array<ClientCertificate>& list, std::string_view host) noexcept {
    // Exact names get a pass of their own, so a wildcard earlier in the list cannot win over them.
    // Entries with an empty certificate are passed over in both loops. The result points into the
    // list and lasts only as long as the entry does.
    for (const ClientCertificate& c : list)
        if (!c.certificate.empty() && equalsNocase(sv(c.host), host))
            return &c.certificate;
    for (const ClientCertificate& c : list)
        if (!c.certificate.empty() && wildcardCovers(sv(c.host), host))
            return &c.certificate;
    return nullptr;
}

// A port outside 0 to 65535 becomes "0" instead of being cut down to 16 bits by the cast.
krel::string portText(std::int32_t port) {
    krel::string text;
    if (port >= 0 && port <= 65535)
        krel::network::append_port(text, static_cast<std::uint16_t>(port));
    else
        text = krel::string("0");
    return text;
}

} // namespace

XmppAddress parseXmppAddress(std::string_view text) {
    XmppAddress a;
    // The resource is split off at the first slash before the "@" is looked for, so it may itself
    // hold both characters: "u@d/r@1/x" gives local part "u", domain "d" and resource "r@1/x".
    // Without a slash, substr(0, npos) keeps the whole text.
    const std::size_t slash = text.find('/');
    const std::string_view bare = text.substr(0, slash);
    if (slash != std::string_view::npos)
        a.resource = krel::string(text.substr(slash + 1));
    // The last "@" divides the rest, so a local part may contain another one. Text without any "@"
    // is taken as a domain alone.
    const std::size_t at = bare.rfind('@');
    if (at == std::string_view::npos) {
        a.domain = krel::string(bare);
    } else {
        a.localPart = krel::string(bare.substr(0, at));
        a.domain = krel::string(bare.substr(at + 1));
    }
    return a;
}

krel::string Account::pushProxyOrProxy() const {
    const std::string_view push = keyText(_document, "pushProxy");
    return krel::string(push.empty() ? keyText(_document, "proxy") : push);
}

bool Account::isLocalPelso() const noexcept { return Relay::usesLocalRelay(icm, sv(pelsoHost)); }

// The account's own certificate for this purpose wins outright. Otherwise the list is searched by
// the name of the signalling host, and the general client certificate is the last resort.
krel::string Account::pelsoClientCertificate() const {
    if (!clientCertificateForPelso.empty())
        return clientCertificateForPelso;
    std::string_view signalling;
    const std::string_view push = keyText(_document, "pushProxy");
    // Declared outside the branches because signalling may point into it until the host has been
    // read below.
    krel::string outbound;
    if (outboundProxy_enabled && isSet(outboundProxy_host)) {
        outbound = addressText(outboundProxy_host);
        signalling = sv(outbound);
    } else if (!push.empty()) {
        signalling = push;
    } else if (const std::string_view proxyText = keyText(_document, "proxy"); !proxyText.empty()) {
        signalling = proxyText;
    } else {
        signalling = keyText(_document, "host");
    }
    // The text is read as an address and only its host is kept, so that the value compared with
    // the list's host names carries no port.
    const krel::string host = hostText(readAddress(signalling));
    if (const krel::string* c = certificateFor(clientCertificates, sv(host)))
        return *c;
    return clientCertificate;
}

krel::string Account::builtInPelsoRegistrationServer() { return krel::string(); }

krel::string Account::pelsoRegistrationServer(const CurrentPreferences& preferences) const {
    if (!isLocalPelso())
        return pelsoRegServer.empty() ? builtInPelsoRegistrationServer() : pelsoRegServer;
    const std::string_view given = sv(pelsoRegServer);
    krel::network::address a = readAddress(given.empty() ? std::string_view("127.0.0.1") : given);
    const std::int32_t port = preferences.localPelsoHttpListeningPort;
    if (port > 0 && port <= 65535)
        a.port = static_cast<std::uint16_t>(port);
    return addressText(a);
}

// Turns the leading bits of the selector into hex text, four bits to a character. For 10 bits and
// the selector "a7c3", "a" and "7" are taken whole and 2 bits remain; "c" is 12, 12 >> 2 is 3, and
// the result is "a73". A selector that is too short yields a shorter prefix, and a length of zero
// or less an empty one.
krel::string Account::pelsoHostPrefix() const {
    const std::string_view selector = keyText(_document, "selector");
    std::int32_t n = pelsoHostPrefixBitLength;
    std::string prefix;
    std::size_t i = 0;
    while (n >= 4 && i < selector.size()) {
        prefix.push_back(selector[i++]);
        n -= 4;
    }
    if (n >= 1 && n <= 3 && i < selector.size()) {
        const char c = selector[i];
        // A character that is not a hex digit counts as 0 here, whereas the loop above copies
        // characters unchecked.
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 0;
        prefix.push_back("0123456789abcdef"[digit >> (4 - n)]);
    }
    return krel::string(std::string_view(prefix));
}

krel::network::address Account::pelsoHostAddress(const CurrentPreferences& preferences) const {
    const bool local = isLocalPelso();
    // The prefix is built only for a relay that is not local and only when a bit length is set;
    // otherwise an empty one is passed on.
    const krel::string prefix = !local && pelsoHostPrefixBitLength > 0 ? pelsoHostPrefix() : krel::string();
    return Relay::address(local, sv(prefix), sv(pelsoHost), {}, "udp", sv(portText(preferences.localPelsoListeningPort)));
}

krel::network::address Account::pelsoTunnelHostAddress(const CurrentPreferences& preferences) const {
    const bool local = isLocalPelso();
    const krel::string prefix = !local && pelsoHostPrefixBitLength > 0 ? pelsoHostPrefix() : krel::string();
    return Relay::address(local, sv(prefix), sv(pelsoTunnelHost), sv(pelsoHost), sv(relayTransport),
                          sv(portText(preferences.localPelsoListeningPort)));
}

krel::string Account::pelsoTransport() const { return isLocalPelso() ? krel::string("tcp") : relayTransport; }

RelayTestEndpoint Account::pelsoTestEndpoint(const CurrentPreferences& preferences) const {
    const bool local = isLocalPelso();
    RelayTestEndpoint e;
    e.address = Relay::address(local, {}, sv(pelsoHost), {}, "udp", sv(portText(preferences.localPelsoListeningPort)));
    // Only the length of the prefix is reported, since the address above is built without one; a
    // local relay or a length below 1 gives 0.
    e.prefixLengthInBits = !local && pelsoHostPrefixBitLength >= 1 ? pelsoHostPrefixBitLength : 0;
    e.transport = pelsoTransport();
    e.tls = sv(e.transport) == "tls";
    e.notTls = !e.tls;
    e.alwaysSet = true;
    e.port = e.secondPort = e.address.port;
    e.thirdPort = 0;
    return e;
}

krel::auto_ptr<XmppUserAgentSettings> Account::createXmppSettings() const {
    krel::auto_ptr<XmppUserAgentSettings> s(new XmppUserAgentSettings());
    s->accountId = _id;
    s->username = username;
    s->domain = hostText(host);
    try {
        if (const auto runtime = Rurezizer::SdkServiceHolder::get<Rurezizer::Runtime::RuntimeInfoService>().lock())
            s->resource = runtime->getAppName();
    } catch (const krel::exception&) {
        // Without the SDK's registry the resource stays empty and the server assigns one.
    }
    s->password = password;
    s->proxyHost = hostText(proxy);
    // Port 0 means that none is set, and proxyPort then stays empty.
    if (proxy.port != 0)
        krel::network::append_port(s->proxyPort, proxy.port);
    fillMediaSettings(s->media, CodecOrder(), CurrentPreferences::current());
    return s;
}

XmppAddress Account::xmppAddressOf(const NumberRewriting::Rewriter& rewriter, const krel::generic_peer_address& target) const {
    return xmppAddressOf(rewriter, target, NumberRewriting::ContextFactoryService::contextFor(_id.view()));
}

XmppAddress Account::xmppAddressOf(const NumberRewriting::Rewriter& rewriter, const krel::generic_peer_address& target,
                                   const NumberRewriting::Context& context) const {
    // A phone number passes through the caller's rules first and then through the account's own
    // rules in rewriteNumber, the same order as in dialTargetText. The result becomes the local
    // part at the account's host.
    if (target.kind == krel::generic_peer_address::phone_number) {
        const NumberRewriting::Result first = rewriter.rewrite(sv(target.text), context);
        XmppAddress a;
        a.localPart = rewriteNumber(sv(first.number), context);
        a.domain = hostText(host);
        return a;
    }
    if (target.kind == krel::generic_peer_address::none || target.text.empty())
        return XmppAddress();
    XmppAddress a = parseXmppAddress(sv(target.text));
    // Reached by text such as "u@" or "/r", where parsing finds no domain; the account's host
    // fills the gap.
    if (a.domain.empty())
        a.domain = hostText(host);
    return a;
}

} // namespace Registrator
