// The busy-lamp-field feature on a small test agent: dialog-info reports (RFC 4235) turned into lamp
// states and pickup codes, the coalesced change notice, the erase timer on a fake clock, account
// changes, and hostile bodies. The subscription agent is a recording fake; the SIP side is in
// registrator_dialog_info_peer_test.cpp.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz_seed_support.h"
#include "krel_belts.h"
#include "krel_incident_dispatch.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "registrator_feature_test_support.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/Registrator/BusyLampField/BusyLampField.h"
#include "shared/Registrator/RegistratorAgentWithDialogInfo.h"

namespace {

using feature_test::str;
using Registrator::AgentWithDialogInfo;
using Registrator::DialogSubscriptionAgent;
using Lamp = Rurezizer::BusyLampField::State;
using AgentState = Registrator::State::Type;

// What the feature asked of its subscription agent.
struct SubscriptionLog {
    std::vector<std::string> made; // list URI of each agent made ("" for per-entry)
    // One entry per updateMonitoredList() call, so the size of this vector tells how often a new
    // list was handed over, and the last entry is the current one.
    std::vector<std::vector<std::string>> lists;
    std::vector<std::string> resets;
    int subscribes = 0;
    int heartbeats = 0;
    // Bridge of the fake made last. That fake owns it through its base class, so the pointer is
    // good only while the fake lives and is overwritten when the feature asks for another one.
    DialogSubscriptionAgent::AgentBridge* bridge = nullptr;
};

class FakeSubscriptionAgent final : public DialogSubscriptionAgent {
public:
    FakeSubscriptionAgent(std::unique_ptr<AgentBridge> bridge, SubscriptionLog& log)
        : DialogSubscriptionAgent(std::move(bridge)), _log(log) {
        // The parameter has the same name as the accessor and was moved from in the initializer
        // list, so the bridge has to be fetched back from the base class through this->.
        _log.bridge = &this->bridge();
    }
    void subscribeForDialogEvents() override { ++_log.subscribes; }
    void heartBeatDialogEvents() override { ++_log.heartbeats; }
    void resetDialogEvents(ResetType type) override { _log.resets.push_back(str(type.to_string())); }
    void dropSilently() override { _log.resets.push_back("silently"); }
    void updateMonitoredList(const std::vector<krel::stable_array<char>>& entries) override {
        std::vector<std::string> list;
        for (const auto& e : entries)
            list.push_back(str(e));
        _log.lists.push_back(list);
        // An empty list leaves the fake watching nothing, which watchesAnything() then reports.
        _watching = !entries.empty();
    }
    bool watchesAnything() const override { return _watching; }

protected:
    // Starting nothing keeps the tests free of SIP traffic; reports enter through the bridge
    // instead.
    void startMissing(Diriziv::UserAgent<Diriziv::Sip>&) override {}

private:
    SubscriptionLog& _log;
    bool _watching = false;
};

// A test agent with the lamp feature mixed in. Bases are built in the order written, so TestAgent
// exists before the feature's constructor receives it as an AgentBase reference; swapping the two
// would pass an object that is not yet built.
class BlfAgent final : public feature_test::TestAgent, public AgentWithDialogInfo {
public:
    BlfAgent(const Registrator::Account& account, AgentWithDialogInfo::Services services)
        : TestAgent(account),
          AgentWithDialogInfo(static_cast<Registrator::AgentBase&>(*this), std::move(services)) {}
    // There is no SIP user agent behind this one, so what the feature does in these tests must
    // work with a null pointer here.
    Diriziv::UserAgent<Diriziv::Sip>* diriziv() const override { return nullptr; }
    const AgentWithDialogInfo* dialogInfoFeature() const override { return this; }
    AgentWithDialogInfo* dialogInfoFeature() override { return this; }
};

// Errors of the SDK's category, as "message" lines.
class Errors final : public krel::incident::consumer {
public:
    // The scope is compared by address, so entries logged under another scope object are left out
    // even at a high level.
    Errors()
        : consumer(
              krel::make_shared<krel::incident::filter_function>([](const krel::incident::filter_input& in) {
                  return in.scope == &Rurezizer::sdkLogScope && in.level >= 4
                             ? krel::incident::filter_result::deliver
                             : krel::incident::filter_result::none;
              })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        lines.push_back(str(e->message.view()));
    }
    std::vector<std::string> lines;
};

// The extra text goes in unescaped as further children of the account element, which is how the
// tests add monitored lists, proxies and pickup settings.
std::string account(const std::string& extra = "", const std::string& transport = "udp") {
    return "<account id=\"acc1\"><username>alice</username><host>pbx.example.com</host><transport>" +
           transport + "</transport>" + extra + "</account>";
}
const std::string twoMonitored =
    "<blf><item><uri>201</uri></item><item><uri>sip:202@pbx.example.com</uri></item></blf>";

// A dialog-info document for entity sip:201@pbx.example.com.
std::string document(const std::string& dialogs, const std::string& state = "full", int version = 1,
                     const std::string& entity = "sip:201@pbx.example.com") {
    // The state attribute is written in any case: an empty argument gives state="" and does not
    // leave the attribute out.
    return "<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"" +
           std::to_string(version) + "\" state=\"" + state + "\" entity=\"" + entity + "\">" + dialogs +
           "</dialog-info>";
}
std::string dialog(const std::string& id, const std::string& state, const std::string& direction = "",
                   const std::string& display = "", const std::string& local = "sip:201@pbx.example.com") {
    // Direction and display are left out entirely when empty, unlike the id, state and local
    // identity. The remote party is the same in each dialog, so tests tell dialogs apart by id.
    return "<dialog id=\"" + id + "\"" + (direction.empty() ? "" : " direction=\"" + direction + "\"") +
           "><state>" + state + "</state><local><identity>" + local + "</identity></local><remote><identity" +
           (display.empty() ? "" : " display=\"" + display + "\"") +
           ">sip:300@pbx.example.com</identity></remote></dialog>";
}

// Holds the message loop and pump, the fake's log and the agent. A test calls make(), feeds bodies
// through notify() and reads the result with lamp(); the cache is up to date as soon as notify()
// returns, while change callbacks wait until the pump runs.
class DialogInfoFeature : public ::testing::Test {
protected:
    DialogInfoFeature() {
        // The loop is acquired before the pump is created and released after the pump is gone; the
        // destructor mirrors this order.
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    ~DialogInfoFeature() override {
        // The agent goes first, then the pump runs whatever is still queued, and only then is the
        // loop released. Leaving this to the members' own destruction would not do, as that
        // happens after this body, when the loop has already been released.
        agent.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    // The callbacks capture the fixture, so they read rules and remoteAccount when called, not
    // when this struct is built. A test that wants a remote account must therefore set the flag
    // before make().
    AgentWithDialogInfo::Services services() {
        AgentWithDialogInfo::Services s;
        s.rewritingRules = [this](krel::string_ref) { return rules.as_belt(); };
        s.isRemoteAccount = [this](krel::string_ref) { return remoteAccount; };
        s.rewritingContext = [](krel::string_ref) { return NumberRewriting::Context(); };
        s.maxActiveSubscribeTransactions = [] { return krel::string("15"); };
        s.blfLogging = [] { return true; };
        s.makeSubscriptionAgent = [this](const krel::string& listUri,
                                         std::unique_ptr<DialogSubscriptionAgent::AgentBridge> bridge)
            -> std::unique_ptr<DialogSubscriptionAgent> {
            // Logged before the fake exists, so log.made shows the order in which agents were
            // requested. The URI is empty when the account has no list URI and entries are
            // subscribed one by one.
            log.made.push_back(str(listUri));
            return std::make_unique<FakeSubscriptionAgent>(std::move(bridge), log);
        };
        return s;
    }

    // The callback is installed after construction, so notices from before that are not counted.
    // The counter is not reset here; a test that needs a clean start runs the pump and sets
    // changes to 0 itself.
    void make(const std::string& extra = twoMonitored, const std::string& transport = "udp") {
        agent = std::make_unique<BlfAgent>(accounts(account(extra, transport)), services());
        agent->changeNotifier().set(krel::callback<void()>([this] { ++changes; }));
    }

    // A NOTIFY as the subscription agent hands it over.
    void notify(const std::string& body, const std::string& type = "application/dialog-info+xml",
                const std::string& boundary = "") {
        // The header is rebuilt in parsed form: a Content-Type node with the media type as an
        // attribute, and the boundary as an attribute of a Params child.
        krel::auto_ptr<krel::xml::tree> header(
            new krel::xml::tree(krel::stable_array<char>(std::string_view("Content-Type"))));
        header->attributes.set(krel::stable_array<char>(std::string_view("type")),
                               krel::stable_array<char>(std::string_view(type)));
        // Without a boundary the Params node is absent altogether, as for a plain body.
        if (!boundary.empty())
            header->add_node(krel::stable_array<char>(std::string_view("Params")))
                .attributes.set(krel::stable_array<char>(std::string_view("boundary")),
                                krel::stable_array<char>(std::string_view(boundary)));
        // A failed ASSERT leaves only this helper, not the calling test, but it does keep the next
        // line from using a null bridge.
        ASSERT_NE(log.bridge, nullptr);
        log.bridge->onDialogNotify(std::move(header), krel::string(body));
    }

    // Asks the agent directly, without running the pump, so it shows the cache as the last report
    // left it.
    std::string lamp(const std::string& number) {
        return str(agent->get(krel::string_ref(number)).state.to_string());
    }

    std::unique_ptr<krel::message_pump> pump;
    feature_test::Accounts accounts;
    krel::belts::stateful_producer<Rurezizer::Account::TypeErasedProp> rules;
    bool remoteAccount = false;
    SubscriptionLog log;
    std::unique_ptr<BlfAgent> agent;
    int changes = 0;
};

// Sequences of reports and the lamp of 201 after them; each row is one agent's history.
TEST_F(DialogInfoFeature, ReportsSetTheLamp) {
    // Dialogs are judged in order of id, not of position in the body. With a on Do Not Disturb and
    // b early the lamp is "Do not Disturb"; with a early and b on Do Not Disturb it is "Ringing",
    // although b is written first. An established dialog gives way to a ringing one with a later
    // id, as NewerPartialMergesById shows.
    struct Case {
        const char* name;
        std::vector<std::string> bodies;
        const char* lamp;
    } cases[] = {
        {"NoDialogsIsIdle", {document("")}, "Idle"},
        {"EarlyRings", {document(dialog("a", "early"))}, "Ringing"},
        {"ProceedingAsRecipientRings", {document(dialog("a", "proceeding", "recipient"))}, "Ringing"},
        {"ProceedingAsInitiatorIsEstablished",
         {document(dialog("a", "proceeding", "initiator"))},
         "Established"},
        {"ConfirmedIsEstablished", {document(dialog("a", "Confirmed"))}, "Established"},
        {"UnknownStateWordIsEstablished", {document(dialog("a", "ringing-ish"))}, "Established"},
        {"TerminatedDialogIsDropped", {document(dialog("a", "terminated"))}, "Idle"},
        {"DndBeforeRingingById",
         {document(dialog("a", "confirmed", "", "Do Not Disturb") + dialog("b", "early"))},
         "Do not Disturb"},
        {"RingingBeforeDndById",
         {document(dialog("b", "confirmed", "", "Do Not Disturb") + dialog("a", "early"))},
         "Ringing"},
        {"RingingAndDndInOneDialogRings", {document(dialog("a", "early", "", "Do Not Disturb"))}, "Ringing"},
        {"LaterDuplicateIdReplaces", {document(dialog("a", "early") + dialog("a", "terminated"))}, "Idle"},
        {"PartialWithSameVersionIsIgnored",
         {document(dialog("a", "confirmed"), "full", 3), document(dialog("a", "terminated"), "partial", 3)},
         "Established"},
        {"NewerPartialMergesById",
         {document(dialog("a", "confirmed"), "full", 3), document(dialog("b", "early"), "partial", 4)},
         "Ringing"},
        {"NewerPartialEndsADialog",
         {document(dialog("a", "confirmed"), "full", 3), document(dialog("a", "terminated"), "partial", 4)},
         "Idle"},
        {"FullAppliesWhateverItsVersion",
         {document(dialog("a", "confirmed"), "full", 9), document("", "full", 2)},
         "Idle"},
        {"MissingStateAttributeIsPartial",
         {document(dialog("a", "confirmed"), "full", 5), document(dialog("a", "terminated"), "", 5)},
         "Established"},
        {"OtherSchemeAndHostSameUserMatches",
         {document(dialog("a", "early"), "full", 1, "sips:201@10.0.0.1")},
         "Ringing"},
        {"LongerUserDoesNotMatch",
         {document(dialog("a", "early"), "full", 1, "sip:2015@pbx.example.com")},
         "Idle"},
    };
    // A partial report counts only if its version is above the stored one: after full version 3, a
    // partial 3 is ignored and a partial 4 is merged. A full report replaces the stored dialogs
    // even when going from version 9 down to 2. An empty state is treated as partial, so version 5
    // after 5 changes nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh agent per row, since dialogs and versions left by the row before would decide
        // whether this row's partial reports are accepted.
        make();
        for (const std::string& body : c.bodies) {
            notify(body);
            record_fuzz_seed("dialog_info_fuzz", body);
        }
        EXPECT_EQ(lamp("201"), c.lamp);
        // From here until the next make() the bridge pointer in the log refers to a destroyed
        // fake.
        agent.reset();
    }
}

TEST_F(DialogInfoFeature, LampsWithoutARecordFollowTheMonitoredListAndTheWaitingEntries) {
    make();
    EXPECT_EQ(lamp("999"), "Unknown") << "not monitored";
    EXPECT_EQ(lamp("201"), "Idle") << "monitored, no report yet";
    EXPECT_EQ(lamp("sip:202@pbx.example.com"), "Idle");

    // The subscription of 202 ended: waiting until its next report or error.
    Rurezizer::BusyLampField::DialogInfo ended;
    // No body can express this update type, so the record is built by hand and passed to the
    // bridge in place of notify().
    ended.updateType = Rurezizer::BusyLampField::UpdateType::WaitingForFirstStatusUpdate;
    // The bare number is enough, although the monitored entry for 202 is spelled as a full URI;
    // both lead to the same entity.
    ended.entity = krel::stable_array<char>(std::string_view("202"));
    log.bridge->handleIncomingDialogInfo(ended);
    EXPECT_EQ(lamp("202"), "Waiting for First Status Update");
    // The first report creates a record for 202, and from then on that record answers in place of
    // the waiting entry.
    notify(document(dialog("x", "confirmed"), "full", 1, "sip:202@pbx.example.com"));
    EXPECT_EQ(lamp("202"), "Established");

    // A number that has a record keeps answering from it after its subscription ends.
    ended.entity = krel::stable_array<char>(std::string_view("sip:202@pbx.example.com"));
    log.bridge->handleIncomingDialogInfo(ended);
    EXPECT_EQ(lamp("202"), "Established");

    // An entity error reads until the next accepted report; a global error covers every entity.
    log.bridge->onEntityError(krel::string_ref("201"), DialogSubscriptionAgent::EntityErrorCode::NotFound());
    EXPECT_EQ(lamp("201"), "Not Found");
    // A second error for the same entity replaces the first, so the lamp moves from "Not Found" to
    // "Error".
    log.bridge->onEntityError(krel::string_ref("201"),
                              DialogSubscriptionAgent::EntityErrorCode::GeneralError());
    EXPECT_EQ(lamp("201"), "Error");
    notify(document(""));
    EXPECT_EQ(lamp("201"), "Idle");

    Rurezizer::BusyLampField::DialogInfo error;
    // The entity is left unset, which makes this an error of the whole subscription and not of one
    // number.
    error.updateType = Rurezizer::BusyLampField::UpdateType::Error;
    log.bridge->handleIncomingDialogInfo(error);
    EXPECT_EQ(lamp("201"), "Error");
    EXPECT_EQ(lamp("202"), "Error");
    // The global error covers monitored numbers only; one that is not on the list stays "Unknown".
    EXPECT_EQ(lamp("999"), "Unknown");
    // The last full report of 201 had version 1 too, yet this partial version 1 is accepted:
    // versions seen before a global error no longer count.
    notify(document("", "partial", 1));
    EXPECT_EQ(lamp("201"), "Idle") << "a newer partial clears the global error";
    // Both 201 and 202 had a record before the global error. One is left, the one this report made
    // for 201, so the old records did not survive the error.
    EXPECT_TRUE(agent->records().size() == 1);
}

TEST_F(DialogInfoFeature, EntityUris) {
    struct Case {
        const char* entry;
        const char* transport;
        const char* full;
    } uris[] = {
        {"201", "udp", "sip:201@pbx.example.com"},
        {"201", "tls", "sips:201@pbx.example.com"},
        {"sip:bob@other.example.org", "tls", "sip:bob@other.example.org"},
        {"bob@other.example.org", "udp", "sip:bob@other.example.org"},
        {"sip:202", "udp", "sip:202@pbx.example.com"},
    };
    for (const auto& c : uris) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(
            str(Registrator::fullEntityUri(krel::string_ref(c.entry), accounts(account("", c.transport)))),
            c.full);
    }
    // The outbound proxy's transport decides when the proxy is in use.
    EXPECT_EQ(str(Registrator::fullEntityUri(
                  krel::string_ref("201"),
                  accounts(account("<outboundProxy_enabled>1</"
                                   "outboundProxy_enabled><outboundProxy_host>proxy</outboundProxy_host>"
                                   "<outboundProxy_transport>tls</outboundProxy_transport>")))),
              "sips:201@pbx.example.com");

    // The scheme and host are ignored once the users agree up to an "@", so 201 on two hosts
    // matches. Otherwise the first URI must be a prefix of the second, which makes the order of
    // arguments matter: sip:20 matches sip:201, but not the other way round.
    struct Match {
        const char* a;
        const char* b;
        bool match;
    } matches[] = {
        {"sip:201@pbx.example.com", "sips:201@10.0.0.1", true},
        {"sip:201@pbx.example.com", "sip:2015@pbx.example.com", false},
        {"sip:201", "sip:201@pbx", true},  // a prefix of b
        {"sip:201@pbx", "sip:201", false}, // neither an "@" in common nor a prefix
        {"sip:201@a", "sip:201@b", true},  // the common prefix holds the "@"
        {"sip:20", "sip:201", true},
        {"sip:201", "sip:20", false},
        {"201@pbx", "sip:201@pbx", false}, // no scheme
    };
    for (const auto& m : matches) {
        SCOPED_TRACE(std::string(m.a) + " ~ " + m.b);
        EXPECT_EQ(Registrator::entityUrisMatch(m.a, m.b), m.match);
    }
}

TEST_F(DialogInfoFeature, PickupCodes) {
    // Without a method, or with "prepend", the code is the prefix plus the number: *8 and 201 give
    // *8201, whatever the local identity says. With "check" it is the user part of the dialog's
    // local identity, and only if that starts with the prefix: sip:**201@pbx gives **201,
    // sip:201@pbx gives nothing. An unknown method gives nothing, even for a fitting identity.
    struct Case {
        const char* settings;
        const char* local;
        const char* code;
    } cases[] = {
        {"", "sip:201@pbx.example.com", ""},
        {"<callPickupPrefix>*8</callPickupPrefix>", "sip:201@pbx.example.com", "*8201"},
        {"<callPickupPrefix>*8</callPickupPrefix><callPickupMethod>prepend</callPickupMethod>", "x", "*8201"},
        {"<callPickupPrefix>**</callPickupPrefix><callPickupMethod>check</callPickupMethod>", "sip:**201@pbx",
         "**201"},
        {"<callPickupPrefix>**</callPickupPrefix><callPickupMethod>check</callPickupMethod>", "sip:201@pbx",
         ""},
        {"<callPickupPrefix>**</callPickupPrefix><callPickupMethod>check</callPickupMethod>", "not a uri",
         ""},
        {"<callPickupPrefix>*8</callPickupPrefix><callPickupMethod>other</callPickupMethod>", "sip:*8201@pbx",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        make(twoMonitored + c.settings);
        notify(document(dialog("a", "early", "", "", c.local)));
        const auto result = agent->get(krel::string_ref("201"));
        // The lamp rings in every row, also where no code can be formed; a missing pickup code
        // must not hide the call.
        EXPECT_EQ(str(result.state.to_string()), "Ringing");
        EXPECT_EQ(str(result.callPickupUri), c.code);
        agent.reset();
    }
}

TEST_F(DialogInfoFeature, ChangeNoticesAreCoalescedPerLoopTurn) {
    // Built without make(), because make() installs the callback at once and this part needs a
    // report that arrives before there is one.
    agent = std::make_unique<BlfAgent>(accounts(account(twoMonitored)), services());
    // Changes before a callback is installed are never reported.
    notify(document(dialog("a", "early")));
    pump->run_until_idle();
    agent->changeNotifier().set(krel::callback<void()>([this] { ++changes; }));
    // A second run after installing shows that the earlier change is not replayed to a late
    // callback.
    pump->run_until_idle();
    EXPECT_EQ(changes, 0);

    // Ten reports in one turn, all full, so versions 0 to 9 are all applied; they still add up to
    // a single call.
    for (int i = 0; i < 10; ++i)
        notify(document("", "full", i));
    EXPECT_EQ(changes, 0) << "nothing runs inside the report";
    pump->run_until_idle();
    EXPECT_EQ(changes, 1);

    // A change made inside the callback gives one more call, not a loop.
    int inside = 0;
    // The first call sends a report, which queues a second call; the second sends none, so the
    // count stops at 2. The callback refers to a local variable while the agent lives on into the
    // fixture's destructor, so it has to be removed before the test returns.
    agent->changeNotifier().set(krel::callback<void()>([&] {
        if (++inside == 1)
            notify(document(dialog("b", "early")));
    }));
    notify(document(""));
    pump->run_until_idle();
    EXPECT_EQ(inside, 2);

    // Clearing withdraws a pending notice.
    notify(document(""));
    agent->changeNotifier().set({});
    pump->run_until_idle();
    EXPECT_EQ(inside, 2);
}

TEST_F(DialogInfoFeature, RecordsOutliveAShortLossOnly) {
    // In place before the agent is made, so that the erase timer is driven by advance_ms() and the
    // test needs no real waiting.
    krel::time::fake_clock clock;
    make();
    notify(document(dialog("a", "confirmed")));
    ASSERT_EQ(agent->records().size(), 1u);

    // Network lost at 0 and again at 3 s: erased at 5 s, not at 8 s.
    agent->networkChanged(Rurezizer::Network::Type::None, {});
    clock.advance_ms(3000);
    pump->run_until_idle();
    agent->networkChanged(Rurezizer::Network::Type::None, {});
    // 3000 + 1999 = 4999 ms since the first loss, one short of the limit; the single millisecond
    // below reaches 5000. Had the second loss restarted the timer, the record would last until
    // 8000.
    clock.advance_ms(1999);
    pump->run_until_idle();
    EXPECT_EQ(agent->records().size(), 1u);
    clock.advance_ms(1);
    pump->run_until_idle();
    EXPECT_TRUE(agent->records().empty());
    // The number is still monitored, so without a record it reads "Idle" and not "Unknown".
    EXPECT_EQ(lamp("201"), "Idle");

    // Registration lost, then regained within the 5 s: the records stay.
    struct Step {
        AgentState lost;
        AgentState regained;
    } steps[] = {{AgentState::NotRegistered, AgentState::Registered},
                 {AgentState::Error, AgentState::Discovering},
                 {AgentState::Unregistering, AgentState::PushHandshake}};
    for (const Step& step : steps) {
        SCOPED_TRACE(Registrator::State::name(step.lost));
        notify(document(dialog("a", "confirmed")));
        agent->enter(step.lost);
        clock.advance_ms(4000);
        pump->run_until_idle();
        agent->enter(step.regained);
        // Well past the 5 s counted from the loss, so a timer that was merely delayed and not
        // cancelled would have erased the record by now.
        clock.advance_ms(10000);
        pump->run_until_idle();
        EXPECT_EQ(lamp("201"), "Established");
    }
    // A network back before the erase keeps them too; a new loss starts a fresh 5 s.
    agent->networkChanged(Rurezizer::Network::Type::None, {});
    clock.advance_ms(4000);
    agent->networkChanged(Rurezizer::Network::Type::Wifi, {});
    agent->networkChanged(Rurezizer::Network::Type::None, {});
    // 8 s after the first loss but 4 s after the second, so the record must still be there. The
    // 1000 ms that follow complete the second loss's own 5 s.
    clock.advance_ms(4000);
    pump->run_until_idle();
    EXPECT_EQ(lamp("201"), "Established");
    clock.advance_ms(1000);
    pump->run_until_idle();
    EXPECT_EQ(lamp("201"), "Idle");
}

TEST_F(DialogInfoFeature, AccountChangesReplaceTheAgentOrItsListAndDropUnmonitoredRecords) {
    make();
    ASSERT_EQ(log.made, (std::vector<std::string>{""}));
    // The first list is handed over during construction, before any account update.
    ASSERT_EQ(log.lists.size(), 1u);
    // Entries are passed on as the account spells them; the bare 201 is not expanded for the
    // subscription agent.
    EXPECT_EQ(log.lists[0], (std::vector<std::string>{"201", "sip:202@pbx.example.com"}));
    notify(document(dialog("a", "confirmed")));
    notify(document(dialog("b", "confirmed"), "full", 1, "sip:202@pbx.example.com"));
    ASSERT_EQ(agent->records().size(), 2u);

    // Order alone is no change.
    agent->updateAccount(accounts(
        account("<blf><item><uri>sip:202@pbx.example.com</uri></item><item><uri>201</uri></item></blf>")));
    EXPECT_EQ(log.lists.size(), 1u);
    EXPECT_EQ(log.made.size(), 1u);

    // 202 leaves the list: its record goes, the agent gets the new list.
    agent->updateAccount(accounts(account("<blf><item><uri>201</uri></item><item><uri></uri></item></blf>")));
    ASSERT_EQ(log.lists.size(), 2u);
    EXPECT_EQ(log.lists[1], (std::vector<std::string>{"201"}));
    ASSERT_EQ(agent->records().size(), 1u);
    EXPECT_EQ(str(agent->records()[0].entityUri), "sip:201@pbx.example.com");

    // A list URI makes a list agent, and the heartbeat and subscribe reach the current agent.
    agent->updateAccount(
        accounts(account("<blfMonitoredListUri>sip:blf-list@pbx.example.com</blfMonitoredListUri>"
                         "<blf><item><uri>201</uri></item></blf>")));
    EXPECT_EQ(log.made, (std::vector<std::string>{"", "sip:blf-list@pbx.example.com"}));
    EXPECT_EQ(agent->records().size(), 1u) << "records are kept across agents";
    agent->subscribeForDialogEvents();
    agent->heartBeatDialogEvents();
    // Both fakes write to the same log, so a count of one means that just one of them was called.
    EXPECT_EQ(log.subscribes, 1);
    EXPECT_EQ(log.heartbeats, 1);
}

TEST_F(DialogInfoFeature, ARemoteAccountWithoutListUriHasNoSubscriptionAgent) {
    // Must come before make(), because whether to create a subscription agent is decided during
    // construction.
    remoteAccount = true;
    make();
    EXPECT_EQ(agent->subscriptionAgent(), nullptr);
    EXPECT_TRUE(log.made.empty());
    agent->subscribeForDialogEvents(); // nothing to forward to
    // The account still counts as remote here; the list URI alone is enough to get an agent.
    agent->updateAccount(accounts(account("<blfMonitoredListUri>sip:list@pbx</blfMonitoredListUri>")));
    EXPECT_NE(agent->subscriptionAgent(), nullptr) << "a list URI is the account's own";
}

TEST_F(DialogInfoFeature, RewritingRulesApplyToQueriesAndNotify) {
    make("<blf><item><uri>201</uri></item></blf>");
    notify(document(dialog("a", "early")));
    EXPECT_EQ(lamp("0201"), "Unknown");
    // Delivers the notice of the report above before the counter is cleared, so that the call
    // counted below comes from the rules alone.
    pump->run_until_idle();
    changes = 0;
    // The rule matches numbers starting with 0 and replaces that prefix with nothing, so a query
    // for 0201 becomes 201 and finds its record. The record itself is untouched.
    krel::xml::tree ruleSet;
    ASSERT_TRUE(ruleSet.parse(krel::string_ref(
        "<blfRewriting><rule><conditions><condition type=\"startsWith\" param=\"0\"/></conditions>"
        "<actions><action type=\"replace\" param=\"\"/></actions></rule></blfRewriting>")));
    rules.next(Rurezizer::Account::TypeErasedProp(ruleSet));
    pump->run_until_idle();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(lamp("0201"), "Ringing");
    rules.next(Rurezizer::Account::TypeErasedProp());
    // Read without running the pump: new rules apply to queries at once, and only the change
    // notice waits for the loop.
    EXPECT_EQ(lamp("0201"), "Unknown") << "an absent value leaves no rules";
}

// Bodies from a hostile or broken notifier: each is logged and leaves the cache as it was.
TEST_F(DialogInfoFeature, HostileBodiesAreLoggedAndChangeNothing) {
    Errors errors;
    make();
    notify(document(dialog("a", "early")));
    pump->run_until_idle();
    changes = 0;

    std::string manyDialogs;
    // The loop includes maxDialogs itself, so the body holds one dialog more than allowed, each
    // with its own id so that none replaces another.
    for (int i = 0; i <= Rurezizer::BusyLampField::maxDialogs; ++i)
        manyDialogs += dialog("d" + std::to_string(i), "terminated");
    // Complete, this body would be accepted and turn the lamp of 201 off. The rows built from it
    // thus show that a damaged copy is refused as a whole.
    const std::string full = document(dialog("a", "terminated"), "full", 2);
    // Huge exceeds the limit by the size of the XML around its spaces. The last row carries a
    // complete version 2 report, but it is refused because the closing --b1-- is absent.
    struct Case {
        const char* name;
        std::string body;
        std::string type;
        std::string boundary;
    } cases[] = {
        {"Truncated", full.substr(0, full.size() / 2), "application/dialog-info+xml", ""},
        {"Empty", "", "application/dialog-info+xml", ""},
        {"NotXml", "Subscription-State: active\r\n", "application/dialog-info+xml", ""},
        {"Huge", document(std::string(Rurezizer::BusyLampField::maxBodyBytes, ' ')),
         "application/dialog-info+xml", ""},
        {"TooManyDialogs", document(manyDialogs, "full", 3), "application/dialog-info+xml", ""},
        {"OtherRootElement", "<presence entity=\"sip:201@pbx.example.com\"/>", "application/dialog-info+xml",
         ""},
        {"NotClosed", std::string(5000, '<'), "application/dialog-info+xml", ""},
        {"TooDeep",
         [] {
             std::string deep;
             // 300 nested elements, none of them closed, to run into the parser's depth handling.
             for (int i = 0; i < 300; ++i)
                 deep += "<dialog-info>";
             return deep;
         }(),
         "application/dialog-info+xml", ""},
        {"MultipartTruncatedPart",
         "--b1\r\nContent-Type: application/dialog-info+xml\r\n\r\n" + full.substr(0, 40) + "\r\n--b1--\r\n",
         "multipart/related", "b1"},
        {"MultipartWithoutClosingDelimiter",
         "--b1\r\nContent-Type: application/dialog-info+xml\r\n\r\n" + full, "multipart/related", "b1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each row, so a message from an earlier body cannot stand in for a missing
        // one here.
        const std::size_t before = errors.lines.size();
        notify(c.body, c.type, c.boundary);
        record_fuzz_seed("dialog_info_fuzz", c.body);
        pump->run_until_idle();
        EXPECT_EQ(lamp("201"), "Ringing");
        ASSERT_EQ(agent->records().size(), 1u);
        // Still the version of the first report; the bodies that carry versions 2 and 3 left no
        // trace.
        EXPECT_EQ(agent->records()[0].version, 1);
        EXPECT_GT(errors.lines.size(), before) << "a refused body is logged as an error";
    }
    EXPECT_EQ(changes, 0);
}

// A notifier naming ever new entities fills the cache up to its bound only; known entities still
// update past it.
TEST_F(DialogInfoFeature, EntitiesBeyondTheBoundAreRefused) {
    make();
    notify(document(dialog("a", "early")));
    // Starts at 1 because 201 already holds one record, so the loop ends with exactly maxRecords.
    // These entities are not on the monitored list, yet each takes a place.
    for (std::size_t i = 1; i < AgentWithDialogInfo::maxRecords; ++i)
        notify(document("", "full", 1, "sip:x" + std::to_string(i) + "@elsewhere"));
    ASSERT_EQ(agent->records().size(), AgentWithDialogInfo::maxRecords);
    notify(document("", "full", 1, "sip:one-too-many@elsewhere"));
    // Errors are held to the same bound as reports: one for an unknown entity adds no record when
    // the cache is full.
    log.bridge->onEntityError(krel::string_ref("sip:another@elsewhere"),
                              DialogSubscriptionAgent::EntityErrorCode::NotFound());
    EXPECT_EQ(agent->records().size(), AgentWithDialogInfo::maxRecords);
    notify(document(dialog("a", "confirmed"), "full", 2));
    EXPECT_EQ(lamp("201"), "Established");
}

TEST_F(DialogInfoFeature, MultipartBodiesCarryEveryDialogInfoPart) {
    make();
    const std::string body = "--zz\r\nContent-Type: application/rlmi+xml\r\n\r\n<list/>\r\n"
                             "--zz\r\ncontent-type: application/dialog-info+xml\r\n\r\n" +
                             document(dialog("a", "early")) +
                             "\r\n--zz\r\nContent-Type: application/dialog-info+xml;charset=utf-8\r\n\r\n" +
                             document(dialog("c", "early"), "full", 1, "sip:202@pbx.example.com") +
                             "\r\n--zz\r\nContent-Type: application/dialog-info+xml\r\n\r\n" +
                             document(dialog("b", "confirmed"), "full", 1, "sip:202@pbx.example.com") +
                             "\r\n--zz--\r\n";
    notify(body, "multipart/related", "zz");
    record_fuzz_seed("dialog_info_fuzz", body);
    // The part for 201 spells its header name in lower case, so that name is matched without
    // regard to case. The rlmi part before it is passed over and does not stop the reading.
    EXPECT_EQ(lamp("201"), "Ringing");
    // A part with parameters on its type is not taken: only the exact type is.
    EXPECT_EQ(lamp("sip:202@pbx.example.com"), "Established");
}

// Heartbeats on which a subscription that keeps failing is tried again: at once, then after 1, 3, 7
// ... skipped heartbeats, never more than 63; a success starts over.
TEST(DialogSubscriptionBackoff, FailuresSpaceTheRetriesOut) {
    Registrator::HeartbeatBackoff backoff;
    std::vector<int> waits;
    for (int failure = 0; failure < 9; ++failure) {
        backoff.failed();
        int skipped = 0;
        // Calling due() is itself what counts a heartbeat, so it must be called once per
        // heartbeat. After failure n it says no 2^(n-1) - 1 times, up to 63: none after the first,
        // 3 after the third, 63 from the seventh on.
        while (!backoff.due())
            ++skipped;
        waits.push_back(skipped);
    }
    EXPECT_EQ(waits, (std::vector<int>{0, 1, 3, 7, 15, 31, 63, 63, 63}));
    // Without the reset the next failure would again cost 63 heartbeats; after it, the failure
    // counts as a first one and is due at once.
    backoff.succeeded();
    backoff.failed();
    EXPECT_TRUE(backoff.due());
}

TEST(DialogInfoReader, ReadsWritesAndReadsBackTheSameReport) {
    krel::xml::tree document;
    ASSERT_TRUE(document.parse(krel::string_ref(
        "<d:dialog-info xmlns:d=\"urn:ietf:params:xml:ns:dialog-info\" version=\"7\" state=\"full\" "
        "entity=\"sip:201@pbx\">"
        "<d:dialog id=\"z\" direction=\"RECIPIENT\"><d:state>early</d:state><d:duration>12</d:duration>"
        "<d:local><d:identity>sip:201@pbx</d:identity></d:local>"
        "<d:remote><d:identity display=\"Carol\">sip:300@pbx</d:identity></d:remote></d:dialog>"
        "<d:dialog id=\"\"><d:state>confirmed</d:state></d:dialog>"
        "<d:dialog id=\"a\"><d:state>confirmed</d:state><d:duration>x</d:duration></d:dialog>"
        "</d:dialog-info>")));
    // The elements above carry a d: prefix, so namespaces are normalized before the tree goes to
    // the reader.
    document.normalize_namespaces();
    Rurezizer::BusyLampField::DialogInfo info;
    krel::string why;
    ASSERT_TRUE(Rurezizer::BusyLampField::readDialogInfo(document, krel::string_ref("acc1"), info, why))
        << str(why);
    EXPECT_EQ(info.updateType, Rurezizer::BusyLampField::UpdateType::Full);
    EXPECT_EQ(info.version, 7);
    ASSERT_EQ(info.dialogs.size(), 2u) << "the dialog without id is skipped";
    // Dialogs come out sorted by id, so a precedes z although z is first in the document.
    EXPECT_EQ(str(info.dialogs[0].id), "a");
    // A duration that is not a number reads as 0 and does not cost the dialog its place.
    EXPECT_EQ(info.dialogs[0].duration, 0);
    const auto& z = info.dialogs[1];
    // The document says RECIPIENT in capitals, so the direction is read without regard to case.
    EXPECT_EQ(z.direction, Rurezizer::BusyLampField::DialogDirection::Recipient);
    EXPECT_EQ(z.state, Rurezizer::BusyLampField::DialogState::Early);
    EXPECT_EQ(z.duration, 12);
    EXPECT_EQ(str(z.localIdentity), "sip:201@pbx");
    EXPECT_EQ(str(z.remoteIdentity), "sip:300@pbx");
    EXPECT_EQ(str(z.remoteDisplay), "Carol");

    Rurezizer::BusyLampField::DialogInfo again;
    ASSERT_TRUE(Rurezizer::BusyLampField::readDialogInfo(Rurezizer::BusyLampField::writeDialogInfo(info),
                                                         krel::string_ref("acc1"), again, why));
    // Compares the whole report, which covers fields not checked one by one above. The dialog
    // without an id was dropped at the first reading, so it cannot make the two differ.
    EXPECT_EQ(again, info);
}

TEST(BusyLampFieldState, NamesAndTheirLimits) {
    // Listed in order of the numeric values 0 to 7, so the index doubles as the state's value; a
    // state inserted in the middle would shift the names after it.
    const char* names[] = {"Unknown",        "Waiting for First Status Update",
                           "Not Found",      "Idle",
                           "Ringing",        "Established",
                           "Do not Disturb", "Error"};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(str(Lamp(i).to_string()), names[i]);
    EXPECT_EQ(str(Lamp().to_string()), "Unknown");
    // 8 is the first value past the table. Asking for its name throws, whereas the update type
    // below answers an out-of-range value with a placeholder text.
    EXPECT_THROW((void)Lamp(8).to_string(), krel::string_enum::invalid_string_enum_value_exception);
    EXPECT_STREQ(
        Rurezizer::BusyLampField::updateTypeName(static_cast<Rurezizer::BusyLampField::UpdateType>(4)),
        "!!!");
}

} // namespace
