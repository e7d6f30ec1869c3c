// Function, button and trigger definitions read from provisioned JSON: errors carry the path to the
// fault, every function kind reads by its exact "@" text, composite and delayed kinds keep what they
// are given, and records without a condition carry the default one.

#include "gui.softphone/shared/Functions/Definitions/Button.h"
#include "gui.softphone/shared/Functions/Definitions/DefaultCondition.h"
#include "gui.softphone/shared/Functions/Definitions/Function.h"
#include "gui.softphone/shared/Functions/Definitions/Trigger.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "definitions_test_support.h"
#include "fuzz_seed_support.h"
#include "krel_formatter.h"

namespace {

using namespace Rurezizer::Functions::Definitions;
using definitions_test::dict;
using definitions_test::failureOf;
using definitions_test::json;
using definitions_test::str;

// A run of members without outer braces and without a trailing comma, so it has to come last when
// it is joined into a definition. The label is a plain text and the tooltip an object with a key,
// which puts both accepted forms of a translation request into the buttons built from it.
const char* const style = R"("style": {"labels": {"normal": "Go"}, "tooltip": {"key": "go_tip"}})";

// Wraps member text into a whole button record. What goes in `beside` lands between the id and the
// definition, so it must bring its own trailing comma: `"exported": "yes", ` gives `{"id": "b1",
// "exported": "yes", "definition": {...}}`. Left empty, it leaves the id directly followed by the
// definition.
std::string button(const std::string& definition, const std::string& beside = "") {
    return R"({"id": "b1", )" + beside + R"("definition": {)" + definition + "}}";
}

// Picks both the reader under test and, in the error table's loop, the list that the record is
// placed in when it is saved as a seed. A new value needs a branch in both places.
enum class Record { button, trigger, function };

// Runs the matching reader and drops what it returns, because callers care just about the failure
// it raises. The text is turned into a dictionary here, inside the call that failureOf watches, so
// an element has to be well-formed JSON for the reader's own error to be the one observed.
void readRecord(Record record, const std::string& text) {
    const krel::json2::dictionary element = dict(text);
    switch (record) {
    case Record::button:
        Button::fromJson(element);
        break;
    case Record::trigger:
        Trigger::fromJson(element);
        break;
    case Record::function:
        Function::fromJson(element);
        break;
    }
}

// Every record kind's reader reports the fault with the notes of the members around it, innermost
// first, and the record-level faults with their own texts.
TEST(FunctionDefinitions, ErrorsNameTheirPath) {
    // One faulty record and the exact failure expected from it. Apart from the named fault the
    // records are kept complete, since a second fault that is read earlier would be reported in
    // its place.
    struct Case {
        const char* name;
        Record record;
        std::string element;
        // Separates faults in the JSON shape or in a value (true) from those the record code words
        // itself, such as an unknown kind (false). The same omission can fall on either side: a
        // trigger without "@" gives a parse error, "Key not found", while a function without "@"
        // gives "Expected '@' member" with false here.
        bool parseError;
        std::string message;
        // A missing key is named in the message and gets no note of its own, whereas a bad value
        // adds a note for its key. So an absent slot leaves just the "location" note, but the slot
        // text "custom6" leaves "slot" and then "location". The "definition" level adds no note,
        // which is why faults directly under it can have an empty list.
        std::vector<std::string> notes;
    } cases[] = {
        {"missing slot in a location",
         Record::button,
         button(R"("location": {"@": "keypad"}, "interactions": {}, )" + std::string(style)),
         true,
         "Key not found: \"slot\"",
         {"loading key: \"location\""}},
        {"bad slot text",
         Record::button,
         button(R"("location": {"@": "accountDetails", "slot": "custom6"}, "interactions": {}, )" +
                std::string(style)),
         true,
         "Invalid enum value. Expected one of: [custom1, custom2, custom3, custom4, custom5], but was: "
         "\"custom6\"",
         {"loading key: \"slot\"", "loading key: \"location\""}},
        {"wrong kind three levels down",
         Record::button,
         button(R"("location": {"@": "homeBar", "slot": "custom1"}, "interactions": {},
                   "style": {"labels": {"normal": 5}, "tooltip": "t"})"),
         true,
         "Expected a dictionary or string for TranslationRequest",
         {"loading key: \"normal\"", "loading key: \"labels\"", "loading key: \"style\""}},
        {"function reference of a wrong kind",
         Record::button,
         button(R"("location": {"@": "keypad", "slot": "call"}, "interactions": {"press": 42}, )" +
                std::string(style)),
         true,
         "Expected one of: [dict, string], but was: int",
         {"loading key: \"press\"", "loading key: \"interactions\""}},
        {"unknown location",
         Record::button,
         button(R"("location": {"@": "Keypad", "slot": "call"}, "interactions": {}, )" + std::string(style)),
         false,
         "Unknown button location type: Keypad",
         {"loading key: \"location\""}},
        {"location without @",
         Record::button,
         button(R"("location": {"slot": "call"}, "interactions": {}, )" + std::string(style)),
         false,
         "Expected '@' member",
         {"loading key: \"location\""}},
        {"id inside the definition",
         Record::button,
         R"({"definition": {"id": "b1", "location": {"@": "keypad", "slot": "call"}, "interactions": {}, )" +
             std::string(style) + "}}",
         true,
         "Key not found: \"id\"",
         {}},
        {"exported as text",
         Record::button,
         button(R"("location": {"@": "keypad", "slot": "call"}, "interactions": {}, )" + std::string(style),
                R"("exported": "yes", )"),
         true,
         "Expected one of: [boolean], but was: string",
         {"loading key: \"exported\""}},
        {"trigger without @",
         Record::trigger,
         R"({"id": "t", "definition": {"state": "Ringing"}, "function": "f"})",
         true,
         "Key not found: \"@\"",
         {}},
        {"trigger with @ outside its definition",
         Record::trigger,
         R"({"id": "t", "@": "hold", "function": "f"})",
         true,
         "Key not found: \"definition\"",
         {}},
        {"unknown trigger",
         Record::trigger,
         R"({"id": "t", "definition": {"@": "CallState"}, "function": "f"})",
         false,
         "Unknown trigger type: CallState",
         {}},
        {"group event in another case",
         Record::trigger,
         R"({"id": "t", "definition": {"@": "groupEvent", "event": "GroupCreated"}, "function": "f"})",
         true,
         "Invalid enum value. Expected one of: [groupCreated, callAdded, callRemoved, groupRemoved], but "
         "was: "
         "\"GroupCreated\"",
         {"loading key: \"event\""}},
        {"key modifier three levels down",
         Record::trigger,
         R"({"id": "t", "definition": {"@": "keyPress", "event": {"@": "keyboard", "key": "A", "modifiers": ["CTRL", "ctrl"]},
             "target": {"@": "global"}}, "function": "f"})",
         true,
         "Invalid enum value. Expected one of: [ALT, L_ALT, R_ALT, CTRL, L_CTRL, R_CTRL, SHIFT, L_SHIFT, "
         "R_SHIFT], "
         "but was: \"ctrl\"",
         {"loading index #1: string", "loading key: \"modifiers\"", "loading key: \"event\""}},
        {"keyboard without key and code",
         Record::trigger,
         R"({"id": "t", "definition": {"@": "keyPress", "event": {"@": "keyboard", "modifiers": []},
             "target": {"@": "global"}}, "function": "f"})",
         true,
         "Missing both 'key' and 'code'",
         {"loading key: \"event\""}},
        {"key-press target of no kind",
         Record::trigger,
         R"({"id": "t", "definition": {"@": "keyPress", "event": {"@": "media", "key": "MEDIA_PLAY"},
             "target": {"@": "everywhere"}}, "function": "f"})",
         true,
         "Invalid enum value. Expected one of: [global, homeScreen, callScreen, settings], but was: "
         "\"everywhere\"",
         {"loading key: \"@\"", "loading key: \"target\""}},
        {"missing id in a list element",
         Record::function,
         R"({"id": "f", "definition": {"@": "parallel", "functions": ["a", {"name": "b"}]}})",
         true,
         "Key not found: \"id\"",
         {"loading index #1: dict", "loading key: \"functions\""}},
        {"trigger function inside the definition",
         Record::trigger,
         R"({"id": "t", "definition": {"@": "hold", "function": "f"}})",
         true,
         "Key not found: \"function\"",
         {}},
        {"function without definition",
         Record::function,
         R"({"id": "f"})",
         false,
         "Expected 'definition' member",
         {}},
        {"function without @",
         Record::function,
         R"({"id": "f", "definition": {}})",
         false,
         "Expected '@' member",
         {}},
        {"function without id",
         Record::function,
         R"({"definition": {"@": "hangup"}})",
         false,
         "Expected 'id' member",
         {}},
        {"unknown function",
         Record::function,
         R"({"id": "f", "definition": {"@": "Log", "message": "m"}})",
         false,
         "Unknown function type: Log",
         {}},
        {"list element id of a wrong kind",
         Record::function,
         R"({"id": "f", "definition": {"@": "sequence", "functions": ["a", {"id": 5}]}})",
         true,
         "Expected one of: [string], but was: int",
         {"loading key: \"id\"", "loading index #1: dict", "loading key: \"functions\""}},
        {"reject mode misfit",
         Record::function,
         R"({"id": "f", "definition": {"@": "reject", "mode": {"where": "everywhere", "byUserAction": false}}})",
         true,
         "Cannot parse byUserAction for everywhere",
         {"loading key: \"mode\""}},
        {"delay part out of range",
         Record::function,
         R"({"id": "f", "definition": {"@": "delayed", "hours": 4294967296, "function": "g"}})",
         true,
         "Value \"4294967296\" out of range -2147483648..2147483647",
         {"loading key: \"hours\""}},
        {"condition of a wrong kind",
         Record::function,
         R"({"id": "f", "definition": {"@": "hangup"}, "condition": []})",
         true,
         "Expected one of: [dict], but was: array",
         {"loading key: \"condition\""}},
    };
    // Rows run in one test, so the trace name is what tells which record a failed expectation
    // belongs to.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Saves the record inside a full document, for example `{"version": 1, "triggers": [ ...
        // ]}`, before it is read, so the seed is recorded even when the checks below fail. The
        // explicit std::string around the conditional is needed because its branches are plain
        // character pointers, which cannot be joined with `+`.
        record_fuzz_seed("functions_document_fuzz",
                         std::string(c.record == Record::button    ? R"({"version": 1, "buttons": [)"
                                     : c.record == Record::trigger ? R"({"version": 1, "triggers": [)"
                                                                   : R"({"version": 1, "functions": [)") +
                             c.element + "]}");
        // The reader runs inside failureOf, which turns the raised error into values that can be
        // compared field by field.
        const definitions_test::Failure failure = failureOf([&] { readRecord(c.record, c.element); });
        // Fatal on purpose: without a raised failure the fields compared below describe nothing.
        // It leaves the whole test, so later rows are not run after it trips.
        ASSERT_TRUE(failure.raised);
        EXPECT_EQ(failure.parseError, c.parseError);
        EXPECT_EQ(failure.message, c.message);
        EXPECT_EQ(failure.notes, c.notes);
    }
}

// One row per kind, in the variant's order: the kind's "@" text reads that kind; the same text in
// another case or with a blank reads none.
TEST(FunctionDefinitions, EveryKindReadsByItsExactText) {
    // Row N holds the members for the kind at index N; the "@" text is not repeated here but comes
    // from kindName. A kind added in the middle of the variant needs its row at the same position,
    // or the rows after it feed the wrong kinds. Too many rows fail to compile, while too few
    // leave empty strings at the end.
    const std::string members[Function::kindCount] = {
        R"("message": "hello")",
        R"("name": "v", "value": "1")",
        R"("name": "v", "actl": "{{ x }}")",
        R"("value": "{}", "mappings": [{"name": "a", "path": "$.a"}])",
        R"("dtmfSequence": "12#")",
        R"("url": "https://example.com")",
        R"("path": "/settings")",
        R"("url": "https://example.com/hook", "method": "POST", "save": {"headers": {"X-Id": "id"}, "body": "b"})",
        R"("uri": "sip:1@example.com")",
        R"("recipient": "r", "message": "m")",
        R"("recipient": "r", "message": "m")",
        R"("uri": "u")",
        R"("streamId": "s")",
        R"("seconds": 2, "function": "g")",
        R"("functions": ["a"])",
        R"("sequence": ["a"])",
        R"("functions": ["a"])",
        R"("functions": ["a"])",
        R"("functions": ["a"])",
        R"("sequence": ["a"])",
        R"("await": "any", "functions": ["a", "b"])",
        R"("callId": "c", "function": "g")",
        R"("definition": {"title": "t"})",
        R"("name": "k", "value": "v")",
        R"("callId": "ignored")",
        R"("mode": {"where": "everywhere"})",
        R"("intent": "NOOUTGOINGVIDEO")",
        R"()",
        R"()",
        R"()",
        R"()",
        R"()",
        R"("uri": "sip:2@example.com")",
        R"("targetCallId": "c2")",
        R"("all": true)",
        R"("mode": "reset", "attended": true)",
    };
    // Walking the indexes instead of a list of names means a new kind is picked up as soon as
    // kindCount grows.
    for (std::size_t index = 0; index < Function::kindCount; ++index) {
        const std::string kind = str(Function::kindName(index));
        SCOPED_TRACE(kind);
        // The separating comma is added just when there are members, since `{"@": "hangup", }`
        // would not be valid JSON. A row with `"all": true` becomes `{"@": "...", "all": true}`.
        const std::string body = members[index].empty() ? "" : ", " + members[index];
        const std::string element = R"({"id": "f", "definition": {"@": ")" + kind + "\"" + body + "}}";
        record_fuzz_seed("functions_document_fuzz", R"({"version": 1, "functions": [)" + element + "]}");
        const Function function = Function::fromJson(dict(element));
        // The index is the real check of the kind. Several kinds take the same members, such as a
        // "functions" list, so a swapped name would still read without an error and show up only
        // as a different alternative.
        EXPECT_EQ(function.definition.index(), index);
        EXPECT_EQ(str(function.id.view()), "f");
        // The element gives neither "exported" nor "condition", so these two lines pin what a
        // function record gets when they are left out.
        EXPECT_FALSE(function.exported);
        EXPECT_EQ(function.condition, defaultCondition());

        std::string upper = kind;
        // Works for a name that starts with a lowercase ASCII letter: 'h' becomes 'H'. A kind that
        // already began with 'H' would turn into '(' (72 - 97 + 65 = 40), and the row would no
        // longer test a change of case.
        upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
        // Calls readKind directly, because it answers an unknown text with a false result, whereas
        // fromJson raises "Unknown function type". The members are the valid ones for the kind, so
        // the altered text is the sole reason for a refusal.
        for (const std::string& near : {upper, " " + kind, kind + " "})
            EXPECT_FALSE(
                Function::readKind(krel::string_ref(near.c_str()), dict("{" + members[index] + "}")));
    }
    // One past the last index gives an empty name instead of an out-of-range access, so the end of
    // the kinds can be detected from the name.
    EXPECT_TRUE(Function::kindName(Function::kindCount).empty());
}

// Gives a test just the variant, from members that include the "@" text. It is returned by value
// and so outlives the temporary Function. Callers take the expected alternative with std::get,
// which throws if another kind was read, and wrap the call in failureOf when they expect a
// refusal.
Function::Definition definitionOf(const std::string& members) {
    return Function::fromJson(dict(R"({"id": "f", "definition": {)" + members + "}}")).definition;
}

// Reduces a list of requests to plain id strings in list order, without sorting or merging, so
// order and duplicates can be compared against a literal vector.
std::vector<std::string> ids(const krel::array<FunctionRequest>& list) {
    std::vector<std::string> out;
    for (const FunctionRequest& r : list)
        out.push_back(str(r.id.view()));
    return out;
}

// The list kinds keep order and duplicates and take references as texts or objects; the pairs
// that share a shape read their list from their own member only.
TEST(FunctionDefinitions, CompositeKindsKeepTheirLists) {
    // Mixes both reference forms: the texts become requests with that id, and the object
    // contributes its "id". The extra member "x" is there to show that an unknown member beside
    // the id does not cause a refusal.
    const auto seq = std::get<Function::Sequence>(
        definitionOf(R"("@": "sequence", "functions": ["a", {"id": "b", "x": 1}, "a"])"));
    EXPECT_EQ(ids(seq.functions), (std::vector<std::string>{"a", "b", "a"}));
    // An empty list is a valid sequence; a missing list is not, as the table below shows.
    EXPECT_TRUE(
        std::get<Function::Sequence>(definitionOf(R"("@": "sequence", "functions": [])")).functions.empty());

    // Pairs a kind with the member its list is written under. Where `reads` is false the list
    // itself is fine but stands under the name that a similar kind uses.
    struct Case {
        const char* kind;
        const char* member;
        bool reads;
    } cases[] = {
        {"functionSequence", "sequence", true},
        {"functionSequence", "functions", false},
        {"functionSequenceUntil", "sequence", true},
        {"functionSequenceUntil", "functions", false},
        {"sequence", "sequence", false},
        {"firstFunctionOf", "functions", true},
        {"sequenceUntil", "functions", true},
        {"sequenceFirst", "sequence", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " with " + c.member);
        // For "functionSequence" and "functions" this builds `"@": "functionSequence",
        // "functions": ["x"]`, which has to fail because that kind looks for "sequence".
        const std::string members = std::string(R"("@": ")") + c.kind + R"(", ")" + c.member + R"(": ["x"])";
        const definitions_test::Failure failure = failureOf([&] { definitionOf(members); });
        EXPECT_EQ(failure.raised, !c.reads);
        if (failure.raised) {
            // The error names the member the kind wanted, not the one it was given. With two
            // possible names that is simply the other one: "sequence" written under the kind
            // "sequence" yields `Key not found: "functions"`.
            const char* expected = std::string(c.member) == "sequence" ? "functions" : "sequence";
            EXPECT_EQ(failure.message, "Key not found: \"" + std::string(expected) + "\"");
        }
    }

    const auto parallel =
        std::get<Function::ParallelFunctions>(definitionOf(R"("@": "parallel", "functions": ["a"])"));
    // Leaving "await" out means waiting for all functions. When it is present its text must match
    // exactly, so "ALL" is refused and does not fall back to this default.
    EXPECT_EQ(parallel.await, Function::ParallelFunctions::Await::all());
    EXPECT_EQ(failureOf([] { definitionOf(R"("@": "parallel", "await": "ALL", "functions": [])"); }).message,
              "Invalid enum value. Expected one of: [all, any], but was: \"ALL\"");
}

// The delay is the plain sum of its parts in microseconds; nothing is limited or refused here.
TEST(FunctionDefinitions, DelayedSumsItsParts) {
    struct Case {
        const char* members;
        // Expected microseconds. One hour and 5 ms is 3,600,000,000 + 5,000; 75 s and 1500 ms is
        // 75,000,000 + 1,500,000, with no carrying between parts. The last row puts every part at
        // the 32-bit maximum: about 7.86e18, which still fits below the signed 64-bit limit of
        // about 9.22e18. The LL suffixes keep that expected value from overflowing while it is
        // computed.
        std::int64_t delay;
    } cases[] = {
        {R"("function": "g")", 0},
        {R"("hours": 1, "milliseconds": 5, "function": "g")", 3600005000},
        {R"("minutes": -1, "function": "g")", -60000000},
        {R"("seconds": 75, "milliseconds": 1500, "function": "g")", 76500000},
        {R"("hours": 2147483647, "minutes": 2147483647, "seconds": 2147483647, "milliseconds": 2147483647,
            "function": "g")",
         ((2147483647LL * 3600 + 2147483647LL * 60 + 2147483647LL) * 1000 + 2147483647LL) * 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        const auto delayed =
            std::get<Function::Delayed>(definitionOf(std::string(R"("@": "delayed", )") + c.members));
        // Compared as a signed value, since a negative part passes through: -1 minute has to come
        // out as -60,000,000 and not as zero.
        EXPECT_EQ(delayed.delay, c.delay);
        EXPECT_EQ(str(delayed.function.id.view()), "g");
    }
    // The parts are read before the target, so a missing target is reported after them.
    EXPECT_EQ(failureOf([] { definitionOf(R"("@": "delayed", "hours": 1)"); }).message,
              "Key not found: \"function\"");
    // Both members are of a wrong kind here, so the error that surfaces reveals the reading order:
    // "hours" fails before the number given as "function" is looked at.
    EXPECT_EQ(failureOf([] { definitionOf(R"("@": "delayed", "hours": "1", "function": 3)"); }).message,
              "Expected one of: [integer], but was: string");
}

// Members with their defaults, the answer intent's lenient reading and the scope rule of
// withCallScope.
TEST(FunctionDefinitions, MembersAndDefaults) {
    // The message is given as an object with a key and no level is given, so one record covers
    // both the keyed form of a translation request and the default level.
    const auto log = std::get<Function::Log>(definitionOf(R"("@": "log", "message": {"key": "k"})"));
    EXPECT_EQ(log.level, Function::Log::Level::Info());
    EXPECT_EQ(log.message, Rurezizer::Translations::TranslationRequest::keyed(krel::string("k")));

    // The members start with a comma because they are appended directly after the "@" member.
    struct Intent {
        const char* members;
        // Absent and unrecognised are kept apart: no intent reads as Auto, but an unknown text
        // such as "video", or an empty one, reads as Other. "AUTO" is accepted as Auto, unlike the
        // "await" text of a parallel function, where another case is an error.
        Function::Answer::Intent intent;
    } intents[] = {
        {"", Function::Answer::Intent::Auto},
        {R"(, "intent": "AUTO")", Function::Answer::Intent::Auto},
        {R"(, "intent": "NoOutgoingVideo")", Function::Answer::Intent::NoOutgoingVideo},
        {R"(, "intent": "video")", Function::Answer::Intent::Other},
        {R"(, "intent": "")", Function::Answer::Intent::Other},
    };
    for (const Intent& i : intents) {
        SCOPED_TRACE(i.members);
        EXPECT_EQ(
            std::get<Function::Answer>(definitionOf(std::string(R"("@": "answer")") + i.members)).intent,
            i.intent);
    }
    // The leniency covers unknown texts, not other JSON kinds: a number is still refused.
    EXPECT_EQ(failureOf([] { definitionOf(R"("@": "answer", "intent": 1)"); }).message,
              "Expected one of: [string], but was: int");

    const definitions_test::Failure neither =
        failureOf([] { definitionOf(R"("@": "withCallScope", "function": "g")"); });
    // A scope without an id is a broken rule between members, not a fault in one value, so it is
    // not flagged as a parse error.
    EXPECT_FALSE(neither.parseError);
    EXPECT_EQ(neither.message, "Either 'callId' or 'groupId' must be specified");
    // Refused before the target is read: a missing target is not what is reported.
    EXPECT_EQ(failureOf([] { definitionOf(R"("@": "withCallScope")"); }).message,
              "Either 'callId' or 'groupId' must be specified");
    // One of the two ids is enough. The group id alone is accepted and the call id stays unset; it
    // is not filled from the group.
    const auto scoped = std::get<Function::WithCallScope>(
        definitionOf(R"("@": "withCallScope", "groupId": "g1", "function": "g")"));
    EXPECT_FALSE(scoped.callId);
    EXPECT_EQ(str(scoped.groupId->view()), "g1");

    // Without "mode" the rejection applies to "here", and the optional details stay unset, so a
    // reader can tell "not given" from a given value.
    const auto reject = std::get<Function::Reject>(definitionOf(R"("@": "reject")"));
    EXPECT_EQ(reject.mode.where, Rurezizer::Call::RejectMode::Where::here());
    EXPECT_FALSE(reject.mode.reason || reject.mode.byUserAction || reject.mode.responseCode);

    const auto logout = std::get<Function::Logout>(definitionOf(R"("@": "logout")"));
    krel::string text;
    // Formatting checks both logout defaults at once: the mode reads as "logout" and the false
    // `attended` flag prints as 0.
    krel::format(text, "%{}", logout);
    EXPECT_EQ(str(text.view()), "Logout { .mode = logout, .attended = 0 }");
    // Texts are not converted to booleans, so a quoted "true" is an error and does not silently
    // count as set or unset.
    EXPECT_EQ(failureOf([] { definitionOf(R"("@": "logout", "attended": "true")"); }).message,
              "Expected one of: [boolean], but was: string");

    // With no members given, a refresh is neither for all nor tied to a source; both have to be
    // asked for explicitly.
    const auto refresh = std::get<Function::RefreshContacts>(definitionOf(R"("@": "refreshContacts")"));
    EXPECT_FALSE(refresh.all);
    EXPECT_FALSE(refresh.source);
    // The web request's "save" is optional, as are the parts left out here, but once present it
    // must be an object; an empty array does not count as nothing to save.
    EXPECT_EQ(failureOf([] { definitionOf(R"("@": "webRequest", "url": "u", "save": [])"); }).message,
              "Expected one of: [dict], but was: array");
    EXPECT_EQ(failureOf([] { definitionOf(R"("@": "setVariable", "name": "n")"); }).message,
              "Key not found: \"value\"");

    krel::string pref;
    // The expected strings are compared character by character, so spacing counts: this type
    // prints no blank before its brace, while Logout does. Changing a formatter means changing
    // these literals too.
    krel::format(
        pref, "%{}",
        std::get<Function::SetPrefKey>(definitionOf(R"("@": "setPrefKey", "name": "a", "value": "b")")));
    EXPECT_EQ(str(pref.view()), "SetPrefKey{ .name = a, .value = b }");
    krel::string request;
    krel::format(request, "%{}", FunctionRequest{krel::stable_array<char>("abc")});
    EXPECT_EQ(str(request.view()), "FunctionRequest{ .id = abc }");
}

// Only an absent condition gets the default; an empty object stays empty.
TEST(FunctionDefinitions, ConditionDefaultsOnlyWhenAbsent) {
    // Pins the content of the default itself. The other tests compare against defaultCondition()
    // and would still pass if its value changed.
    EXPECT_EQ(definitions_test::compact(krel::json2::object(defaultCondition())), R"({"@":"alwaysTrue"})");
    const Function withEmpty =
        Function::fromJson(dict(R"({"id": "f", "definition": {"@": "hangup"}, "condition": {}})"));
    // An empty object must not be treated as missing, so a reader that tested for emptiness in
    // place of presence would fail here.
    EXPECT_TRUE(withEmpty.condition.empty());
    // Triggers and buttons have their own readers, so the default is checked for them separately;
    // the function reader's default is covered by the test that goes through the kinds.
    const Trigger trigger =
        Trigger::fromJson(dict(R"({"id": "t", "definition": {"@": "hold"}, "function": "f"})"));
    EXPECT_EQ(trigger.condition, defaultCondition());
    const Button b = Button::fromJson(dict(
        button(R"("location": {"@": "keypad", "slot": "call"}, "interactions": {}, )" + std::string(style))));
    EXPECT_EQ(b.condition, defaultCondition());
}

} // namespace
