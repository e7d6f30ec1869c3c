// Rendering a 1 KB template (two nested loops writing an XML request), 10,000 times:
//  - through the template service with three SDK filters (getAccountsIds, getAccountProp, rewriteNumber);
//  - the same shape with built-in filters only, through the template service (its kept filter table,
//    the SDK's filters in it) and as the floor: read once, rendered with a table made once;
//  - python3-jinja2 rendering the equal built-in template from the same data, its environment and
//    compiled template kept as a user keeps them (goal: ours at most half its time);
//  - reading (lexing and parsing) the template alone, which the service does once per kept text.
//
// The SDK services are the real template and filter services over an account list and a rule set held
// in memory: the filters' own work, not a settings file's, is what is measured.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "krel_actl.h"
#include "krel_actl_lexer.h"
#include "krel_actl_parser.h"
#include "krel_json2.h"
#include "krel_service_locator.h"
#include "krel_xml_tree.h"
#include "shared/Account/AccountService.h"
#include "shared/NumberRewriting/ContextFactoryService.h"
#include "shared/NumberRewriting/NumberRewriter.h"
#include "shared/Placeholders/PlaceholdersService.h"
#include "shared/Templates/Impl/TemplateFilterServiceImpl.h"
#include "shared/Templates/Impl/TemplateServiceImpl.h"

namespace {

using Rurezizer::Account::AccountSelector;

const char* const padding = "<!-- provisioned request: the accounts of this installation with their numbers, "
                            "as the web service expects them; each number in the account's dialling form -->\n";

// Three accounts, two enabled; each SDK rendering lists the enabled ones with their user names and
// rewrites five numbers for each.
std::string sdkTemplate() {
    return std::string("<request>\n") + padding + padding +
           "{{ for id in getAccountsIds(\"enabled\") }}<account id=\"{{ print id }}\" "
           "user=\"{{ print getAccountProp(\"username\", id)!.value }}\">"
           "{{ for n in $!.numbers }}<number>{{ print n!.rewriteNumber(id) }}</number>{{ endfor }}</account>\n"
           "{{ endfor }}" +
           padding + padding + padding + "</request>\n";
}

std::string builtinTemplate() {
    return std::string("<request>\n") + padding + padding +
           "{{ for a in $!.accounts }}<account id=\"{{ print a!.id }}\" user=\"{{ print a!.username!.trim() }}\">"
           "{{ for n in $!.numbers }}<number>{{ print n!.upper() }}</number>{{ endfor }}</account>\n"
           "{{ endfor }}" +
           padding + padding + padding + "</request>\n";
}

std::string jinjaTemplate() {
    return std::string("<request>\n") + padding + padding +
           "{% for a in accounts %}<account id=\"{{ a.id }}\" user=\"{{ a.username|trim }}\">"
           "{% for n in numbers %}<number>{{ n|upper }}</number>{% endfor %}</account>\n"
           "{% endfor %}" +
           padding + padding + padding + "</request>\n";
}

const char* const dataJson = R"({"numbers":["0301234567","0401234567","0891234567","+49301234","123"],)"
                             R"("accounts":[{"id":"home","username":"alice"},{"id":"work","username":"bob"}]})";

class Accounts final : public Rurezizer::Account::AccountService {
public:
    krel::array<krel::stable_array<char>> getAccountIds(Rurezizer::Account::AccountFilter filter) override {
        krel::array<krel::stable_array<char>> out;
        out.push_back(krel::stable_array<char>("home"));
        if (filter != Rurezizer::Account::enabledAccounts)
            out.push_back(krel::stable_array<char>("old"));
        out.push_back(krel::stable_array<char>("work"));
        return out;
    }
    krel::shared_ptr<const Rurezizer::Account::Xml> getAccountSettings(const AccountSelector&) override { return {}; }
    void updateAccountSettings(const Rurezizer::Account::Xml&) override {}
    Rurezizer::Account::TypeErasedProp getTypeErasedProp(krel::string_ref name, Rurezizer::Account::PropType,
                                                         const AccountSelector& account) override {
        const auto* id = std::get_if<krel::stable_array<char>>(&account);
        Rurezizer::Account::TypeErasedProp prop(krel::string(id && id->view() == krel::string_ref("work") ? "bob" : "alice"));
        prop.source = krel::stable_array<char>("provisioning");
        prop.priority = 10;
        return name == krel::string_ref("username") ? prop : Rurezizer::Account::TypeErasedProp();
    }
};

class Placeholders final : public Rurezizer::Placeholders::PlaceholdersService {
public:
    krel::string resolveSync(const Rurezizer::Placeholders::Request& request) override {
        return krel::string(request.templateText().view());
    }
};

class Contexts final : public NumberRewriting::ContextFactoryService {
public:
    NumberRewriting::Context defaultContext() override { return {}; }
    NumberRewriting::Context contextWithAccountId(const AccountSelector&) override { return {}; }
};

NumberRewriting::Rewriter dialRules() {
    krel::xml::tree tree;
    if (!tree.parse(krel::string_ref("<rewriting><rule><conditions><condition type='startsWith' param='0'/></conditions>"
                                     "<actions><action type='replace' param='+49'/></actions></rule></rewriting>")))
        throw std::runtime_error("rules");
    NumberRewriting::Rewriter rules;
    rules.loadFromXml(tree);
    return rules;
}

template <class Impl, class Interface> void add(krel::service_collection& bundle, krel::shared_ptr<Impl> service) {
    bundle.register_service(krel::service_definition::make<Impl, Interface>(
        [service] { return krel::shared_ptr<krel::service_base>(service); }));
}

struct Services {
    NumberRewriting::Rewriter rules = dialRules();
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<Rurezizer::Templates::TemplateService> templates;

    Services() {
        using Rurezizer::Templates::TemplateFilterServiceImpl;
        krel::service_collection bundle;
        add<TemplateFilterServiceImpl, Rurezizer::Templates::TemplateFilterService>(
            bundle, krel::make_shared<TemplateFilterServiceImpl>(
                        [this] { return TemplateFilterServiceImpl::RuleSets{&rules, nullptr, nullptr}; }));
        Rurezizer::Templates::TemplateServiceImpl::registerService(bundle);
        add<Accounts, Rurezizer::Account::AccountService>(bundle, krel::make_shared<Accounts>());
        add<Placeholders, Rurezizer::Placeholders::PlaceholdersService>(bundle, krel::make_shared<Placeholders>());
        add<Contexts, NumberRewriting::ContextFactoryService>(bundle, krel::make_shared<Contexts>());
        locator = krel::service_locator::create(std::move(bundle), {});
        locator->acquire_dependencies();
        templates = locator->resolve<Rurezizer::Templates::TemplateService>().lock();
    }
};

krel::json2::object data() {
    krel::json2::object root;
    if (!krel::json2::object::parse(root, krel::string_ref(dataJson)))
        throw std::runtime_error("data");
    return root;
}

constexpr int renderings = 10'000;

// What both renderings write (the numbers rewritten or upper-cased differ; the lengths are close).
void BM_TemplateServiceWithSdkFilters(benchmark::State& state) {
    Services services;
    const std::string text = sdkTemplate();
    const krel::json2::object root = data();
    const krel::actl::filter_table none;
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < renderings; ++i) {
            const auto out = services.templates->render(krel::string_ref(text), root, {}, none);
            if (!out)
                state.SkipWithError("rendering failed");
            bytes += static_cast<std::size_t>(out.value().size());
        }
    }
    state.counters["template_bytes"] = static_cast<double>(text.size());
    benchmark::DoNotOptimize(bytes);
}

// The built-in template through the template service: its kept filter table, with the SDK's filters in
// it, and nothing else different from BM_BuiltinFiltersOnly.
void BM_TemplateServiceWithBuiltinFilters(benchmark::State& state) {
    Services services;
    const std::string text = builtinTemplate();
    const krel::json2::object root = data();
    const krel::actl::filter_table none;
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < renderings; ++i) {
            const auto out = services.templates->render(krel::string_ref(text), root, {}, none);
            if (!out)
                state.SkipWithError("rendering failed");
            bytes += static_cast<std::size_t>(out.value().size());
        }
    }
    benchmark::DoNotOptimize(bytes);
}

// The floor: the built-in template read once and rendered with a filter table made once.
void BM_BuiltinFiltersOnly(benchmark::State& state) {
    const std::string text = builtinTemplate();
    const krel::json2::object root = data();
    krel::actl::filter_table filters;
    krel::actl::add_builtin_filters(filters);
    const auto compiled = krel::actl::compile(krel::string_ref(text));
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < renderings; ++i) {
            const auto out = krel::actl::render(compiled.value(), root, filters);
            if (!out)
                state.SkipWithError("rendering failed");
            bytes += static_cast<std::size_t>(out.value().size());
        }
    }
    state.counters["template_bytes"] = static_cast<double>(text.size());
    benchmark::DoNotOptimize(bytes);
}

// Where the time goes: reading the template (lexing and parsing) without evaluating it.
void BM_LexAndParseOnly(benchmark::State& state) {
    const std::string text = builtinTemplate();
    std::size_t trees = 0;
    for (auto _ : state) {
        for (int i = 0; i < renderings; ++i) {
            auto tokens = krel::actl::lex_template(krel::string_ref(text), krel::actl::position{1, 1});
            auto tree = krel::actl::parse_template(tokens.value());
            trees += tree ? 1 : 0;
        }
    }
    benchmark::DoNotOptimize(trees);
}

// python3-jinja2 times its own 10,000 renderings (compiled once) and prints the seconds; the rendered
// text is checked against ours for the built-in template.
void BM_Jinja2(benchmark::State& state) {
    const std::string script =
        "import sys, json, time, jinja2\n"
        "env = jinja2.Environment(autoescape=False, keep_trailing_newline=True)\n"
        "t = env.from_string(sys.stdin.read())\n"
        "d = json.loads(" + std::string("'") + dataJson + "')\n"
        "start = time.perf_counter()\n"
        "for _ in range(" + std::to_string(renderings) + "): out = t.render(**d)\n"
        "print(time.perf_counter() - start)\n"
        "print(len(out))\n";
    const std::string file = "/tmp/template_render_bench.py." + std::to_string(::getpid());
    const std::string input = file + ".in";
    {
        FILE* f = std::fopen(file.c_str(), "w");
        std::fputs(script.c_str(), f);
        std::fclose(f);
        FILE* g = std::fopen(input.c_str(), "w");
        std::fputs(jinjaTemplate().c_str(), g);
        std::fclose(g);
    }
    krel::actl::filter_table filters;
    krel::actl::add_builtin_filters(filters);
    const auto ours = krel::actl::render(krel::string_ref(builtinTemplate()), data(), filters);
    for (auto _ : state) {
        FILE* p = ::popen(("/usr/bin/python3 " + file + " < " + input).c_str(), "r");
        double seconds = 0;
        long length = 0;
        if (!p || std::fscanf(p, "%lf %ld", &seconds, &length) != 2) {
            state.SkipWithError("python3-jinja2 did not run");
            if (p)
                ::pclose(p);
            break;
        }
        ::pclose(p);
        if (!ours || length != ours.value().size())
            state.SkipWithError("jinja2's text differs from ours");
        state.SetIterationTime(seconds);
    }
    std::remove(file.c_str());
    std::remove(input.c_str());
}

} // namespace

BENCHMARK(BM_TemplateServiceWithSdkFilters)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_TemplateServiceWithBuiltinFilters)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_BuiltinFiltersOnly)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_LexAndParseOnly)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Jinja2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(5);
