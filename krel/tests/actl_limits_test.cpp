/*
 * Checks the two bounds that stop a template rendering: evaluation steps and output bytes. Most
 * tests go through one helper that renders a template against a parsed JSON root and folds success
 * and failure into a single string, which is then compared with the wanted text or with an error
 * prefix built from the bound. Default bounds come from limits_for, which adds a share for the
 * size of template and document to fixed bases, while bounds set in render_options replace that
 * sum. Both sides are covered: large but honest input must pass, and runaway loops must stop.
 */
#include "krel_actl.h"

#include "actl_test_support.h"
#include "krel_exception.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace {

using namespace krel::actl;
using actl_test::outcome;
using actl_test::parse_json;
using actl_test::view;

// Each call builds its own filter table, so no state passes from one rendering to the next.
// Leaving out the options selects the default bounds.
std::string rendered(const std::string& text, const krel::json2::object& root,
                     const render_options& options = {}) {
    filter_table filters;
    add_builtin_filters(filters);
    return outcome(render(view(text), root, filters, options));
}

// The text stops just before the line and column, so callers test it as a prefix: rfind(prefix, 0)
// == 0 looks at position 0 only and does not scan a large output.
std::string step_error(std::int64_t steps) {
    return "Runtime error: Template evaluation exceeds " + std::to_string(steps) + " steps at [";
}

std::string output_error(std::int64_t bytes) {
    return "Runtime error: Output limit exceeded: more than " + std::to_string(bytes) + " bytes at [";
}

// A provisioning document of about 2.3 MB: a few accounts with codecs and thousands of contacts.
std::string provisioning_document() {
    // The fixed seed gives the same document on every run, because the standard specifies the
    // output sequence of mt19937_64.
    std::mt19937_64 rng(11);
    const char* names[] = {"Alice", "Bjørn", "Chloé", "Dmitri", "Émile", "Fatima", "Grace", "Hiro"};
    const char* codecs[] = {"opus", "G722", "PCMA", "PCMU"};
    std::string s = "{\"accounts\": [";
    for (int a = 0; a < 40; ++a) {
        // The separator goes before each element except the first, which keeps the JSON free of a
        // trailing comma.
        s += std::string(a ? ", " : "") + "{\"id\": \"acc" + std::to_string(a) + "\", \"user\": \"" +
             std::to_string(1000 + a) + "\", \"domain\": \"Sip.Example.com\", \"codecs\": [";
        // Codec and priority both follow from a + c. Account 1 with c = 3 has the sum 4, so it
        // gets codecs[0], opus, with priority 4, the entry the rendering test looks for.
        for (int c = 0; c < 4; ++c)
            s += std::string(c ? ", " : "") + "{\"name\": \"" + codecs[(a + c) % 4] +
                 "\", \"priority\": " + std::to_string((a + c) % 7) + "}";
        s += "]}";
    }
    s += "],\n\"contacts\": [\n";
    // Size ends this loop, not a count: it stops after the first contact that brings the text to
    // 2,300,000 bytes or more.
    for (int c = 0; s.size() < 2300 * 1000; ++c) {
        const std::uint64_t r = rng();
        // The spaces around the first name, the spaces in the phone number and the capitals in the
        // mail domain give trim, replace and lower something to change.
        s += std::string(c ? ",\n" : "") + "{\"first\": \" " + names[r % 8] + " \", \"last\": \"" +
             names[(r >> 8) % 8] + "\", \"numbers\": [\"+1 555 " + std::to_string(r % 10000) + "\", \"" +
             std::to_string((r >> 16) % 1000) + "\"], \"email\": \"user" + std::to_string(c) +
             "@Example.COM\", \"tags\": [\"work\", \"team" + std::to_string((r >> 33) % 9) + "\"]}";
    }
    s += "\n]}\n";
    return s;
}

// Uses the document's generated shape: codecs with priority 3 or less become a comment, and the
// generator puts the team tag at index 1, so substring(4) of team3 leaves 3. The key hashes the
// untrimmed names and keeps 12 characters of the digest.
const char provisioning_template[] = R"(<provisioning contacts="{{ print $!.contacts!.length() }}">
{{ for acc in $!.accounts }}
  <account id="{{ print acc!.id!.upper() }}" uri="sip:{{ print acc!.user }}@{{ print acc!.domain!.lower() }}">
{{ for codec in acc!.codecs }}
{{ if codec!.priority > 3 }}
    <codec name="{{ print codec!.name!.lower() }}" priority="{{ print codec!.priority }}"/>
{{ else }}
    <!-- skipped {{ print codec!.name }} -->
{{ endif }}
{{ endfor }}
  </account>
{{ endfor }}
{{ for c in $!.contacts }}
  <contact key="{{ print (c!.first + c!.last)!.sha1()!.substring(0, 12) }}">
    <name>{{ print c!.first!.trim() + " " + c!.last!.trim() }}</name>
    <email>{{ print c!.email!.lower() }}</email>
    <numbers>{{ print c!.numbers!.join(",")!.replace(" ", "") }}</numbers>
    <tags>{{ print c!.tags!.sort()!.join("|") }}</tags>
{{ if c!.tags!.contains("team3") }}
    <team>{{ print c!.tags![1]!.substring(4) }}</team>
{{ endif }}
  </contact>
{{ endfor }}
</provisioning>
)";

// A real document several times the size of the fixed base budget's reach renders with the default
// bounds, and the same rendering under the base budget alone does not: the bound must grow with the input.
TEST(ActlLimits, LargeProvisioningDocumentRendersWithDefaultBounds) {
    const std::string document = provisioning_document();
    const krel::json2::object root = parse_json(document.c_str());
    const std::string text = provisioning_template;

    const std::string output = rendered(text, root);
    ASSERT_EQ(output.rfind("<provisioning contacts=\"", 0), 0u) << output.substr(0, 200);
    // The closing tag has 15 characters and the newline makes 16. Checking the tail shows that
    // rendering reached the end of the template and was not cut short.
    EXPECT_EQ(output.substr(output.size() - 16), "</provisioning>\n");
    EXPECT_NE(output.find("<codec name=\"opus\" priority=\"4\"/>"), std::string::npos);
    EXPECT_NE(output.find("<email>user0@example.com</email>"), std::string::npos);

    render_options base_only;
    // An explicit value replaces the computed one, so this run gets the base without the share for
    // 2.3 MB of input. The output bound stays at its default.
    base_only.max_steps = evaluation_steps_base;
    EXPECT_EQ(rendered(text, root, base_only).rfind(step_error(evaluation_steps_base), 0), 0u);
}

TEST(ActlLimits, DefaultBoundsGrowWithTemplateAndDocument) {
    const krel::json2::object small = parse_json("[1]");
    const render_limits base = limits_for(view(""), small);
    EXPECT_GE(base.max_steps, evaluation_steps_base);
    EXPECT_GE(base.max_output_bytes, output_bytes_base);

    // The document is the same in both calls, so the difference comes from the 100000 template
    // bytes alone and can be checked exactly.
    const std::string long_text(100000, 'x');
    const render_limits longer = limits_for(view(long_text), small);
    EXPECT_EQ(longer.max_steps - base.max_steps, evaluation_steps_per_input_byte * 100000);
    EXPECT_EQ(longer.max_output_bytes - base.max_output_bytes, output_bytes_per_input_byte * 100000);

    // The document side is an estimate, and the share of the small document is subtracted too, so
    // the check leaves 1000 bytes of slack instead of asking for equality.
    const std::string big_string = "[\"" + std::string(100000, 'y') + "\"]";
    const render_limits bigger = limits_for(view(""), parse_json(big_string.c_str()));
    EXPECT_GE(bigger.max_steps - base.max_steps, evaluation_steps_per_input_byte * 99000);

    // The size estimate walks nested containers, keys included, without recursing on the stack.
    std::string deep =
        std::string(400, '[') + "{\"key\": \"" + std::string(1000, 'z') + "\"}" + std::string(400, ']');
    // The text has 1811 bytes: 800 brackets, 1000 z and 11 bytes for the inner object's remaining
    // characters. The estimate must therefore lie between 1801 and 3622.
    const std::int64_t deep_size = estimated_json_size(parse_json(deep.c_str()));
    EXPECT_GE(deep_size, static_cast<std::int64_t>(deep.size()) - 10);
    EXPECT_LE(deep_size, static_cast<std::int64_t>(deep.size()) * 2);

    // Explicit bounds are taken as given, whatever the input.
    render_options fixed;
    // Both values are tiny next to the large template and document passed below, so a share added
    // for the input would show at once.
    fixed.max_steps = 5;
    fixed.max_output_bytes = 7;
    const render_limits exact = limits_for(view(long_text), parse_json(big_string.c_str()), fixed);
    EXPECT_EQ(exact.max_steps, 5);
    EXPECT_EQ(exact.max_output_bytes, 7);
}

// Runaway templates stop with their own error under the default bounds, well before memory or time run
// out: loops whose passes double at every level, and nested loops printing a large string.
TEST(ActlLimits, RunawayTemplatesStop) {
    struct runaway_case {
        const char* name;
        std::string text;
        std::string root;
        bool output_bound; // which bound stops it
    };
    // Adding the one-element array to itself gives two elements, so each of the 40 levels makes
    // two passes and the innermost body would run 2^40 times. Each level reads $ afresh, so
    // reusing the name a does not matter. Forty levels also stay under the parser's limit of 64
    // nested statements.
    std::string doubling;
    for (int i = 0; i < 40; ++i)
        doubling += "{{ for a in $!.n + $!.n }}";
    doubling += "x";
    for (int i = 0; i < 40; ++i)
        doubling += "{{ endfor }}";
    // One zero here and 1023 from the loop make 1024 elements. Two nested loops over them would
    // print the 1 MiB string 1024 * 1024 times, which is 2^40 bytes.
    std::string thousand = "{\"n\": [0";
    for (int i = 1; i < 1024; ++i)
        thousand += ",0";
    thousand += "], \"s\": \"" + std::string(1024 * 1024, 's') + "\"}";
    const runaway_case cases[] = {
        {"doubling loops", doubling, "{\"n\": [1]}", false},
        {"nested loops printing a string",
         "{{ for a in $!.n }}{{ for b in $!.n }}{{ print $!.s }}{{ endfor }}{{ endfor }}", thousand, true},
        {"nested loops printing a value as JSON",
         "{{ for a in $!.n }}{{ for b in $!.n }}{{ print $!.n }}{{ print $ }}{{ endfor }}{{ endfor }}",
         thousand, true},
        {"a loop whose passes print nothing", "{{ for a in $!.n }}" + doubling + "{{ endfor }}",
         "{\"n\": [1]}", false},
    };
    for (const runaway_case& c : cases) {
        SCOPED_TRACE(c.name);
        const krel::json2::object root = parse_json(c.root.c_str());
        // Computed from the same text and root as the rendering below, so the expected message
        // carries the exact number in force for this case.
        const render_limits limits = limits_for(view(c.text), root);
        const std::string expected =
            c.output_bound ? output_error(limits.max_output_bytes) : step_error(limits.max_steps);
        EXPECT_EQ(rendered(c.text, root).rfind(expected, 0), 0u) << rendered(c.text, root).substr(0, 200);
    }
}

// The output bound is exact: output of exactly the bound's size renders, one byte more fails, and every
// printed kind counts by the text it adds (nothing for null, the JSON text for other non-strings).
TEST(ActlLimits, OutputBoundIsExact) {
    struct bound_case {
        const char* text;
        std::int64_t bound;
        const char* output; // nullptr: the output error
    };
    // Pairs of cases sit on either side of an edge. Literal text and printed values share one
    // total: 5 + 5 bytes fit in 10, while 5 + 6 do not. A bound of 0 still allows a template that
    // adds no bytes.
    const bound_case cases[] = {
        {"{{ print \"0123456789\" }}", 10, "0123456789"},
        {"{{ print \"0123456789\" }}", 9, nullptr},
        {"01234{{ print \"56789\" }}", 10, "0123456789"},
        {"01234{{ print \"567890\" }}", 10, nullptr},
        {"{{ print 12345 }}{{ print 67890 }}", 10, "1234567890"},
        {"{{ print 12345 }}{{ print 678901 }}", 10, nullptr},
        {"{{ print $!.a }}", 7, "[1,2,3]"},
        {"{{ print $!.a }}", 6, nullptr},
        {"{{ print $!.d }}", 10, "{\"k\":true}"},
        {"{{ print $!.d }}", 9, nullptr},
        {"{{ print null }}{{ print \"\" }}", 0, ""},
        {"{{ for a in $!.a }}{{ print a }}{{ endfor }}", 3, "123"},
        {"{{ for a in $!.a }}{{ print a }}{{ endfor }}", 2, nullptr},
        {"x", 0, nullptr},
    };
    // The spaces here do not count later: the array prints as the 7 bytes [1,2,3] and the object
    // as 10 bytes.
    const krel::json2::object root = parse_json("{\"a\": [1, 2, 3], \"d\": {\"k\": true}}");
    for (const bound_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " within " << c.bound);
        render_options options;
        options.max_output_bytes = c.bound;
        const std::string result = rendered(c.text, root, options);
        if (c.output)
            EXPECT_EQ(result, c.output);
        else
            EXPECT_EQ(result.rfind(output_error(c.bound), 0), 0u) << result;
    }
}

TEST(ActlLimits, ExplicitStepBound) {
    const krel::json2::object root = parse_json("[1, 2, 3]");
    const std::string text = "{{ for a in $ }}{{ print a }}{{ endfor }}";
    render_options none;
    // Zero is a real bound that the first step already exceeds, not a way to switch the limit off.
    none.max_steps = 0;
    EXPECT_EQ(rendered(text, root, none).rfind(step_error(0), 0), 0u);

    // Far below the default, yet enough for this template; the error names the bound in force.
    render_options few;
    few.max_steps = 100;
    EXPECT_EQ(rendered(text, root, few), "123");
    // Two outer loops of three passes each run the inner loop six times. That goes past 100 steps,
    // yet under the default bounds it prints 123 six times.
    const std::string longer =
        "{{ for a in $ }}" + text + "{{ endfor }}{{ for a in $ }}" + text + "{{ endfor }}";
    EXPECT_EQ(rendered(longer, root, few).rfind(step_error(100), 0), 0u);
    EXPECT_EQ(rendered(longer, root), "123123123123123123");
}

TEST(ActlLimits, NegativeBoundsAreRefused) {
    const krel::json2::object root;
    render_options steps;
    steps.max_steps = -1;
    // The template is trivial, so only the bound can cause the refusal. It arrives as an
    // exception, unlike an exceeded bound, which comes back as error text.
    EXPECT_THROW((void)rendered("x", root, steps), krel::general_exception);
    render_options output;
    output.max_output_bytes = -1;
    EXPECT_THROW((void)rendered("x", root, output), krel::general_exception);
}

} // namespace
