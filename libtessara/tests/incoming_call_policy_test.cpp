// The context's incoming-call policy over the SDK as its module wires it: the real do-not-disturb
// service and shared keys (the limits come in as the configuration's default overrides), with an
// account service and a call repository the test fills. Each case runs in a fresh process (the
// registry, the service holder and the current-context slot are process-wide) over a temporary home,
// in Berlin, on a fake clock; the entries of the "Rurezizer" log category are recorded.

#include "dnd_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "shared/Account/AccountService.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/RejectReason.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/EventHistory/Event.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/OfficeHours/DndService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Rurezizer::SdkServiceHolder;
using Rurezizer::EventHistory::EventType;
using State = Call::State::Type;
using strings = std::vector<std::string>;

const unsigned char masterSecret[] = "the incoming-call policy's secret";

// Accounts as settings documents: `<account id=.. type=..>children</account>`. The "immediateDnd"
// property is read from the settings, as the account store does.
class Accounts final : public Rurezizer::Account::AccountService {
public:
    // Static because the registry builds the service through a factory that takes no arguments, so
    // a case has no instance to hand its accounts to. It is filled before startSdk, and since
    // every case runs in its own process no account leaks into the next one.
    static inline std::map<std::string, std::string> documents;

    // The filter is ignored: every document's id comes back, in the map's sorted order.
    krel::array<krel::stable_array<char>> getAccountIds(Rurezizer::Account::AccountFilter) override {
        krel::array<krel::stable_array<char>> ids;
        for (const auto& [id, document] : documents)
            ids.push_back(krel::stable_array<char>(id));
        return ids;
    }
    krel::shared_ptr<const Rurezizer::Account::Xml>
    getAccountSettings(const Rurezizer::Account::AccountSelector& account) override {
        // Whatever form the selector has, it is reduced to its text, and that text must equal a
        // key of the map exactly.
        const std::string id = dnd_test::str(Rurezizer::Account::selectorText(account).view());
        const auto found = documents.find(id);
        // An unknown account is a null pointer, not an empty document. The UnknownAccount rows
        // rest on this difference: an account without a mode is refused with disposition 2, an
        // unknown one is held only to the limit.
        if (found == documents.end())
            return {};
        // The document is parsed anew for each request, so callers never share a settings object.
        return krel::shared_ptr<const Rurezizer::Account::Xml>(new Rurezizer::Account::Xml(
            dnd_test::xml(found->second),
            Rurezizer::Mergeable::Source{krel::stable_array<char>("provisioning"), 10}));
    }
    void updateAccountSettings(const Rurezizer::Account::Xml&) override {}
    Rurezizer::Account::TypeErasedProp getTypeErasedProp(krel::string_ref name, Rurezizer::Account::PropType type,
                                                         const Rurezizer::Account::AccountSelector& account) override {
        // Goes through getAccountSettings so that a property and the settings document cannot
        // disagree.
        const auto settings = getAccountSettings(account);
        // An unknown account and a property of any type but Bool both give the empty value, which
        // means "not set" and is distinct from false.
        if (!settings || type != Rurezizer::Account::PropType::Bool)
            return {};
        const std::int32_t index = settings->root().find_node_index(name);
        if (index < 0)
            return {};
        // Only the exact text "1" is true. `<immediateDnd>1</immediateDnd>`, which run adds for
        // Dnd::AccountSwitch, reads true; "0", "true" or an empty element reads false, and an
        // absent element has already returned unset above.
        return settings->root().nodes[index].data.view() == krel::string_ref("1");
    }
};

class Calls final : public Call::Repository {
public:
    // One entry for each call the repository lists; static for the same reason as the account
    // documents, and set before the SDK starts.
    static inline std::vector<State> states;

    // Lists ended calls along with live ones, so deciding which of them count is left to the
    // policy under test. Each call belongs to "a1", the account the screened event names.
    krel::array<Listed> listCalls() override {
        krel::array<Listed> out;
        for (State state : states)
            out.push_back(Listed{krel::string(krel::string_ref("a1")), state});
        return out;
    }
};

// Registers Impl under the Interface type that the SDK asks for. The lambda converts to
// service_base because the factory is typed on that base, not on the implementation.
template <class Impl, class Interface> void addFake(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<Impl, Interface>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<Impl>()); }));
}

// Every entry of the SDK's category: "Level message field=value ...".
class SdkLog final : public krel::incident::consumer {
public:
    // Matches the scope by address, not by name, so an entry of any other category is dropped even
    // if its text looks the same.
    SdkLog()
        : consumer(krel::make_shared<krel::incident::filter_function>([](const krel::incident::filter_input& in) {
              return in.scope == &Rurezizer::sdkLogScope ? krel::incident::filter_result::deliver
                                                         : krel::incident::filter_result::none;
          })) {}
    // Flattens an entry into one line that a table row can spell out. A refusal at the limit
    // becomes "Warning rejecting ... has been reached maxCalls=1 concurrentCalls=1"; the fields
    // keep the order in which they were logged, so changing that order breaks the expectations.
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        std::string line = dnd_test::str(krel::incident::level_name(e->level)) + " " + dnd_test::str(e->message.view());
        for (const auto* field : e->data)
            line += " " + dnd_test::str(field->key.view()) + "=" + dnd_test::str(field->value.view());
        lines.push_back(line);
    }
    strings lines;
};

// The one source of do-not-disturb a case switches on. AccountSwitch is applied by run, inside the
// account's document; setDnd applies the others through the service.
enum class Dnd { Off, Immediate, AccountSwitch, GlobalPlan, MorningPlan };

// The defaults describe a call that is let through: a consumer build, no do-not-disturb, a known
// account in push mode, no other calls, disposition 0 and no text. A row names only what differs.
// Designated initializers must follow the order of declaration, so a new field also fixes where
// rows may mention it.
struct Case {
    const char* name;
    // Default overrides: "" leaves the key at its default.
    const char* maxCalls = "";
    bool business = false;
    Dnd dnd = Dnd::Off;
    // The children of account "a1", which receives the call; null: the account is not known.
    const char* account = "<icm>push</icm>";
    // Written to the account's type attribute, also when empty. "gsm" is the value with which a
    // row shows the mode "off" being passed over.
    const char* accountType = "";
    std::vector<State> calls = {};
    std::uint32_t kind = EventType::Call;
    // The answer and the category's entries.
    int disposition = 0;
    // Compared in full with the answer, as is the type: "generic" for accepted calls and ordinary
    // refusals, "dnd" when do-not-disturb refuses.
    const char* text = "";
    const char* type = "generic";
    // The complete list of entries, in order. Left empty it demands silence, which is how the file
    // transfer and message rows show that screening ends before any check is logged.
    strings log = {};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// The consumer rows that get past immediate do-not-disturb expect this line, the business rows
// that pass expect the next one. Immediate do-not-disturb refuses in a consumer build too, before
// either line is written.
const char* const skipped = "Debug DND checks skipped";
const char* const passed = "Debug DND checks passed";
const char* const limitReached = "Warning rejecting incoming call because the limit of concurrent calls has been reached";

// The second number counts live calls, not listed ones: with one ignored and one terminated call
// the row still expects limitLine(1, 1).
std::string limitLine(int maxCalls, int concurrentCalls) {
    return std::string(limitReached) + " maxCalls=" + std::to_string(maxCalls) +
           " concurrentCalls=" + std::to_string(concurrentCalls);
}

// For maxCalls "2" and business the result holds two prop elements, with defaults "2" and "1",
// inside prefKeys. Values are pasted in without escaping, so a row must not use quotes or markup
// in them.
std::string configurationOf(const Case& c) {
    std::string props;
    // An empty string leaves the element out altogether, so the key keeps its built-in default
    // instead of being overridden with an empty text.
    if (*c.maxCalls)
        props += "<prop name=\"maxNumberOfConcurrentCalls\" default=\"" + std::string(c.maxCalls) + "\"/>";
    if (c.business)
        props += "<prop name=\"isBusiness\" default=\"1\"/>";
    return "<config><prefKeys>" + props + "</prefKeys></config>";
}

// Must run after the home variables, the accounts and the calls are set, and before the context is
// created. It registers into process-wide objects, so it is called once in each fresh process.
void startSdk() {
    auto& registry = Rurezizer::Modules::HierarchicalModuleRegistry::instance();
    Rurezizer::registerLibTessaraModule(registry);
    // The slots are static members of the module type, so they are filled before that module is
    // registered. The call repository goes with the services bound to a context, the keychain and
    // the accounts with those that need none.
    sdk_test::ScriptedModule<44>::slots = sdk_test::ScriptedSlots{
        .contextBound = [](krel::service_collection& b) { addFake<Calls, Call::Repository>(b); },
        .platformContextFree =
            [](krel::service_collection& b) {
                // The array comes from a string literal, so one is taken off its size to keep the
                // terminating zero out of the secret: 33 bytes are passed, not 34.
                Rurezizer::Keychain::KeychainServiceImpl_Fixed::registerService(
                    b, krel::array_const_ref<unsigned char>(masterSecret, sizeof masterSecret - 1));
                addFake<Accounts, Rurezizer::Account::AccountService>(b);
            },
    };
    registry.registerModule<sdk_test::ScriptedModule<44>>(
        krel::array<krel::type_id_t>{krel::type_id_of<Rurezizer::LibTessaraModule>()});
    // Announced by hand, before run creates the context itself.
    SdkServiceHolder::get<Rurezizer::ContextCallbacksService>().lock()->onInitialContextCreated();
}

// Called after the context exists and before the pump is drained, so the change has settled by the
// time the call is screened.
void setDnd(Dnd dnd) {
    auto service = SdkServiceHolder::get<Rurezizer::Dnd::Service>().lock();
    ASSERT_TRUE(service);
    // Plans for callers matching no contact (the test's caller is anonymous): all day, and only from
    // 09:30, which Berlin has reached at 09:00 UTC but UTC has not.
    const auto plan = [](const char* from, const char* to) {
        return std::string("<doNotDisturb><dndEntry><enabled>1</enabled><from>") + from + "</from><to>" + to +
               "</to><weekdays>127</weekdays><unknownContact>1</unknownContact></dndEntry></doNotDisturb>";
    };
    // Covers 10:00 in Berlin and 09:00 UTC alike, so this plan applies whichever zone is used;
    // only the morning plan tells the two apart.
    const std::string all = plan("00:00", "23:59");
    const std::string morning = plan("09:30", "12:00");
    switch (dnd) {
    case Dnd::Off:
    // Nothing to do here: run has already put the switch into the account's document, before the
    // SDK started.
    case Dnd::AccountSwitch:
        break;
    case Dnd::Immediate:
        service->setImmediateDnd(true);
        break;
    case Dnd::GlobalPlan:
        service->setGlobalDndPlan(dnd_test::xml(all));
        break;
    case Dnd::MorningPlan:
        service->setGlobalDndPlan(dnd_test::xml(morning));
        break;
    }
}

// Plays one row from start to finish: environment and clock, fake data, SDK, context,
// do-not-disturb, then a single screened call. The steps build on each other in this order, and
// all of it happens in the child process, so nothing has to be undone for the next row.
void run(const Case& c) {
    SCOPED_TRACE(c.name);
    sdk_test::inFreshProcess([&] {
        // Created first and pointed to by every home variable before the SDK starts, so that files
        // it writes land in the temporary folder and not in the user's own.
        storage_test::TempFolder home;
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME"})
            ::setenv(name, home.text().c_str(), 1);
        // Set along with the clock before anything of the SDK runs. In January Berlin is one hour
        // ahead of UTC, which is what puts 09:00 UTC inside the plan that begins at 09:30.
        dnd_test::ScopedZone zone("Europe/Berlin");
        krel::time::fake_clock clock;
        // Monday 15 January 2024, 09:00 UTC: 10:00 in Berlin.
        clock.set_realtime_us(dnd_test::utcMicros(2024, 1, 15, 9, 0));
        krel::message_pump pump;
        // A null account leaves the map empty, and the account service then answers null for "a1".
        if (c.account) {
            std::string children = c.account;
            // Appended to the row's own children, so the account keeps its mode and differs only
            // by the switch.
            if (c.dnd == Dnd::AccountSwitch)
                children += "<immediateDnd>1</immediateDnd>";
            Accounts::documents["a1"] =
                "<account id=\"a1\" type=\"" + std::string(c.accountType) + "\">" + children + "</account>";
        }
        Calls::states = c.calls;
        startSdk();
        Rurezizer::Context& context =
            Rurezizer::Context::create<Rurezizer::Context>(dnd_test::xml(configurationOf(c)));
        setDnd(c.dnd);
        // Lets the work posted by the start and by setDnd finish, so that the screening sees the
        // final settings.
        pump.run_until_idle();

        // Created only now, so entries from starting up and from setDnd are not recorded and the
        // list holds just what screening writes.
        SdkLog log;
        auto event = Rurezizer::EventHistory::Event::create(c.kind);
        ASSERT_TRUE(event);
        event->accountId = krel::string(krel::string_ref("a1"));
        const Call::RejectReason answer = context.screenIncomingCall(std::move(event));
        // Drained again before the expectations, so that anything the screening posted has run.
        pump.run_until_idle();

        EXPECT_EQ(answer.disposition, c.disposition);
        EXPECT_EQ(dnd_test::str(answer.text.view()), c.text);
        EXPECT_EQ(dnd_test::str(answer.type.to_string()), c.type);
        // Compares whole lists: an additional, missing or reordered entry fails the row even when
        // the answer itself is right.
        EXPECT_EQ(log.lines, c.log);
        // Takes the context down while the pump, the clock and the temporary home still exist;
        // they are destroyed at the end of the lambda.
        Rurezizer::Context::destroyCurrent();
    });
}

class IncomingCallPolicy : public ::testing::TestWithParam<Case> {};

TEST_P(IncomingCallPolicy, Answers) {
    run(GetParam());
}

// The rows with several reasons to refuse fix the order of the checks: event kind, do-not-disturb,
// mode, call waiting, limit. ImmediateDnd also has its mode off and a live call, yet answers
// "dnd"; IncomingCallsOff has call waiting off as well, yet answers with disposition 2. A maximum
// that cannot be used falls back to the build's default: "2 calls" gives a consumer build one
// call, "-1" gives a business build no limit.
const Case cases[] = {
    // The limit: one call for a consumer build unless set, none for a business build.
    {.name = "ConsumerFirstCallRings", .log = {skipped}},
    {.name = "ConsumerSecondCallHitsTheLimitOfOne",
     .calls = {State::Established},
     .disposition = 1,
     .text = "limit of concurrent calls has been reached",
     .log = {skipped, limitLine(1, 1)}},
    {.name = "EndedCallsDoNotCount",
     .calls = {State::Terminated, State::Busy, State::IncomingMissed, State::Error,
               State::IncomingAnsweredElsewhere},
     .log = {skipped}},
    {.name = "AnIgnoredCallIsStillAlive",
     .calls = {State::IncomingIgnored, State::Terminated},
     .disposition = 1,
     .text = "limit of concurrent calls has been reached",
     .log = {skipped, limitLine(1, 1)}},
    {.name = "BusinessWithoutMaximumHasNoLimit",
     .business = true,
     .calls = {State::Established, State::Ringing, State::IncomingRinging},
     .log = {passed}},
    {.name = "BusinessBelowItsMaximum", .maxCalls = "2", .business = true, .calls = {State::Established},
     .log = {passed}},
    {.name = "BusinessAtItsMaximum",
     .maxCalls = "2",
     .business = true,
     .calls = {State::Established, State::Trying},
     .disposition = 1,
     .text = "limit of concurrent calls has been reached",
     .log = {passed, limitLine(2, 2)}},
    {.name = "UnparsableMaximumIsNone",
     .maxCalls = "2 calls",
     .calls = {State::Established},
     .disposition = 1,
     .text = "limit of concurrent calls has been reached",
     .log = {skipped, limitLine(1, 1)}},
    // A negative maximum would refuse every call, the first one included.
    {.name = "NegativeMaximumIsNone", .maxCalls = "-1", .business = true, .calls = {State::Established},
     .log = {passed}},
    // Call waiting: exactly "0" switches it off, and it is asked before the limit.
    {.name = "CallWaitingOffWithACall",
     .maxCalls = "5",
     .business = true,
     .account = "<icm>push</icm><callWaiting>0</callWaiting>",
     .calls = {State::Established},
     .disposition = 1,
     .text = "call waiting disabled",
     .log = {passed, "Warning rejecting incoming call as call waiting disabled accountId=a1"}},
    {.name = "CallWaitingOffBeforeTheLimit",
     .account = "<icm>push</icm><callWaiting>0</callWaiting>",
     .calls = {State::Established},
     .disposition = 1,
     .text = "call waiting disabled",
     .log = {skipped, "Warning rejecting incoming call as call waiting disabled accountId=a1"}},
    {.name = "CallWaitingOffWithoutACall", .account = "<icm>push</icm><callWaiting>0</callWaiting>",
     .calls = {State::Terminated}, .log = {skipped}},
    {.name = "CallWaitingFalseIsNotOff",
     .business = true,
     .account = "<icm>push</icm><callWaiting>false</callWaiting>",
     .calls = {State::Established},
     .log = {passed}},
    // The incoming-calls mode.
    {.name = "IncomingCallsOff",
     .account = "<icm>off</icm><callWaiting>0</callWaiting>",
     .calls = {State::Established},
     .disposition = 2,
     .text = "incoming calls are disabled",
     .log = {skipped, "Warning rejecting incoming call because incoming calls are disabled accountId=a1"}},
    {.name = "NoModeReadsOff",
     .account = "<username>alice</username>",
     .disposition = 2,
     .text = "incoming calls are disabled",
     .log = {skipped, "Warning rejecting incoming call because incoming calls are disabled accountId=a1"}},
    {.name = "AutoTakesTheApplicationsMode", .account = "<icm>auto</icm>", .log = {skipped}},
    {.name = "CellularAccountsIgnoreTheMode", .account = "<icm>off</icm>", .accountType = "gsm", .log = {skipped}},
    {.name = "UnknownAccountOnlyTheLimit",
     .account = nullptr,
     .calls = {State::Established},
     .disposition = 1,
     .text = "limit of concurrent calls has been reached",
     .log = {skipped, limitLine(1, 1)}},
    {.name = "UnknownAccountFirstCallRings", .account = nullptr, .log = {skipped}},
    // Do-not-disturb comes first of all.
    {.name = "ImmediateDnd",
     .dnd = Dnd::Immediate,
     .account = "<icm>off</icm>",
     .calls = {State::Established},
     .disposition = 1,
     .text = "Immediate DND applies",
     .type = "dnd",
     .log = {"Warning rejecting incoming call: Immediate DND applies accountId=a1"}},
    {.name = "AccountDndRules",
     .business = true,
     .dnd = Dnd::AccountSwitch,
     .disposition = 1,
     .text = "DND rules apply",
     .type = "dnd",
     .log = {"Warning rejecting incoming call: DND rules apply accountId=a1"}},
    {.name = "GlobalDndRule",
     .business = true,
     .dnd = Dnd::GlobalPlan,
     .disposition = 1,
     .text = "global DND Rule applies",
     .type = "dnd",
     .log = {"Warning rejecting incoming call: global DND Rule applies accountId=a1"}},
    {.name = "PlansAreReadInLocalTime",
     .business = true,
     .dnd = Dnd::MorningPlan,
     .disposition = 1,
     .text = "global DND Rule applies",
     .type = "dnd",
     .log = {"Warning rejecting incoming call: global DND Rule applies accountId=a1"}},
    // File transfers (and any event that is not a call) are never screened.
    {.name = "FileTransferAlwaysAccepted",
     .dnd = Dnd::Immediate,
     .account = "<icm>off</icm>",
     .calls = {State::Established, State::Established},
     .kind = EventType::FileTransfer},
    {.name = "MessageEventAlwaysAccepted", .account = "<icm>off</icm>", .kind = EventType::Message},
};

// The row's name becomes the end of the test's name, so names have to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, IncomingCallPolicy, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A suite of its own, because GoogleTest does not let a plain TEST share the name of a fixture
// class. Not even the line about skipped do-not-disturb checks is expected, so a null event must
// return before the first check.
TEST(IncomingCallPolicyNoEvent, ProceedsWithoutALogEntry) {
    sdk_test::inFreshProcess([] {
        storage_test::TempFolder home;
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME"})
            ::setenv(name, home.text().c_str(), 1);
        krel::time::fake_clock clock;
        krel::message_pump pump;
        startSdk();
        Rurezizer::Context& context = Rurezizer::Context::create<Rurezizer::Context>(dnd_test::xml("<config/>"));
        SdkLog log;
        const Call::RejectReason answer = context.screenIncomingCall({});
        pump.run_until_idle();
        EXPECT_EQ(answer.disposition, 0);
        EXPECT_TRUE(answer.text.empty());
        EXPECT_TRUE(log.lines.empty());
        Rurezizer::Context::destroyCurrent();
    });
}

// The SDK is idle (it may, for example, apply an update) only while no call is alive; an ignored
// call still rings and counts.
TEST(ContextCallQueries, IdleOnlyWhileNoCallIsAlive) {
    struct Row {
        std::vector<State> calls;
        bool idle;
    };
    // Covers the empty list, ended calls only, and a live call before or after an ended one, so
    // neither the number of calls nor the position of the live one may decide the answer.
    const Row rows[] = {
        {{}, true},
        {{State::Terminated, State::Busy, State::IncomingMissed, State::Error}, true},
        {{State::Terminated, State::Established}, false},
        {{State::IncomingIgnored}, false},
        {{State::Trying, State::Terminated}, false},
    };
    // Each row needs its own process, since the SDK can be registered and the context created only
    // once per run of startSdk.
    for (const Row& row : rows) {
        sdk_test::inFreshProcess([&] {
            storage_test::TempFolder home;
            for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME"})
                ::setenv(name, home.text().c_str(), 1);
            krel::time::fake_clock clock;
            krel::message_pump pump;
            Calls::states = row.calls;
            startSdk();
            Rurezizer::Context& context = Rurezizer::Context::create<Rurezizer::Context>(dnd_test::xml("<config/>"));
            // Both queries must give the same answer for every row; the call count is added to the
            // message because the rows have no names.
            EXPECT_EQ(context.isIdle(), row.idle) << row.calls.size() << " calls";
            EXPECT_EQ(context.hasNoActiveCalls(), row.idle) << row.calls.size() << " calls";
            Rurezizer::Context::destroyCurrent();
        });
    }
}

} // namespace
