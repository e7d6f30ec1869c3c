// The agents collection as the way to an account's agent: look-ups by id and by selector, the
// per-account forwarding with its defaults, the fan-outs (fetching messages, busy-lamp entries),
// relay pushes for calls and voice mail, and the attachment and composing handlers.

#include "registrator_agents_test_support.h"

#include <set>

#include "krel_incident_dispatch.h"
#include "shared/EventHistory/Event.h"
#include "shared/EventHistory/EventHistoryEmptyStorage.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/RegistratorAgentWithDialogInfo.h"

namespace {

using agents_test::Fixture;
using agents_test::str;
using FetchInfo = Rurezizer::Messaging::IncomingTransport::FetchMessageCompletionInfo;
using Registrator::State::Type;

// With fetching off it returns an empty handle and drops the completion uncalled, which is the
// answer for nothing to fetch. With it on, the completion runs inside the call, before the caller
// has the handle.
struct FakeIncoming final : Rurezizer::Messaging::IncomingTransport::Base {
    krel::handle2 fetchNewMessages(FetchCompletion completion) override {
        if (!fetching)
            return {};
        completion(FetchInfo{true, 3});
        return krel::make_handle2([] {});
    }
    // Appends and does not clear, so a caller can pass one list through several transports and
    // gather all their items.
    void listItems(std::vector<Rurezizer::Messaging::IncomingTransport::Item>& out) override {
        out.insert(out.end(), items.begin(), items.end());
    }
    bool fetching = false;
    std::vector<Rurezizer::Messaging::IncomingTransport::Item> items;
};
// Writes down what reached the transport. The notifications and records go into one list, so their
// relative order can be checked too.
struct FakeOutgoing final : Rurezizer::Messaging::OutgoingTransport::Base {
    void sendDeliveredNotification(MessageEventPointer event) override {
        notified.push_back("delivered " + str(event->accountId));
    }
    void sendDisplayedNotification(MessageEventPointer event) override {
        notified.push_back("displayed " + str(event->accountId));
    }
    // The record is noted before the verdict is given, so a refused record leaves an entry as
    // well.
    bool sendOutgoing(const Rurezizer::Messaging::OutgoingTransport::OutgoingRecord& record) override {
        notified.push_back("record " + str(record.recipient));
        return accept;
    }
    std::vector<std::string> notified;
    // Counts the attempt whatever the verdict. With failItself the transport puts its own error
    // code 9 on the event first, so a test can see whether the collection overwrites it.
    bool sendMessage(Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::MessageEvent> event) override {
        ++sent;
        if (failItself)
            event->setGenericErrorCode(9);
        return accept;
    }
    bool accept = true;
    bool failItself = false;
    int sent = 0;
};
// Empty on purpose: the tests compare only the address of the transport they get back.
struct FakeGroup final : Rurezizer::Messaging::GroupManagementTransport::Base {};
struct FakeSession final : Rurezizer::Messaging::MsrpSession {};

// What the history told a media agent: "removed EVENT" or "attachment EVENT/ID".
template <class Base> struct RecordingMediaAgent final : Base {
    // Upload and download agents have the same two history hooks, so one template records for both
    // and their lists can be compared directly.
    void historyAttachmentRemoved(const Rurezizer::EventHistory::Event& event, std::uint32_t id) override {
        seen.push_back("attachment " + str(event.accountId) + "/" + std::to_string(id));
    }
    void historyEventRemoved(const Rurezizer::EventHistory::Event& event) override {
        seen.push_back("removed " + str(event.accountId));
    }
    std::vector<std::string> seen;
};

// Supplies just the two facts the call tracking entry is checked for, the remote number and
// whether there is video.
struct FakeCall final : Call::Base {
    FakeCall(std::string number, bool video) : number(std::move(number)), video(video) {}
    krel::string remoteNumber() const override { return krel::string(std::string_view(number)); }
    bool hasVideo() const override { return video; }
    std::string number;
    bool video;
};

// One agent's side of a fetch: how it answers, whether its handle was released.
struct FetchProbe {
    // none answers with an empty handle, later keeps the completion until the test calls report,
    // and atOnce runs it inside the request, before the handle is returned.
    enum class Mode { none, later, atOnce } mode = Mode::none;
    FetchInfo atOnceInfo;
    Rurezizer::Messaging::IncomingTransport::Base::FetchCompletion completion;
    int asked = 0;
    bool released = false;
    // Needs a completion stored by an earlier request in later mode. It is moved out and the field
    // cleared before the call, so a completion that drops its handle or starts another fetch does
    // not touch the function being run.
    void report(bool fetched, std::int32_t count) {
        auto taken = std::move(completion);
        completion = {};
        taken(FetchInfo{fetched, count});
    }
};

// An agent whose every answer is a public field, so a test sets the state it needs and compares
// addresses to see which agent was reached.
class RoutingAgent final : public Registrator::AgentBase {
public:
    RoutingAgent(std::string_view kind, const std::string& id, Registrator::AgentController* owner,
                 const Registrator::Account& account)
        : AgentBase(kind, krel::string_ref(id), nullptr, owner, account) {}

    std::unique_ptr<Call::Base> call(CallEventPointer, Registrator::CallOptions) override { return nullptr; }
    // Moving out of the field leaves it null, so a waiting call is handed over once and the next
    // read gets nothing.
    std::unique_ptr<Call::Base> readIncomingCall() override { return std::move(waitingCall); }
    // Same hand-over as for calls: the second read returns null.
    std::unique_ptr<Rurezizer::Messaging::MsrpSession> readIncomingMsrpSession() override {
        return std::move(waitingSession);
    }
    Type getCurrentState() const override { return state; }
    bool readyForIncoming() const override { return incomingReady; }
    bool readyForOutgoing() const override { return outgoingReady; }
    Rurezizer::Messaging::IncomingTransport::Base* getIncomingMessagingTransport() override { return &incoming; }
    // The one transport that can be missing, so that tests can tell an account without an agent
    // from an agent without a transport.
    Rurezizer::Messaging::OutgoingTransport::Base* getOutgoingMessagingTransport() override {
        return hasOutgoing ? &outgoing : nullptr;
    }
    Rurezizer::Messaging::GroupManagementTransport::Base* getGroupManagementTransport() override { return &group; }
    Rurezizer::Messaging::MediaUpload::Agent* getMediaUploadAgent() override { return &upload; }
    Rurezizer::Messaging::MediaDownload::Agent* getMediaDownloadAgent() override { return &download; }
    // The request is counted before the mode is looked at, so asked also shows agents that
    // declined to fetch.
    krel::handle2 fetchNewMessages(Rurezizer::Messaging::IncomingTransport::Base::FetchCompletion completion) override {
        ++fetch->asked;
        if (fetch->mode == FetchProbe::Mode::none)
            return {};
        if (fetch->mode == FetchProbe::Mode::atOnce)
            completion(fetch->atOnceInfo);
        else
            fetch->completion = std::move(completion);
        // The handle's release function holds the probe by shared pointer and not through the
        // agent, so it may run after the agent has been destroyed.
        auto probe = fetch;
        return krel::make_handle2([probe] { probe->released = true; });
    }

    Type state = Type::Registered;
    bool incomingReady = true;
    bool outgoingReady = true;
    bool hasOutgoing = true;
    FakeIncoming incoming;
    FakeOutgoing outgoing;
    FakeGroup group;
    RecordingMediaAgent<Rurezizer::Messaging::MediaUpload::Agent> upload;
    RecordingMediaAgent<Rurezizer::Messaging::MediaDownload::Agent> download;
    std::unique_ptr<Call::Base> waitingCall;
    std::unique_ptr<Rurezizer::Messaging::MsrpSession> waitingSession;
    // Shared so that a test can keep it and look at the fetch, or fire its completion, after the
    // collection and the agent are gone.
    std::shared_ptr<FetchProbe> fetch = std::make_shared<FetchProbe>();
};

// Files agents directly into the collection, without going through the settings file, so agents
// can exist for which no account is stored.
struct RoutingFixture : Fixture {
    // Files an agent of that kind for an account document's children; returns it.
    RoutingAgent& file(const std::string& id, const std::string& children = "", std::string_view kind = Registrator::AgentKind::regular,
                       const std::string& agentId = "") {
        const Registrator::Account account(
            agents_test::xml("<account id=\"" + id + "\"><username>u</username><host>h.example</host>" + children +
                             "</account>"),
            keys());
        // An empty agentId means the agent goes by the account id. Push-only agents pass their own
        // id, since it differs from the id of the account they serve.
        auto agent = std::make_unique<RoutingAgent>(kind, agentId.empty() ? id : agentId, agents.get(), account);
        RoutingAgent& filed = *agent;
        agents->fileAgent(std::move(agent));
        return filed;
    }
    // Looks the agent up afresh on each call. The result is null when the id is unknown or the
    // agent found is not a RoutingAgent.
    RoutingAgent* routing(const std::string& id) const {
        return dynamic_cast<RoutingAgent*>(agents->agentById(krel::string_ref(id)));
    }
};

// Turns a missing agent into readable text, so one table column can hold both outcomes.
std::string idOf(const Registrator::AgentBase* agent) {
    return agent ? str(agent->getAgentId()) : "(none)";
}

TEST(RegistratorAgentsRouting, SelectorsMatchAPrefixWithoutCaseOnlyOnSipAndXmppAgents) {
    RoutingFixture f;
    // Filed out of order: the map's order (by id) decides between selectors that begin alike.
    f.file("b", "<selector>abXYZ</selector>", Registrator::AgentKind::xmpp);
    f.file("a", "<selector>abcdef</selector>");
    f.file("g", "<selector>cell</selector>", Registrator::AgentKind::gsm);
    // Filed under the agent id of a push-only agent, with a selector no other agent has, so a
    // match could come from nowhere else.
    f.file("p", "<selector>pushed</selector>", Registrator::AgentKind::forPush, "@pelso:pushed");
    f.file("n");
    struct {
        const char* selector;
        const char* found;
    } cases[] = {
        {"AB", "a"},        // both begin so: the first in map order
        {"abx", "b"},       // xmpp agents are found too
        {"ABCDEF", "a"},    // the whole value
        {"abcdefg", "(none)"}, // longer than the account's value
        {"", "(none)"},     // matches nothing, not even an account without a selector
        {"cell", "(none)"}, // cellular agents carry no relay identity
        {"pushed", "(none)"}, // nor do push-only agents
        {"a", "a"},
        {"b", "(none)"},    // an id is not a selector
    };
    // Traced for abx: abcdef does not begin so, abXYZ does once case is ignored, and the answer is
    // b although a comes first in the map.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        EXPECT_EQ(idOf(f.agents->agentForSelector(krel::string_ref(c.selector))), c.found);
        // Account id and agent id are the same for the agents that can be found here, so one
        // expected value serves both look-ups.
        EXPECT_EQ(str(f.agents->accountIdForSelector(krel::string_ref(c.selector))),
                  std::string(c.found) == "(none)" ? "" : c.found);
    }
}

TEST(RegistratorAgentsRouting, PerAccountForwardingReachesTheAgentsPartsAndDefaultsWithoutOne) {
    RoutingFixture f;
    RoutingAgent& a = f.file("a");
    // The values differ from the defaults for a missing agent where possible: Unauthorized against
    // None, and ready for incoming against not ready.
    a.state = Type::Unauthorized;
    a.incomingReady = true;
    a.outgoingReady = false;
    // Ids compare byte-wise: "A" is another account, and so is a selector.
    for (const char* id : {"a", "A", "zz", ""}) {
        SCOPED_TRACE(id);
        const bool known = std::string(id) == "a";
        const krel::string_ref ref(id);
        EXPECT_EQ(f.agents->incomingTransportFor(ref), known ? &a.incoming : nullptr);
        EXPECT_EQ(f.agents->outgoingTransportFor(ref), known ? &a.outgoing : nullptr);
        EXPECT_EQ(f.agents->groupManagementTransportFor(ref), known ? &a.group : nullptr);
        EXPECT_EQ(f.agents->uploadAgentFor(ref), known ? &a.upload : nullptr);
        EXPECT_EQ(f.agents->downloadAgentFor(ref), known ? &a.download : nullptr);
        EXPECT_EQ(f.agents->readyForIncoming(ref), known);
        // False for every id, but for two reasons: the known agent says so itself, while the
        // others get the default.
        EXPECT_FALSE(f.agents->readyForOutgoing(ref));
        EXPECT_EQ(f.agents->registrationStateFor(ref), known ? Type::Unauthorized : Type::None);
        // Compares addresses, so the account handed out has to be the agent's own object and not a
        // copy.
        EXPECT_EQ(f.agents->accountById(ref), known ? &a.getAccount() : nullptr);
    }
    // The agent's waiting session is handed over once.
    a.waitingSession = std::make_unique<FakeSession>();
    // The raw pointer is remembered before the hand-over, because afterwards the agent's field is
    // empty.
    FakeSession* session = static_cast<FakeSession*>(a.waitingSession.get());
    EXPECT_EQ(f.agents->readIncomingMsrpSession(krel::string_ref("b")), nullptr);
    EXPECT_EQ(f.agents->readIncomingMsrpSession(krel::string_ref("a")).get(), session);
    EXPECT_EQ(f.agents->readIncomingMsrpSession(krel::string_ref("a")), nullptr);
}

// The call-tracking entries: "event number callMediaType icmMode".
class TrackingLog final : public krel::incident::consumer {
public:
    // Scopes are compared by address, so entries of the call tracking scope are delivered and
    // those of other scopes are filtered out before consume sees them.
    TrackingLog()
        : consumer(krel::make_shared<krel::incident::filter_function>([](const krel::incident::filter_input& in) {
              return in.scope == &Rurezizer::callTrackingEventLogScope ? krel::incident::filter_result::deliver
                                                                       : krel::incident::filter_result::none;
          })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        std::string line;
        for (const char* key : {"event", "number", "callMediaType", "icmMode"}) {
            // A key the entry lacks becomes a dash, while a key with an empty value becomes
            // nothing at all, so the two cases look different in the line.
            const auto* value = e->find(krel::string_ref(key));
            line += (line.empty() ? "" : " ") + (value ? str(value->view()) : std::string("-"));
        }
        lines.push_back(line);
    }
    std::vector<std::string> lines;
};

TEST(RegistratorAgentsRouting, AnIncomingCallIsTrackedWhenTheAgentHandsOneOver) {
    RoutingFixture f;
    RoutingAgent& a = f.file("a", "<icm>keepAwake</icm>");
    RoutingAgent& b = f.file("b", "<icm>localPush</icm>");
    // Created before the first read, so that it is listening when the entries are made.
    TrackingLog log;
    a.waitingCall = std::make_unique<FakeCall>("+15551234", false);
    b.waitingCall = std::make_unique<FakeCall>("bob@example.org", true);
    Call::Base* first = a.waitingCall.get();
    EXPECT_EQ(f.agents->readIncomingCall(krel::string_ref("a")).get(), first);
    EXPECT_NE(f.agents->readIncomingCall(krel::string_ref("b")), nullptr);
    // Nothing waiting, or no agent: no call and no entry.
    EXPECT_EQ(f.agents->readIncomingCall(krel::string_ref("a")), nullptr);
    // Neither this read nor the second one for a may leave an entry; the full comparison of the
    // lines at the end would show it.
    EXPECT_EQ(f.agents->readIncomingCall(krel::string_ref("x")), nullptr);
    // Placed calls are tracked in the same category: one consumer follows calls both ways.
    auto placed = Rurezizer::EventHistory::Event::create(Rurezizer::EventHistory::EventType::Call);
    placed->accountId = krel::string(std::string_view("a"));
    // The agent's call returns null, yet the attempt is still expected in the log: the entry
    // records that a call was placed, not that it succeeded.
    f.agents->call(Registrator::Agents::CallEventPointer(static_cast<Rurezizer::EventHistory::CallEvent*>(placed.get())), {});
    // The pump is run to the end before the lines are compared, so entries delivered on a later
    // turn are counted too.
    f.pump->run_until_idle();
    // The two blanks after callOut are an empty number, since the event has no remote party, and
    // the dash means the entry has no icmMode at all.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"callIn +15551234 audioOnly keepAwake",
                                                   "callIn bob@example.org videoAndAudio localPush",
                                                   "callOut  audioOnly -"}));
}

TEST(RegistratorAgentsRouting, VoicemailIsShownOnlyWhileTheCheckIsOnAndAPushReplacesIt) {
    RoutingFixture f;
    RoutingAgent& a = f.file("a", "<selector>sel</selector>");
    std::vector<std::string> raised;
    // The callback passes the account id as a character array, so it is read by pointer and size
    // and needs no terminating zero.
    f.agents->setVoicemailCallback([&](const krel::array<char>& id) { raised.push_back(str(krel::string_ref(id.data(), id.size()))); });

    Registrator::MessageSummary waiting;
    waiting.newMessages = 3;
    waiting.oldMessages = 1;
    waiting.waiting = true;
    waiting.known = true;
    waiting.account = krel::string(std::string_view("vm"));
    // SE is a prefix of the selector sel in another case. The result is the id of the account that
    // was found.
    EXPECT_EQ(str(f.agents->voicemailPushFor(krel::string_ref("SE"), waiting)), "a");
    EXPECT_EQ(a.voicemailStatus(), waiting);
    EXPECT_EQ(raised, std::vector<std::string>{"a"});

    // Switching the check off hides the summary but does not delete it: the account answers with a
    // default summary now and with the stored one again once the check is back on.
    f.keys().vmcheck.setValue(false);
    EXPECT_EQ(f.agents->voicemailStatusFor(krel::string_ref("a")), Registrator::MessageSummary());
    f.keys().vmcheck.setValue(true);
    EXPECT_EQ(f.agents->voicemailStatusFor(krel::string_ref("a")), waiting);
    EXPECT_EQ(f.agents->voicemailStatusFor(krel::string_ref("b")), Registrator::MessageSummary());

    // The same summary again changes nothing and is not announced; any differing field is.
    EXPECT_EQ(str(f.agents->voicemailPushFor(krel::string_ref("sel"), waiting)), "a");
    // Still one announcement, because the repeated summary equals the one held.
    EXPECT_EQ(raised.size(), 1u);
    // Same counts as before and only the mailbox account differs, which is enough to count as a
    // change.
    Registrator::MessageSummary read = waiting;
    read.account = krel::string(std::string_view("vm2"));
    f.agents->voicemailPushFor(krel::string_ref("sel"), read);
    EXPECT_EQ(raised.size(), 2u);
    EXPECT_EQ(a.voicemailStatus(), read);
    // No account for the selector: nothing, not even for an empty one.
    EXPECT_EQ(str(f.agents->voicemailPushFor(krel::string_ref("other"), waiting)), "");
    EXPECT_EQ(str(f.agents->voicemailPushFor(krel::string_ref(""), waiting)), "");
    // The two pushes for unknown selectors returned an empty id and raised nothing, so the count
    // stays where the changed summary left it.
    EXPECT_EQ(raised.size(), 2u);
}

struct FetchResult {
    int calls = 0;
    FetchInfo info;
};

// Keeps a reference to the result, which therefore has to outlive the fetch. Counting the calls
// shows a completion that runs twice as well as one that does not run.
Registrator::Agents::FetchCompletion recordInto(FetchResult& result) {
    return [&result](const FetchInfo& info) {
        ++result.calls;
        result.info = info;
    };
}

TEST(RegistratorAgentsRouting, FetchingWithoutAnyFetchingAgentGivesNoHandleAndNoCompletion) {
    RoutingFixture f;
    FetchResult result;
    // The first attempt is made with no agents at all, the second with two agents that both
    // decline; the caller sees the same empty handle.
    EXPECT_FALSE(f.agents->fetchNewMessages(recordInto(result)));
    f.file("a");
    f.file("b");
    EXPECT_FALSE(f.agents->fetchNewMessages(recordInto(result)));
    f.pump->run_until_idle();
    EXPECT_EQ(result.calls, 0);
    // Asked once, in the second attempt, as the agent did not exist in the first. Agents are asked
    // even if it turns out that none of them fetches.
    EXPECT_EQ(f.routing("a")->fetch->asked, 1);
    EXPECT_EQ(Registrator::AgentsTestAccess::messaging(*f.agents).fetchesInProgress(), 0u);
}

TEST(RegistratorAgentsRouting, FetchingCompletesOnceAfterEveryAgentWithTheCountsAdded) {
    RoutingFixture f;
    for (const char* id : {"a", "b", "c", "d"})
        f.file(id);
    f.routing("a")->fetch->mode = FetchProbe::Mode::later;
    f.routing("b")->fetch->mode = FetchProbe::Mode::later;
    f.routing("c")->fetch->mode = FetchProbe::Mode::later;
    // d fetches nothing and is not waited for.
    FetchResult result;
    // Three of the four agents keep their completions, so the collection's own completion has to
    // wait for three reports.
    krel::handle2 handle = f.agents->fetchNewMessages(recordInto(result));
    ASSERT_TRUE(handle);
    // Reported out of map order, to show that the order of the answers does not matter.
    f.routing("b")->fetch->report(true, 2);
    f.routing("a")->fetch->report(false, 7); // nothing fetched: its count is not added
    EXPECT_EQ(result.calls, 0);
    f.routing("c")->fetch->report(true, 5);
    EXPECT_EQ(result.calls, 1);
    // One agent reported that nothing was fetched, but the combined result is still true because
    // others did fetch.
    EXPECT_TRUE(result.info.fetched);
    // The sum of 2 from b and 5 from c. Adding the 7 that a reported without fetching would have
    // given 14.
    EXPECT_EQ(result.info.count, 7);
    EXPECT_EQ(Registrator::AgentsTestAccess::messaging(*f.agents).fetchesInProgress(), 0u);
    // The agents' handles go on a later turn, not inside their own completions.
    EXPECT_FALSE(f.routing("c")->fetch->released);
    f.pump->run_until_idle();
    for (const char* id : {"a", "b", "c"})
        EXPECT_TRUE(f.routing(id)->fetch->released) << id;
    // The fetch is already finished, so letting go of the handle has nothing to cancel and must
    // not cause another completion.
    handle = {};
    EXPECT_EQ(result.calls, 1);
}

TEST(RegistratorAgentsRouting, ReleasingTheFetchHandleCancelsTheRunningFetchesAndSilencesTheCompletion) {
    RoutingFixture f;
    f.file("a").fetch->mode = FetchProbe::Mode::later;
    f.file("b").fetch->mode = FetchProbe::Mode::later;
    FetchResult result;
    krel::handle2 handle = f.agents->fetchNewMessages(recordInto(result));
    // One of two agents has answered, so the fetch is under way but not complete when the handle
    // is released.
    f.routing("a")->fetch->report(true, 1);
    handle = {};
    // The fetch is forgotten at once, while the release of the agents' own handles is checked only
    // after the pump has run.
    EXPECT_EQ(Registrator::AgentsTestAccess::messaging(*f.agents).fetchesInProgress(), 0u);
    f.pump->run_until_idle();
    EXPECT_TRUE(f.routing("b")->fetch->released);
    // An agent that reports all the same is not heard.
    f.routing("b")->fetch->report(true, 4);
    EXPECT_EQ(result.calls, 0);
}

TEST(RegistratorAgentsRouting, AnAgentThatAnswersAtOnceIsCountedAndAloneIsHeardOnALaterTurn) {
    RoutingFixture f;
    RoutingAgent& a = f.file("a");
    a.fetch->mode = FetchProbe::Mode::atOnce;
    a.fetch->atOnceInfo = FetchInfo{true, 3};
    FetchResult result;
    {
        // The inner block ends the handle's life before the next fetch starts.
        krel::handle2 handle = f.agents->fetchNewMessages(recordInto(result));
        ASSERT_TRUE(handle);
        // The agent has already answered inside the call, but the caller must not be called back
        // before it has the handle in its hands.
        EXPECT_EQ(result.calls, 0);
        f.pump->run_until_idle();
        EXPECT_EQ(result.calls, 1);
        EXPECT_EQ(result.info.count, 3);
    }
    // Beside an agent that answers later, its count waits for that agent.
    f.file("b").fetch->mode = FetchProbe::Mode::later;
    krel::handle2 handle = f.agents->fetchNewMessages(recordInto(result));
    f.pump->run_until_idle();
    // Still the one call from the first fetch: the answer given at once is held until b reports.
    EXPECT_EQ(result.calls, 1);
    f.routing("b")->fetch->report(true, 1);
    EXPECT_EQ(result.calls, 2);
    // 3 from a, answered at once, and 1 from b.
    EXPECT_EQ(result.info.count, 4);
    // Released before its turn, an at-once answer is not delivered.
    f.routing("b")->fetch->mode = FetchProbe::Mode::none;
    // With b declining, a is the one fetching agent again and its answer waits for the next turn.
    // The assignment also drops the previous handle, whose fetch is complete.
    handle = f.agents->fetchNewMessages(recordInto(result));
    ASSERT_TRUE(handle);
    handle = {};
    f.pump->run_until_idle();
    EXPECT_EQ(result.calls, 2);
}

TEST(RegistratorAgentsRouting, AFetchCompletionMayReleaseItsHandleAndACollectionGoneFirstIsNotCalled) {
    RoutingFixture f;
    f.file("a").fetch->mode = FetchProbe::Mode::later;
    krel::handle2 handle;
    int calls = 0;
    // The completion captures the variable that holds its own handle and clears it while running,
    // so the fetch is released from inside its own callback.
    handle = f.agents->fetchNewMessages([&](const FetchInfo&) {
        ++calls;
        handle = {};
    });
    f.routing("a")->fetch->report(true, 1);
    EXPECT_EQ(calls, 1);
    // Still empty after the report returns, so nothing put the handle back.
    EXPECT_FALSE(handle);

    // A copy of the shared pointer keeps the probe alive past the agent, which goes with the
    // collection below.
    auto probe = f.routing("a")->fetch;
    handle = f.agents->fetchNewMessages([&](const FetchInfo&) { ++calls; });
    // Taken out before the collection is destroyed, as a slow agent would hold it, and called
    // afterwards. The call must not reach into the destroyed collection, and neither must the
    // release of the handle after it.
    auto late = std::move(probe->completion);
    f.agents.reset();
    late(FetchInfo{true, 1});
    handle = {};
    EXPECT_EQ(calls, 1);
}

TEST(RegistratorAgentsRouting, ARelayPushedCallGoesToThePushOnlyAgentWithSdesOnlyOverTls) {
    // Without a transport or with tcp both SDES settings are expected to be forced to disabled.
    // TLS keeps the account's values, and so does the switch that allows SDES over an unencrypted
    // channel.
    struct {
        const char* children;
        const char* sdes; // sdesIncoming/sdesOutgoing of the push-only agent's account
    } cases[] = {
        {"<sdesIncoming>optional</sdesIncoming><sdesOutgoing>mandatory</sdesOutgoing>", "disabled/disabled"},
        {"<transport>tcp</transport><sdesIncoming>optional</sdesIncoming>", "disabled/disabled"},
        {"<transport>tls</transport><sdesIncoming>optional</sdesIncoming><sdesOutgoing>mandatory</sdesOutgoing>",
         "optional/mandatory"},
        {"<enableSdesOverUnencryptedChannel>1</enableSdesOverUnencryptedChannel><sdesIncoming>optional</sdesIncoming>"
         "<sdesOutgoing>mandatory</sdesOutgoing>",
         "optional/mandatory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.children);
        RoutingFixture f;
        RoutingAgent& a = f.file("a", std::string("<selector>Sel1</selector>") + c.children);
        int made = 0;
        std::string madeFor;
        f.agents->setPushAgentMaker(
            [&](Registrator::Agents& owner, krel::string_ref selector, const Registrator::Account& account,
                const Registrator::AgentId& id, Registrator::AgentWithPush*, Registrator::AgentBase* main) {
                ++made;
                // Also notes whether the maker was given the account's main agent, by comparing
                // addresses.
                madeFor = str(selector) + " " + str(id) + " " + str(account.sdesIncoming) + "/" +
                          str(account.sdesOutgoing) + (main == &a ? " main" : " -");
                return std::unique_ptr<Registrator::AgentBase>(
                    std::make_unique<RoutingAgent>(Registrator::AgentKind::forPush, str(id), &owner, account));
            },
            [](Registrator::AgentBase&) { return false; });
        std::vector<std::string> collected;
        Registrator::Agents::AgentParts parts;
        parts.collectPendingCall = [&](Registrator::AgentBase& agent, krel::string_ref caller, krel::string_ref media,
                                       krel::string_ref name, krel::string_ref pushed) {
            collected.push_back(str(agent.getAgentId()) + " " + str(caller) + " " + str(media) + " " + str(name) + " " +
                                str(pushed));
            return true;
        };
        f.agents->setAgentParts(std::move(parts));

        // The pushed selector sel is a prefix of Sel1 in another case. The answer is the account's
        // id and not the id of the push-only agent that takes the call.
        EXPECT_EQ(str(f.agents->pushedCall(krel::string_ref("sel"), krel::string_ref("sip:bob@example.org"),
                                           krel::string_ref("audio"), krel::string_ref("Bob"), krel::string_ref("p-1"))),
                  "a");
        // The maker gets the selector as the account spells it, and the agent id is built from
        // that spelling, so pushes with differing spellings lead to the same agent.
        EXPECT_EQ(madeFor, std::string("Sel1 @pelso:Sel1 ") + c.sdes + " main");
        // The account's own agent keeps its settings.
        EXPECT_EQ(f.agents->agentById(krel::string_ref("a")), &a);
        // A second push reuses the push-only agent.
        f.agents->pushedCall(krel::string_ref("SEL1"), krel::string_ref("sip:carol@example.org"), krel::string_ref("video"),
                             krel::string_ref(""), krel::string_ref("p-2"));
        // SEL1 differs in case from the first push and is not the same text, yet no second agent
        // is made for it.
        EXPECT_EQ(made, 1);
        EXPECT_EQ(collected, (std::vector<std::string>{"@pelso:Sel1 sip:bob@example.org audio Bob p-1",
                                                       "@pelso:Sel1 sip:carol@example.org video  p-2"}));
        // A selector no account has: no agent is made.
        EXPECT_EQ(str(f.agents->pushedCall(krel::string_ref("zzz"), krel::string_ref("x"), krel::string_ref(""),
                                           krel::string_ref(""), krel::string_ref("p-3"))),
                  "");
        // The unknown selector neither made an agent nor reached the collector.
        EXPECT_EQ(made, 1);
        EXPECT_EQ(collected.size(), 2u);
    }
}

TEST(RegistratorAgentsRouting, PendingMessagesGoToTheSamePushOnlyAgentThatLaterCallsUseWithSdesStillOff) {
    RoutingFixture f;
    f.file("a", "<selector>s1</selector><sdesIncoming>optional</sdesIncoming>");
    std::vector<std::string> made;
    f.agents->setPushAgentMaker(
        [&](Registrator::Agents& owner, krel::string_ref, const Registrator::Account& account,
            const Registrator::AgentId& id, Registrator::AgentWithPush*, Registrator::AgentBase*) {
            // The SDES value is noted at the time of making, as later pushes are expected to reuse
            // this agent with the settings it has.
            made.push_back(str(id) + " " + str(account.sdesIncoming));
            return std::unique_ptr<Registrator::AgentBase>(
                std::make_unique<RoutingAgent>(Registrator::AgentKind::forPush, str(id), &owner, account));
        },
        [](Registrator::AgentBase&) { return false; });
    std::vector<std::string> asked;
    Registrator::Agents::AgentParts parts;
    // Reports its result of 2 before returning the handle, so the completion must be usable while
    // the request is still running.
    parts.collectPendingMessages = [&](Registrator::AgentBase& agent, krel::callback<void(std::int32_t)> done) {
        asked.push_back(str(agent.getAgentId()));
        done(2);
        return krel::make_handle2([] {});
    };
    parts.collectPendingCall = [&](Registrator::AgentBase& agent, krel::string_ref, krel::string_ref, krel::string_ref,
                                   krel::string_ref) {
        // The agent made for the messages takes the call: its SDES settings came from that first push.
        asked.push_back(str(agent.getAgentId()) + " call " + str(agent.getAccount().sdesIncoming));
        return true;
    };
    f.agents->setAgentParts(std::move(parts));

    std::vector<std::int32_t> results;
    krel::handle2 handle =
        f.agents->collectPendingMessagesFor(krel::string_ref("S1"), [&](std::int32_t r) { results.push_back(r); });
    EXPECT_TRUE(handle);
    EXPECT_EQ(results, std::vector<std::int32_t>{2});
    f.agents->pushedCall(krel::string_ref("s1"), krel::string_ref("sip:bob@h"), {}, {}, krel::string_ref("p"));
    // One entry after both a message push and a call push. The account has no TLS transport, so
    // its optional SDES setting arrives as disabled.
    EXPECT_EQ(made, std::vector<std::string>{"@pelso:s1 disabled"});
    EXPECT_EQ(asked, (std::vector<std::string>{"@pelso:s1", "@pelso:s1 call disabled"}));

    // No account for the selector: no handle, and the completion goes uncalled.
    auto alive = std::make_shared<int>(0);
    // The callback holds a share of the token. Once the test gives up its own, the token can
    // expire only if the callback was destroyed and not kept somewhere.
    std::weak_ptr<int> watch = alive;
    EXPECT_FALSE(f.agents->collectPendingMessagesFor(krel::string_ref("zz"), [alive, &results](std::int32_t r) {
        results.push_back(r);
    }));
    alive.reset();
    EXPECT_TRUE(watch.expired());
    // Still just the result of the first request.
    EXPECT_EQ(results.size(), 1u);
}

TEST(RegistratorAgentsRouting, WithoutThePushOnlyAgentsPartsAPushedCallIsNotCollected) {
    RoutingFixture f;
    f.file("a", "<selector>s</selector>");
    // No push-only agent maker and no collector: the account is still named, nothing is made.
    EXPECT_EQ(str(f.agents->pushedCall(krel::string_ref("s"), krel::string_ref("x"), krel::string_ref(""),
                                       krel::string_ref(""), krel::string_ref("p"))),
              "a");
    // Only the account's own agent is filed, so the push left no half-made agent behind.
    EXPECT_EQ(f.filed(), "a:regular");
}

TEST(RegistratorAgentsRouting, SipAgentOperationsReachOnlySipAgentsAndTheirPushOnlyAgents) {
    RoutingFixture f;
    RoutingAgent& a = f.file("a", "<selector>sa</selector>");
    // Its account id is a-push, but its agent id is built from the selector of account a, and that
    // is what ties it to the SIP agent a.
    f.file("a-push", "<selector>sa</selector>", Registrator::AgentKind::forPush, "@pelso:sa");
    RoutingAgent& x = f.file("x", "<selector>sx</selector>", Registrator::AgentKind::xmpp);
    std::vector<std::string> seen;
    Registrator::Agents::AgentParts parts;
    // Writes a plus for adding and a minus for removing, then method, selector, name and value
    // separated by bars, so an empty part stays visible.
    parts.changeHeaders = [&](Registrator::AgentBase& agent, const Registrator::Agents::HeaderChange& change) {
        seen.push_back(str(agent.getAgentId()) + (change.add ? " +" : " -") + str(change.method) + "|" +
                       str(change.selector) + "|" + str(change.name) + "|" + str(change.value));
    };
    parts.createMsrpSession = [&](Registrator::AgentBase& agent, Registrator::Agents::CallEventPointer) {
        seen.push_back(str(agent.getAgentId()) + " msrp");
        return std::unique_ptr<Rurezizer::Messaging::MsrpSession>(std::make_unique<FakeSession>());
    };
    parts.directPush = [&](Registrator::AgentBase& agent, krel::string_ref caller, krel::string_ref, krel::string_ref,
                           krel::string_ref pushed) {
        seen.push_back(str(agent.getAgentId()) + " direct " + str(caller) + " " + str(pushed));
    };
    f.agents->setAgentParts(std::move(parts));

    f.agents->addCustomHeader(krel::string_ref("a"), krel::string_ref("INVITE"), krel::string_ref(""),
                              krel::string_ref("X-A"), krel::string_ref("1"));
    // A removal carries no value, so its line ends with the bar after the name.
    f.agents->removeCustomHeader(krel::string_ref("a"), krel::string_ref("INVITE"), krel::string_ref("200"),
                                 krel::string_ref("X-A"));
    // An xmpp agent and an unknown account: both requests must pass without an entry in the list.
    f.agents->addCustomHeader(krel::string_ref("x"), krel::string_ref("INVITE"), krel::string_ref(""),
                              krel::string_ref("X-X"), krel::string_ref("1"));
    f.agents->addCustomHeader(krel::string_ref("nobody"), krel::string_ref("INVITE"), krel::string_ref(""),
                              krel::string_ref("X-N"), krel::string_ref("1"));

    // The cast is valid because the event is created with the type Call.
    auto eventFor = [](const char* id) {
        auto event = Rurezizer::EventHistory::Event::create(Rurezizer::EventHistory::EventType::Call);
        event->accountId = krel::string(std::string_view(id));
        return Registrator::Agents::CallEventPointer(static_cast<Rurezizer::EventHistory::CallEvent*>(event.get()));
    };
    EXPECT_NE(f.agents->createMsrpSession(eventFor("a")), nullptr);
    EXPECT_EQ(f.agents->createMsrpSession(eventFor("x")), nullptr);
    EXPECT_EQ(f.agents->createMsrpSession(Registrator::Agents::CallEventPointer()), nullptr);

    // A direct push names the account by id first, then by selector; only a SIP agent takes it.
    EXPECT_EQ(str(f.agents->directPushedCall(krel::string_ref("a"), krel::string_ref("c1"), {}, {}, krel::string_ref("d1"))), "a");
    EXPECT_EQ(str(f.agents->directPushedCall(krel::string_ref("SA"), krel::string_ref("c2"), {}, {}, krel::string_ref("d2"))), "a");
    // The account is found by its selector and its id is returned, but its agent is not a SIP
    // agent, so no direct push is noted for it.
    EXPECT_EQ(str(f.agents->directPushedCall(krel::string_ref("sx"), krel::string_ref("c3"), {}, {}, krel::string_ref("d3"))), "x");
    EXPECT_EQ(str(f.agents->directPushedCall(krel::string_ref("q"), krel::string_ref("c4"), {}, {}, krel::string_ref("d4"))), "");

    // Each header change reaches the account's agent first and its push-only agent second. The
    // session and the direct pushes go to the main agent alone.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "a +INVITE||X-A|1", "@pelso:sa +INVITE||X-A|1", "a -INVITE|200|X-A|", "@pelso:sa -INVITE|200|X-A|",
                        "a msrp", "a direct c1 d1", "a direct c2 d2"}));
    (void)a;
    (void)x;
    // Neither agent has a push feature: there is no pushed call to cancel.
    EXPECT_FALSE(f.agents->cancelPushedCallMissed(krel::string_ref("a"), krel::string_ref("d1")));
    EXPECT_FALSE(f.agents->cancelPushedCallAnsweredElsewhere(krel::string_ref("sa"), krel::string_ref("d1")));
}

TEST(RegistratorAgentsRouting, AMessageGoesToItsAccountsOutgoingTransportOrIsMarkedFailedWithTheReason) {
    struct {
        const char* name;
        const char* account; // the event's account
        bool hasTransport = true;
        bool stored = true;
        bool accept = true;
        bool failItself = false;
        bool sent;
        // The codes tell the reasons apart: 3 when there is no agent or no transport, 5 when the
        // account is not stored, 6 when the transport refuses without a reason of its own.
        std::int32_t code; // "genericErrorCode" afterwards, 0 when none
    } cases[] = {
        {"no agent", "x", true, true, true, false, false, 3},
        {"no transport", "a", false, true, true, false, false, 3},
        {"no stored account", "a", true, false, true, false, false, 5},
        {"refused", "a", true, true, false, false, false, 6},
        {"refused and failed by the transport", "a", true, true, false, true, false, 9},
        {"taken", "a", true, true, true, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoutingFixture f;
        RoutingAgent& a = f.file("a");
        a.hasOutgoing = c.hasTransport;
        a.outgoing.accept = c.accept;
        a.outgoing.failItself = c.failItself;
        // The agent is filed either way, so leaving this out gives an account that has an agent
        // but is missing from the stored settings.
        if (c.stored)
            f.store("<account id=\"a\"><username>u</username><host>h.example</host></account>");
        std::vector<std::string> completed;
        f.agents->setOutgoingMessageCallback(
            [&](Rurezizer::Messaging::OutgoingTransport::Base& transport, Registrator::Agents::MessageEventPointer event,
                bool success) {
                // Notes which transport reported, the event's account and the outcome, so the
                // success flag is seen to be passed on unchanged.
                completed.push_back(std::string(&transport == &a.outgoing ? "a " : "? ") + str(event->accountId) +
                                    (success ? " ok" : " failed"));
            });
        auto created = Rurezizer::EventHistory::Event::create(Rurezizer::EventHistory::EventType::Message);
        created->accountId = krel::string(std::string_view(c.account));
        Registrator::Agents::MessageEventPointer event(static_cast<Rurezizer::EventHistory::MessageEvent*>(created.get()));
        EXPECT_EQ(f.agents->sendMessage(event), c.sent);
        // In the case where the transport failed the event itself, its code 9 has to survive and
        // not be replaced by 6.
        EXPECT_EQ(event->intAttribute(krel::string_ref("genericErrorCode")), c.code);
        if (c.code != 0) {
            EXPECT_EQ(event->messageResult(), Rurezizer::EventHistory::MessageEvent::resultFailed);
        }
        if (!c.sent) {
            // A refused message never reports a completion through the collection.
            if (a.outgoing.onSendCompleted)
                a.outgoing.onSendCompleted(a.outgoing, event, true);
            EXPECT_TRUE(completed.empty());
            continue;
        }
        // One message leads to one attempt; the collection does not try again by itself.
        EXPECT_EQ(a.outgoing.sent, 1);
        ASSERT_TRUE(a.outgoing.onSendCompleted);
        // The transport took the message and reports the failure later, so the result arrives
        // through the completion and not through the return value of sendMessage.
        a.outgoing.onSendCompleted(a.outgoing, event, false);
        EXPECT_EQ(completed, std::vector<std::string>{"a a failed"});
    }
    // Without an event there is nothing to mark.
    RoutingFixture f;
    EXPECT_FALSE(f.agents->sendMessage(Registrator::Agents::MessageEventPointer()));
}

TEST(RegistratorAgentsRouting, TheFirstMessageSentSubscribesOnceToTheHistoryForTheAccountsMediaAgents) {
    // Declared outside the block, so it outlives the collection and its listener lists can be
    // checked after the collection is gone.
    Rurezizer::EventHistory::EmptyStorage storage(false);
    {
        RoutingFixture f;
        // Has to come before the first accepted message, as that is when the collection
        // subscribes.
        Registrator::AgentsTestAccess::messaging(*f.agents).useEventHistoryStorage(&storage);
        RoutingAgent& a = f.file("a");
        RoutingAgent& b = f.file("b");
        // Needed for the message to be accepted: an account that is not stored is refused before
        // the transport is asked. Account b is left out since it sends nothing.
        f.store("<account id=\"a\"><username>u</username><host>h.example</host></account>");
        const auto message = [](const char* account) {
            auto created = Rurezizer::EventHistory::Event::create(Rurezizer::EventHistory::EventType::Message);
            created->accountId = krel::string(std::string_view(account));
            return Registrator::Agents::MessageEventPointer(static_cast<Rurezizer::EventHistory::MessageEvent*>(created.get()));
        };
        // A refused message does not subscribe.
        a.outgoing.accept = false;
        EXPECT_FALSE(f.agents->sendMessage(message("a")));
        EXPECT_FALSE(Registrator::AgentsTestAccess::messaging(*f.agents).subscribedToHistory());
        a.outgoing.accept = true;
        EXPECT_TRUE(f.agents->sendMessage(message("a")));
        EXPECT_TRUE(f.agents->sendMessage(message("a")));
        EXPECT_TRUE(Registrator::AgentsTestAccess::messaging(*f.agents).subscribedToHistory());
        // Two messages were accepted and there is still one listener of each kind.
        EXPECT_EQ(storage.eventRemovedListeners.size(), 1);
        EXPECT_EQ(storage.attachmentRemovedListeners.size(), 1);

        auto removed = message("a");
        storage.notifyEventRemoved(*removed);
        storage.notifyAttachmentRemoved(*removed, 7);
        // No agent belongs to this account, so the notice must be dropped without reaching a or b.
        storage.notifyEventRemoved(*message("nobody"));
        EXPECT_EQ(a.upload.seen, (std::vector<std::string>{"removed a", "attachment a/7"}));
        EXPECT_EQ(a.download.seen, a.upload.seen);
        EXPECT_TRUE(b.upload.seen.empty());
    }
    // The collection took its listeners with it.
    EXPECT_EQ(storage.eventRemovedListeners.size(), 0);
    EXPECT_EQ(storage.attachmentRemovedListeners.size(), 0);
}

TEST(RegistratorAgentsRouting, BusyLampEntriesOfAllAgentsAreSortedAndHeldOnce) {
    RoutingFixture f;
    // Out of order, with one address twice, one empty address and one entry with a name but no
    // address. Only the two distinct addresses may come out.
    f.file("b", "<blf><e><uri>sip:200@h</uri></e><e><uri>sip:100@h</uri></e><e><uri/></e><e><name>x</name></e>"
                "<e><uri>sip:100@h</uri></e></blf>");
    f.file("a", "<blf><e><uri>sip:200@h</uri></e></blf>");
    f.file("c");
    std::vector<std::pair<krel::string, krel::string>> out;
    // An entry already there stays once.
    out.emplace_back(krel::string(std::string_view("sip:200@h")), krel::string(std::string_view("b")));
    f.agents->collectBlfEntries(out);
    std::vector<std::string> texts;
    for (const auto& [entry, account] : out)
        texts.push_back(str(entry) + " " + str(account));
    // Sorted by address and then by account. The same address under two accounts stays as two
    // entries, because only equal pairs are merged; the empty and nameless ones are gone.
    EXPECT_EQ(texts, (std::vector<std::string>{"sip:100@h b", "sip:200@h a", "sip:200@h b"}));
}

// An agent with a busy-lamp field and nothing else.
class LampAgent final : public Registrator::AgentBase, public Registrator::AgentWithDialogInfo {
public:
    // The account's id serves as the agent id, and default services are enough because the report
    // is handed to the agent directly.
    LampAgent(const Registrator::Account& account, Registrator::AgentController* owner)
        : AgentBase(Registrator::AgentKind::regular, account.id().view(), nullptr, owner, account),
          AgentWithDialogInfo(static_cast<Registrator::AgentBase&>(*this), Services()) {}
    std::unique_ptr<Call::Base> call(CallEventPointer, Registrator::CallOptions) override { return nullptr; }
    std::unique_ptr<Call::Base> readIncomingCall() override { return nullptr; }
    Type getCurrentState() const override { return Type::Registered; }
    bool readyForIncoming() const override { return false; }
    bool readyForOutgoing() const override { return false; }
    // There is no user agent behind this one, so nothing is subscribed or sent over a network.
    Diriziv::UserAgent<Diriziv::Sip>* diriziv() const override { return nullptr; }
    const AgentWithDialogInfo* dialogInfoFeature() const override { return this; }
    AgentWithDialogInfo* dialogInfoFeature() override { return this; }
};

// bob's phone rings, as a full report names it.
Rurezizer::BusyLampField::DialogInfo bobRings() {
    Rurezizer::BusyLampField::DialogInfo info;
    info.updateType = Rurezizer::BusyLampField::UpdateType::Full;
    info.version = 1;
    info.entity = krel::stable_array<char>(std::string_view("sip:bob@h.example"));
    Rurezizer::BusyLampField::Dialog dialog;
    dialog.id = krel::stable_array<char>(std::string_view("d1"));
    // An early dialog in which the watched party is the recipient is one that rings there; the
    // test below expects the lamp to say Ringing for it.
    dialog.state = Rurezizer::BusyLampField::DialogState::Early;
    dialog.direction = Rurezizer::BusyLampField::DialogDirection::Recipient;
    info.dialogs.push_back(dialog);
    return info;
}

TEST(RegistratorAgentsRouting, TheLampQueryAsksTheAccountsBusyLampFieldAndAnswersUnknownWithoutOne) {
    RoutingFixture f;
    const Registrator::Account account(
        agents_test::xml("<account id='a'><username>u</username><host>h.example</host>"
                         "<blf><e><uri>bob</uri></e><e><uri>carol</uri></e></blf></account>"),
        f.keys());
    auto made = std::make_unique<LampAgent>(account, f.agents.get());
    LampAgent& lamps = *made;
    f.agents->fileAgent(std::move(made));
    f.file("b", "<blf><e><uri>bob</uri></e></blf>");
    // Fed in directly, in place of a notification from a server.
    lamps.handleIncomingDialogInfo(bobRings());
    // Asks through the collection and turns the state into text, so failures read well.
    const auto lamp = [&](const char* id, const char* entity) {
        return str(f.agents->dialogInfoFor(krel::string_ref(id), krel::string_ref(entity)).state.to_string());
    };
    EXPECT_EQ(lamp("a", "bob"), "Ringing");
    // The account watches the bare name bob on host h.example, and the full address finds the same
    // lamp.
    EXPECT_EQ(lamp("a", "sip:bob@h.example"), "Ringing");
    EXPECT_EQ(lamp("a", "carol"), "Idle") << "watched, nothing reported yet";
    EXPECT_EQ(lamp("a", "dave"), "Unknown") << "not watched";
    EXPECT_EQ(lamp("b", "bob"), "Unknown") << "an agent without a busy-lamp field";
    EXPECT_EQ(lamp("zz", "bob"), "Unknown") << "no agent";
    // The answer for a missing agent is a complete default value, so callers can read its other
    // fields without a check.
    EXPECT_TRUE(f.agents->dialogInfoFor(krel::string_ref("zz"), krel::string_ref("bob")).callPickupUri.empty());
}

// Until messaging brings its transports and media agents, the requests that need them answer empty
// and release their callbacks uncalled; with a transport they reach it.
TEST(RegistratorAgentsRouting, MessagingRequestsReachTheAccountsTransportsOrAnswerEmpty) {
    RoutingFixture f;
    RoutingAgent& a = f.file("a", "<selector>SELA</selector>");
    RoutingAgent& b = f.file("b", "<selector>SELB</selector>");
    b.hasOutgoing = false;
    const auto eventOf = [](const char* accountId) {
        auto created = Rurezizer::EventHistory::Event::create(Rurezizer::EventHistory::EventType::Message);
        created->accountId = krel::string(std::string_view(accountId));
        return Registrator::Agents::MessageEventPointer(static_cast<Rurezizer::EventHistory::MessageEvent*>(created.get()));
    };
    // A callback's captured token tells whether it was kept, run or released.
    auto token = std::make_shared<int>(0);
    // The test's own share is the last one left, which means no copy of the callback is held
    // anywhere.
    const auto released = [&] { return token.use_count() == 1; };

    // Fetch per selector: the transport's answer, or nothing.
    a.incoming.fetching = true;
    // The fake transport completes inside the call, so the value is there without running the
    // pump. The lower-case selector finds the account's upper-case one.
    krel::handle2 fetched = f.agents->fetchMessagesForSelector(
        krel::string_ref("sela"), [token](const FetchInfo& info) { *token = info.count; });
    EXPECT_TRUE(fetched);
    EXPECT_EQ(*token, 3);
    *token = 0;
    // An account whose transport does not fetch, a selector no account has, and the empty selector
    // that matches nothing.
    for (const char* selector : {"selb", "nobody", ""}) {
        SCOPED_TRACE(selector);
        EXPECT_FALSE(f.agents->fetchMessagesForSelector(krel::string_ref(selector),
                                                        [token](const FetchInfo&) { *token = 1; }));
        EXPECT_TRUE(released());
    }
    EXPECT_EQ(*token, 0);

    // Attachments: the media agents of this build transfer nothing; no agent, no event.
    for (const char* accountId : {"a", "zz"}) {
        SCOPED_TRACE(accountId);
        // With the agent of a and with no agent for zz the outcome is the same: no handle, and the
        // callback is let go without being run.
        EXPECT_FALSE(f.agents->uploadAttachmentsFor(eventOf(accountId), [token](bool) { *token = 1; }));
        EXPECT_FALSE(f.agents->downloadAttachmentsFor(eventOf(accountId), 0, [token](bool) { *token = 1; }));
        EXPECT_TRUE(released());
    }
    // An empty event names no account, and that has to be answered without reading it.
    EXPECT_FALSE(f.agents->uploadAttachmentsFor({}, [token](bool) { *token = 1; }));
    EXPECT_FALSE(f.agents->downloadAttachmentsFor({}, 2, [token](bool) { *token = 1; }));
    EXPECT_TRUE(released());
    EXPECT_EQ(*token, 0);
    EXPECT_FALSE(f.agents->downloadAttachment(eventOf("a"), 0, false));

    // Notifications and records go to the event's account's outgoing transport, if it has one.
    using Outgoing = Rurezizer::Messaging::OutgoingTransport::Base;
    f.agents->sendMessageNotification(eventOf("a"), Outgoing::DeliveredNotification{});
    f.agents->sendMessageNotification(eventOf("a"), Outgoing::DisplayedNotification{});
    // Account b has an agent but no outgoing transport, zz has no agent, and the last call has no
    // event; all three must pass without effect.
    f.agents->sendMessageNotification(eventOf("b"), Outgoing::DisplayedNotification{});
    f.agents->sendMessageNotification(eventOf("zz"), Outgoing::DeliveredNotification{});
    f.agents->sendMessageNotification({}, Outgoing::DeliveredNotification{});
    Rurezizer::Messaging::OutgoingTransport::OutgoingRecord record;
    record.recipient = krel::string(krel::string_ref("bob"));
    for (const char* accountId : {"a", "b", "zz"}) {
        record.accountId = krel::string(krel::string_ref(accountId));
        // The return value says whether a transport took the record, so it is true for a and false
        // for the two accounts without one.
        EXPECT_EQ(f.agents->sendOutgoing(record), std::string(accountId) == "a") << accountId;
    }
    a.outgoing.accept = false;
    record.accountId = krel::string(krel::string_ref("a"));
    EXPECT_FALSE(f.agents->sendOutgoing(record)) << "refused";
    // The second record entry is the refused one, which did reach the transport. Nothing meant for
    // b or zz is in the list.
    EXPECT_EQ(a.outgoing.notified, (std::vector<std::string>{"delivered a", "displayed a", "record bob", "record bob"}));

    // Every agent's incoming items, in map order.
    a.incoming.items = {eventOf("a"), eventOf("a")};
    b.incoming.items = {eventOf("b")};
    std::vector<Rurezizer::Messaging::IncomingTransport::Item> items;
    // The agents append to the one list in turn, so the two items of a come before the item of b.
    f.agents->collectIncomingTransportItems(items);
    std::vector<std::string> owners;
    for (const auto& item : items)
        owners.push_back(str(item->accountId));
    EXPECT_EQ(owners, (std::vector<std::string>{"a", "a", "b"}));
}

TEST(RegistratorAgentsRouting, ProgressRegistriesCallEveryHeldCallbackAndTheSlotsTheirOwner) {
    RoutingFixture f;
    std::vector<std::string> seen;
    // The callback stays registered for as long as the returned handle is held, which is why the
    // handles are kept in variables.
    auto first = f.agents->addUploadProgressCallback(
        [&](const Rurezizer::Messaging::AttachmentProgressInfo& p) { seen.push_back("up1 " + std::to_string(p.done)); });
    auto second = f.agents->addUploadProgressCallback(
        [&](const Rurezizer::Messaging::AttachmentProgressInfo& p) { seen.push_back("up2 " + std::to_string(p.done)); });
    auto down = f.agents->addDownloadProgressCallback(
        [&](const Rurezizer::Messaging::AttachmentProgressInfo& p) { seen.push_back("down " + std::to_string(p.done)); });
    // An empty callback is not registered, and the empty handle tells the caller so.
    EXPECT_FALSE(f.agents->addUploadProgressCallback({}));
    Registrator::AgentsTestAccess::messaging(*f.agents).setAttachmentFinishedCallback(
        [&](const Rurezizer::Messaging::AttachmentInfo& i) {
            seen.push_back("done " + std::to_string(i.index));
        });
    f.agents->setComposingCallback(
        [&](const Rurezizer::Messaging::InboundComposingInfo& c) { seen.push_back("composing " + str(c.remote)); });

    Rurezizer::Messaging::AttachmentProgressInfo progress;
    progress.done = 10;
    Registrator::AgentsTestAccess::messaging(*f.agents).onUploadProgress(progress);
    // Releasing the handle takes the first callback out; the second one stays registered and hears
    // the next progress.
    first = {};
    progress.done = 20;
    Registrator::AgentsTestAccess::messaging(*f.agents).onUploadProgress(progress);
    Registrator::AgentsTestAccess::messaging(*f.agents).onDownloadProgress(progress);
    Rurezizer::Messaging::AttachmentInfo finished;
    finished.index = 2;
    Registrator::AgentsTestAccess::messaging(*f.agents).onDownloadFinished(finished);
    Rurezizer::Messaging::InboundComposingInfo composing;
    composing.remote = krel::string(std::string_view("bob"));
    Registrator::AgentsTestAccess::messaging(*f.agents).onComposing(composing);
    // up1 appears once, for the value 10, and up2 twice. The download progress reached only the
    // callback registered for downloads, although both kinds were sent the same value 20.
    EXPECT_EQ(seen, (std::vector<std::string>{"up1 10", "up2 10", "up2 20", "down 20", "done 2", "composing bob"}));
}

} // namespace
