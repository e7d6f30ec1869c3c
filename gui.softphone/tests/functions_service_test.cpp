// The functions service on the main loop with fakes around it: one report per invocation, never
// inside the call; released handles; the export and condition checks; sequences, parallel groups and
// delays over functions that succeed, fail and hang; the call-control functions; links; secrets.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "functions_test_support.h"
#include "krel_time.h"

namespace {

using namespace functions_test;
using Rurezizer::Functions::FunctionsService;
using Defs::FunctionRequest;
using Defs::InvocationContext;

// Each test publishes a JSON document of functions, invokes one of them by id in a scope, runs the
// main loop until it is idle and then compares the reported outcomes, the scope's variables, what
// the fakes recorded and the log. The fixture's run() does this for functions that finish without
// waiting; tests about time or release keep the handle themselves and move a fake clock. Most
// functions only set a variable to "1", so the variables present afterwards show which steps ran.
// The fakes live in one Services object per test, and lists they record are cleared between cases
// where a check needs only the latest ones.
constexpr std::int64_t hourMs = 3600LL * 1000;
// The 64-bit type is needed: thirty days are 2,592,000,000 ms, more than the 2,147,483,647 a
// signed 32-bit number can hold.
constexpr std::int64_t dayMs = 24 * hourMs;

// Builds one function record that sets the named variable to "1". The extra text is pasted in
// behind the definition, so it has to bring its own leading comma, as in ,"exported":true. Nothing
// is escaped, so ids and names must not contain quotes or backslashes.
std::string setVariable(const std::string& id, const std::string& name, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","definition":{"@":"setVariable","name":")" + name + R"(","value":"1"})" + extra +
           "}";
}

// Functions that succeed (ok_*), fail (fail), hang for an hour (hang) and composites over them.
const std::string document = std::string(R"({"version":1,"functions":[)") + setVariable("ok_a", "a") + "," +
                             setVariable("ok_b", "b") + "," + setVariable("exp", "e", R"(,"exported":true)") + "," +
                             setVariable("fail", "f", R"(,"condition":{"@":"alwaysFalse"})") + "," +
                             setVariable("ok_h", "h") + "," + R"(
  {"id":"hang","definition":{"@":"delayed","hours":1,"function":"ok_h"}},
  {"id":"seq_all","definition":{"@":"sequence","functions":["ok_a","fail","ok_b"]}},
  {"id":"seq_short","definition":{"@":"functionSequence","sequence":["ok_a","ok_b"]}},
  {"id":"first_fail","definition":{"@":"sequenceFirst","functions":["fail","fail"]}},
  {"id":"first_ok","definition":{"@":"sequenceFirst","functions":["ok_a","ok_b"]}},
  {"id":"until","definition":{"@":"sequenceUntil","functions":["ok_a","fail","ok_b"]}},
  {"id":"par_all_fail","definition":{"@":"parallel","await":"all","functions":["ok_a","fail","hang"]}},
  {"id":"par_any","definition":{"@":"parallel","await":"any","functions":["fail","ok_a","hang"]}},
  {"id":"par_all_ok","definition":{"@":"parallel","await":"all","functions":["ok_a","ok_b"]}},
  {"id":"seq_empty","definition":{"@":"sequence","functions":[]}},
  {"id":"first_empty","definition":{"@":"sequenceFirst","functions":[]}},
  {"id":"until_empty","definition":{"@":"sequenceUntil","functions":[]}},
  {"id":"par_all_empty","definition":{"@":"parallel","await":"all","functions":[]}},
  {"id":"par_any_empty","definition":{"@":"parallel","await":"any","functions":[]}},
  {"id":"exp_seq","exported":true,"definition":{"@":"sequence","functions":["ok_a"]}},
  {"id":"negative","definition":{"@":"delayed","seconds":-1,"function":"ok_a"}},
  {"id":"thirty_days","definition":{"@":"delayed","hours":720,"function":"ok_a"}},
  {"id":"two_and_a_half","definition":{"@":"delayed","seconds":2,"milliseconds":500,"function":"ok_a"}},
  {"id":"answer","definition":{"@":"answer","intent":"noOutgoingVideo"}},
  {"id":"reject","definition":{"@":"reject"}},
  {"id":"hangup","definition":{"@":"hangup"}},
  {"id":"hold","definition":{"@":"toggleHold"}},
  {"id":"mute","definition":{"@":"toggleMute"}},
  {"id":"blind","definition":{"@":"blindTransfer","uri":"sip:alice:%password%@example.com"}},
  {"id":"attended_bad","definition":{"@":"attendedTransfer","targetCallId":"not-a-uuid"}},
  {"id":"attended","definition":{"@":"attendedTransfer","targetCallId":"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"}},
  {"id":"jaxter","definition":{"@":"sendJaxterMessage","recipient":"bob","message":"pin %password%"}},
  {"id":"template","definition":{"@":"setTemplateVariable","name":"out","actl":"{{ extras.k }}",
    "extras":{"k":"%password%","n":[1,{"%password%":true}]}}},
  {"id":"template_seq","definition":{"@":"sequence","functions":["template"]}},
  {"id":"pref","definition":{"@":"setPrefKey","name":"ringtone","value":"bell"}},
  {"id":"in_group","definition":{"@":"withCallScope","groupId":"g1","function":"ok_a"}},
  {"id":"in_gone_group","definition":{"@":"withCallScope","groupId":"nowhere","function":"ok_a"}},
  {"id":"in_gone_call","definition":{"@":"withCallScope","callId":"no-such-call","function":"ok_a"}},
  {"id":"dial","definition":{"@":"dialAction","uri":"sip:%password%@example.com","accountId":"acc1"}},
  {"id":"dial_video","definition":{"@":"dialAction","uri":"200","accountId":"acc1","dialAction":"videoCall"}},
  {"id":"dial_unknown","definition":{"@":"dialAction","uri":"200","accountId":"acc1","dialAction":"teleport"}},
  {"id":"dial_no_account","definition":{"@":"dialAction","uri":"200"}},
  {"id":"dtmf","definition":{"@":"dtmf","dtmfSequence":"12#"}},
  {"id":"link","definition":{"@":"link","url":"%url%"}},
  {"id":"extract_secret","definition":{"@":"extractJsonValues","value":"{bad %password%","mappings":[]}},
  {"id":"extract","definition":{"@":"extractJsonValues","value":"{\"n\":[1,2],\"o\":{\"k\":\"v\"},\"s\":\"t\"}",
    "mappings":[{"name":"n","path":"$.n[*]"},{"name":"o","path":"$.o"},{"name":"s","path":"$.s"},{"name":"x","path":"$.none"}]}}
]})";

constexpr const char* callUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// GoogleTest builds a new fixture for each test, so variables, recorded calls and published
// documents do not carry over from one test to the next.
class FunctionsServiceTest : public ::testing::Test {
protected:
    FunctionsServiceTest() { services.store->publish(document); }

    // Invokes and returns the outcomes after the loop has run dry, checking none came earlier.
    std::vector<bool> run(const std::string& id, const Rurezizer::Scopes::ResolvedScope& scope,
                          InvocationContext context = InvocationContext::Internal()) {
        Outcomes outcomes;
        // The handle looks unused but has to live until the loop has run: releasing it cancels the
        // invocation, and the outcomes would stay empty.
        krel::handle2 handle =
            services.functions->invokeFunction(scope, FunctionRequest{krel::stable_array<char>(id.c_str())}, context,
                                               outcomes.completion());
        EXPECT_TRUE(outcomes.values.empty()) << id << ": reported inside the call";
        services.pump.run_until_idle();
        // One element per report, so a comparison with a single-element vector checks both the
        // result and that it was reported exactly once. The clock is not moved here, so a function
        // that is still waiting gives an empty vector.
        return outcomes.values;
    }

    Rurezizer::Scopes::ResolvedScope callScreen() {
        // The group must be known before the scope is resolved. A call screen of an unknown group
        // does not resolve, and the result is dereferenced below.
        services.calls->groups.insert("g1");
        krel::uuid id;
        EXPECT_TRUE(krel::uuid::parse(callUuid, id));
        Rurezizer::Scopes::Types::CallScreenScope screen{krel::string("g1"), Rurezizer::EventHistory::CallObjectId{id}};
        return *services.scopes->resolveScope(Rurezizer::Scopes::Scope{Rurezizer::Scopes::Scope::Data(screen), {}});
    }

    // A missing variable reads as "(none)", which keeps it apart from a variable that is set to an
    // empty string.
    static std::string variable(const Rurezizer::Scopes::ResolvedScope& scope, const char* name) {
        const krel::optional<Rurezizer::Scopes::Text> value = scope.get(name);
        return value ? str(value->view()) : std::string("(none)");
    }

    Services services;
};

TEST_F(FunctionsServiceTest, EachInvocationReportsOnceFromTheLoop) {
    struct Case {
        const char* id;
        InvocationContext context;
        bool result;
        const char* logged; // the line that explains a false, empty for true
    };
    // exp_seq is exported while its member ok_a is not, and the external request still succeeds:
    // the export check applies to the function that was asked for, not to those it runs in turn.
    const Case cases[] = {
        {"ok_a", InvocationContext::Internal(), true, ""},
        {"ok_a", InvocationContext::External(), false, "Function is not exported for external invocation."},
        {"exp", InvocationContext::External(), true, ""},
        {"exp_seq", InvocationContext::External(), true, ""},
        {"missing", InvocationContext::Internal(), false, "Function not found: missing"},
        {"fail", InvocationContext::Internal(), false, "Condition not met"},
        // A refused request is refused before its condition is looked at.
        {"fail", InvocationContext::External(), false, "Function is not exported for external invocation."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + str(c.context.to_string()));
        // Created anew for each case, so the count below sees only the lines of this invocation.
        LogEntries log;
        const Rurezizer::Scopes::ResolvedScope scope = services.keypad();
        EXPECT_EQ(run(c.id, scope, c.context), std::vector<bool>{c.result});
        std::vector<std::string> refusals;
        for (const auto& e : log.take())
            if (e.message == c.logged)
                refusals.push_back(e.message);
        // A refusal has to be explained by exactly one line. Successful cases have an empty text
        // to look for and expect no match.
        EXPECT_EQ(refusals.size(), std::string(c.logged).empty() ? 0u : 1u);
    }
    // The variable lands in the scope the caller passed in, which is how the other tests tell what
    // ran.
    const Rurezizer::Scopes::ResolvedScope scope = services.keypad();
    EXPECT_EQ(run("ok_a", scope), std::vector<bool>{true});
    EXPECT_EQ(variable(scope, "a"), "1");
}

TEST_F(FunctionsServiceTest, EveryRequestWithAResolvedScopeIsPublishedOnTheBus) {
    std::vector<std::string> published;
    // The subscription is kept in a variable for the whole test. It is declared after the list its
    // callback writes to, so it is destroyed first and the callback cannot outlive the list.
    auto subscription = services.bus->onAny(Events::SdkBus::Callback([&](const Events::SdkEvent& event) {
        // The callback receives any event on the bus, so the other kinds are passed over here.
        if (const auto* invoked = event.get_if<Events::Event::FunctionInvoked>())
            published.push_back(str(invoked->name.view()));
    }));
    // One request succeeds, one names no function and one is refused as not exported. All three
    // names are expected on the bus, so publishing does not depend on the outcome.
    EXPECT_EQ(run("ok_a", services.keypad()), std::vector<bool>{true});
    EXPECT_EQ(run("missing", services.keypad()), std::vector<bool>{false});
    EXPECT_EQ(run("ok_a", services.keypad(), InvocationContext::External()), std::vector<bool>{false});
    // A scope that does not resolve (a call screen of no group) publishes nothing and reports nothing.
    Outcomes outcomes;
    krel::handle2 none = services.functions->invokeFunction(
        Rurezizer::Scopes::Scope{Rurezizer::Scopes::Scope::Data(Rurezizer::Scopes::Types::CallScreenScope{krel::string("gone"), {}}), {}},
        FunctionRequest{"ok_a"}, InvocationContext::Internal(), outcomes.completion());
    // An empty handle is the only sign the caller gets here, since the completion is not called
    // even after the loop has run.
    EXPECT_FALSE(none);
    services.pump.run_until_idle();
    EXPECT_TRUE(outcomes.values.empty());
    EXPECT_EQ(published, (std::vector<std::string>{"ok_a", "missing", "ok_a"}));
}

// The ids cover different paths: a plain success, a failed lookup, a sequence, a delay and a
// parallel group with a delayed branch.
TEST_F(FunctionsServiceTest, AReleasedHandleNeverCallsBackAndStopsWhatItStarted) {
    // Created before the first invocation, so that the delays are measured on this clock and hours
    // pass without waiting.
    krel::time::fake_clock clock;
    for (const char* id : {"ok_a", "missing", "seq_all", "hang", "par_any"}) {
        SCOPED_TRACE(id);
        const Rurezizer::Scopes::ResolvedScope scope = services.keypad();
        Outcomes outcomes;
        krel::handle2 handle = services.functions->invokeFunction(
            scope, FunctionRequest{krel::stable_array<char>(id)}, InvocationContext::Internal(), outcomes.completion());
        // Released before the loop has had a turn, so even the functions that could finish at once
        // must leave no trace.
        handle.reset();
        services.pump.run_until_idle();
        // hang is due after one hour, so two hours would certainly fire a delay that had survived
        // the release.
        clock.advance_ms(2 * hourMs);
        services.pump.run_until_idle();
        EXPECT_TRUE(outcomes.values.empty());
        // ok_a would have set a, and ok_h at the end of hang would have set h.
        EXPECT_EQ(variable(scope, "a"), "(none)");
        EXPECT_EQ(variable(scope, "h"), "(none)");
    }
}

// A sequence carries on past a failed member and reports true. sequenceFirst stops at the first
// success and reports false if there is none. sequenceUntil stops at the first failure and still
// reports true. A parallel group that awaits all fails on one failure, and one that awaits any
// succeeds on one success.
TEST_F(FunctionsServiceTest, CompositesCombineTheirMembersOutcomes) {
    krel::time::fake_clock clock;
    struct Case {
        const char* id;
        bool result;
        const char* set;    // variables the caller's scope holds afterwards
        const char* notSet; // and those it does not
    };
    // For seq_all, ok_a sets a, fail sets nothing and ok_b still sets b, so "ab" is expected;
    // until stops at fail, so b stays unset. par_all_ok succeeds with neither a nor b in the
    // caller's scope: what members of a parallel group set does not show there. Empty lists follow
    // the same rules: with no member to succeed, sequenceFirst and await any report false, and the
    // others report true.
    const Case cases[] = {
        {"seq_all", true, "ab", "f"},      {"seq_short", true, "ab", ""},     {"first_fail", false, "", "f"},
        {"first_ok", true, "a", "b"},      {"until", true, "a", "b"},         {"par_all_fail", false, "", "ah"},
        {"par_any", true, "", "ah"},       {"par_all_ok", true, "", "ab"},    {"seq_empty", true, "", ""},
        {"first_empty", false, "", ""},    {"until_empty", true, "", ""},     {"par_all_empty", true, "", ""},
        {"par_any_empty", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const Rurezizer::Scopes::ResolvedScope scope = services.keypad();
        // par_all_fail and par_any both contain hang, yet they report here before the clock has
        // moved, so the group does not wait for a branch that can no longer change its result.
        EXPECT_EQ(run(c.id, scope), std::vector<bool>{c.result});
        // A hung branch was cancelled with its group: its delay passes without it.
        clock.advance_ms(2 * hourMs);
        services.pump.run_until_idle();
        // Each letter of the string is the name of one variable, so "ab" checks a and then b.
        for (const char* v = c.set; *v; ++v)
            EXPECT_EQ(variable(scope, std::string(1, *v).c_str()), "1") << *v;
        for (const char* v = c.notSet; *v; ++v)
            EXPECT_EQ(variable(scope, std::string(1, *v).c_str()), "(none)") << *v;
    }
}

TEST_F(FunctionsServiceTest, EachStepAddsItsKindAndTagToTheLogContext) {
    LogEntries log;
    // Two rounds of a sequence with two members give the four lines counted below: 0 and 1 from
    // the first round, 2 and 3 from the second.
    for (int round = 0; round < 2; ++round)
        EXPECT_EQ(run("seq_short", services.keypad()), std::vector<bool>{true});
    std::vector<std::string> contexts;
    // Not const, because looking up a field with the index operator needs a mutable entry.
    for (auto& e : log.take())
        if (e.message == "Function triggered" && e.fields["name"] == "SetVariable")
            contexts.push_back(e.correlation);
    ASSERT_EQ(contexts.size(), 4u);
    // The context has to grow from the request through the sequence to the single step, each with
    // a tag in upper-case hexadecimal. regex_match compares the whole text, so an extra or a
    // missing link fails.
    const std::regex chain("FunctionRequest\\[[0-9A-F]+\\]Sequence\\[[0-9A-F]+\\]SetVariable\\[[0-9A-F]+\\]");
    for (const std::string& context : contexts)
        EXPECT_TRUE(std::regex_match(context, chain)) << context;
    EXPECT_NE(contexts[0], contexts[2]);
}

TEST_F(FunctionsServiceTest, DelaysFireWhenTheyAreDueAndNegativeOnesFail) {
    krel::time::fake_clock clock;
    struct Case {
        const char* id;
        std::int64_t dueMs;
    };
    // Units are added up: 2 seconds and 500 milliseconds are due at 2500 ms. The 720 hours of
    // thirty_days come to 2,592,000,000 ms, which would not fit a signed 32-bit count and so
    // checks that long delays are not cut short.
    for (const Case& c : {Case{"two_and_a_half", 2500}, Case{"thirty_days", 30 * dayMs}}) {
        SCOPED_TRACE(c.id);
        const Rurezizer::Scopes::ResolvedScope scope = services.keypad();
        Outcomes outcomes;
        krel::handle2 handle = services.functions->invokeFunction(
            scope, FunctionRequest{krel::stable_array<char>(c.id)}, InvocationContext::Internal(), outcomes.completion());
        // The loop has to run before the clock moves. The invocation does its work from the loop,
        // so until then there is no delay for the clock to count down.
        services.pump.run_until_idle();
        // Stops one millisecond short, so the pair of checks pins the exact due time: nothing at
        // 2499 ms, the report at 2500 ms.
        clock.advance_ms(c.dueMs - 1);
        services.pump.run_until_idle();
        EXPECT_TRUE(outcomes.values.empty());
        clock.advance_ms(1);
        services.pump.run_until_idle();
        EXPECT_EQ(outcomes.values, std::vector<bool>{true});
        EXPECT_EQ(variable(scope, "a"), "1");
    }
    LogEntries log;
    // run() leaves the clock alone, so the failure is reported at once and not after some wait.
    // The error line is the only one expected at that level.
    EXPECT_EQ(run("negative", services.keypad()), std::vector<bool>{false});
    const std::vector<std::string> errors = log.messages(errorLevel);
    EXPECT_EQ(errors, std::vector<std::string>{"Invalid delay"});
}

TEST_F(FunctionsServiceTest, CallControlWorksOnTheScopesCallOrGroup) {
    const Rurezizer::Scopes::ResolvedScope screen = callScreen();
    // Clears the recorded calls first, so each result holds only what this one function asked of
    // the call control, paired with the outcome it reported.
    const auto asked = [&](const char* id) {
        services.control->calls.clear();
        const std::vector<bool> outcome = run(id, screen);
        EXPECT_EQ(outcome.size(), 1u) << id;
        // Falls back to false when nothing was reported, so that an empty list is not indexed; the
        // size check above has already marked that case as failed.
        return std::make_pair(outcome.empty() ? false : outcome[0], services.control->calls);
    };
    // The call id is formatted by the fake's own helper, so the expected texts match however the
    // fake writes an id.
    const std::string callText = FakeControl::text(*std::get<Rurezizer::Scopes::Types::CallScreenScope>(*screen.scope.data).callId);
    using Calls = std::vector<std::string>;
    EXPECT_EQ(asked("answer"), std::make_pair(true, Calls{"answer " + callText + " 1"}));
    EXPECT_EQ(asked("reject"), std::make_pair(true, Calls{"reject " + callText}));
    // hangup and toggleHold are given the group together with the call, while answer and reject
    // get the call alone and toggleMute gets no target.
    EXPECT_EQ(asked("hangup"), std::make_pair(true, Calls{"hangup g1/" + callText}));
    EXPECT_EQ(asked("hold"), std::make_pair(true, Calls{"toggleHold g1/" + callText}));
    EXPECT_EQ(asked("mute"), std::make_pair(true, Calls{"toggleMute"}));
    // The placeholder in the address is resolved before the transfer, so the call control receives
    // the real value, although the log may not show it.
    EXPECT_EQ(asked("blind"), std::make_pair(true, Calls{"blindTransfer " + callText + " sip:alice:" +
                                                        std::string(FakePlaceholders::secret) + "@example.com"}));
    // The target id is written with braces in the document and arrives without them, so it was
    // parsed into an id and not passed on as text.
    EXPECT_EQ(asked("attended"), std::make_pair(true, Calls{"attendedTransfer " + callText +
                                                           " ObjectId<Call>{ .id = 6ba7b810-9dad-11d1-80b4-00c04fd430c8 }"}));
    // A target that is not a UUID fails before the call control is asked, hence the empty list of
    // calls.
    EXPECT_EQ(asked("attended_bad"), std::make_pair(false, Calls{}));
    // The service's false is what the function reports.
    services.control->answerWith = false;
    EXPECT_EQ(asked("hangup"), std::make_pair(false, Calls{"hangup g1/" + callText}));
    // Set back to true because toggleHold is expected to succeed again further down.
    services.control->answerWith = true;

    // The tones go through the calls service and not the call control, so they are checked on that
    // fake, addressed to the scope's group.
    EXPECT_EQ(run("dtmf", screen), std::vector<bool>{true});
    EXPECT_EQ(services.calls->dtmf, std::vector<std::string>{"g1:12#"});

    // Outside a call screen: the active group; without one, a group with a call that has not ended
    // (the fake's groups have no calls), else nothing.
    const Rurezizer::Scopes::ResolvedScope keypad = services.keypad();
    // The last asked() left its hangup in the list, and the check that nothing was called needs it
    // empty.
    services.control->calls.clear();
    EXPECT_EQ(run("hangup", keypad), std::vector<bool>{false});
    EXPECT_EQ(services.control->calls, Calls{});
    services.calls->active = krel::string("g2");
    EXPECT_EQ(run("hold", keypad), std::vector<bool>{true});
    // Only the group is given this time, with no call after it, because the keypad scope names
    // none and the active group is all there is to go by.
    EXPECT_EQ(services.control->calls.back(), "toggleHold g2");
}

// The function is invoked from the keypad scope, but its variable has to turn up in the scope of
// group g1.
TEST_F(FunctionsServiceTest, WithCallScopeRunsItsFunctionInTheGroupsScope) {
    services.calls->groups.insert("g1");
    EXPECT_EQ(run("in_group", services.keypad()), std::vector<bool>{true});
    // Fetches the group's scope by id after the run, so finding the variable there also shows that
    // both lookups lead to the same variables.
    const auto group = services.scopes->getCallScreenScopeForGroup("g1");
    ASSERT_TRUE(group);
    EXPECT_EQ(variable(*group, "a"), "1");
    // An unknown group and an unknown call end the same way: the inner function does not succeed
    // in their place, false is reported and one error is logged.
    for (const char* id : {"in_gone_group", "in_gone_call"}) {
        SCOPED_TRACE(id);
        LogEntries log;
        EXPECT_EQ(run(id, services.keypad()), std::vector<bool>{false});
        EXPECT_EQ(log.messages(errorLevel), std::vector<std::string>{"No call or call group found for WithCallScope function"});
    }
}

TEST_F(FunctionsServiceTest, DialActionsDialFromTheirAccountWithTheirAction) {
    LogEntries log;
    // The document names no action for this one, and the recorded dial shows tap as the default.
    EXPECT_EQ(run("dial", services.keypad()), std::vector<bool>{true});
    EXPECT_EQ(run("dial_video", services.keypad()), std::vector<bool>{true});
    // An unknown action and a missing account are both refused, and the list below shows that
    // neither reached the dialler.
    EXPECT_EQ(run("dial_unknown", services.keypad()), std::vector<bool>{false});
    EXPECT_EQ(run("dial_no_account", services.keypad()), std::vector<bool>{false});
    // The dialler gets the address with the placeholder resolved, so the check on the log below
    // runs against a value that was really in use.
    EXPECT_EQ(services.dialer->dialled,
              (std::vector<std::string>{"sip:" + std::string(FakePlaceholders::secret) + "@example.com acc1 Functions DialAction tap",
                                        "200 acc1 Functions DialAction videoCall"}));
    for (const auto& e : log.take()) {
        // The rule covers lines from the info level up; lines below it are not examined.
        if (e.level < infoLevel)
            continue;
        for (const auto& [key, value] : e.fields) {
            EXPECT_EQ(value.find(FakePlaceholders::secret), std::string::npos) << e.message << " " << key;
        }
    }
}

// Three routes by which a resolved value could get into the log: a transfer address, a text that
// fails to parse, and a message to be sent.
TEST_F(FunctionsServiceTest, NoInfoLineHoldsASecretThePlaceholdersPutIn) {
    LogEntries log;
    EXPECT_EQ(run("blind", callScreen()), std::vector<bool>{true});
    // The resolved text begins with {bad and is not valid JSON, so this goes through the failure
    // path, where it would be easy to quote the input in the error.
    EXPECT_EQ(run("extract_secret", services.keypad()), std::vector<bool>{false});
    // This build's direct sender sends nothing: false, after the lines that name what it would send.
    EXPECT_EQ(run("jaxter", services.keypad()), std::vector<bool>{false});
    // Without this flag the test would also pass if nothing were logged at all.
    bool sawTarget = false;
    for (const auto& e : log.take()) {
        if (e.level < infoLevel)
            continue;
        EXPECT_EQ(e.message.find(FakePlaceholders::secret), std::string::npos) << e.message;
        for (const auto& [key, value] : e.fields) {
            EXPECT_EQ(value.find(FakePlaceholders::secret), std::string::npos) << e.message << " " << key;
            // Only the password part is masked. The scheme, the user and the host stay readable,
            // so the line still says where the call was transferred.
            sawTarget = sawTarget || (key == "uri" && value == "sip:alice:********@example.com");
        }
    }
    EXPECT_TRUE(sawTarget);
}

TEST_F(FunctionsServiceTest, LinksOpenOnlySchemesTheSystemOpenerMayTake) {
    struct Case {
        const char* url;
        bool opened;
    };
    // Only http and https get through. The text without any scheme is refused as well, so a link
    // has to name an accepted scheme to be opened.
    const Case cases[] = {{"https://example.com/a?b=c", true}, {"http://example.com", true},
                          {"file:///etc/passwd", false},       {"javascript:alert(1)", false},
                          {"ftp://example.com/x", false},      {"not a url", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Each case publishes its own version of the link function. The url is pasted into the
        // JSON as it stands, so the cases must not contain quotes or backslashes.
        services.store->publish(R"({"version":1,"functions":[{"id":"link","definition":{"@":"link","url":")" +
                                std::string(c.url) + R"("}}]})");
        services.pump.run_until_idle();
        // Cleared for each case, so an address opened by the previous one cannot be taken for this
        // one's.
        services.app->opened.clear();
        EXPECT_EQ(run("link", services.keypad()), std::vector<bool>{c.opened});
        // An accepted link is passed to the opener exactly as written, and a refused one reports
        // false and opens nothing.
        EXPECT_EQ(services.app->opened, c.opened ? std::vector<std::string>{c.url} : std::vector<std::string>{});
    }
}

// Placeholders are resolved throughout the extras, in keys as well as values and inside nested
// lists: %password% is replaced both as the value of k and as a key within n. The number 1 and the
// value true stay as they are.
TEST_F(FunctionsServiceTest, TemplatesRenderTheResolvedExtrasIntoAVariable) {
    const Rurezizer::Scopes::ResolvedScope scope = services.keypad();
    EXPECT_EQ(run("template_seq", scope), std::vector<bool>{true});
    const std::string secret = FakePlaceholders::secret;
    // The template text comes first and unchanged, followed by the extras as JSON with the
    // resolved values in place.
    EXPECT_EQ(variable(scope, "out"),
              "{{ extras.k }}|{\"k\":\"" + secret + "\",\"n\":[1,{\"" + secret + "\":true}]}|3");
    // Without the shared GUI keys no preference is changed.
    LogEntries log;
    // The preference function reports false and logs one error, so the missing service does not
    // pass for a change that was made.
    EXPECT_EQ(run("pref", scope), std::vector<bool>{false});
    EXPECT_EQ(log.messages(errorLevel), std::vector<std::string>{"GuiSharedKeysService not available"});
}

TEST_F(FunctionsServiceTest, NavigationNormalisesThePathIntoAnApplicationAddress) {
    const std::pair<const char*, const char*> cases[] = {{"settings/x", "app:///settings/x"},
                                                         {"/settings/x", "app:///settings/x"},
                                                         {"app://settings/x", "app:///settings/x"},
                                                         {"app:foo", "app:///foo"},
                                                         {"", "app:///"}};
    for (const auto& [path, address] : cases) {
        SCOPED_TRACE(path);
        services.store->publish(R"({"version":1,"functions":[{"id":"nav","definition":{"@":"navigate","path":")" +
                                std::string(path) + R"("}}]})");
        services.app->opened.clear();
        EXPECT_EQ(run("nav", services.keypad()), std::vector<bool>{true});
        // One address exactly: the function opens its target once per invocation.
        EXPECT_EQ(services.app->opened, std::vector<std::string>{address});
    }
}

TEST_F(FunctionsServiceTest, ExtractedValuesBecomeScopeVariables) {
    const Rurezizer::Scopes::ResolvedScope scope = services.keypad();
    LogEntries log;
    // Reports true although the mapping for x finds nothing, so one missing value does not fail
    // the function or hold back the others.
    EXPECT_EQ(run("extract", scope), std::vector<bool>{true});
    // The path $.n[*] matches both 1 and 2, and the variable takes the first match.
    EXPECT_EQ(variable(scope, "n"), "1");
    // An object is stored as its JSON text, whereas the string below is stored without its quotes.
    EXPECT_EQ(variable(scope, "o"), R"({"k":"v"})");
    EXPECT_EQ(variable(scope, "s"), "t");
    EXPECT_EQ(variable(scope, "x"), "(none)");
    const std::vector<std::string> errors = log.messages(errorLevel);
    // One error for the one path without a match, and x stays unset instead of becoming an empty
    // text.
    EXPECT_EQ(errors, std::vector<std::string>{"No value found at specified JSON path"});
}

} // namespace
