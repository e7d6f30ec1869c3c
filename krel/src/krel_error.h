// Failures reported as values: a signed 32-bit code with the error domain that gives it meaning,
// collected with their location and a note in an error stack.
//
// Domains are process-wide static objects that live for the whole run; error values point at them and
// are compared by that pointer. Error values are plain values; an error stack owns its notes and is
// used by one thread at a time.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_location.h"
#include "krel_string.h"

namespace krel {

class error_domain {
public:
    virtual ~error_domain() = default;

    // The short upper-case name ("GENERIC", "ERRNO", ...), a static text.
    virtual array_const_ref<char> name() const noexcept = 0;

    // Appends the text of the code to out; a code the domain does not know gives "!!!" (or a
    // formatted text, for domains that compute theirs). Throws only when out cannot grow.
    virtual void code_text(string& out, std::int32_t code) const = 0;

protected:
    error_domain() = default;
    error_domain(const error_domain&) = delete;
    error_domain& operator=(const error_domain&) = delete;
};

class error_value {
public:
    // Code 0 ("No Error") of the generic domain.
    error_value() noexcept;
    error_value(std::int32_t code, const error_domain& domain) noexcept : _code(code), _domain(&domain) {}

    std::int32_t code() const noexcept { return _code; }
    const error_domain& domain() const noexcept { return *_domain; }

    // Appends "NAME(code): text", the code as a signed decimal number.
    void append_to(string& out) const;

    friend bool operator==(const error_value& a, const error_value& b) noexcept {
        return a._code == b._code && a._domain == b._domain;
    }

private:
    std::int32_t _code;
    const error_domain* _domain;
};

// Formatting hook of an error value for "%{}": writes append_to's text; the modifier is ignored.
void format_error_value(string& out, const error_value& value, array_const_ref<char> modifier);
inline void format_value(string& out, const error_value& value, array_const_ref<char> modifier) {
    format_error_value(out, value, modifier);
}

// The library's own domain, "GENERIC".
struct generic_error {
    enum code : std::int32_t {
        no_error = 0,               // "No Error"
        out_of_memory = 1,          // "Out of Memory"
        precondition_violation = 2, // "Precondition Violation"
        subcomponent_failure = 3,   // "Subcomponent Failure": what an exception becomes as values
        syntax_error = 4,           // "Syntax Error"
        protocol_error = 5,         // "Protocol Error": a malformed peer message
    };

    class _domain final : public error_domain {
    public:
        array_const_ref<char> name() const noexcept override;
        void code_text(string& out, std::int32_t code) const override;
    };

    // The same object every time.
    static const error_domain& get_domain() noexcept;

    static error_value make(std::int32_t code) noexcept { return error_value(code, get_domain()); }
};

// An ordered list of errors with where they arose and a free-text note (often the source text of the
// call that failed, such as "_comm.write()").
class error_stack {
public:
    struct entry {
        error_value error;
        location where;
        string note; // may be empty

        // Appends the error's text, "\nIn FILE:LINE", and "\nNote: NOTE" when the note is not empty.
        void append_to(string& out) const;
    };

    error_stack() noexcept = default;

    // Appends an entry, taking over its note.
    void push(entry&& e);
    void push(const error_value& error, const location& where, array_const_ref<char> note = {});
    // Inserts before index (0 <= index <= size), moving the later entries up.
    void insert(std::int32_t index, entry&& e);
    // Appends copies of the entries (notes copied).
    void append(array_const_ref<entry> entries);

    // Every entry from the first to the last, one line feed between two entries.
    void to_string(string& out) const;
    // The same from the last entry to the first.
    void to_string_reversed(string& out) const;

    std::int32_t size() const noexcept { return _entries.size(); }
    bool empty() const noexcept { return _entries.empty(); }
    const entry& operator[](std::int32_t i) const noexcept { return _entries[i]; }
    const entry* begin() const noexcept { return _entries.begin(); }
    const entry* end() const noexcept { return _entries.end(); }
    array_const_ref<entry> entries() const noexcept { return _entries.view(); }

    // Whether some entry holds this error (code and domain).
    bool contains(const error_value& error) const noexcept;

private:
    array<entry> _entries;
};

// An error description used by the registration layers. Its text form shows every field but tag.
struct error {
    string origin;
    std::int32_t tag = 0;
    std::int32_t code = 0;
    string summary;
    string details;

    // "ORIGIN:CODE", then "\nSUMMARY" when not empty, then "\nDETAILS" when not empty.
    string to_string() const;
};

} // namespace krel
