// libFuzzer target: an automatic-call script and the call it chooses a dial action for.
//
// Input: the script. Seeds: the tables of tests/call_handler_auto_call_test.cpp. Properties:
//  - the run never outlives its limits: it ends within the time limit plus a margin (a library loop
//    that escaped the instruction count and the clock would be seen here, or as a time-out);
//  - the answer is none or a non-empty text (an empty or missing one becomes "autoMediaCall");
//  - nothing of a run survives into the next: after it, a known script in a fresh context still sees
//    its own libraries and inputs and answers what it always answers, whatever the first run changed
//    (string metatables, globals, the libraries' tables).
#include "fuzz_support.h"
#include "lua_run_limits.h"

#include "shared/Call/AutoCallScript.h"

namespace {

Call::AutoCall::Inputs inputs() {
    Call::AutoCall::Inputs in;
    in.remoteUser.uri = krel::string("sip:carol@example.com");
    in.remoteUser.displayName = krel::string("Carol");
    in.conditions = Call::AutoCall::NetworkConditions{.packetLossPercentage = 1, .roundtripMean = 40, .roundtripStdDev = 5};
    Call::AutoCall::NetworkInterface wifi;
    wifi.name = krel::string("wlan0");
    wifi.transport = krel::string("Wi-Fi");
    wifi.address = krel::string("192.0.2.7");
    in.interfaces.push_back(wifi);
    return in;
}

krel::optional<krel::string> choose(krel::string_ref script) {
    return fuzz::withinLuaTimeLimit([&] {
        return Call::AutoCall::chooseDialAction(script, inputs(), Rurezizer::Lua::AppInfo(), nullptr,
                                                fuzz::luaLimits());
    });
}

void run(krel::string_ref script) {
    const krel::optional<krel::string> chosen = choose(script);
    if (chosen)
        FUZZ_CHECK(!chosen->empty());
    const krel::optional<krel::string> known =
        choose("function autoCall() return ('x'):upper() .. #networkInterfaces .. remoteUser.displayName end");
    FUZZ_CHECK(known && fuzz::view(known->view()) == "X1Carol");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    run(fuzz::chars(data, size));
    return 0;
}
