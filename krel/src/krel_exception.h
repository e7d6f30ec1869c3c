// The exception family. Every failure the library reports by throwing is a krel::exception: a source
// location, a message, a chain of context notes added on the way up, and room for 25 return
// addresses.
//
// Raise: construct, set the location, throw by value (krel::raise does all three without slicing).
// Annotate: catch krel::exception&, add_context, rethrow the same object (`throw;`).
// Copies share the message and the context chain; notes added through any copy are seen by all
// copies made after the first note. An exception and its copies belong to one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include "krel_array.h"
#include "krel_backtrace.h"
#include "krel_location.h"
#include "krel_string.h"

namespace krel {

class error_stack;

// A captured exception of any type (std::current_exception), for carrying a failure to a later
// callback or another thread.
using exception_ptr = std::exception_ptr;

class exception {
public:
    struct context_entry;

    virtual ~exception();

    // Appends the message text to out.
    virtual void message(string& out) const = 0;

    // Stores the location; returns this exception (as the base: throw the derived object, not this
    // reference, or use krel::raise).
    exception& set_location(const location& where) noexcept;
    const location& where() const noexcept { return _location; }

    // Appends a note at the end of the context chain shared by the copies. Never throws: a note that
    // cannot be stored is lost.
    void add_context(const location& where, array_const_ref<char> text) noexcept;

    // Appends the message, a space and the location in square brackets.
    void message_with_location(string& out) const;

    // The full report: the message with its location, one "\n.. while NOTE [LOCATION]" line per
    // note (oldest first), then one "\n.. from FRAME" line per captured return address (runs of
    // equal addresses folded as " (N recursions)"). A failure of its own parts is reported inside
    // the text instead of being thrown.
    string to_string() const;

    // Appends to_string() to out.
    void append_report(string& out) const;

    // Appends the notes (the last added first) and then the exception itself to the stack, each as
    // code 3 of the generic domain with its location and text.
    void to_error_stack(error_stack& target) const;

    const backtrace::storage& captured_backtrace() const noexcept { return _backtrace; }

    // Texts of the notes, oldest first, for tests and diagnostics.
    array<string> context_texts() const;

protected:
    // For platforms that capture return addresses, and for tests.
    backtrace::storage& mutable_backtrace() noexcept { return _backtrace; }

    exception() noexcept;
    exception(const exception& other) noexcept;
    exception& operator=(const exception& other) noexcept;

private:
    void release_context() noexcept;

    location _location;
    context_entry* _context = nullptr;
    backtrace::storage _backtrace;
};

namespace hidden {
// A reference-counted message text shared by the copies of an exception.
struct exception_message_block {
    std::atomic<std::int32_t> count{1};
    string text;
};
} // namespace hidden

// An exception with a message text.
class general_exception : public exception {
public:
    explicit general_exception(array_const_ref<char> message);
    explicit general_exception(const char* message) : general_exception(array_const_ref<char>(message)) {}
    explicit general_exception(string&& message);
    general_exception(const general_exception& other) noexcept;
    general_exception& operator=(const general_exception& other) noexcept;
    ~general_exception() override;

    void message(string& out) const override;

    // The stored message (no copy).
    array_const_ref<char> message_text() const noexcept;

private:
    hidden::exception_message_block* _message;
};

// Derives a new exception class from T: T's constructors, no field, no override.
template <class T> class make_exception_type : public T {
public:
    using T::T;
};

class runtime_exception : public make_exception_type<general_exception> {
public:
    using make_exception_type<general_exception>::make_exception_type;
};

class not_implemented_exception : public make_exception_type<general_exception> {
public:
    using make_exception_type<general_exception>::make_exception_type;
    // "Not implemented yet"
    not_implemented_exception();
};

class io_exception : public make_exception_type<runtime_exception> {
public:
    using make_exception_type<runtime_exception>::make_exception_type;
};

namespace json {

class json_exception : public make_exception_type<runtime_exception> {
public:
    using make_exception_type<runtime_exception>::make_exception_type;
};

class parse_exception : public make_exception_type<json_exception> {
public:
    using make_exception_type<json_exception>::make_exception_type;
};

class format_exception : public make_exception_type<json_exception> {
public:
    using make_exception_type<json_exception>::make_exception_type;
};

} // namespace json

// Its message renders as "Syntax error: " followed by the stored text.
class syntax_error_exception : public exception {
public:
    explicit syntax_error_exception(array_const_ref<char> message);
    explicit syntax_error_exception(const char* message)
        : syntax_error_exception(array_const_ref<char>(message)) {}
    syntax_error_exception(const syntax_error_exception& other) noexcept;
    syntax_error_exception& operator=(const syntax_error_exception& other) noexcept;
    ~syntax_error_exception() override;

    void message(string& out) const override;
    array_const_ref<char> message_text() const noexcept;

private:
    hidden::exception_message_block* _message;
};

// "Out of memory"
class out_of_memory_exception : public exception {
public:
    out_of_memory_exception() noexcept = default;
    void message(string& out) const override;
};

// "Optional value is null"
class optional_is_null_exception : public exception {
public:
    optional_is_null_exception() noexcept = default;
    void message(string& out) const override;
};

// Sets the location and throws the exception as its own type.
template <class E> [[noreturn]] void raise(E exception_object, const location& where) {
    exception_object.set_location(where);
    throw exception_object;
}

// Throw functions: each builds the exception, sets the location and throws it.
[[noreturn]] void throw_general_exception(array_const_ref<char> message, const location& where);
[[noreturn]] void throw_general_exception(const char* message, const location& where);
[[noreturn]] void throw_general_exception(string&& message, const location& where);

// The library's check: callers pass the condition that must not hold and, as the message, its
// source text (KREL_THROW_IF does both).
inline void throw_general_exception_if(bool condition, array_const_ref<char> message, const location& where) {
    if (condition) [[unlikely]]
        throw_general_exception(message, where);
}

[[noreturn]] void throw_optional_is_null(const location& where);
[[noreturn]] void throw_out_of_memory(const location& where);
// "Requested capacity too large" (declared in krel_array.h as well).
[[noreturn]] void throw_capacity_too_large(const location& where);

} // namespace krel

// Raises krel::general_exception with the condition's source text when the condition holds.
#define KREL_THROW_IF(condition)                                                                             \
    ::krel::throw_general_exception_if(static_cast<bool>(condition), #condition, KREL_LOCATION)
