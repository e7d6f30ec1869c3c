// Incoming number rewriting and the location override: the rule sets' own answer first, then the
// context over the SDK's real account service (accounts saved through the context), each start in
// a fresh process over a temporary home.

#include "context_start_test_support.h"
#include "fuzz_seed_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "krel_exception.h"
#include "krel_file_contents.h"
#include "shared/Account/AccountService.h"
#include "krel_peer_address.h"
#include "shared/Contacts/SmartContacts.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/NumberRewriting/NumberRewriter.h"
#include "shared/NumberRewriting/PersistentRewriter.h"
#include "shared/SoftphoneContext.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using NumberRewriting::CallAction;
using NumberRewriting::PersistentRewriter;
using Rurezizer::Context;
using context_test::xml;
using sdk_test::text;

std::string rule(const std::string& conditions, const std::string& actions) {
    return "<rule><conditions>" + conditions + "</conditions><actions>" + actions + "</actions></rule>";
}
std::string condition(const std::string& type, const std::string& param) {
    return "<condition type='" + type + "' param='" + param + "'/>";
}
std::string action(const std::string& type, const std::string& param) {
    return "<action type='" + type + "' param='" + param + "'/>";
}
std::string overrideTo(const std::string& param) { return action("overrideLocationPolicy", param); }

bool writeFile(const std::string& path, const std::string& content) {
    return krel::file_contents::save(krel::string_ref(path),
                                     krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(content.data()),
                                                                          static_cast<std::int32_t>(content.size())));
}

TEST(LocationPolicyOverride, OnlyTheFirstOverrideActionOfARuleCounts) {
    struct Case {
        const char* what;
        std::string rules;
        bool overrides;
    };
    const std::vector<Case> cases = {
        {"no rules", "", false},
        {"no override action", rule("", action("prepend", "0")), false},
        {"first says none, a later one would override", rule("", overrideTo("none") + overrideTo("gps")), false},
        {"first overrides, a later none is not looked at", rule("", overrideTo("gps") + overrideTo("none")), true},
        {"an empty parameter is not none", rule("", overrideTo("")), true},
        {"the kind given by its number", rule("", action("13", "wifi")), true},
        {"conditions play no part", rule(condition("equals", "never"), overrideTo("gps")), true},
        {"any rule of the set", rule("", overrideTo("none")) + rule("", overrideTo("gps")), true},
        {"the case of none matters", rule("", overrideTo("None")), true},
    };
    for (const Case& c : cases) {
        record_fuzz_seed("incoming_caller_fuzz", "sip:5@pbx\n<rewriting>" + c.rules + "</rewriting>");
        NumberRewriting::Rewriter rewriter;
        rewriter.loadFromXml(xml("<rewriting>" + c.rules + "</rewriting>"));
        EXPECT_EQ(rewriter.overridesLocationPolicy(), c.overrides) << c.what;
    }
}

TEST(PersistentRewriter, LoadsTheDataFileAndFallsBackToTheDefaultsOnlyWhenItIsDamaged) {
    storage_test::TempFolder folder;
    const std::string defaults = folder.text() + "/defaults.xml";
    ASSERT_TRUE(writeFile(defaults, "<rewriting>" + rule("", action("prepend", "d")) + "</rewriting>"));
    struct Case {
        const char* what;
        const char* data; // null: no data file
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no data file: no rules, not the defaults", nullptr, "5"},
        {"a well-formed data file", "<rewriting><rule><actions><action type='append' param='u'/></actions></rule></rewriting>", "5u"},
        {"a damaged data file", "<rewriting><rule>", "d5"},
    };
    for (const Case& c : cases) {
        const std::string data = folder.text() + "/data.xml";
        std::remove(data.c_str());
        if (c.data != nullptr) {
            ASSERT_TRUE(writeFile(data, c.data));
        }
        PersistentRewriter rewriter{krel::filesystem2::path(krel::string_ref(data)),
                                    krel::filesystem2::path(krel::string_ref(defaults))};
        EXPECT_FALSE(rewriter.loaded());
        rewriter.load();
        EXPECT_TRUE(rewriter.loaded()) << c.what;
        EXPECT_EQ(text(rewriter.rewrite("5", NumberRewriting::Context()).number.view()), c.expected) << c.what;
    }
}

// Resolves the caller "alias" to a SIP address, as a smart contact would; knows nothing else.
class Resolver final : public Rurezizer::Contacts::SmartContactsInterface {
public:
    bool inUse() override { return true; }
    krel::generic_peer_address peerAddressFor(const krel::generic_peer_address& address) override {
        if (address.text.view() == krel::string_ref("alias"))
            return krel::generic_peer_address::parse(krel::string("sip:86420@pbx.example"));
        return {};
    }
};

class ResolvingContext final : public Context {
public:
    Rurezizer::Contacts::SmartContactsInterface& smartContacts() override { return resolver; }
    Resolver resolver;
};

Context::Owned<PersistentRewriter> rulesFile(const std::string& path, const std::string& rules, bool load = true) {
    EXPECT_TRUE(writeFile(path, "<rewriting>" + rules + "</rewriting>"));
    Context::Owned<PersistentRewriter> made(
        new PersistentRewriter(krel::filesystem2::path(krel::string_ref(path)), krel::filesystem2::path()),
        [](PersistentRewriter* r) { delete r; });
    if (load)
        made->load();
    return made;
}

void saveAccount(Context& context, const std::string& document) {
    auto account = Rurezizer::Mergeable::mergedTreeFromXml(xml(document));
    context.saveAccount(*account);
}

TEST(ContextIncomingNumbers, RewritesTheCallerWithTheAccountsRulesElseTheContexts) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        auto& context = Context::create<ResolvingContext>(xml("<config/>"));
        const std::string ownRules = rule(condition("startsWith", "8"), action("prepend", "00"));
        saveAccount(context, "<account id='own'><incomingCallRewriter>" + ownRules + "</incomingCallRewriter></account>");
        saveAccount(context, "<account id='plain'><incomingCallRewriter/></account>");

        // Without context rules an account with none of its own is not rewritten at all.
        krel::string caller("555");
        NumberRewriting::Result result = context.rewriteIncomingNumber("plain", caller);
        EXPECT_EQ(text(caller.view()), "555");
        EXPECT_TRUE(result.number.empty());
        EXPECT_EQ(result.callAction, CallAction::None);

        context.setNumberRewriters(Context::none<PersistentRewriter>(),
                                   rulesFile(home.text() + "/incoming.xml", rule("", action("prepend", "9"))));
        struct Case {
            const char* account;
            const char* caller;
            const char* rewritten;
        };
        const std::vector<Case> cases = {
            {"own", "sip:86420@pbx.example;transport=tls", "sip:0086420@pbx.example;transport=tls"},
            {"own", "86420", "0086420"},
            {"own", "  86420 ", "0086420"},
            // The account's rules leave it alone, and the context's are not asked.
            {"own", "555", "555"},
            // Untouched: the spelling as received, an upper-case scheme or a formatted number.
            {"own", "SIP:70000@Host.Example", "SIP:70000@Host.Example"},
            {"own", "+1 (555) 0100", "+1 (555) 0100"},
            // The smart contacts' address is what the rules see.
            {"own", "alias", "sip:0086420@pbx.example"},
            // An empty rule list falls back to the context's rules; so does an unknown account.
            {"plain", "sip:86420@pbx.example", "sip:986420@pbx.example"},
            {"nobody", "sips:555@pbx.example", "sips:9555@pbx.example"},
            {"nobody", "tel:555", "tel:9555"},
            {"nobody", "alice@pbx.example", "9alice@pbx.example"},
        };
        for (const Case& c : cases) {
            const std::string rules = std::string(c.account) == "own" ? ownRules : rule("", action("prepend", "9"));
            record_fuzz_seed("incoming_caller_fuzz", std::string(c.caller) + "\n<rewriting>" + rules + "</rewriting>");
            krel::string address(c.caller);
            context.rewriteIncomingNumber(krel::string_ref(c.account), address);
            EXPECT_EQ(text(address.view()), c.rewritten) << c.account << " " << c.caller;
        }
    });
}

TEST(ContextIncomingNumbers, DropsARedirectBackToTheAccountItself) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        Context& context = sdk.start(xml("<config/>"));
        const std::string rules = rule(condition("equals", "1"), action("forwardCall", "SIP:alice@PBX.example")) +
                                  rule(condition("equals", "2"), action("forwardCall", "sip:bob@pbx.example")) +
                                  rule(condition("equals", "3"), action("forwardCall", "sip:Alice@pbx.example")) +
                                  rule(condition("equals", "4"), action("rejectCall", ""));
        saveAccount(context, "<account id='a'><username>sip:alice@pbx.example</username><incomingCallRewriter>" +
                                 rules + "</incomingCallRewriter></account>");
        struct Case {
            const char* caller;
            CallAction action;
            const char* target;
        };
        const std::vector<Case> cases = {
            {"1", CallAction::None, ""}, // only the scheme's and the host's case differ
            {"2", CallAction::Forward, "sip:bob@pbx.example"},
            {"3", CallAction::Forward, "sip:Alice@pbx.example"}, // user parts keep their case
            {"4", CallAction::Reject, ""},
        };
        for (const Case& c : cases) {
            krel::string caller(c.caller);
            const NumberRewriting::Result result = context.rewriteIncomingNumber("a", caller);
            EXPECT_EQ(result.callAction, c.action) << c.caller;
            EXPECT_EQ(text(result.callTarget.view()), c.target) << c.caller;
        }
    });
}

TEST(ContextIncomingNumbers, LocationOverrideComesFromLoadedContextRulesAndEnabledAccounts) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        Context& context = sdk.start(xml("<config/>"));
        const std::string overriding = rule("", overrideTo("gps"));
        EXPECT_FALSE(context.rewritingOverridesLocation());

        // The accounts' incoming-call rules are not consulted, nor disabled or imported accounts.
        saveAccount(context, "<account id='in'><incomingCallRewriter>" + overriding + "</incomingCallRewriter></account>");
        saveAccount(context, "<account id='off' disabled='1'><rewriting>" + overriding + "</rewriting></account>");
        saveAccount(context, "<account id='imp' import='1'><rewriting>" + overriding + "</rewriting></account>");
        saveAccount(context, "<account id='none'><rewriting>" + rule("", overrideTo("none")) + "</rewriting></account>");
        EXPECT_FALSE(context.rewritingOverridesLocation());
        saveAccount(context, "<account id='off' disabled='0'><rewriting>" + overriding + "</rewriting></account>");
        EXPECT_TRUE(context.rewritingOverridesLocation());
    });
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text() + "/second");
        Context& context = sdk.start(xml("<config/>"));
        const std::string overriding = rule("", overrideTo("gps"));
        // Rules on file that were never loaded do not count yet.
        context.setNumberRewriters(rulesFile(home.text() + "/dial.xml", overriding, false),
                                   rulesFile(home.text() + "/in.xml", overriding, false));
        EXPECT_FALSE(context.rewritingOverridesLocation());
        context.setNumberRewriters(rulesFile(home.text() + "/dial.xml", overriding),
                                   rulesFile(home.text() + "/in.xml", rule("", overrideTo("none"))));
        EXPECT_TRUE(context.rewritingOverridesLocation());
        context.setNumberRewriters(rulesFile(home.text() + "/dial.xml", ""),
                                   rulesFile(home.text() + "/in.xml", overriding));
        EXPECT_TRUE(context.rewritingOverridesLocation());
    });
}

// Lists an enabled account it cannot give, as a service out of step with its own list would.
class GhostAccounts final : public Rurezizer::Account::AccountService {
public:
    // Off: the list is empty, so that a context can start over the service.
    static inline bool listing = true;
    krel::array<krel::stable_array<char>> getAccountIds(Rurezizer::Account::AccountFilter) override {
        if (!listing)
            return {};
        return krel::array<krel::stable_array<char>>{krel::stable_array<char>("ghost")};
    }
    krel::shared_ptr<const Rurezizer::Account::Xml> getAccountSettings(const Rurezizer::Account::AccountSelector&) override {
        return {};
    }
    void updateAccountSettings(const Rurezizer::Account::Xml&) override {}
    Rurezizer::Account::TypeErasedProp getTypeErasedProp(krel::string_ref, Rurezizer::Account::PropType,
                                                         const Rurezizer::Account::AccountSelector&) override {
        return {};
    }
};

TEST(ContextIncomingNumbers, AListedAccountThatCannotBeResolvedIsAnError) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text(), context_test::KeyStore::fixed, {}, [](krel::service_collection& b) {
            b.register_service(krel::service_definition::make<GhostAccounts, Rurezizer::Account::AccountService>(
                [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<GhostAccounts>()); }));
        });
        // The start completes every listed account: it stops, and leaves no context behind.
        EXPECT_THROW(sdk.start(xml("<config/>")), krel::optional_is_null_exception);
        EXPECT_EQ(Context::currentOrNull(), nullptr);
        GhostAccounts::listing = false;
        Context& context = sdk.start(xml("<config/>"));
        GhostAccounts::listing = true;
        EXPECT_THROW(context.rewritingOverridesLocation(), krel::optional_is_null_exception);
        // Rewriting falls back to the context's rules instead.
        context.setNumberRewriters(Context::none<PersistentRewriter>(),
                                   rulesFile(home.text() + "/in.xml", rule("", action("append", "1"))));
        krel::string caller("sip:555@pbx.example");
        context.rewriteIncomingNumber("ghost", caller);
        EXPECT_EQ(text(caller.view()), "sip:5551@pbx.example");
    });
}

} // namespace
