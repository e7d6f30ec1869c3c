/*
 * Renders error values and error stacks as text and keeps the stack's entries in order. An error
 * value gets its name and text through its domain pointer, a stack entry adds location and note,
 * and the stack joins its entries with line feeds. The append_to and stack text methods add to the
 * caller's string, so text already there stays.
 */
#include "krel_error.h"

#include <charconv>

namespace krel {

namespace {

void append_decimal(string& out, std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot fail
    // and its error code is not tested. to_chars writes no terminator; the length comes from ptr.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(array_const_ref<char>(digits, static_cast<std::int32_t>(result.ptr - digits)));
}

} // namespace

// ---- generic domain

array_const_ref<char> generic_error::_domain::name() const noexcept {
    return "GENERIC";
}

void generic_error::_domain::code_text(string& out, std::int32_t code) const {
    // Indexed by generic_error::code, so a new code needs its text at the same place and a higher
    // bound below.
    static constexpr const char* texts[] = {
        "No Error",     "Out of Memory", "Precondition Violation", "Subcomponent Failure",
        "Syntax Error", "Protocol Error"};
    out.append(code >= 0 && code < 6 ? texts[code] : "!!!");
}

const error_domain& generic_error::get_domain() noexcept {
    // Never destroyed: error values may be rendered by other objects' exit-time destructors.
    static const _domain* const domain = new _domain;
    return *domain;
}

// ---- error value

error_value::error_value() noexcept : _code(0), _domain(&generic_error::get_domain()) {}

void error_value::append_to(string& out) const {
    out.append(_domain->name());
    out.push_back('(');
    append_decimal(out, _code);
    out.append("): ");
    _domain->code_text(out, _code);
}

void format_error_value(string& out, const error_value& value, array_const_ref<char>) {
    value.append_to(out);
}

// ---- error stack

void error_stack::entry::append_to(string& out) const {
    error.append_to(out);
    out.append("\nIn ");
    where.append_to(out);
    if (!note.empty()) {
        out.append("\nNote: ");
        out.append(note);
    }
}

void error_stack::push(entry&& e) {
    _entries.push_back(std::move(e));
}

void error_stack::push(const error_value& error, const location& where, array_const_ref<char> note) {
    _entries.push_back(entry{error, where, string(note)});
}

void error_stack::insert(std::int32_t index, entry&& e) {
    // An index equal to the size is allowed and appends. The throw comes before the move, so the
    // caller's entry keeps its note.
    if (index < 0 || index > _entries.size())
        throw_general_exception("index < 0 || index > _entries.size()", KREL_LOCATION);
    _entries.insert(index, std::move(e));
}

void error_stack::append(array_const_ref<entry> entries) {
    _entries.append(entries);
}

void error_stack::to_string(string& out) const {
    for (std::int32_t i = 0; i < _entries.size(); ++i) {
        if (i > 0)
            out.push_back('\n');
        _entries[i].append_to(out);
    }
}

void error_stack::to_string_reversed(string& out) const {
    // The test sees i before the decrement, so the body runs from size - 1 down to 0, and not at
    // all for an empty stack.
    for (std::int32_t i = _entries.size(); i-- > 0;) {
        _entries[i].append_to(out);
        if (i > 0)
            out.push_back('\n');
    }
}

bool error_stack::contains(const error_value& error) const noexcept {
    for (const entry& e : _entries)
        if (e.error == error)
            return true;
    return false;
}

// ---- error description

string error::to_string() const {
    string out(origin);
    out.push_back(':');
    append_decimal(out, code);
    if (!summary.empty()) {
        out.push_back('\n');
        out.append(summary);
    }
    // With an empty summary the details move up to the second line, without a blank line in
    // between.
    if (!details.empty()) {
        out.push_back('\n');
        out.append(details);
    }
    return out;
}

} // namespace krel
