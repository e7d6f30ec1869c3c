/*
 * Lets a Lua script decide how a call is dialled and gathers the network facts it can base that
 * on. chooseDialAction publishes the inputs as Lua globals, runs the script so that it can define
 * autoCall, then calls that function and turns its result into text. Separately,
 * usableLocalInterfaces lists the addresses of the machine, and interfaceTransport classifies each
 * interface from its folder in sysfs. The two halves meet in the NetworkInterface records, which
 * the script sees as networkInterfaces.
 */
#include "shared/Call/AutoCallScript.h"

// The C++ build of Lua 5.3, as the script context uses it: a Lua error unwinds as an exception.
#include <lauxlib.h>
#include <lua.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace Call::AutoCall {

namespace {

void pushText(lua_State* L, const krel::string& text) {
    lua_pushlstring(L, text.data(), static_cast<std::size_t>(text.size()));
}

// Runs inside protectedCall, because creating tables and strings can raise a Lua error. Each
// lua_setfield pops the value just pushed, so the table is back on top and -2 is its index while a
// value lies above it.
void pushInputs(lua_State* L, void* data) {
    const Inputs& in = *static_cast<const Inputs*>(data);
    lua_createtable(L, 0, 3);
    pushText(L, in.remoteUser.uri);
    lua_setfield(L, -2, "uri");
    pushText(L, in.remoteUser.displayName);
    lua_setfield(L, -2, "displayName");
    lua_pushboolean(L, in.remoteUser.smart ? 1 : 0);
    lua_setfield(L, -2, "smart");
    lua_setglobal(L, "remoteUser");

    // Without measurements the global is not set, so a script reads networkConditions as nil and
    // has to test it before indexing.
    if (in.conditions) {
        lua_createtable(L, 0, 3);
        lua_pushinteger(L, in.conditions->roundtripMean);
        lua_setfield(L, -2, "roundtripMean");
        lua_pushinteger(L, in.conditions->roundtripStdDev);
        lua_setfield(L, -2, "roundtripStdDev");
        lua_pushinteger(L, in.conditions->packetLossPercentage);
        lua_setfield(L, -2, "packetLossPercentage");
        lua_setglobal(L, "networkConditions");
    }

    lua_createtable(L, in.interfaces.size(), 0);
    // Lua sequences start at 1, which lets the script use ipairs and the # operator.
    lua_Integer index = 1;
    for (const NetworkInterface& nic : in.interfaces) {
        lua_createtable(L, 0, 3);
        pushText(L, nic.name);
        lua_setfield(L, -2, "name");
        pushText(L, nic.transport);
        lua_setfield(L, -2, "transport");
        pushText(L, nic.address);
        lua_setfield(L, -2, "address");
        // Pops the finished entry into the array below it, leaving the stack as it was before this
        // round.
        lua_seti(L, -2, index++);
    }
    lua_setglobal(L, "networkInterfaces");
}

class ScriptContext final : public Rurezizer::Lua::LuaContext {
public:
    using LuaContext::LuaContext;

    // The const_cast only fits the void pointer parameter; pushInputs reads the inputs as const
    // again.
    bool setInputs(const Inputs& inputs) { return protectedCall(pushInputs, const_cast<Inputs*>(&inputs)); }

    // The value on top of the stack as text, popped: numbers in their text form, any other type none.
    krel::optional<krel::string> popText() {
        lua_State* L = state();
        if (!L || lua_gettop(L) < 1)
            return {};
        krel::optional<krel::string> out;
        const int type = lua_type(L, -1);
        if (type == LUA_TSTRING || type == LUA_TNUMBER) {
            std::size_t size = 0;
            // lua_tolstring turns a number into a string in place: it is popped right after.
            const char* text = lua_tolstring(L, -1, &size);
            // Built before the pop, since Lua guarantees `text` only while the value is on the
            // stack. The explicit size keeps embedded zero bytes.
            out = krel::string(krel::string_ref(text, static_cast<std::int32_t>(size)));
        }
        lua_pop(L, 1);
        return out;
    }
};

bool isLinkLocal(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const std::uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
        return (ip >> 16) == 0xA9FEu; // 169.254.0.0/16
    }
    // Any family other than AF_INET is read as IPv6, so callers must have filtered out the rest;
    // isLoopback relies on the same.
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return IN6_IS_ADDR_LINKLOCAL(&ip);
}

bool isLoopback(const sockaddr* address) {
    if (address->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127u;
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
}

// A file that cannot be opened gives an empty string, which matches no link type in
// interfaceTransport.
std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

krel::optional<krel::string> chooseDialAction(krel::string_ref script, const Inputs& inputs,
                                              const Rurezizer::Lua::AppInfo& appInfo, ::PreferenceKeys::KeyRing* keys,
                                              const Rurezizer::Lua::ScriptLimits& limits) {
    // A fresh context for each decision, so globals set by one script run do not reach the next.
    // The inputs go in before the script runs, because its top-level code may already use them.
    ScriptContext context(appInfo, keys, limits);
    if (!context.setInputs(inputs) || !context.runChunk(script))
        return {};
    // What the script's own chunk returned must not pass for autoCall's answer.
    context.clearStack();
    if (!context.runChunk("return autoCall()"))
        return {};
    // No value means that the script failed; a script that ran without choosing gets the default.
    // So nil, a table or "" from autoCall becomes "autoMediaCall", while the number 5 becomes "5".
    krel::optional<krel::string> chosen = context.popText();
    if (!chosen || chosen->empty())
        return krel::string("autoMediaCall");
    return chosen;
}

krel::string interfaceTransport(krel::string_ref name, krel::string_ref sysClassNet) {
    const std::string own(name.data(), static_cast<std::size_t>(name.size()));
    // A name that could climb out of the folder says nothing about an interface.
    if (own.empty() || own == "." || own == ".." || own.find('/') != std::string::npos)
        return krel::string("Unspecified");
    const std::filesystem::path folder =
        std::filesystem::path(std::string(sysClassNet.data(), static_cast<std::size_t>(sysClassNet.size()))) / own;
    // The error_code overloads report a failed lookup as false where the others would throw.
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec))
        return krel::string("Unspecified");
    // The checks by marker file and name come before the link type, because Wi-Fi and tap devices
    // also report type 1 and would otherwise end up as "Cable".
    if (std::filesystem::exists(folder / "wireless", ec) || std::filesystem::exists(folder / "phy80211", ec)) {
        // An interface the phone serves others on.
        if (own.rfind("ap", 0) == 0)
            return krel::string("Access Point");
        return krel::string("Wi-Fi");
    }
    // tun and tap devices: what a VPN client opens.
    if (std::filesystem::exists(folder / "tun_flags", ec))
        return krel::string("VPN");
    if (own.rfind("wwan", 0) == 0)
        return krel::string("Cellular");
    // ARPHRD_* link types of <linux/if_arp.h>.
    const std::string type = firstLine(folder / "type");
    if (type == "772")
        return krel::string("Loopback");
    if (type == "1")
        return krel::string("Cable");
    if (type == "768" || type == "769" || type == "776" || type == "778" || type == "823" || type == "65534")
        return krel::string("Tunnel");
    if (type == "519" || type == "530")
        return krel::string("Cellular");
    return krel::string("Unspecified");
}

// One record per address, not per interface: an eth0 with an IPv4 and a global IPv6 address
// appears twice under the same name. If the list cannot be obtained the result is empty.
krel::array<NetworkInterface> usableLocalInterfaces() {
    krel::array<NetworkInterface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        const sockaddr* address = entry->ifa_addr;
        // An interface can be listed without an address, and the family has to be known before the
        // casts below.
        if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
            continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        if (isLoopback(address) || isLinkLocal(address))
            continue;
        // INET6_ADDRSTRLEN is the larger of the two text sizes, so one buffer serves both
        // families.
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = address->sa_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
        // Skips just this entry: leaving the function from inside the loop would leak the list,
        // which is freed after it.
        if (::inet_ntop(address->sa_family, raw, text, sizeof text) == nullptr)
            continue;
        NetworkInterface nic;
        nic.name = krel::string(krel::string_ref(entry->ifa_name));
        nic.transport = interfaceTransport(nic.name.view());
        nic.address = krel::string(krel::string_ref(text));
        out.push_back(std::move(nic));
    }
    ::freeifaddrs(list);
    return out;
}

} // namespace Call::AutoCall
