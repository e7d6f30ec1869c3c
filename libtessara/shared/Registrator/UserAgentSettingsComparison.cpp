#include "shared/Registrator/UserAgentSettingsComparison.h"

namespace Registrator {
namespace {

bool sameText(const krel::stable_array<char>& a, const krel::stable_array<char>& b) noexcept {
    return a.view() == b.view();
}

// The attributes pairwise, last to first.
bool sameAttributes(const krel::xml::tree& a, const krel::xml::tree& b) noexcept {
    if (a.attributes.size() != b.attributes.size())
        return false;
    for (std::int32_t i = a.attributes.size() - 1; i >= 0; --i)
        if (!sameText(a.attributes[i].name, b.attributes[i].name) ||
            !sameText(a.attributes[i].value, b.attributes[i].value))
            return false;
    return true;
}

void appendDifference(krel::string& out, const krel::xml::tree& a, const krel::xml::tree& b);

bool differs(const krel::xml::tree& a, const krel::xml::tree& b, krel::string& below) {
    appendDifference(below, a, b);
    return !below.empty() || !sameText(a.name, b.name) || !sameText(a.data, b.data) || !sameAttributes(a, b);
}

void appendDifference(krel::string& out, const krel::xml::tree& a, const krel::xml::tree& b) {
    if (a.nodes.size() != b.nodes.size()) {
        out.append(krel::string_ref("!size!"));
        return;
    }
    if (a.attributes.size() != b.attributes.size()) {
        out.append(krel::string_ref("!attr_size!"));
        return;
    }
    for (std::int32_t i = 0; i < a.attributes.size(); ++i) {
        const krel::xml::attribute& x = a.attributes[i];
        const krel::xml::attribute& y = b.attributes[i];
        if (!sameText(x.name, y.name) || !sameText(x.value, y.value)) {
            out.append(krel::string_ref("@"));
            out.append(x.name.view());
            out.append(krel::string_ref("="));
            out.append(y.value.view());
            return;
        }
    }
    for (std::int32_t i = 0; i < a.nodes.size(); ++i) {
        krel::string below;
        if (differs(a.nodes[i], b.nodes[i], below)) {
            out.append(a.nodes[i].name.view());
            out.append(krel::string_ref("/"));
            out.append(below.view());
            return;
        }
    }
}

bool sameSecrets(const SipUserAgentSettings& a, const SipUserAgentSettings& b) {
    if (a.sip.ProxyPassword.view() != b.sip.ProxyPassword.view() || a.stunPassword.view() != b.stunPassword.view())
        return false;
    if (!a.msrpServers || !b.msrpServers)
        return !a.msrpServers == !b.msrpServers;
    if (a.msrpServers->size() != b.msrpServers->size())
        return false;
    for (std::int32_t i = 0; i < a.msrpServers->size(); ++i)
        if ((*a.msrpServers)[i].password.view() != (*b.msrpServers)[i].password.view())
            return false;
    return true;
}

} // namespace

void writeUserAgentSettings(const SipUserAgentSettings& settings, krel::xml::tree& root, krel::string_ref name) {
    const std::int32_t at = root.find_node_index(name);
    krel::xml::tree& ua = at >= 0 ? root.nodes[at] : root.add_node(krel::stable_array<char>(name));
    krel::xml::tree dump = settings.dump();
    // The MSRP servers get a child of their own, so that settings gaining them differ at the top.
    krel::xml::tree msrp(krel::stable_array<char>("Msrp"));
    for (std::int32_t i = dump.nodes.find_index(krel::string_ref("MsrpServer")); i >= 0;
         i = dump.nodes.find_index(krel::string_ref("MsrpServer")))
        msrp.add_node(dump.remove_node(i));
    ua.nodes.clear();
    for (std::int32_t i = 0; i < dump.nodes.size(); ++i)
        ua.add_node(dump.nodes[i]);
    settings.media.writeXml(root.add_node(krel::stable_array<char>("Rtp")));
    if (settings.msrpServers)
        root.add_node(std::move(msrp));
}

krel::string settingsDifference(const krel::xml::tree& a, const krel::xml::tree& b) {
    krel::string out;
    appendDifference(out, a, b);
    return out;
}

bool sameUserAgentSettings(const SipUserAgentSettings& a, const SipUserAgentSettings& b) {
    if (!sameSecrets(a, b))
        return false;
    krel::xml::tree x(krel::stable_array<char>("settings"));
    krel::xml::tree y(krel::stable_array<char>("settings"));
    writeUserAgentSettings(a, x, "ua");
    writeUserAgentSettings(b, y, "ua");
    return settingsDifference(x, y).empty();
}

} // namespace Registrator
