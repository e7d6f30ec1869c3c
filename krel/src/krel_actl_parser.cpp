/*
 * Builds the syntax tree from the lexer's tokens by recursive descent. template_parser walks the
 * statement tokens and nests blocks, while each statement's own token list goes through
 * parse_expression, where a fresh expression_parser turns it into one expression tree. Both
 * parsers hold an index that only moves forward, and a construct is recognised from the token it
 * stands on. Errors are thrown from any depth and become a syntax_error result in the two entry
 * functions at the end. One limit, max_nesting_depth, bounds the nesting of expressions, the
 * height of their trees and the nesting of if and for statements.
 */
#include "krel_actl_parser.h"

#include <algorithm>
#include <utility>

#include "krel_formatter.h"
#include "krel_optional.h"

namespace krel::actl {

statement::~statement() {
    // Each elif hangs on the branch before it; unlinking the chain here keeps its destruction flat however
    // long the chain is.
    auto_ptr<statement> next = std::move(else_branch);
    // The loop stops at a closing else, which is a block and not an if_. That block is destroyed
    // in the ordinary way, and the parser's nesting limit bounds the depth inside it.
    while (next && next->kind == statement_kind::if_) {
        auto_ptr<statement> after = std::move(next->else_branch);
        // The assignment destroys the branch just left. Its else_branch has already been moved
        // out, so its own destructor finds no chain to walk.
        next = std::move(after);
    }
}

namespace {

[[noreturn, gnu::noinline]] void throw_expression_too_deep(const position& where) {
    throw_syntax_error(string::format("Expression nesting exceeds %{} levels", max_nesting_depth), where);
}

[[noreturn, gnu::noinline]] void throw_statement_too_deep(const position& where) {
    throw_syntax_error(string::format("Statement nesting exceeds %{} levels", max_nesting_depth), where);
}

// A missing child counts as 0, so optional parts such as a slice's bounds need no test at the
// caller.
std::int32_t height_of(const auto_ptr<expression>& node) noexcept {
    return node ? node->height : 0;
}

// Records the node's height and refuses trees higher than the evaluator may recurse.
void finish_height(expression& node, std::int32_t child_height) {
    // Height has to be checked apart from the parser's depth count: "a + a + a" or "a!.b!.c" adds
    // a level to the tree with every operator, yet is parsed in a loop without deeper recursion. A
    // call without operand or arguments passes 0 and gets height 1.
    node.height = child_height + 1;
    if (node.height > max_nesting_depth)
        throw_expression_too_deep(node.where);
}

// The height stays at its default here. Whoever gives the node children must call finish_height,
// or the limit misses that part of the tree.
[[gnu::noinline]] auto_ptr<expression> make_node(expression_kind kind, const position& where) {
    auto node = make_auto<expression>();
    node->kind = kind;
    node->where = where;
    return node;
}

// Raised out of line, so that no location or message is built in the frames of the recursion.
[[noreturn, gnu::noinline]] void fail(const char* message, position where) {
    throw_syntax_error(message, where);
}

// The cursor over one statement's expression tokens.
class expression_parser {
public:
    // Only a reference is kept, so the token array must outlive the parser. parse_expression
    // creates the parser as a local, which ensures that.
    expression_parser(const array<token>& tokens) : _tokens(tokens) {}

    bool at_end() const noexcept { return _index >= _tokens.size(); }
    std::int32_t index() const noexcept { return _index; }
    const token& current() const noexcept { return _tokens[_index]; }

    // The current token's position, or the last token's once every token is consumed.
    position error_position() const noexcept {
        // At the end this reads the last token, so the list must not be empty; parse_expression
        // refuses empty lists before it creates a parser.
        return at_end() ? _tokens[_tokens.size() - 1].where : _tokens[_index].where;
    }
    // Valid only once a token has been consumed, as right after a successful match_identifier.
    position previous_position() const noexcept { return _tokens[_index - 1].where; }

    // False at the end of the tokens, so callers may test for a symbol without checking at_end
    // first.
    bool is_symbol(symbol code) const noexcept {
        return !at_end() && current().kind == token_kind::symbol && current().code == code;
    }
    // The index moves only on a match. The result serves mostly as a yes or no, and an empty one
    // leaves the token for the next test.
    optional<position> match_symbol(symbol code) {
        if (!is_symbol(code))
            return {};
        return _tokens[_index++].where;
    }
    optional<stable_array<char>> match_identifier() {
        if (at_end() || current().kind != token_kind::identifier)
            return {};
        return _tokens[_index++].name;
    }

    auto_ptr<expression> parse_logical_or() {
        // Every nested sub-expression comes back through here, so this one count bounds the recursion.
        if (++_depth > max_nesting_depth)
            throw_expression_too_deep(error_position());
        auto_ptr<expression> node = parse_binary(0);
        // An exception skips this decrement, which does no harm because the parser is abandoned
        // along with it.
        --_depth;
        return node;
    }

private:
    // One row per binary operator; rows with the same level bind equally. Coalesce binds tighter
    // than the comparisons and looser than addition, so "a ?: b + 1 == c" groups as "(a ?: (b +
    // 1)) == c".
    struct binary_entry {
        symbol code;
        binary_operator op;
        std::int32_t level; // 0 binds loosest
    };

    // Logical or, logical and, equality, comparison, coalesce, additive, multiplicative.
    static constexpr binary_entry binary_operators[] = {
        {symbol::logical_or, binary_operator::logical_or, 0},
        {symbol::logical_and, binary_operator::logical_and, 1},
        {symbol::equal, binary_operator::equal, 2},
        {symbol::not_equal, binary_operator::not_equal, 2},
        {symbol::less, binary_operator::less, 3},
        {symbol::less_equal, binary_operator::less_equal, 3},
        {symbol::greater, binary_operator::greater, 3},
        {symbol::greater_equal, binary_operator::greater_equal, 3},
        {symbol::coalesce, binary_operator::coalesce, 4},
        {symbol::plus, binary_operator::add, 5},
        {symbol::minus, binary_operator::subtract, 5},
        {symbol::multiply, binary_operator::multiply, 6},
        {symbol::divide, binary_operator::divide, 6},
        {symbol::modulo, binary_operator::modulo, 6},
    };

    // Symbols such as ")", "," or ":" give null, which ends the expression there and leaves the
    // symbol to the caller. The pointer leads into a static table, so it stays valid while
    // parse_binary goes on to parse the right operand.
    const binary_entry* current_binary_operator() const noexcept {
        if (at_end() || current().kind != token_kind::symbol)
            return nullptr;
        for (const binary_entry& entry : binary_operators)
            if (entry.code == current().code)
                return &entry;
        return nullptr;
    }

    // The parser recurses once per nested group; its steps stay out of line (gnu::noinline) so that a level
    // of that recursion costs only the frames it runs through.
    //
    // The binary levels from `lowest` up, each left-associative: an operand of the next level, then while
    // an operator of this level or above follows, its right operand one level higher. One frame serves
    // every level, which keeps the stack a nested group costs small.
    auto_ptr<expression> parse_binary(std::int32_t lowest) {
        auto_ptr<expression> left = parse_postfix();
        for (;;) {
            const binary_entry* entry = current_binary_operator();
            if (!entry || entry->level < lowest)
                return left;
            // Copied before the index moves, so the node is placed at its operator and not at the
            // right operand.
            const position where = current().where;
            ++_index;
            // One level higher makes equal operators group to the left: in "a - b - c" the right
            // operand is parsed from level 6, stops before the second "-" at level 5, and the loop
            // builds "(a - b) - c". In "a + b * c" the "*" has level 6 and joins the right
            // operand. The level rises with every such call, so this recursion is short.
            auto_ptr<expression> right = parse_binary(entry->level + 1);
            auto node = make_node(expression_kind::binary, where);
            node->op = entry->op;
            // The heights are read before the moves below empty `left` and `right`.
            finish_height(*node, std::max(left->height, right->height));
            node->left = std::move(left);
            node->right = std::move(right);
            left = std::move(node);
        }
    }

    // Non-nullable accesses first, then nullable ones: "a?.b!.c" ends after "?.b".
    [[gnu::noinline]] auto_ptr<expression> parse_postfix() {
        auto_ptr<expression> node = parse_primary();
        // The order of the two passes makes the rule. In "a?.b!.c" the "!." is left over after the
        // nullable pass; it is no binary operator, so parse_expression reports an unexpected token
        // there.
        for (const bool nullable : {false, true}) {
            const symbol index_code = nullable ? symbol::nullable_index : symbol::index;
            const symbol member_code = nullable ? symbol::nullable_member : symbol::member;
            for (;;) {
                // The operator is consumed while its position is passed, so both access parsers
                // start on the token after it.
                if (is_symbol(index_code))
                    node = parse_bracket_access(std::move(node), _tokens[_index++].where, nullable);
                else if (is_symbol(member_code))
                    node = parse_member_access(std::move(node), _tokens[_index++].where, nullable);
                else
                    break;
            }
        }
        return node;
    }

    // After "(": arguments up to ")", a trailing comma allowed.
    [[gnu::noinline]] void parse_arguments(expression& call) {
        std::int32_t highest = 0;
        for (;;) {
            // Tested before each argument, which is what admits both "f()" and "f(a,)". In "f(,)"
            // the comma reaches parse_primary and fails as a missing expression.
            if (is_symbol(symbol::close_parenthesis))
                break;
            auto_ptr<expression> argument = parse_logical_or();
            highest = std::max(highest, argument->height);
            call.arguments.push_back(std::move(argument));
            if (!match_symbol(symbol::comma))
                break;
        }
        if (!match_symbol(symbol::close_parenthesis))
            fail("Expected closing parenthesis for filter call", error_position());
        // The operand counts too, so a filter call must have its operand set before its arguments
        // are parsed. For a function call it is null and adds 0.
        finish_height(call, std::max(highest, height_of(call.operand)));
    }

    [[gnu::noinline]] auto_ptr<expression> parse_member_access(auto_ptr<expression> object, position where,
                                                               bool nullable) {
        optional<stable_array<char>> name = match_identifier();
        if (!name)
            fail("Expected identifier after member access operator", error_position());
        const position name_position = previous_position();
        // An opening parenthesis after the name turns the access into a filter call with the
        // object as its operand: "a!.b" is an access, "a!.b()" a call.
        if (match_symbol(symbol::open_parenthesis)) {
            auto call = make_node(expression_kind::filter_call, where);
            call->name = std::move(*name);
            call->nullable = nullable;
            call->operand = std::move(object);
            parse_arguments(*call);
            return call;
        }
        // Member access becomes an index access with a constant key, the same shape as a bracket
        // access with that string, so it needs no node kind of its own. The key is placed at the
        // name and the access at the operator.
        auto key = make_node(expression_kind::constant, name_position);
        key->value = json2::object(std::move(*name));
        auto access = make_node(expression_kind::index_access, where);
        access->nullable = nullable;
        finish_height(*access, object->height);
        access->operand = std::move(object);
        access->index = std::move(key);
        return access;
    }

    [[gnu::noinline]] auto_ptr<expression> parse_bracket_access(auto_ptr<expression> object, position where,
                                                                bool nullable) {
        auto_ptr<expression> start;
        // A leading colon means a slice without a start. Otherwise the first expression is parsed
        // before it is known whether it is an index or a start; a "]" right after it decides for
        // the index.
        if (!is_symbol(symbol::colon)) {
            start = parse_logical_or();
            if (match_symbol(symbol::close_bracket)) {
                auto access = make_node(expression_kind::index_access, where);
                access->nullable = nullable;
                finish_height(*access, std::max(object->height, start->height));
                access->operand = std::move(object);
                access->index = std::move(start);
                return access;
            }
        }
        auto_ptr<expression> stop;
        auto_ptr<expression> step;
        // Each part may be left out. In "x![1::3]" start is 1, the second colon follows at once so
        // stop stays null, and step is 3; "x![:]" leaves all three null.
        if (match_symbol(symbol::colon)) {
            if (!is_symbol(symbol::colon) && !is_symbol(symbol::close_bracket))
                stop = parse_logical_or();
        }
        // This can match only when the first colon did, since otherwise the cursor still stands on
        // the same token that is no colon. The bracket test below then reports it.
        if (match_symbol(symbol::colon)) {
            if (!is_symbol(symbol::close_bracket))
                step = parse_logical_or();
        }
        if (!match_symbol(symbol::close_bracket))
            fail("Expected closing bracket for slice access", error_position());
        auto slice = make_node(expression_kind::slice_access, where);
        slice->nullable = nullable;
        finish_height(*slice, std::max({object->height, height_of(start), height_of(stop), height_of(step)}));
        slice->operand = std::move(object);
        slice->start = std::move(start);
        slice->stop = std::move(stop);
        slice->step = std::move(step);
        return slice;
    }

    [[gnu::noinline]] auto_ptr<expression> parse_primary() {
        if (at_end())
            fail("Expected expression", error_position());
        const token& t = _tokens[_index];
        if (t.kind == token_kind::literal) {
            ++_index;
            auto node = make_node(expression_kind::constant, t.where);
            node->value = t.literal;
            return node;
        }
        if (t.kind == token_kind::identifier) {
            ++_index;
            // The lexer drops white space, so "f (x)" is a call just as "f(x)" is.
            const bool call = match_symbol(symbol::open_parenthesis).has_value();
            auto node = make_node(call ? expression_kind::function_call : expression_kind::variable, t.where);
            node->name = t.name;
            if (call)
                parse_arguments(*node);
            return node;
        }
        if (is_symbol(symbol::dollar)) {
            ++_index;
            return make_node(expression_kind::root, t.where);
        }
        if (is_symbol(symbol::open_parenthesis)) {
            ++_index;
            // Parentheses leave no node behind; they only shape the tree. Deep grouping therefore
            // adds nothing to the height and is stopped by the depth count in parse_logical_or.
            auto_ptr<expression> inner = parse_logical_or();
            if (!is_symbol(symbol::close_parenthesis))
                fail("Expected closing parenthesis for grouping", error_position());
            ++_index;
            return inner;
        }
        fail("Expected expression", error_position());
    }

    const array<token>& _tokens;
    std::int32_t _index = 0;
    std::int32_t _depth = 0;
};

// The cursor over a template's statement tokens.
class template_parser {
public:
    explicit template_parser(const array<statement_token>& tokens) : _tokens(tokens) {}

    bool at_end() const noexcept { return _index >= _tokens.size(); }
    const statement_token& current() const noexcept { return _tokens[_index]; }
    position error_position() const noexcept {
        return at_end() ? _tokens[_tokens.size() - 1].where : _tokens[_index].where;
    }

    // Collects statements until it meets a token it cannot start one with: elif, else, endif,
    // endfor or the end. That token is not consumed, so the caller decides whether it fits. In the
    // loop, `continue` goes on to the next statement, while `break` leaves only the switch and
    // reaches the second `break`.
    auto_ptr<statement> parse_block() {
        auto block = make_auto<statement>();
        block->kind = statement_kind::block;
        block->where = _tokens.empty() ? position{} : error_position();
        while (!at_end()) {
            switch (current().kind) {
            case statement_token_kind::print:
                block->statements.push_back(parse_print());
                continue;
            case statement_token_kind::if_:
                block->statements.push_back(parse_if());
                continue;
            case statement_token_kind::for_:
                block->statements.push_back(parse_for());
                continue;
            default:
                break;
            }
            break;
        }
        return block;
    }

private:
    // The error result is thrown again, so that it unwinds the nested statement parsers in one go.
    // Each call starts a new depth count, so statement nesting and expression nesting do not add
    // up.
    static auto_ptr<expression> parse_expression_tokens(const array<token>& tokens) {
        auto parsed = parse_expression(tokens);
        if (!parsed) {
            const syntax_error& failure = parsed.error();
            throw_syntax_error(failure.message, failure.where);
        }
        return parsed.take_value();
    }

    [[gnu::noinline]] auto_ptr<statement> parse_print() {
        const statement_token& t = _tokens[_index++];
        auto node = make_auto<statement>();
        node->kind = statement_kind::print;
        node->where = t.where;
        node->expr = parse_expression_tokens(t.tokens);
        return node;
    }

    // Counts if and for statements inside one another for the nesting limit.
    struct nesting {
        // The guard lives until parse_if or parse_for returns, so it covers the nested blocks. If
        // the constructor throws, the destructor does not run and the count stays raised, but the
        // parser is given up at that point.
        nesting(template_parser& parser, const position& where) : _parser(parser) {
            if (++_parser._depth > max_nesting_depth)
                throw_statement_too_deep(where);
        }
        ~nesting() { --_parser._depth; }
        template_parser& _parser;
    };

    [[gnu::noinline]] auto_ptr<statement> parse_if() {
        const statement_token& t = _tokens[_index++];
        nesting guard(*this, t.where);
        auto node = make_auto<statement>();
        node->kind = statement_kind::if_;
        node->where = t.where;
        node->expr = parse_expression_tokens(t.tokens);
        node->then_block = parse_block();
        // Points at the end of the chain, where the next branch is hung. An "if a, elif b, else"
        // becomes an if_ for a, whose else_branch is an if_ for b, whose else_branch is the else
        // block. Branches are added in this loop, so a long chain costs neither recursion nor
        // nesting levels.
        statement* last = node.get();
        for (;;) {
            if (at_end())
                fail("Expected 'elif' or 'else' or 'endif'", error_position());
            const statement_token& next = current();
            switch (next.kind) {
            case statement_token_kind::elif: {
                ++_index;
                auto branch = make_auto<statement>();
                branch->kind = statement_kind::if_;
                branch->where = next.where;
                branch->expr = parse_expression_tokens(next.tokens);
                branch->then_block = parse_block();
                // Taken before the move empties `branch`. The statement itself stays at its
                // address when its owner changes, so the pointer remains valid.
                statement* added = branch.get();
                last->else_branch = std::move(branch);
                last = added;
                continue;
            }
            case statement_token_kind::else_:
                ++_index;
                last->else_branch = parse_block();
                // After else only endif is accepted; a further elif or else is refused here.
                if (at_end() || current().kind != statement_token_kind::endif)
                    fail("Expected 'endif'", error_position());
                ++_index;
                return node;
            case statement_token_kind::endif:
                ++_index;
                return node;
            default:
                // parse_block consumes print, if and for itself, so the token that gets here is an
                // endfor without its for inside this if.
                fail("Expected 'elif' or 'else' or 'endif'", error_position());
            }
        }
    }

    [[gnu::noinline]] auto_ptr<statement> parse_for() {
        const statement_token& t = _tokens[_index++];
        nesting guard(*this, t.where);
        auto node = make_auto<statement>();
        node->kind = statement_kind::for_;
        node->where = t.where;
        node->variable = t.variable;
        node->expr = parse_expression_tokens(t.tokens);
        node->body = parse_block();
        // parse_block stops at any token that starts no statement, so an endif or else that
        // belongs to no if inside the loop is refused here.
        if (at_end() || current().kind != statement_token_kind::endfor)
            fail("Expected 'endfor'", error_position());
        ++_index;
        return node;
    }

    const array<statement_token>& _tokens;
    std::int32_t _index = 0;
    std::int32_t _depth = 0;
};

} // namespace

result<auto_ptr<expression>, syntax_error> parse_expression(const array<token>& tokens) {
    if (tokens.empty())
        return syntax_error{string("Expected expression"), position{1, 1}};
    try {
        expression_parser parser(tokens);
        auto_ptr<expression> node = parser.parse_logical_or();
        // The expression ends at the first token that cannot continue it; in "a b" that is "b",
        // which is reported here.
        if (!parser.at_end())
            return syntax_error{string("Unexpected token after end of expression"), parser.current().where};
        return node;
    } catch (const source_exception& e) {
        return e.to_syntax_error();
    }
}

result<auto_ptr<statement>, syntax_error> parse_template(const array<statement_token>& tokens) {
    // A template without any statement (the empty text) is an empty block: it renders as empty text.
    try {
        template_parser parser(tokens);
        auto_ptr<statement> block = parser.parse_block();
        // At the top level nothing is open, so a block that stops early stands on a stray elif,
        // else, endif or endfor.
        if (!parser.at_end())
            return syntax_error{string("Unexpected statement after end of scope"), parser.current().where};
        return block;
    } catch (const source_exception& e) {
        return e.to_syntax_error();
    }
}

} // namespace krel::actl
