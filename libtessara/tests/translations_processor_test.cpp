// Merging and checking translation fragments: the entry grammar (platform and plural splits,
// overrides, "_default_only"), the fallback to the baseline for a broken overlay, the repairs of the
// sanity check and the resolution of quoted keys, each counted and reported once.
#include "translations_test_support.h"

#include "shared/Translations/Impl/IcuPluralProviderImpl.h"
#include "shared/Translations/Impl/Processor.h"
#include "shared/Translations/Impl/TranslationTemplate.h"
#include "shared/Translations/TranslationExceptions.h"
#include "shared/Translations/TranslationRequest.h"

#include "krel_json_parser.h"

#include <functional>
#include <string>

namespace {

using namespace Rurezizer::Translations;
using translations_test::fragment;
using translations_test::str;

// The result of one run: the tables and the report's text. The accessors answer marker texts
// instead of failing, so a missing entry shows up in the message of the comparison that expected
// it.
struct Outcome {
    ProcessedTranslations tables;
    std::string report;

    std::string singular(const char* key) const {
        const auto found = tables.singulars.find(krel::stable_array<char>(key));
        return found == tables.singulars.end() ? "<none>" : str(found->second.text.view());
    }
    std::string plural(const char* key, Plurality form) const {
        const auto found = tables.plurals.find(krel::stable_array<char>(key));
        if (found == tables.plurals.end())
            return "<none>";
        const auto text = found->second.get(form);
        return text ? str(text->view()) : "<absent>";
    }
    int occurrences(const std::string& text) const {
        int n = 0;
        // The search goes on one character after each hit, so overlapping matches would count
        // separately.
        for (std::size_t at = report.find(text); at != std::string::npos; at = report.find(text, at + 1))
            ++n;
        return n;
    }
};

// Runs the processor with the ICU plural rules. An exception from an unmergeable baseline passes
// through to the caller.
Outcome process(const krel::array<FragmentData>& fragments,
                const krel::array<krel::stable_array<char>>& locales) {
    TranslationsReport report("test", KREL_LOCATION);
    Outcome run;
    run.tables = processTranslations(
        report, locales, desktopTargetSystems, fragments,
        krel::shared_ptr<PluralProviderService>(krel::make_shared<IcuPluralProviderImpl>()));
    // The text is copied out before the commit, and the tests search this copy.
    run.report = str(report.text().view());
    report.commit();
    return run;
}

// Wraps one JSON text as the fragment "base.json". Without a third argument the fragment counts as
// a bundled baseline, so JSON that breaks the entry grammar raises here instead of being skipped.
Outcome process(const std::string& json, const std::vector<const char*>& locales = {"de", "_default"}) {
    return process(krel::array<FragmentData>{fragment("base.json", json)}, translations_test::list(locales));
}

TEST(TranslationsProcessor, EntryGrammar) {
    struct Case {
        const char* name;
        std::string json;
        const char* key;
        std::string expected; // the singular text
        // Repairs are counted, not raised: an entry without a usable text gets its own key as text
        // and costs one error.
        int errors;
    };
    // The locales are "de", then "_default". An entry with a German text but no default is served
    // and still costs an error. A missing quoted key is replaced by its name, so "[@{nothing}]"
    // becomes "[nothing]". In "@{n|1} / @{n|5}" the texts of n are default ones and follow English
    // rules: 1 picks "one", 5 picks "other", whose text is "many".
    const std::vector<Case> cases = {
        {"plain default", R"({"k":"Hello"})", "k", "Hello", 0},
        {"locale wins over default", R"({"k":{"_default":"Hello","de":"Hallo"}})", "k", "Hallo", 0},
        {"desktop over shared, others ignored", R"({"k":{"android":"A","desktop":"D","shared":"S"}})", "k",
         "D", 0},
        {"shared alone", R"({"k":{"ios":"I","shared":"S"}})", "k", "S", 0},
        {"platform names ignore case", R"({"k":{"Desktop":"D","shared":"S"}})", "k", "D", 0},
        {"platform split without this platform", R"({"k":{"android":"A"}})", "k", "k", 1},
        {"override replaces earlier texts", R"({"k":{"_default_override":"X","de":"Y"}})", "k", "Y", 0},
        {"default after override", R"({"k":{"_default_override":"X","_default":"Z"}})", "k", "Z", 0},
        {"default only true", R"({"k":{"_default":"T","_default_only":true}})", "k", "T", 0},
        {"empty entry", R"({"k":{}})", "k", "k", 1},
        {"locale only, no default", R"({"k":{"de":"Nur"}})", "k", "Nur", 1},
        {"short locale names skip the name tests", R"({"k":{"_default":"E","fr":"F"}})", "k", "E", 0},
        {"quoted key", R"({"a":"A@{b}!","b":"B"})", "a", "AB!", 0},
        {"quoted plural", R"({"a":"@{n|1} / @{n|5}","n":{"one":"one","other":"many"}})", "a", "one / many",
         0},
        {"quoted missing key", R"({"a":"[@{nothing}]"})", "a", "[nothing]", 1},
    };
    for (const Case& c : cases) {
        const Outcome run = process(c.json);
        EXPECT_EQ(run.singular(c.key), c.expected) << c.name << "\n" << run.report;
        // The count is compared as well as the text, because a repaired text can look right: "k"
        // as the text of "k" is a repair.
        EXPECT_EQ(run.tables.errorCount, c.errors) << c.name << "\n" << run.report;
    }
}

TEST(TranslationsProcessor, PluralSplits) {
    const Outcome run = process(R"({
        "n": {"one": {"_default": "one file", "de": "eine Datei"},
              "other": {"_default": "files", "de": "Dateien"},
              "few": {"_default": "few files"}},
        "only": {"one": "x", "few": "y"}
    })");
    // Forms come from the locale of "other" only.
    EXPECT_EQ(run.plural("n", Plurality::other()), "Dateien");
    EXPECT_EQ(run.plural("n", Plurality::one()), "eine Datei");
    // "few" has a default text only, while "other" was found in German. Taking the default would
    // mix two languages in one entry, so the form stays absent, and that costs no error.
    EXPECT_EQ(run.plural("n", Plurality::few()), "<absent>");
    // Plural forms without "other": repaired with the key and counted once.
    EXPECT_EQ(run.plural("only", Plurality::other()), "only");
    // The repair fills in "other" alone; the forms that were given keep their texts.
    EXPECT_EQ(run.plural("only", Plurality::one()), "x");
    EXPECT_EQ(run.tables.errorCount, 1) << run.report;
    EXPECT_EQ(run.occurrences("has plural forms, but is missing 'other' form"), 1);
}

TEST(TranslationsProcessor, LaterFragmentsWinAndOverridesClear) {
    // Order matters: the second fragment is merged over the first. For "k" it replaces the German
    // text and leaves the default. For "o" the override clears "old" and "alt" first; without that
    // "alt" would win, since "de" ranks before "_default".
    const krel::array<FragmentData> fragments{
        fragment("base.json", R"({"k":{"_default":"base","de":"Basis"},"o":{"_default":"old","de":"alt"}})"),
        fragment("more.json", R"({"k":{"de":"mehr"},"o":{"_default_override":"new"}})"),
    };
    const Outcome run = process(fragments, translations_test::list({"de", "_default"}));
    EXPECT_EQ(run.singular("k"), "mehr");
    EXPECT_EQ(run.singular("o"), "new");
    EXPECT_EQ(run.tables.errorCount, 0);
    // The available locales are not in priority order: "_default" comes first here although the
    // list asked for "de" first.
    EXPECT_EQ(translations_test::strings(run.tables.availableLocales),
              std::vector<std::string>({"_default", "de"}));
}

// A broken overlay makes the run fall back to the baseline files: counted once, reported once.
TEST(TranslationsProcessor, BrokenOverlaysFallBackToTheBaseline) {
    // Each text is well-formed JSON that the entry or placeholder grammar refuses. An entry cannot
    // mix its splits: a locale beside a plural form or a plural form beside a locale is an error,
    // and so is an unknown platform beside a known one.
    const std::vector<std::pair<const char*, std::string>> broken = {
        {"number entry", R"({"k":5})"},
        {"array entry", R"({"k":["a"]})"},
        {"locale text not a string", R"({"k":{"de":1}})"},
        {"override not a string", R"({"k":{"_default_override":true}})"},
        {"default only false", R"({"k":{"_default_only":false}})"},
        {"unknown plurality", R"({"k":{"few":"a","fr":"b"}})"},
        {"unknown platform", R"({"k":{"android":"a","windows":"b"}})"},
        {"platform as locale", R"({"k":{"de":"a","shared":"b"}})"},
        {"plurality as locale", R"({"k":{"de":"a","other":"b"}})"},
        {"unterminated placeholder", R"({"k":"a@{b"})"},
        {"bad count", R"({"k":"@{b|1e3}"})"},
    };
    for (const auto& [name, json] : broken) {
        // The third argument, false, marks the overlay as no bundled baseline; this is what allows
        // the processor to skip it and go on.
        const krel::array<FragmentData> fragments{fragment("base.json", R"({"k":"base"})"),
                                                  fragment("overlay.json", json, false)};
        const Outcome run = process(fragments, translations_test::list({"de", "_default"}));
        // Nothing of the overlay may remain in the tables, so the text is the baseline's again.
        EXPECT_EQ(run.singular("k"), "base") << name;
        // Two messages are expected below, the failed merge and the skipped fragment, but they
        // belong to one failure and count as one error.
        EXPECT_EQ(run.tables.errorCount, 1) << name << "\n" << run.report;
        EXPECT_EQ(run.occurrences("while merging fragment: 'overlay.json'"), 1) << name;
        EXPECT_EQ(run.occurrences("Skipping fragment: 'overlay.json' as it is not a bundled baseline"), 1)
            << name;
    }
}

TEST(TranslationsProcessor, ABaselineThatCannotMergeRaises) {
    const krel::array<FragmentData> fragments{fragment("base.json", R"({"k":7})")};
    TranslationsReport report("test", KREL_LOCATION);
    try {
        // No plural provider is passed: the entry 7 already fails while merging, before any plural
        // form has to be chosen.
        processTranslations(report, translations_test::list({"_default"}), desktopTargetSystems, fragments,
                            {});
        // Reached when nothing was thrown; without it a silent success would pass the test.
        ADD_FAILURE() << "no exception";
    } catch (const InvalidFormatException& e) {
        krel::string message;
        e.message(message);
        // The message has to carry both the outer statement about the baseline and, below, the
        // cause found in the entry.
        EXPECT_NE(str(message.view()).find("Bundled baseline is invalid! Merging failed!"),
                  std::string::npos);
        EXPECT_NE(str(message.view()).find("Unknown translation entry format"), std::string::npos);
    }
}

TEST(TranslationsProcessor, CyclesAndDepthCostOneErrorEach) {
    // a -> b -> a: resolved again at each level until the depth limit; one error.
    const Outcome cycle = process(R"j({"a":"(@{b})","b":"[@{a}]"})j");
    EXPECT_EQ(cycle.tables.errorCount, 1) << cycle.report;
    EXPECT_EQ(cycle.occurrences("Maximum placeholder recursion depth exceeded"), 1);
    const std::string a = cycle.singular("a");
    // The texts nest 31 deep, starting with a: the odd levels are a's round brackets, 16 of them,
    // and the even ones b's square brackets, 15. This is the same depth at which the chain below
    // first costs an error.
    EXPECT_EQ(std::count(a.begin(), a.end(), '('), 16);
    EXPECT_EQ(std::count(a.begin(), a.end(), '['), 15);

    // A chain of 30 distinct keys resolves cleanly; 31 costs the one depth error.
    for (const int length : {30, 31}) {
        // For a length of 30 this gives k0 quoting k1 and so on up to k29, which holds "end". The
        // last member gets no comma, so the text stays valid JSON.
        std::string json = "{";
        for (int i = 0; i < length; ++i)
            json += "\"k" + std::to_string(i) + "\":\"" +
                    (i + 1 < length ? "@{k" + std::to_string(i + 1) + "}" : "end") + "\"" +
                    (i + 1 < length ? "," : "");
        json += "}";
        const Outcome chain = process(json);
        // The text of the 31st key is still put in, so the longer chain also ends in "end"; the
        // error count is what tells the two lengths apart.
        EXPECT_EQ(chain.singular("k0"), "end") << length;
        EXPECT_EQ(chain.tables.errorCount, length == 31 ? 1 : 0) << length;
    }
}

TEST(TranslationsProcessor, SanityRepairsQuotedKeysOfTheWrongKind) {
    // The kind of a quotation depends on its count: "@{greeting}" asks for a singular text,
    // "@{items|3}" for a plural one. Each key exists only as the other kind.
    const Outcome run = process(
        R"({"a":"@{greeting}","greeting":{"one":"hi","other":"hello"},"b":"@{items|3}","items":"box"})");
    // greeting has no singular form, items no "other": each repaired with its key.
    EXPECT_EQ(run.singular("a"), "greeting");
    EXPECT_EQ(run.singular("b"), "items");
    // The two missing forms are the errors; a and b, which quote the repaired texts, add none.
    EXPECT_EQ(run.tables.errorCount, 2) << run.report;
    EXPECT_EQ(run.occurrences("Note: There are translations for this key"), 2);
}

TEST(TranslationsProcessor, InputHashFollowsEveryInput) {
    const auto a = fragment("a.json", R"({"k":"a"})");
    const auto b = fragment("b.json", R"({"k":"b"})");
    const auto locales = translations_test::list({"de", "_default"});
    // The hash decides whether a cached result still fits, so whatever can change the merged
    // tables has to change it.
    const krel::string base = translationsInputHash(locales, 4, {a, b});
    EXPECT_EQ(base.size(), 16);
    // The same input must give the same hash again, or a cache would never match.
    EXPECT_EQ(translationsInputHash(locales, 4, {a, b}), base);
    // The order of the fragments counts, since a later fragment overrides an earlier one.
    EXPECT_NE(translationsInputHash(locales, 4, {b, a}), base);
    // The order of the locales counts too: it decides which text wins.
    EXPECT_NE(translationsInputHash(translations_test::list({"_default", "de"}), 4, {a, b}), base);
    EXPECT_NE(translationsInputHash(locales, 1, {a, b}), base);
    // A changed text under an unchanged fragment name is new input.
    EXPECT_NE(translationsInputHash(locales, 4, {a, fragment("b.json", R"({"k":"c"})")}), base);
}

TEST(TranslationTemplates, Parsing) {
    struct Case {
        const char* text;
        std::vector<std::string> keys;
        std::vector<std::string> counts; // "" for none
    };
    // A key runs to the first closing brace, so "@{a@{b}}" quotes the key "a@{b" and leaves the
    // last brace as plain text. A bar outside the braces is text, and so are "@" and "{" when they
    // do not stand together. An empty key is accepted by the parser.
    const std::vector<Case> cases = {
        {"Hello", {}, {}},
        {"@{a}", {"a"}, {""}},
        {"x@{a}y@{b|2}", {"a", "b"}, {"", "2"}},
        {"@{}", {""}, {""}},
        {"@{|3}", {""}, {"3"}},
        {"@{a}|@{b}", {"a", "b"}, {"", ""}},
        {"@{a@{b}}", {"a@{b"}, {""}},
        {"@{n|+7}@{n|-0}@{n|-2147483648}", {"n", "n", "n"}, {"7", "0", "-2147483648"}},
        {"a@ and a{b}", {}, {}},
    };
    for (const Case& c : cases) {
        const TranslationTemplate parsed = TranslationTemplate::parse(c.text);
        std::vector<std::string> keys, counts;
        for (const auto& p : parsed.placeholders()) {
            keys.push_back(str(p.key.view()));
            // A missing count is written as "", which keeps it apart from a count of 0.
            counts.push_back(p.count ? std::to_string(*p.count) : "");
        }
        EXPECT_EQ(keys, c.keys) << c.text;
        EXPECT_EQ(counts, c.counts) << c.text;
    }
    // Values are matched to placeholders by position: P goes to a, Q to b, and the count "|2" does
    // not appear in the output.
    krel::array<krel::stable_array<char>> values{krel::stable_array<char>("P"),
                                                 krel::stable_array<char>("Q")};
    EXPECT_EQ(str(TranslationTemplate::parse("x@{a}y@{b|2}").render(values).view()), "xPyQ");
    // A count is a whole decimal number that fits an int, with an optional sign. 2147483648 is one
    // too large, while -2147483648 above is the smallest that fits. A blank, a hexadecimal prefix
    // or an exponent is refused, not read up to the first odd character.
    for (const char* bad : {"a@{b", "a@{", "@{n|}", "@{n| 1}", "@{n|0x7}", "@{n|2147483648}", "@{n|1e3}"})
        EXPECT_THROW(TranslationTemplate::parse(bad), InvalidFormatException) << bad;
}

TEST(TranslationRequests, ReadingFromJson) {
    const auto read = [](const char* json) {
        krel::json2::object value;
        // Parsing is checked on its own, so that invalid JSON in a case is not mistaken for a
        // refusal by the request reader.
        EXPECT_TRUE(krel::json2::object::parse(value, krel::array_const_ref<char>(json)));
        return readTranslationRequest(value);
    };
    // The other model parses arrays and dictionaries only: the value as an array's one element.
    const auto readOther = [](const char* json) {
        krel::json::array values;
        // For example 42 is parsed as [42], and the reader gets the element at index 0.
        const std::string text = "[" + std::string(json) + "]";
        EXPECT_TRUE(krel::json::parse_array(values, krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size()))));
        return readTranslationRequest(values[0]);
    };
    // With both members present "key" wins and "raw" is not looked at.
    const auto keyed = read(R"({"key":"k","count":3,"args":[1,2.5,true,"x"],"raw":"ignored"})");
    ASSERT_TRUE(keyed.holds<KeyedTranslationRequest>());
    const auto& k = keyed.get<KeyedTranslationRequest>();
    EXPECT_EQ(str(k.key.view()), "k");
    EXPECT_EQ(*k.count, 3);
    // Stops the test on a wrong size, because the lines below index up to 3.
    ASSERT_EQ(k.args.size(), 4);
    EXPECT_EQ(k.args[0].get<int>(), 1);
    EXPECT_EQ(k.args[1].get<double>(), 2.5);
    EXPECT_TRUE(k.args[2].get<bool>());
    EXPECT_EQ(str(k.args[3].get<krel::string>().view()), "x");
    // A bare string is short for a request with that key.
    EXPECT_TRUE(read(R"("hello")").holds<KeyedTranslationRequest>());
    const auto raw = read(R"({"raw":"Hi","count":5})");
    ASSERT_TRUE(raw.holds<RawTranslationRequest>());
    EXPECT_EQ(str(requestText(raw).view()), "Hi");
    // The low 32 bits of a large integer argument.
    EXPECT_EQ(read(R"({"key":"k","args":[3000000000]})").get<KeyedTranslationRequest>().args[0].get<int>(),
              static_cast<int>(3000000000LL - 4294967296LL));

    // A count is stricter than an argument: 3000000000 is out of range as a count, though as an
    // argument it wraps to -1294967296. A null count is an error too, not the same as leaving it
    // out.
    const std::vector<std::pair<const char*, const char*>> failures = {
        {R"({"key":"k","args":[null]})", "Unsupported argument type in TranslationRequest: null"},
        {R"({"key":"k","args":[[1]]})", "Unsupported argument type in TranslationRequest: array"},
        {R"({"key":"k","args":[{}]})", "Unsupported argument type in TranslationRequest: dict"},
        {R"({"key":"k","count":null})", "Expected one of: [integer], but was: null"},
        {R"({"key":"k","count":"3"})", "Expected one of: [integer], but was: string"},
        {R"({"key":"k","count":3000000000})", "out of range"},
        {R"({"key":5})", "Expected one of: [string], but was: int"},
        {R"({})", "TranslationRequest must contain either 'key' or 'raw'"},
        {R"({"count":1})", "TranslationRequest must contain either 'key' or 'raw'"},
        {"42", "Expected a dictionary or string for TranslationRequest"},
        {"[]", "Expected a dictionary or string for TranslationRequest"},
    };
    for (const auto& [json, message] : failures) {
        // The two lambdas have different types; std::function gives them a common one, so one loop
        // can hold both models to the same messages.
        for (const auto& reader : {std::function<TranslationRequest(const char*)>(read),
                                   std::function<TranslationRequest(const char*)>(readOther)}) {
            try {
                reader(json);
                ADD_FAILURE() << json;
            } catch (const krel::json::parse_exception& e) {
                krel::string text;
                e.message(text);
                EXPECT_NE(str(text.view()).find(message), std::string::npos) << json << ": " << str(text.view());
            }
        }
    }

    // The other JSON model reads the same requests: same kind, text form, count and arguments.
    for (const char* json : {R"({"key":"k","count":3,"args":[1,2.5,true,"x"],"raw":"ignored"})", R"("hello")",
                             R"({"raw":"Hi","count":5})", R"({"key":"k","args":[3000000000]})"}) {
        const TranslationRequest a = read(json), b = readOther(json);
        // The index tells which kind of request the variant holds, so this compares the kinds
        // before the contents.
        EXPECT_EQ(a.index(), b.index()) << json;
        EXPECT_EQ(str(krel::string::format("%{}", a).view()), str(krel::string::format("%{}", b).view())) << json;
        if (a.holds<KeyedTranslationRequest>() && b.holds<KeyedTranslationRequest>()) {
            const auto &ka = a.get<KeyedTranslationRequest>(), &kb = b.get<KeyedTranslationRequest>();
            EXPECT_EQ(ka.count.has_value(), kb.count.has_value()) << json;
            // Equal sizes are required here, since the loop indexes both lists with one counter.
            ASSERT_EQ(ka.args.size(), kb.args.size()) << json;
            for (std::int32_t i = 0; i < ka.args.size(); ++i)
                EXPECT_EQ(ka.args[i].index(), kb.args[i].index()) << json;
        }
    }

    // Text forms name the key or the raw text alone.
    EXPECT_EQ(str(krel::string::format("%{}", read(R"("hello")")).view()), "KeyedTranslationRequest{ .key =  hello }");
    EXPECT_EQ(str(krel::string::format("%{}", read(R"({"raw":"Hi","args":[1]})")).view()),
              "RawTranslationRequest{ .raw =  Hi }");
    // A default-constructed request holds neither kind.
    EXPECT_EQ(str(krel::string::format("%{}", TranslationRequest()).view()), "nullptr");
}

TEST(TranslationRequests, KeysFromIdentifiers) {
    // A capital gets an underscore before it unless it comes first or follows another capital:
    // "callFailed" becomes "call_failed", but "ABCDef" becomes "abcdef". An underscore already
    // there does not count as a separator, so "foo_Bar" gets a second one. A hyphen turns into an
    // underscore, and a character outside ASCII gives one for each of its bytes, hence two in the
    // last case.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"callFailed", "call_failed"},
        {"ABCDef", "abcdef"},
        {"Error404Page", "error404_page"},
        {"foo_Bar", "foo__bar"},
        {"a-b", "a_b"},
        {"", ""},
        {"A", "a"},
        {"aB", "a_b"},
        {"_X", "__x"},
        {"$Y", "$_y"},
        {"\xC3\xA9", "__"},
    };
    for (const auto& [identifier, key] : cases)
    {
        EXPECT_EQ(str(translationKeyFromIdentifier(krel::string_ref(identifier)).view()), key) << identifier;
        // Both overloads must agree, the one for borrowed text and the one for a stable array.
        EXPECT_EQ(str(translationKeyFromIdentifier(krel::stable_array<char>(identifier)).view()), key) << identifier;
    }
    // A key that is already one is handed back, not made again.
    const krel::stable_array<char> ready("call_failed");
    // Comparing the pointers, not the texts, shows that the same storage came back.
    EXPECT_EQ(translationKeyFromIdentifier(ready).data(), ready.data());
}

} // namespace
