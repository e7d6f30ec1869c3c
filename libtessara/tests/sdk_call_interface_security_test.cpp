// The facade's security area over real ZRTP calls: the headless SDK, registered at kamailio, calls
// linphonec (its ZRTP from bzrtp), registered there as bob, headless with file audio. Through the
// facade the call event's "security" record fills once ZRTP is up, with the SAS linphonec prints;
// marking it verified keeps the peer verified in the device's cache, so the second call reuses the
// retained secret and shows the mark; resetting the cache forgets the peer. Both programs are started
// on 127.0.0.1 and stopped by their PIDs.

#include "sdk_observer_test_support.h"
#include "context_start_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

// By their paths from here, so that the scan that labels the peer tests follows them to the peers.
#include "../../siplib/tests/baresip_peer_support.h"
#include "../../siplib/tests/sip_peer_support.h"

#include "shared/Call/CallHandler.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/CallWithSecurity.h"
#include "shared/Interface/Implementation/Implementation.h"
#include "shared/Interface/Implementation/Security.h"
#include "shared/Interface/Observer.h"
#include "shared/Interface/Preferences.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/Registrator/RegistratorAgent.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Rurezizer::SdkServiceHolder;

constexpr const char* linphonecPath = "/usr/bin/linphonec";
constexpr int peerWaitMs = 15000;

std::string text(const krel::string& s) { return std::string(s.view().data(), static_cast<std::size_t>(s.size())); }

// One headless linphonec on 127.0.0.1 with ZRTP mandatory, in a folder of its own (its HOME, so its
// ZRTP cache lives there for the life of the object), answering calls itself. Driven through its
// standard input; what it prints goes to a file the test reads. Ended by "quit", then by its PID.
class Linphonec {
public:
    explicit Linphonec(std::uint16_t sipPort)
        : _dir(std::filesystem::temp_directory_path() /
               ("sdk_linphonec_" + std::to_string(::getpid()) + "_" + std::to_string(sipPort))) {
        std::filesystem::remove_all(_dir);
        std::filesystem::create_directories(_dir / ".local/share/linphone");
        std::ofstream(_dir / "rc") << "[sip]\nsip_port=" << sipPort
                                   << "\nbind_address=127.0.0.1\nuse_ipv6=0\nmedia_encryption=zrtp\n"
                                      "media_encryption_mandatory=1\n[rtp]\naudio_rtp_port="
                                   << Sip::test::free_udp_port()
                                   << "\n[sound]\nechocancellation=0\n[video]\nautomatically_initiate=0\n";
        int in[2];
        if (::pipe(in) != 0)
            return;
        const std::string rc = (_dir / "rc").string(), out = (_dir / "out.txt").string(), home = _dir.string();
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(in[0], 0);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(in[1]);
            ::setenv("HOME", home.c_str(), 1);
            const char* argv[] = {linphonecPath, "-c", rc.c_str(), "-a", nullptr};
            ::execv(linphonecPath, const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(in[0]);
        _input = in[1];
        command("soundcard use files");
    }
    ~Linphonec() {
        if (_pid > 0) {
            command("quit");
            bool gone = false;
            for (int i = 0; i < 300 && !gone; ++i) {
                gone = ::waitpid(_pid, nullptr, WNOHANG) == _pid;
                if (!gone)
                    ::usleep(10000);
            }
            if (!gone) {
                ::kill(_pid, SIGKILL);
                ::waitpid(_pid, nullptr, 0);
            }
        }
        if (_input >= 0)
            ::close(_input);
        std::error_code ignored;
        std::filesystem::remove_all(_dir, ignored);
    }
    Linphonec(const Linphonec&) = delete;
    Linphonec& operator=(const Linphonec&) = delete;

    bool started() const { return _pid > 0 && _input >= 0; }
    void command(const std::string& line) {
        const std::string t = line + "\n";
        [[maybe_unused]] const ssize_t n = ::write(_input, t.data(), t.size());
    }
    std::string output() const {
        std::ifstream in(_dir / "out.txt");
        std::stringstream t;
        t << in.rdbuf();
        return t.str();
    }
    std::size_t mark() const { return output().size(); }
    // The SAS of the first call fully encrypted after `from`, once printed.
    std::optional<std::string> sasAfter(std::size_t from) const {
        const std::string all = output();
        constexpr std::string_view marker = "is fully encrypted and auth token is ";
        const std::size_t at = all.find(marker, from);
        if (at == std::string::npos)
            return std::nullopt;
        const std::size_t start = at + marker.size();
        const std::size_t end = all.find_first_of(" .\r\n", start);
        if (end == std::string::npos)
            return std::nullopt;
        return all.substr(start, end - start);
    }

private:
    std::filesystem::path _dir;
    pid_t _pid = -1;
    int _input = -1;
};

// Counts the security notices per call event and keeps the last one.
class SecurityObserver final : public sdk_test::QuietObserver {
public:
    void onSecurityStatusChanged(CallEventPointer call) override {
        ++notices;
        last = std::move(call);
    }
    int notices = 0;
    CallEventPointer last;
};

bool runUntil(context_test::Sdk& sdk, const std::function<bool()>& done, int timeoutMs = peerWaitMs) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (done())
            return true;
        sdk.pump.run_for(10);
        sdk.clock.advance_ms(10);
    }
    return done();
}

// The audio stream's record as the facade wrote it into the event; null before it did.
const krel::json::dict* audioRecord(const Call::Repository::EventPointer& event) {
    const krel::json::object* security = event ? event->transientData.find(krel::string_ref("security")) : nullptr;
    const krel::json::object* audio =
        security && security->dict_if() ? security->dict_if()->find(krel::string_ref("audio")) : nullptr;
    return audio ? audio->dict_if() : nullptr;
}
const krel::json::dict* dictIn(const krel::json::dict* d, const char* key) {
    const krel::json::object* found = d ? d->find(krel::string_ref(key)) : nullptr;
    return found ? found->dict_if() : nullptr;
}
std::string field(const krel::json::dict* d, const char* key) {
    const krel::json::object* found = d ? d->find(krel::string_ref(key)) : nullptr;
    return found ? text(found->to_string()) : "(none)";
}
const krel::json::dict* zrtpOf(const krel::json::dict* audio) { return dictIn(audio, "zrtp"); }
std::int64_t cacheFlags(const krel::json::dict* audio) {
    const krel::json::dict* cache = dictIn(zrtpOf(audio), "cache");
    return cache ? cache->get_int(krel::string_ref("flags")).value_or(-1) : -1;
}
bool cacheMismatch(const krel::json::dict* audio) { return field(dictIn(zrtpOf(audio), "cache"), "mismatch") == "1"; }

Call::Repository::EventPointer liveCall() {
    const auto calls = SdkServiceHolder::get<Call::Repository>().lock();
    if (!calls)
        return {};
    for (const Call::Repository::Listed& listed : calls->listCalls())
        if (listed.event && !Call::isTerminalState(listed.state))
            return Call::Repository::EventPointer(const_cast<Rurezizer::EventHistory::CallEvent*>(listed.event));
    return {};
}
Call::CallSecurityInfo callSecurity(const Call::Repository::EventPointer& event) {
    const auto calls = SdkServiceHolder::get<Call::Repository>().lock();
    Call::Base* call = calls && event ? calls->getCall(event) : nullptr;
    Call::CallWithSecurity* security = call ? call->asCallWithSecurity() : nullptr;
    return security ? security->securityInfo() : Call::CallSecurityInfo{};
}
Call::State::Type stateOf(const Call::Repository::EventPointer& event) {
    const auto calls = SdkServiceHolder::get<Call::Repository>().lock();
    const Call::Base* call = calls && event ? calls->getCallConst(event) : nullptr;
    return call ? call->state() : Call::State::Unknown;
}

std::string accountDocument(std::uint16_t port) {
    return "<account id=\"acc1\"><username>alice</username><password>secret</password>"
           "<host>127.0.0.1:" + std::to_string(port) + "</host><transport>udp</transport>"
           "<listeningPort>0</listeningPort><expires>300</expires><icm>keepAwake</icm>"
           "<sdesIncoming>disabled</sdesIncoming><sdesOutgoing>disabled</sdesOutgoing>"
           "<zrtpIncoming>required</zrtpIncoming><zrtpOutgoing>required</zrtpOutgoing></account>";
}

// The ZRTP exchange ends well after the media came up: the record fills only because the call reads
// its streams' security again then.
TEST(SdkCallInterfaceSecurity, SasIsSharedVerifiedMarkPersistsAndResetForgetsThePeer) {
    if (::access(linphonecPath, X_OK) != 0)
        GTEST_SKIP() << "linphonec is not installed (linphone-cli)";
    auto proxy = std::make_unique<Sip::test::kamailio_proxy>();
    ASSERT_TRUE(proxy->running());
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        Rurezizer::Context& context =
            Rurezizer::Context::create<context_test::NoAgentsContext>(context_test::xml("<config/>"));
        context.saveAccount(*Rurezizer::Mergeable::mergedTreeFromXml(context_test::xml(accountDocument(proxy->port()))));
        sdk.pump.run_until_idle();
    });
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        sdk.start(context_test::xml("<config/>"));
        Rurezizer::Preferences preferences(krel::make_shared<Rurezizer::PreferenceKeys::KeyOverridesBuilder>());
        Rurezizer::Implementation facade(&preferences);
        auto* observer = new SecurityObserver;
        facade.setObserver(observer);
        auto& zrtp = *facade.security->zrtp;

        auto* agents = Rurezizer::Context::currentRegistratorAgents();
        auto* agent = agents ? dynamic_cast<Registrator::Agent*>(agents->agentById(krel::string_ref("acc1"))) : nullptr;
        ASSERT_NE(agent, nullptr);
        ASSERT_TRUE(runUntil(sdk, [&] { return agent->getCurrentState() == Registrator::State::Type::Registered; }));

        const std::uint16_t peerPort = static_cast<std::uint16_t>(Sip::test::free_udp_port());
        Linphonec bob(peerPort);
        ASSERT_TRUE(bob.started());
        std::string firstZid;
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "first call" : "second call");
            const std::size_t from = bob.mark();
            const int noticesBefore = observer->notices;
            // Through kamailio, which relays to the registered SDK without a challenge.
            bob.command("call sip:alice@127.0.0.1:" + std::to_string(proxy->port()));
            Call::Repository::EventPointer event;
            ASSERT_TRUE(runUntil(sdk, [&] {
                event = liveCall();
                return stateOf(event) == Call::State::IncomingRinging;
            })) << bob.output();
            ASSERT_TRUE(Rurezizer::Context::current().callHandler()->answerIncoming(event, answerWithAccountMedia));
            ASSERT_TRUE(runUntil(sdk, [&] { return stateOf(event) == Call::State::Established; })) << bob.output();
            // Filled once ZRTP is up, and the same SAS as linphonec's.
            ASSERT_TRUE(runUntil(sdk, [&] {
                const krel::json::dict* audio = audioRecord(event);
                return field(audio, "state") == "Encrypted" && field(zrtpOf(audio), "confirmInfoValid") == "1" &&
                       bob.sasAfter(from).has_value();
            })) << field(audioRecord(event), "state") << " notices " << observer->notices << " call's own "
                << static_cast<int>(callSecurity(event).first.State) << "\n" << bob.output();
            EXPECT_GT(observer->notices, noticesBefore);
            EXPECT_EQ(observer->last.get(), event.get());
            const krel::json::dict* audio = audioRecord(event);
            EXPECT_EQ(field(audio, "keyExchange"), "ZRTP");
            EXPECT_EQ(field(zrtpOf(audio), "confirmInfoSas"), bob.sasAfter(from).value_or("(linphonec's)"));
            const std::string zid = field(zrtpOf(audio), "remoteZid");
            EXPECT_EQ(zid.size(), 24u);
            EXPECT_EQ(zid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << zid;
            if (round == 0) {
                firstZid = zid;
                EXPECT_EQ(cacheFlags(audio) & 0x20, 0) << "not verified yet";
                EXPECT_TRUE(zrtp.getPeerName(event).empty());
                EXPECT_FALSE(zrtp.isSecurityStatusRefreshed(event));
                const int noticesBeforeMark = observer->notices;
                zrtp.setSasVerified(event, true);
                EXPECT_TRUE(zrtp.isSecurityStatusRefreshed(event)) << "verifying refreshes the status";
                // The exchange read the peer's entry before the mark: the record shows it all the same.
                EXPECT_TRUE(runUntil(sdk, [&] { return (cacheFlags(audioRecord(event)) & 0x20) != 0; }))
                    << cacheFlags(audioRecord(event));
                EXPECT_GT(observer->notices, noticesBeforeMark);
                EXPECT_TRUE(zrtp.setPeerName(event, krel::string_ref("Bob's linphone")));
                EXPECT_EQ(text(zrtp.getPeerName(event)), "Bob's linphone");
            } else {
                EXPECT_EQ(zid, firstZid);
                // The retained, verified secret: the cache entry came back with the mark.
                EXPECT_NE(cacheFlags(audio) & 0x20, 0) << cacheFlags(audio);
                EXPECT_FALSE(cacheMismatch(audio));
                EXPECT_EQ(text(zrtp.getPeerName(event)), "Bob's linphone");
                // Trusting and withdrawing trust: both marks go, the flag of the toggle stays.
                zrtp.togglePbxEnrollment(event);
                EXPECT_TRUE(zrtp.isPbxEnrollmentToggled(event));
                zrtp.togglePbxEnrollment(event);
                zrtp.setSasVerified(event, true);
                // Resetting the cache forgets the peer and its name.
                zrtp.clearZrtpCache();
                EXPECT_TRUE(zrtp.getPeerName(event).empty());
                EXPECT_FALSE(zrtp.setPeerName(event, krel::string_ref("again")));
            }
            ASSERT_TRUE(Rurezizer::Context::current().callHandler()->hangup(event, krel::string("test")));
            ASSERT_TRUE(runUntil(sdk, [&] { return stateOf(event) == Call::State::Terminated ||
                                                   stateOf(event) == Call::State::Unknown; }));
            ASSERT_TRUE(runUntil(sdk, [&] { return !liveCall(); }));
            if (const auto calls = SdkServiceHolder::get<Call::Repository>().lock())
                calls->removeCall(event);
            sdk.pump.run_for(200);
            sdk.clock.advance_ms(200);
        }
        facade.setObserver(nullptr);
    });
}

} // namespace
