// The condition engine: every type once and on a belt over one set of fakes, the error policy (one
// log line and false, whatever a node says or raises), the belts following calls, variables,
// preferences and accounts without repeats, "random" on a seeded generator and a fake clock, and the
// platform and version tables.

#include "conditions_test_support.h"
#include "definitions_test_support.h"
#include "fuzz_seed_support.h"

#include "gui.softphone/shared/Conditions/Condition.h"
#include "gui.softphone/shared/Conditions/Impl/ConditionEngineImpl.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/StringPatternMatcher.h"
#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_random_fortuna.h"
#include "krel_scoped_lock.h"
#include "krel_time.h"
#include "preference_keys_test_support.h"
#include "shared/PreferenceKeys/Key.h"

#include <gtest/gtest.h>

namespace {

using namespace conditions_test;
using definitions_test::dict;
using Rurezizer::Conditions::Condition;
using Rurezizer::Conditions::ConditionEngineImpl;
using Rurezizer::Conditions::ConditionsEvaluator;
using Rurezizer::Conditions::Services;
using Rurezizer::Scopes::ResolvedScope;
using Rurezizer::Scopes::Scope;
namespace Types = Rurezizer::Scopes::Types;

// The Info and Error lines of the conditions' own sources: "Error message field=value ...".
class ConditionLog final : public krel::incident::consumer {
public:
    ConditionLog()
        : consumer(krel::make_shared<krel::incident::filter_function>([](const krel::incident::filter_input& in) {
              return in.level >= static_cast<std::int32_t>(krel::incident::level::info)
                         ? krel::incident::filter_result::deliver
                         : krel::incident::filter_result::none;
          })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        if (str(e->origin.view()).find("Condition") == std::string::npos)
            return;
        std::string line = e->level == static_cast<std::int32_t>(krel::incident::level::error) ? "Error " : "Info ";
        line += str(e->message.view());
        for (const auto* field : e->data)
            line += " " + str(field->key.view()) + "=" + str(field->value.view());
        _lines.push_back(line);
    }
    // What was committed since the last take.
    strings take() {
        bool flushed = false;
        flush(krel::make_message([&] { flushed = true; }));
        EXPECT_TRUE(_pump.run_until([&] { return flushed; }, 5000));
        return std::exchange(_lines, {});
    }

private:
    strings _lines;
    krel::message_pump _pump;
};

class Conditions : public ::testing::Test {
protected:
    Conditions() {
        aliceCall = &repository->add("g1", {Rurezizer::EventHistory::DirectionIncoming, "sip:alice@example.com",
                                            "Alice", "acc1", ::Call::State::Established});
        bobCall = &repository->add("g2", {Rurezizer::EventHistory::DirectionOutgoing, "+49 (30) 123", "", "acc2",
                                          ::Call::State::Ringing});
        accounts->set("acc1", "mode", "premium");
        accounts->set("default", "mode", "basic");
        memory->values[FakeMemory::key("global", "count")] = "3";
        memory->values[FakeMemory::key("", "plain")] = "";
        prefs.stored["theme"] = "dark";

        services.callRepository = Services::Lookup<::Call::Repository>([r = repository] {
            return krel::shared_ptr<::Call::Repository>(r);
        });
        services.accountService = Services::Lookup<Rurezizer::Account::AccountService>([a = accounts] {
            return krel::shared_ptr<Rurezizer::Account::AccountService>(a);
        });
        services.preferenceKeys = decltype(services.preferenceKeys)([this]() -> ::PreferenceKeys::KeyRing* {
            return &prefs;
        });
        services.conferenceService = Services::Lookup<Rurezizer::RTC::ConferenceService>([c = conference] {
            return krel::shared_ptr<Rurezizer::RTC::ConferenceService>(c);
        });
        services.runtimeInfo = Services::Lookup<Rurezizer::Runtime::RuntimeInfoService>([r = runtime] {
            return krel::shared_ptr<Rurezizer::Runtime::RuntimeInfoService>(r);
        });
        // The contacts know bob's number as "Bob Builder".
        services.resolveStreamParty = decltype(services.resolveStreamParty)(
            [](const Rurezizer::EventHistory::StreamParty& party, krel::string_ref) {
                Rurezizer::EventHistory::StreamParty resolved = party;
                if (str(party.currentTransportUri.view()).rfind("+49", 0) == 0)
                    resolved.displayName = kstr("Bob Builder");
                return resolved;
            });
        (void)log.take();
    }

    ResolvedScope scope(Scope::Data data) const { return ResolvedScope{Scope{std::move(data), {}}, memory}; }
    ResolvedScope group(const std::string& id) const { return scope(Types::CallScreenScope{kstr(id), {}}); }
    ResolvedScope single(const FakeCall& call) const { return scope(Types::CallScreenScope{kstr("g1"), call.id()}); }
    ResolvedScope keypad() const { return scope(Types::KeypadScope{}); }

    bool once(const std::string& json, const ResolvedScope& where) {
        return engine().evaluateCondition(Condition(dict(json)), where);
    }
    krel::belts::belt<bool> belt(const std::string& json, const ResolvedScope& where) {
        return engine().evaluateConditionOnBelt(Condition(dict(json)), where);
    }
    ConditionEngineImpl& engine() {
        if (!_engine)
            _engine = std::make_unique<ConditionEngineImpl>(services);
        return *_engine;
    }

    ConditionLog log;
    krel::shared_ptr<FakeRepository> repository = krel::make_shared<FakeRepository>();
    krel::shared_ptr<FakeAccounts> accounts = krel::make_shared<FakeAccounts>();
    krel::shared_ptr<FakeConference> conference = krel::make_shared<FakeConference>();
    krel::shared_ptr<FakeRuntime> runtime = krel::make_shared<FakeRuntime>();
    krel::shared_ptr<FakeMemory> memory = krel::make_shared<FakeMemory>();
    prefs_test::MemoryContainer prefs;
    PreferenceKeys::Key<krel::string> theme{prefs, "theme", krel::string(krel::string_ref("dark"))};
    Services services;
    FakeCall* aliceCall = nullptr;
    FakeCall* bobCall = nullptr;

private:
    std::unique_ptr<ConditionEngineImpl> _engine;
};

enum class Where { Group1, Group2, Alice, Keypad, HomeScreen };

struct TypeCase {
    const char* json;
    Where where;
    bool once;
    strings belt; // the values one subscriber sees at once ("done": the belt completed)
};

// Every type, over the same fakes: g1 holds alice's established incoming call on acc1 (whose "mode"
// is "premium"; the default account's is "basic"), g2 bob's ringing outgoing call; the library version
// is 2.5.0; the memory holds global[count] = 3 and plain = "" (set, empty).
const TypeCase typeCases[] = {
    {R"({"@": "and", "operands": [{"@": "alwaysTrue"}, {"@": "platform", "platform": "Linux"}]})", Where::Keypad, true, {"t"}},
    {R"({"@": "and", "operands": [{"@": "alwaysTrue"}, {"@": "alwaysFalse"}]})", Where::Keypad, false, {"f"}},
    {R"({"@": "and", "operands": []})", Where::Keypad, true, {"done"}},
    {R"({"@": "or", "operands": [{"@": "alwaysFalse"}, {"@": "variable", "name": "global[count]", "matchType": "equal", "matchPattern": "3"}]})",
     Where::Keypad, true, {"t"}},
    {R"({"@": "or", "operands": []})", Where::Keypad, false, {"done"}},
    {R"({"@": "not", "operand": {"@": "alwaysTrue"}})", Where::Keypad, false, {"f"}},
    {R"({"@": "implication", "if": {"@": "alwaysFalse"}, "then": {"@": "alwaysFalse"}})", Where::Keypad, true, {"t"}},
    {R"({"@": "implication", "if": {"@": "alwaysTrue"}, "then": {"@": "alwaysFalse"}})", Where::Keypad, false, {"f"}},
    {R"({"@": "prefKey", "key": "theme", "matchType": "equal", "matchPattern": "dark"})", Where::Keypad, true, {"t"}},
    {R"({"@": "prefKey", "key": "theme", "matchType": "startWith", "matchPattern": "light"})", Where::HomeScreen, false, {"f"}},
    {R"({"@": "accountKey", "key": "mode", "matchType": "equal", "matchPattern": "premium"})", Where::Group1, true, {"t"}},
    {R"({"@": "accountKey", "key": "mode", "matchType": "equal", "matchPattern": "premium"})", Where::Keypad, false, {"f"}},
    {R"({"@": "accountKey", "key": "unset", "matchType": "equal", "matchPattern": ""})", Where::Group1, false, {"f"}},
    {R"({"@": "alwaysTrue", "extra": 1})", Where::Keypad, true, {"t"}},
    {R"({"@": "alwaysFalse"})", Where::Alice, false, {"f"}},
    {R"({"@": "callState", "states": ["established", "RINGING"]})", Where::Group1, true, {"t"}},
    {R"({"@": "callState", "states": ["Established"]})", Where::Group2, false, {"f"}},
    {R"({"@": "callState", "states": ["Established"]})", Where::Alice, true, {"t"}},
    {R"({"@": "callState", "states": []})", Where::Group1, false, {"f"}},
    {R"({"@": "callerDisplayName", "matchType": "equal", "matchPattern": "Alice"})", Where::Group1, true, {"t"}},
    {R"({"@": "callerDisplayName", "matchType": "contain", "matchPattern": "Builder"})", Where::Group2, true, {"t"}},
    {R"({"@": "callerTransportUri", "matchType": "equal", "matchPattern": "alice"})", Where::Group1, true, {"t"}},
    {R"({"@": "callerTransportUri", "matchType": "startWith", "matchPattern": "sip:"})", Where::Group1, false, {"f"}},
    {R"({"@": "callerTransportUri", "matchType": "equal", "matchPattern": "+4930123"})", Where::Group2, true, {"t"}},
    {R"({"@": "callDirection", "direction": "incoming"})", Where::Group1, true, {"t"}},
    {R"({"@": "callDirection", "direction": "incoming"})", Where::Group2, false, {"f"}},
    {R"({"@": "groupSize", "size": 1})", Where::Group1, true, {"t"}},
    {R"({"@": "groupSize", "size": 2})", Where::Alice, false, {"f"}},
    {R"({"@": "groupSize", "size": 1, "op": "=="})", Where::Keypad, false, {"f"}},
    {R"({"@": "isConferencingEnabled"})", Where::Group1, false, {"f"}},
    {R"({"@": "platform", "platform": " Desktop , Mac"})", Where::Keypad, true, {"t"}},
    {R"({"@": "platform", "platform": "Windows"})", Where::Keypad, false, {"f"}},
    {R"({"@": "variable", "name": "global[count]", "matchType": "equal", "matchPattern": "3"})", Where::Keypad, true, {"t"}},
    {R"({"@": "variable", "name": "plain", "matchType": "equal", "matchPattern": ""})", Where::Keypad, true, {"t"}},
    {R"({"@": "variable", "name": "unset", "matchType": "equal", "matchPattern": ""})", Where::Keypad, false, {"f"}},
    {R"({"@": "version", "minimum": "2.5", "maximum": "2.5.0"})", Where::Keypad, true, {"t"}},
    {R"({"@": "version", "minimum": "2.5.1"})", Where::Keypad, false, {"f"}},
};

TEST_F(Conditions, EveryTypeOnceAndOnABelt) {
    for (const TypeCase& c : typeCases) {
        SCOPED_TRACE(c.json);
        record_fuzz_seed("condition_fuzz", std::string(c.json));
        ResolvedScope where = c.where == Where::Group1   ? group("g1")
                              : c.where == Where::Group2 ? group("g2")
                              : c.where == Where::Alice  ? single(*aliceCall)
                              : c.where == Where::Keypad ? keypad()
                                                         : scope(Types::HomeScreenScope{});
        EXPECT_EQ(once(c.json, where), c.once);
        Recorder seen(belt(c.json, where));
        EXPECT_EQ(seen.take(), c.belt);
        EXPECT_EQ(log.take(), strings{});
    }
}

struct ErrorCase {
    const char* json;
    Where where;
    std::string line; // the one line of the evaluation once; the belt's says "on belt"
};

const ErrorCase errorCases[] = {
    {R"({})", Where::Keypad, "Error Error parsing condition type error=Key not found: \"@\""},
    {R"({"@": 5})", Where::Keypad, "Error Error parsing condition type error=Expected one of: [string], but was: int\nloading key: \"@\""},
    {R"({"@": "AND", "operands": []})", Where::Keypad, "Info Unknown condition: AND"},
    {R"({"@": "alwaysTrue "})", Where::Keypad, "Info Unknown condition: alwaysTrue "},
    {R"({"@": "and", "operands": [{"@": "alwaysTrue"}, 7]})", Where::Keypad,
     "Error Error evaluating condition conditionType=and error=Expected one of: [dict], but was: int\nloading index #1: int\nloading key: \"operands\""},
    {R"({"@": "not"})", Where::Keypad, "Error Error evaluating condition conditionType=not error=Key not found: \"operand\""},
    {R"({"@": "implication", "if": {"@": "alwaysFalse"}})", Where::Keypad,
     "Error Error evaluating condition conditionType=implication error=Key not found: \"then\""},
    {R"({"@": "callDirection", "direction": "Incoming"})", Where::Group1,
     "Error Error evaluating condition conditionType=callDirection error=Invalid enum value. Expected one of: [incoming, outgoing], but was: \"Incoming\"\nloading key: \"direction\""},
    {R"({"@": "callState", "states": ["Ringing", 3]})", Where::Group1,
     "Error Error evaluating condition conditionType=callState error=Expected one of: [string], but was: int\nloading index #1: int\nloading key: \"states\""},
    {R"({"@": "groupSize", "size": "2"})", Where::Group1,
     "Error Error evaluating condition conditionType=groupSize error=Expected one of: [integer], but was: string\nloading key: \"size\""},
    {R"({"@": "accountKey", "key": "mode", "matchType": "Equal", "matchPattern": ""})", Where::Group1,
     "Error Error evaluating condition conditionType=accountKey error=Invalid enum value. Expected one of: [startWith, endWith, contain, equal], but was: \"Equal\"\nloading key: \"matchType\""},
    {R"({"@": "variable", "matchType": "equal", "matchPattern": ""})", Where::Keypad,
     "Error Error evaluating condition conditionType=variable error=Key not found: \"name\""},
    {R"({"@": "platform", "platform": "Linux,"})", Where::Keypad,
     "Error Error evaluating condition conditionType=platform error=Failed to parse string\nloading key: \"platform\""},
    {R"({"@": "version", "minimum": "1.2.3.4"})", Where::Keypad,
     "Error Error evaluating condition conditionType=version error=Failed to parse string\nloading key: \"minimum\""},
    // Run-time failures, which would otherwise leave the engine and end its caller.
    {R"({"@": "callState", "states": ["Established"]})", Where::Keypad,
     "Error Error evaluating condition conditionType=callState error=CallScreen scope is required"},
    {R"({"@": "callerDisplayName"})", Where::HomeScreen,
     "Error Error evaluating condition conditionType=callerDisplayName error=CallScreen scope is required"},
    {R"({"@": "prefKey", "key": "nokey", "matchType": "equal", "matchPattern": ""})", Where::Keypad,
     "Error Error evaluating condition conditionType=prefKey error=Key nokey not found"},
};

TEST_F(Conditions, AMalformedOrThrowingNodeIsFalseWithOneLogLine) {
    for (const ErrorCase& c : errorCases) {
        SCOPED_TRACE(c.json);
        record_fuzz_seed("condition_fuzz", std::string(c.json));
        const ResolvedScope where = c.where == Where::Group1 ? group("g1")
                                    : c.where == Where::Keypad ? keypad()
                                                               : scope(Types::HomeScreenScope{});
        EXPECT_FALSE(once(c.json, where));
        // The exception's text ends with its origin's location, which the table leaves out.
        EXPECT_EQ(log.take(), strings{c.line});
        Recorder seen(belt(c.json, where));
        EXPECT_EQ(seen.take(), (strings{"f", "done"}));
        std::string onBelt = c.line;
        if (const std::size_t at = onBelt.find("Error evaluating condition"); at != std::string::npos)
            onBelt.insert(at + std::string("Error evaluating condition").size(), " on belt");
        EXPECT_EQ(log.take(), strings{onBelt});
    }
}

TEST_F(Conditions, AFailingOperandIsFalseInsideItsCompositeOnly) {
    const std::string unknown = R"({"@": "or", "operands": [{"@": "alwaysTrue"}, {"@": "nosuch"}]})";
    // Once, the first operand decides and the second is never read; the belt builds every operand.
    EXPECT_TRUE(once(unknown, keypad()));
    EXPECT_EQ(log.take(), strings{});
    Recorder unknownBelt(belt(unknown, keypad()));
    EXPECT_EQ(unknownBelt.take(), strings{"t"});
    EXPECT_EQ(log.take(), strings{"Info Unknown condition: nosuch"});

    struct {
        const char* json;
        bool once;
        strings belt; // a failed operand is a `just` of false: one value, then its completion
    } cases[] = {
        {R"({"@": "not", "operand": {"@": "nosuch"}})", true, {"t", "done"}},
        {R"({"@": "or", "operands": [{"@": "callState", "states": ["Established"]}, {"@": "alwaysTrue"}]})", true, {"t"}},
        {R"({"@": "and", "operands": [{"@": "callState", "states": ["Established"]}, {"@": "alwaysTrue"}]})", false, {"f"}},
        {R"({"@": "not", "operand": {"@": "groupSize", "size": "x"}})", true, {"t"}}, // unread outside a call screen
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        record_fuzz_seed("condition_fuzz", std::string(c.json));
        EXPECT_EQ(once(c.json, keypad()), c.once);
        Recorder seen(belt(c.json, keypad()));
        EXPECT_EQ(seen.take(), c.belt);
        (void)log.take();
    }
}

// Deeper than the JSON reader reads, a tree built in code is refused at the first node below the
// limit; the recursion never goes further.
TEST_F(Conditions, TreesNestOnlyAsDeepAsTheReaderReads) {
    auto nested = [](std::int32_t depth) {
        krel::json2::dictionary node = dict(R"({"@": "alwaysTrue"})");
        for (std::int32_t i = 1; i < depth; ++i) {
            krel::json2::dictionary outer = dict(R"({"@": "not"})");
            outer.set(krel::stable_array<char>(krel::string_ref("operand")), krel::json2::object(std::move(node)));
            node = std::move(outer);
        }
        return Condition(std::move(node));
    };
    const std::int32_t limit = ConditionsEvaluator::maxDepth;
    // limit nodes: limit - 1 negations of true.
    EXPECT_EQ(engine().evaluateCondition(nested(limit), keypad()), (limit - 1) % 2 == 0);
    EXPECT_EQ(log.take(), strings{});
    {
        Recorder seen(engine().evaluateConditionOnBelt(nested(limit), keypad()));
        EXPECT_EQ(seen.take(), strings{(limit - 1) % 2 == 0 ? "t" : "f"});
    }
    // One node more: the deepest is false, and the negations above it decide.
    EXPECT_EQ(engine().evaluateCondition(nested(limit + 1), keypad()), limit % 2 == 1);
    EXPECT_EQ(log.take(),
              strings{"Error Error evaluating condition conditionType=alwaysTrue error=Condition nested too deeply"});
    // Far deeper: the same refusal at the same depth, and the negations above it.
    EXPECT_EQ(engine().evaluateCondition(nested(5000), keypad()), false);
    EXPECT_EQ(log.take().size(), 1u);
}

TEST_F(Conditions, CallStateFollowsTheGroupsCallsAndTheirStates) {
    Recorder grouped(belt(R"({"@": "callState", "states": ["Established"]})", group("g3")));
    EXPECT_EQ(grouped.take(), strings{}); // an empty group says nothing
    FakeCall& first = repository->add("g3", {Rurezizer::EventHistory::DirectionIncoming, "sip:carol@example.com",
                                            "Carol", "acc1", ::Call::State::IncomingRinging});
    EXPECT_EQ(grouped.take(), strings{"f"});
    first.set(::Call::State::Established);
    EXPECT_EQ(grouped.take(), strings{"t"});
    FakeCall& second = repository->add("g3", {Rurezizer::EventHistory::DirectionOutgoing, "sip:dave@example.com",
                                             "Dave", "acc1", ::Call::State::Trying});
    EXPECT_EQ(grouped.take(), strings{}); // still true: no repeat
    first.set(::Call::State::Terminated);
    EXPECT_EQ(grouped.take(), strings{"f"});
    second.set(::Call::State::Established);
    EXPECT_EQ(grouped.take(), strings{"t"});
    repository->remove("g3", second);
    repository->remove("g3", first);
    EXPECT_EQ(grouped.take(), strings{}); // the empty list's belt has nothing to say
    EXPECT_FALSE(once(R"({"@": "callState", "states": ["Established"]})", group("g3")));

    Recorder one(belt(R"({"@": "callState", "states": ["Established"]})", single(*aliceCall)));
    EXPECT_EQ(one.take(), strings{"t"});
    aliceCall->set(::Call::State::Terminated);
    EXPECT_EQ(one.take(), (strings{"f", "done"}));
    EXPECT_EQ(log.take(), strings{});
}

TEST_F(Conditions, SnapshotsKeepTheirFirstAnswer) {
    Recorder direction(belt(R"({"@": "callDirection", "direction": "outgoing"})", group("g1")));
    Recorder caller(belt(R"({"@": "callerDisplayName", "matchType": "equal", "matchPattern": "Eve"})", group("g1")));
    repository->add("g1", {Rurezizer::EventHistory::DirectionOutgoing, "sip:eve@example.com", "Eve", "acc1",
                           ::Call::State::Trying});
    EXPECT_EQ(direction.take(), strings{"f"});
    EXPECT_EQ(caller.take(), strings{"f"});
    EXPECT_TRUE(once(R"({"@": "callDirection", "direction": "outgoing"})", group("g1")));
    EXPECT_TRUE(once(R"({"@": "callerDisplayName", "matchType": "equal", "matchPattern": "Eve"})", group("g1")));
}

TEST_F(Conditions, BeltsFollowTheirValuesWithoutRepeats) {
    Recorder variable(belt(R"({"@": "variable", "name": "global[count]", "matchType": "equal", "matchPattern": "4"})",
                           keypad()));
    Recorder pref(belt(R"({"@": "prefKey", "key": "theme", "matchType": "equal", "matchPattern": "light"})", keypad()));
    Recorder account(belt(R"({"@": "accountKey", "key": "mode", "matchType": "contain", "matchPattern": "prem"})",
                          group("g1")));
    Recorder conferencing(belt(R"({"@": "isConferencingEnabled"})", keypad()));
    Recorder size(belt(R"({"@": "groupSize", "size": 2})", group("g1")));
    Recorder sizeOfCall(belt(R"({"@": "groupSize", "size": 2, "op": "<"})", single(*aliceCall)));
    const auto start = [&] {
        return strings{variable.take()[0], pref.take()[0], account.take()[0], conferencing.take()[0], size.take()[0],
                       sizeOfCall.take()[0]};
    };
    EXPECT_EQ(start(), (strings{"f", "f", "t", "f", "f", "t"}));

    memory->set("global", "count", "4");
    memory->set("global", "count", "4");
    memory->set("global", "count", "5");
    EXPECT_EQ(variable.take(), (strings{"t", "f"}));
    theme.setStringValue("light");
    EXPECT_EQ(pref.take(), strings{"t"});
    accounts->set("acc1", "mode", "premium plus");
    accounts->set("acc1", "mode", "basic");
    EXPECT_EQ(account.take(), strings{"f"});
    conference->enabled.next(true);
    EXPECT_EQ(conferencing.take(), strings{"t"});
    repository->add("g1", {Rurezizer::EventHistory::DirectionOutgoing, "sip:eve@example.com", "Eve", "acc1",
                           ::Call::State::Trying});
    EXPECT_EQ(size.take(), strings{"t"});
    EXPECT_EQ(sizeOfCall.take(), strings{"f"});
    EXPECT_EQ(log.take(), strings{});
}

// A call that is in no group: its group is 0 calls when asked once, and empty on a belt.
TEST_F(Conditions, ACallInNoGroupHasNoGroupSizeOnABelt) {
    FakeCall& loner = repository->add("gone", {Rurezizer::EventHistory::DirectionIncoming, "sip:zoe@example.com",
                                               "Zoe", "acc1", ::Call::State::Established});
    repository->groups.erase("gone");
    const std::string json = R"({"@": "groupSize", "size": 0, "op": "=="})";
    EXPECT_TRUE(once(json, single(loner)));
    Recorder seen(belt(json, single(loner)));
    EXPECT_EQ(seen.take(), strings{"f"}); // and it waits for the call to join a group
    EXPECT_EQ(log.take(), strings{});
}

TEST_F(Conditions, MissingServices) {
    const krel::shared_ptr<Rurezizer::Account::AccountService> noAccounts;
    services.accountService = Services::Lookup<Rurezizer::Account::AccountService>([noAccounts] { return noAccounts; });
    services.callRepository = Services::Lookup<::Call::Repository>([] { return krel::shared_ptr<::Call::Repository>(); });
    services.runtimeInfo = Services::Lookup<Rurezizer::Runtime::RuntimeInfoService>(
        [] { return krel::shared_ptr<Rurezizer::Runtime::RuntimeInfoService>(); });
    services.preferenceKeys = decltype(services.preferenceKeys)([]() -> ::PreferenceKeys::KeyRing* { return nullptr; });
    struct {
        const char* type;
        const char* json;
        const char* error; // none: false without a line
    } cases[] = {
        {"accountKey", R"({"@": "accountKey", "key": "mode", "matchType": "equal", "matchPattern": "x"})",
         "AccountService not available"},
        {"prefKey", R"({"@": "prefKey", "key": "theme", "matchType": "equal", "matchPattern": "x"})",
         "SettingsService not available"},
        {"version", R"({"@": "version"})", "RuntimeInfoService not available"},
        {"groupSize", R"({"@": "groupSize", "size": 0})", "CallRepository not available"},
        {"callState", R"({"@": "callState", "states": ["Unknown"]})", nullptr},
        {"callerTransportUri", R"({"@": "callerTransportUri", "matchType": "contain", "matchPattern": ""})", nullptr},
        {"callDirection", R"({"@": "callDirection", "direction": "incoming"})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_FALSE(once(c.json, group("g1")));
        EXPECT_EQ(log.take(), c.error ? strings{std::string("Error Error evaluating condition conditionType=") +
                                                c.type + " error=" + c.error}
                                      : strings{});
    }
}

TEST(ConditionPatterns, MatchTypesOverTexts) {
    using Rurezizer::Conditions::Evaluator::StringPatternMatcher;
    using Type = StringPatternMatcher::MatchType;
    struct {
        Type type;
        const char* pattern;
        const char* text;
        bool matches;
    } cases[] = {
        {Type::startWith(), "", "", true},       {Type::startWith(), "", "x", true},
        {Type::startWith(), "abc", "ab", false}, {Type::startWith(), "ab", "abc", true},
        {Type::endWith(), "", "", true},         {Type::endWith(), "bc", "abc", true},
        {Type::endWith(), "ab", "abc", false},   {Type::contain(), "", "a", true},
        {Type::contain(), "", "", false},        {Type::contain(), "b", "abc", true},
        {Type::contain(), "abcd", "abc", false}, {Type::contain(), "cab", "abcabc", true},
        {Type::equal(), "", "", true},           {Type::equal(), "", "a", false},
        {Type::equal(), "ABC", "abc", false},    {Type::equal(), "abc", "abc", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " in " + c.text);
        const StringPatternMatcher matcher(c.type, krel::string(krel::string_ref(c.pattern)));
        EXPECT_EQ(matcher.matches(krel::string_ref(c.text)), c.matches);
    }
}

TEST_F(Conditions, PlatformListsAnswerForGnuLinux) {
    struct {
        const char* platform;
        bool holds;
    } cases[] = {
        {"Linux", true},          {"Desktop", true},      {"Shared", true},   {" Linux ", true},
        {"Mobile,Linux", true},   {"Windows", false},     {"Mac", false},     {"Mobile", false},
        {"Android, iOS, Bsd", false}, {"linux", false},   {"Linux;Mac", false}, {"Linux,", false},
        {"", false},              {",", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform);
        const std::string json = std::string(R"({"@": "platform", "platform": ")") + c.platform + "\"}";
        record_fuzz_seed("condition_fuzz", json);
        EXPECT_EQ(once(json, keypad()), c.holds);
        (void)log.take();
    }
}

TEST_F(Conditions, VersionBoundsAreInclusive) {
    struct {
        const char* library;
        const char* bounds;
        bool holds;
        bool logged;
    } cases[] = {
        {"2.5.0", "", true, false},
        {"2.5.0", R"(, "minimum": "2.5")", true, false},
        {"2.5.0", R"(, "maximum": "2.5.0")", true, false},
        {"2.5.0", R"(, "minimum": "2.4.65535", "maximum": "3")", true, false},
        {"2.5.0", R"(, "minimum": "3", "maximum": "2")", false, false},
        {"2.5.0", R"(, "minimum": " 2 . 5 ")", true, false},
        {"2.5.0", R"(, "maximum": "2.4.9")", false, false},
        {"2.5.0", R"(, "minimum": "1.2.3.4")", false, true},
        {"2.5.0", R"(, "minimum": "65536")", false, true},
        {"2.5.0", R"(, "minimum": "1..2")", false, true},
        {"2.5.0", R"(, "minimum": 2)", false, true},
        {"10", R"(, "minimum": "9.99")", true, false},
        {"1.0.0-beta", "", false, true},
        {"", "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.library) + c.bounds);
        runtime->libraryVersion = c.library;
        const std::string json = std::string(R"({"@": "version")") + c.bounds + "}";
        record_fuzz_seed("condition_fuzz", json);
        EXPECT_EQ(once(json, keypad()), c.holds);
        EXPECT_EQ(log.take().size(), c.logged ? 1u : 0u);
    }
    runtime->libraryVersion = "";
    EXPECT_FALSE(once(R"({"@": "version"})", keypad()));
    EXPECT_EQ(log.take(), strings{"Error Failed to parse our version string versionString="});
}

// The shared generator seeded for the test (and put back as it was), the main loop on a fake clock.
class RandomConditions : public Conditions {
protected:
    RandomConditions() {
        krel::random::uniform::shared_generator_state& shared = krel::random::uniform::shared_generator();
        const krel::scoped_lock held(shared.lock);
        _saved = shared.value;
        shared.value = krel::random::uniform::generator(seed);
    }
    ~RandomConditions() override {
        krel::random::uniform::shared_generator_state& shared = krel::random::uniform::shared_generator();
        const krel::scoped_lock held(shared.lock);
        shared.value = _saved;
    }
    // The draws the seeded generator gives, as "t" and "f".
    static strings draws(std::int32_t count) {
        krel::random::uniform::generator twin(seed);
        strings out;
        for (std::int32_t i = 0; i < count; ++i)
            out.push_back(twin(1) == 1 ? "t" : "f");
        return out;
    }
    static strings distinct(const strings& values) {
        strings out;
        for (const std::string& v : values)
            if (out.empty() || out.back() != v)
                out.push_back(v);
        return out;
    }
    static constexpr std::uint32_t seed = 20261231;

private:
    krel::random::uniform::generator _saved;
};

TEST_F(RandomConditions, OnceDrawsAtEveryCall) {
    strings seen;
    for (int i = 0; i < 40; ++i)
        seen.push_back(once(R"({"@": "random", "intervalMilliseconds": "ignored"})", keypad()) ? "t" : "f");
    EXPECT_EQ(seen, draws(40));
}

TEST_F(RandomConditions, ABeltDrawsAtSubscriptionAndEveryPeriod) {
    krel::time::fake_clock clock;
    krel::message_pump pump;
    Recorder seen(belt(R"({"@": "random", "intervalMilliseconds": 250})", keypad()));
    strings all = seen.take();
    for (int tick = 0; tick < 30; ++tick) {
        clock.advance_ms(249);
        pump.run_until_idle();
        EXPECT_EQ(seen.take(), strings{}); // nothing before the period is over
        clock.advance_ms(1);
        pump.run_until_idle();
        for (const std::string& v : seen.take())
            all.push_back(v);
    }
    EXPECT_EQ(all, distinct(draws(31)));
    seen.release();
    EXPECT_EQ(krel::message_loop::timer_count(), 0u);

    Recorder single(belt(R"({"@": "random", "intervalMilliseconds": 0})", keypad()));
    EXPECT_EQ(single.take(), (strings{draws(32).back(), "done"}));
    EXPECT_EQ(krel::message_loop::timer_count(), 0u);

    // Without the key the period is a second.
    Recorder byDefault(belt(R"({"@": "random"})", keypad()));
    (void)byDefault.take();
    EXPECT_EQ(krel::message_loop::timer_count(), 1u);
    clock.advance_ms(999);
    pump.run_until_idle();
    EXPECT_EQ(byDefault.take(), strings{});
    byDefault.release();
    EXPECT_EQ(krel::message_loop::timer_count(), 0u);
}

} // namespace
