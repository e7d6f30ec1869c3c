#pragma once

// The stack's address record (Sip::Uri) with its conversions to and from the "Uri" and name-addr nodes
// of a message tree, and the six identities a call presents (Sip::CallerIds) with the XML text form in
// which call handling passes them on.
//
// Plain values over message trees: no shared state, any thread that owns the trees.

#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

namespace Sip {

class Uri {
public:
    krel::stable_array<char> scheme;
    krel::stable_array<char> displayName;
    krel::stable_array<char> user;
    // Parameters in order; an empty value stands for a parameter without "=".
    krel::xml::attribute_list userParams;
    krel::stable_array<char> host;
    krel::stable_array<char> port;
    krel::xml::attribute_list params;

    // All texts and both lists empty.
    bool isEmpty() const noexcept;
    void swap(Uri& other) noexcept;

    // Every field but the display name from a "Uri" node; a missing or empty "scheme" gives
    // `defaultScheme`, other missing parts empty texts.
    void fromTree(const krel::xml::tree& uri, krel::array_const_ref<char> defaultScheme);
    // Into a "Uri" node: "scheme" (the default when the record has none), "user" and "host" always,
    // "port" only when not empty, the parameter lists into "UserParams" and "Params" when not empty
    // (attributes of the same names overwritten, others kept).
    void toTree(krel::xml::tree& uri, krel::array_const_ref<char> defaultScheme) const;
    // Display name (one pair of matching quotes removed) and URI from a name-addr header node.
    void readNameAddr(const krel::xml::tree& header, krel::array_const_ref<char> defaultScheme);
    // The reverse; an empty display name leaves the node's attribute as it was. Returns the node.
    krel::xml::tree& writeNameAddr(krel::xml::tree& header, krel::array_const_ref<char> defaultScheme) const;
    // The URI as SIP text, printed from a node that toTree built.
    krel::string toText(krel::array_const_ref<char> defaultScheme, bool keepHashInUser = true) const;
    // The diagnostic form: "Scheme", "UserDisplayName", "UserName", "Domain", "DomainPort" always, the
    // lists as "UserParams" and "Params" children when not empty. Never read back.
    void toDumpXml(krel::xml::tree& node) const;

    friend bool operator==(const Uri&, const Uri&) = default;
};

class CallerIds {
public:
    // In the order of the record's XML form.
    Uri fromTo;             // "FromTo": From (incoming side) or To (outgoing side)
    Uri assertedIdentity;   // "AssertedIdentity": P-Asserted-Identity
    Uri preferredIdentity;  // "PreferredIdentity": P-Preferred-Identity
    Uri remotePartyId;      // "RemotePartyId": Remote-Party-ID
    Uri infoBodyFrom;       // "InfoBodyFrom": never read from headers
    Uri infoBodyTo;         // "InfoBodyTo": never read from headers

    // Entry one from the named header (empty when the message has none), entries two to four from the
    // identity headers; the info-body entries stay as they are. Only the first header of a name counts.
    void fromMessage(const krel::xml::tree& message, krel::array_const_ref<char> headerName,
                     krel::array_const_ref<char> defaultScheme);
    void fromRequestFrom(const krel::xml::tree& message, krel::array_const_ref<char> defaultScheme);
    void fromRequestTo(const krel::xml::tree& message, krel::array_const_ref<char> defaultScheme);
    // One entry from the header the identity source names ("P-Asserted-Identity", ...), or empty.
    static void readIdentityHeader(Uri& entry, const krel::xml::tree& message, krel::array_const_ref<char> sourceName,
                                   krel::array_const_ref<char> defaultScheme);

    // Compact XML text: a "CallerIds" root with one child per non-empty entry.
    krel::string toXmlText() const;
    // False (and the record untouched) when the text is no XML or its root is not exactly "CallerIds";
    // entries whose element is missing keep what they held.
    [[nodiscard]] bool fromXmlText(krel::array_const_ref<char> text);
    // The diagnostic form of every non-empty entry under its element name. Returns the node.
    krel::xml::tree& toDumpXml(krel::xml::tree& node) const;

    friend bool operator==(const CallerIds&, const CallerIds&) = default;
};

} // namespace Sip
