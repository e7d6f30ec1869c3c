// The automatic-call script: a provisioned Lua script ("scripts/autoCall.lua") whose global function
// autoCall chooses, per call, the dial action the call is placed with. It sees the remote party, the
// network conditions when they were measured, and the phone's usable network interfaces, as globals
// of a script context (shared/Lua/LuaContext.h: its libraries and its limits, which a hostile script
// meets like any other).
//
// Globals, besides those of every script context:
//   remoteUser        {uri, displayName, smart}
//   networkConditions {roundtripMean, roundtripStdDev, packetLossPercentage}  (only when measured)
//   networkInterfaces {{name, transport, address}, ...}                      (indices from 1)
//
// Thread: the caller's; a run keeps nothing.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "shared/Lua/LuaContext.h"
#include "shared/NetworkMeter/NetworkConditions.h"

namespace Call::AutoCall {

struct RemoteUser {
    krel::string uri;
    krel::string displayName;
    bool smart = false;
};

// The network meter's measurement; the script sees all but its connectivity type.
using NetworkConditions = Rurezizer::NetworkConditions;

// One local interface; `transport` one of "Unspecified", "Loopback", "Wi-Fi", "Access Point",
// "Cellular", "Cable", "VPN", "Tunnel".
struct NetworkInterface {
    krel::string name;
    krel::string transport;
    krel::string address;
};

struct Inputs {
    RemoteUser remoteUser;
    krel::optional<NetworkConditions> conditions;
    krel::array<NetworkInterface> interfaces;
};

// The dial action the script picks: what autoCall returned last, as text (a number in its text
// form), or "autoMediaCall" when that is no text or empty. None when the script does not load or
// run, has no autoCall, or breaks a limit: the failure is logged ("LUA: <message>") and no call is
// to be placed.
krel::optional<krel::string> chooseDialAction(krel::string_ref script, const Inputs& inputs,
                                              const Rurezizer::Lua::AppInfo& appInfo, ::PreferenceKeys::KeyRing* keys,
                                              const Rurezizer::Lua::ScriptLimits& limits = Rurezizer::Lua::ScriptLimits());

// The interfaces that are up, with an IPv4 or IPv6 address that is neither loopback nor link-local,
// one entry per address, in the order the system lists them.
krel::array<NetworkInterface> usableLocalInterfaces();

// The kind of the interface of that name, from what the system says of it under `sysClassNet`
// (a wireless folder, a tunnel's flags, its link type).
krel::string interfaceTransport(krel::string_ref name, krel::string_ref sysClassNet = "/sys/class/net");

} // namespace Call::AutoCall
