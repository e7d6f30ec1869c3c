/*
 * Checks the shape of the trees the template parser builds, the positions stored in their nodes
 * and the errors it reports. Text goes through the lexer, the tokens go to the parser, and the
 * resulting tree is dumped as an s-expression, so a whole tree can be compared with one string.
 * Failures of either stage become strings as well. The later tests render complete templates
 * instead, to check that nesting stops at 64 levels and that long elif chains and flat blocks work
 * on a small stack.
 */
#include "krel_actl_parser.h"

#include "actl_test_support.h"
#include "krel_json2_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace krel::actl;
using actl_test::str;
using actl_test::view;

// There is no default label, so a compiler that warns about unhandled enumerators can point at a
// new operator missing here. Without a case it would be dumped as a question mark.
const char* operator_text(binary_operator op) {
    switch (op) {
    case binary_operator::coalesce:
        return "?:";
    case binary_operator::logical_and:
        return "&&";
    case binary_operator::logical_or:
        return "||";
    case binary_operator::equal:
        return "==";
    case binary_operator::not_equal:
        return "!=";
    case binary_operator::less:
        return "<";
    case binary_operator::less_equal:
        return "<=";
    case binary_operator::greater:
        return ">";
    case binary_operator::greater_equal:
        return ">=";
    case binary_operator::add:
        return "+";
    case binary_operator::subtract:
        return "-";
    case binary_operator::multiply:
        return "*";
    case binary_operator::divide:
        return "/";
    case binary_operator::modulo:
        return "%";
    }
    return "?";
}

std::string at(const position& where) {
    return "@" + std::to_string(where.line) + ":" + std::to_string(where.column);
}

// An s-expression of the tree; `_` stands for an absent slice bound.
std::string dump(const expression* node, bool positions = false) {
    // A null pointer is a valid input: the slice case below passes its bounds on unchecked, and
    // x![1:] leaves stop and step null, giving (slice x 1 _ _).
    if (!node)
        return "_";
    // Empty when positions are off, so each case can append it without asking, and the same code
    // serves both forms of output.
    const std::string where = positions ? at(node->where) : "";
    std::string out;
    switch (node->kind) {
    // Constants go through the JSON writer, so strings come out in quotes. This separates the
    // member name in (at x "name") from a variable, which is printed bare.
    case expression_kind::constant: {
        krel::string json;
        krel::json2::format(json, node->value, krel::json2::format_options());
        return str(json) + where;
    }
    case expression_kind::root:
        return "$" + where;
    case expression_kind::variable:
        return str(node->name.view()) + where;
    // A filter call has an operand and a function call has none. The operand is dumped ahead of
    // the arguments, so x!.f(1) gives (call f x 1), and the question mark marks the nullable form
    // x?.f().
    case expression_kind::filter_call:
    case expression_kind::function_call:
        out = "(" +
              std::string(node->kind == expression_kind::filter_call ? (node->nullable ? "?call " : "call ")
                                                                     : "fn ") +
              str(node->name.view()) + where;
        if (node->operand)
            out += " " + dump(node->operand.get(), positions);
        for (const expression* argument : node->arguments)
            out += " " + dump(argument, positions);
        return out + ")";
    // Member access and bracket access share this node kind: x!.name stores the constant "name" as
    // its index, just as x![1] stores 1.
    case expression_kind::index_access:
        return std::string(node->nullable ? "(?at" : "(at") + where + " " +
               dump(node->operand.get(), positions) + " " + dump(node->index.get(), positions) + ")";
    // All three bounds are dumped, absent or not, so their places stay fixed and x![:2] cannot be
    // confused with x![::2].
    case expression_kind::slice_access:
        return std::string(node->nullable ? "(?slice" : "(slice") + where + " " +
               dump(node->operand.get(), positions) + " " + dump(node->start.get(), positions) + " " +
               dump(node->stop.get(), positions) + " " + dump(node->step.get(), positions) + ")";
    case expression_kind::binary:
        return std::string("(") + operator_text(node->op) + where + " " + dump(node->left.get(), positions) +
               " " + dump(node->right.get(), positions) + ")";
    }
    return "?";
}

// Lexer errors are reported without a position and parser errors with one, so expected strings for
// the two stages differ in form.
std::string parsed(const std::string& text, bool positions = false) {
    auto tokens = lex_expression(view(text), position{1, 1});
    if (!tokens)
        return "lex error: " + str(tokens.error().message);
    auto tree = parse_expression(tokens.value());
    if (!tree)
        return "error: " + str(tree.error().message) + at(tree.error().where);
    return dump(tree.value().get(), positions);
}

// Statements carry their positions at all times, but their expressions are dumped without them,
// which keeps the expected strings short.
std::string dump(const statement* node) {
    if (!node)
        return "_";
    std::string out;
    switch (node->kind) {
    case statement_kind::block:
        out = "{" + at(node->where);
        for (const statement* child : node->statements)
            out += " " + dump(child);
        return out + "}";
    case statement_kind::print:
        return "print" + at(node->where) + " " + dump(node->expr.get());
    // An elif has no kind of its own: it appears as another if node in the else branch. A missing
    // else is null and is dumped as an underscore.
    case statement_kind::if_:
        return "(if" + at(node->where) + " " + dump(node->expr.get()) + " " + dump(node->then_block.get()) +
               " " + dump(node->else_branch.get()) + ")";
    case statement_kind::for_:
        return "(for" + at(node->where) + " " + str(node->variable.view()) + " " + dump(node->expr.get()) +
               " " + dump(node->body.get()) + ")";
    }
    return "?";
}

std::string parsed_template(const std::string& text) {
    auto tokens = lex_template(view(text), position{1, 1});
    if (!tokens)
        return "lex error: " + str(tokens.error().message);
    auto tree = parse_template(tokens.value());
    if (!tree)
        return "error: " + str(tree.error().message) + at(tree.error().where);
    return dump(tree.value().get());
}

TEST(ActlParser, ExpressionShapes) {
    // The trees fix precedence and grouping. The coalesce operator binds tighter than a comparison
    // but looser than +, so a < b ?: c groups b with c, while a ?: b + c groups the sum first.
    // Equal operators group to the left, a trailing comma in a call is accepted, and -1 after a
    // minus is a constant.
    struct {
        const char* text;
        const char* tree;
    } const cases[] = {
        {"a == b && c", "(&& (== a b) c)"},
        {"a ?: b + c", "(?: a (+ b c))"},
        {"a < b ?: c", "(< a (?: b c))"},
        {"a || b || c", "(|| (|| a b) c)"},
        {"a - b - c", "(- (- a b) c)"},
        {"a * b + c % d", "(+ (* a b) (% c d))"},
        {"a - -1", "(- a -1)"},
        {"(a)", "a"},
        {"((a + b)) * c", "(* (+ a b) c)"},
        {"$", "$"},
        {"f()", "(fn f)"},
        {"f", "f"},
        {"f(1, g(2),)", "(fn f 1 (fn g 2))"},
        {"x!.f(1,)", "(call f x 1)"},
        {"x?.f()", "(?call f x)"},
        {"x!.name", "(at x \"name\")"},
        {"x![1]", "(at x 1)"},
        {"x![1:]", "(slice x 1 _ _)"},
        {"x![:2]", "(slice x _ 2 _)"},
        {"x![::2]", "(slice x _ _ 2)"},
        {"x![::]", "(slice x _ _ _)"},
        {"x![1:2:3]", "(slice x 1 2 3)"},
        {"x![\"k\":]", "(slice x \"k\" _ _)"},
        {"x?[a + 1]", "(?at x (+ a 1))"},
        {"a?.b?.c", "(?at (?at a \"b\") \"c\")"},
        {"a!.b![0]?.c?[1]", "(?at (?at (at (at a \"b\") 0) \"c\") 1)"},
        {"$!.list!.f(1)![0]", "(at (call f (at $ \"list\") 1) 0)"},
        {"true && null", "(&& true null)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsed(c.text), c.tree);
    }
}

TEST(ActlParser, NodePositions) {
    // A binary node sits at its operator and an access node at its access operator, not at the
    // start of the operand. Here + is at 1:3, and after the newline counting restarts, so b is at
    // 2:2, the access at 2:3 and c at 2:5.
    EXPECT_EQ(parsed("a +\n b!.c", true), "(+@1:3 a@1:1 (at@2:3 b@2:2 \"c\"@2:5))");
    EXPECT_EQ(parsed("x!.f(y)![1:]", true), "(slice@1:8 (call f@1:2 x@1:1 y@1:6) 1@1:10 _ _)");
    EXPECT_EQ(parsed("x?.f(y)?[1:]", true), "(?slice@1:8 (?call f@1:2 x@1:1 y@1:6) 1@1:10 _ _)");
    // A function call has no operator in front of it, so its node sits at the name.
    EXPECT_EQ(parsed("g(1)", true), "(fn g@1:1 1@1:3)");
}

TEST(ActlParser, ExpressionErrors) {
    EXPECT_EQ(parsed(""), "error: Expected expression@1:1");
    EXPECT_EQ(parsed("a b"), "error: Unexpected token after end of expression@1:3");
    // Once a chain has used ?. it can go on only with nullable accesses, so the !. at column 5
    // ends the expression and is left over. The switch from ! to ? is allowed, as a shape case
    // above shows.
    EXPECT_EQ(parsed("a?.b!.c"), "error: Unexpected token after end of expression@1:5");
    EXPECT_EQ(parsed("x!.f(1 2)"), "error: Expected closing parenthesis for filter call@1:8");
    EXPECT_EQ(parsed("x![1 2]"), "error: Expected closing bracket for slice access@1:6");
    // When the tokens run out there is nothing to point at, so the error takes the position of the
    // last token, here a at column 2.
    EXPECT_EQ(parsed("(a"), "error: Expected closing parenthesis for grouping@1:2");
    EXPECT_EQ(parsed("a!."), "error: Expected identifier after member access operator@1:2");
}

TEST(ActlParser, StatementShapes) {
    EXPECT_EQ(parsed_template(""), "{@1:1}");
    EXPECT_EQ(parsed_template("text"), "{@1:1 print@1:1 \"text\"}");
    // Each tag's width gives the next position: the if tag has 10 characters, so x is at 11, and
    // the elif tag has 12, so y is at 12 + 12 = 24.
    EXPECT_EQ(parsed_template("{{ if a }}x{{ elif b }}y{{ elif c }}z{{ else }}w{{ endif }}"),
              "{@1:1 (if@1:1 a {@1:11 print@1:11 \"x\"} (if@1:12 b {@1:24 print@1:24 \"y\"} "
              "(if@1:25 c {@1:37 print@1:37 \"z\"} {@1:48 print@1:48 \"w\"})))}");
    // An empty branch still gets a block node, placed at the token that ends it, here the endif at
    // column 11.
    EXPECT_EQ(parsed_template("{{ if a }}{{ endif }}"), "{@1:1 (if@1:1 a {@1:11} _)}");
    EXPECT_EQ(parsed_template("{{ for x in $ }}{{ print x }}{{ endfor }}!"),
              "{@1:1 (for@1:1 x $ {@1:17 print@1:17 x}) print@1:42 \"!\"}");
    // A block that starts at the end of the tokens sits at the last token.
    EXPECT_EQ(parsed_template("{{ if a }}{{ else }}"), "error: Expected 'endif'@1:11");
}

// Builds "{{ if true }}" n times, a body, then "{{ endif }}" n times.
std::string nested_ifs(int n, const std::string& body) {
    std::string text;
    for (int i = 0; i < n; ++i)
        text += "{{ if true }}";
    text += body;
    for (int i = 0; i < n; ++i)
        text += "{{ endif }}";
    return text;
}

TEST(ActlParser, NestingIsBounded) {
    const krel::actl::filter_table filters;
    // Parenthesised groups: the expression itself is the first level.
    const std::string deepest_group = std::string(63, '(') + "7" + std::string(63, ')');
    // The 63 groups and the outer expression make exactly 64 levels. One more group makes 7 the
    // 65th level, and it stands at column 74: 9 characters of print tag, 64 parentheses, then the
    // digit.
    EXPECT_EQ(actl_test::render_text("{{ print " + deepest_group + " }}", "null", filters), "7");
    EXPECT_EQ(actl_test::render_text("{{ print (" + deepest_group + ") }}", "null", filters),
              "Syntax error: Expression nesting exceeds 64 levels at [1:74]");

    // Operator chains grow the tree without any recursion in the parser; the tree's height is bounded.
    std::string chain = "1";
    for (int i = 0; i < 63; ++i)
        chain += "+1";
    // Sixty-three additions lean to the left, so with the first operand the tree is 64 high. The
    // 64th plus sign is one level too many and stands at column 9 + 2 * 64 = 137.
    EXPECT_EQ(actl_test::render_text("{{ print " + chain + " }}", "null", filters), "64");
    EXPECT_EQ(actl_test::render_text("{{ print " + chain + "+1 }}", "null", filters),
              "Syntax error: Expression nesting exceeds 64 levels at [1:137]");
    std::string members = "$";
    // Sixty-four accesses on top of the root make a height of 65. The last ?. starts at column 11
    // + 3 * 63 = 200.
    for (int i = 0; i < 64; ++i)
        members += "?.a";
    EXPECT_EQ(actl_test::render_text("{{ print " + members + " }}", "null", filters),
              "Syntax error: Expression nesting exceeds 64 levels at [1:200]");
    std::string arguments = "1";
    for (int i = 0; i < 70; ++i)
        arguments = "f(" + arguments + ")";
    // The 65th f is at column 10 + 2 * 64 = 138. No filter or function f has to exist, because the
    // syntax error comes before evaluation.
    EXPECT_EQ(actl_test::render_text("{{ print " + arguments + " }}", "null", filters),
              "Syntax error: Expression nesting exceeds 64 levels at [1:138]");

    EXPECT_EQ(actl_test::render_text(nested_ifs(64, "deep"), "null", filters), "deep");
    // Each tag has 13 characters, so the 65th starts at 64 * 13 + 1 = 833.
    EXPECT_EQ(actl_test::render_text(nested_ifs(65, "deep"), "null", filters),
              "Syntax error: Statement nesting exceeds 64 levels at [1:833]");
    std::string loops;
    for (int i = 0; i < 65; ++i)
        loops += "{{ for x in $ }}";
    // These loops have no endfor, yet the depth error is the one reported, because the parser
    // meets the 65th loop before it can miss a closing tag.
    EXPECT_EQ(actl_test::render_text(loops, "[1]", filters),
              "Syntax error: Statement nesting exceeds 64 levels at [1:1025]");
}

// Long elif chains are nested if nodes; walking and destroying them must not recurse per branch, or this
// would overflow a small stack.
TEST(ActlParser, LongElifChainsAndFlatBlocksCostNoStack) {
    // The lambda captures nothing, so its results leave through static variables and are compared
    // after the small stack is gone.
    static std::string chain_outcome;
    static std::string flat_outcome;
    actl_test::on_small_stack([] {
        const krel::actl::filter_table filters;
        std::string chain = "{{ if false }}0";
        // Only the last of the 20000 branches is true, so evaluation has to walk the whole chain
        // and print 19999. The chain also shows that elif branches do not count towards the limit
        // of 64 nested statements.
        for (int i = 1; i < 20000; ++i)
            chain += "{{ elif " + std::string(i == 19999 ? "true" : "false") + " }}" + std::to_string(i);
        chain += "{{ endif }}";
        chain_outcome = actl_test::render_text(chain, "null", filters);

        // The opposite shape: 20000 sibling statements in one block, with no nesting at all.
        std::string flat;
        for (int i = 0; i < 20000; ++i)
            flat += "{{ print 1 }}";
        flat_outcome = actl_test::render_text(flat, "null", filters);
    });
    EXPECT_EQ(chain_outcome, "19999");
    EXPECT_EQ(flat_outcome, std::string(20000, '1'));
}

TEST(ActlParser, ErrorsThroughRender) {
    actl_test::expect_cases(actl_test::parsing_cases);
}

TEST(ActlParser, Precedence) {
    actl_test::expect_cases(actl_test::precedence_cases);
}

} // namespace
