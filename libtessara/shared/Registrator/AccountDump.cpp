// The account dump for support logs, and the comparison that tells the agents whether a changed
// account document needs them to rebuild anything.

#include <algorithm>

#include "krel_incident.h"
#include "shared/Registrator/Account.h"

namespace Registrator {

namespace {

using namespace AccountValues;

std::string_view sv(const krel::stable_array<char>& text) noexcept { return std::string_view(text.view()); }

// Written back by the SDK while it runs: a change of these must not rebuild the account.
constexpr std::string_view stateKeys[] = {"lastExtProvDate",           "lastExtProvMod",
                                          "lm_lastRegReport",          "broadsoft.lastRefresh",
                                          "broadsoft.failedAttemptCounter", "metaswitch.lastRefresh",
                                          "metaswitch.failedAttemptCounter", "sipRegistrationState"};

bool isStateKey(std::string_view name) noexcept {
    return std::find(std::begin(stateKeys), std::end(stateKeys), name) != std::end(stateKeys);
}

// The selector is a digest of the user's credentials: the log gets a short tag of it, enough to tell
// two accounts apart, not enough to test password guesses against.
constexpr std::size_t selectorShown = 8;

krel::string addressField(const krel::network::address& a) {
    krel::string out;
    a.append_to(out);
    return out;
}

krel::string number(std::int64_t value) {
    krel::string out;
    krel::format(out, "%{}", value);
    return out;
}

bool sameChild(const krel::xml::tree& a, const krel::xml::tree& b) noexcept {
    if (sv(a.name) != sv(b.name) || sv(a.data) != sv(b.data) || !(a.attributes == b.attributes) ||
        a.nodes.size() != b.nodes.size())
        return false;
    for (std::int32_t i = 0; i < a.nodes.size(); ++i)
        if (sv(a.nodes[i].name) != sv(b.nodes[i].name) || sv(a.nodes[i].data) != sv(b.nodes[i].data))
            return false;
    return true;
}

// The child of `in` with the name of `from`'s child at `index`, at the same occurrence of that name. A
// key written twice is compared occurrence by occurrence: matching every occurrence with the first
// would make a document differ from itself, and the agents would rebuild the account on every save.
const krel::xml::tree* sameOccurrence(const krel::xml::tree& in, const krel::xml::tree& from, std::int32_t index) noexcept {
    const std::string_view name = sv(from.nodes[index].name);
    std::int32_t occurrence = 0;
    for (std::int32_t j = 0; j < index; ++j)
        occurrence += sv(from.nodes[j].name) == name ? 1 : 0;
    for (const krel::xml::tree& child : in.nodes)
        if (sv(child.name) == name && occurrence-- == 0)
            return &child;
    return nullptr;
}

} // namespace

krel::array<std::pair<krel::string, krel::string>> Account::dumpFields(const CurrentPreferences& current) const {
    krel::array<std::pair<krel::string, krel::string>> f;
    const auto add = [&f](const char* name, krel::string value) {
        f.push_back(std::pair<krel::string, krel::string>(krel::string(name), std::move(value)));
    };
    const auto flag = [](bool b) { return krel::string(b ? "1" : "0"); };
    const auto yesNo = [](bool b) { return b ? "yes" : "no"; };
    add("id", _id);
    add("username", username);
    add("auth username", authUsername);
    add("domain", addressField(host));
    add("proxyServer", addressField(proxy));
    add("pelsoHost", addressField(pelsoTunnelHostAddress(current)));
    add("natTraversalMode", natTraversal);
    const StunServer stun = stunServer();
    add("stunServer", addressField(stun.server.empty() ? krel::network::address()
                                                       : krel::network::address::parse(stun.server.view(), 3478, true)));
    add("stunUser", STUNUsername);
    add("contactIP", contactIP);
    add("codecOrderWiFi", mediaWifi.codecOrder);
    add("codecOrder3G", media3G.codecOrder);
    add("vCodecOrderWiFi", mediaWifi.videoCodecOrder);
    add("vCodecOrder3G", media3G.videoCodecOrder);
    add("transport", transport);
    add("listen", listeningPort);
    const std::string_view selector = keyText(_document, "selector");
    add("sel", krel::string(selector.substr(0, std::min(selector.size(), selectorShown))));
    add("voicemailNumber", voiceMailNumber);
    add("mustUnregister", flag(pelsoMustUnregister));
    krel::string times;
    krel::format(times, "%{},%{},%{},%{}", mediaWifi.ptime, media3G.ptime, yesNo(mediaWifi.forcePtime), yesNo(media3G.forcePtime));
    add("codecTimes", std::move(times));
    krel::string honor;
    krel::format(honor, "%{},%{}", mediaWifi.honorTheirCodecList ? 1 : 0, media3G.honorTheirCodecList ? 1 : 0);
    add("honorTheirCodecList", std::move(honor));
    if (outboundProxy_enabled)
        add("outbound proxy", addressField(outboundProxy_host));
    add("keepAlive", flag(keepAlive));
    add("keepAlivePeriod", number(keepAlivePeriod));
    add("incoming calls", krel::string(icm.text()));
    add("incoming calls global", krel::string(current.icm.text()));
    return f;
}

void Account::dump() const {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Account dump");
        for (const auto& [name, value] : dumpFields(CurrentPreferences::current()))
            s.add_field(name.view(), value.view());
    }
}

bool Account::isSameAs(const Account& other) const {
    if (!(preferences == other.preferences) || !(icm == other.icm))
        return false;
    if (sv(_document.attributes.value_of("disabled")) != sv(other._document.attributes.value_of("disabled")))
        return false;
    static const krel::xml::tree none;
    for (std::int32_t i = 0; i < _document.nodes.size(); ++i) {
        const krel::xml::tree& child = _document.nodes[i];
        if (isStateKey(sv(child.name)))
            continue;
        const krel::xml::tree* theirs = sameOccurrence(other._document, _document, i);
        if (!sameChild(child, theirs ? *theirs : none))
            return false;
    }
    for (std::int32_t i = 0; i < other._document.nodes.size(); ++i)
        if (!isStateKey(sv(other._document.nodes[i].name)) && !sameOccurrence(_document, other._document, i))
            return false;
    return true;
}

} // namespace Registrator
