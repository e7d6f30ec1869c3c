/*
 * Tests template rendering from end to end, then the filter table and the expression evaluator
 * beneath it. The shared case tables are run directly and again through compile, where the kept
 * template must give the same outcome as its text. The remaining tests cover what a table of
 * strings cannot hold: overlay filter tables, exceptions that cross render, the root value after
 * rendering, stack depth and bounded work. Many checks compare one string that is either the
 * rendered text or the error message, so the wording and position of errors are fixed here as
 * well.
 */
#include "krel_actl.h"

#include "actl_test_support.h"
#include "krel_actl_eval.h"
#include "krel_actl_filter_table.h"
#include "krel_actl_lexer.h"
#include "krel_actl_parser.h"
#include "krel_exception.h"
#include "krel_json2_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace krel::actl;
using actl_test::parse_json;
using actl_test::render_text;
using actl_test::str;
using actl_test::view;
using krel::json2::object;

// The built-ins go in first, so a test filter of the same name would replace the built-in one.
// Each caller gets a table of its own.
filter_table test_filters() {
    filter_table filters;
    add_builtin_filters(filters);
    actl_test::add_test_filters(filters);
    return filters;
}

// None of these templates calls a filter, so no table is passed; the same holds for the next three
// tests.
TEST(ActlRender, Operators) {
    actl_test::expect_cases(actl_test::operator_cases);
}

TEST(ActlRender, AccessAndSlices) {
    actl_test::expect_cases(actl_test::access_cases);
}

TEST(ActlRender, Conditionals) {
    actl_test::expect_cases(actl_test::conditional_cases);
}

TEST(ActlRender, Loops) {
    actl_test::expect_cases(actl_test::loop_cases);
}

TEST(ActlRender, FilterCalls) {
    // The cases call filters such as count and echo; without them in the table the expected texts
    // would become 'Unknown filter' errors.
    actl_test::expect_cases(actl_test::filter_call_cases, test_filters());
}

TEST(ActlRender, EmptyTemplateIsEmptyText) {
    const filter_table filters;
    // An empty text is a valid template, so this must succeed with zero bytes and not report a
    // syntax error.
    const auto rendered = render("", object(), filters);
    ASSERT_TRUE(rendered);
    EXPECT_EQ(rendered.value().size(), 0);
    EXPECT_EQ(render_text("just text\n", "null", filters), "just text\n");
}

// Compiled once and rendered as often: every case of the tables gives what rendering its text gives, the
// syntax errors included, also under tight bounds.
TEST(ActlRender, ACompiledTemplateRendersAsItsText) {
    const filter_table filters = test_filters();
    const auto check = [&](const actl_test::render_case& c, const render_options& options) {
        SCOPED_TRACE(testing::Message() << "template: " << c.text << "\nroot: " << c.root);
        const object root = parse_json(c.root);
        // The reference result: text or error message as one string, so the comparisons below
        // serve both kinds of case.
        const std::string direct = actl_test::outcome(render(krel::array_const_ref<char>(c.text), root, filters, options));
        const auto compiled = compile(krel::array_const_ref<char>(c.text));
        // Syntax errors surface in compile, before a root or filters are involved. Formatted as an
        // error, they must read exactly like those of direct rendering.
        if (!compiled) {
            krel::string text;
            krel::format(text, "%{}", error(compiled.error()));
            EXPECT_EQ(str(text), direct);
            return;
        }
        EXPECT_EQ(compiled.value().text_size(), static_cast<std::int64_t>(std::string(c.text).size()));
        // The second pass shows that the first left nothing behind in the compiled template.
        for (int again = 0; again < 2; ++again)
            EXPECT_EQ(actl_test::outcome(render(compiled.value(), root, filters, options)), direct);
    };
    // Direct and compiled rendering get the same options, so a case that hits a bound must hit it
    // in the same way on both paths.
    for (const render_options& options : {render_options{}, render_options{12, 64}}) {
        for (const auto& c : actl_test::lexing_cases)
            check(c, options);
        for (const auto& c : actl_test::parsing_cases)
            check(c, options);
        for (const auto& c : actl_test::operator_cases)
            check(c, options);
        for (const auto& c : actl_test::access_cases)
            check(c, options);
        for (const auto& c : actl_test::conditional_cases)
            check(c, options);
        for (const auto& c : actl_test::loop_cases)
            check(c, options);
        for (const auto& c : actl_test::filter_call_cases)
            check(c, options);
    }
    // A default-constructed template was never compiled from a text, yet it renders as empty text
    // and does not fail.
    const auto empty = render(compiled_template(), object(), filters);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty.value().size(), 0);
}

// One rendering's own filters over a kept table: the overlay's entry wins by exact name, every other
// name still reaches the table, a name in neither is unknown, and neither table changes.
TEST(ActlRender, AnOverlayTableWinsByNameOverTheKeptTable) {
    const filter_table filters = test_filters();
    filter_table overlay;
    // Ignores its input, so the output 'mine' can only come from the overlay and not from the
    // built-in upper.
    add_filter(overlay, "upper", [](const object&, const krel::array<object>&) { return object("mine"); });
    // Exists in the overlay alone. Its result feeds later filters: \"b\" becomes \"b!\", which the
    // overlay's upper then turns into \"mine\".
    add_filter(overlay, "shout", [](const object& input, const krel::array<object>&) {
        return object(krel::string_ref(str(input.get<krel::stable_array<char>>().view()) + "!"));
    });
    const filter_table before = filters;
    struct {
        const char* text;
        const char* with_overlay;
        // Null where the expected text without an overlay is not spelled out; the empty overlay is
        // still compared with no overlay at all.
        const char* with_empty_overlay;
    } cases[] = {
        {"{{ print \"a\"!.upper() }}", "mine", "A"},
        {"{{ print \"a\"!.Upper() }}", "Runtime error: Unknown filter 'Upper' at [1:13]", nullptr},
        {"{{ print \"b\"!.shout()!.upper() }} {{ print \" c \"!.trim() }}", "mine c", nullptr},
        {"{{ print \" c \"!.trim()!.shout() }}", "c!", "Runtime error: Unknown filter 'shout' at [1:23]"},
        {"{{ print nothing() }}", "Runtime error: Unknown filter 'nothing' at [1:10]", nullptr},
    };
    const filter_table empty;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto compiled = compile(krel::array_const_ref<char>(c.text));
        ASSERT_TRUE(compiled);
        EXPECT_EQ(actl_test::outcome(render(compiled.value(), object(), filters, overlay)), c.with_overlay);
        // An empty overlay is the kept table alone, as render without one.
        const std::string alone = actl_test::outcome(render(compiled.value(), object(), filters));
        EXPECT_EQ(actl_test::outcome(render(compiled.value(), object(), filters, empty)), alone);
        if (c.with_empty_overlay) {
            EXPECT_EQ(alone, c.with_empty_overlay);
        }
    }
    EXPECT_EQ(filters.size(), before.size());
    EXPECT_EQ(overlay.size(), 2);
}

TEST(ActlRender, FirstRuntimeErrorDiscardsTheOutput) {
    const filter_table filters;
    const auto rendered = render("before {{ print 1 }} {{ print 1 / 0 }} after", object(), filters);
    ASSERT_FALSE(rendered);
    const runtime_error* failure = rendered.error().get_if<runtime_error>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(str(failure->message), "Division by zero");
    // The column is that of the division sign: 21 characters come before the second statement, and
    // the sign is its twelfth.
    EXPECT_EQ(failure->where, (position{1, 33}));
}

TEST(ActlRender, ResultAndErrorTexts) {
    const filter_table filters;
    // Asking a failed result for its value throws, and the exception carries the error text behind
    // the prefix 'Err: '.
    const auto failed = render("{{ print x }}", object(), filters);
    try {
        (void)failed.value();
        FAIL() << "no exception";
    } catch (const krel::no_value_in_result_exception<error>& e) {
        EXPECT_EQ(str(e.message_text()), "Err: Runtime error: Undefined variable 'x' at [1:10]");
    }

    krel::string text;
    // A default-constructed error holds neither kind of failure and formats as nullptr.
    krel::format(text, "%{}|%{}|%{}",
                 error(syntax_error{krel::string("Expected expression"), position{3, 12}}),
                 error(runtime_error{krel::string("Modulo by zero"), position{1, 1}}), error());
    EXPECT_EQ(str(text),
              "Syntax error: Expected expression at [3:12]|Runtime error: Modulo by zero at [1:1]|nullptr");
}

TEST(ActlRender, RootValueIsNeverChanged) {
    const filter_table filters = test_filters();
    const object root = parse_json("{\"a\":[1,2,3],\"d\":{\"k\":[4]},\"s\":\"x\"}");
    const object before = root;
    const auto rendered =
        render("{{ print $!.a + $!.a }}{{ for x in $!.a }}{{ print x }}{{ endfor }}"
               "{{ print $!.d!.k![::-1] }}{{ print $!.d!.echo($!.a) }}{{ print $!.s + $!.s }}",
               root, filters);
    ASSERT_TRUE(rendered) << actl_test::outcome(rendered);
    // In order: the joined array, the loop's 1, 2 and 3, the reversed [4], the echo of d with a,
    // and the doubled string.
    EXPECT_EQ(str(rendered.value()), "[1,2,3,1,2,3]123[4][{\"k\":[4]},[1,2,3]]xx");
    EXPECT_TRUE(root == before);
}

TEST(ActlRender, ExceptionsFromOutsideTheLanguagePassThrough) {
    filter_table filters;
    // Throws something other than a filter_exception, which render must let through and not turn
    // into a runtime error.
    add_filter(filters, "reader", [](const object&, const krel::array<object>&) -> object {
        throw krel::json::parse_exception("Expected one of: [string], but was: int");
    });
    // Indexing inserts the name with an empty function, so the lookup succeeds and only the call
    // fails.
    filters["empty"];
    EXPECT_THROW((void)render("{{ print 1!.reader() }}", object(), filters), krel::json::parse_exception);
    try {
        (void)render("{{ print empty() }}", object(), filters);
        FAIL() << "no exception";
    } catch (const krel::general_exception& e) {
        EXPECT_EQ(str(e.message_text()), "this->_fun == nullptr");
    }
}

TEST(ActlRender, FilterReportsCarryTheRaiseLocationButNoReturnAddresses) {
    filter_table filters;
    add_filter(filters, "sdk", [](const object&, const krel::array<object>&) -> object {
        // raise attaches the given location. The message shows just the file name and line,
        // service.cpp:42, without the directories.
        krel::raise(filter_exception("no service"), krel::location{"src/templates/service.cpp", 42, 0});
    });
    EXPECT_EQ(render_text("{{ print sdk() }}", "null", filters),
              "Runtime error: Evaluation failed for filter: 'sdk', because: 'no service [service.cpp:42]' at "
              "[1:10]");
}

TEST(ActlRender, DeepRootValuesPrintAndWalk) {
    std::string json;
    // Each round opens a dictionary and an array, so the value 7 sits inside 500 nested
    // containers.
    for (int i = 0; i < 250; ++i)
        json += "{\"a\":[";
    json += "7";
    for (int i = 0; i < 250; ++i)
        json += "]}";
    const filter_table filters;
    const std::string printed = render_text("{{ print $ }}", json.c_str(), filters);
    // The input has no spaces and one key per dictionary, so printing must give it back byte for
    // byte.
    EXPECT_EQ(printed, json);
    // Walks two levels down and takes the third array; the first 12 bytes are enough to show that
    // the walk ended there.
    EXPECT_EQ(render_text("{{ print $!.a![0]!.a![0]!.a }}", json.c_str(), filters).substr(0, 12),
              "[{\"a\":[{\"a\":");
}

TEST(ActlFilterTable, InsertOrReplaceKeepsNamesSortedAndUnique) {
    filter_table table;
    auto constant = [](int n) {
        return filter_function([n](const object&, const krel::array<object>&) { return object(n); });
    };
    for (const char* name : {"trim_end", "lower", "trim", "log", "sort"})
        add_filter(table, name, constant(1));
    // Same name again: the function is replaced and no second entry appears, so five names remain
    // after six calls.
    add_filter(table, "sort", constant(2));
    std::vector<std::string> names;
    for (const auto& entry : table)
        names.push_back(str(entry.first.view()));
    EXPECT_EQ(names, (std::vector<std::string>{"log", "lower", "sort", "trim", "trim_end"}));
    ASSERT_NE(find_filter(table, "sort"), nullptr);
    EXPECT_TRUE((*find_filter(table, "sort"))(object(), {}) == object(2));
    // Lookup is exact: a different case, a trailing space or a mere prefix of trim_end finds
    // nothing.
    EXPECT_EQ(find_filter(table, "Sort"), nullptr);
    EXPECT_EQ(find_filter(table, "sort "), nullptr);
    EXPECT_EQ(find_filter(table, "trim_"), nullptr);

    // The built-in fill replaces only its own names and stays the same size when run again.
    add_builtin_filters(table);
    const std::int32_t size = table.size();
    add_builtin_filters(table);
    EXPECT_EQ(table.size(), size);
    // Before the built-in fill this call would have printed 2. Now the built-in sort runs and
    // rejects the null input of a call without one.
    EXPECT_EQ(render_text("{{ print sort() }}", "null", table),
              "Runtime error: Evaluation failed for filter: 'sort', because: 'Expected JSON array for "
              "sorting [:0]' "
              "at [1:10]");
}

TEST(ActlFilterTable, ArgumentCountCheck) {
    krel::array<object> arguments;
    EXPECT_NO_THROW(expect_at_most_arguments(arguments, 0));
    arguments.push_back(object(1));
    EXPECT_NO_THROW(expect_at_most_arguments(arguments, 2));
    try {
        expect_at_most_arguments(arguments, 0);
        FAIL() << "no exception";
    } catch (const filter_exception& e) {
        EXPECT_EQ(str(e.to_string()), "Unexpected arguments. Expected 0, found: 1 [:0]");
    }
}

TEST(ActlEval, EvaluatesNodesDirectly) {
    const object root = parse_json("{\"a\":[1,2]}");
    const filter_table filters;
    const evaluation_context context{root, filters};
    variables scope;
    scope.set(krel::stable_array<char>("v"), object(5));
    // Member a gives [1,2], index 1 picks 2, and 2 * 5 is 10.
    auto tokens = lex_expression("$!.a![1] * v", position{1, 1});
    ASSERT_TRUE(tokens);
    auto tree = parse_expression(tokens.value());
    ASSERT_TRUE(tree);
    // Starts with a value so that the test notices if evaluation does not overwrite it.
    object result("stale");
    evaluate_expression(context, result, scope, *tree.value());
    EXPECT_TRUE(result == object(10));

    auto root_only = parse_expression(lex_expression("$", position{1, 1}).value());
    evaluate_expression(context, result, scope, *root_only.value());
    EXPECT_TRUE(result == root);
}

// The deepest template the limits accept: statements nested to the limit around one expression nested in
// parentheses to the limit (the parser's deepest recursion) and one as high as a tree may be (the
// evaluator's).
std::string deepest_template() {
    std::string tallest = "$";
    // Every round adds a member access, an index and a ?: on top of the last, 63 operators over
    // the innermost $. Each round evaluates to 1, because the accesses give null and ?: supplies
    // the 1.
    for (int i = 0; i < 21; ++i)
        tallest = "(" + tallest + "?.a?[0] ?: 1)";
    const std::string grouped = std::string(63, '(') + "1" + std::string(63, ')');
    std::string text;
    // Even levels are loops and odd ones conditions. The closing statements below run backwards so
    // that each matches its opener.
    for (int i = 0; i < 64; ++i)
        text += (i % 2 ? "{{ if true }}" : "{{ for x in $ }}");
    text += "{{ print " + grouped + " }}{{ print " + tallest + " }}";
    for (int i = 63; i >= 0; --i)
        text += (i % 2 ? "{{ endif }}" : "{{ endfor }}");
    return text;
}

TEST(ActlRender, DeepestAcceptedTemplateFitsASmallThreadStack) {
    // Static, so the lambda can write to it without a capture; it is compared after the
    // small-stack run has ended.
    static std::string outcome;
    actl_test::on_small_stack([] {
        const filter_table filters;
        outcome = render_text(deepest_template(), "[[1]]", filters);
    });
    // The root [[1]] has one element, so every loop runs once and each of the two prints writes a
    // single 1.
    EXPECT_EQ(outcome, "11");
}

} // namespace

namespace {

// Loops over a sequence that doubles at every level: 2^40 passes unless the work is bounded.
TEST(ActlRender, WorkOfOneRenderingIsBounded) {
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "{{ for a in $ + $ }}";
    text += "x";
    for (int i = 0; i < 40; ++i)
        text += "{{ endfor }}";
    const filter_table filters;
    const std::string outcome = render_text(text, "[1]", filters);
    // The bound depends on the template and the root, so it is computed from both and not written
    // as a number.
    const std::int64_t bound = limits_for(view(text), parse_json("[1]")).max_steps;
    // Searching backwards from index 0 can only match at the start, so this is a prefix test that
    // leaves the error position open.
    EXPECT_EQ(outcome.rfind(
                  "Runtime error: Template evaluation exceeds " + std::to_string(bound) + " steps at [", 0),
              0u)
        << outcome;

    // A plain loop over many elements stays well inside the bound.
    std::string many = "[";
    for (int i = 0; i < 100000; ++i)
        many += (i ? ",1" : "1");
    many += "]";
    // Each element prints 1 + 1 with nothing between, hence 100000 times the digit 2.
    EXPECT_EQ(render_text("{{ for a in $ }}{{ print a + 1 }}{{ endfor }}", many.c_str(), filters),
              std::string(100000, '2'));
}

} // namespace
