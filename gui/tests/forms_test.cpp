// Data-driven forms: definition files load or are refused with the path to the fault, baseline and
// overlay definitions congregate into one page per route, the validator refuses incomplete or
// ambiguous pages, and the builder builds nested entries with the storage in force through test
// factories; the forms service ties them together and logs what fails.

#include "gui/shared/Forms/FormDefinition.h"
#include "gui/shared/Forms/FormsBuilder.h"
#include "gui/shared/Forms/Impl/FormsFactoryRegistryServiceMock.h"
#include "gui/shared/Forms/Impl/FormsServiceImpl.h"
#include "gui/shared/Forms/input/CongregatedOutputValidator.h"
#include "gui/shared/Forms/input/Congregator.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_seed_support.h"
#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "krel_json2_writer.h"
#include "krel_message_pump.h"
#include "krel_service_locator.h"
#include "shared/BundledAssets/BundledAssetsService.h"

namespace {

using namespace Forms;
using namespace Forms::Input::Congregation;
using Forms::Input::Validator;
using krel::json2::dictionary;
using krel::json2::object;

// The copy goes by the view's size, so the text needs no terminating zero. It lets gtest compare
// and print krel text as ordinary strings.
std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// A parse failure is recorded as a test failure that shows the text, but the function still
// returns, so a typing error in a test document is reported here first and may then cause a second
// failure further on.
object json(const std::string& text) {
    object value;
    EXPECT_TRUE(object::parse(
        value, krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size()))))
        << text;
    return value;
}

// The expected strings in these tests are written against this form: no spaces, and keys in
// alphabetical order rather than in the order they were written. An entry that gains a condition
// through an edit therefore prints condition before id.
std::string compact(const object& value) {
    krel::string out;
    krel::json2::format_value(out, value, {});
    return str(out.view());
}

// The default state means that nothing was thrown, which is why an empty expected message in the
// case tables stands for success. The notes keep the order of context_texts, innermost step first,
// so the page or file comes last.
struct Failure {
    bool raised = false;
    std::string message;
    std::vector<std::string> notes;
};

// Runs the step and turns a krel::exception into plain values that can be compared. Any other
// exception type passes through and fails the test in gtest itself.
template <class F> Failure failureOf(F&& step) {
    Failure failure;
    try {
        step();
    } catch (const krel::exception& e) {
        // Set apart from the message so that a caller can tell a throw from a normal return
        // without relying on the text.
        failure.raised = true;
        krel::string message;
        e.message(message);
        failure.message = str(message.view());
        for (const krel::string& note : e.context_texts())
            failure.notes.push_back(str(note.view()));
    }
    return failure;
}

// The fuzz target reads one compact document per line, the baseline first.
InputFile file(const std::string& name, const std::string& content) {
    const object parsed = json(content);
    // Each call adds a seed as a side effect, also for definitions that the test expects to be
    // refused, because recording comes before any loading. The compact form matters here: several
    // documents are raw strings that span lines, and formatting them again puts each on a single
    // line.
    record_fuzz_seed("form_definition_fuzz", compact(parsed));
    return InputFile{krel::string(krel::string_ref(name.c_str())), parsed};
}

// Each refusal is compared with its full list of notes, so an extra or missing step fails as well
// as a wrong message. The first two cases differ only in the transformations: empty items are
// accepted when there is at least one transformation and refused when there is none.
TEST(FormDefinitions, LoadingAndItsRefusals) {
    struct Case {
        const char* content;
        const char* message; // empty when the file loads
        std::vector<std::string> notes;
    } cases[] = {
        {R"({"route": "/a", "items": [], "transformations": [{"action": "RemoveAll"}]})", "", {}},
        {R"({"route": "/a", "items": []})",
         "No entries or transformations found",
         {"Loading input data from file: f.json"}},
        {R"({"route": 5, "items": [1]})",
         "Expected one of: [string], but was: int",
         {"loading key: \"route\"", "Loading input data from file: f.json"}},
        {R"({"title": 5, "items": [1]})",
         "Expected a dictionary or string for TranslationRequest",
         {"loading key: \"title\"", "Loading input data from file: f.json"}},
        {R"({"items": [1]})", "Missing route", {"Loading input data from file: f.json"}},
        {R"([1])", "Json is not a dict", {"Loading input data from file: f.json"}},
        {R"({"route": "/a", "items": {}})",
         "Expected one of: [array], but was: dict",
         {"Loading input data from file: f.json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        // The definition is built inside the step as well, so each case starts from a freshly
        // parsed document.
        const Failure failure = failureOf([&] { loadInputData(file("f.json", c.content)); });
        EXPECT_EQ(failure.message, c.message);
        EXPECT_EQ(failure.notes, c.notes);
    }
    // One accepted definition covers several rules at once: a file name outside ASCII comes back
    // unchanged, a title may be a dictionary, and the key "other", which the form does not use,
    // does not cause a refusal.
    const InputData data =
        loadInputData(file("é.json", R"({"route": "/a", "title": {"key": "t"}, "defaultStorage": null,
                                                            "items": [{"id": "x"}], "other": 1})"));
    EXPECT_EQ(str(data.source.view()), "é.json");
    // A storage written as null is kept as a present value holding null, which is not the same as
    // leaving the key out. The builder tests below get a different message for each: "Unsupported
    // object type null" against "No default storage found!".
    ASSERT_TRUE(data.defaultStorage);
    EXPECT_TRUE(data.defaultStorage->is_null());
    EXPECT_EQ(data.items.size(), 1);

    // A bare string is shorthand for a dictionary with that string under "@". Both spellings must
    // give equal parameters, so that factories have a single form to deal with.
    EXPECT_EQ(compact(object(readObject(json(R"("text")")).parameters)),
              compact(object(readObject(json(R"({"@": "text"})")).parameters)));
    // Only a string or a dictionary can describe an object, so a number is refused by its type.
    // When the dictionary is there but its "@" has the wrong type, the note names that key
    // instead.
    EXPECT_EQ(failureOf([] { readObject(json("3")); }).message, "Unsupported object type int");
    EXPECT_EQ(failureOf([] { readObject(json(R"({"@": 1})")); }).notes,
              std::vector<std::string>{"loading key: \"@\""});
}

TEST(FormDefinitions, ArgumentTypesAndOutputPages) {
    EXPECT_EQ(argumentTypeFromText("homescreentabid", true), ArgumentType::HomescreenTabId());
    // Ignoring case is the only leniency: the same lower-case text is refused once ignoreCase is
    // false, a trailing space is not trimmed, and empty text names no type. The quotes in the
    // message make the trailing space visible.
    for (const auto& [text, ignoreCase] : std::vector<std::pair<const char*, bool>>{
             {"homescreentabid", false}, {"AccountId ", true}, {"", true}}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(failureOf([&] { argumentTypeFromText(text, ignoreCase); }).message,
                  std::string("Could not create ArgumentType from string '") + text + "'");
    }

    // Routes are keyed by their exact text, so "/b" and "/B" are two entries. They iterate in byte
    // order, where capitals come before small letters: 'B' is 0x42, 'a' is 0x61 and 'b' is 0x62,
    // which gives "/B", "/a", "/b".
    CongregationInput input;
    input[krel::string("/b")];
    input[krel::string("/B")];
    input[krel::string("/a")];
    std::vector<std::string> keys;
    for (const auto& e : input)
        keys.push_back(str(e.first.view()));
    EXPECT_EQ(keys, (std::vector<std::string>{"/B", "/a", "/b"}));

    CongregationOutput output;
    // The second "/x" takes the place of the first and also moves to the end. Adding /x, /y, /z,
    // /x therefore leaves three pages in the order /y, /z, /x.
    for (const char* route : {"/x", "/y", "/z", "/x"}) {
        auto page = krel::make_shared<CongregatedPage>();
        page->route = *krel::route_pattern::parse(krel::string_ref(route));
        page->title = Rurezizer::Translations::TranslationRequest::raw(krel::string(krel::string_ref(route)));
        output.addPage(page);
    }
    std::vector<std::string> order;
    for (const auto& page : output.pages())
        order.push_back(str(page->route.to_string().view()));
    EXPECT_EQ(order, (std::vector<std::string>{"/y", "/z", "/x"}));
}

// Uses the validator's own walk, so nested entries are listed right after the entry that holds
// them. An entry without a string id is shown as "?" and keeps its place, so it cannot drop out of
// a comparison unnoticed.
std::vector<std::string> idsOf(const krel::array<object>& entries) {
    std::vector<std::string> out;
    Validator::forEachEntry(entries, [&](const dictionary& entry) {
        const object* id = entry.find(krel::string_ref("id"));
        out.push_back(id && id->is_string() ? str(id->get<krel::stable_array<char>>().view()) : "?");
    });
    return out;
}

// Takes definitions through the whole path: parse, load, transform into input per route,
// congregate into pages. Nothing is caught here, so a test that wraps the call in failureOf sees a
// refusal from any of these stages.
CongregationOutput congregate(const std::vector<std::string>& baseline,
                              const std::vector<std::string>& overlays) {
    // Besides the single seeds that file() records, the whole set is recorded as one seed, a
    // document per line. The newline goes in front of each document except the first, so the seed
    // has no blank line at either end.
    std::string seed;
    for (const std::string& text : baseline)
        seed += (seed.empty() ? "" : "\n") + compact(json(text));
    for (const std::string& text : overlays)
        seed += (seed.empty() ? "" : "\n") + compact(json(text));
    record_fuzz_seed("form_definition_fuzz", seed);
    // The order of both lists is kept, and it matters for overlays: a later one can refer to
    // entries that an earlier one added.
    krel::array<InputData> b, o;
    for (const std::string& text : baseline)
        b.push_back(loadInputData(file("base.json", text)));
    for (const std::string& text : overlays)
        o.push_back(loadInputData(file("overlay.json", text)));
    return Congregator::congregate(CongregationInputTransformer::transform(b, o));
}

// Shared by the congregation, refusal and service tests, which depend on its details: "a" has its
// widget as a dictionary so that an edit can reach into it, "group" has an items array to serve as
// a nested anchor, and the widget and storage names are ones that testRegistry can build. The
// service tests also count its three top-level entries.
const char* const baselinePage =
    R"({"route": "/settings", "title": "Settings", "defaultStorage": "prefs", "items": [
    {"id": "a", "widget": {"@": "text"}},
    {"id": "group", "widget": {"@": "section", "items": [{"id": "g1", "widget": "text"}]}},
    {"id": "b", "widget": "text"}]})";

// A baseline and two overlays: adds in every placement, an edit, a replace, removes (one of an id
// that is not there) and, on another route, removeAll.
TEST(FormsCongregation, OverlaysTransformTheBaseline) {
    const CongregationOutput output = congregate(
        {baselinePage,
         R"({"route": "/other", "title": "O", "defaultStorage": "s", "items": [{"id": "o1", "widget": "t"}]})"},
        {R"({"route": "/settings", "title": "Overlaid", "transformations": [
              {"action": "add", "placement": "top", "item": {"id": "first", "widget": "t"}},
              {"action": "Add", "placement": {"after": "g1", "before": "g1"}, "item": {"id": "g0", "widget": "t"}},
              {"action": "ADD", "placement": {"bottomOf": "group"}, "item": {"id": "g2", "widget": "t"}},
              {"action": "Edit", "id": "a", "widget": {"label": "A", "@": null}, "condition": {"@": "c"}},
              {"action": "remove", "id": "b"},
              {"action": "Remove", "id": "nobody"}]})",
         R"({"route": "/settings", "transformations": [
              {"action": "Add", "placement": {"after": "a"}, "item": {"id": "c", "widget": "t"}},
              {"action": "Replace", "id": "first", "item": {"id": "new-first", "widget": "t"}}]})",
         R"({"route": "/other", "transformations": [{"action": "removeall"},
              {"action": "Add", "placement": "bottom", "item": {"id": "o2", "widget": "t"}}]})"});
    // "/other" comes first although its baseline is listed second, in keeping with the key order
    // of CongregationInput.
    ASSERT_EQ(output.pages().size(), 2);
    const CongregatedPage& other = *output.pages()[0];
    const CongregatedPage& settings = *output.pages()[1];
    EXPECT_EQ(str(other.route.to_string().view()), "/other");
    // The transformations of a page run in the order written: "removeall" drops o1, then the add
    // puts in o2. The other way round, o2 would be removed too. Action names are matched without
    // regard to case.
    EXPECT_EQ(idsOf(other.items), std::vector<std::string>{"o2"});
    // The first overlay turns a, group[g1], b into first, a, group[g0, g1, g2]. The entry g0 names
    // both "after" and "before" g1 and lands before it, b is removed, and removing the absent
    // "nobody" is not an error. The second overlay puts c after a and replaces "first" in place
    // with new-first.
    EXPECT_EQ(idsOf(settings.items),
              (std::vector<std::string>{"new-first", "a", "c", "group", "g0", "g1", "g2"}));
    // An overlay's title takes over from the baseline's. The second overlay for this route has no
    // title, and that leaves "Overlaid" standing.
    EXPECT_EQ(settings.title->toString().view(),
              krel::string_ref("RawTranslationRequest{ .raw =  Overlaid }"));
    // An edit merges into the entry instead of replacing it. In the widget, "label" is added and
    // "@" is deleted because its new value is null, while the condition is created because the
    // entry had none.
    EXPECT_EQ(compact(settings.items[1]), R"({"condition":{"@":"c"},"id":"a","widget":{"label":"A"}})");
    // Neither overlay for this route names a storage, so the baseline's value stays.
    EXPECT_EQ(compact(*settings.defaultStorage), R"("prefs")");
}

// Each case applies one faulty transformation to baselinePage. Editing needs care around null: it
// deletes a key, so deleting a condition or a widget key that the entry does not have counts as a
// failed edit, whereas removing an entry that does not exist is accepted.
TEST(FormsCongregation, RefusalsCarryTheirSteps) {
    struct Case {
        const char* transformations;
        const char* message;
        std::vector<std::string> innermostNotes; // the first notes, innermost first
    } cases[] = {
        {R"([1])", "Transformation must be a dict", {"applying transformation 1"}},
        {R"([{"id": "a"}])", "Action must contain 'action' key", {}},
        {R"([{"action": 1}])", "Action must be a string", {}},
        {R"([{"action": "Move"}])", "Unknown action type: Move", {}},
        {R"([{"action": "Add", "item": {"id": "x"}}])",
         "Add action must contain 'placement' key",
         {"extracting placement", "applying action Add"}},
        {R"([{"action": "Add", "placement": "middle", "item": {"id": "x"}}])",
         "Unknown placement: middle",
         {"extracting placement"}},
        {R"([{"action": "Add", "placement": {"near": "a"}, "item": {"id": "x"}}])",
         "Unknown placement: {\"near\":\"a\"}",
         {}},
        {R"([{"action": "Add", "placement": {"after": 1}, "item": {"id": "x"}}])",
         "Anchor must be a string id",
         {}},
        {R"([{"action": "Add", "placement": 1, "item": {"id": "x"}}])",
         "Invalid type for placement, expected string or dictionary",
         {}},
        {R"([{"action": "Add", "placement": "top"}])",
         "Add action must contain 'item'",
         {"applying action Add"}},
        {R"([{"action": "Add", "placement": "top", "item": 1}])", "Add action 'item' must be a dict", {}},
        {R"([{"action": "Add", "placement": "top", "item": {"widget": "t"}}])",
         "Item must contain 'id'",
         {"adding item at placement Top"}},
        {R"([{"action": "Add", "placement": {"before": "zz"}, "item": {"id": "x"}}])",
         "Widget with id zz not found",
         {"adding item at placement Before zz"}},
        {R"([{"action": "Add", "placement": {"topOf": "a"}, "item": {"id": "x"}}])",
         "Widget a is not an iterable widget as it does not contain 'items'",
         {}},
        {R"([{"action": "Remove"}])", "Remove action must contain 'id'", {}},
        {R"([{"action": "Replace", "id": "zz", "item": {"id": "x"}}])",
         "Failed to replace item zz as it was not found!",
         {"applying replace action {\"action\":\"Replace\",\"id\":\"zz\",\"item\":{\"id\":\"x\"}}"}},
        {R"([{"action": "Replace", "id": "a"}])", "Replace action must contain 'item'", {}},
        {R"([{"action": "Edit", "id": "a", "style": {}}])",
         "Invalid key style in edit action",
         {"sanity checking edit action"}},
        {R"([{"action": "Edit", "id": "a", "widget": 1}])", "Edit action for key widget must be a dict", {}},
        {R"([{"action": "Edit", "id": "a", "condition": null}])", "Failed to edit item a!", {}},
        {R"([{"action": "Edit", "id": "a", "widget": {"missing": null}}])", "Failed to edit item a!", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transformations);
        // The case text is pasted in as the value of "transformations", so it has to be a complete
        // JSON array.
        const std::string overlay =
            std::string(R"({"route": "/settings", "transformations": )") + c.transformations + "}";
        const Failure failure = failureOf([&] { congregate({baselinePage}, {overlay}); });
        EXPECT_EQ(failure.message, c.message);
        // Stops the test before the loop below could read past the end of a list that is shorter
        // than expected.
        ASSERT_GE(failure.notes.size(), c.innermostNotes.size());
        // Only the beginning of the list is compared. The outer notes have the same shape for each
        // case and are checked once, after the loop.
        for (std::size_t i = 0; i < c.innermostNotes.size(); ++i)
            EXPECT_EQ(failure.notes[i], c.innermostNotes[i]);
        // Then the transformation as written, then the page.
        ASSERT_GE(failure.notes.size(), 2u);
        // A starts-with test: rfind from position 0 can match only at the very beginning. The note
        // ends with the transformation's own text, which differs from case to case, so only the
        // prefix is compared.
        EXPECT_EQ(failure.notes[failure.notes.size() - 2].rfind("applying transformation ", 0), 0u);
        EXPECT_EQ(failure.notes.back(), "applying transformations for page: /settings");
    }
    // An edit that a later entry of the same id takes succeeds; nested anchors get nested adds.
    const CongregationOutput later = congregate(
        {R"({"route": "/p", "title": "P", "defaultStorage": "s", "items": [{"id": "d", "widget": {"@": "w"}},
            {"id": "box", "widget": {"@": "c", "items": null}}, {"id": "d", "widget": {"@": "w", "x": 1}}]})"},
        {R"({"route": "/p", "transformations": [{"action": "Edit", "id": "d", "widget": {"x": null}},
            {"action": "Add", "placement": {"topOf": "box"}, "item": {"id": "in", "widget": "w"}}]})"});
    // The first "d" has no "x", so the edit does not apply to it and the search moves on to the
    // second "d", where "x" is deleted. Duplicate ids are accepted at this stage; it is the
    // validator that refuses them.
    EXPECT_EQ(compact(later.pages()[0]->items[2]), R"({"id":"d","widget":{"@":"w"}})");
    // The box holds "items": null and still accepts the add, which makes "in" its first entry. A
    // widget with no "items" key at all is refused as not iterable, as the topOf case above shows.
    EXPECT_EQ(idsOf(later.pages()[0]->items), (std::vector<std::string>{"d", "box", "in", "d"}));
    EXPECT_EQ(failureOf([] { congregate({R"({"route": "no-slash", "items": [{"id": "x"}]})"}, {}); }).message,
              "Invalid route: no-slash");
    // A baseline entry that is not a dictionary is refused in the words of the Add action, so
    // changing that message affects baseline definitions as well as overlays.
    EXPECT_EQ(failureOf([] { congregate({R"({"route": "/a", "items": [1]})"}, {}); }).message,
              "Add action 'item' must be a dict");
}

// The search for an id goes no deeper than the reader's bound, whatever an overlay was built with.
TEST(FormsCongregation, FindingEntriesIsBoundedInDepth) {
    // The nest is built in code because a text this deep would exceed the reader's own bound.
    // Three times the limit leaves no doubt that the search has to stop on the way down.
    object deep(dictionary{});
    for (std::int32_t i = 0; i < 3 * krel::json2::max_nesting_depth; ++i) {
        krel::array<object> wrap;
        // Moving hands the nest built so far to the new array without copying it, and the next
        // line gives the moved-from variable a new value before it is used again.
        wrap.push_back(std::move(deep));
        deep = object(std::move(wrap));
    }
    krel::array<object> page;
    page.push_back(std::move(deep));
    // No entry has the id "x", so this is not expected to run. If it did, it would report success,
    // no exception would be raised, and the expectation below would fail.
    Transformer::ItemTransformer never = [](krel::array<object>&, std::int32_t) {
        return Transformer::ApplicationResult::Applied;
    };
    EXPECT_EQ(failureOf([&] { Transformer::applyToItem(page, "x", never); }).message,
              "Entries nested deeper than 512 levels");

    // The entry "y" sits in the items of x's widget, so the search has to go through the widget of
    // an entry that does not match.
    krel::array<object> shallow;
    shallow.push_back(json(R"({"id": "x", "widget": {"items": [{"id": "y"}]}})"));
    int calls = 0;
    // The transformer receives the array that holds the match and the position in it, not just the
    // entry. That is what allows a transformation to insert next to an entry or take it out.
    Transformer::ItemTransformer count = [&](krel::array<object>& holder, std::int32_t index) {
        ++calls;
        EXPECT_EQ(compact(holder[index]), R"({"id":"y"})");
        return Transformer::ApplicationResult::Applied;
    };
    EXPECT_EQ(Transformer::applyToItem(shallow, "y", count), Transformer::ApplicationResult::Applied);
    EXPECT_EQ(calls, 1);
    // An id of the wrong type raises an error even though another id is being looked for; it is
    // not passed over as a mismatch.
    EXPECT_EQ(failureOf([&] {
                  krel::array<object> badId;
                  badId.push_back(json(R"({"id": 3})"));
                  Transformer::applyToItem(badId, "y", count);
              }).message,
              "Expected one of: [string], but was: int");
}

TEST(FormsValidator, RefusesIncompleteOrAmbiguousPages) {
    struct Case {
        std::vector<std::string> pages; // route, then whether title/storage are set: "R|ts"
        const char* items;              // of the last page
        const char* message;            // empty when the output passes
    } cases[] = {
        {{}, "[]", ""},
        {{"/a|"}, "[]", "Name was not set!"},
        {{"/a|t"}, "[]", "Default storage was not set!"},
        {{"/|ts"}, "[]", "The route '/' is empty!"},
        {{"/a/|ts"}, "[]", "The route '/a/' contains empty sections!"},
        {{"/1a|ts"},
         "[]",
         "The route '/1a' contains a segment that does not start with an alphabetic character!"},
        {{"/_a|ts"},
         "[]",
         "The route '/_a' contains a segment that does not start with an alphabetic character!"},
        {{"/a/**|ts"}, "[]", "The route '/a/**' contains a greedy wildcard!"},
        {{"/a/{}|ts"}, "[]", "The route '/a/{}' contains empty parameters!"},
        {{"/a/{Account}|ts"},
         "[]",
         "The argument 'Account' in the URL '/a/{Account}' is not a valid argument type!"},
        {{"/a/{accountid}|ts"}, "[]", ""},
        {{"/a/{AccountId}|ts", "/a/{NRRuleId}|ts"},
         "[]",
         "There are pages with conflicting URLs '/a/{NRRuleId}' and '/a/{AccountId}'!"},
        {{"/a/x|ts", "/a/X|ts"}, "[]", ""},
        {{"/a|ts"}, R"([{"id": "x", "widget": {"items": [{"id": "x"}]}}])", "The ID 'x' is duplicated!"},
        {{"/a|ts", "/b|ts"}, R"([{"id": "x", "condition": {"items": [{"id": "x"}]}}])", ""},
        {{"/a|ts"}, R"([{"widget": "w"}])", "Key not found: \"id\""},
        // Checks run in order over all pages: a title problem before an earlier page's route problem.
        {{"/|ts", "/b|s"}, "[]", "Name was not set!"},
    };
    for (const Case& c : cases) {
        CongregationOutput output;
        std::string trace;
        for (const std::string& pageText : c.pages) {
            trace += pageText + " ";
            // The page text is split at the bar: "/a/x|ts" gives the route "/a/x" and the flags
            // "ts". The bar has to be there even with no flags, as in "/a|"; without it the whole
            // text, route letters included, would be read as flags.
            const std::string route = pageText.substr(0, pageText.find('|'));
            const std::string flags = pageText.substr(pageText.find('|') + 1);
            auto page = krel::make_shared<CongregatedPage>();
            // The result is dereferenced unchecked, so a case may only use routes that the parser
            // accepts.
            page->route = *krel::route_pattern::parse(krel::string_ref(route.c_str()));
            if (flags.find('t') != std::string::npos)
                page->title = Rurezizer::Translations::TranslationRequest::raw(krel::string("T"));
            if (flags.find('s') != std::string::npos)
                page->defaultStorage = object("s");
            // Every page of a case gets these same items. In the case with "/a" and "/b" the id
            // "x" is therefore on both pages and passes, since ids need to be unique only within a
            // page. Its second "x" lies under the condition, and only items under the widget count
            // as nested entries.
            page->items = json(c.items).get<krel::array<object>>();
            output.addPage(page);
        }
        SCOPED_TRACE(trace + c.items);
        const Failure failure = failureOf([&] { Validator::validate(output); });
        EXPECT_EQ(failure.message, c.message);
        // A passing case has no notes, and calling back() on an empty vector is undefined, so the
        // outermost note is checked only after a throw.
        if (failure.raised) {
            EXPECT_EQ(failure.notes.back(), "validating congregated output");
        }
    }
}

// ---- building ------------------------------------------------------------------------------------

// What test factories make: the parameters they were given, the storage in force, and what the
// factory built inside.
struct Made final : FormObject {
    std::string type;
    // Compact JSON of the parameters for simple factories, the resolved route for "link", and left
    // empty by "section".
    std::string parameters;
    // Held weakly, so a made object does not keep the storage alive. lock() gives the storage only
    // while something else, such as the built page, still owns it, so tests must keep the page
    // while they compare.
    krel::weak_ptr<FormObject> storage;
    std::vector<FormEntry> children;
};

// Returns the type and its parameters in one string, for instance: text {"@":"text"}. An empty
// pointer and an object that is not a Made both give "null".
std::string typeOf(const krel::shared_ptr<FormObject>& o) {
    auto made = krel::dynamic_pointer_cast<Made>(o);
    return made ? made->type + " " + made->parameters : "null";
}

// Each call creates a new registry with its own factories, so tests do not share state. Type names
// that are not set here, such as "nothing", "never" and "disk", are what the failure cases rely
// on.
krel::shared_ptr<FormsFactoryRegistry> testRegistry() {
    auto registry = krel::make_shared<FormsFactoryRegistry>();
    // The factory keeps the bare pointer to the name, which is fine for the string literals passed
    // below. A name from a temporary string would dangle by the time the factory runs.
    const auto simple = [](const char* type) {
        return Factory([type](const InflationRequest& request) {
            auto made = krel::make_shared<Made>();
            made->type = type;
            made->parameters = compact(object(request.parameters));
            made->storage = request.storage;
            return krel::shared_ptr<FormObject>(made);
        });
    };
    registry->widgets.set(krel::string("text"), simple("text"));
    registry->widgets.set(krel::string("section"), Factory([](const InflationRequest& request) {
                              auto made = krel::make_shared<Made>();
                              made->type = "section";
                              made->storage = request.storage;
                              // If items are missing or are not an array, the section simply has
                              // no children. Each child is built with the request's own context,
                              // which is how nested entries come to see the storage of the entry
                              // around them and the path being built.
                              const object* items = request.parameters.find(krel::string_ref("items"));
                              if (items && items->is_array())
                                  for (const object& child : items->get<krel::array<object>>())
                                      made->children.push_back(
                                          request.context.builder->buildEntry(child, request.context, {}));
                              return krel::shared_ptr<FormObject>(made);
                          }));
    registry->widgets.set(
        krel::string("link"), Factory([](const InflationRequest& request) {
            auto made = krel::make_shared<Made>();
            made->type = "link";
            // The parameters in the route are filled in from the path of the page being built:
            // with /accounts/{AccountId} opened as /accounts/42, the link becomes "/accounts/42".
            // If the page supplies no AccountId, resolving raises an error.
            made->parameters =
                str(request.context.builder->resolveRoute("/accounts/{AccountId}", request.context).view());
            return krel::shared_ptr<FormObject>(made);
        }));
    registry->widgets.set(krel::string("broken"),
                          Factory([](const InflationRequest&) -> krel::shared_ptr<FormObject> {
                              // The body only raises, so the lambda has to spell out its return
                              // type to fit the Factory signature.
                              krel::raise(FormsException("factory failed"), KREL_LOCATION);
                          }));
    registry->conditions.set(krel::string("always"), simple("always"));
    registry->storages.set(krel::string("prefs"), simple("prefs"));
    registry->storages.set(krel::string("memory"), simple("memory"));
    return registry;
}

// The storage is JSON text, which gives three situations: a quoted name for a normal storage, the
// text "null" for a storage that is present but null, and a null pointer for no storage at all.
CongregatedPage page(const char* route, const char* items, const char* storage = R"("prefs")") {
    CongregatedPage p;
    p.route = *krel::route_pattern::parse(krel::string_ref(route));
    p.title = Rurezizer::Translations::TranslationRequest::keyed(krel::string("title"));
    if (storage)
        p.defaultStorage = json(storage);
    p.items = json(items).get<krel::array<object>>();
    return p;
}

TEST(FormsBuilder, BuildsNestedEntriesWithTheStorageInForce) {
    const FormsBuilder builder(testRegistry());
    const CongregatedPage settings = page("/accounts/{AccountId}", R"([
        {"id": "plain", "widget": "text", "condition": "always"},
        {"id": "own", "storage": {"@": "memory", "size": 1}, "widget": {"@": "section", "items": [
            {"id": "inner", "widget": "text"},
            {"id": "innermost", "storage": "prefs", "widget": "link"}]}}])");
    const FormsPage built = builder.buildPage({settings, krel::string("/accounts/42")});
    // Only top-level entries are counted; "inner" and "innermost" belong to the section that built
    // them.
    ASSERT_EQ(built.entries.size(), 2);
    const FormEntry& plain = built.entries[0];
    EXPECT_EQ(str(plain.id.view()), "plain");
    // The widget was written as a bare string, yet the factory received the dictionary form with
    // "@".
    EXPECT_EQ(typeOf(plain.widget), R"(text {"@":"text"})");
    EXPECT_EQ(typeOf(plain.condition), R"(always {"@":"always"})");
    EXPECT_EQ(typeOf(plain.storage), R"(prefs {"@":"prefs"})");
    // With no storage of its own, the entry takes the page's default, and the widget factory was
    // handed that very object, not an equal one.
    EXPECT_EQ(krel::dynamic_pointer_cast<Made>(plain.widget)->storage.lock(), plain.storage);

    const FormEntry& own = built.entries[1];
    EXPECT_EQ(typeOf(own.storage), R"(memory {"@":"memory","size":1})");
    const auto section = krel::dynamic_pointer_cast<Made>(own.widget);
    // An entry's own storage has to be made before its widget, because the widget's factory is
    // given it.
    EXPECT_EQ(section->storage.lock(), own.storage);
    ASSERT_EQ(section->children.size(), 2u);
    // Pointers are compared, not descriptions: "inner" shares the memory storage of the entry
    // around it rather than falling back to the page's prefs. "innermost" names a storage itself
    // and gets a different object.
    EXPECT_EQ(section->children[0].storage, own.storage);
    EXPECT_NE(section->children[1].storage, own.storage);
    EXPECT_EQ(typeOf(section->children[1].widget), "link /accounts/42");
    EXPECT_FALSE(own.condition);
}

// Entries are counted from 1 in the notes. A failure inside a factory or an unknown type adds an
// "inflating" note, while a description that cannot be read fails before its type is known and has
// none. The default storage is built even for a page without entries, so a bad one fails there
// too.
TEST(FormsBuilder, FailuresNameEntryAndPage) {
    const FormsBuilder builder(testRegistry());
    struct Case {
        const char* items;
        const char* storage;
        const char* message;
        std::vector<std::string> notes;
    } cases[] = {
        {R"([{"id": "a", "widget": "broken"}])",
         R"("prefs")",
         "factory failed",
         {"inflating widget 'broken'", "building entry #1", "building page /p"}},
        {R"([{"id": "a", "widget": "text"}, {"id": "b", "widget": "nothing"}])",
         R"("prefs")",
         "Unknown widget type 'nothing'",
         {"inflating widget 'nothing'", "building entry #2", "building page /p"}},
        {R"([{"id": "a", "widget": 3}])",
         R"("prefs")",
         "Unsupported object type int",
         {"building entry #1", "building page /p"}},
        {R"([{"widget": "text", "zeta": 1, "alpha": 2}])",
         R"("prefs")",
         "Unknown key alpha inside of an entry ",
         {"building entry #1", "building page /p"}},
        {R"([{"widget": "text"}])",
         R"("prefs")",
         "Key not found: \"id\"",
         {"building entry #1", "building page /p"}},
        {R"([5])",
         R"("prefs")",
         "Entry data must be a dictionary",
         {"building entry #1", "building page /p"}},
        {R"([{"id": "a"}])",
         R"("prefs")",
         "Entry data must contain 'widget' key",
         {"building entry #1", "building page /p"}},
        {R"([{"id": "a", "widget": "text", "condition": "never"}])",
         R"("prefs")",
         "Unknown condition type 'never'",
         {"inflating condition 'never'", "building entry #1", "building page /p"}},
        {R"([])", "null", "Unsupported object type null", {"building page /p"}},
        {R"([])",
         R"("disk")",
         "Unknown storage type 'disk'",
         {"inflating storage 'disk'", "building page /p"}},
        {R"([])", nullptr, "No default storage found!", {"building page /p"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.items);
        const CongregatedPage p = page("/p", c.items, c.storage);
        const Failure failure = failureOf([&] { builder.buildPage({p, krel::string("/p")}); });
        // In the case with two unknown keys and no id, "alpha" is reported although "zeta" is
        // written first, and before the missing id is noticed. Unknown keys are thus checked ahead
        // of the id, in key order.
        EXPECT_EQ(failure.message, c.message);
        EXPECT_EQ(failure.notes, c.notes);
    }
    const CongregatedPage p = page("/p", "[]");
    // The builder checks the path against the page's route itself and does not depend on the
    // caller having picked the right page.
    EXPECT_EQ(failureOf([&] {
                  builder.buildPage({p, krel::string("/q")});
              }).message,
              "Route /p does not match /q");
    // The path matches and supplies an NRRuleId, but the link needs an AccountId. A value of
    // another argument type is not used in its place.
    const CongregatedPage unresolved = page("/p/{NRRuleId}", R"([{"id": "l", "widget": "link"}])");
    EXPECT_EQ(failureOf([&] {
                  builder.buildPage({unresolved, krel::string("/p/7")});
              }).message,
              "Route /accounts/{AccountId} contains unresolved parameters");
}

// The pages go in as /{AccountId}, /a/b, /a, /a and come out as /a, /a/b, /{AccountId}: fixed
// segments sort before parameters, whatever order they were passed in.
TEST(FormsBuilder, ModelListsPagesInRouteOrder) {
    FormsBuilder builder(testRegistry());
    krel::array<krel::shared_ptr<CongregatedPage>> pages;
    for (const char* route : {"/{AccountId}", "/a/b", "/a", "/a"}) {
        auto p = krel::make_shared<CongregatedPage>(page(route, "[]"));
        p->title = Rurezizer::Translations::TranslationRequest::raw(krel::string(krel::string_ref(route)));
        pages.push_back(p);
    }
    // This is the second "/a". The model keeps one page per route, and the title shows that the
    // later one won.
    pages.back()->title = Rurezizer::Translations::TranslationRequest::raw(krel::string("later"));
    const FormsModel model = builder.buildModel({pages, krel::string("/a/b")});
    std::vector<std::string> routes;
    for (const auto& e : model.pages)
        routes.push_back(str(e.first.to_string().view()) + " " + str(e.second.title.toString().view()));
    EXPECT_EQ(routes,
              (std::vector<std::string>{"/a RawTranslationRequest{ .raw =  later }",
                                        "/a/b RawTranslationRequest{ .raw =  /a/b }",
                                        "/{AccountId} RawTranslationRequest{ .raw =  /{AccountId} }"}));
    EXPECT_EQ(str(model.entrypoint.view()), "/a/b");
    // The entrypoint has to be the route of a listed page. "/b" is refused even though
    // /{AccountId} is among the pages.
    EXPECT_EQ(failureOf([&] {
                  builder.buildModel({pages, krel::string("/b")});
              }).message,
              "Entrypoint /b not found");
    // The page that loses its title is /{AccountId}, while the entrypoint "/a" is valid, so a
    // single untitled page is enough to fail the whole model.
    pages[0]->title.reset();
    EXPECT_EQ(failureOf([&] { builder.buildModel({pages, krel::string("/a")}); }).message, "No name found!");
}

// ---- the service -----------------------------------------------------------------------------------

class Entries final : public krel::incident::consumer {
public:
    // The filter lets everything through; the choice by level is made in consume.
    Entries()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}
    // Keeps warnings and anything more severe, so routine entries do not disturb the exact lists
    // that the tests compare.
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        if (e->level >= static_cast<std::int32_t>(krel::incident::level::warning))
            messages.push_back(str(e->message.view()));
    }
    // Returns what was logged since the last call and empties the list, so each check covers only
    // the steps before it. The pump has to run until the flush message arrives, otherwise entries
    // still on their way would be missed. That message writes to a local variable, so it must not
    // run after this function returns; a timeout shows up as a failed expectation.
    std::vector<std::string> take() {
        bool flushed = false;
        flush(krel::make_message([&] { flushed = true; }));
        EXPECT_TRUE(pump.run_until([&] { return flushed; }, 10000));
        return std::exchange(messages, {});
    }
    std::vector<std::string> messages;
    krel::message_pump pump;
};

class TestRegistryService final : public FormsFactoryRegistryService {
public:
    krel::shared_ptr<FormsFactoryRegistry> createFactoryRegistry() override { return testRegistry(); }
    // Matches the route of baselinePage. A model builds only if its entrypoint is among the pages,
    // so the definitions given to a service with this registry must include "/settings".
    krel::string getEntrypoint() override { return krel::string("/settings"); }
};

// Assets that carry form files and nothing else.
class FormAssets final : public Rurezizer::BundledAssets::BundledAssetsService {
public:
    krel::optional<krel::xml::tree> accountDefaults() override { return nullptr; }
    krel::optional<krel::xml::tree> gsmAccountDefaults() override { return nullptr; }
    krel::optional<krel::xml::tree> initialScreen() override { return nullptr; }
    krel::optional<object> homescreen() override { return nullptr; }
    krel::optional<krel::xml::tree> bundledProvisioning() override { return nullptr; }
    krel::optional<krel::string> bundledTheme() override { return nullptr; }
    krel::optional<krel::xml::tree> tracking() override { return nullptr; }
    krel::optional<object> functions() override { return nullptr; }
    krel::optional<krel::string> platformAsset(krel::array_const_ref<char>) override { return nullptr; }
    krel::optional<Rurezizer::Translations::FragmentData> translations(krel::array_const_ref<char>) override {
        return nullptr;
    }
    // Supplies the same page that other tests set by hand, so the service can be checked with no
    // call to setBaseline.
    krel::optional<krel::array<Rurezizer::BundledAssets::FormFile>> getFormFiles() override {
        krel::array<Rurezizer::BundledAssets::FormFile> files;
        files.push_back({krel::string("settings.json"), json(baselinePage)});
        return files;
    }
};

// Brings up the forms service through the locator, as opposed to constructing it directly, so its
// dependencies are resolved too. The Registry parameter selects the factories and the entrypoint;
// the assets service is registered only on request, which also shows that the forms service works
// without one.
template <class Registry, bool withAssets = false> struct StartedForms {
    StartedForms() {
        krel::service_collection collection;
        if (withAssets)
            collection.register_service(
                krel::service_definition::make<FormAssets, Rurezizer::BundledAssets::BundledAssetsService>(
                    [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<FormAssets>()); }));
        collection.register_service(krel::service_definition::make<Registry, FormsFactoryRegistryService>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<Registry>()); }));
        FormsServiceImpl::registerService(collection);
        // The collection is moved away here, so every registration has to come before this line.
        locator = krel::service_locator::create(std::move(collection), {});
        locator->acquire_dependencies();
        // The tests work with the implementation type, hence the cast from the resolved interface.
        // It would give a null pointer if another implementation were registered.
        forms = krel::dynamic_pointer_cast<FormsServiceImpl>(locator->resolve<FormsService>().lock());
    }
    // Declared before forms, so it is destroyed after it: the service reference is released while
    // the locator still exists.
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<FormsServiceImpl> forms;
};

TEST(FormsService, ServesPagesAndLogsWhatFails) {
    // Created ahead of the services so that entries logged while they start are caught as well.
    Entries log;
    {
        // The program's own set-up: the stand-by registry and no definitions.
        StartedForms<FormsFactoryRegistryServiceMock> standBy;
        // Without definitions the entrypoint cannot be found, and here the error reaches the
        // caller. It is not logged as a warning either: the list checked below holds just the
        // message from getPage.
        EXPECT_EQ(failureOf([&] { standBy.forms->getFormsModel(); }).message, "Entrypoint  not found");
        EXPECT_FALSE(standBy.forms->getPage("/"));
        EXPECT_EQ(log.take(), std::vector<std::string>{"Page not found for path /"});
    }
    StartedForms<TestRegistryService> started;
    FormsServiceImpl& forms = *started.forms;
    forms.setBaseline({file("base.json", baselinePage)});
    // An overlay may bring plain items for a route that the baseline lacks, and this creates a new
    // page. Together with "/settings" that makes the two pages counted below.
    forms.setOverlay(
        OverlaySource::Provisioning,
        {file("o.json", R"({"route": "/accounts/{AccountId}", "title": "A", "defaultStorage": "prefs",
                                        "items": [{"id": "l", "widget": "link"}]})")});
    const krel::optional<FormsModel> model = forms.getFormsModel();
    ASSERT_TRUE(model);
    EXPECT_EQ(model->pages.size(), 2);
    const krel::optional<FormsPage> settings = forms.getPage("/settings");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->entries.size(), 3);
    // A page can be requested by its route pattern plus arguments. The unrelated "Other" is
    // ignored, and of the two AccountId values the first is used, so the link resolves to
    // /accounts/7 and not /accounts/8.
    const krel::optional<FormsPage> account =
        forms.getPage(PageRequest{krel::string("/accounts/{AccountId}"),
                                  {{krel::string("Other"), krel::string("x")},
                                   {krel::string("AccountId"), krel::string("7")},
                                   {krel::string("AccountId"), krel::string("8")}}});
    ASSERT_TRUE(account);
    EXPECT_EQ(typeOf(account->entries[0].widget), "link /accounts/7");
    // These four requests fail in four different ways, each giving an empty result and one log
    // entry. The list below has them in the order of the calls, and the successful requests before
    // them add nothing to it.
    EXPECT_FALSE(forms.getPage(PageRequest{krel::string("/accounts/{AccountId}"), {}}));
    EXPECT_FALSE(forms.getPage("/a/**"));
    EXPECT_FALSE(forms.getPage("nothing"));
    EXPECT_FALSE(forms.getPage("/missing"));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"Route contains unresolved parameters",
                                                    "Route contains greedy wildcard", "Failed to parse route",
                                                    "Page not found for path /missing"}));

    // A bad overlay leaves no model, logged at once and again at every request.
    forms.setOverlay(OverlaySource::GlobalExternalProvisioning,
                     {file("bad.json", R"({"route": "/x", "items": []})")});
    // The bad file concerns only "/x", yet "/settings" is gone as well, because all pages come
    // from one model.
    EXPECT_FALSE(forms.getPage("/settings"));
    EXPECT_FALSE(forms.getFormsModel());
    // Five entries from three calls: setOverlay logs one failed build, then getPage and
    // getFormsModel each log another failed build followed by "No forms model available".
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{"Failed to build forms model", "Failed to build forms model",
                                        "No forms model available", "Failed to build forms model",
                                        "No forms model available"}));
    // An empty list clears the overlay of this source, and the next request works again without
    // the baseline being set anew.
    forms.setOverlay(OverlaySource::GlobalExternalProvisioning, {});
    EXPECT_TRUE(forms.getPage("/settings"));

    // The application's own files are the baseline from the start.
    StartedForms<TestRegistryService, true> packaged;
    // No baseline is set on this instance, so the three entries can only come from the form file
    // in FormAssets.
    const krel::optional<FormsPage> fromAssets = packaged.forms->getPage("/settings");
    ASSERT_TRUE(fromAssets);
    EXPECT_EQ(fromAssets->entries.size(), 3);
}

} // namespace
