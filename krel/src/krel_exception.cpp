#include "krel_exception.h"

#include <charconv>
#include <new>

#include "krel_error.h"

namespace krel {

// The first entry of a chain carries the count of the exceptions sharing the chain; later entries
// leave it unused.
struct exception::context_entry {
    std::atomic<std::int32_t> count{1};
    location where;
    string text;
    context_entry* next = nullptr;
};

namespace {

void append_decimal(string& out, std::int64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(array_const_ref<char>(digits, static_cast<std::int32_t>(result.ptr - digits)));
}

// " [file:line]"
void append_bracketed_location(string& out, const location& where) {
    out.append(" [");
    where.append_to(out);
    out.push_back(']');
}

void release_message(hidden::exception_message_block* block) noexcept {
    if (block && block->count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete block;
}

hidden::exception_message_block* share_message(hidden::exception_message_block* block) noexcept {
    if (block)
        block->count.fetch_add(1, std::memory_order_relaxed);
    return block;
}

// Makes `held` share `other`'s block, releasing its own; safe when both are the same block.
void share_message_into(hidden::exception_message_block*& held,
                        hidden::exception_message_block* other) noexcept {
    hidden::exception_message_block* shared = share_message(other);
    release_message(held);
    held = shared;
}

hidden::exception_message_block* new_message(array_const_ref<char> text) {
    auto* block = new hidden::exception_message_block;
    try {
        block->text.assign(text);
    } catch (...) {
        delete block;
        throw;
    }
    return block;
}

} // namespace

// ---- krel::exception

exception::exception() noexcept {
    hidden::capture_backtrace(_backtrace, 1);
}

exception::exception(const exception& other) noexcept
    : _location(other._location), _context(other._context), _backtrace(other._backtrace) {
    if (_context)
        _context->count.fetch_add(1, std::memory_order_relaxed);
}

exception& exception::operator=(const exception& other) noexcept {
    if (this != &other) {
        if (other._context)
            other._context->count.fetch_add(1, std::memory_order_relaxed);
        release_context();
        _location = other._location;
        _context = other._context;
        _backtrace = other._backtrace;
    }
    return *this;
}

exception::~exception() {
    release_context();
}

void exception::release_context() noexcept {
    context_entry* entry = _context;
    _context = nullptr;
    if (entry == nullptr || entry->count.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    while (entry) {
        context_entry* next = entry->next;
        delete entry;
        entry = next;
    }
}

exception& exception::set_location(const location& where) noexcept {
    _location = where;
    return *this;
}

void exception::add_context(const location& where, array_const_ref<char> text) noexcept {
    try {
        auto* entry = new context_entry;
        entry->where = where;
        try {
            entry->text.assign(text);
        } catch (...) {
            delete entry;
            throw;
        }
        if (_context == nullptr) {
            _context = entry;
        } else {
            context_entry* last = _context;
            while (last->next)
                last = last->next;
            last->next = entry;
        }
    } catch (...) {
        // The note is lost; the exception in flight must not be replaced by this failure.
    }
}

array<string> exception::context_texts() const {
    array<string> texts;
    for (const context_entry* entry = _context; entry; entry = entry->next)
        texts.push_back(entry->text);
    return texts;
}

void exception::message_with_location(string& out) const {
    message(out);
    append_bracketed_location(out, _location);
}

string exception::to_string() const {
    string report;
    try {
        message(report);
        append_bracketed_location(report, _location);
    } catch (...) {
        return string("<exception while getting description>");
    }
    try {
        for (const context_entry* entry = _context; entry; entry = entry->next) {
            report.append("\n.. while ");
            report.append(entry->text);
            append_bracketed_location(report, entry->where);
        }
        // Consecutive equal addresses (a recursion) print once, followed by their count.
        std::int32_t run = 0;
        std::uintptr_t previous = 0;
        for (std::int32_t i = 0; i < backtrace::slot_count && _backtrace.slots[i] != 0; ++i) {
            const std::uintptr_t address = _backtrace.slots[i];
            if (run > 0 && address == previous) {
                ++run;
                continue;
            }
            if (run > 1) {
                report.append(" (");
                append_decimal(report, run);
                report.append(" recursions)");
            }
            report.append("\n.. from ");
            backtrace::frame{address, std::nullopt}.append_to(report, i);
            previous = address;
            run = 1;
        }
        if (run > 1) {
            report.append(" (");
            append_decimal(report, run);
            report.append(" recursions)");
        }
    } catch (...) {
        report.append("\n.. <exception while getting description>");
    }
    return report;
}

void exception::to_error_stack(error_stack& target) const {
    // Notes go in last-added first, then the exception itself, so the stack reads from the outermost
    // note inwards and its reversed text matches the report's order.
    array<error_stack::entry> notes;
    for (const context_entry* entry = _context; entry; entry = entry->next)
        notes.push_back(error_stack::entry{generic_error::make(generic_error::subcomponent_failure),
                                           entry->where, entry->text});
    for (std::int32_t i = notes.size(); i-- > 0;)
        target.push(std::move(notes[i]));
    string text;
    message(text);
    target.push(error_stack::entry{generic_error::make(generic_error::subcomponent_failure), _location,
                                   std::move(text)});
}

void exception::append_report(string& out) const {
    string report = to_string();
    out.append(report);
}

// ---- krel::general_exception

general_exception::general_exception(array_const_ref<char> message) : _message(new_message(message)) {}

general_exception::general_exception(string&& message) : _message(new hidden::exception_message_block) {
    _message->text = std::move(message);
}

general_exception::general_exception(const general_exception& other) noexcept
    : exception(other), _message(share_message(other._message)) {}

general_exception& general_exception::operator=(const general_exception& other) noexcept {
    if (this != &other) {
        exception::operator=(other);
        share_message_into(_message, other._message);
    }
    return *this;
}

general_exception::~general_exception() {
    release_message(_message);
}

void general_exception::message(string& out) const {
    out.append(message_text());
}

array_const_ref<char> general_exception::message_text() const noexcept {
    return _message->text.view();
}

not_implemented_exception::not_implemented_exception()
    : make_exception_type<general_exception>(array_const_ref<char>("Not implemented yet")) {}

// ---- krel::syntax_error_exception

syntax_error_exception::syntax_error_exception(array_const_ref<char> message)
    : _message(new_message(message)) {}

syntax_error_exception::syntax_error_exception(const syntax_error_exception& other) noexcept
    : exception(other), _message(share_message(other._message)) {}

syntax_error_exception& syntax_error_exception::operator=(const syntax_error_exception& other) noexcept {
    if (this != &other) {
        exception::operator=(other);
        share_message_into(_message, other._message);
    }
    return *this;
}

syntax_error_exception::~syntax_error_exception() {
    release_message(_message);
}

void syntax_error_exception::message(string& out) const {
    out.append("Syntax error: ");
    out.append(message_text());
}

array_const_ref<char> syntax_error_exception::message_text() const noexcept {
    return _message->text.view();
}

// ---- fixed-text exceptions

void out_of_memory_exception::message(string& out) const {
    out.append("Out of memory");
}

void optional_is_null_exception::message(string& out) const {
    out.append("Optional value is null");
}

// ---- throw functions

void throw_general_exception(array_const_ref<char> message, const location& where) {
    raise(general_exception(message), where);
}

void throw_general_exception(const char* message, const location& where) {
    raise(general_exception(array_const_ref<char>(message)), where);
}

void throw_general_exception(string&& message, const location& where) {
    raise(general_exception(std::move(message)), where);
}

void throw_optional_is_null(const location& where) {
    raise(optional_is_null_exception(), where);
}

void throw_out_of_memory(const location& where) {
    raise(out_of_memory_exception(), where);
}

void throw_capacity_too_large(const location& where) {
    raise(general_exception(array_const_ref<char>("Requested capacity too large")), where);
}

} // namespace krel
