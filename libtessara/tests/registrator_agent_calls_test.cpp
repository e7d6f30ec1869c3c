// Outgoing calls through the registration agent of a SIP account, against servers on 127.0.0.1:
// sipp as the called party writes down every INVITE it receives, and the test reads in them what the
// agent made of the dialled party (the Request-URI for smart dialling, "offnet", "tel" numbers, the
// account's rewriting, post-dial digits, the placeholder party), of the event's custom headers and of
// an attended transfer's caller identity; kamailio as the registrar decides when a delayed call goes
// out, or that it never does. The test plays the call repository: it keeps the calls the agent made.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../siplib/tests/baresip_peer_support.h"
#include "../../siplib/tests/rtp_session_hub_test_support.h"
#include "../../siplib/tests/sip_peer_support.h"
#include "Diriziv_Call.h"
#include "Diriziv_UserAgent.h"
#include "Sip_SharedObserver.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_net_dns_client.h"
#include "krel_net_low_latency_socket.h"
#include "preference_keys_test_support.h"
#include "registrator_feature_test_support.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/Call/CallSipDelayed.h"
#include "shared/Call/SipCall.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/RegistratorAgent.h"
#include "sip/sip_writer.h"
#include "sip_call_scenario_test_support.h"

namespace {

using Registrator::Agent;
using Registrator::SipUserAgent;
using AgentState = Registrator::State::Type;
using Rurezizer::EventHistory::CallEvent;
using Rurezizer::EventHistory::RemoteUser;
using Sip::test::have_program;
using Sip::test::kamailio_process;
using Sip::test::sipp_process;
using sip_call_scenario::attr;
using sip_call_scenario::recvRequest;
using sip_call_scenario::reply;
using sip_call_scenario::send;
using sip_call_scenario::stateName;
using sip_call_scenario::str;
namespace CallState = Call::State;

// The attended transfer the redirection manager holds: its state, its kind and its source's caller
// identities. Only the queries the agent asks answer anything.
class FakeRedirections final : public Call::Redirection::Manager {
public:
    using RedirectState = Call::Redirection::RedirectState;
    using RedirectType = Call::Redirection::RedirectType;
    using EventPointer = Call::Redirection::EventPointer;

    krel::handle2 addSourceChangeCallback(SourceChangeCallback) override { return {}; }
    krel::handle2 addTargetChangeCallback(TargetChangeCallback) override { return {}; }
    krel::handle2 addStateChangeCallback(StateChangeCallback) override { return {}; }
    krel::handle2 addSuccessfulRedirectCallback(SuccessfulRedirectCallback) override { return {}; }
    // The agent asks for the state, the flow type and the source's caller ids before it lends an
    // identity; these three answer from fields that a test sets for each case.
    RedirectState getState() const override { return state; }
    RedirectType getFlowType() const override { return type; }
    bool canStartRedirect() const override { return true; }
    Call::Redirection::RedirectCapabilities getRedirectCapabilities(EventPointer) override { return {}; }
    const EventPointer& getSource() const override { return none; }
    const EventPointer& getTarget() const override { return none; }
    krel::optional<krel::string> getSourceCallerIds() const override { return callerIds; }
    void setBlindTransferSource(EventPointer) override {}
    void setForwardSource(EventPointer) override {}
    void setAttendedTransferSource(EventPointer) override {}
    void setAttendedTransferTarget(EventPointer) override {}
    void cancelRedirect() override {}
    bool isBlindTransferSource(const EventPointer&) const override { return false; }
    bool isBlindTransferTarget(const EventPointer&) const override { return false; }
    bool isForwardSource(const EventPointer&) const override { return false; }
    bool isRedirectParticipant(const EventPointer&) const override { return false; }
    bool isAttendedTransferSource(const EventPointer&) const override { return false; }
    bool isAttendedTransferTarget(const EventPointer&) const override { return false; }
    void completeBlindTransfer(EventPointer) override {}
    void blindTransfer(EventPointer, EventPointer) override {}
    void completeForward(EventPointer) override {}
    void completeAttendedTransfer() override {}
    void attendedTransfer(EventPointer, EventPointer) override {}

    // The defaults describe the one situation in which an identity may be lent: an attended
    // transfer whose source is chosen and which is not yet under way.
    RedirectState state = RedirectState::SourceAssigned();
    RedirectType type = RedirectType::AttendedTransfer();
    krel::optional<krel::string> callerIds;
    // getSource() and getTarget() return references, so the empty pointer they answer with has to
    // live as long as the object.
    EventPointer none;
};

// The SIP side: user agents on one communicator bound to 127.0.0.1, media on 127.0.0.1 alone through
// an audio hub (PCMU) on a tone device; every REGISTER written down. It is also the call repository
// the agent looks its delayed calls up in: the calls the test adopted.
class TestHost final : public Registrator::AgentHost {
public:
    // The hub is built from device and payloads, which works only because both are declared before
    // it. The media context gets the hub before it is moved into the state shared by the user
    // agents.
    explicit TestHost(Sip::global_info& global) : hub(device, Rtp::Codec::createAudioCodecList(payloads)) {
        auto media = krel::make_shared<Rtp::SharedContext>();
        media->setAudioIo(&hub);
        shared = krel::make_shared<Diriziv::Private::Shared>(nullptr, global, std::move(media));
    }

    std::unique_ptr<SipUserAgent> createUserAgent(SipUserAgent::Settings settings,
                                                  const Registrator::Account&) override {
        // Lets a test make an agent that has no user agent at all; agents made before the switch
        // was set keep theirs.
        if (refuseUserAgents)
            return nullptr;
        settings.Sip_->Optional_.TransportLayer_.LocalAddress.ipv4 = 0x7F000001;
        Sip::transport_network network;
        network.sockets = sockets;
        network.dns = dns;
        auto ua = std::make_unique<SipUserAgent>(shared, std::move(network), std::move(settings), "Agent");
        Diriziv::UserAgentCore<Diriziv::Sip>::MediaNetwork media;
        media.Environment.Communicator = sockets.get();
        // The function throws away the interfaces found on the machine and puts a single loopback
        // entry in their place, so media does not depend on the network the test runs on.
        media.Environment.Interfaces.RatingFunction = Rtp::InterfaceRatingFunction(
            [](krel::network::interface_snapshot& interfaces, krel::string_ref, const Rtp::HintAddresses&) {
                krel::network::network_interface lo;
                lo.name = "lo";
                lo.address.ipv4 = 0x7F000001;
                lo.prefix_length = 32;
                lo.kind = krel::network::interface_kind::loopback;
                lo.flags = krel::network::interface_flags::up | krel::network::interface_flags::loopback;
                interfaces.clear();
                interfaces.push_back(std::move(lo));
            });
        ua->core().setMediaNetwork(std::move(media));
        observers.push_back(std::make_unique<Sip::SharedObserver>(ua->core().engine()));
        // Runs before a REGISTER is sent and keeps its text. Tests read from the list whether the
        // agent has tried to register at all. The lambda captures the host, which therefore has to
        // outlive the observers.
        observers.back()->registerPreSend = [this](Sip::tree& m) {
            krel::string text;
            Sip::write_message(text, m, false);
            registers.push_back(str(text.view()));
        };
        return ua;
    }
    // Compares the event's address, not its content, so two events with equal fields remain two
    // calls. A call is found only once the test has put it into the list, which is after the agent
    // has returned it.
    Call::Base* callForEvent(const CallEvent& event) override {
        for (const std::unique_ptr<Call::Base>& call : calls)
            if (call->event().get() == &event)
                return call.get();
        return nullptr;
    }
    krel::shared_ptr<Call::Redirection::Manager> redirections() override { return redirectionManager; }

    // Observers go before their engines, calls before the user agents they were made on.
    void drop() {
        calls.clear();
        observers.clear();
    }

    // The device and the hub outlive the calls, whose sessions register with the hub.
    Rtp::test::CallDevice device{700};
    // Payload type 0 is PCMU in the static RTP audio profile.
    std::vector<std::int32_t> payloads{0};
    Rtp::Private::AudioIo::AudioIo hub;
    krel::shared_ptr<Diriziv::Private::Shared> shared;
    krel::shared_ptr<krel::network::low_latency::communicator> sockets =
        krel::network::low_latency::make_communicator();
    krel::shared_ptr<krel::network::dns::client> dns = krel::make_shared<krel::network::dns::client>();
    std::vector<std::unique_ptr<Sip::SharedObserver>> observers;
    std::vector<std::string> registers;
    std::vector<std::unique_ptr<Call::Base>> calls;
    // Null unless a test sets it; an agent then finds no redirection manager and lends no
    // identity.
    krel::shared_ptr<FakeRedirections> redirectionManager;
    bool refuseUserAgents = false;
};

std::string accountDocument(std::uint16_t port, const std::string& extra = "", const std::string& password = "secret") {
    return "<account id=\"acc1\"><username>alice</username><password>" + password +
           "</password><host>127.0.0.1:" + std::to_string(port) +
           "</host><transport>udp</transport><listeningPort>0</listeningPort><expires>300</expires>" + extra +
           "</account>";
}

// What the dialled party is on the event.
struct Dialled {
    // None: the event has no remote party.
    const char* transportUri = nullptr;
    // The cases fill the struct by position: {"bob", nullptr, nullptr, "carol"} dials bob with
    // carol as the dial action's target. The smart target hangs on the remote party, so it has no
    // effect without a transportUri.
    const char* smartUri = nullptr;
    const char* dialAction = nullptr;
    const char* dialActionRewritten = nullptr;
};

// The account id is the one accountDocument() writes. A null transportUri and an empty one are
// different cases: null leaves the event without a remote party, and the agent dials its
// placeholder, while "" adds a party with nothing to dial, and the agent makes no call.
CallEvent::Pointer newEvent(const Dialled& d) {
    CallEvent::Pointer event(new CallEvent());
    event->accountId = krel::string(krel::string_ref("acc1"));
    event->direction = Rurezizer::EventHistory::DirectionOutgoing;
    if (d.transportUri) {
        RemoteUser party;
        party.transportUri = krel::string(krel::string_ref(d.transportUri));
        if (d.smartUri)
            party.attributes[krel::string(krel::string_ref(RemoteUser::smartUriKey))] =
                Rurezizer::EventHistory::Attribute{Rurezizer::EventHistory::AttributeText,
                                                   krel::string(krel::string_ref(d.smartUri))};
        event->remoteUsers.push_back(std::move(party));
    }
    if (d.dialAction)
        event->setAttribute(CallEvent::dialActionKey, d.dialAction);
    if (d.dialActionRewritten)
        event->setAttribute(CallEvent::dialActionRewrittenTransportUriKey, d.dialActionRewritten);
    return event;
}

// Audio only: the first of the five flags.
Registrator::CallOptions audio() {
    Registrator::CallOptions options;
    options.audio = true;
    return options;
}

// Gives the XML record in which a redirection manager hands over caller identities; only the
// From/To identity is filled. The address as bare text is not such a record, and one of the cases
// below uses it as the caller id that does not parse.
std::string callerIdsOf(const char* user, const char* host) {
    Sip::CallerIds ids;
    ids.fromTo.scheme = krel::stable_array<char>("sip");
    ids.fromTo.user = krel::stable_array<char>(user);
    ids.fromTo.host = krel::stable_array<char>(host);
    return str(ids.toXmlText().view());
}

std::string firstLine(const std::string& message) {
    return message.substr(0, message.find_first_of("\r\n"));
}
// The value of the first header of that name (compared exactly), without its line end; empty when the
// message has none.
std::string header(const std::string& message, const std::string& name) {
    // getline() cuts at the line feed and leaves the carriage return, which has to go before the
    // test for an empty line can work. That empty line ends the headers, so a message body is
    // never searched.
    std::istringstream lines(message);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break;
        // The colon belongs to the comparison, so "X-Dial" does not match a header whose name
        // merely begins that way. For "X-Dial: two" the search for the value starts at index 7,
        // behind the colon, skips the blank and returns "two".
        if (line.rfind(name + ":", 0) == 0)
            return line.substr(line.find_first_not_of(' ', name.size() + 1));
    }
    return {};
}

// sipp as the called party of any number of calls: it writes every INVITE it receives into its log,
// whole, and refuses it with 486; an OPTIONS our engine sends first is answered.
class CalledParty {
public:
    // Process id and object address in the log's name keep test processes that run side by side,
    // and two parties in one test, from writing into the same file.
    CalledParty()
        : _log((std::filesystem::temp_directory_path() /
                ("agent_calls_" + std::to_string(::getpid()) + "_" +
                 std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".log"))
                   .string()) {
        // The expression takes the whole message, line ends included, and the log puts it between
        // two "@@" marks that invites() looks for. An OPTIONS jumps to its own label and gets 200;
        // an INVITE is logged first, then refused with 486, and after the ACK the script jumps
        // over the OPTIONS part.
        const std::string xml =
            "<recv request=\"OPTIONS\" optional=\"true\" next=\"options\"/>\n"
            "<recv request=\"INVITE\"><action><ereg regexp=\"(.|\\n)*\" search_in=\"msg\" assign_to=\"invite\"/>"
            "<log message=\"@@[$invite]@@\"/></action></recv>\n" +
            send(reply("486 Busy Here", "", true)) + "<recv request=\"ACK\"/>\n<nop next=\"end\"/>\n"
            "<label id=\"options\"/>\n" + send(reply("200 OK", "", true)) + "<label id=\"end\"/>\n"
            "<Reference variables=\"invite\"/>\n";
        // One UDP socket serves all calls, so many cases can share one process. The timeout ends
        // sipp on its own should the test never come to stop it.
        sipp = std::make_unique<sipp_process>(std::vector<std::string>{
            "-sf", Sip::test::write_scenario("agent_calls_uas.xml", sip_call_scenario::scenario("uas", xml)), "-i",
            "127.0.0.1", "-t", "u1", "-nostdin", "-timeout", "120s", "-trace_logs", "-log_file", _log});
    }
    // sipp has to stop before its log is removed, as it still writes there. The error code variant
    // of remove() keeps a file that was never created from throwing out of a destructor.
    ~CalledParty() {
        sipp.reset();
        std::error_code ec;
        std::filesystem::remove(_log, ec);
    }
    std::uint16_t port() const { return sipp->port(); }
    // The INVITEs written down so far, in the order they came.
    std::vector<std::string> invites() const {
        std::ifstream in(_log);
        std::ostringstream text;
        text << in.rdbuf();
        std::vector<std::string> out;
        const std::string all = text.str();
        // The marks come in pairs. In "@@AB@@" the opening one is at 0 and the closing one at 4,
        // so two characters from index 2 are taken and the search goes on at 6. An opening mark
        // without its partner is a record still being written and is left for a later reading.
        for (std::size_t at = all.find("@@"); at != std::string::npos;) {
            const std::size_t end = all.find("@@", at + 2);
            if (end == std::string::npos)
                break;
            out.push_back(all.substr(at + 2, end - at - 2));
            at = all.find("@@", end + 2);
        }
        return out;
    }

    std::unique_ptr<sipp_process> sipp;

private:
    std::string _log;
};

class AgentCalls : public ::testing::Test {
protected:
    // As the loop must be acquired before a pump can be made on it, the pump is a pointer filled
    // here. There is no fake clock in this fixture: the servers are real processes, so the waits
    // below take real time.
    AgentCalls() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    ~AgentCalls() override {
        // The calls go while the agents, whose user agents they were made on, still exist.
        host.calls.clear();
        agents.clear();
        host.drop();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    Registrator::Account record(const std::string& document) { return feature_test::accountFrom(document, keys); }
    // The vector holds pointers, so the references handed out stay good when further agents are
    // added; several tests keep two agents at once. They end when agents is cleared.
    Agent& makeAgent(const std::string& document) {
        agents.push_back(std::make_unique<Agent>(host, nullptr, &controller, record(document), nullptr, &keys));
        return *agents.back();
    }

    // The agent's call, kept as the repository keeps it; null when the agent made none.
    Call::Base* place(Agent& agent, CallEvent::Pointer event, Registrator::CallOptions options = audio()) {
        // The call joins the repository only after the agent has returned it, so callForEvent()
        // cannot find it while it is being made. The pointer given to the test stays good until
        // host.calls is cleared.
        std::unique_ptr<Call::Base> call = agent.call(std::move(event), options);
        if (!call)
            return nullptr;
        host.calls.push_back(std::move(call));
        return host.calls.back().get();
    }
    // Runs the loop until the state is reached or the time is up. A timeout is recorded here with
    // both state names, and the result lets the caller wrap this in ASSERT_TRUE and stop.
    bool endsIn(Call::Base& call, CallState::Type wanted, int ms = 15000) {
        if (pump->run_until([&] { return call.state() == wanted; }, ms))
            return true;
        ADD_FAILURE() << "call state " << stateName(call.state()) << ", wanted " << stateName(wanted);
        return false;
    }

    std::unique_ptr<krel::message_pump> pump;
    // Declared before host, which is built from it.
    Sip::global_info global;
    prefs_test::MemoryContainer ring;
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
    TestHost host{global};
    feature_test::WantingController controller;
    std::vector<std::unique_ptr<Agent>> agents;
};

// ---- what reaches the called party

TEST_F(AgentCalls, TheInviteCarriesTheDialledTargetAsTheAccountDialsIt) {
    if (!have_program("sipp"))
        GTEST_SKIP() << "sipp is not installed";
    CalledParty bob;
    // The account's host includes the port, so a bare name or number is dialled at this address:
    // "bob" becomes "sip:bob" followed by it.
    const std::string at = "@127.0.0.1:" + std::to_string(bob.port());
    // The account's own rule turns an international "00" into "+"; a second account dials numbers as
    // "tel" URIs.
    Agent& plain = makeAgent(accountDocument(bob.port(), "<rewriting><rule><conditions><condition type=\"startsWith\" "
                                                         "param=\"00\"/></conditions><actions><action type=\"replace\" "
                                                         "param=\"+\"/></actions></rule></rewriting>"));
    Agent& tel = makeAgent(accountDocument(bob.port(), "<uriSchemeForNumbers>tel</uriSchemeForNumbers>"));
    // Post-dial digits begin at the first comma or semicolon and keep that separator:
    // "0044123,12;3" is split into "0044123", which the rule turns into "+44123", and ",12;3". In
    // "5550100;4,5" the semicolon comes first, so the digits are ";4,5". A full SIP URI is not
    // split at all, as both characters may belong to it.
    const struct {
        const char* name;
        bool telAccount;
        Dialled dialled;
        std::string requestUri;
        std::string rewritten;
        std::string postDial;
        std::string smart;
    } cases[] = {
        {"a name at the server", false, {"bob"}, "sip:bob" + at, "bob", "", ""},
        {"a SIP URI keeps its parameters", false, {"sip:bob@127.0.0.1;transport=udp"},
         "sip:bob" + at + ";transport=udp", "sip:bob@127.0.0.1;transport=udp", "", ""},
        {"a SIP URI's comma is no post-dial digit", false, {"sip:bob,1@127.0.0.1"}, "sip:bob,1" + at,
         "sip:bob,1@127.0.0.1", "", ""},
        {"a number", false, {"5550100"}, "sip:5550100" + at, "5550100", "", ""},
        {"the account's rewriting", false, {"0044123"}, "sip:+44123" + at, "+44123", "", ""},
        {"post-dial digits after a comma", false, {"0044123,12;3"}, "sip:+44123" + at, "+44123", ",12;3", ""},
        {"post-dial digits from a semicolon before the comma", false, {"5550100;4,5"}, "sip:5550100" + at, "5550100",
         ";4,5", ""},
        {"smart dialling", false, {"bob", "5550199"}, "sip:5550199" + at + ";smart", "5550199", "", "1"},
        {"offnet ignores the smart target", false, {"bob", "5550199", "forceOffnet"}, "sip:bob" + at + ";offnet", "bob",
         "", ""},
        {"the dial action's target", false, {"bob", nullptr, nullptr, "carol"}, "sip:carol" + at, "carol", "", ""},
        {"no remote party", false, {}, "sip:__dummy__" + at, "__dummy__", "", ""},
        {"no remote party, the dial action's target", false, {nullptr, nullptr, nullptr, "carol"}, "sip:carol" + at,
         "carol", "", ""},
        {"a number as a tel URI", true, {"5550100"}, "tel:5550100", "tel:5550100", "", ""},
        {"a tel URI's post-dial digits", true, {"5550100,9"}, "tel:5550100", "tel:5550100", ",9", ""},
        {"a name stays a SIP URI", true, {"bob"}, "sip:bob" + at, "bob", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases call the same party, whose log keeps growing, so each counts from what is
        // already there.
        const std::size_t before = bob.invites().size();
        CallEvent::Pointer event = newEvent(c.dialled);
        Call::Base* call = place(c.telAccount ? tel : plain, event);
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(call->asSipDelayed(), nullptr) << "the account does not need its registration to call out";
        ASSERT_NE(call->asSip(), nullptr);
        EXPECT_NE(call->asSip()->engineCall(), nullptr);
        EXPECT_EQ(str(call->pendingDtmfPlan()), c.postDial);
        // What was dialled is written back to the event, without the post-dial digits. For a name
        // or number on a SIP account this is the rewritten user alone, on a tel account it is the
        // whole tel URI.
        EXPECT_EQ(attr(*event, CallEvent::rewrittenTransportUriKey), c.rewritten);
        EXPECT_EQ(attr(*event, CallEvent::smartKey), c.smart);
        // Busy is the 486 of the called party, which logs the INVITE before it refuses it. Reading
        // the log any earlier could miss the record.
        ASSERT_TRUE(endsIn(*call, CallState::Busy));
        const std::vector<std::string> invites = bob.invites();
        ASSERT_EQ(invites.size(), before + 1);
        const std::string& invite = invites.back();
        const std::string line = firstLine(invite);
        // For a tel URI only the start of the line is compared, which leaves open what may follow
        // the number; the SIP cases fix the line to its end.
        if (c.requestUri.starts_with("tel:"))
            EXPECT_TRUE(line.starts_with("INVITE " + c.requestUri)) << line;
        else
            EXPECT_EQ(line, "INVITE " + c.requestUri + " SIP/2.0");
    }
}

TEST_F(AgentCalls, TheInviteCarriesTheEventsHeadersAndAnAttendedTransfersCallerId) {
    if (!have_program("sipp"))
        GTEST_SKIP() << "sipp is not installed";
    CalledParty bob;
    // The two agents differ in this one account setting, so the first two cases, alike in all
    // else, show its effect.
    Agent& passes =
        makeAgent(accountDocument(bob.port(), "<passAttTransferSourceCallerId>1</passAttTransferSourceCallerId>"));
    Agent& keeps = makeAgent(accountDocument(bob.port()));
    // One manager serves all cases and is filled again at the start of each turn.
    auto redirections = krel::make_shared<FakeRedirections>();
    using RedirectState = Call::Redirection::RedirectState;
    using RedirectType = Call::Redirection::RedirectType;
    // An identity is lent only when everything agrees: the account passes it on, there is a
    // manager, the transfer is an attended one with its source assigned, and the record parses and
    // is not empty. Each case after the first breaks one of these conditions, and alice calls
    // under her own name.
    const struct {
        const char* name;
        Agent* agent;
        bool manager;
        RedirectState state;
        RedirectType type;
        krel::optional<krel::string> callerIds;
        bool lent;
    } cases[] = {
        {"the consultation call of an attended transfer", &passes, true, RedirectState::SourceAssigned(),
         RedirectType::AttendedTransfer(), krel::string(callerIdsOf("carol", "example.com").c_str()), true},
        {"an account that does not pass it", &keeps, true, RedirectState::SourceAssigned(),
         RedirectType::AttendedTransfer(), krel::string(callerIdsOf("carol", "example.com").c_str()), false},
        {"no redirection manager", &passes, false, RedirectState::SourceAssigned(), RedirectType::AttendedTransfer(),
         krel::string(callerIdsOf("carol", "example.com").c_str()), false},
        {"a caller id that does not parse", &passes, true, RedirectState::SourceAssigned(),
         RedirectType::AttendedTransfer(), krel::string("sip:carol@example.com"), false},
        {"an empty caller id record", &passes, true, RedirectState::SourceAssigned(), RedirectType::AttendedTransfer(),
         krel::string(str(Sip::CallerIds().toXmlText().view()).c_str()), false},
        {"a blind transfer", &passes, true, RedirectState::SourceAssigned(), RedirectType::BlindTransfer(),
         krel::string(callerIdsOf("carol", "example.com").c_str()), false},
        {"a transfer under way", &passes, true, RedirectState::InProgress(), RedirectType::AttendedTransfer(),
         krel::string(callerIdsOf("carol", "example.com").c_str()), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        redirections->state = c.state;
        redirections->type = c.type;
        redirections->callerIds = c.callerIds;
        host.redirectionManager = c.manager ? redirections : nullptr;
        CallEvent::Pointer event = newEvent({"bob"});
        // What the dial action and the rewriting gave the call; a value that is not a text stays behind.
        Agent::setCustomHeader(event->transientData, "X-Dial", "one");
        // The same name a second time replaces the first value, so the INVITE has to carry "two"
        // and not both.
        Agent::setCustomHeader(event->transientData, "X-Dial", "two");
        // The value is a default-made JSON object, not a text. It must neither reach the INVITE
        // nor disturb the header beside it.
        event->transientData[krel::string(krel::string_ref("customHeaders"))].as_dict().insert_or_assign(
            krel::string_ref("X-Count"), krel::json::object());
        const std::size_t before = bob.invites().size();
        Call::Base* call = place(*c.agent, event);
        ASSERT_NE(call, nullptr);
        ASSERT_TRUE(endsIn(*call, CallState::Busy));
        const std::vector<std::string> invites = bob.invites();
        ASSERT_EQ(invites.size(), before + 1);
        const std::string& invite = invites.back();
        EXPECT_EQ(header(invite, "X-Dial"), "two") << invite;
        EXPECT_EQ(invite.find("X-Count"), std::string::npos) << invite;
        // header() answers with an empty text for a missing header, so one comparison covers both
        // outcomes: "1" when the identity was lent, no header when it was not.
        EXPECT_EQ(header(invite, "X-Tarv-Transfer-CID"), c.lent ? "1" : "") << invite;
        const std::string from = header(invite, "From");
        EXPECT_NE(from.find(c.lent ? "sip:carol@example.com" : "sip:alice@127.0.0.1"), std::string::npos) << from;
        const krel::json::object* headers = nullptr;
        // index_of() answers with a negative number for a missing key. The pointer taken here
        // leads into the event's own data, so the event must not be changed while it is in use.
        if (const std::int32_t i = event->transientData.index_of(krel::string_ref("customHeaders")); i >= 0)
            headers = &event->transientData.entry_at(i).second;
        ASSERT_NE(headers, nullptr);
        ASSERT_NE(headers->dict_if(), nullptr);
        // The mark of a lent identity is found in the event's own headers as well as in the
        // message that was sent.
        EXPECT_EQ(headers->dict_if()->index_of(krel::string_ref("X-Tarv-Transfer-CID")) >= 0, c.lent);
    }
}

// ---- calls the agent refuses, and the header writer

TEST_F(AgentCalls, NoCallWithoutAUserAgentOrWithoutAUserToCall) {
    // Nothing listens on this port: no case may send anything.
    Agent& agent = makeAgent(accountDocument(Sip::test::free_udp_port()));
    // In each case nothing is left to call: ",123" is split before its first character, which
    // leaves an empty user and three digits. The agent returns no call and writes no rewritten
    // target to the event.
    const struct {
        const char* name;
        Dialled dialled;
        std::string rewritten;
    } cases[] = {
        {"an empty party", {""}, ""},
        {"only post-dial digits", {",123"}, ""},
        {"white space", {"   "}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CallEvent::Pointer event = newEvent(c.dialled);
        EXPECT_EQ(agent.call(event, audio()), nullptr);
        EXPECT_EQ(attr(*event, CallEvent::rewrittenTransportUriKey), c.rewritten);
    }
    EXPECT_EQ(agent.call(CallEvent::Pointer(), audio()), nullptr);

    // The first agent already has its user agent, so the switch affects only the one made next.
    host.refuseUserAgents = true;
    Agent& without = makeAgent(accountDocument(Sip::test::free_udp_port()));
    ASSERT_FALSE(without.hasUserAgent());
    EXPECT_EQ(without.call(newEvent({"bob"}), audio()), nullptr);
    // The user agent does the parsing, so without one even a plain name gives no URI.
    EXPECT_EQ(without.makeRemoteUri(krel::generic_peer_address::parse(krel::string("bob"))), nullptr);
}

TEST_F(AgentCalls, TheRemoteUriIsRewrittenByTheAccountAndParsedByTheUserAgent) {
    Agent& agent = makeAgent(accountDocument(5060, "<rewriting><rule><conditions><condition type=\"startsWith\" "
                                                   "param=\"00\"/></conditions><actions><action type=\"replace\" "
                                                   "param=\"+\"/></actions></rule></rewriting>"));
    // The rule turns the leading "00" into "+", and the account's server, port included, completes
    // the number to a full URI.
    std::unique_ptr<Sip::Uri> uri = agent.makeRemoteUri(krel::generic_peer_address::parse(krel::string("0044123")));
    ASSERT_NE(uri, nullptr);
    EXPECT_EQ(str(uri->toText("sip")), "sip:+44123@127.0.0.1:5060");
    EXPECT_EQ(agent.makeRemoteUri(krel::generic_peer_address::parse(krel::string(""))), nullptr);
}

TEST_F(AgentCalls, ACustomHeaderReplacesItsNamesakeAndWhatIsNoObject) {
    krel::json::dict data;
    // The key already holds a text, which cannot take headers. The first setCustomHeader() has to
    // put an object in its place and leave the neighbouring "other" alone.
    data[krel::string(krel::string_ref("customHeaders"))] = "not an object";
    data[krel::string(krel::string_ref("other"))] = "kept";
    Agent::setCustomHeader(data, "X-B", "1");
    Agent::setCustomHeader(data, "X-A", "2");
    Agent::setCustomHeader(data, "X-B", "3");
    const std::int32_t at = data.index_of(krel::string_ref("customHeaders"));
    ASSERT_GE(at, 0);
    const krel::json::dict* headers = data.entry_at(at).second.dict_if();
    ASSERT_NE(headers, nullptr);
    // Three calls leave two entries, because the second X-B overwrites the first one's value "1"
    // with "3".
    ASSERT_EQ(headers->size(), 2);
    // In name order.
    EXPECT_EQ(str(headers->entry_at(0).first.view()), "X-A");
    EXPECT_EQ(str(headers->entry_at(1).first.view()), "X-B");
    EXPECT_EQ(str(headers->entry_at(1).second.string_if()->view()), "3");
    EXPECT_GE(data.index_of(krel::string_ref("other")), 0);
}

// ---- calls that wait for the registration

// kamailio as the registrar; every INVITE it is sent is refused with 404, which the call records.
struct Registrar : Sip::test::kamailio_registrar {
    Registrar() : kamailio_registrar("agentcalls") {}
};

// With this element a call made before the account is Registered is held back as a delayed call;
// without it the call goes out whatever the registration's state.
const std::string waitsForRegistration =
    "<requiresRegistrationForOutgoingCalls>1</requiresRegistrationForOutgoingCalls>";

TEST_F(AgentCalls, ADelayedCallGoesOutOnceRegisteredAndOneHungUpMeanwhileNever) {
    if (!have_program("kamailio"))
        GTEST_SKIP() << "kamailio is not installed";
    Registrar kamailio;
    ASSERT_TRUE(kamailio.running());
    controller.wanted = true;
    Agent& agent = makeAgent(accountDocument(kamailio.port, waitsForRegistration));
    ASSERT_EQ(agent.getCurrentState(), AgentState::NotRegistered);

    CallEvent::Pointer first = newEvent({"5550100,1"});
    Call::Base* waiting = place(agent, first);
    ASSERT_NE(waiting, nullptr);
    ASSERT_NE(waiting->asSipDelayed(), nullptr);
    EXPECT_TRUE(waiting->asSipDelayed()->isWaitingForEngineCall());
    EXPECT_EQ(waiting->state(), CallState::Trying);
    // The digits are split off when the call is made, not when it goes out, so they are known
    // while it still waits.
    EXPECT_EQ(str(waiting->pendingDtmfPlan()), ",1");
    Call::Base* abandoned = place(agent, newEvent({"bob"}));
    ASSERT_NE(abandoned, nullptr);
    ASSERT_NE(abandoned->asSipDelayed(), nullptr);
    // Both calls wait at this point; the second is hung up below before the loop has had a turn,
    // so it must never get an engine call.
    EXPECT_EQ(agent.pendingDelayedCallCount(), 2u);
    EXPECT_TRUE(host.registers.empty()) << "the registration starts from the loop";
    abandoned->hangup("user");

    // Both wait while the registration runs; then the one still wanted goes out.
    std::vector<std::string> seen;
    // The listener writes into locals of this test, while the agent lives until the fixture is
    // destroyed; it therefore has to be removed again at the end of the test.
    agent.addStateListener(this, [&](AgentState state) {
        if (state == AgentState::Registering) {
            EXPECT_TRUE(waiting->asSipDelayed()->isWaitingForEngineCall()) << "placed before the registration";
        }
        seen.push_back(Registrator::State::name(state));
    });
    // The engine call appears only when the waiting call is really placed, so this covers both the
    // registration and the step after it.
    ASSERT_TRUE(pump->run_until([&] { return waiting->asSipDelayed()->engineCall() != nullptr; }, 15000))
        << Registrator::State::name(agent.getCurrentRealState());
    EXPECT_EQ(agent.getCurrentRealState(), AgentState::Registered);
    EXPECT_FALSE(host.registers.empty());
    EXPECT_EQ(agent.pendingDelayedCallCount(), 0u);
    // The registrar knows no such user and answers 404, which is an end in Error. It also proves
    // that the INVITE left the agent.
    ASSERT_TRUE(endsIn(*waiting, CallState::Error));
    // The history hears of the end through the call's posted notice, a turn after the state.
    EXPECT_TRUE(pump->run_until([&] { return attr(*first, CallEvent::callErrorCodeKey) == "404"; }, 5000))
        << "the server never answered an INVITE: \"" << attr(*first, CallEvent::callErrorCodeKey) << "\"";
    // The abandoned call stayed Terminated while the registration succeeded around it, and no
    // INVITE was ever made for it.
    EXPECT_EQ(abandoned->asSipDelayed()->engineCall(), nullptr);
    EXPECT_EQ(abandoned->state(), CallState::Terminated);
    EXPECT_EQ(seen.back(), "Registered");

    // Registered: the next call goes out at once.
    Call::Base* direct = place(agent, newEvent({"carol"}));
    ASSERT_NE(direct, nullptr);
    // The same account now makes a plain SIP call, since the wait applies only as long as it is
    // not registered.
    EXPECT_EQ(direct->asSipDelayed(), nullptr);
    EXPECT_NE(direct->asSip()->engineCall(), nullptr);
    EXPECT_EQ(agent.pendingDelayedCallCount(), 0u);
    ASSERT_TRUE(endsIn(*direct, CallState::Error));
    agent.removeStateListener(this);
}

TEST_F(AgentCalls, ARefusedPasswordEndsTheWaitingCallAndTheNextAtOnceUnlessTheAccountCallsAnyway) {
    if (!have_program("kamailio"))
        GTEST_SKIP() << "kamailio is not installed";
    Registrar kamailio;
    ASSERT_TRUE(kamailio.running());
    controller.wanted = true;
    Agent& agent = makeAgent(accountDocument(kamailio.port, waitsForRegistration, "wrong"));

    Call::Base* waiting = place(agent, newEvent({"bob"}));
    ASSERT_NE(waiting, nullptr);
    ASSERT_NE(waiting->asSipDelayed(), nullptr);
    // The waiting call takes over the reason the registration failed for, a refused password, and
    // not a general error.
    ASSERT_TRUE(endsIn(*waiting, CallState::Unauthorized));
    EXPECT_EQ(agent.getCurrentState(), AgentState::Unauthorized);
    EXPECT_EQ(waiting->asSipDelayed()->engineCall(), nullptr);
    EXPECT_EQ(agent.pendingDelayedCallCount(), 0u);
    // No further attempt: a retry on a slow machine would make the account Registering again
    // (a call then waits instead of ending).
    controller.wanted = false;

    // Refused already: the call ends as it is made, nothing waits.
    CallEvent::Pointer refusedEvent = newEvent({"5550100,1"});
    Call::Base* refused = place(agent, refusedEvent);
    ASSERT_NE(refused, nullptr);
    // The agent still returns a call and not null: it is of the delayed kind, but it has ended
    // before the test sees it. While it waited, the same number would have kept the digits ",1".
    ASSERT_NE(refused->asSipDelayed(), nullptr);
    EXPECT_EQ(refused->state(), CallState::Unauthorized);
    EXPECT_EQ(str(refused->pendingDtmfPlan()), "") << "an ended call plays no digits";
    EXPECT_EQ(agent.pendingDelayedCallCount(), 0u);

    // An account that may call unregistered calls out whatever its registration's state.
    ASSERT_TRUE(agent.updateAccount(record(accountDocument(kamailio.port, "", "wrong"))));
    // The new record drops the requirement but keeps the wrong password, so the account remains
    // unregistered and the next call shows the effect of the setting alone.
    ASSERT_NE(agent.getCurrentState(), AgentState::Registered);
    CallEvent::Pointer event = newEvent({"bob"});
    Call::Base* direct = place(agent, event);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->asSipDelayed(), nullptr);
    // Error and not Unauthorized: this end comes from the server's answer to the INVITE, as the
    // 404 below confirms, and not from the registration.
    ASSERT_TRUE(endsIn(*direct, CallState::Error));
    EXPECT_TRUE(pump->run_until([&] { return attr(*event, CallEvent::callErrorCodeKey) == "404"; }, 5000))
        << "\"" << attr(*event, CallEvent::callErrorCodeKey) << "\"";
}

TEST_F(AgentCalls, ARegistrationThatFailsEndsTheWaitingCallAsAnError) {
    if (!have_program("sipp"))
        GTEST_SKIP() << "sipp is not installed";
    // A registrar that refuses as a forbidden server: the agent's Error state.
    const std::string xml = recvRequest("REGISTER") + send(reply("403 Forbidden SIP Server", "", true));
    // sipp serves one call and then exits. With -timeout_error it exits with a failure if no
    // REGISTER comes in time, so the status of 0 checked at the end proves that the agent asked
    // and was answered.
    sipp_process registrar({"-sf",
                            Sip::test::write_scenario("agent_calls_registrar.xml",
                                                      sip_call_scenario::scenario("registrar", xml)),
                            "-i", "127.0.0.1", "-m", "1", "-t", "u1", "-nostdin", "-timeout", "15s", "-timeout_error"});
    controller.wanted = true;
    Agent& agent = makeAgent(accountDocument(registrar.port(), waitsForRegistration));
    Call::Base* waiting = place(agent, newEvent({"bob"}));
    ASSERT_NE(waiting, nullptr);
    ASSERT_NE(waiting->asSipDelayed(), nullptr);
    ASSERT_TRUE(endsIn(*waiting, CallState::Error));
    EXPECT_EQ(agent.getCurrentRealState(), AgentState::Error);
    EXPECT_EQ(waiting->asSipDelayed()->engineCall(), nullptr);
    EXPECT_EQ(agent.pendingDelayedCallCount(), 0u);
    ASSERT_TRUE(pump->run_until([&] { return registrar.exited(); }, 10000));
    EXPECT_EQ(registrar.status(), 0) << registrar.output();
}

TEST_F(AgentCalls, ACallStillWaitingWhenItsAgentGoesEndsAsAnError) {
    // Not wanted: nothing registers, the call only waits.
    Agent& agent = makeAgent(accountDocument(Sip::test::free_udp_port(), waitsForRegistration));
    Call::Base* waiting = place(agent, newEvent({"bob"}));
    ASSERT_NE(waiting, nullptr);
    ASSERT_NE(waiting->asSipDelayed(), nullptr);
    // Runs whatever is queued, to show that the call goes on waiting as long as no registration is
    // wanted.
    pump->run_until_idle();
    EXPECT_EQ(waiting->state(), CallState::Trying);
    EXPECT_EQ(agent.pendingDelayedCallCount(), 1u);
    // The call belongs to the host's list and outlives its agent. The agent has to end it while it
    // is being destroyed, as the loop does not run again before the state is checked.
    agents.clear();
    EXPECT_EQ(waiting->state(), CallState::Error);
    EXPECT_EQ(waiting->asSipDelayed()->engineCall(), nullptr);
}

// ---- a real called party

// The delayed call starts the account's registration, goes out through kamailio once registered and
// reaches baresip (registered there as bob), which answers; our hang-up ends it on both sides.
TEST_F(AgentCalls, ADelayedCallReachesBaresipThroughKamailioAndIsAnswered) {
    if (!have_program("kamailio") || !have_program("baresip"))
        GTEST_SKIP() << "kamailio or baresip is not installed";
    Sip::test::kamailio_proxy proxy;
    ASSERT_TRUE(proxy.running());
    // Bob registers under example.com, but everything he sends goes to the local proxy through the
    // outbound setting, so no name has to be looked up.
    Sip::test::baresip_process bob("<sip:bob@example.com>;auth_pass=secret;outbound=\"sip:127.0.0.1:" +
                                   std::to_string(proxy.port()) + "\";regint=600");
    ASSERT_TRUE(bob.running()) << bob.log();
    // Bob has to be registered before the call is made, or the proxy would not know where to
    // deliver it.
    ASSERT_TRUE(pump->run_until([&] { return bob.registered(); }, 15000)) << bob.log();

    controller.wanted = true;
    Agent& agent = makeAgent(accountDocument(proxy.port(), waitsForRegistration));
    CallEvent::Pointer event = newEvent({"bob"});
    Call::Base* call = place(agent, event);
    ASSERT_NE(call, nullptr);
    ASSERT_NE(call->asSipDelayed(), nullptr);
    // Covers the whole way: the account registers, the waiting call is placed, and the proxy
    // passes the INVITE on. The output lists the agent's state and bob's log, as any of these
    // steps may be the one that failed.
    ASSERT_TRUE(pump->run_until([&] { return bob.control().saw("CALL_INCOMING"); }, 15000))
        << Registrator::State::name(agent.getCurrentRealState()) << "\n"
        << bob.control().messages() << bob.log();
    EXPECT_EQ(agent.getCurrentRealState(), AgentState::Registered);
    bob.control().command("accept");
    // Until the call object has heard of it (the engine's state notice ran).
    ASSERT_TRUE(pump->run_until([&] { return call->wasEstablished(); }, 10000)) << stateName(call->state());
    EXPECT_EQ(call->state(), CallState::Established);
    ASSERT_TRUE(pump->run_until([&] { return bob.control().saw("CALL_ESTABLISHED"); }, 10000))
        << bob.control().messages();
    call->hangup("user");
    // Our side is Terminated as soon as hangup() returns. The other side hears of it only over the
    // network, so the loop has to run before bob reports the end.
    EXPECT_EQ(call->state(), CallState::Terminated);
    EXPECT_TRUE(pump->run_until([&] { return bob.control().saw("CALL_CLOSED"); }, 10000)) << bob.control().messages();
}

} // namespace
