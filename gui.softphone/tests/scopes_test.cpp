// Scopes: their text forms as log lines show them, the location sets clients send and the scope
// each location gives, and variable references through a resolved scope's memory.

#include "gui.softphone/shared/Scopes/Scope.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "definitions_test_support.h"
#include "fuzz_seed_support.h"
#include "krel_formatter.h"
#include "krel_uuid.h"

namespace {

using namespace Rurezizer::Scopes;
using namespace Rurezizer::Scopes::Types;
using definitions_test::failureOf;
using definitions_test::json;
using definitions_test::str;
using Rurezizer::EventHistory::CallObjectId;
using Rurezizer::Functions::Definitions::Button;

// Formatting goes through krel::format, so the comparisons below cover the scope's own formatter
// and not a text built by the test.
std::string text(const Scope& scope) {
    krel::string out;
    krel::format(out, "%{}", scope);
    return str(out.view());
}

// A text that does not parse is recorded as a test failure, but the caller still gets an id back
// and carries on.
CallObjectId callId(const char* uuid) {
    CallObjectId id{};
    EXPECT_TRUE(krel::uuid::parse(krel::string_ref(uuid), id.id));
    return id;
}

// Entries are set one by one in the order given, but they do not print in that order: {b=2, a=1}
// comes out as "a=1, b=2".
Parameters params(std::initializer_list<std::pair<const char*, const char*>> entries) {
    Parameters out;
    for (const auto& [name, value] : entries)
        out.set(Text(name), Text(value));
    return out;
}

TEST(Scopes, TextForms) {
    // The row with a call id goes in with braces and capital letters and is expected back in lower
    // case without braces, so the printed form is independent of how the id was written.
    struct Case {
        // When this is empty the printed scope leaves out ".data" altogether. An unset callId or
        // tabId inside a scope behaves differently and prints as optional{nullptr}.
        krel::optional<Scope::Data> data;
        const char* data_text; // the ".data" part; none when the scope is only global
    } cases[] = {
        {{}, nullptr},
        {Scope::Data(CallScreenScope{krel::string("g1"), {}}),
         "CallScreenScope{ .groupId = g1, .callId = optional{nullptr} }"},
        {Scope::Data(CallScreenScope{krel::string("g1"), callId("{0123ABCD-89AB-CDEF-0123-456789ABCDEF}")}),
         "CallScreenScope{ .groupId = g1, .callId = ObjectId<Call>{ .id = "
         "0123abcd-89ab-cdef-0123-456789abcdef } }"},
        {Scope::Data(KeypadScope{}), "KeypadScope{}"},
        {Scope::Data(SmartLinkScope{params({{"b", "2"}, {"a", "1"}})}),
         "SmartLinkScope{ .parameters = a=1, b=2 }"},
        {Scope::Data(HomeScreenScope{}), "HomeScreenScope{ .tabId = optional{nullptr} }"},
        {Scope::Data(HomeScreenScope{Text("contacts")}), "HomeScreenScope{ .tabId = contacts }"},
        {Scope::Data(SdkScope{}), "SdkScope{ .parameters =  }"},
        {Scope::Data(SettingsScope{}), "SettingsScope{}"},
        {Scope::Data(JaxterMessagingStreamListScope{}), "JaxterMessagingStreamListScope{}"},
        {Scope::Data(JaxterMessagingStreamDetailsScope{Text("s9")}),
         "JaxterMessagingStreamDetailsScope{ .streamId = s9 }"},
        {Scope::Data(IPCScope{Text("tab"), params({{"k", "v"}})}),
         "IPCScope{ .tabId = tab, .parameters = k=v }"},
    };
    for (const Case& c : cases) {
        // The rows hold only the part that varies and the frame around it is added here. A change
        // to the frame must also be made in the ResolvedScope text below and in the lengths that
        // LocationSets cuts off.
        const std::string expected =
            c.data_text ? std::string("Scope{ .data = ") + c.data_text + ", .global = GlobalScope{} }"
                        : std::string("Scope{ .global = GlobalScope{} }");
        SCOPED_TRACE(expected);
        EXPECT_EQ(text(Scope{c.data, {}}), expected);
    }
    krel::string resolved;
    // The second member is the memory pointer, left unset here, which must print as nullptr.
    krel::format(resolved, "%{}", ResolvedScope{Scope{Scope::Data(KeypadScope{}), {}}, {}});
    EXPECT_EQ(str(resolved.view()),
              "ResolvedScope{ .scope = Scope{ .data = KeypadScope{}, .global = GlobalScope{} }, "
              ".memory = nullptr }");
}

// Which places a set holds and the scope each gives; a malformed member fails the whole set.
TEST(Scopes, LocationSets) {
    // A tabId of null and a missing tabId differ: null gives a HomeScreenScope without a tab,
    // while an empty homeBar fails with "Key not found". An unknown location such as "other" is
    // passed over even though its value is a number, but a known one must hold a dictionary, so
    // "keypad": true fails.
    struct Case {
        const char* json;
        const char* failure;                                              // empty when the set reads
        // Rows must follow the order of LocationType::table(), not that of the JSON: the second
        // case writes homeBar first but expects accountDetails first.
        std::vector<std::pair<Button::LocationType, std::string>> scopes; // every location that gives one
    } cases[] = {
        {R"({"keypad": {}})", "", {{Button::LocationType::keypad(), "KeypadScope{}"}}},
        {R"({"homeBar": {"tabId": null}, "accountDetails": {"tabId": "t2"}, "other": 1})",
         "",
         {{Button::LocationType::accountDetails(), "HomeScreenScope{ .tabId = t2 }"},
          {Button::LocationType::homeBar(), "HomeScreenScope{ .tabId = optional{nullptr} }"}}},
        {R"({"callScreen": {"groupId": "g", "callId": "{00000000-0000-0000-0000-00000000000A}"},
             "jaxterMessagingStreamList": {"ignored": true}, "jaxterMessagingStreamDetails": {"streamId": "s"}})",
         "",
         {{Button::LocationType::callScreen(), "CallScreenScope{ .groupId = g, .callId = ObjectId<Call>{ .id "
                                               "= 00000000-0000-0000-0000-00000000000a } }"},
          {Button::LocationType::jaxterMessagingStreamList(), "JaxterMessagingStreamListScope{}"},
          {Button::LocationType::jaxterMessagingStreamDetails(),
           "JaxterMessagingStreamDetailsScope{ .streamId = s }"}}},
        {R"({"homeBar": {}})", "Key not found: \"tabId\"", {}},
        {R"({"keypad": {}, "callScreen": {"callId": "x"}})", "Key not found: \"groupId\"", {}},
        {R"({"callScreen": {"groupId": "g", "callId": "not-a-uuid"}})", "Failed to parse string", {}},
        {R"({"keypad": true})", "Expected one of: [dict], but was: bool", {}},
        {R"({"jaxterMessagingStreamDetails": {"streamId": 3}})",
         "Expected one of: [string], but was: int",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // This parse only collects the failure and drops the set. For a well-formed set the
        // message stays empty, which is what the rows with "" compare against.
        const definitions_test::Failure failure =
            failureOf([&] { Button::LocationSet::fromJson(json(c.json)); });
        EXPECT_EQ(failure.message, c.failure);
        if (failure.raised) {
            // Each failure must carry at least one note telling where it arose. As a fatal
            // assertion this ends the whole test, not just the row.
            ASSERT_FALSE(failure.notes.empty());
            continue;
        }
        // The set is read a second time because the lambda above discarded its result; by now the
        // text is known to read without raising.
        const Button::LocationSet set = Button::LocationSet::fromJson(json(c.json));
        std::vector<std::pair<Button::LocationType, std::string>> got;
        // Asking for every location in the table, not just the expected ones, also catches a set
        // that gives a scope for a place its JSON does not name.
        for (const auto& row : Button::LocationType::table()) {
            const Button::LocationType type(row.value);
            if (krel::optional<Scope::Data> data = scopeOf(set, type)) {
                const std::string full = text(Scope{*data, {}});
                // Cuts the frame off the printed scope: "Scope{ .data = " has 15 characters and ",
                // .global = GlobalScope{} }" has 27, so "KeypadScope{}" is what remains for the
                // first case.
                got.emplace_back(type, full.substr(15, full.size() - 15 - 27));
            }
        }
        EXPECT_EQ(got, c.scopes);
    }
    // A callScreen error names both keys, innermost first.
    EXPECT_EQ(failureOf([] {
                  Button::LocationSet::fromJson(json(R"({"callScreen": {"groupId": "g", "callId": "x"}})"));
              }).notes,
              (std::vector<std::string>{"loading key: \"callId\"", "loading key: \"callScreen\""}));
}

// A memory that records what it is asked, by memory name and variable name.
class RecordingMemory final : public ScopeMemory {
public:
    krel::optional<Text> get(krel::string_ref memory, krel::string_ref name) override {
        // A lookup by find leaves the map as it was, so asking for an unknown variable does not
        // show up in the later comparison of values.
        auto found = values.find({str(memory), str(name)});
        if (found == values.end())
            return {};
        return Text(krel::string_ref(found->second.c_str()));
    }
    krel::belts::belt<krel::optional<Text>> getOnBelt(krel::string_ref memory,
                                                      krel::string_ref name) override {
        // The value is read when the belt is asked for, so this belt does not follow a later set.
        return krel::belts::just(get(memory, name));
    }
    bool set(krel::string_ref memory, krel::string_ref name, krel::string_ref value) override {
        // The memory name "readonly" stands for a memory that refuses writes; returning before the
        // map is touched lets the test tell a refusal from a stored value.
        if (str(memory) == "readonly")
            return false;
        values[{str(memory), str(name)}] = str(value);
        return true;
    }
    bool remove(krel::string_ref memory, krel::string_ref name) override {
        // erase returns the number of entries removed, 0 or 1 here, so the result tells whether
        // the variable existed.
        return values.erase({str(memory), str(name)}) > 0;
    }
    krel::shared_ptr<ScopeMemory> copy() override {
        // Counted before copying, so the copy starts with the raised count as well. The map is
        // duplicated with it, and later writes to either side stay there.
        ++copies;
        return krel::make_shared<RecordingMemory>(*this);
    }
    void exportVariables(krel::json2::dictionary& target) override {
        // The exported name is memory, dot, variable, so a variable of the unnamed memory starts
        // with a dot: ("", "plain") becomes ".plain".
        for (const auto& [key, value] : values)
            target.set(Text(krel::string_ref((key.first + "." + key.second).c_str())),
                       krel::json2::object(value.c_str()));
    }
    void toString(krel::string& out) const override { out.append(krel::string_ref("RecordingMemory{}")); }

    // The key is the pair (memory name, variable name); an empty memory name belongs to references
    // written without brackets.
    std::map<std::pair<std::string, std::string>, std::string> values;
    int copies = 0;
};

TEST(Scopes, VariableReferencesReachTheirMemory) {
    // A reference is split at its first "[" and only when it ends in "]"; otherwise the whole text
    // is the name and the memory name is empty. So "bank[a[b]]" gives bank and "a[b]", while "a[b"
    // and "x]" stay whole.
    struct Case {
        const char* reference;
        const char* memory;
        const char* name;
    } cases[] = {
        {"global[theme]", "global", "theme"},
        {"counter", "", "counter"},
        {"[x]", "", "x"},
        {"a[b", "", "a[b"},
        {"x]", "", "x]"},
        {"", "", ""},
        {"bank[a[b]]", "bank", "a[b]"},
        {"[]", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference);
        const VariableReference split = splitVariableReference(krel::string_ref(c.reference));
        EXPECT_EQ(str(split.memory), c.memory);
        EXPECT_EQ(str(split.name), c.name);
    }

    // The test keeps its own pointer to the memory the scope uses, so it can look directly at what
    // arrived there.
    const auto memory = krel::make_shared<RecordingMemory>();
    const ResolvedScope scope{Scope{Scope::Data(KeypadScope{}), {}}, memory};
    EXPECT_TRUE(scope.set("bank[name]", "v1"));
    EXPECT_TRUE(scope.set("plain", "v2"));
    EXPECT_FALSE(scope.set("readonly[x]", "v3"));
    // Comparing the whole map also shows that the refused write to "readonly[x]" left no entry.
    EXPECT_EQ(memory->values, (std::map<std::pair<std::string, std::string>, std::string>{
                                  {{"bank", "name"}, "v1"}, {{"", "plain"}, "v2"}}));
    EXPECT_EQ(str(scope.get("bank[name]")->view()), "v1");
    // Without brackets the unnamed memory is asked, and that holds only "plain"; the name stored
    // under bank must not be found.
    EXPECT_FALSE(scope.get("name"));
    krel::optional<Text> streamed;
    krel::handle2 subscription =
        scope.getOnBelt("plain").subscribe([&](const krel::optional<Text>& v) { streamed = v; });
    // The value has to arrive during subscribe, since streamed is dereferenced here with nothing
    // run in between.
    EXPECT_EQ(str(streamed->view()), "v2");

    // A copy asks the memory for the copy's memory; the original keeps its own.
    const ResolvedScope copied = scope.copy();
    EXPECT_EQ(memory->copies, 1);
    EXPECT_NE(copied.memory.get(), memory.get());
    EXPECT_TRUE(copied.set("plain", "changed"));
    EXPECT_EQ(str(scope.get("plain")->view()), "v2");
    krel::json2::dictionary exported;
    scope.exportVariables(exported);
    EXPECT_EQ(definitions_test::compact(krel::json2::object(exported)),
              R"({".plain":"v2","bank.name":"v1"})");

    // Without memory nothing fails and nothing is stored.
    const ResolvedScope bare{Scope{}, {}};
    EXPECT_FALSE(bare.get("x"));
    EXPECT_FALSE(bare.set("x", "y"));
    // The outer optional tells whether anything was delivered, the inner one is the delivered
    // value. A scope without memory must still deliver once, with an empty value.
    krel::optional<krel::optional<Text>> none;
    krel::handle2 bareSubscription =
        bare.getOnBelt("x").subscribe([&](const krel::optional<Text>& v) { none = v; });
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(bare.copy().memory);
}

} // namespace
