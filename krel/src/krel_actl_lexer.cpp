/*
 * Turns template text into statement tokens and the expressions inside statements into expression
 * tokens. The work goes through lexer_cursor, a view of the remaining text plus its position;
 * advance keeps the two in step, and a copied cursor serves as a bookmark from which
 * consumed_since later cuts a name or a run of text. lex_template finds the plain text, the
 * keyword and the end of each statement, then passes the content on with its own start position,
 * so errors and tokens inside an expression carry positions in the whole template. The reading
 * helpers leave the cursor in place when they fail, which lets lex_expression try a literal, an
 * identifier and a symbol in turn.
 */
#include "krel_actl_lexer.h"

#include <cstring>
#include <limits>

#include "krel_convert.h"
#include "krel_formatter.h"
#include "krel_integer_text.h"

namespace krel::actl {

// The first spelling that fits wins, so order matters. With "<" ahead of "<=", the text "a <= b"
// would give the symbol "<" and then fail on "=", which has no spelling of its own. A new symbol
// also needs its enum value and the new array size here and in the header.
const symbol_spelling symbol_spellings[24] = {
    {"?:", symbol::coalesce},
    {"!.", symbol::member},
    {"?.", symbol::nullable_member},
    {"![", symbol::index},
    {"?[", symbol::nullable_index},
    {"&&", symbol::logical_and},
    {"||", symbol::logical_or},
    {"==", symbol::equal},
    {"!=", symbol::not_equal},
    {"<=", symbol::less_equal},
    {">=", symbol::greater_equal},
    {"<", symbol::less},
    {">", symbol::greater},
    {"*", symbol::multiply},
    {"/", symbol::divide},
    {"%", symbol::modulo},
    {":", symbol::colon},
    {"]", symbol::close_bracket},
    {"+", symbol::plus},
    {"-", symbol::minus},
    {"$", symbol::dollar},
    {"(", symbol::open_parenthesis},
    {")", symbol::close_parenthesis},
    {",", symbol::comma},
};

array_const_ref<char> symbol_text(symbol code) noexcept {
    for (const symbol_spelling& s : symbol_spellings)
        if (s.code == code)
            return s.text;
    return "?";
}

namespace {

bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_letter(char c) noexcept {
    // Plain range tests give the same answer whether char is signed or not: a byte from 128 up is
    // either negative or above 'z'. The C library's classification functions would need a cast to
    // unsigned char first.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

bool starts_with(array_const_ref<char> text, array_const_ref<char> prefix) noexcept {
    // The size is compared first, so memcmp does not read past the end of a shorter text.
    return text.size() >= prefix.size() && std::memcmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The text a cursor stepped over since `from` was taken.
array_const_ref<char> consumed_since(const lexer_cursor& from, const lexer_cursor& to) noexcept {
    // Both cursors must look into the same text, with `to` at or after `from`, because the length
    // is the distance between their data pointers.
    return from.rest.sub(0, static_cast<std::int32_t>(to.rest.data() - from.rest.data()));
}

syntax_error make_error(array_const_ref<char> message, const position& where) {
    return syntax_error{string(message), where};
}

// The whole part goes through the integer reader, bounded to 64 bits, even when a fraction
// follows. On failure neither `value` nor `cursor` has changed, so a "-" that starts no number can
// still be read as the minus symbol.
bool read_number_literal(json2::object& value, lexer_cursor& cursor) {
    std::int64_t integer = 0;
    array_const_ref<char> rest;
    if (!parse_decimal_integer(integer, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max(), cursor.rest, &rest))
        return false;
    std::int32_t length = cursor.rest.size() - rest.size();
    if (rest.empty() || rest[0] != '.') {
        value = json2::object(integer);
        advance(cursor, length);
        return true;
    }
    // For "12.5 + x" the integer read leaves ".5 + x", so length is 2; the point makes it 3 and
    // the digit 4, and just "12.5" is converted. From "1.5e3" the literal takes "1.5" and leaves
    // "e3" to be read as an identifier.
    ++length;
    while (length < cursor.rest.size() && is_digit(cursor.rest[length]))
        ++length;
    // No exponent is read: the literal ends with the fraction's digits.
    convert::number_cursor number;
    convert::parse_double_range(number, cursor.rest.sub(0, length));
    // The conversion must use up exactly the characters measured above; otherwise the cursor would
    // step over text that is not part of the value.
    if (number.position != length)
        return false;
    value = json2::object(number.value);
    advance(cursor, length);
    return true;
}

// Cuts a for statement's content: the loop variable, "in", then the sequence's tokens.
bool lex_for_content(statement_token& out, lexer_cursor content, syntax_error& failure) {
    // The cursor is a copy, so the caller's content cursor stays put. Identifiers are read
    // greedily: "xin items" gives the variable "xin", and then "items" is refused where "in"
    // should be.
    skip_whitespace(content);
    lexer_cursor word = content;
    if (!read_identifier(content)) {
        failure = make_error("Expected loop variable name", content.where);
        return false;
    }
    out.variable = stable_array<char>(consumed_since(word, content));
    skip_whitespace(content);
    word = content;
    if (!read_identifier(content)) {
        failure = make_error("Expected 'in' keyword", content.where);
        return false;
    }
    const array_const_ref<char> keyword = consumed_since(word, content);
    if (keyword != array_const_ref<char>("in")) {
        failure = syntax_error{string::format("Expected 'in' keyword, got '%{}'", keyword), word.where};
        return false;
    }
    skip_whitespace(content);
    // An empty sequence, as in "x in", is no error at this point: it gives an empty token list,
    // which parse_expression refuses later.
    auto tokens = lex_expression(content.rest, content.where);
    if (!tokens) {
        failure = tokens.take_error();
        return false;
    }
    out.tokens = tokens.take_value();
    return true;
}

struct keyword_entry {
    const char* text;
    statement_token_kind kind;
};

// A keyword is compared with the whole identifier, so the order of rows is free, unlike that of
// the symbols: "endif" cannot be taken for "end" or "if".
constexpr keyword_entry statement_keywords[] = {
    {"print", statement_token_kind::print},   {"if", statement_token_kind::if_},
    {"elif", statement_token_kind::elif},     {"else", statement_token_kind::else_},
    {"endif", statement_token_kind::endif},   {"for", statement_token_kind::for_},
    {"endfor", statement_token_kind::endfor},
};

} // namespace

void advance(lexer_cursor& cursor, std::int32_t n) noexcept {
    if (n > cursor.rest.size())
        n = cursor.rest.size();
    const char* p = cursor.rest.data();
    for (std::int32_t i = 0; i < n; ++i) {
        if (p[i] == '\n') {
            ++cursor.where.line;
            cursor.where.column = 1;
        } else {
            ++cursor.where.column;
        }
    }
    cursor.rest = cursor.rest.sub(n);
}

void skip_whitespace(lexer_cursor& cursor) noexcept {
    while (!cursor.at_end() && is_space(cursor.peek()))
        advance(cursor, 1);
}

bool try_consume(lexer_cursor& cursor, array_const_ref<char> text) noexcept {
    if (!starts_with(cursor.rest, text))
        return false;
    advance(cursor, text.size());
    return true;
}

bool read_identifier(lexer_cursor& cursor) noexcept {
    if (cursor.at_end() || !is_letter(cursor.peek()))
        return false;
    std::int32_t n = 1;
    while (n < cursor.rest.size() &&
           (is_letter(cursor.rest[n]) || is_digit(cursor.rest[n]) || cursor.rest[n] == '_'))
        ++n;
    advance(cursor, n);
    return true;
}

// Finds where a literal ends without judging its escapes; read_literal leaves those to the JSON
// parser. Since lex_template uses it as well, both agree on which quote closes a string.
bool skip_string_literal(lexer_cursor& cursor) noexcept {
    if (cursor.at_end() || cursor.peek() != '"')
        return false;
    std::int32_t i = 1;
    const std::int32_t n = cursor.rest.size();
    while (i < n) {
        const char c = cursor.rest[i];
        if (c == '"') {
            advance(cursor, i + 1);
            return true;
        }
        // A backslash takes the next character along, so an escaped quote does not close the
        // string. When the backslash is the last character, i passes n and the loop ends as
        // unterminated.
        i += c == '\\' ? 2 : 1;
    }
    return false;
}

bool read_literal(json2::object& value, lexer_cursor& cursor) {
    if (cursor.at_end())
        return false;
    const char first = cursor.peek();
    if (first == '"') {
        // The end is found on a copy, and the JSON parser sees just the quoted piece. Decoding
        // goes into a temporary, so a string it refuses leaves `value` and `cursor` untouched.
        lexer_cursor end = cursor;
        if (!skip_string_literal(end))
            return false;
        const array_const_ref<char> quoted = consumed_since(cursor, end);
        json2::object read;
        array_const_ref<char> rest;
        if (!json2::object::parse(read, quoted, &rest) || !read.is_string() || !rest.empty())
            return false;
        value = std::move(read);
        cursor = end;
        return true;
    }
    if (is_digit(first) || first == '-')
        return read_number_literal(value, cursor);
    // Literals are tried before identifiers in lex_expression, so these three words become values
    // and not variable names.
    if (try_consume(cursor, "true")) {
        value = json2::object(true);
        return true;
    }
    if (try_consume(cursor, "false")) {
        value = json2::object(false);
        return true;
    }
    if (try_consume(cursor, "null")) {
        value = json2::object();
        return true;
    }
    return false;
}

void append_unexpected_character_hint(string& message, char c) {
    // "." and "[" appear in the symbol table only behind "!" or "?", so on its own either one ends
    // up here: "a.b" fails at the point and gets this hint.
    if (c == '.') {
        message.append(" Did you mean to use member access?\nUse '!.' for non-nullable member access or '?.' "
                       "for nullable member access.");
    } else if (c == '[') {
        message.append(" Did you mean to use index access?\nUse '![' for non-nullable index access or '?[' "
                       "for nullable index access.");
    }
}

string format_unexpected_character(char c) {
    string message = string::format("Unexpected character '%{}'", c);
    append_unexpected_character_hint(message, c);
    return message;
}

result<array<token>, syntax_error> lex_expression(array_const_ref<char> text, const position& start) {
    lexer_cursor cursor{text, start};
    array<token> tokens;
    for (;;) {
        skip_whitespace(cursor);
        if (cursor.at_end())
            return tokens;
        token t;
        // The position is taken after the white space and before any reading, so it names the
        // token's first character.
        t.where = cursor.where;
        if (read_literal(t.literal, cursor)) {
            t.kind = token_kind::literal;
            tokens.push_back(std::move(t));
            continue;
        }
        const lexer_cursor word = cursor;
        if (read_identifier(cursor)) {
            t.kind = token_kind::identifier;
            t.name = stable_array<char>(consumed_since(word, cursor));
            tokens.push_back(std::move(t));
            continue;
        }
        bool matched = false;
        for (const symbol_spelling& s : symbol_spellings) {
            if (try_consume(cursor, s.text)) {
                t.kind = token_kind::symbol;
                t.code = s.code;
                tokens.push_back(std::move(t));
                matched = true;
                break;
            }
        }
        // The failed attempts have not moved the cursor, so it still stands on the offending
        // character. Each successful pass consumes at least one character, which is why the loop
        // ends.
        if (!matched)
            return syntax_error{format_unexpected_character(cursor.peek()), t.where};
    }
}

// Each pass takes one run of plain text and then one statement. "{{if x}}\nA\n{{endif}}" gives
// three tokens: if, print of "A\n", and endif; the line feed after the first statement is dropped
// because that statement begins in column 1.
result<array<statement_token>, syntax_error> lex_template(array_const_ref<char> text, const position& start) {
    lexer_cursor cursor{text, start};
    array<statement_token> statements;
    for (;;) {
        // A run of plain text up to the next "{{"; of three or more braces the last two open the statement.
        const lexer_cursor run = cursor;
        const char* p = cursor.rest.data();
        const char* end = p + cursor.rest.size();
        // A single "{" is plain text, also as the last character. The scan moves a bare pointer,
        // and one advance afterwards counts the lines and columns.
        while (p < end && !(p[0] == '{' && p + 1 < end && p[1] == '{'))
            ++p;
        while (p + 2 < end && p[2] == '{')
            ++p;
        advance(cursor, static_cast<std::int32_t>(p - cursor.rest.data()));
        const array_const_ref<char> plain = consumed_since(run, cursor);
        // No print token is made for an empty run, as between two statements that touch or at the
        // start of a template that opens with one.
        if (!plain.empty()) {
            statement_token text_token;
            text_token.kind = statement_token_kind::print;
            text_token.where = run.where;
            token literal;
            literal.kind = token_kind::literal;
            literal.literal = json2::object(plain);
            literal.where = run.where;
            text_token.tokens.push_back(std::move(literal));
            statements.push_back(std::move(text_token));
        }
        if (cursor.at_end())
            return statements;

        statement_token statement;
        statement.where = cursor.where;
        // The scan above stopped on "{{" because the text has not ended, so these two characters
        // are there.
        advance(cursor, 2);
        skip_whitespace(cursor);
        const lexer_cursor word = cursor;
        if (!read_identifier(cursor))
            return make_error("Expected statement identifier", cursor.where);
        const array_const_ref<char> keyword = consumed_since(word, cursor);
        bool known = false;
        for (const keyword_entry& k : statement_keywords) {
            if (keyword == array_const_ref<char>(k.text)) {
                statement.kind = k.kind;
                known = true;
                break;
            }
        }
        if (!known)
            return syntax_error{string::format("Unknown statement identifier '%{}'", keyword), word.where};
        skip_whitespace(cursor);

        // The content ends at the first "}}" outside string literals, or with the text.
        const lexer_cursor content_start = cursor;
        // A string is skipped as a whole, so in {{print "}}"}} the braces between the quotes do
        // not close the statement.
        lexer_cursor scan = cursor;
        while (!scan.at_end() && !starts_with(scan.rest, "}}")) {
            if (scan.peek() == '"') {
                lexer_cursor quoted = scan;
                if (!skip_string_literal(quoted))
                    return make_error("Unterminated string literal in statement", scan.where);
                scan = quoted;
            } else {
                advance(scan, 1);
            }
        }
        // The content keeps its position within the template, so lex_expression counts on from
        // there.
        const lexer_cursor content{consumed_since(content_start, scan), content_start.where};
        const bool closed = !scan.at_end();
        if (closed)
            advance(scan, 2);
        // The main cursor moves past the statement before the content is read; the cases below
        // work only on `content`.
        cursor = scan;

        switch (statement.kind) {
        case statement_token_kind::print:
        case statement_token_kind::if_:
        case statement_token_kind::elif: {
            auto tokens = lex_expression(content.rest, content.where);
            if (!tokens)
                return tokens.take_error();
            statement.tokens = tokens.take_value();
            break;
        }
        case statement_token_kind::for_: {
            syntax_error failure;
            if (!lex_for_content(statement, content, failure))
                return failure;
            break;
        }
        case statement_token_kind::else_:
        case statement_token_kind::endif:
        case statement_token_kind::endfor: {
            // These three take no content: white space before the closing braces is accepted, and
            // the error points at the first character that is something else.
            lexer_cursor rest = content;
            skip_whitespace(rest);
            if (!rest.at_end())
                return make_error("Unexpected content in statement", rest.where);
            break;
        }
        }

        // A statement alone on its line takes the line feed after it along, so it leaves no empty line.
        if (statement.where.column == 1 && closed && !cursor.at_end() && cursor.peek() == '\n')
            advance(cursor, 1);
        statements.push_back(std::move(statement));
    }
}

} // namespace krel::actl
