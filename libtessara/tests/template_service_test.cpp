// Templates rendered through the template service with the SDK's filters: the SDK's account service
// over a settings file, rule sets read from rule documents and checked against the rewriter called
// directly, placeholder replacement reaching the placeholder service with its request, and every
// refusal (unknown filter, wrong input, wrong argument) as the rendering's run-time error.

#include "template_services_test_support.h"

#include "krel_actl.h"
#include "krel_formatter.h"
#include "krel_incident_dispatch.h"
#include "krel_incident_text.h"
#include "krel_json2_reader.h"
#include "krel_message_pump.h"
#include "shared/NumberRewriting/ContextFactoryService.h"
#include "shared/NumberRewriting/NumberRewriter.h"
#include "shared/Placeholders/PlaceholdersService.h"
#include "shared/Templates/Impl/TemplateFilterServiceImpl.h"
#include "shared/Templates/Impl/TemplateServiceImpl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace template_test;
using Rurezizer::Account::AccountSelector;
using Rurezizer::Templates::TemplateFilterServiceImpl;
using Rurezizer::Templates::TemplateService;
using testing::HasSubstr;

// Records each request and answers with what it was asked.
class RecordingPlaceholders final : public Rurezizer::Placeholders::PlaceholdersService {
public:
    // Turns the request into one line of five fields joined by bars: template text, encoding,
    // account, masking and the first resolver's answer. Tests compare these lines literally, so
    // the field order is fixed. For example, text "t" with encoding json and account home gives
    // "t|json|home|all|-".
    krel::string resolveSync(const Rurezizer::Placeholders::Request& request) override {
        // The dash stands for a request without resolvers. Otherwise the first resolver is asked
        // for the fixed name "name", so a resolver that echoes its name leaves "name" in the last
        // field.
        std::string resolved = "-";
        if (request.resolvers() && !request.resolvers()->empty())
            resolved = shownOrAbsent((*request.resolvers())[0]->resolve(krel::string_ref("name"), {}));
        // A request that names no account is written as "default", which keeps it apart from one
        // that names the default account's id.
        const auto id = request.accountId();
        requests.push_back(str(request.templateText().view()) + "|" + str(request.parameterEncoding().to_string()) + "|" +
                           (id ? str(*id) : std::string("default")) + "|" + str(request.maskSecrets().to_string()) + "|" +
                           resolved);
        // The answer carries the template text, so a rendering's output also proves which text
        // arrived here.
        return kstring("replaced:" + str(request.templateText().view()));
    }
    // Keeps a resolver that gave no value apart from one that gave an empty text.
    static std::string shownOrAbsent(const krel::optional<krel::stable_array<char>>& v) {
        return v ? str(v->view()) : "<absent>";
    }
    // Grows over all renderings of one fixture and is not cleared between them, so a test sees its
    // requests in the order they were made.
    std::vector<std::string> requests;
};

// Contexts whose account property is the selected account's, read from the SDK's account service.
class AccountContexts final : public NumberRewriting::ContextFactoryService {
public:
    // Goes through contextWithAccountId so that default requests are noted in `asked` as well.
    NumberRewriting::Context defaultContext() override {
        return contextWithAccountId(AccountSelector(Rurezizer::Account::DefaultAccountMarker{}));
    }
    // Builds a context that knows only the account property; it is looked up in the account
    // service when a rule asks, not here.
    NumberRewriting::Context contextWithAccountId(const AccountSelector& account) override {
        // The selector holds either an id or the default marker; get_if gives null for the marker,
        // and "default" is noted then.
        const auto id = std::get_if<krel::stable_array<char>>(&account);
        asked.push_back(id ? str(id->view()) : "default");
        NumberRewriting::Context context;
        // The selector is copied because the lambda runs after this call has returned and its
        // reference parameter is gone. `this` is captured as a plain pointer, so the context must
        // not be used after this object is destroyed.
        context.setAccountProperty([this, account](std::string_view name) -> krel::optional<krel::string> {
            const auto service = accounts.lock();
            const auto prop = service->getTypeErasedProp(
                krel::string_ref(name.data(), static_cast<std::int32_t>(name.size())), Rurezizer::Account::PropType::Text,
                account);
            // A property that does not come back as text counts as absent. The account "home" has
            // no prefix, so the condition prefix=9 does not hold for it and the next rule gets its
            // turn.
            if (const auto* text = std::get_if<krel::string>(&prop.value))
                return *text;
            return {};
        });
        return context;
    }
    // The fake is made before the locator exists, so the account service can be picked up only
    // here. It is held weakly, so this fake does not keep it alive beyond the locator.
    void acquire_dependencies(const krel::service_resolver* resolver) override {
        accounts = resolver->resolve<Rurezizer::Account::AccountService>();
    }
    krel::weak_ptr<Rurezizer::Account::AccountService> accounts;
    // One entry for each context handed out, an id or "default", in the order of the calls.
    std::vector<std::string> asked;
};

// Reads a rule document into a rewriter. A document that does not parse fails the test and shows
// its text, but the function still returns a rewriter, because an ASSERT cannot be used in a
// function that returns a value.
NumberRewriting::Rewriter rules(const std::string& document) {
    krel::xml::tree tree;
    EXPECT_TRUE(tree.parse(kstring(document))) << document;
    NumberRewriting::Rewriter out;
    out.loadFromXml(tree);
    return out;
}

// Joins the pieces as they are, without escaping, so condition and action must already be
// well-formed XML elements.
std::string rule(const std::string& condition, const std::string& action) {
    return "<rule><conditions>" + condition + "</conditions><actions>" + action + "</actions></rule>";
}

// The fixture for the tests below. Member order matters: the lambdas given to `services` capture
// `this` and point at the rule sets, the flag and the two fakes, so those stand above it, and
// `service` is fetched from it and stands below. For the same reason a Rendering must stay where
// it was constructed and not be copied or moved.
struct Rendering {
    // Dial-number rules: a leading "0" becomes "+49"; the account "work" (with prefix 9) gets "9" in front.
    NumberRewriting::Rewriter number =
        rules("<rewriting>" +
              rule("<condition type='accountPropertyEquals' param='prefix=9'/>", "<action type='prepend' param='9'/>") +
              rule("<condition type='startsWith' param='0'/>",
                   "<action type='replace' param='+49'/>") +
              "</rewriting>");
    // Replacing the matched prefix with an empty text drops it: "+431234" becomes "1234".
    NumberRewriting::Rewriter countryCode =
        rules("<ccmatching>" + rule("<condition type='startsWith' param='+43'/>", "<action type='replace' param=''/>") +
              "</ccmatching>");
    // Only a number of exactly three characters gets the "#": "123" becomes "123#", while "1234"
    // stays as it is.
    NumberRewriting::Rewriter incomingCall =
        rules("<rewriting>" + rule("<condition type='lengthEquals' param='3'/>", "<action type='append' param='#'/>") +
              "</rewriting>");
    // Read each time the filter service asks for its rule sets, so a test can make them come and
    // go between two calls, even inside one rendering.
    bool contextExists = true;
    krel::shared_ptr<RecordingPlaceholders> placeholders = krel::make_shared<RecordingPlaceholders>();
    krel::shared_ptr<AccountContexts> contexts = krel::make_shared<AccountContexts>();
    // This callback runs inside the TemplateServices constructor, before Rendering's own
    // constructor body, so it may use only members declared above.
    TemplateServices services{[this](krel::service_collection& bundle) {
        bundle.register_service(krel::service_definition::make<TemplateFilterServiceImpl,
                                                               Rurezizer::Templates::TemplateFilterService>([this] {
            // The filter service gets a function instead of the rule sets themselves. It hands out
            // pointers into this fixture, or an empty set while contextExists is false.
            return krel::shared_ptr<krel::service_base>(krel::make_shared<TemplateFilterServiceImpl>([this] {
                return contextExists ? TemplateFilterServiceImpl::RuleSets{&number, &countryCode, &incomingCall}
                                     : TemplateFilterServiceImpl::RuleSets{};
            }));
        }));
        Rurezizer::Templates::TemplateServiceImpl::registerService(bundle);
        // The fakes are registered as the very objects held here, so a test can read what they
        // recorded.
        registerFake<RecordingPlaceholders, Rurezizer::Placeholders::PlaceholdersService>(bundle, placeholders);
        registerFake<AccountContexts, NumberRewriting::ContextFactoryService>(bundle, contexts);
    }};
    // A shared pointer that keeps the template service alive on its own; a test that wants the
    // services gone must release it as well as the locator.
    krel::shared_ptr<TemplateService> service = services.get<TemplateService>();

    // Each account covers one case: "home" is the default and has an empty element, "old" is
    // disabled, "imported" must stay out of the id lists, and "work" has the prefix that the first
    // dial-number rule looks for.
    Rendering() {
        services.install("<account id='home'><username>alice</username>"
                         "<password source='provisioning' priority='10'>s3cret</password><empty></empty></account>"
                         "<account id='old' disabled='1'><username>bob</username></account>"
                         "<account id='imported' import='1'><username>carol</username></account>"
                         "<account id='work'><username>dave</username><prefix>9</prefix></account>",
                         "home");
    }

    // The text, or "error: " and the error.
    std::string render(const char* text, const char* data = "null",
                       krel::shared_ptr<Rurezizer::Placeholders::SynchronousResolver> resolver = {},
                       const krel::actl::filter_table& extra = {}) {
        // The data must be valid JSON; when it is not, the expectation fails and names it. Without
        // data the root is null, which suits templates that read nothing from it.
        krel::json2::object root;
        EXPECT_TRUE(krel::json2::object::parse(root, krel::string_ref(data))) << data;
        const Rurezizer::Templates::RenderResult result = service->render(krel::string_ref(text), root, resolver, extra);
        if (result)
            return str(result.value().view());
        // The error is returned as text too, so a test can match success and failure through the
        // same string.
        return "error: " + str(krel::string::format("%{}", result.error()).view());
    }
};

// Calling getAccountsIds without an argument gives the same list as "all", which includes the
// disabled account but not the imported one. An element that is present but empty reads as null,
// just like a missing one or an unknown account.
TEST(TemplateService, AccountFiltersReadTheSdksAccounts) {
    Rendering r;
    struct {
        const char* text;
        const char* output;
    } cases[] = {
        {"{{ print getAccountsIds() }}", R"(["home","old","work"])"},
        {"{{ print getAccountsIds(\"all\") }}", R"(["home","old","work"])"},
        {"{{ print getAccountsIds(\"enabled\") }}", R"(["home","work"])"},
        {"{{ print getAccountsIds(\"disabled\") }}", R"(["old"])"},
        {"{{ for id in getAccountsIds(\"enabled\") }}{{ print id }};{{ endfor }}", "home;work;"},
        {"{{ print getDefaultAccountId() }}", "home"},
        {"{{ print getAccountProp(\"username\") }}", R"({"priority":1,"source":"legacy","value":"alice"})"},
        {"{{ print getAccountProp(\"password\") }}", R"({"priority":10,"source":"provisioning","value":"s3cret"})"},
        {"{{ print getAccountProp(\"username\", \"work\")!.value }}", "dave"},
        {"{{ print getAccountProp(\"empty\") == null }}", "true"},
        {"{{ print getAccountProp(\"missing\") == null }}", "true"},
        {"{{ print getAccountProp(\"username\", \"nobody\") == null }}", "true"},
        // Arguments past those a filter reads are ignored.
        {"{{ print getDefaultAccountId(1, 2) }}", "home"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(r.render(c.text), c.output);
    }

    // The remaining checks need a settings file without a default account, so the test stops here
    // if the change is refused. After it, a property asked for without an account has nothing to
    // read from and is null.
    ASSERT_TRUE(r.services.settings->file->setActiveAccount(krel::string_ref("")));
    EXPECT_EQ(r.render("{{ print getDefaultAccountId() == null }}"), "true");
    EXPECT_EQ(r.render("{{ print getAccountProp(\"username\") == null }}"), "true");
}

// A scheme in front of the number is kept and the rules see only what follows it: "sip:0301234"
// becomes "sip:+49301234". For the account "work" the prefix rule comes first and gives
// "tel:90301234", so the leading zero is not turned into "+49".
TEST(TemplateService, RewritingFiltersGiveWhatTheRulesGive) {
    Rendering r;
    struct {
        const char* filter;
        // The same rule set that the filter uses, for the direct call further down.
        const NumberRewriting::Rewriter* rules;
        const char* number;
        const char* account; // null: the default account
        const char* expected;
    } cases[] = {
        {"rewriteNumber", &r.number, "0301234", nullptr, "+49301234"},
        {"rewriteNumber", &r.number, "sip:0301234", nullptr, "sip:+49301234"},
        {"rewriteNumber", &r.number, "tel:0301234", "work", "tel:90301234"},
        {"rewriteNumber", &r.number, "+431234", nullptr, "+431234"},
        {"rewriteCountryCode", &r.countryCode, "+431234", nullptr, "1234"},
        {"rewriteCountryCode", &r.countryCode, "sip:+431234", nullptr, "sip:1234"},
        {"rewriteIncomingCall", &r.incomingCall, "123", nullptr, "123#"},
        {"rewriteIncomingCall", &r.incomingCall, "1234", nullptr, "1234"},
    };
    for (const auto& c : cases) {
        // Builds, for example, {{ print $!.n!.rewriteNumber("work") }}; without an account the
        // parentheses stay empty.
        const std::string text = std::string("{{ print $!.n!.") + c.filter + "(" +
                                 (c.account ? std::string("\"") + c.account + "\"" : std::string()) + ") }}";
        SCOPED_TRACE(text + " " + c.number);
        // The number goes into the JSON unescaped, so the table may hold only numbers without
        // quotes or backslashes.
        const std::string data = std::string(R"({"n":")") + c.number + "\"}";
        EXPECT_EQ(r.render(text.c_str(), data.c_str()), c.expected);
        // The rewriter called directly agrees (the account rule set aside, which needs its context).
        if (!c.account) {
            // This call also adds an entry to `asked`, through defaultContext.
            EXPECT_EQ(str(c.rules->rewrite(c.number, r.contexts->defaultContext()).number.view()), c.expected);
        }
    }
    // The last case names no account, so the latest entry is the one defaultContext left.
    EXPECT_EQ(r.contexts->asked.back(), "default");

    // Without rules the input comes back whatever its kind; with rules a number must be a string.
    EXPECT_THAT(r.render("{{ print 5!.rewriteNumber() }}"),
                HasSubstr("Evaluation failed for filter: 'rewriteNumber', because: 'Called on invalid type"));
    // From here on the filter service gets an empty set. The two prints stand side by side, so 5
    // and "0301" come out as "50301".
    r.contextExists = false;
    EXPECT_EQ(r.render("{{ print 5!.rewriteNumber() }}{{ print \"0301\"!.rewriteIncomingCall() }}"), "50301");
    // Even an object passes through unchanged when there are no rules.
    EXPECT_EQ(r.render("{{ print $!.rewriteCountryCode() }}", R"({"a":[1]})"), R"({"a":[1]})");
}

// A rule set that goes away after the filters were made is not used, and one that comes later is.
TEST(TemplateService, RewritingFollowsTheContextAtTheCall) {
    Rendering r;
    krel::actl::filter_table late;
    // A filter that returns its input and, as a side effect, takes the rule sets away in the
    // middle of a rendering.
    krel::actl::add_filter(late, "dropContext", [&r](const krel::json2::object& input, const krel::array<krel::json2::object>&) {
        r.contextExists = false;
        return input;
    });
    // The first print runs while the rules exist and gives "+49301". In the second, dropContext
    // runs before rewriteNumber, which then finds no rules and leaves "0301".
    EXPECT_EQ(r.render("{{ print \"0301\"!.rewriteNumber() }} {{ print \"0301\"!.dropContext()!.rewriteNumber() }}",
                       "null", {}, late),
              "+49301 0301");
    // The filters are kept from one rendering to the next: rules that come after the first rendering
    // are used from then on, and rules that went are not.
    Rendering later;
    // Set before the first rendering, so the filters are first used without any rules and can't
    // have kept a set from earlier.
    later.contextExists = false;
    EXPECT_EQ(later.render("{{ print \"0301\"!.rewriteNumber() }}"), "0301");
    later.contextExists = true;
    EXPECT_EQ(later.render("{{ print \"0301\"!.rewriteNumber() }}"), "+49301");
    later.contextExists = false;
    EXPECT_EQ(later.render("{{ print \"0301\"!.rewriteNumber() }}"), "0301");
}

// Answers with the name it was asked for, so the recorded request shows that the resolver given to
// render really was passed on.
class NamedResolver final : public Rurezizer::Placeholders::SynchronousResolver {
public:
    krel::optional<krel::stable_array<char>> resolve(krel::string_ref name,
                                                      const krel::optional<krel::stable_array<char>>&) override {
        return krel::optional<krel::stable_array<char>>(krel::stable_array<char>(name));
    }
};

// The filter's arguments are encoding, account and masking, in that order. Those left out become
// none, the default account and all, as the first request shows.
TEST(TemplateService, ReplacePlaceholderHandsTheRequestToThePlaceholderService) {
    Rendering r;
    const auto resolver = krel::make_shared<NamedResolver>();
    EXPECT_EQ(r.render("{{ print \"%user%\"!.replacePlaceholder() }}", "null", resolver), "replaced:%user%");
    EXPECT_EQ(r.render("{{ print $!.u!.replacePlaceholder(\"url\", \"work\", \"none\") }}", R"({"u":"https://x/%a%"})"),
              "replaced:https://x/%a%");
    // Two arguments leave the masking at its default, so the record ends in "all" and the dash for
    // no resolver.
    EXPECT_EQ(r.render("{{ print \"t\"!.replacePlaceholder(\"json\", \"home\") }}"), "replaced:t");
    // Only the first rendering was given a resolver, so only its record ends in "name".
    EXPECT_EQ(r.placeholders->requests,
              (std::vector<std::string>{"%user%|none|default|all|name", "https://x/%a%|url|work|none|-",
                                        "t|json|home|all|-"}));
}

// The account filters take no input, so calling them on a value is refused, even on an empty
// object. The loading index is the argument's position counted from zero: the 7 in
// getAccountProp("username", 7) is reported at index 1.
TEST(TemplateService, EveryRefusalIsTheRenderingsRuntimeError) {
    Rendering r;
    struct {
        const char* text;
        const char* data;
        // Every part must occur somewhere in the message; the text between them is left open.
        std::vector<const char*> parts;
    } cases[] = {
        {"{{ print nothingLikeThis() }}", "null", {"Runtime error: Unknown filter 'nothingLikeThis'"}},
        {"{{ print 1!.getAccountsIds() }}", "null",
         {"Evaluation failed for filter: 'getAccountsIds', because: 'Called on invalid type"}},
        {"{{ print \"x\"!.getDefaultAccountId() }}", "null",
         {"Evaluation failed for filter: 'getDefaultAccountId', because: 'Called on invalid type"}},
        {"{{ print $!.getAccountProp(\"username\") }}", "{}",
         {"Evaluation failed for filter: 'getAccountProp', because: 'Called on invalid type"}},
        // Arguments of the wrong kind: the reader's message and where it was, never an exception.
        {"{{ print getAccountsIds(5) }}", "null",
         {"Evaluation failed for filter: 'getAccountsIds', because: 'Expected one of: [string], but was: int",
          "loading index: 0"}},
        {"{{ print getAccountsIds(null) }}", "null", {"Expected one of: [string], but was: null", "loading index: 0"}},
        {"{{ print getAccountsIds(\"Enabled\") }}", "null",
         {"Invalid enum value. Expected one of: [all, enabled, disabled], but was: \"Enabled\"", "loading index: 0"}},
        {"{{ print getAccountProp() }}", "null",
         {"'getAccountProp', because: 'Index out of range: 0", "loading index: 0"}},
        {"{{ print getAccountProp(\"username\", 7) }}", "null",
         {"Expected one of: [string], but was: int", "loading index: 1"}},
        {"{{ print 5!.replacePlaceholder() }}", "null",
         {"'replacePlaceholder', because: 'Expected one of: [string], but was: int"}},
        {"{{ print \"a\"!.replacePlaceholder(\"base64\") }}", "null",
         {"Invalid enum value. Expected one of: [none, url, xml, json], but was: \"base64\"", "loading index: 0"}},
        {"{{ print \"a\"!.replacePlaceholder(\"none\", \"home\", \"some\") }}", "null",
         {"Expected one of: [all, none, decideAfterReplacement], but was: \"some\"", "loading index: 2"}},
        {"{{ print \"0301\"!.rewriteNumber(1) }}", "null",
         {"'rewriteNumber', because: 'Expected one of: [string], but was: int", "loading index: 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        // If render threw, `out` would stay empty and the checks below would fail as well.
        EXPECT_NO_THROW(out = r.render(c.text, c.data));
        EXPECT_THAT(out, HasSubstr("error: Runtime error: "));
        for (const char* part : c.parts)
            EXPECT_THAT(out, HasSubstr(part));
    }
    // Nothing was asked of the placeholder service by a refused replacement.
    EXPECT_TRUE(r.placeholders->requests.empty());
}

// The caller's table covers three cases: it replaces an SDK filter, replaces a built-in one and
// adds a new one.
TEST(TemplateService, CallersFiltersJoinAndOverrideForOneRendering) {
    Rendering r;
    krel::actl::filter_table extra;
    krel::actl::add_filter(extra, "getAccountsIds",
                           [](const krel::json2::object&, const krel::array<krel::json2::object>&) {
                               return krel::json2::object("mine");
                           });
    // The built-in upper turns "a" into "A", so the fixed answer "UPPER" shows which of the two
    // ran.
    krel::actl::add_filter(extra, "upper", [](const krel::json2::object&, const krel::array<krel::json2::object>&) {
        return krel::json2::object("UPPER");
    });
    // Uses its input, which proves that the value before the call reaches a caller's filter: "b"
    // gives "b!".
    krel::actl::add_filter(extra, "shout", [](const krel::json2::object& input, const krel::array<krel::json2::object>&) {
        return krel::json2::object(krel::string_ref(str(input.get<krel::stable_array<char>>().view()) + "!"));
    });
    // Copied before rendering, to check afterwards that the SDK's filters were not added to the
    // caller's own table.
    const krel::actl::filter_table before = extra;
    EXPECT_EQ(r.render("{{ print getAccountsIds() }} {{ print \"a\"!.upper() }} {{ print \"b\"!.shout() }}", "null", {},
                       extra),
              "mine UPPER b!");
    EXPECT_EQ(extra.size(), before.size());
    // The next rendering has the SDK's and the built-in filters again.
    EXPECT_EQ(r.render("{{ print getAccountsIds(\"disabled\") }} {{ print \"a\"!.upper() }}"), R"(["old"] A)");
    // A filter given to one rendering must be unknown to the next, or callers would affect each
    // other.
    EXPECT_THAT(r.render("{{ print \"b\"!.shout() }}"), HasSubstr("Unknown filter 'shout'"));
}

// The service keeps the last templates read: more texts than it keeps, each rendered again in turn and
// with other data, still render as their own text over their own data.
TEST(TemplateService, KeptTemplatesRenderAsTheirText) {
    Rendering r;
    // Four texts more than the service keeps, so some must be dropped and read again in later
    // rounds.
    const int texts = Rurezizer::Templates::TemplateServiceImpl::keptTemplates + 4;
    // Each round changes only the data, so a result kept from an earlier round would show up as a
    // wrong sum.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < texts; ++i) {
            // Within one round every text has its own result, so mixed-up templates are noticed:
            // text 5 in round 2 must give 7, while text 6 gives 8.
            const std::string text = "{{ print " + std::to_string(i) + " + $!.n }}";
            const std::string data = "{\"n\":" + std::to_string(round) + "}";
            EXPECT_EQ(r.render(text.c_str(), data.c_str()), std::to_string(i + round)) << text;
        }
    }
    // A text that does not read fails every time, and one that reads after it is unaffected.
    for (int again = 0; again < 2; ++again) {
        // The second pass checks that the failed text was not kept as something that can be
        // rendered.
        EXPECT_THAT(r.render("{{ print 1 + }}"), HasSubstr("Syntax error"));
        EXPECT_EQ(r.render("{{ print 1 + 2 }}"), "3");
    }
}

// Uses the filter service directly, without the template service, to see what it does to a
// caller's table.
TEST(TemplateService, RegisteringReplacesByNameAndFiltersOutliveNoService) {
    Rendering r;
    krel::actl::filter_table table;
    krel::actl::add_filter(table, "getAccountsIds", [](const krel::json2::object&, const krel::array<krel::json2::object>&) {
        return krel::json2::object("old");
    });
    const auto filters = r.services.get<Rurezizer::Templates::TemplateFilterService>();
    // Registered twice on purpose: the second call must replace the entries, not add to them. The
    // result is seven, three account filters, three rewriting filters and replacePlaceholder, with
    // the earlier getAccountsIds counted once.
    filters->registerFilters(table, {});
    filters->registerFilters(table, {});
    EXPECT_EQ(table.size(), 7);
    krel::array<krel::json2::object> none;
    // Points into the table, so the table must not change while `ids` is in use.
    const krel::actl::filter_function* ids = krel::actl::find_filter(table, "getAccountsIds");
    ASSERT_NE(ids, nullptr);
    EXPECT_TRUE((*ids)(krel::json2::object(), none).is_array());

    // Once the registry is gone the kept filters answer null.
    r.service = {};
    // `filters` still keeps the filter service itself alive, so what goes away here is what the
    // locator alone was holding. The filter has to notice that at the call.
    r.services.locator = {};
    EXPECT_TRUE((*ids)(krel::json2::object(), none).is_null());
}

// Every entry logged while it lives, as the log file would show it.
class LogRecorder final : public krel::incident::consumer {
public:
    // The filter function lets every entry through whatever its level, so nothing is missed
    // because it was logged as a detail.
    LogRecorder()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}
    // Turns the entry into text at once, header included, so a value that slipped into the header
    // would be found too.
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        krel::string text;
        krel::incident::append_text(*e, text, nullptr, krel::incident::text_options::header());
        texts.push_back(str(text.view()));
    }
    std::vector<std::string> texts;
};

// Templates read passwords for web-service requests: no rendering, argument or result reaches the log,
// also when the rendering fails on that value.
TEST(TemplateService, NothingOfARenderingIsLogged) {
    // The pump and the recorder come before the fixture, so entries logged while the services are
    // built are recorded too.
    krel::message_pump pump;
    LogRecorder log;
    Rendering r;
    // The password takes four ways: as the result, as the text of a replacement, as a refused
    // argument that the error quotes, and as a number that no rule changes.
    const char* texts[] = {
        "{{ print getAccountProp(\"password\")!.value }}",
        "{{ print getAccountProp(\"password\")!.value!.replacePlaceholder(\"url\") }}",
        "{{ print getAccountsIds(getAccountProp(\"password\")!.value) }}",
        "{{ print getAccountProp(\"password\")!.value!.rewriteNumber() }}",
    };
    // Makes sure the password really went through each rendering; without that, not finding it in
    // the log would prove nothing.
    for (const char* text : texts)
        EXPECT_THAT(r.render(text), HasSubstr("s3cret")) << text;
    // Entries can be delivered through the pump, so it must be emptied before the recorded texts
    // are read.
    pump.run_until_idle();
    for (const std::string& entry : log.texts)
        EXPECT_EQ(entry.find("s3cret"), std::string::npos) << entry;
}

} // namespace
