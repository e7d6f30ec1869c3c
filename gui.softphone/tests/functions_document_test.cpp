// Whole functions input documents: broken records are skipped one warning each while the rest load,
// top-level faults and documents past the reader's bounds fail whole, and the function store reads
// the packaged document at start and keeps what it had when a later document fails.

#include "gui.softphone/shared/Functions/Definitions/FunctionsFrameworkInputData.h"
#include "gui.softphone/shared/Functions/Impl/StoreServiceImpl.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "definitions_test_support.h"
#include "fuzz_seed_support.h"
#include "krel_service_locator.h"
#include "shared/BundledAssets/BundledAssetsService.h"

namespace {

using namespace Rurezizer::Functions::Definitions;
using definitions_test::dict;
using definitions_test::failureOf;
using definitions_test::json;
using definitions_test::LogRecorder;
using definitions_test::str;
using Rurezizer::Functions::StoreService;
using Rurezizer::Functions::StoreServiceImpl;

// These tests run FunctionsFrameworkInputData::fromJson directly on small documents, then run
// StoreServiceImpl inside a service locator whose only other service is a fake holder of one
// document. The record texts below are joined into brokenFixture, which serves both halves, so the
// warnings seen from the parser can be compared with those seen from the store. Each LogRecorder
// is created before the load it watches, because the messages come out during the load. Tests that
// index a list or the log check its size first.
const std::string goodButton =
    R"({"id": "b-good", "definition": {"location": {"@": "homeBar", "slot": "custom1"},
    "interactions": {"press": "f-good"}, "style": {"labels": {"normal": "Go"}, "tooltip": "Go"}}})";
const std::string goodTrigger =
    R"({"id": "t-good", "definition": {"@": "callState", "state": "Ringing"}, "function": "f-good"})";
// The button's press and the trigger both name f-good, so the three good records agree with each
// other. The bounds test also takes this record and adds an oversized condition to it, so it has
// to stay valid by itself.
const std::string goodFunction = R"({"id": "f-good", "definition": {"@": "toggleMute"}})";

// One bad button, trigger and function between good ones.
const std::string brokenFixture = R"({"version": 7,
  "buttons": [)" + goodButton + R"(, {"id": "b-bad", "definition": {"location": {"@": "keypad"}}}],
  "triggers": [{"id": "t-bad", "definition": {"@": "teleport"}, "function": "x"}, )" +
                                  goodTrigger + R"(],
  "functions": [)" + goodFunction +
                                  R"(, {"id": "f-bad"}, {"id": "f-two", "definition": {"@": "hangup"}}]})";

// Keeps the part of each message before its first comma, which leaves the fixed opening and drops
// the record's own details. A message without a comma is kept whole, since find then gives npos
// and substr runs to the end.
std::vector<std::string> prefixes(const std::vector<std::string>& messages) {
    std::vector<std::string> out;
    for (const std::string& m : messages)
        out.push_back(m.substr(0, m.find(',')));
    return out;
}

TEST(FunctionsDocument, BrokenRecordsAreSkippedWithOneWarningEach) {
    // The same text goes on as a seed for functions_document_fuzz, so the seed follows the fixture
    // when the fixture changes.
    record_fuzz_seed("functions_document_fuzz", brokenFixture);
    LogRecorder warnings;
    const FunctionsFrameworkInputData data = FunctionsFrameworkInputData::fromJson(dict(brokenFixture));
    EXPECT_EQ(data.version, 7);
    // An assertion, not an expectation, because the next line reads element 0 and must not run on
    // an empty list.
    ASSERT_EQ(data.buttons.size(), 1);
    EXPECT_EQ(str(data.buttons[0].id.view()), "b-good");
    ASSERT_EQ(data.triggers.size(), 1);
    EXPECT_EQ(str(data.triggers[0].id.view()), "t-good");
    // f-bad stands between f-good and f-two, so finding f-two at index 1 shows that reading went
    // on after the bad record, kept the order and left no gap.
    ASSERT_EQ(data.functions.size(), 2);
    EXPECT_EQ(str(data.functions[1].id.view()), "f-two");

    const std::vector<std::string> logged = warnings.take();
    ASSERT_EQ(logged.size(), 3u);
    // The order matters too: buttons are read first, then triggers, then functions, whatever fails
    // in them.
    EXPECT_EQ(prefixes(logged), (std::vector<std::string>{"Failed to parse button", "Failed to parse trigger",
                                                          "Failed to parse function"}));
    // Each carries the error's whole report: the message and its notes.
    EXPECT_NE(logged[0].find("Key not found: \"slot\""), std::string::npos) << logged[0];
    // The location of b-bad has a type but no slot, so the message names the missing key and the
    // note names the member that was being loaded when it was missed.
    EXPECT_NE(logged[0].find("loading key: \"location\""), std::string::npos) << logged[0];
    // Here the definition is present but its type is unknown, which costs one record and not the
    // document.
    EXPECT_NE(logged[1].find("Unknown trigger type: teleport"), std::string::npos) << logged[1];
    // f-bad has nothing but an id, so the fault lies in the record itself and not inside a
    // definition.
    EXPECT_NE(logged[2].find("Expected 'definition' member"), std::string::npos) << logged[2];
    EXPECT_NE(logged[2].find(". Skipping..."), std::string::npos) << logged[2];
}

// The version must be a whole number that fits 32 bits. 1.5 is not rounded, "1" is not converted,
// and 4294967296, which is 2^32 and would become 0 if its upper bits were dropped, is reported as
// out of range. A list that is present must be an array, so null is a fault and does not count as
// an absent list.
TEST(FunctionsDocument, TopLevelFaultsFailTheWholeDocument) {
    struct Case {
        const char* document;
        const char* message;
    } cases[] = {
        {"{}", "Key not found: \"version\""},
        {R"({"version": 1.5})", "Expected one of: [integer], but was: double"},
        {R"({"version": "1"})", "Expected one of: [integer], but was: string"},
        {R"({"version": 4294967296})", "Value \"4294967296\" out of range -2147483648..2147483647"},
        {R"({"version": 1, "buttons": null})", "Expected one of: [array], but was: null"},
        {R"({"version": 1, "functions": {}})", "Expected one of: [array], but was: dict"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        record_fuzz_seed("functions_document_fuzz", std::string(c.document));
        // The whole message is compared, not a part of it, so a change of wording in the reader
        // shows up here.
        EXPECT_EQ(failureOf([&] { FunctionsFrameworkInputData::fromJson(dict(c.document)); }).message,
                  c.message);
    }
    // The version alone makes a complete document; a list that is left out reads as empty.
    const FunctionsFrameworkInputData bare = FunctionsFrameworkInputData::fromJson(dict(R"({"version": 1})"));
    EXPECT_TRUE(bare.buttons.empty() && bare.triggers.empty() && bare.functions.empty());

    LogRecorder warnings;
    // The counterpart of the cases above: the lists are proper arrays and only elements in them
    // are wrong. The bare 1 is skipped and the good button after it still loads, while the trigger
    // without a definition is dropped, so two warnings are logged and nothing is raised.
    const FunctionsFrameworkInputData data =
        FunctionsFrameworkInputData::fromJson(dict(R"({"version": 1, "buttons": [1, )" + goodButton +
                                                   R"(], "triggers": [{"id": "t", "function": "f"}]})"));
    EXPECT_EQ(data.buttons.size(), 1);
    const std::vector<std::string> logged = warnings.take();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_NE(logged[0].find("Expected one of: [dict], but was: int"), std::string::npos);
    EXPECT_NE(logged[1].find("Key not found: \"definition\""), std::string::npos);
}

// Provisioning fills the document, so its sizes are bounded; past a bound nothing of it is read.
TEST(FunctionsDocument, DocumentsPastTheBoundsFailWhole) {
    krel::array<krel::json2::object> many;
    // The bound is included in the loop, so the array gets maxArrayLength + 1 elements, one more
    // than allowed. They are plain strings and not records, so a reader that went on to them would
    // have grounds only to skip elements, and the failure expected below has to come from the
    // length.
    for (std::int32_t i = 0; i <= FunctionsFrameworkInputData::maxArrayLength; ++i)
        many.push_back(krel::json2::object("x"));
    krel::json2::dictionary longList = dict(R"({"version": 1})");
    longList.set(krel::stable_array<char>("functions"), krel::json2::object(std::move(many)));

    krel::json2::dictionary longText = dict(R"({"version": 1})");
    krel::json2::dictionary condition;
    // One byte over the text bound; the letter a takes one byte, so length and byte count are the
    // same. The long text sits inside the condition of an otherwise good function, which shows
    // that a bound broken within a record fails the document instead of costing that record.
    condition.set(
        krel::stable_array<char>("@"),
        krel::json2::object(std::string(FunctionsFrameworkInputData::maxTextBytes + 1, 'a').c_str()));
    krel::array<krel::json2::object> one;
    krel::json2::dictionary function = dict(goodFunction);
    function.set(krel::stable_array<char>("condition"), krel::json2::object(std::move(condition)));
    one.push_back(krel::json2::object(std::move(function)));
    longText.set(krel::stable_array<char>("functions"), krel::json2::object(std::move(one)));

    // Built by code, deeper than any reader lets through.
    krel::json2::object deep(krel::json2::dictionary{});
    // Each turn moves the value into a new one-element array and makes that array the value, so
    // depth grows by one without copying what is inside. The result is max_nesting_depth + 2
    // arrays around an empty dictionary, and the document adds its own level on top.
    for (std::int32_t i = 0; i < krel::json2::max_nesting_depth + 2; ++i) {
        krel::array<krel::json2::object> wrap;
        wrap.push_back(std::move(deep));
        deep = krel::json2::object(std::move(wrap));
    }
    krel::json2::dictionary deepDocument = dict(R"({"version": 1})");
    deepDocument.set(krel::stable_array<char>("buttons"), std::move(deep));

    for (const krel::json2::dictionary* document : {&longList, &longText, &deepDocument}) {
        const definitions_test::Failure failure =
            failureOf([&] { FunctionsFrameworkInputData::fromJson(*document); });
        EXPECT_TRUE(failure.raised);
        // rfind with position 0 can match only at the start, so this tests the prefix. The rest of
        // the message depends on which bound was passed and is left open.
        EXPECT_EQ(failure.message.rfind("Functions input exceeds limits: ", 0), 0u) << failure.message;
    }
}

// Reads the file in one go. If it cannot be opened nothing is copied and the text stays empty,
// which the caller has to check before parsing.
std::string packagedText() {
    std::ifstream in(std::string(GUI_LOGIC_BUNDLE_FOLDER) + "/functions/functions.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives the store its document and answers nullptr for the other assets, so what the store holds
// after its start can come only from the constructor argument.
class Assets final : public Rurezizer::BundledAssets::BundledAssetsService {
public:
    explicit Assets(krel::optional<krel::json2::object> document) : _document(std::move(document)) {}
    krel::optional<krel::xml::tree> accountDefaults() override { return nullptr; }
    krel::optional<krel::xml::tree> gsmAccountDefaults() override { return nullptr; }
    krel::optional<krel::xml::tree> initialScreen() override { return nullptr; }
    krel::optional<krel::json2::object> homescreen() override { return nullptr; }
    krel::optional<krel::xml::tree> bundledProvisioning() override { return nullptr; }
    krel::optional<krel::string> bundledTheme() override { return nullptr; }
    krel::optional<krel::xml::tree> tracking() override { return nullptr; }
    krel::optional<krel::json2::object> functions() override { return _document; }
    krel::optional<krel::string> platformAsset(krel::array_const_ref<char>) override { return nullptr; }
    krel::optional<Rurezizer::Translations::FragmentData> translations(krel::array_const_ref<char>) override {
        return nullptr;
    }

private:
    krel::optional<krel::json2::object> _document;
};

// The store as the ContextFree stage starts it, over assets that hold `document` (or no assets
// service at all).
struct StartedStore {
    // The two optional layers tell two situations apart. With the outer one empty no assets
    // service is registered; with the outer one set and the inner one empty the service exists but
    // has no document. The store logs an error for the first and a warning for the second.
    explicit StartedStore(krel::optional<krel::optional<krel::json2::object>> assets) {
        krel::service_collection collection;
        if (assets)
            collection.register_service(
                krel::service_definition::make<Assets, Rurezizer::BundledAssets::BundledAssetsService>(
                    [document = *assets] {
                        // The document is captured by value, so the factory does not depend on how
                        // long the constructor's argument lives.
                        return krel::shared_ptr<krel::service_base>(krel::make_shared<Assets>(document));
                    }));
        StoreServiceImpl::registerService(collection);
        locator = krel::service_locator::create(std::move(collection), {});
        // Dependencies are acquired before the store is resolved, so by the time a test gets the
        // store it has already read the assets.
        locator->acquire_dependencies();
        store = locator->resolve<StoreService>().lock();
    }
    // Members are destroyed in reverse order, so the store pointer below is let go before the
    // locator that created the service. Keep this order.
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<StoreService> store;
};

// Returns the ids in the order the store holds them, so comparisons against a list check the order
// as well as the content.
std::vector<std::string> functionIds(const StoreService& store) {
    std::vector<std::string> out;
    for (const Function& f : store.current().functions)
        out.push_back(str(f.id.view()));
    return out;
}

// What the program ships reads without a single warning: this guards the packaged file.
TEST(FunctionStore, ReadsThePackagedDocumentAtStartWithoutWarnings) {
    const std::string text = packagedText();
    ASSERT_FALSE(text.empty());
    // Both recorders have to exist before StartedStore is built, because its constructor is where
    // the document is read.
    LogRecorder warnings;
    LogRecorder errors(krel::incident::level::error);
    StartedStore started(krel::optional<krel::json2::object>(json(text)));
    ASSERT_TRUE(started.store);
    // Version 1 also tells the packaged document from the empty one the store falls back to, whose
    // version is 0.
    EXPECT_EQ(started.store->current().version, 1);
    EXPECT_EQ(warnings.take(), std::vector<std::string>{});
    EXPECT_EQ(errors.take(), std::vector<std::string>{});
}

// The same fixture as in the parser test, now passed through the store, which must neither hide
// the three warnings nor add any of its own.
TEST(FunctionStore, BrokenRecordsInThePackagedPlaceLoadTheGoodOnes) {
    LogRecorder warnings;
    StartedStore started(krel::optional<krel::json2::object>(json(brokenFixture)));
    EXPECT_EQ(functionIds(*started.store), (std::vector<std::string>{"f-good", "f-two"}));
    EXPECT_EQ(started.store->current().buttons.size(), 1);
    EXPECT_EQ(started.store->current().triggers.size(), 1);
    EXPECT_EQ(prefixes(warnings.take()),
              (std::vector<std::string>{"Failed to parse button", "Failed to parse trigger",
                                        "Failed to parse function"}));
}

TEST(FunctionStore, MissingAssetsGiveTheEmptyDocument) {
    {
        LogRecorder warnings;
        // The service is there but holds no document.
        StartedStore started(krel::optional<krel::json2::object>{});
        EXPECT_EQ(started.store->current().version, 0);
        EXPECT_EQ(warnings.take(), std::vector<std::string>{"Failed to load bundled functions input data"});
    }
    // Both texts are valid JSON that cannot be a document: the first is an array, the second has
    // no version. The store treats them like an absent document, with the same single warning.
    for (const char* unreadable : {"[1]", R"({"buttons": []})"}) {
        SCOPED_TRACE(unreadable);
        LogRecorder warnings;
        StartedStore started(krel::optional<krel::json2::object>(json(unreadable)));
        EXPECT_EQ(started.store->current().version, 0);
        EXPECT_EQ(warnings.take(), std::vector<std::string>{"Failed to load bundled functions input data"});
    }
    {
        LogRecorder errors(krel::incident::level::error);
        // The empty braces leave the outer optional empty, so no assets service is registered at
        // all. That is logged as an error, and the store still starts with an empty document.
        StartedStore started({});
        EXPECT_TRUE(started.store->current().functions.empty());
        EXPECT_EQ(errors.take(), std::vector<std::string>{"BundledAssetsService not available"});
    }
}

// Later documents replace records by id; a document that fails whole changes nothing.
TEST(FunctionStore, LaterDocumentsMergeByIdAndFailedOnesChangeNothing) {
    // Leaves f-good and f-two at version 7 as the starting point for the merge.
    StartedStore started(krel::optional<krel::json2::object>(json(brokenFixture)));
    StoreService& store = *started.store;
    EXPECT_TRUE(
        store.load({json(R"({"version": 8, "functions": [{"id": "f-two", "definition": {"@": "ignore"}},
                                                                 {"id": "a-new", "definition": {"@": "hangup"}}]})")}));
    // a-new was the last record to arrive and still comes first, so the merged list is ordered by
    // id. f-good was not in the later document and stays.
    EXPECT_EQ(functionIds(store), (std::vector<std::string>{"a-new", "f-good", "f-two"}));
    EXPECT_EQ(store.current().version, 8);
    // Index 2 is f-two, which began as a hangup, so this shows the record was replaced and not
    // kept. The number is the position among the definition's alternatives and shifts when one is
    // inserted before it.
    EXPECT_EQ(store.current().functions[2].definition.index(), 28u); // ignore

    LogRecorder warnings;
    // The first input has no version and the second is not a dictionary. Each fails with its own
    // warning, and load returns false.
    EXPECT_FALSE(store.load({json(R"({"functions": []})"), json("[1]")}));
    EXPECT_EQ(warnings.take(),
              (std::vector<std::string>{"Failed to load functions input", "Failed to load functions input"}));
    // The first failed input carried an empty functions list; had any of it been applied, the ids
    // or the version could have changed.
    EXPECT_EQ(functionIds(store), (std::vector<std::string>{"a-new", "f-good", "f-two"}));
    EXPECT_EQ(store.current().version, 8);
}

} // namespace
