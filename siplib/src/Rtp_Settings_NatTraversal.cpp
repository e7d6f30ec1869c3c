// The NAT traversal settings of Rtp::Settings (Rtp_Settings.h): STUN, TURN and ICE use.
#include "Rtp_Settings.h"

#include <utility>

#include "Rtp_Settings_p.h"
#include "krel_xml_tree.h"

namespace Rtp {

namespace {

using namespace Private::SettingsXml;

} // namespace

const char* Settings::NatTraversal::modeName(Mode mode) noexcept {
    switch (mode) {
    case Mode::Disabled:
        return "Disabled";
    case Mode::Stun:
        return "Stun";
    case Mode::Turn:
        return "Turn";
    case Mode::TurnOrStun:
        return "Turn or Stun";
    case Mode::TurnAlways:
        return "Turn Always";
    case Mode::IceWithStun:
        return "Ice with Stun";
    case Mode::IceWithTurn:
        return "Ice with Turn";
    }
    return "!!!";
}

void Settings::NatTraversal::TurnServer::swap(TurnServer& other) noexcept {
    std::swap(Enabled, other.Enabled);
    std::swap(Address, other.Address);
    UserName.swap(other.UserName);
    Password.swap(other.Password);
    UserAgent.swap(other.UserAgent);
    std::swap(RequireResponseMAC, other.RequireResponseMAC);
}

tree& Settings::NatTraversal::TurnServer::writeXml(tree& node) const {
    setFlag(node, "Enabled", Enabled);
    krel::string address;
    Address.append_to(address);
    setText(node, "Address", address.view());
    setText(node, "UserName", UserName.view());
    setText(node, "Password", krel::string_ref(Password.empty() ? "Empty" : "Not Empty"));
    setText(node, "UserAgent", UserAgent.view());
    setFlag(node, "RequireResponseMAC", RequireResponseMAC);
    return node;
}

void Settings::NatTraversal::swap(NatTraversal& other) noexcept {
    using std::swap;
    swap(Mode_, other.Mode_);
    swap(IceVariant_, other.IceVariant_);
    swap(MaxCandidatePairCountPerMediaStream, other.MaxCandidatePairCountPerMediaStream);
    swap(MeritOfTypeOfDefaultCandidate, other.MeritOfTypeOfDefaultCandidate);
    swap(IgnoreSymmetricNat, other.IgnoreSymmetricNat);
    swap(SubstituteForLocalPublicIpv4Address, other.SubstituteForLocalPublicIpv4Address);
    swap(SubstituteForLocalPublicIpv6Address, other.SubstituteForLocalPublicIpv6Address);
    swap(UseIncomingMediaAddressForOutgoingMedia, other.UseIncomingMediaAddressForOutgoingMedia);
    swap(SendJustInCasePrimingPackets, other.SendJustInCasePrimingPackets);
    TurnServers.swap(other.TurnServers);
}

tree& Settings::NatTraversal::writeXml(tree& node) const {
    setText(node, "Mode", krel::string_ref(modeName(Mode_)));
    setFlag(node, "UseIncomingMediaAddressForOutgoingMedia", UseIncomingMediaAddressForOutgoingMedia);
    setFlag(node, "SendJustInCasePrimingPackets", SendJustInCasePrimingPackets);

    tree& ice = child(node, "Ice");
    setText(ice, "Variant", krel::string_ref(IceVariant_ == IceVariant::Standard ? "Standard" : "!!!"));
    setInt(ice, "MaxCandidatePairCountPerMediaStream", MaxCandidatePairCountPerMediaStream);
    tree& merits = child(ice, "MeritOfTypeOfDefaultCandidate");
    setInt(merits, "Host", MeritOfTypeOfDefaultCandidate.host);
    setInt(merits, "ServerReflexive", MeritOfTypeOfDefaultCandidate.server_reflexive);
    setInt(merits, "Relayed", MeritOfTypeOfDefaultCandidate.relayed);

    tree& symmetric = child(node, "SymmetricNat");
    setFlag(symmetric, "Ignore", IgnoreSymmetricNat);
    tree& substitute = child(symmetric, "SubstituteForLocalPublicAddress");
    setText(substitute, "IPv4",
            krel::network::address::ipv4_to_string(SubstituteForLocalPublicIpv4Address).view());
    setText(substitute, "IPv6",
            krel::network::address::ipv6_to_string(SubstituteForLocalPublicIpv6Address).view());

    tree& servers = child(node, "TurnServers");
    for (const TurnServer& server : TurnServers)
        server.writeXml(append(servers, "TurnServer"));
    return node;
}

} // namespace Rtp
