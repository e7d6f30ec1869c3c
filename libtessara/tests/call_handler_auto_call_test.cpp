// The "autoCall" dial action: the provisioned script's autoCall function picks the dial action the
// call is placed with. What it answers, what it is shown, and what a hostile script gets: nothing
// outside its sandbox, and no call. The interface kinds come from a fake /sys/class/net. With a
// network meter the script waits for its measurement (against coturn, or a silent server of the
// test's own on a fake clock).

#include "call_handler_test_support.h"
#include "fuzz_seed_support.h"
#include "loopback_network_test_support.h"
#include "storage_test_support.h"

#include "../../siplib/tests/rtp_coturn_test_support.h"

#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "krel_time.h"
#include "shared/Call/AutoCallScript.h"
#include "shared/NetworkMeter/NetworkMeterService.h"
#include "shared/NetworkMeter/Stun.h"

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

    // Stands in for placing the call. The action's text is recorded unchecked, so a test script
    // can return anything it wants to report and the test reads it from placed.
    bool call(CallEventPointer event, krel::array_const_ref<char> accountId, Rurezizer::DialAction::Id action) override {
        placed.push_back(str(accountId) + " " + str(action.text));
        return placeAnswer;
    }
    // False means that no script is provisioned, and text is then left untouched. An empty
    // optional is thus a different case from a script with empty text.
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

// A meter service over a STUN meter on a loopback-only communicator, configured by the test.
class MeterService final : public Rurezizer::NetworkMeter::NetworkMeterService {
public:
    using Stun = Rurezizer::NetworkMeter::Stun;
    // The meter uses the network's communicator, so network is declared before stun: it is built
    // first and destroyed last.
    explicit MeterService(const Stun::Settings& settings) : stun(*network.communicator()) {
        stun.applySettings(settings);
    }
    // The pointer leads into this object and gives no ownership, so it is good only while the
    // service lives.
    Rurezizer::NetworkMeter::Base* meter() override { return &stun; }
    void restart() override {}
    // The returned holder stands for the subscription. Whoever keeps it decides how long reports
    // arrive, which the test of a handler that goes away relies on.
    Stun::ListenerHolder addResultCallback(Stun::Listener callback) override {
        return stun.addListener(std::move(callback));
    }
    krel::optional<Rurezizer::NetworkConditions> lastResult() override { return stun.lastMeasurement(); }

    sdk_test::LoopbackNetwork network;
    Stun stun;
};

// Builds a handler with everything it needs around it. The clock and the pump are optionals so
// that the constructor can decide whether the clock exists, and still create it before the pump.
struct Fixture {
    // With meter settings, the handler finds a network meter; `fakeClock` before the pump.
    explicit Fixture(std::optional<Rurezizer::NetworkMeter::Stun::Settings> meterSettings = std::nullopt,
                     bool fakeClock = false) {
        if (fakeClock)
            clock.emplace();
        pump.emplace();
        DefaultCallHandler::Services services;
        services.callRepository = repository;
        // Without settings the service stays unset and the handler finds no meter at all, which is
        // not the same as a meter that can't start. The fixture keeps its own reference, so the
        // meter can outlive the handler.
        if (meterSettings) {
            meter = krel::make_shared<MeterService>(*meterSettings);
            services.networkMeter = meter;
        }
        handler = std::make_unique<ScriptHandler>(&app, std::move(services),
                                                  std::make_unique<FakeEnvironment>(calls, engine));
    }
    // The handler goes first, since it may still be listening to the meter; both go while the pump
    // and the clock exist.
    ~Fixture() {
        handler.reset();
        meter.reset();
    }
    // Starts the action for a fixed callee and account. True means that the call was placed or is
    // waiting for a measurement, so a test has to look at placed to tell the two apart. The event
    // is local: a waiting call must hold its own reference.
    bool run(const std::optional<std::string>& script, bool networkAvailable = true) {
        handler->script = script;
        CallEvent::Pointer event = outgoingEvent("sip:carol@example.com", "acc");
        event->accountId = krel::string("acc");
        return handler->handleAutoCallAction(event, networkAvailable);
    }

    std::optional<krel::time::fake_clock> clock;
    std::optional<krel::message_pump> pump;
    strings calls;
    FakeLocationEngine engine;
    RecordingApp app;
    krel::shared_ptr<FakeRepository> repository = krel::make_shared<FakeRepository>();
    krel::shared_ptr<MeterService> meter;
    std::unique_ptr<ScriptHandler> handler;
};

// The lines the script context logs ("LUA: ..."), from every scope; entries arrive on the loop.
// With other prefixes, the lines that begin with one of them.
class ScriptLog final : public krel::incident::consumer {
public:
    // The filter lets every entry through; the choice by prefix is made in consume.
    explicit ScriptLog(strings prefixes = {"LUA: "})
        : consumer(krel::make_shared<krel::incident::filter_function>([](const krel::incident::filter_input&) {
              return krel::incident::filter_result::deliver;
          })),
          _prefixes(std::move(prefixes)) {}
    // rfind with position 0 can match only at the very start, so a prefix in the middle of a
    // message does not count. The break keeps a line once even if two prefixes fit it.
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        const std::string message = str(e->message.view());
        for (const std::string& prefix : _prefixes)
            if (message.rfind(prefix, 0) == 0) {
                _lines.push_back(message);
                break;
            }
    }
    // Entries reach the consumer through the loop, so it is run dry before the list is handed out;
    // reading without that could miss the latest lines. The reference stays tied to this object
    // and its list can grow with the next call.
    const strings& lines(std::optional<krel::message_pump>& pump) {
        pump->run_until_idle();
        return _lines;
    }

private:
    strings _prefixes;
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
        // A new handler and log for each case, so no placed call or logged line carries over to
        // the next.
        Fixture f;
        ScriptLog log;
        // Two returned values, 'voiceCall' and 'videoCall', end as "acc videoCall". A script that
        // runs well but gives no usable text falls back to "acc autoMediaCall"; a script that
        // fails has no fallback and places nothing.
        const bool result = f.run(c.script);
        EXPECT_EQ(result, std::string(c.placed) != "");
        EXPECT_EQ(f.handler->placed, std::string(c.placed).empty() ? strings{} : strings{c.placed});
        // This separates the two ways to place no call: returning 'autoCall' is turned down
        // without an error line, while a broken script leaves one.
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
        // The script packs what it sees into one text, and the handler records it as the dial
        // action after "acc ". The fields are the callee, the smart flag, the number of
        // interfaces, the first interface (Lua counts from 1) and the conditions.
        f.handler->script = "function autoCall()\n"
                            "  local nic = networkInterfaces[1]\n"
                            "  return remoteUser.uri .. '|' .. tostring(remoteUser.smart) .. '|' .. #networkInterfaces ..\n"
                            "         '|' .. nic.name .. '/' .. nic.transport .. '/' .. nic.address ..\n"
                            "         '|' .. tostring(networkConditions)\n"
                            "end";
        CallEvent::Pointer event = outgoingEvent("x", "acc");
        // Replaces the "x" the event was made with. The script gets a tidied form: the two
        // trailing blanks go, and " +1 (555) 010-2000" becomes "+15550102000".
        event->remoteUsers[0].transportUri = krel::string(krel::string_ref(c.dialled));
        // The attribute only turns the flag to true. The uri the script reads is still the dialled
        // one, not the smart one.
        if (c.smart)
            Rurezizer::EventHistory::putAttribute(event->remoteUsers[0].attributes,
                                                  Rurezizer::EventHistory::RemoteUser::smartUriKey, "sip:carol@smart");
        event->accountId = krel::string("acc");
        // The fixture has no meter here, so networkConditions is nil in every case, whether or not
        // the network is available.
        EXPECT_TRUE(f.handler->handleAutoCallAction(event, c.networkAvailable));
        EXPECT_EQ(f.handler->placed, (strings{std::string("acc ") + c.seen}));
    }
}

TEST(CallHandlerAutoCall, AHostileScriptReachesNothingOutsideItsSandboxAndPlacesNoCall) {
    const storage_test::TempFolder scratch;
    // A path in a folder made for this test, where nothing exists yet. If the file is there after
    // a run, the script has reached the file system.
    const std::string marker = (std::filesystem::path(scratch.text()) / "touched").string();
    // Most of these would return 'voiceCall' if their first step went through, so a placed call
    // shows a step that was not stopped. The last text alone would take 1 << 40 characters, about
    // 1.1 * 10^12, and the loops have no end of their own: only limits set from outside the script
    // can finish them.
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
        // That the run comes back at all is part of the check for the endless loops. A stopped
        // script gives false and no call, with no fallback to the automatic media call.
        EXPECT_FALSE(f.run(c.script));
        EXPECT_TRUE(f.handler->placed.empty()) << f.handler->placed.front();
        // The stop must be visible in the log, unlike the quiet refusal of 'autoCall'.
        EXPECT_FALSE(log.lines(f.pump).empty());
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

TEST(CallHandlerAutoCall, InterfaceKindsComeFromWhatTheSystemSaysOfThem) {
    const storage_test::TempFolder sys;
    // Makes one interface folder with a type file that ends in a newline, as the system writes it,
    // and on request a subfolder. The stream is a temporary, so the file is written and closed
    // before anything reads it.
    const auto device = [&](const std::string& name, const std::string& type, const char* extra = nullptr) {
        const std::filesystem::path folder = std::filesystem::path(sys.text()) / name;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "type") << type << "\n";
        if (extra)
            std::filesystem::create_directories(folder / extra);
    };
    // This folder and the next are alike in type and content, yet one is "Wi-Fi" and the other
    // "Access Point": only the name tells them apart. The same holds for eth0 and wwan0, "Cable"
    // and "Cellular".
    device("wlan0", "1", "wireless");
    device("ap0", "1", "wireless");
    device("tun0", "65534");
    // tun_flags is a file, while device makes its extra entry as a folder. It has to come after
    // the call that creates tun0, or the stream would have no folder to write into.
    std::ofstream((std::filesystem::path(sys.text()) / "tun0" / "tun_flags")) << "0x1001\n";
    device("eth0", "1");
    device("lo", "772");
    device("sit0", "776");
    device("wwan0", "1");
    // A type that none of the expected kinds covers. It ends as "Unspecified", just like gone0,
    // which has no folder at all.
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
        // The list depends on the machine and may be empty, so the checks say what an entry must
        // not be and expect no particular one.
        const std::string address = str(nic.address);
        EXPECT_NE(address.rfind("127.", 0), 0u) << address;
        EXPECT_NE(address, "::1");
        EXPECT_NE(address.rfind("169.254.", 0), 0u) << address;
        EXPECT_NE(address.rfind("fe80:", 0), 0u) << address;
        EXPECT_NE(str(nic.transport), "Loopback") << str(nic.name);
    }
}

// ---- waiting for the network meter

const char* const conditionsScript =
    "function autoCall()\n"
    "  if networkConditions == nil then return 'none' end\n"
    "  return 'loss' .. networkConditions.packetLossPercentage .. '/quick:' ..\n"
    "         tostring(networkConditions.roundtripMean < 100 and networkConditions.roundtripStdDev < 100)\n"
    "end";

// The first prefix catches the handler's own lines, the second the start and end lines of the
// meter, so their common order can be compared.
const strings meterLogPrefixes = {"DefaultCallHandler: ", "********************"};

// Settings for a short measurement. The time grows with the packets, so 5 packets give 100; the
// graceful time of 300 is what the tests with a fake clock move forward by.
Rurezizer::NetworkMeter::Stun::Settings meterAt(const std::string& server, std::int32_t count = 1) {
    Rurezizer::NetworkMeter::Stun::Settings s;
    s.packetCount = count;
    s.time = count * 20;
    s.gracefulTime = 300;
    s.server = Rurezizer::NetworkMeter::Stun::parseServer(krel::string_ref(server));
    return s;
}

TEST(CallHandlerAutoCallCoturn, TheScriptSeesTheMeasuredConditionsWhileTheAlertShows) {
    Rtp::test::Coturn server;
    ASSERT_TRUE(server.ready());
    Fixture f(meterAt("127.0.0.1:" + std::to_string(server.port()), 5));
    ScriptLog log(meterLogPrefixes);
    // The call waits for the measurement.
    EXPECT_TRUE(f.run(conditionsScript));
    // run has answered true though nothing is placed yet: the script has not run, and the alert is
    // already showing.
    EXPECT_TRUE(f.handler->placed.empty());
    EXPECT_EQ(f.app.trace, strings{"setNetworkMeterAlertVisible 1"});
    // This test runs on real time against a real server. The 10000 is only an upper limit, as the
    // wait ends with the first placed call.
    ASSERT_TRUE(f.pump->run_until([&] { return !f.handler->placed.empty(); }, 10000));
    // Real round trips vary, so the script reports only whether the mean and the deviation are
    // below 100. The loss has to be exactly 0.
    EXPECT_EQ(f.handler->placed, strings{"acc loss0/quick:true"});
    EXPECT_EQ(f.app.trace, (strings{"setNetworkMeterAlertVisible 1", "setNetworkMeterAlertVisible 0"}));
    // The order shows the path: the handler asks for a measurement, the meter starts and ends it,
    // and only then does the handler go on to the script.
    EXPECT_EQ(log.lines(f.pump), (strings{"DefaultCallHandler: autoCall - check network conditions",
                                          "******************** RQ start ************************",
                                          "******************** RQ end ************************",
                                          "DefaultCallHandler: onAutoCallNetworkConditions"}));
}

TEST(CallHandlerAutoCall, WhenTheMeterCannotStartTheScriptRunsAtOnceWithoutConditions) {
    // No server configured: the meter refuses to start.
    Fixture f(meterAt(""));
    ScriptLog log(meterLogPrefixes);
    // A meter that won't start does not cost the user the call: the script runs within this call,
    // finds networkConditions nil and returns 'none'.
    EXPECT_TRUE(f.run(conditionsScript));
    EXPECT_EQ(f.handler->placed, strings{"acc none"});
    // The alert was neither shown nor hidden, so it appears only once a measurement is really
    // under way.
    EXPECT_TRUE(f.app.trace.empty());
    EXPECT_EQ(log.lines(f.pump), (strings{"DefaultCallHandler: autoCall - check network conditions",
                                          "DefaultCallHandler: autoCall - check network conditions FAILED"}));
    // Nothing is left listening: no report ever reaches the handler.
    f.pump->run_until_idle();
    EXPECT_EQ(f.handler->placed, strings{"acc none"});
}

TEST(CallHandlerAutoCall, WithoutNetworkOrMeterTheScriptDoesNotWait) {
    // A usable address that never answers. With it the "no network" case can't be passed off as a
    // meter that failed to start; only the flag keeps the handler from measuring.
    Rtp::test::UdpPeer silent(false);
    const struct {
        const char* name;
        bool withMeter;
        bool networkAvailable;
    } cases[] = {{"no network", true, false}, {"no meter", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.withMeter ? std::optional(meterAt("127.0.0.1:" + std::to_string(silent.port())))
                              : std::nullopt);
        ScriptLog log(meterLogPrefixes);
        EXPECT_TRUE(f.run(conditionsScript, c.networkAvailable));
        EXPECT_EQ(f.handler->placed, strings{"acc none"});
        EXPECT_TRUE(f.app.trace.empty());
        // Not even the line about checking the conditions appears: the handler does not try the
        // meter, whereas a failed start logs both the attempt and the failure.
        EXPECT_TRUE(log.lines(f.pump).empty());
    }
}

TEST(CallHandlerAutoCall, ASecondCallDuringAMeasurementRunsAtOnceAndTheFirstStillWaits) {
    Rtp::test::UdpPeer silent(false);
    // The fake clock keeps the measurement open for as long as the test needs, so the second call
    // is sure to arrive while it runs.
    Fixture f(meterAt("127.0.0.1:" + std::to_string(silent.port())), true);
    ScriptLog log(meterLogPrefixes);
    EXPECT_TRUE(f.run(conditionsScript));
    // The meter is busy and refuses a second start, so this call takes the path of a failed start
    // and is placed at once. The "acc none" below is therefore the second call's, not the first's.
    EXPECT_TRUE(f.run(conditionsScript));
    EXPECT_EQ(f.handler->placed, strings{"acc none"});
    std::vector<std::uint8_t> request;
    // Waits until the request has really been sent. Moving the clock before that would not bring
    // this measurement to its end.
    ASSERT_TRUE(f.pump->run_until([&] { return silent.receive(request, nullptr, 0); }, 5000));
    // Unanswered: the report (full loss) comes after the graceful time.
    f.clock->advance_ms(300);
    ASSERT_TRUE(f.pump->run_until([&] { return f.handler->placed.size() == 2; }, 5000));
    // One packet sent and none answered gives a loss of 100. There is no round trip to average,
    // yet quick is true, so both time values are below 100: a script has to look at the loss and
    // not at the times alone.
    EXPECT_EQ(f.handler->placed, (strings{"acc none", "acc loss100/quick:true"}));
    // One pair for two calls: the second neither shows the alert again nor hides it while the
    // first is still waiting.
    EXPECT_EQ(f.app.trace, (strings{"setNetworkMeterAlertVisible 1", "setNetworkMeterAlertVisible 0"}));
    // The FAILED line belongs to the second call and falls between the meter's start and end, so
    // the refused start did not break off the running measurement.
    EXPECT_EQ(log.lines(f.pump), (strings{"DefaultCallHandler: autoCall - check network conditions",
                                          "******************** RQ start ************************",
                                          "DefaultCallHandler: autoCall - check network conditions",
                                          "DefaultCallHandler: autoCall - check network conditions FAILED",
                                          "******************** RQ end ************************",
                                          "DefaultCallHandler: onAutoCallNetworkConditions"}));
}

TEST(CallHandlerAutoCall, AHandlerThatGoesWhileItsCallWaitsNeverRunsTheScript) {
    Rtp::test::UdpPeer silent(false);
    Fixture f(meterAt("127.0.0.1:" + std::to_string(silent.port())), true);
    f.handler->script = conditionsScript;
    CallEvent::Pointer event = outgoingEvent("sip:carol@example.com", "acc");
    event->accountId = krel::string("acc");
    EXPECT_TRUE(f.handler->handleAutoCallAction(event, true));
    std::vector<std::uint8_t> request;
    // The measurement must be under way before the handler goes, or the test would not cover a
    // report that arrives after its listener is gone.
    ASSERT_TRUE(f.pump->run_until([&] { return silent.receive(request, nullptr, 0); }, 5000));
    // Only the handler ends here. The fixture's own reference keeps the meter alive, so its
    // measurement runs on to a report.
    f.handler.reset();
    f.clock->advance_ms(300);
    // The meter's stored result shows that the report was made, which can't be seen from the
    // handler any more. Without this wait the check of the alert could pass simply because nothing
    // had happened yet.
    ASSERT_TRUE(f.pump->run_until([&] { return f.meter->stun.lastMeasurement().has_value(); }, 5000));
    // Lets anything the report has queued run before the trace is read.
    f.pump->run_until_idle();
    // The report found no listener: the alert is not touched again.
    EXPECT_EQ(f.app.trace, strings{"setNetworkMeterAlertVisible 1"});
}

} // namespace
