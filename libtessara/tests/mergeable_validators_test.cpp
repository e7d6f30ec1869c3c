/*
 * Checks validators that are built from XML definitions: which definitions create one, what it
 * accepts, and what the error holds after a failure. Table rows go through runTable, which creates
 * the validator, validates one value beside a fixed parent and repeats the check on a clone.
 * Patterns, message choice and rule lists have tests of their own. Table and pattern rows are also
 * handed to record_fuzz_seed, so a new row becomes a seed too.
 */
#include "shared/Mergeable/Validators.h"

#include <string>

#include <gtest/gtest.h>

#include "preference_fuzz_seeds.h"

namespace {

using namespace Rurezizer::Mergeable;

// Copies by explicit length, so the view needs no terminating NUL.
std::string str(krel::string_ref s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// A parse failure is reported with its text but does not stop the test; the caller goes on with
// whatever the tree holds. Some callers keep the tree after the temporary text is gone, so it must
// not depend on that text.
krel::xml::tree parse(const std::string& text) {
    krel::xml::tree t;
    EXPECT_TRUE(t.parse(krel::string_ref(std::string_view(text)))) << text;
    return t;
}

// An empty value is not a missing one: "" is validated as a field named v without text, null as a
// default tree.
struct Case {
    const char* definition;
    const char* value; // null: the field is missing
    const char* code;  // null: passes
};

// A definition that creates no validator ends the table at that row, because ASSERT_TRUE returns
// from this function.
void runTable(const char* title, const Case* cases, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(title) + " " + c.definition + " value=" + (c.value ? std::string("'") + c.value + "'" : "none"));
        // The seed is definition, one NUL, value. The separator is built as a string of length one
        // because appending the literal "\0" would add nothing. A missing value is stored as empty
        // text.
        record_fuzz_seed("validators_fuzz", fuzz_prefix(prefs_fuzz::validate_definition),
                         std::string(c.definition) + std::string(1, '\0') + (c.value ? c.value : ""));
        const auto validator = Validator::create(parse(c.definition));
        ASSERT_TRUE(validator);
        krel::xml::tree value;
        if (c.value) {
            value.name = "v";
            value.data = c.value;
        }
        // Siblings for the sameAs rows: other holds text, blank is empty, and nothing is called
        // missing.
        krel::xml::tree parent = parse("<settings><other>same</other><blank/></settings>");
        Validator::Error error;
        // A marker that shows whether validate wrote to the error. A pass must leave it, while a
        // failure must replace it with an empty field, because a lone validator does not know
        // which field it was given; the rule list fills in the name.
        error.field = "untouched";
        const bool passed = validator->validate(value, parent, error);
        EXPECT_EQ(passed, c.code == nullptr);
        if (c.code) {
            EXPECT_EQ(str(error.code.view()), c.code);
            EXPECT_EQ(str(error.type.view()), str(validator->typeName().view()));
            EXPECT_EQ(str(error.field.view()), "");
        } else {
            EXPECT_EQ(str(error.field.view()), "untouched");
        }
        // A clone checks the same way.
        Validator::Error cloneError;
        EXPECT_EQ(validator->clone()->validate(value, parent, cloneError), passed);
        EXPECT_EQ(str(validator->clone()->typeName().view()), str(validator->typeName().view()));
    }
}

// The type is compared with its case: Required creates nothing although required does. An unknown
// or missing type gives null as well.
TEST(MergeableValidators, CreationByExactTypeName) {
    EXPECT_FALSE(Validator::create(parse("<validator type=\"Required\"/>")));
    EXPECT_FALSE(Validator::create(parse("<validator/>")));
    EXPECT_FALSE(Validator::create(parse("<validator type=\"port\"/>")));
    // These definitions have a type and nothing else, so each validator must be creatable without
    // its other attributes.
    const char* names[] = {"required", "numeric", "host", "email", "endsWith", "oneOf", "sameAs", "length", "hostOneOf",
                           "hostEndsWith"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const auto v = Validator::create(parse(std::string("<validator type=\"") + name + "\"/>"));
        ASSERT_TRUE(v);
        EXPECT_EQ(str(v->typeName().view()), name);
    }
}

// Empty text passes numeric but not required, so a mandatory number needs both rules. The number
// must fit a signed 32-bit integer: 2147483647 passes and 2147483648 is notANumber, not tooHigh.
// Bounds are inclusive: with 10 to 20, both ends pass, 9 is tooLow and 21 is tooHigh.
TEST(MergeableValidators, RequiredNumericLength) {
    // A bound that is not a number is ignored, so min="ten" max="20x" lets 999 through.
    // allowWhitespace="0" makes blanks count as missing, "false" does not. length counts bytes:
    // two umlauts are four bytes in UTF-8 and so pass min 3.
    const Case cases[] = {
        {"<validator type=\"required\"/>", "", "valueMissing"},
        {"<validator type=\"required\"/>", nullptr, "valueMissing"},
        {"<validator type=\"required\"/>", " ", nullptr},
        {"<validator type=\"required\" allowWhitespace=\"0\"/>", " \t ", "valueMissing"},
        {"<validator type=\"required\" allowWhitespace=\"0\"/>", " a ", nullptr},
        {"<validator type=\"required\" allowWhitespace=\"false\"/>", " ", nullptr},
        {"<validator type=\"numeric\"/>", "", nullptr},
        {"<validator type=\"numeric\"/>", "42", nullptr},
        {"<validator type=\"numeric\"/>", "+42", nullptr},
        {"<validator type=\"numeric\"/>", "-0", nullptr},
        {"<validator type=\"numeric\"/>", "-1", "notANumber"},
        {"<validator type=\"numeric\"/>", "4.2", "notANumber"},
        {"<validator type=\"numeric\"/>", " 4", "notANumber"},
        {"<validator type=\"numeric\"/>", "2147483647", nullptr},
        {"<validator type=\"numeric\"/>", "2147483648", "notANumber"},
        {"<validator type=\"numeric\" min=\"10\" max=\"20\"/>", "9", "tooLow"},
        {"<validator type=\"numeric\" min=\"10\" max=\"20\"/>", "10", nullptr},
        {"<validator type=\"numeric\" min=\"10\" max=\"20\"/>", "20", nullptr},
        {"<validator type=\"numeric\" min=\"10\" max=\"20\"/>", "21", "tooHigh"},
        {"<validator type=\"numeric\" min=\"ten\" max=\"20x\"/>", "999", nullptr},
        {"<validator type=\"length\" min=\"3\"/>", "", "tooLow"},
        {"<validator type=\"length\" min=\"3\"/>", "ab", "tooLow"},
        {"<validator type=\"length\" min=\"3\"/>", "\xc3\xa4\xc3\xb6", nullptr},
        {"<validator type=\"length\" max=\"2\"/>", "abc", "tooHigh"},
        {"<validator type=\"length\" min=\"-5\" max=\"0\"/>", "", nullptr},
    };
    runTable("basic", cases, std::size(cases));
}

TEST(MergeableValidators, HostsAndEmails) {
    const Case cases[] = {
        {"<validator type=\"host\"/>", "", nullptr},
        {"<validator type=\"host\"/>", "sip.example.com", nullptr},
        {"<validator type=\"host\"/>", "sip.example.com:5061", nullptr},
        {"<validator type=\"host\"/>", "192.0.2.1", nullptr},
        {"<validator type=\"host\"/>", "[2001:db8::1]:5060", nullptr},
        {"<validator type=\"host\"/>", "0.0.0.0", "wrongHost"},
        {"<validator type=\"host\"/>", "0.0.0.0:5060", "wrongHost"},
        {"<validator type=\"host\"/>", "[::]", "wrongHost"},
        {"<validator type=\"host\"/>", "[]", "wrongHost"},
        {"<validator type=\"host\"/>", "not really a host!", nullptr},
        {"<validator type=\"email\"/>", "a@b.cd", nullptr},
        {"<validator type=\"email\"/>", "x.y@abcd", nullptr},
        {"<validator type=\"email\"/>", "", "wrongEmail"},
        {"<validator type=\"email\"/>", "ab.cd", "wrongEmail"},
        {"<validator type=\"email\"/>", "@bc.de", "wrongEmail"},
        {"<validator type=\"email\"/>", "a@b.c", "wrongEmail"},
        {"<validator type=\"email\"/>", "a@.bcd", "wrongEmail"},
        {"<validator type=\"email\"/>", "a@bcd.e", "wrongEmail"},
        {"<validator type=\"email\"/>", "a@bcde", "wrongEmail"},
        {"<validator type=\"hostOneOf\" list=\"*.example.com, pbx.test\"/>", "SIP.Example.COM:5060", nullptr},
        {"<validator type=\"hostOneOf\" list=\"*.example.com, pbx.test\"/>", "PBX.test", nullptr},
        {"<validator type=\"hostOneOf\" list=\"*.example.com, pbx.test\"/>", "other.test", "wrongValue"},
        {"<validator type=\"hostOneOf\" list=\"*.example.com\"/>", "192.0.2.1", "wrongValue"},
        {"<validator type=\"hostOneOf\" list=\"*\"/>", "192.0.2.1", nullptr},
        {"<validator type=\"hostOneOf\" list=\"*\"/>", "", "wrongValue"},
        {"<validator type=\"hostOneOf\" list=\"*\" allowEmpty=\"1\"/>", "", nullptr},
        {"<validator type=\"hostOneOf\"/>", "a.test", "wrongValue"},
        {"<validator type=\"hostEndsWith\" text=\"example.com:5060\"/>", "sip.EXAMPLE.com:7000", nullptr},
        {"<validator type=\"hostEndsWith\" text=\"example.com:5060\"/>", "sip.example.org", "wrongValue"},
        {"<validator type=\"hostEndsWith\" text=\"example.com\"/>", "com", "wrongValue"},
        {"<validator type=\"hostEndsWith\" text=\"example.com\"/>", "", "wrongValue"},
        {"<validator type=\"hostEndsWith\" text=\"example.com\" allowEmpty=\"1\"/>", "", nullptr},
        {"<validator type=\"hostEndsWith\" text=\"example.com\"/>", "192.0.2.1", "wrongValue"},
        {"<validator type=\"hostEndsWith\"/>", "192.0.2.1", nullptr},
        {"<validator type=\"hostEndsWith\"/>", "0.0.0.0", "wrongValue"},
    };
    runTable("hosts", cases, std::size(cases));
}

// Blanks around a comma are cut off, blanks inside an entry are kept: "udp, tcp ,tls" holds tcp,
// and "a b" is one entry. The empty entry in "udp,,tls" does not admit an empty value, whereas *
// does.
TEST(MergeableValidators, EndingsListsAndSiblings) {
    // sameAs treats a missing sibling as empty text, so with prop="missing" an empty or missing
    // value passes and x is wrongValue.
    const Case cases[] = {
        {"<validator type=\"endsWith\" text=\".wav\"/>", "ring.wav", nullptr},
        {"<validator type=\"endsWith\" text=\".wav\"/>", "ring.WAV", "wrongValue"},
        {"<validator type=\"endsWith\" text=\".wav\" ignoreCase=\"1\"/>", "ring.WAV", nullptr},
        {"<validator type=\"endsWith\" text=\".wav\"/>", "wav", "wrongValue"},
        {"<validator type=\"endsWith\" text=\".wav\"/>", "", "wrongValue"},
        {"<validator type=\"endsWith\" text=\".wav\" allowEmpty=\"1\"/>", "", nullptr},
        {"<validator type=\"endsWith\"/>", "anything", nullptr},
        {"<validator type=\"oneOf\" list=\"udp, tcp ,tls\" ignoreCase=\"1\"/>", "TCP", nullptr},
        {"<validator type=\"oneOf\" list=\"udp, tcp ,tls\"/>", "TCP", "wrongValue"},
        {"<validator type=\"oneOf\" list=\"udp, tcp ,tls\" ignoreCase=\"1\"/>", "sctp", "wrongValue"},
        {"<validator type=\"oneOf\" list=\"udp,,tls\"/>", "", "wrongValue"},
        {"<validator type=\"oneOf\" list=\"*\"/>", "", nullptr},
        {"<validator type=\"oneOf\" list=\"*\"/>", "x", nullptr},
        {"<validator type=\"oneOf\" list=\"*.com\"/>", "a.com", nullptr},
        {"<validator type=\"oneOf\" list=\"*.com\"/>", "a.org", "wrongValue"},
        {"<validator type=\"oneOf\" list=\"a b\"/>", "a b", nullptr},
        {"<validator type=\"oneOf\"/>", "", "wrongValue"},
        {"<validator type=\"sameAs\" prop=\"other\"/>", "same", nullptr},
        {"<validator type=\"sameAs\" prop=\"other\"/>", "Same", "wrongValue"},
        {"<validator type=\"sameAs\" prop=\"missing\"/>", "", nullptr},
        {"<validator type=\"sameAs\" prop=\"missing\"/>", nullptr, nullptr},
        {"<validator type=\"sameAs\" prop=\"missing\"/>", "x", "wrongValue"},
        {"<validator type=\"sameAs\" prop=\"blank\"/>", "", nullptr},
    };
    runTable("lists", cases, std::size(cases));
}

// A star is a wildcard only at the start or end of a pattern: a*c matches the text a*c but not
// abc. An empty pattern matches nothing, not even empty text. * accepts empty text, while ** wants
// at least one character.
TEST(MergeableValidators, Patterns) {
    struct {
        const char* value;
        const char* pattern;
        // Folding covers ASCII letters only: the last row compares a small and a capital umlaut in
        // UTF-8, and they stay different.
        bool ignoreCase;
        bool matches;
    } cases[] = {
        {"x", "", false, false},        {"", "", false, false},         {"abc", "*b*", false, true},
        {"abc", "*B*", false, false},   {"abc", "*B*", true, true},     {"abc", "*d*", false, false},
        {"a", "**", false, true},       {"", "**", false, false},       {"", "*", false, true},
        {"abc", "*", false, true},      {"abc", "*bc", false, true},    {"abc", "*ab", false, false},
        {"abc", "ab*", false, true},    {"abc", "AB*", true, true},     {"abc", "bc*", false, false},
        {"a*c", "a*c", false, true},    {"abc", "a*c", false, false},   {"abc", "ABC", true, true},
        {"abc", "ABC", false, false},   {"\xc3\xa4", "\xc3\x84", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " ~ " + c.pattern);
        // Here the pattern comes before the NUL and the value after it, and ignoreCase travels in
        // the prefix as 1 or 0.
        record_fuzz_seed("validators_fuzz", fuzz_prefix(prefs_fuzz::validate_pattern, c.ignoreCase ? 1 : 0),
                         std::string(c.pattern) + std::string(1, '\0') + c.value);
        EXPECT_EQ(Validator::matchesPattern(c.value, c.pattern, c.ignoreCase), c.matches);
    }
    EXPECT_TRUE(Validator::endsWithNoCase("Example.COM", "example.com"));
    // An empty ending fits; one longer than the text, as .com for com, does not.
    EXPECT_TRUE(Validator::endsWithNoCase("x", ""));
    EXPECT_FALSE(Validator::endsWithNoCase("com", ".com"));
}

// With de-AT set, the message1 marked de is taken ahead of the one without a lang.
TEST(MergeableValidators, MessagesFromTheDefinition) {
    Rurezizer::setCurrentTextLanguages({"de-AT", ""});
    const auto v = Validator::create(parse("<validator type=\"numeric\" min=\"1\"><message1 lang=\"de\" context=\"c\""
                                           " localizable=\"1\">Zu klein</message1><message1>Small</message1>"
                                           "<message2 localizable=\"0\">Big</message2></validator>"));
    // The languages are cleared before validating, so the German text below shows that the message
    // was chosen while the validator was created. The reset also keeps the setting away from later
    // tests.
    Rurezizer::setCurrentTextLanguages({});
    ASSERT_TRUE(v);
    // 0 is below min 1, which selects message1; message2 belongs to tooHigh.
    krel::xml::tree value(krel::stable_array<char>("v"), krel::stable_array<char>("0"));
    Validator::Error error;
    EXPECT_FALSE(v->validate(value, krel::xml::tree::null_tree(), error));
    EXPECT_EQ(str(error.message.text.view()), "Zu klein");
    EXPECT_TRUE(error.message.localizable);
    EXPECT_EQ(str(error.message.context.view()), "c");

    const auto other = Validator::create(parse("<validator type=\"numeric\" max=\"1\"><message2 localizable=\"0\">Big"
                                               "</message2></validator>"));
    // The error object is used again, so a failure must overwrite the old message: 5 exceeds max 1
    // and turns localizable from true to false.
    value.data = "5";
    EXPECT_FALSE(other->validate(value, krel::xml::tree::null_tree(), error));
    EXPECT_EQ(str(error.message.text.view()), "Big");
    EXPECT_FALSE(error.message.localizable);
    // The definition has no message for a value that is no number, so the built-in text is used,
    // which is localizable.
    value.data = "x";
    EXPECT_FALSE(other->validate(value, krel::xml::tree::null_tree(), error));
    EXPECT_EQ(str(error.message.text.view()), "Entered value is not a number.");
    EXPECT_TRUE(error.message.localizable);
    EXPECT_EQ(str(error.code.view()), "notANumber");
}

// user is empty and passes max 10; port fails because 99999 exceeds 65535. host would fail too,
// but the error still names port. Rule order therefore decides which failure is reported.
TEST(MergeableValidators, RuleListsStopAtTheFirstFailure) {
    const krel::xml::tree settings = parse("<account><user></user><port>99999</port><host>0.0.0.0</host></account>");
    krel::array<Validator::Rule> rules;
    rules.push_back({"user", Validator::create(parse("<validator type=\"length\" max=\"10\"/>"))});
    rules.push_back({"port", Validator::create(parse("<validator type=\"numeric\" max=\"65535\"/>"))});
    rules.push_back({"host", Validator::create(parse("<validator type=\"host\"/>"))});
    Validator::Error error;
    EXPECT_FALSE(validate(settings, rules.view(), error));
    EXPECT_EQ(str(error.field.view()), "port");
    EXPECT_EQ(str(error.code.view()), "tooHigh");
    EXPECT_EQ(str(error.type.view()), "numeric");

    // An empty list passes, and so does a missing field whose validator accepts that. Neither may
    // touch the error.
    Validator::Error untouched;
    untouched.field = "kept";
    EXPECT_TRUE(validate(settings, krel::array_const_ref<Validator::Rule>(), untouched));
    EXPECT_EQ(str(untouched.field.view()), "kept");
    krel::array<Validator::Rule> passing;
    passing.push_back({"missing", Validator::create(parse("<validator type=\"numeric\"/>"))});
    EXPECT_TRUE(validate(settings, passing.view(), untouched));
    EXPECT_EQ(str(untouched.field.view()), "kept");
}

} // namespace
