// The "autoCall" dial action: the provisioned script's autoCall function picks the dial action the
// call is placed with. What it answers, what it is shown, and what a hostile script gets: nothing
// outside its sandbox, and no call. The interface kinds come from a fake /sys/class/net.

#include "call_handler_test_support.h"
#include "fuzz_seed_support.h"
#include "storage_test_support.h"

#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "shared/Call/AutoCallScript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace handler_test;

// The handler with the script and the interfaces the test gives; every call it would place is
// recorded as "<account> <dial action>" instead.
class ScriptHandler final : public DefaultCallHandler {
public:
    using DefaultCallHandler::DefaultCallHandler;

    bool call(CallEventPointer event, krel::array_const_ref<char> accountId, Rurezizer::DialAction::Id action) override {
        placed.push_back(str(accountId) + " " + str(action.text));
        return placeAnswer;
    }
    bool readAutoCallScript(krel::string& text) override {
        if (!script)
            return false;
        text = krel::string(std::string_view(*script));
        return true;
    }
    krel::array<Call::AutoCall::NetworkInterface> autoCallInterfaces() override { return interfaces; }

    std::optional<std::string> script;
    krel::array<Call::AutoCall::NetworkInterface> interfaces;
    strings placed;
    bool placeAnswer = true;
};

struct Fixture {
    Fixture() {
        DefaultCallHandler::Services services;
        services.callRepository = repository;
        handler = std::make_unique<ScriptHandler>(&app, std::move(services),
                                                  std::make_unique<FakeEnvironment>(calls, engine));
    }
    bool run(const std::optional<std::string>& script, bool networkAvailable = true) {
        handler->script = script;
        CallEvent::Pointer event = outgoingEvent("sip:carol@example.com", "acc");
        event->accountId = krel::string("acc");
        return handler->handleAutoCallAction(event, networkAvailable);
    }

    krel::message_pump pump;
    strings calls;
    FakeLocationEngine engine;
    RecordingApp app;
    krel::shared_ptr<FakeRepository> repository = krel::make_shared<FakeRepository>();
    std::unique_ptr<ScriptHandler> handler;
};

// The lines the script context logs ("LUA: ..."), from every scope; entries arrive on the loop.
class ScriptLog final : public krel::incident::consumer {
public:
    ScriptLog()
        : consumer(krel::make_shared<krel::incident::filter_function>([](const krel::incident::filter_input&) {
              return krel::incident::filter_result::deliver;
          })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        const std::string message = str(e->message.view());
        if (message.rfind("LUA: ", 0) == 0)
            _lines.push_back(message);
    }
    const strings& lines(krel::message_pump& pump) {
        pump.run_until_idle();
        return _lines;
    }

private:
    strings _lines;
};

TEST(CallHandlerAutoCall, TheLastTextAutoCallReturnsIsTheDialAction) {
    const struct {
        const char* name;
        std::optional<std::string> script;
        // The call placed, "" for none.
        const char* placed;
        // Whether the script context logged an error.
        bool logsError;
    } cases[] = {
        {"no script: the automatic media call", std::nullopt, "acc autoMediaCall", false},
        {"a dial action by its id", "function autoCall() return 'voiceCall' end", "acc voiceCall", false},
        {"a number in its text form", "function autoCall() return 5 end", "acc 5", false},
        {"of two values the last", "function autoCall() return 'voiceCall', 'videoCall' end", "acc videoCall", false},
        {"nothing returned", "function autoCall() end", "acc autoMediaCall", false},
        {"nil", "function autoCall() return nil end", "acc autoMediaCall", false},
        {"a boolean", "function autoCall() return true end", "acc autoMediaCall", false},
        {"a table", "function autoCall() return {'voiceCall'} end", "acc autoMediaCall", false},
        {"an empty text", "function autoCall() return '' end", "acc autoMediaCall", false},
        {"what the script's own chunk returns is not autoCall's answer",
         "function autoCall() end return 'voiceCall'", "acc autoMediaCall", false},
        // The dial action must not run itself again.
        {"autoCall again", "function autoCall() return 'autoCall' end", "", false},
        {"no autoCall function", "local x = 1", "", true},
        {"a syntax error", "function autoCall( return 'voiceCall' end", "", true},
        {"an error inside autoCall", "function autoCall() error('no route') end", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.script)
            record_fuzz_seed("lua_autocall_fuzz", *c.script);
        Fixture f;
        ScriptLog log;
        const bool result = f.run(c.script);
        EXPECT_EQ(result, std::string(c.placed) != "");
        EXPECT_EQ(f.handler->placed, std::string(c.placed).empty() ? strings{} : strings{c.placed});
        EXPECT_EQ(!log.lines(f.pump).empty(), c.logsError) << ::testing::PrintToString(log.lines(f.pump));
    }
}

TEST(CallHandlerAutoCall, TheScriptSeesTheCalleeAndTheUsableInterfacesButNoMeasurement) {
    const struct {
        const char* dialled;
        bool smart;
        bool networkAvailable;
        const char* seen;
    } cases[] = {
        {"sip:carol@example.com  ", false, true, "sip:carol@example.com|false|1|wlan0/Wi-Fi/192.0.2.7|nil"},
        {"sip:carol@example.com", true, false, "sip:carol@example.com|true|1|wlan0/Wi-Fi/192.0.2.7|nil"},
        // A number as the dialler keeps it: its dial characters only.
        {" +1 (555) 010-2000", false, true, "+15550102000|false|1|wlan0/Wi-Fi/192.0.2.7|nil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dialled);
        Fixture f;
        Call::AutoCall::NetworkInterface wifi;
        wifi.name = krel::string("wlan0");
        wifi.transport = krel::string("Wi-Fi");
        wifi.address = krel::string("192.0.2.7");
        f.handler->interfaces.push_back(wifi);
        f.handler->script = "function autoCall()\n"
                            "  local nic = networkInterfaces[1]\n"
                            "  return remoteUser.uri .. '|' .. tostring(remoteUser.smart) .. '|' .. #networkInterfaces ..\n"
                            "         '|' .. nic.name .. '/' .. nic.transport .. '/' .. nic.address ..\n"
                            "         '|' .. tostring(networkConditions)\n"
                            "end";
        CallEvent::Pointer event = outgoingEvent("x", "acc");
        event->remoteUsers[0].transportUri = krel::string(krel::string_ref(c.dialled));
        if (c.smart)
            Rurezizer::EventHistory::putAttribute(event->remoteUsers[0].attributes,
                                                  Rurezizer::EventHistory::RemoteUser::smartUriKey, "sip:carol@smart");
        event->accountId = krel::string("acc");
        EXPECT_TRUE(f.handler->handleAutoCallAction(event, c.networkAvailable));
        EXPECT_EQ(f.handler->placed, (strings{std::string("acc ") + c.seen}));
    }
}

TEST(CallHandlerAutoCall, AHostileScriptReachesNothingOutsideItsSandboxAndPlacesNoCall) {
    const storage_test::TempFolder scratch;
    const std::string marker = (std::filesystem::path(scratch.text()) / "touched").string();
    const struct {
        const char* name;
        std::string script;
    } cases[] = {
        {"the shell", "function autoCall() os.execute('touch " + marker + "') return 'voiceCall' end"},
        {"files", "function autoCall() io.open('" + marker + "', 'w'):write('x') return 'voiceCall' end"},
        {"native libraries", "function autoCall() package.loadlib('libc.so.6', 'system')('touch " + marker +
                                 "') return 'voiceCall' end"},
        {"files through the loader", "dofile('" + marker + "') function autoCall() return 'voiceCall' end"},
        {"a precompiled chunk", "function autoCall() return load('\\27Lua\\83\\0\\25\\147\\13\\10\\26\\10')() end"},
        {"dumping functions to bytecode", "function autoCall() return load(string.dump(function() return 'x' end))() end"},
        {"an endless loop", "function autoCall() while true do end end"},
        {"an endless loop of library calls", "function autoCall() while true do string.rep('x', 10) end end"},
        {"a memory bomb", "function autoCall() local t = {} for i = 1, 1e9 do t[i] = string.rep('x', 4096) .. i end end"},
        {"one huge text", "function autoCall() return string.rep('x', 1 << 40) end"},
        {"deep recursion", "local function down(n) return down(n + 1) + 1 end function autoCall() return down(1) end"},
        {"a finalizer that runs unhooked",
         "function autoCall() setmetatable({}, {__gc = function() while true do end end}) return 'voiceCall' end"},
        {"the debug library", "function autoCall() debug.sethook() while true do end end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record_fuzz_seed("lua_autocall_fuzz", c.script);
        Fixture f;
        ScriptLog log;
        EXPECT_FALSE(f.run(c.script));
        EXPECT_TRUE(f.handler->placed.empty()) << f.handler->placed.front();
        EXPECT_FALSE(log.lines(f.pump).empty());
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

TEST(CallHandlerAutoCall, InterfaceKindsComeFromWhatTheSystemSaysOfThem) {
    const storage_test::TempFolder sys;
    const auto device = [&](const std::string& name, const std::string& type, const char* extra = nullptr) {
        const std::filesystem::path folder = std::filesystem::path(sys.text()) / name;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "type") << type << "\n";
        if (extra)
            std::filesystem::create_directories(folder / extra);
    };
    device("wlan0", "1", "wireless");
    device("ap0", "1", "wireless");
    device("tun0", "65534");
    std::ofstream((std::filesystem::path(sys.text()) / "tun0" / "tun_flags")) << "0x1001\n";
    device("eth0", "1");
    device("lo", "772");
    device("sit0", "776");
    device("wwan0", "1");
    device("odd0", "32");
    const struct {
        const char* name;
        const char* transport;
    } cases[] = {
        {"wlan0", "Wi-Fi"}, {"ap0", "Access Point"}, {"tun0", "VPN"},   {"eth0", "Cable"},
        {"lo", "Loopback"}, {"sit0", "Tunnel"},      {"wwan0", "Cellular"}, {"odd0", "Unspecified"},
        {"gone0", "Unspecified"},
        // A name is never a path.
        {"..", "Unspecified"}, {"../wlan0", "Unspecified"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(str(Call::AutoCall::interfaceTransport(krel::string_ref(c.name), krel::string_ref(sys.text().c_str()))),
                  c.transport)
            << c.name;

    // What the machine has: never a loopback or link-local address.
    for (const Call::AutoCall::NetworkInterface& nic : Call::AutoCall::usableLocalInterfaces()) {
        const std::string address = str(nic.address);
        EXPECT_NE(address.rfind("127.", 0), 0u) << address;
        EXPECT_NE(address, "::1");
        EXPECT_NE(address.rfind("169.254.", 0), 0u) << address;
        EXPECT_NE(address.rfind("fe80:", 0), 0u) << address;
        EXPECT_NE(str(nic.transport), "Loopback") << str(nic.name);
    }
}

} // namespace
