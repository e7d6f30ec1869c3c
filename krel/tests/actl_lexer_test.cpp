/*
 * Checks the template lexer by turning its tokens into short strings and comparing whole lists of
 * them, so a mismatch shows kind, value and position together. Text goes through lex_expression or
 * lex_template, and a failed lex becomes a single "error: " entry that compares like ordinary
 * output. Other tests work below that level, on a cursor that each successful call moves on for
 * the next one, or on the numeric symbol codes. The last test hands a shared case table to a
 * support helper.
 */
#include "krel_actl_lexer.h"

#include "actl_test_support.h"
#include "krel_json2_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace krel::actl;
using actl_test::str;
using actl_test::view;

// A compact description of a token: L:json for literals, I:name for identifiers, S:code for symbols, each
// followed by @line:column.
std::string describe(const token& t) {
    krel::string out;
    switch (t.kind) {
    case token_kind::literal:
        out.append("L:");
        // Literals are printed as JSON, which keeps kinds apart: the integer 1 prints as 1, the
        // double 1. as 1.0e0, and strings come out quoted and escaped.
        krel::json2::format(out, t.literal, krel::json2::format_options());
        break;
    case token_kind::identifier:
        out.append("I:");
        out.append(t.name.view());
        break;
    case token_kind::symbol:
        krel::format(out, "S:%{}", symbol_text(t.code));
        break;
    }
    krel::format(out, "@%{}:%{}", t.where.line, t.where.column);
    return str(out);
}

std::vector<std::string> expression_tokens(const std::string& text) {
    auto tokens = lex_expression(view(text), position{1, 1});
    std::vector<std::string> out;
    if (!tokens) {
        out.push_back("error: " + str(tokens.error().message));
        return out;
    }
    for (const token& t : tokens.value())
        out.push_back(describe(t));
    return out;
}

// Statement kinds by keyword, then the statement's position and its tokens.
std::vector<std::string> statement_tokens(const std::string& text) {
    // Indexed by the numeric value of the statement kind, so the order must follow that enum, and
    // a new kind needs its name here before a test lexes it.
    static const char* const names[] = {"print", "if", "elif", "else", "endif", "for", "endfor"};
    auto statements = lex_template(view(text), position{1, 1});
    std::vector<std::string> out;
    if (!statements) {
        out.push_back("error: " + str(statements.error().message));
        return out;
    }
    for (const statement_token& s : statements.value()) {
        std::string line = names[static_cast<int>(s.kind)];
        line += "@" + std::to_string(s.where.line) + ":" + std::to_string(s.where.column);
        // Set by a for statement: "for item in $!.list" gives var=item, and only the list
        // expression is left in the tokens.
        if (!s.variable.empty())
            line += " var=" + str(s.variable.view());
        for (const token& t : s.tokens)
            line += " " + describe(t);
        out.push_back(line);
    }
    return out;
}

using lines = std::vector<std::string>;

TEST(ActlLexer, TemplateTextAndStatements) {
    EXPECT_EQ(statement_tokens(""), lines{});
    EXPECT_EQ(statement_tokens("plain\ntext"), lines{"print@1:1 L:\"plain\\ntext\"@1:1"});
    // In a run of braces the last two open the statement and the earlier ones stay text: here "a{"
    // is printed and the statement starts at column 3.
    EXPECT_EQ(statement_tokens("a{{{ print 1 }}"), (lines{"print@1:1 L:\"a{\"@1:1", "print@1:3 L:1@1:12"}));
    EXPECT_EQ(statement_tokens("{{{{print 1}}"), (lines{"print@1:1 L:\"{{\"@1:1", "print@1:3 L:1@1:11"}));
    // Closing braces inside a string literal do not end the statement.
    EXPECT_EQ(statement_tokens("{{ print \"}}\" }}x"),
              (lines{"print@1:1 L:\"}}\"@1:10", "print@1:17 L:\"x\"@1:17"}));
    // The end of the text also ends an open statement, without an error.
    EXPECT_EQ(statement_tokens("{{ print x"), lines{"print@1:1 I:x@1:10"});
    EXPECT_EQ(statement_tokens("{{if a}}{{elif b}}{{else}}{{endif}}"),
              (lines{"if@1:1 I:a@1:6", "elif@1:9 I:b@1:16", "else@1:19", "endif@1:27"}));
    EXPECT_EQ(statement_tokens("{{ for item in $!.list }}{{ endfor }}"),
              (lines{"for@1:1 var=item S:$@1:16 S:!.@1:17 I:list@1:19", "endfor@1:26"}));
    EXPECT_EQ(statement_tokens("{{ \n print\t1 }}"), lines{"print@1:1 L:1@2:8"});
}

// The line feed is dropped only when the statement starts at column 1 and the feed follows its
// closing braces directly. Indentation or a carriage return in between keeps it in the text, and
// of two feeds only the first goes.
TEST(ActlLexer, StatementAloneOnItsLineTakesItsLineFeed) {
    EXPECT_EQ(statement_tokens("{{ if x }}\nA"), (lines{"if@1:1 I:x@1:7", "print@2:1 L:\"A\"@2:1"}));
    EXPECT_EQ(statement_tokens("  {{ if x }}\nA"),
              (lines{"print@1:1 L:\"  \"@1:1", "if@1:3 I:x@1:9", "print@1:13 L:\"\\nA\"@1:13"}));
    EXPECT_EQ(statement_tokens("{{ if x }}\r\nA"),
              (lines{"if@1:1 I:x@1:7", "print@1:11 L:\"\\r\\nA\"@1:11"}));
    EXPECT_EQ(statement_tokens("{{ if x }}\n\nA"), (lines{"if@1:1 I:x@1:7", "print@2:1 L:\"\\nA\"@2:1"}));
    // Only the first statement of the line stands at column 1.
    EXPECT_EQ(statement_tokens("{{ if x }}{{ endif }}\n"),
              (lines{"if@1:1 I:x@1:7", "endif@1:11", "print@1:22 L:\"\\n\"@1:22"}));
}

TEST(ActlLexer, Literals) {
    // A point needs no digit after it, and leading zeros are accepted: 007 is 7.
    EXPECT_EQ(expression_tokens("1 -1 1.5 -0.25 1. 007"),
              (lines{"L:1@1:1", "L:-1@1:3", "L:1.5e0@1:6", "L:-2.5e-1@1:10", "L:1.0e0@1:16", "L:7@1:19"}));
    EXPECT_EQ(expression_tokens("-9223372036854775808 9223372036854775807"),
              (lines{"L:-9223372036854775808@1:1", "L:9223372036854775807@1:22"}));
    // No exponent: "1.5e3" is 1.5 and the name e3.
    EXPECT_EQ(expression_tokens("1.5e3"), (lines{"L:1.5e0@1:1", "I:e3@1:4"}));
    // A sign directly before a digit belongs to the number.
    EXPECT_EQ(expression_tokens("a -1"), (lines{"I:a@1:1", "L:-1@1:3"}));
    // So "1-2" is two literals with no operator between them; a minus symbol comes out only when
    // no digit follows the sign.
    EXPECT_EQ(expression_tokens("1-2"), (lines{"L:1@1:1", "L:-2@1:2"}));
    EXPECT_EQ(expression_tokens("a - b"), (lines{"I:a@1:1", "S:-@1:3", "I:b@1:5"}));
    // No word boundary after the keywords.
    EXPECT_EQ(expression_tokens("true false null nullable"),
              (lines{"L:true@1:1", "L:false@1:6", "L:null@1:12", "L:null@1:17", "I:able@1:21"}));
    EXPECT_EQ(expression_tokens("\"a\\nb\\q\\u00e9\\\"\""), lines{"L:\"a\\nb\\\\q\xc3\xa9\\\"\"@1:1"});
    EXPECT_EQ(expression_tokens("\"\""), lines{"L:\"\"@1:1"});
    EXPECT_EQ(expression_tokens("\"x\" \"y\""), (lines{"L:\"x\"@1:1", "L:\"y\"@1:5"}));
}

TEST(ActlLexer, IdentifiersAndSymbols) {
    EXPECT_EQ(expression_tokens("a_1 B2c"), (lines{"I:a_1@1:1", "I:B2c@1:5"}));
    std::string all;
    lines expected;
    std::int64_t column = 1;
    // Built from the lexer's own table, so a new spelling is covered without a change here. The
    // blank keeps neighbours from merging into a longer symbol and adds one to the column: a
    // two-byte symbol at column 1 puts the next at 4.
    for (const symbol_spelling& s : symbol_spellings) {
        all += s.text;
        all += " ";
        expected.push_back(std::string("S:") + s.text + "@1:" + std::to_string(column));
        column += static_cast<std::int64_t>(std::strlen(s.text)) + 1;
    }
    EXPECT_EQ(expression_tokens(all), expected);
    // Two-character symbols win over the one-character symbols that begin them.
    EXPECT_EQ(expression_tokens("a<=b?:c!.d"),
              (lines{"I:a@1:1", "S:<=@1:2", "I:b@1:4", "S:?:@1:5", "I:c@1:7", "S:!.@1:8", "I:d@1:10"}));
    EXPECT_EQ(expression_tokens("<<"), (lines{"S:<@1:1", "S:<@1:2"}));
}

// The codes are written as plain numbers so that reordering or inserting symbols fails here.
TEST(ActlLexer, SymbolCodes) {
    struct {
        const char* text;
        int code;
    } const codes[] = {{"$", 0},   {"!.", 1},  {"?.", 2},  {"(", 3},   {")", 4},   {",", 5},
                       {"?:", 6},  {":", 7},   {"![", 8},  {"?[", 9},  {"]", 10},  {"-", 11},
                       {"+", 12},  {"&&", 13}, {"||", 14}, {"==", 15}, {"!=", 16}, {"<", 17},
                       {"<=", 18}, {">", 19},  {">=", 20}, {"*", 21},  {"/", 22},  {"%", 23}};
    for (const auto& c : codes) {
        SCOPED_TRACE(c.text);
        auto tokens = lex_expression(krel::array_const_ref<char>(c.text), position{1, 1});
        ASSERT_TRUE(tokens);
        // One token means that a two-character spelling was not split; it also guards the index
        // below.
        ASSERT_EQ(tokens.value().size(), 1);
        EXPECT_EQ(static_cast<int>(tokens.value()[0].code), c.code);
    }
}

TEST(ActlLexer, PositionsCountBytesAndLines) {
    // A line feed inside a string moves every later position; a tab and a carriage return are one column.
    EXPECT_EQ(expression_tokens("\"a\nb\" x\n\t\ry"), (lines{"L:\"a\\nb\"@1:1", "I:x@2:4", "I:y@3:3"}));
    // Columns count bytes: the two-byte letter moves two columns.
    EXPECT_EQ(expression_tokens("\"\xc3\xa9\" x"), (lines{"L:\"\xc3\xa9\"@1:1", "I:x@1:6"}));
    // Positions count on from the given start: two blanks after column 7 put x at 9.
    auto tokens = lex_expression("  x", position{5, 7});
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens.value()[0].where, (position{5, 9}));
}

TEST(ActlLexer, UnexpectedCharacterHints) {
    const krel::string member = format_unexpected_character('.');
    const krel::string index = format_unexpected_character('[');
    // The characters '.' and '[' get a hint after the 24-byte message, checked only by its length,
    // so rewording a hint means updating 111 or 108. Other characters, such as '#', get none.
    EXPECT_EQ(member.size(), std::string("Unexpected character '.'").size() + 111);
    EXPECT_EQ(index.size(), std::string("Unexpected character '['").size() + 108);
    EXPECT_EQ(str(format_unexpected_character('#')), "Unexpected character '#'");
    EXPECT_EQ(expression_tokens("a.b"), lines{"error: " + str(member)});
}

TEST(ActlLexer, CursorOperations) {
    // The steps share one cursor, so their order matters. A failed match leaves it in place,
    // "null" matches although x follows, and x is then read as an identifier, ending at column 6.
    // The string skip passes over the escaped quote and stops after the closing one.
    lexer_cursor cursor{"nullx \"a\\\"b\" rest", position{1, 1}};
    EXPECT_FALSE(try_consume(cursor, "nulls"));
    EXPECT_EQ(cursor.where.column, 1);
    EXPECT_TRUE(try_consume(cursor, "null"));
    EXPECT_TRUE(read_identifier(cursor));
    EXPECT_EQ(cursor.where.column, 6);
    EXPECT_FALSE(read_identifier(cursor));
    skip_whitespace(cursor);
    EXPECT_TRUE(skip_string_literal(cursor));
    EXPECT_EQ(str(cursor.rest), " rest");

    // The only later quote is escaped, so the string never closes. Both calls fail, and all 6
    // bytes are still there afterwards.
    lexer_cursor open{"\"abc\\\"", position{1, 1}};
    EXPECT_FALSE(skip_string_literal(open));
    krel::json2::object value;
    EXPECT_FALSE(read_literal(value, open));
    EXPECT_EQ(open.rest.size(), 6);

    lexer_cursor far{"x", position{1, 1}};
    // Advancing stops at the end of the text: with one byte left, a step of 5 moves the column to
    // 2, not 6.
    advance(far, 5);
    EXPECT_TRUE(far.at_end());
    EXPECT_EQ(far.where.column, 2);
}

TEST(ActlLexer, ErrorsThroughRender) {
    actl_test::expect_cases(actl_test::lexing_cases);
}

} // namespace
