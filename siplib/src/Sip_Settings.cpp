/*
 * Gives the account settings record its move operations and its diagnostic XML form. toLoggingXml
 * starts at the whole record and hands each nested group a child node to fill, down to single
 * attributes written by the small set helpers. Enumerations pass through name functions that have
 * a fallback text for unknown numbers. Moving runs through the member-wise swap, so a moved-from
 * record holds the defaults.
 */
#include "Sip_Settings.h"

#include <string>
#include <utility>

#include "sip/sip_message.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;
using krel::xml::tree;

void set(tree& node, const char* name, text value) {
    node.attributes.set(krel::stable_array<char>(name), krel::stable_array<char>(value));
}

void set(tree& node, const char* name, const SettingsText& value) {
    node.attributes.set(krel::stable_array<char>(name), value);
}

void set_flag(tree& node, const char* name, bool value) {
    set(node, name, text(value ? "Yes" : "No"));
}

void set_number(tree& node, const char* name, std::int32_t value) {
    // The view passed on points into this local string, so the attribute needs its own text before
    // the function returns; the stable_array made in set provides it.
    const std::string digits = std::to_string(value);
    set(node, name, text(digits));
}

// The address in its text form; empty when nothing of it is set.
void set_address(tree& node, const char* name, const krel::network::address& a) {
    krel::string out;
    // One set part is enough for the text form: port 5060 alone is written, while an address with
    // no host, no IPv4, no IPv6 and port 0 leaves the attribute empty.
    if (!a.host.empty() || a.ipv4 != 0 || a.has_ipv6() || a.port != 0)
        a.append_to(out);
    set(node, name, out.view());
}

// Appends a new copy of each child, so the log tree owns its nodes and the settings stay
// untouched; the parent's own name and attributes are not carried over.
void copy_children(tree& to, const tree& from) {
    for (const tree& c : from.nodes)
        to.nodes.append(krel::auto_ptr<tree>(new tree(c)));
}

// Keeps the order and puts a comma before every entry but the first: "486" and "600" become
// "486,600", and an empty list gives an empty text. Entries are not quoted, so one that held a
// comma would read as two.
krel::string joined(const krel::array<SettingsText>& list) {
    krel::string out;
    for (std::int32_t i = 0; i < list.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        out.append(list[i].view());
    }
    return out;
}

} // namespace

const char* interopVariantName(InteropVariant v) noexcept {
    const char* name = interopVariantNameOrEmpty(v);
    return *name ? name : "!!!";
}

const char* interopVariantNameOrEmpty(InteropVariant v) noexcept {
    // There is no default label, so a compiler can warn when an enumerator is added without a
    // name. The return after the switch serves numbers outside the enumeration, which a variable
    // of this type can hold, for instance 7.
    switch (v) {
    case InteropVariant::Standard:
        return "Standard";
    case InteropVariant::Cisco:
        return "Cisco";
    case InteropVariant::IpMultimediaSubsystem:
        return "IpMultimediaSubsystem";
    }
    return "";
}

const char* presenceModeName(PresenceMode m) noexcept {
    switch (m) {
    case PresenceMode::None:
        return "None";
    case PresenceMode::Publish:
        return "Publish";
    case PresenceMode::P2P:
        return "P2P";
    }
    return "";
}

const char* digestVariantName(DigestVariant v) noexcept {
    switch (v) {
    case DigestVariant::Standard:
        return "Standard";
    case DigestVariant::MagicJack:
        return "MagicJack";
    }
    return "!!!";
}

const char* nationalLanguageIdentifierName(NationalLanguageIdentifier n) noexcept {
    // Indexed by the enumerator's number, so the order must follow the enumeration: Unspecified is
    // 0, Hindi 6, Urdu 13. A language added there needs its name at the same place here.
    static constexpr const char* names[] = {"Unspecified", "Turkish", "Spanish",   "Portuguese", "Bengali",
                                            "Gujarati",    "Hindi",   "Kannada",   "Malayalam",  "Oriya",
                                            "Punjabi",     "Tamil",   "Telugu",    "Urdu"};
    const auto i = static_cast<std::int32_t>(n);
    return i >= 0 && i < static_cast<std::int32_t>(std::size(names)) ? names[i] : "!!!";
}

tree& Settings::Stun::toLoggingXml(tree& node) const {
    set_address(node, "ServerAddress", ServerAddress);
    set_flag(node, "IgnoreSymmetricNat", IgnoreSymmetricNat);
    return node;
}

void Settings::TransportLayer::swap(TransportLayer& other) noexcept {
    // std::swap works through the type's implicit move operations and does not call this member.
    // Giving the type move operations built on this swap would make the two call each other
    // without end.
    std::swap(*this, other);
}

tree& Settings::TransportLayer::toLoggingXml(tree& node) const {
    set(node, "UserAgent", UserAgent);
    set_address(node, "LocalAddress", LocalAddress);
    set_flag(node, "EnableUdpMessagesFromUnknownAddresses", EnableUdpMessagesFromUnknownAddresses);
    set_flag(node, "EnableDnsAaaa", EnableDnsAaaa);
    set_flag(child_add(child_add(node, "MessageFormat"), "IsUserUnreservedOverride"), "Hash",
             MessageFormatIsUserUnreservedOverrideHash);
    Stun_.toLoggingXml(child_add(node, "Stun"));
    // The node is made even when no options are set, so an empty Tls element stands for the
    // transport's own defaults.
    tree& tls = child_add(node, "Tls");
    if (Tls)
        Tls->write_to(tls);
    return node;
}

tree& Settings::RegistrationState::toLoggingXml(tree& node) const {
    set(node, "Rinstance", Rinstance);
    set(node, "CallId", CallId);
    set(node, "SeqNo", SeqNo);
    copy_children(child_add(node, "RegisteredContacts"), RegisteredContacts);
    return node;
}

void Settings::Cisco::swap(Cisco& other) noexcept {
    std::swap(*this, other);
}

tree& Settings::Cisco::toLoggingXml(tree& node) const {
    set_flag(node, "EnableFeatureHold", EnableFeatureHold);
    set_flag(node, "EnableSessionPersistency", EnableSessionPersistency);
    set_number(node, "PauseBetweenActiveServerSelectionCyclesInMilliseconds",
               PauseBetweenActiveServerSelectionCyclesInMilliseconds);
    set_number(node, "PauseBetweenStandbyServerSelectionCyclesInMilliseconds",
               PauseBetweenStandbyServerSelectionCyclesInMilliseconds);
    set_number(node, "PauseBetweenStandbyServerVerificationCyclesInMilliseconds",
               PauseBetweenStandbyServerVerificationCyclesInMilliseconds);
    set_number(node, "PauseBetweenFallbackServerSelectionCyclesInMilliseconds",
               PauseBetweenFallbackServerSelectionCyclesInMilliseconds);
    set_number(node, "TransportErrorMinReactionDelayInMilliseconds", TransportErrorMinReactionDelayInMilliseconds);
    set_number(node, "TransportErrorMaxReactionDelayInMilliseconds", TransportErrorMaxReactionDelayInMilliseconds);
    tree& sets = child_add(node, "RedundantRouteSets");
    for (const tree& routeSet : RedundantRouteSets) {
        // Each set gets a node named RouteSet whatever its own node is called, in the order of the
        // configured list. append takes over the new node and returns a reference to it, into
        // which the routes are then copied.
        tree& one = sets.nodes.append(krel::auto_ptr<tree>(new tree(krel::stable_array<char>("RouteSet"))));
        copy_children(one, routeSet);
    }
    return node;
}

tree& Settings::ShortMessageService::toLoggingXml(tree& node) const {
    set(node, "ServiceCentreUri", ServiceCentreUri);
    set(node, "ServiceCentreNumber", ServiceCentreNumber);
    set(node, "NationalLanguageIdentifier", text(nationalLanguageIdentifierName(NationalLanguageIdentifier_)));
    set_flag(node, "RequestStatusReport", RequestStatusReport);
    set_flag(node, "EnableDataCodingUcs2", EnableDataCodingUcs2);
    return node;
}

tree& Settings::DigestAuthentication::toLoggingXml(tree& node) const {
    set(node, "Variant", text(digestVariantName(Variant)));
    set_number(node, "MaxNonceChangeCountWithoutStaleFlag", MaxNonceChangeCountWithoutStaleFlag);
    return node;
}

tree& Settings::AdditionalResponseCodes::toLoggingXml(tree& node) const {
    set(node, "CalledPartyBusy", joined(CalledPartyBusy).view());
    set(node, "Unauthorized", joined(Unauthorized).view());
    return node;
}

void Settings::Optional::swap(Optional& other) noexcept {
    std::swap(*this, other);
}

tree& Settings::Optional::toLoggingXml(tree& node) const {
    set(node, "InteropVariant", text(interopVariantName(InteropVariant_)));
    set(node, "DomainPort", DomainPort);
    set(node, "UserDisplayName", UserDisplayName);
    set(node, "InviteUserName", InviteUserName);
    set(node, "RemotePartyId", RemotePartyId);
    set(node, "AssertedIdentity", AssertedIdentity);
    set(node, "PreferredIdentity", PreferredIdentity);
    set(node, "RequiredRemoteUserAgent", RequiredRemoteUserAgent);
    set(node, "RequiredRemoteServer", RequiredRemoteServer);
    set(node, "PreferredRegistrationExpires", PreferredRegistrationExpires);
    set(node, "PreferredSubscriptionExpires", PreferredSubscriptionExpires);
    krel::string rule;
    UserNameMatchingSpec.write(rule);
    set(node, "UserNameMatchingSpec", rule.view());
    set_number(node, "RegistrationRefreshFactorInPercents", RegistrationRefreshFactorInPercents);
    set_number(node, "ReinviteRetryMaxTimeToWaitForWorkingNetwork", ReinviteRetryMaxTimeToWaitForWorkingNetwork);
    // Name and value stand side by side, so a new flag needs just one more row. The values are
    // read when the table is built, so it is rebuilt on each call and must not become static.
    const struct {
        const char* name;
        bool value;
    } flags[] = {
        {"UseSameFromTagInRegisterRequests", UseSameFromTagInRegisterRequests},
        {"UseRegisterResponseContact", UseRegisterResponseContact},
        {"UseGlobalContact", UseGlobalContact},
        {"SendAuthenticationPreemptively", SendAuthenticationPreemptively},
        {"UseStaleViaWhenUnregisteringStaleContact", UseStaleViaWhenUnregisteringStaleContact},
        {"UseContactHostPortInVia", UseContactHostPortInVia},
        {"EnableDtmfOverUnencryptedChannel", EnableDtmfOverUnencryptedChannel},
        {"EnableSdesOverUnencryptedChannel", EnableSdesOverUnencryptedChannel},
        {"EnableToHeaderMismatch", EnableToHeaderMismatch},
        {"EnableEarlySessionForIncomingCalls", EnableEarlySessionForIncomingCalls},
        {"EnableEarlySessionUpdates", EnableEarlySessionUpdates},
        {"EnableIncorrectLegacy2xxAckBehavior", EnableIncorrectLegacy2xxAckBehavior},
        {"EnableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall",
         EnableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall},
        {"EnableDnsNaptrForInterdomainCalls", EnableDnsNaptrForInterdomainCalls},
        {"EnableRemoteControlViaNotify", EnableRemoteControlViaNotify},
        {"EnableChangingRemoteContactViaUpdateRequest", EnableChangingRemoteContactViaUpdateRequest},
        {"WaitForRegistrationBeforeOtherRequests", WaitForRegistrationBeforeOtherRequests},
        {"WaitForTransferConfirmation", WaitForTransferConfirmation},
        {"HonorAllowHeader", HonorAllowHeader},
    };
    for (const auto& f : flags)
        set_flag(node, f.name, f.value);

    write_features(Capabilities, child_add(node, "Capabilities"), false);
    AdditionalResponseCodes_.toLoggingXml(child_add(node, "AdditionalResponseCodes"));
    Cisco_.toLoggingXml(child_add(node, "Cisco"));
    ShortMessageService_.toLoggingXml(child_add(child_add(node, "IpMultimediaSubsystem"), "ShortMessageService"));
    TransportLayer_.toLoggingXml(child_add(node, "TransportLayer"));
    tree& preferred = child_add(node, "PreferredContact");
    set(preferred, "Host", PreferredContact_.Host);
    set(preferred, "Port", PreferredContact_.Port);
    RegistrationState_.toLoggingXml(child_add(node, "RegistrationState"));
    krel::string order;
    RemoteContactForIncomingCall.write(order);
    set(child_add(node, "RemoteContactForIncomingCall"), "Order", order.view());
    // The buffer serves both orders; clearing it keeps the first out of the second, and the first
    // attribute already has its own text.
    order.clear();
    RemoteContactForOutgoingCall.write(order);
    set(child_add(node, "RemoteContactForOutgoingCall"), "Order", order.view());
    set(child_add(node, "Presence"), "Mode", text(presenceModeName(PresenceMode_)));
    DigestAuthentication_.toLoggingXml(child_add(node, "DigestAuthentication"));
    set_flag(child_add(node, "Allow"), "Message", AllowMessage);
    return node;
}

// Starts from a default record and swaps, so the source ends up with valid defaults, such as the
// expiry "300" and an empty password, rather than with emptied members.
Settings::Settings(Settings&& other) noexcept : Settings() {
    swap(other);
}

Settings& Settings::operator=(Settings&& other) noexcept {
    if (this != &other) {
        // fresh takes the source's values and leaves it the defaults; the second swap brings the
        // values here, and the old ones, the password among them, are destroyed with fresh at the
        // end of the block. Without this middle record the source would receive the old password.
        Settings fresh;
        fresh.swap(other);
        swap(fresh);
    }
    return *this;
}

void Settings::swap(Settings& other) noexcept {
    using std::swap;
    // Goes member by member: std::swap on two whole records would use the move operations, which
    // call this function again, and never end. A new member of Settings has to be added here too,
    // or moves would lose it.
    swap(AccountId, other.AccountId);
    swap(UserName, other.UserName);
    swap(Domain, other.Domain);
    swap(ProxyUserName, other.ProxyUserName);
    ProxyPassword.swap(other.ProxyPassword);
    swap(RouteSet, other.RouteSet);
    Optional_.swap(other.Optional_);
}

tree& Settings::toLoggingXml(tree& node) const {
    set(node, "AccountId", AccountId);
    set(node, "UserName", UserName);
    set(node, "Domain", Domain);
    set(node, "ProxyUserName", ProxyUserName);
    set(node, "ProxyPassword", text(ProxyPassword.empty() ? "Empty" : "Not Empty"));
    copy_children(child_add(node, "RouteSet"), RouteSet);
    Optional_.toLoggingXml(child_add(node, "Optional"));
    return node;
}

} // namespace Sip
