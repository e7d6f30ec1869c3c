// String enums: enumerations whose values each carry a fixed text, so that a value can be written to
// and read from files, settings, JSON documents and the web-view protocol by name.
//
// Declaring one (at namespace or class scope):
//
//     KREL_STRING_ENUM(CallSource,
//                      (user, 0, "user"),
//                      (dnd, 1, "dnd"),
//                      (blocked, 2, "blocked"));
//
// makes a class CallSource with the named values CallSource::user() and so on, a scoped C++ enum
// CallSource::id for switch statements (CallSource::id::dnd, get()), construction from a raw value,
// and the look-ups of krel::string_enum::string_enum<CallSource>. Values need not be contiguous or
// start at 0; rows keep their declaration order, and the first row of a value gives its text.
//
// Names: text to value is case-insensitive unless asked otherwise (ASCII letters only, whatever the
// process locale); leading or trailing white space is never removed; an exact match wins over one
// that differs only in case, so every value's text reads back as that value.
//
// Errors: krel::string_enum::invalid_string_enum_value_exception, with the location of the enum's
// declaration, for a value that has no text ("Could not find string value for EnumName", the word
// EnumName as it stands) and from from_string_or_throw for an unknown text ("Could not create
// CallSource from string 'xyz'"). A failed operation changes nothing.
//
// Threads: any thread may use string enums. Each enum's table is built on first use under the
// thread-safe initialisation of function-local statics (concurrent first callers wait; a build that
// raises is retried by the next call) and is read-only afterwards. Enum objects are plain values.
#pragma once

#include <compare>
#include <cstdint>

#include "krel_array.h"
#include "krel_exception.h"
#include "krel_location.h"
#include "krel_optional.h"
#include "krel_string.h"

namespace krel::string_enum {

// One row of an enum's table. The text is a literal of the program and is never freed.
struct entry {
    std::int32_t value;
    array_const_ref<char> text;
};

// One row as declared (a compile-time constant); the table is built from these.
struct row {
    std::int32_t value;
    const char* text;
};

class invalid_string_enum_value_exception : public make_exception_type<general_exception> {
public:
    using make_exception_type<general_exception>::make_exception_type;
};

// The message for a value without a text; EnumName is not replaced by the enum's name.
inline constexpr char value_not_found_message[] = "Could not find string value for EnumName";

// The base of every string enum: a value word behind a virtual table.
class string_enum_common {
public:
    virtual ~string_enum_common() = default;

    // The text of the value, a view into the enum's table. Raises invalid_string_enum_value_exception
    // (value_not_found_message) when the value has no row.
    virtual array_const_ref<char> to_string() const = 0;

    virtual std::int32_t value() const noexcept { return _value; }

    // The enum's type name: the last component of its class name ("CallSource").
    virtual array_const_ref<char> enum_name() const noexcept = 0;

    // Whether the object carries a text of its own instead of its table's. False for every enum
    // declared here.
    virtual bool has_custom_string() const noexcept { return false; }

    // Negative, zero or positive: by type name first (byte-wise, the shorter first on a common
    // prefix), then by value as signed numbers, then, only when both carry texts of their own, by
    // text. Enums of different types are never equal; two types of the same short name in different
    // namespaces compare by value alone.
    static int compare(const string_enum_common& a, const string_enum_common& b);

protected:
    explicit string_enum_common(std::int32_t value) noexcept : _value(value) {}
    // Copies take the value word only; each object keeps its own type.
    string_enum_common(const string_enum_common&) noexcept = default;
    string_enum_common& operator=(const string_enum_common&) noexcept = default;

private:
    friend void assign(string_enum_common& target, const string_enum_common& source) noexcept;

    std::int32_t _value;
};

// Copies the value word of `source` into `target`, which keeps its own type (and may then hold a
// value its table lacks).
void assign(string_enum_common& target, const string_enum_common& source) noexcept;

namespace hidden {

// Appends the rows to the table in one growth.
void append_rows(array<entry>& table, const row* rows, std::int32_t count);

// The first row's text for the value, or null data when there is none.
const entry* find_entry(const array<entry>& table, std::int32_t value) noexcept;

// The value of the row whose text matches: exactly first over all rows, then (unless
// case_sensitive) by ASCII case folding. False when none matches.
bool find_value(const array<entry>& table, array_const_ref<char> text, bool case_sensitive,
                std::int32_t& value) noexcept;

[[noreturn]] void throw_value_not_found(const location& declaration);
[[noreturn]] void throw_unknown_text(array_const_ref<char> enum_name, array_const_ref<char> text,
                                     const location& declaration);

} // namespace hidden

// The typed half of a string enum. Derived provides, as static members:
//   array_const_ref<char> string_enum_name() noexcept;      the type name
//   krel::location string_enum_location() noexcept;         where the enum is declared
//   void string_enum_fill(array<entry>& table);             appends the rows, in order
// and a constructor from std::int32_t. KREL_STRING_ENUM writes all of these.
template <class Derived> class string_enum : public string_enum_common {
public:
    array_const_ref<char> to_string() const override {
        const entry* found = hidden::find_entry(table(), value());
        if (found == nullptr)
            hidden::throw_value_not_found(Derived::string_enum_location());
        return found->text;
    }

    array_const_ref<char> enum_name() const noexcept override { return Derived::string_enum_name(); }

    // The enum's table, built on first use.
    static const array<entry>& table() {
        // Never destroyed: exit-time destructors and threads still running at exit may still print
        // enums, and the table holds only values and views of literals.
        static const array<entry>* const built = new array<entry>(build());
        return *built;
    }

    // The value whose text matches, or empty.
    [[nodiscard]] static optional<Derived> from_string(array_const_ref<char> text, bool case_sensitive = false) {
        std::int32_t found;
        if (!hidden::find_value(table(), text, case_sensitive, found))
            return optional<Derived>();
        return optional<Derived>(Derived(found));
    }

    // The value whose text matches; raises invalid_string_enum_value_exception "Could not create
    // NAME from string 'TEXT'" when none does.
    static Derived from_string_or_throw(array_const_ref<char> text, bool case_sensitive = false) {
        std::int32_t found;
        if (!hidden::find_value(table(), text, case_sensitive, found))
            hidden::throw_unknown_text(Derived::string_enum_name(), text, Derived::string_enum_location());
        return Derived(found);
    }

    friend bool operator==(const Derived& a, const Derived& b) noexcept { return a.value() == b.value(); }
    friend std::strong_ordering operator<=>(const Derived& a, const Derived& b) noexcept {
        return a.value() <=> b.value();
    }

protected:
    explicit string_enum(std::int32_t value) noexcept : string_enum_common(value) {}

private:
    static array<entry> build() {
        array<entry> rows;
        Derived::string_enum_fill(rows);
        return rows;
    }
};

} // namespace krel::string_enum

// ---- declaration macro ---------------------------------------------------------------------------------

// Applies a macro to each argument (a few hundred at least; enums of 300 rows are known to work).
#define KREL_STRING_ENUM_PARENS ()
#define KREL_STRING_ENUM_EXPAND(...)                                                                         \
    KREL_STRING_ENUM_EXPAND4(                                                                                \
        KREL_STRING_ENUM_EXPAND4(KREL_STRING_ENUM_EXPAND4(KREL_STRING_ENUM_EXPAND4(__VA_ARGS__))))
#define KREL_STRING_ENUM_EXPAND4(...)                                                                        \
    KREL_STRING_ENUM_EXPAND3(                                                                                \
        KREL_STRING_ENUM_EXPAND3(KREL_STRING_ENUM_EXPAND3(KREL_STRING_ENUM_EXPAND3(__VA_ARGS__))))
#define KREL_STRING_ENUM_EXPAND3(...)                                                                        \
    KREL_STRING_ENUM_EXPAND2(                                                                                \
        KREL_STRING_ENUM_EXPAND2(KREL_STRING_ENUM_EXPAND2(KREL_STRING_ENUM_EXPAND2(__VA_ARGS__))))
#define KREL_STRING_ENUM_EXPAND2(...)                                                                        \
    KREL_STRING_ENUM_EXPAND1(                                                                                \
        KREL_STRING_ENUM_EXPAND1(KREL_STRING_ENUM_EXPAND1(KREL_STRING_ENUM_EXPAND1(__VA_ARGS__))))
#define KREL_STRING_ENUM_EXPAND1(...) __VA_ARGS__
#define KREL_STRING_ENUM_FOR_EACH(macro, ...)                                                                \
    __VA_OPT__(KREL_STRING_ENUM_EXPAND(KREL_STRING_ENUM_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define KREL_STRING_ENUM_FOR_EACH_STEP(macro, first, ...)                                                    \
    macro first __VA_OPT__(KREL_STRING_ENUM_FOR_EACH_AGAIN KREL_STRING_ENUM_PARENS(macro, __VA_ARGS__))
#define KREL_STRING_ENUM_FOR_EACH_AGAIN() KREL_STRING_ENUM_FOR_EACH_STEP

#define KREL_STRING_ENUM_ID(name, number, text) name = (number),
#define KREL_STRING_ENUM_ROW(name, number, text) ::krel::string_enum::row{(number), text},
#define KREL_STRING_ENUM_CONSTANT(name, number, text)                                                        \
    static self_type name() noexcept {                                                                       \
        return self_type(static_cast<std::int32_t>(number));                                                 \
    }

// Declares the string enum class Name with rows (identifier, value, "text"), in order.
#define KREL_STRING_ENUM(Name, ...)                                                                          \
    class Name final : public ::krel::string_enum::string_enum<Name> {                                       \
        using self_type = Name;                                                                              \
                                                                                                             \
    public:                                                                                                  \
        enum class id : std::int32_t { KREL_STRING_ENUM_FOR_EACH(KREL_STRING_ENUM_ID, __VA_ARGS__) };        \
        explicit Name(std::int32_t raw_value) noexcept : string_enum(raw_value) {}                           \
        Name(id named) noexcept : string_enum(static_cast<std::int32_t>(named)) {}                           \
        id get() const noexcept { return static_cast<id>(value()); }                                         \
        KREL_STRING_ENUM_FOR_EACH(KREL_STRING_ENUM_CONSTANT, __VA_ARGS__)                                    \
        static ::krel::array_const_ref<char> string_enum_name() noexcept { return #Name; }                   \
        static ::krel::location string_enum_location() noexcept { return KREL_LOCATION; }                    \
        static void string_enum_fill(::krel::array<::krel::string_enum::entry>& table) {                     \
            static constexpr ::krel::string_enum::row rows[] = {                                             \
                KREL_STRING_ENUM_FOR_EACH(KREL_STRING_ENUM_ROW, __VA_ARGS__)};                               \
            ::krel::string_enum::hidden::append_rows(                                                        \
                table, rows, static_cast<std::int32_t>(sizeof rows / sizeof rows[0]));                       \
        }                                                                                                    \
    }
