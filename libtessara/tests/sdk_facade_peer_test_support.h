// The application's view of the SDK against real peers: everything the tests do goes through the
// facade (Rurezizer::instance()) as an application does it. kamailio is registrar and proxy with its
// users in db_text tables of a folder of its own; baresip phones register there and answer by
// themselves. The servers are started on 127.0.0.1 and stopped by their PIDs.
#pragma once

#include "context_start_test_support.h"
#include "sdk_observer_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

// By their paths from here, so that the scan that labels the peer tests follows them to the peers.
#include "../../siplib/tests/baresip_peer_support.h"
#include "../../siplib/tests/sip_peer_support.h"

#include "shared/EventHistory/Event.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Events.h"
#include "shared/Interface/Implementation/Implementation.h"
#include "shared/Interface/Observer.h"
#include "shared/Interface/Registration.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/SDK/SdkApiService.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace facade_peer {

constexpr int peerWaitMs = 15000;

inline std::string str(krel::array_const_ref<char> s) { return std::string(s.data(), static_cast<std::size_t>(s.size())); }

inline bool baresipInstalled() { return std::filesystem::exists("/usr/bin/baresip"); }

// kamailio as registrar and record-routing proxy whose users (password "secret") are rows of a
// db_text subscriber table, checked by auth_db. INVITEs are not challenged. `route` (kamailio script)
// runs for each new request after its record-route, before the look-up of its user (a peer that does
// not register may be reached so).
class UsersProxy {
public:
    explicit UsersProxy(const std::vector<std::string>& users = {"alice", "bob", "carol"}, std::string route = "")
        : _route(std::move(route)), _db(std::filesystem::temp_directory_path() /
              ("sdk_facade_users_" + std::to_string(::getpid()) + "_" +
               std::to_string(reinterpret_cast<std::uintptr_t>(this)))) {
        std::filesystem::create_directories(_db);
        std::ofstream(_db / "version") << "id(int,auto) table_name(string) table_version(int) \n1:subscriber:7\n";
        std::ofstream subscriber(_db / "subscriber");
        subscriber << "id(int,auto) username(string) domain(string) password(string) ha1(string) ha1b(string) \n";
        int id = 1;
        for (const std::string& user : users)
            subscriber << id++ << ":" << user << ":example.com:secret:-:-\n";
        subscriber.close();
        for (int attempt = 0; attempt < 4 && !_listening; ++attempt) {
            _port = Sip::test::free_udp_port();
            _kamailio = std::make_unique<Sip::test::kamailio_process>("facade_" + std::to_string(_port));
            _kamailio->start(config());
            _listening = _kamailio->wait_for({{SOCK_DGRAM, _port}});
        }
    }
    ~UsersProxy() {
        _kamailio.reset();
        std::error_code ignored;
        std::filesystem::remove_all(_db, ignored);
    }
    UsersProxy(const UsersProxy&) = delete;
    UsersProxy& operator=(const UsersProxy&) = delete;

    bool running() { return _listening && _kamailio->running(); }
    std::uint16_t port() const { return _port; }

private:
    std::string config() const {
        return "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=1\nauto_aliases=no\nlisten=udp:127.0.0.1:" +
               std::to_string(_port) + "\nalias=\"example.com\"\n"
               "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
               "loadmodule \"db_text.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"rr.so\"\n"
               "loadmodule \"textops.so\"\nloadmodule \"siputils.so\"\nloadmodule \"pv.so\"\n"
               "loadmodule \"maxfwd.so\"\nloadmodule \"auth.so\"\nloadmodule \"auth_db.so\"\n"
               "loadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n"
               "modparam(\"auth_db\", \"db_url\", \"text://" + _db.string() + "\")\n"
               "modparam(\"auth_db\", \"calculate_ha1\", 1)\n"
               "modparam(\"auth_db\", \"password_column\", \"password\")\n"
               "modparam(\"auth_db\", \"use_domain\", 0)\n"
               "modparam(\"auth_db\", \"load_credentials\", \"\")\n"
               "request_route {\n"
               "    if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
               "    if (is_method(\"REGISTER\")) {\n"
               "        if (!www_authorize(\"$td\", \"subscriber\")) { www_challenge(\"$td\", \"1\"); exit; }\n"
               "        if (!save(\"location\")) { sl_reply_error(); }\n        exit;\n    }\n"
               "    if (is_method(\"CANCEL\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
               "    if (has_totag()) {\n"
               "        if (loose_route()) { t_relay(); exit; }\n"
               "        if (is_method(\"ACK\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
               "        sl_send_reply(\"404\", \"Not Here\");\n        exit;\n    }\n"
               "    t_check_trans();\n"
               "    if (is_method(\"INVITE\")) { record_route(); }\n" + _route +
               "    if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
               "    t_relay();\n}\n";
    }

    std::string _route;
    std::filesystem::path _db;
    std::uint16_t _port = 0;
    bool _listening = false;
    std::unique_ptr<Sip::test::kamailio_process> _kamailio;
};

// A baresip phone registered at the proxy as `user`, answering every call itself; media in the clear.
inline Sip::test::baresip_options phoneAt(std::uint16_t proxyPort, const std::string& user) {
    Sip::test::baresip_options options;
    options.account = "<sip:" + user + "@example.com>;auth_pass=secret;outbound=\"sip:127.0.0.1:" +
                      std::to_string(proxyPort) + "\";regint=600;answermode=auto";
    options.modules = {"g711.so"};
    return options;
}

// What the observer heard, one record per kind.
struct Heard {
    std::vector<std::string> registrations; // "<account> <state name>", repeats folded
    std::map<const void*, std::vector<Call::State::Type>> callStates;
    int holdChanges = 0;
    std::vector<Rurezizer::AudioDeviceSnapshot> deviceLists;
    std::vector<std::pair<std::string, Rurezizer::AudioDeviceType>> currentDevices;
    std::vector<std::pair<const void*, bool>> transferResults;

    bool sawState(const Rurezizer::EventHistory::CallEvent* call, Call::State::Type state) const {
        const auto found = callStates.find(call);
        if (found == callStates.end())
            return false;
        for (Call::State::Type s : found->second)
            if (s == state)
                return true;
        return false;
    }
};

class HearingObserver final : public sdk_test::QuietObserver {
public:
    explicit HearingObserver(Heard& heard) : _heard(heard) {}
    void onRegistrationStateChanged(const krel::string& accountId, Registrator::State::Type state) override {
        const std::string line = str(accountId.view()) + " " + Registrator::State::name(state);
        if (_heard.registrations.empty() || _heard.registrations.back() != line)
            _heard.registrations.push_back(line);
    }
    void onCallStateChanged(CallEventPointer call, Call::State::Type state) override {
        _heard.callStates[call.get()].push_back(state);
    }
    void onCallHoldStateChanged(CallEventPointer, const Call::HoldState&) override { ++_heard.holdChanges; }
    void onAudioDevicesChanged(const Rurezizer::AudioDeviceSnapshot& devices) override {
        _heard.deviceLists.push_back(devices);
    }
    void onCurrentAudioDeviceChanged(const Rurezizer::AudioDevice& device, Rurezizer::AudioDeviceType side) override {
        _heard.currentDevices.emplace_back(str(device.Uid.view()), side);
    }
    void onTransferResult(CallEventPointer call, bool success) override {
        _heard.transferResults.emplace_back(call.get(), success);
    }

private:
    Heard& _heard;
};

// The SDK's loop runs on the test's fake clock, moved on with real time, so that the engine's timers
// fire while the peers answer in real time.
inline bool runUntil(context_test::Sdk& sdk, const std::function<bool()>& done, int timeoutMs = peerWaitMs) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (done())
            return true;
        sdk.pump.run_for(10);
        sdk.clock.advance_ms(10);
    }
    return done();
}

inline Rurezizer::Instance& facade() {
    Rurezizer::Instance* instance = Rurezizer::instance();
    if (!instance)
        krel::raise(krel::runtime_exception("no facade"), KREL_LOCATION);
    return *instance;
}

// The account the application saves: alice at the registrar on `port` (a bare host, the registrar's
// own domain taken from it).
inline std::string aliceAccount(std::uint16_t port, const std::string& extra = "") {
    return "<account id=\"acc1\"><username>alice</username><password>secret</password>"
           "<host>127.0.0.1:" + std::to_string(port) + "</host><transport>udp</transport>"
           "<listeningPort>0</listeningPort><expires>300</expires><icm>keepAwake</icm>"
           "<sdesIncoming>disabled</sdesIncoming><sdesOutgoing>disabled</sdesOutgoing>" + extra + "</account>";
}

// A running SDK as an application holds it: the context, the SDK API service's facade with an
// observer, and the account the facade saved, registered.
struct App {
    App(const std::string& home, const std::string& configuration, const std::string& account)
        : sdk(home) {
        sdk.start(context_test::xml(configuration));
        service = Rurezizer::SdkServiceHolder::get<Rurezizer::SdkApiService>().lock();
        service->createPreferences(krel::make_shared<Rurezizer::PreferenceKeys::KeyOverridesBuilder>());
        service->createInstance();
        facade().setObserver(new HearingObserver(heard));
        const krel::string saved =
            facade().registration->saveAccount(*Rurezizer::Mergeable::mergedTreeFromXml(context_test::xml(account)));
        EXPECT_EQ(str(saved.view()), "acc1");
        registered = runUntil(sdk, [&] {
            return facade().registration->getRegistrationState(krel::string_ref("acc1")) ==
                       Registrator::State::Type::Registered &&
                   !heard.registrations.empty() && heard.registrations.back() == "acc1 Registered";
        });
    }
    ~App() {
        sdk.pump.run_until_idle();
        if (service)
            service->destroyInstance();
        sdk.pump.run_until_idle();
    }

    context_test::Sdk sdk;
    krel::shared_ptr<Rurezizer::SdkApiService> service;
    Heard heard;
    bool registered = false;
};

// A phone at the proxy that came up and registered; null, with the failure reported, when it did not.
// `tune` may change the phone's options (its audio, say).
inline std::unique_ptr<Sip::test::baresip_process>
registeredPhone(App& app, std::uint16_t proxyPort, const std::string& user,
                const std::function<void(Sip::test::baresip_options&)>& tune = {}) {
    Sip::test::baresip_options options = phoneAt(proxyPort, user);
    if (tune)
        tune(options);
    auto phone = std::make_unique<Sip::test::baresip_process>(options);
    const bool up = phone->running() && runUntil(app.sdk, [&] { return phone->registered(); });
    EXPECT_TRUE(up) << phone->log();
    return up ? std::move(phone) : nullptr;
}

using CallEventPointer = Rurezizer::EventHistory::CallEvent::Pointer;

// A new call event to `uri`, as the application makes one to post.
inline Rurezizer::EventHistory::Event::Pointer newEvent(std::uint32_t type, const std::string& uri) {
    auto event = Rurezizer::EventHistory::Event::create(type);
    Rurezizer::EventHistory::RemoteUser user;
    user.transportUri = krel::string(krel::string_ref(uri.c_str()));
    user.genericUri = user.transportUri;
    event->remoteUsers.push_back(std::move(user));
    return event;
}

// Posts a voice call to `user` at the proxy and waits until the phone answered it and both ends have it up;
// the call's event, null when it did not come up.
inline CallEventPointer postCall(App& app, std::uint16_t proxyPort, Sip::test::baresip_process& phone,
                                 const std::string& user) {
    Rurezizer::EventHistory::Event::Pointer event =
        newEvent(Rurezizer::EventHistory::EventType::Call, "sip:" + user + "@127.0.0.1:" + std::to_string(proxyPort));
    // Without a dial action the call handler offers the user the choice of one instead of calling.
    event->setAttribute(Rurezizer::EventHistory::CallEvent::dialActionKey, krel::string_ref("voiceCall"));
    CallEventPointer call(static_cast<Rurezizer::EventHistory::CallEvent*>(event.get()));
    phone.control().forget();
    EXPECT_EQ(facade().events->post(event), Rurezizer::Instance::Events::Posted);
    const bool up = runUntil(app.sdk, [&] {
        return facade().calls->getState(call) == Call::State::Established && phone.control().saw("CALL_ESTABLISHED");
    });
    EXPECT_TRUE(up) << static_cast<int>(facade().calls->getState(call)) << "\n"
                    << phone.control().messages() << phone.log();
    return up ? call : CallEventPointer();
}

// The requests of the method the phone received, in order, from its SIP trace.
inline std::vector<std::string> requestsTo(const Sip::test::baresip_process& phone, const std::string& method) {
    const std::string text = phone.log();
    const std::string head = "-> 127.0.0.1:" + std::to_string(phone.sipPort()) + "\n" + method + " ";
    std::vector<std::string> out;
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        const std::size_t end = text.find("\x1b[;m", at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return out;
}

// How many INVITEs the phone received whose offer carries the attribute.
inline std::size_t invitesWith(const Sip::test::baresip_process& phone, const std::string& attribute) {
    std::size_t n = 0;
    for (const std::string& invite : requestsTo(phone, "INVITE"))
        if (invite.find(attribute) != std::string::npos)
            ++n;
    return n;
}

// How many events of the type the phone reported since its last forget.
inline std::size_t eventsOf(Sip::test::baresip_process& phone, const std::string& type) {
    (void)phone.control().saw(type);
    const std::string messages = phone.control().messages();
    const std::string key = "\"type\":\"" + type + "\"";
    std::size_t n = 0;
    for (std::size_t at = messages.find(key); at != std::string::npos; at = messages.find(key, at + 1))
        ++n;
    return n;
}


// Ends every call the facade still holds and waits until it has none.
inline void closeAll(App& app, std::initializer_list<CallEventPointer> calls) {
    for (const CallEventPointer& call : calls)
        if (call)
            runUntil(app.sdk, [&] { return facade().calls->close(call) || !facade().calls->hasCall(call); });
    runUntil(app.sdk, [] { return facade().calls->getActiveCallCount() == 0; });
}

} // namespace facade_peer
