// Reject reasons read from their JSON forms: the strict reader for loaded definitions and the
// tolerant one for pushed calls, and the account's dialog-id flag.

#include <gtest/gtest.h>

#include <string>

#include "fuzz_seed_support.h"
#include "krel_exception.h"
#include "krel_json2_reader.h"
#include "shared/Call/RejectReason.h"

namespace {

// Copies by length, since the view need not end in a zero; a std::string is also what gtest can
// compare and print.
std::string str(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

// Input for the strict reader. The view borrows the characters of `text`, which outlive the parse.
// A parse failure is recorded but does not stop the test, so the members then go on as they are.
krel::json2::object json2(const std::string& text) {
    krel::json2::dictionary members;
    EXPECT_TRUE(krel::json2::parse_dictionary(members, krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size()))))
        << text;
    return krel::json2::object(std::move(members));
}

// Input for the tolerant reader: the same parser fills the other object type here, so both readers
// start from the same text and can differ only in how they read it.
krel::json::object json1(const std::string& text) {
    krel::json::object value;
    EXPECT_TRUE(krel::json2::parse_json_object(value, krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size()))))
        << text;
    return value;
}

// Each row goes through both readers. For {"reason":"generic","description":5} the tolerant one
// keeps the type generic and leaves the description empty, while the strict one throws because an
// int stands where a string is expected.
TEST(RejectReasonJson, BothReadersAgreeOnGoodFormsAndDifferOnBadOnes) {
    struct Case {
        const char* json;
        const char* type;        // nullptr: the tolerant reader gives none
        const char* description; // of the tolerant reader
        // A part of the exception's text, not the whole. A row with nullptr here needs a non-null
        // `type`, because the strict result is then compared with it.
        const char* error;       // nullptr: the strict reader reads the same as the tolerant one
    } cases[] = {
        {R"({"reason":"USER"})", "user", "", nullptr},
        {R"({"reason":"systemdnd","description":"quiet hours","x":1})", "systemDnd", "quiet hours", nullptr},
        {R"({"reason":"busy"})", nullptr, "", "Unknown reason"},
        {R"({"reason":7})", nullptr, "", "Expected one of: [string], but was: int"},
        {R"({"description":"no reason"})", nullptr, "", "Key not found: \"reason\""},
        {R"({"reason":null})", nullptr, "", "Expected one of: [string], but was: null"},
        {R"({"reason":"generic","description":5})", "generic", "", "Expected one of: [string], but was: int"},
        {R"({"reason":"userx"})", nullptr, "", "Unknown reason"},
    };
    for (const Case& c : cases) {
        record_fuzz_seed("reject_reason_json_fuzz", std::string_view(c.json));
        const auto tolerant = Call::RejectReason::tryFromJson(json1(c.json));
        // An assertion that ends the test, as the strict branch below relies on the row's `type`
        // being right about whether there is a result.
        ASSERT_EQ(tolerant.has_value(), c.type != nullptr) << c.json;
        if (tolerant) {
            EXPECT_EQ(str(tolerant->type.to_string()), c.type) << c.json;
            EXPECT_EQ(str(tolerant->text.view()), c.description) << c.json;
        }
        if (!c.error) {
            // Good forms must give the same type and text as above: "USER" becomes "user" and
            // "systemdnd" becomes "systemDnd", so case is ignored, and the extra member "x" does
            // no harm.
            const Call::RejectReason strict = Call::RejectReason::fromJson(json2(c.json));
            EXPECT_EQ(str(strict.type.to_string()), c.type) << c.json;
            EXPECT_EQ(str(strict.text.view()), c.description) << c.json;
            EXPECT_EQ(strict.disposition, Call::RejectReason::reject);
            continue;
        }
        try {
            (void)Call::RejectReason::fromJson(json2(c.json));
            // Reached only if the strict reader accepts a bad form. ADD_FAILURE lets the remaining
            // rows still run.
            ADD_FAILURE() << "no exception for " << c.json;
        } catch (const krel::json::parse_exception& e) {
            // Searched rather than compared, because the text also carries context such as the key
            // being loaded.
            const std::string text = str(e.to_string().view());
            EXPECT_NE(text.find(c.error), std::string::npos) << c.json << ": " << text;
        }
    }
    // The context line names the member whose kind was wrong.
    try {
        (void)Call::RejectReason::fromJson(json2(R"({"reason":"generic","description":5})"));
    } catch (const krel::json::parse_exception& e) {
        EXPECT_NE(str(e.to_string().view()).find("loading key: \"description\""), std::string::npos);
    }
    // A value that is no dictionary at all gives no reason, and does not throw.
    EXPECT_FALSE(Call::RejectReason::tryFromJson(krel::json::object("not a dict")));
}

// The second argument of typeFromName asks for an exact match when true and ignores case when
// false. In both modes the whole name has to match: "dn" finds nothing, and neither does an empty
// name.
TEST(RejectReasonJson, NamesMatchExactlyOrIgnoringCase) {
    EXPECT_EQ(Call::RejectReason::typeFromName(krel::string("locationPolicy"), true), Call::RejectReason::Type::LocationPolicy());
    EXPECT_FALSE(Call::RejectReason::typeFromName(krel::string("LOCATIONPOLICY"), true));
    EXPECT_EQ(Call::RejectReason::typeFromName(krel::string("LOCATIONPOLICY"), false),
              Call::RejectReason::Type::LocationPolicy());
    EXPECT_FALSE(Call::RejectReason::typeFromName(krel::string("dn"), false));
    EXPECT_FALSE(Call::RejectReason::typeFromName(krel::string(""), false));
}

// A stand-alone account service that knows one account, "a1", and answers only the property
// look-up in earnest; the other overrides return nothing or do nothing.
class FlagAccounts final : public Rurezizer::Account::AccountService {
public:
    krel::array<krel::stable_array<char>> getAccountIds(Rurezizer::Account::AccountFilter) override { return {}; }
    krel::shared_ptr<const Rurezizer::Account::Xml> getAccountSettings(const Rurezizer::Account::AccountSelector&) override {
        return {};
    }
    void updateAccountSettings(const Rurezizer::Account::Xml&) override {}
    Rurezizer::Account::TypeErasedProp getTypeErasedProp(krel::string_ref name, Rurezizer::Account::PropType type,
                                                         const Rurezizer::Account::AccountSelector& account) override {
        // Checked inside the fake, so the test also fixes which property name and type the flag
        // reader asks for.
        EXPECT_EQ(str(name), "useDialogId");
        EXPECT_EQ(type, Rurezizer::Account::PropType::Bool);
        const std::string id = str(Rurezizer::Account::selectorText(account).view());
        // An unknown account gets a property without a value, which is different from a flag set
        // to false.
        if (id != "a1")
            return {};
        Rurezizer::Account::TypeErasedProp prop(true);
        // Source and priority travel with the value, so the test can see that the reader passes
        // them on and does not return the bare flag.
        prop.source = krel::stable_array<char>("provisioning");
        prop.priority = 10;
        return prop;
    }
};

TEST(RejectReasonJson, TheDialogIdFlagComesFromTheAccountService) {
    FlagAccounts accounts;
    const auto known = Call::readUseDialogIdFlag(accounts, "a1");
    ASSERT_TRUE(known.value);
    EXPECT_TRUE(*known.value);
    EXPECT_EQ(str(known.source.view()), "provisioning");
    EXPECT_EQ(known.priority, 10);
    // The missing value has to come through as missing; the reader may not turn it into false.
    EXPECT_FALSE(Call::readUseDialogIdFlag(accounts, "other").value);
}

} // namespace
