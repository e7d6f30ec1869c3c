#include "Sip_Shared_Uri.h"

#include <utility>

#include "krel_xml_writer.h"
#include "sip/sip_address.h"
#include "sip/sip_message.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

krel::stable_array<char> unquoted(const krel::stable_array<char>& value) {
    return has_matching_quotes(value.view()) ? krel::stable_array<char>(without_matching_quotes(value.view())) : value;
}

krel::stable_array<char> value_or_empty(const krel::xml::tree& node, text name) {
    return node.attributes.value_of(name);
}

void copy_attributes(krel::xml::attribute_list& to, const krel::xml::attribute_list& from) {
    for (const krel::xml::attribute& a : from)
        to.set(a.name, a.value);
}

struct entry_row {
    const char* element;
    Uri CallerIds::*entry;
};

constexpr entry_row entries[] = {
    {"FromTo", &CallerIds::fromTo},
    {"AssertedIdentity", &CallerIds::assertedIdentity},
    {"PreferredIdentity", &CallerIds::preferredIdentity},
    {"RemotePartyId", &CallerIds::remotePartyId},
    {"InfoBodyFrom", &CallerIds::infoBodyFrom},
    {"InfoBodyTo", &CallerIds::infoBodyTo},
};

} // namespace

bool Uri::isEmpty() const noexcept {
    return scheme.view().empty() && displayName.view().empty() && user.view().empty() && userParams.empty() &&
           host.view().empty() && port.view().empty() && params.empty();
}

void Uri::swap(Uri& other) noexcept {
    std::swap(*this, other);
}

void Uri::fromTree(const krel::xml::tree& uri, text defaultScheme) {
    const krel::stable_array<char> s = value_or_empty(uri, "scheme");
    scheme = s.view().empty() ? krel::stable_array<char>(defaultScheme) : s;
    user = value_or_empty(uri, "user");
    userParams = child(uri, "UserParams").attributes;
    host = value_or_empty(uri, "host");
    port = value_or_empty(uri, "port");
    params = child(uri, "Params").attributes;
}

void Uri::toTree(krel::xml::tree& uri, text defaultScheme) const {
    uri.attributes.set("scheme", scheme.view().empty() ? krel::stable_array<char>(defaultScheme) : scheme);
    uri.attributes.set("user", user);
    uri.attributes.set("host", host);
    if (!port.view().empty())
        uri.attributes.set("port", port);
    if (!userParams.empty())
        copy_attributes(child_add(uri, "UserParams").attributes, userParams);
    if (!params.empty())
        copy_attributes(child_add(uri, "Params").attributes, params);
}

void Uri::readNameAddr(const krel::xml::tree& header, text defaultScheme) {
    displayName = unquoted(value_or_empty(header, "display-name"));
    fromTree(child(header, "Uri"), defaultScheme);
}

krel::xml::tree& Uri::writeNameAddr(krel::xml::tree& header, text defaultScheme) const {
    if (!displayName.view().empty())
        header.attributes.set("display-name", displayName);
    toTree(child_add(header, "Uri"), defaultScheme);
    return header;
}

krel::string Uri::toText(text defaultScheme, bool keepHashInUser) const {
    krel::xml::tree uri("Uri");
    toTree(uri, defaultScheme);
    krel::string out;
    write_uri(out, uri, keepHashInUser);
    return out;
}

void Uri::toDumpXml(krel::xml::tree& node) const {
    node.attributes.set("Scheme", scheme);
    node.attributes.set("UserDisplayName", displayName);
    node.attributes.set("UserName", user);
    node.attributes.set("Domain", host);
    node.attributes.set("DomainPort", port);
    if (!userParams.empty())
        copy_attributes(child_add(node, "UserParams").attributes, userParams);
    if (!params.empty())
        copy_attributes(child_add(node, "Params").attributes, params);
}

void CallerIds::readIdentityHeader(Uri& entry, const krel::xml::tree& message, text sourceName, text defaultScheme) {
    const tree& headers = child(message, "Headers");
    const std::int32_t at = headers.nodes.find_index(sourceName);
    entry = Uri();
    if (at >= 0)
        entry.readNameAddr(headers.nodes[at], defaultScheme);
}

void CallerIds::fromMessage(const krel::xml::tree& message, text headerName, text defaultScheme) {
    readIdentityHeader(fromTo, message, headerName, defaultScheme);
    readIdentityHeader(assertedIdentity, message, "P-Asserted-Identity", defaultScheme);
    readIdentityHeader(preferredIdentity, message, "P-Preferred-Identity", defaultScheme);
    readIdentityHeader(remotePartyId, message, "Remote-Party-ID", defaultScheme);
}

void CallerIds::fromRequestFrom(const krel::xml::tree& message, text defaultScheme) {
    fromMessage(message, "From", defaultScheme);
}

void CallerIds::fromRequestTo(const krel::xml::tree& message, text defaultScheme) {
    fromMessage(message, "To", defaultScheme);
}

krel::string CallerIds::toXmlText() const {
    krel::xml::tree root("CallerIds");
    for (const entry_row& row : entries) {
        const Uri& entry = this->*row.entry;
        if (entry.isEmpty())
            continue;
        auto node = krel::auto_ptr<krel::xml::tree>(new krel::xml::tree(krel::stable_array<char>(row.element)));
        entry.writeNameAddr(root.nodes.append(std::move(node)), text());
    }
    krel::string out;
    krel::xml::append_compact(out, root);
    return out;
}

bool CallerIds::fromXmlText(text xml) {
    krel::xml::tree root;
    if (!root.parse(xml) || root.name.view() != text("CallerIds"))
        return false;
    for (const entry_row& row : entries) {
        const std::int32_t at = root.nodes.find_index(row.element);
        if (at >= 0)
            (this->*row.entry).readNameAddr(root.nodes[at], text());
    }
    return true;
}

krel::xml::tree& CallerIds::toDumpXml(krel::xml::tree& node) const {
    for (const entry_row& row : entries) {
        const Uri& entry = this->*row.entry;
        if (!entry.isEmpty())
            entry.toDumpXml(child_add(node, row.element));
    }
    return node;
}

} // namespace Sip
