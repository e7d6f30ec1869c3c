#pragma once

// Which local network interfaces an RTP session's media may use, best first: the list of the
// shared environment's interface source, cleaned, with the interface of the signalling channel in
// front, and re-rated by the application's rating function when one is installed.
//
// Cleaning keeps the records that are up, not loopback and carry an IP address; beyond that it
// drops IPv6 link-local addresses (fe80::/10, which ICE must not offer, RFC 8445 section 5.1.1.1,
// and which our records cannot bind without their scope) and every later record of an address
// already listed (one host candidate per address).
//
// Thread: the session's loop. The interface source is asked once per call.

#include <cstdint>

#include "Rtp_HintAddresses.h"
#include "Rtp_Settings.h"
#include "krel_callback.h"
#include "krel_net_interface.h"
#include "krel_net_interface_constraint.h"
#include "krel_string.h"

namespace Rtp {

// Reorders or shortens `interfaces` in place; receives the session's AccountId setting and its hint
// addresses. What it leaves is the session's list, even when that is empty.
using InterfaceRatingFunction = krel::callback<void(krel::network::interface_snapshot& interfaces,
                                                    krel::string_ref accountId, const HintAddresses& hints)>;

// The part of the shared environment the choice reads; the session's shared context owns one.
struct InterfaceEnvironment {
    // Not owned; must outlive the sessions that read it. Null: no interface is listed.
    krel::network::interface_detector_base* Source = nullptr;
    // The source's own ordering rules (kinds in order of preference); empty: none.
    krel::network::interface_constraint OrderingRules;
    // Empty: none.
    InterfaceRatingFunction RatingFunction;
};

// What the choice's log entry carries besides its own fields: the session's label (the entry's
// origin) and the name of its negotiation state (the "State" field).
struct InterfaceLogContext {
    krel::string_ref Label;
    krel::string_ref State;
};

// The cleaning described above, in the list's order.
void cleanFeasibleInterfaces(krel::network::interface_snapshot& interfaces);

// From a list as the source gave it: cleans it, applies non-empty ordering rules, puts the record of
// the signalling local address in front (a made-up "Signaling" record, port 0, prefix length 32,
// flags up, and loopback for 127.0.0.0/8 or ::1, when no record carries it; only when that address
// has an IP part), runs the rating function when there is one, and logs "Selected feasible network
// interfaces." with the signalling addresses and the lists.
[[nodiscard]] krel::network::interface_snapshot selectFeasibleInterfaces(
    krel::network::interface_snapshot interfaces, const krel::network::interface_constraint& orderingRules,
    const HintAddresses& hints, krel::string_ref accountId, const InterfaceRatingFunction& ratingFunction,
    const InterfaceLogContext& log = {});

// Shortens a session's list to what its media can use. Without NAT traversal a stream's only
// candidates are its host ones, of which offers and answers name the first, the first interface's:
// a socket on any other would never carry a packet. With ICE every interface is a host candidate,
// and with a STUN or TURN server each interface's socket gathers its own candidate, which may be the
// one named: those lists stay.
void keepInterfacesOfTheMedia(krel::network::interface_snapshot& interfaces,
                              Settings::NatTraversal::Mode mode);

// The same over the environment: every interface of its source (none without a source), its
// ordering rules and its rating function.
[[nodiscard]] krel::network::interface_snapshot feasibleNetworkInterfaces(const InterfaceEnvironment& environment,
                                                                          const HintAddresses& hints,
                                                                          krel::string_ref accountId,
                                                                          const InterfaceLogContext& log = {});

} // namespace Rtp
