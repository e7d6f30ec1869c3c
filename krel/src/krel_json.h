#pragma once

// krel::json::object: the library's first JSON value.
//
// A tagged value {kind (32-bit), payload} that holds nothing, a text, an array, a dictionary, a flag, a
// signed 64-bit integer or a double. It is a plain value type: every value owns its payload outright,
// copies are deep, nothing is shared or reference-counted. Storage a value gives up is wiped before it is
// freed (the core array and string behaviour). The text forms are in krel_json_parser.h (this model's own
// lenient reader and its writer) and in krel_json2_reader.h / krel_json2_writer.h (the shared ones).
//
// `krel::json::array` holds values in insertion order; `krel::json::dict` holds {key, value} members sorted
// by key bytes (unsigned, the shorter first on a common prefix; no case folding), each key once.
//
// Copying and destroying never recurse without bound: past a modest nesting depth they go on with an
// explicit work list, so a value nested arbitrarily deep by code cannot exhaust the stack (the readers
// refuse documents nested deeper than `krel::json2::max_nesting_depth`).
//
// Not synchronised: one thread at a time per value.

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_exception.h"
#include "krel_optional.h"
#include "krel_string.h"

#include <cstdint>
#include <cstring>

namespace krel::json {

class object;

using array = krel::array<object>;

// The kinds, in the order of the system's type names: "null", "string", "array", "dict", "bool", "int",
// "double".
enum kind : std::int32_t {
    null_kind = 0,
    string_kind = 1,
    array_kind = 2,
    dict_kind = 3,
    bool_kind = 4,
    int_kind = 5,
    double_kind = 6,
};

// The name of a kind ("null", "string", "array", "dict", "bool", "int", "double"); "object" otherwise.
krel::array_const_ref<char> kind_name(std::int32_t k) noexcept;

class dict : public krel::array_map<krel::string, object> {
public:
    // Index of the first member whose key is not less than the key (the member count when none).
    std::int32_t lower_bound_index(krel::array_const_ref<char> key) const noexcept {
        return lower_bound(key);
    }

    // An optional integer: an `int` member's value, a `double` member's value truncated toward zero (a NaN
    // gives 0, values beyond the 64-bit range the nearest bound); none when the key is missing or the member
    // has another kind.
    krel::optional<std::int64_t> get_int(krel::array_const_ref<char> key) const;

    // Find-or-insert: a missing key is inserted at its sorted place with a null value.
    using array_map::operator[];

    // Replaces the value of an existing key (the member keeps its place) or inserts a member with a copy of
    // the key at `lower_bound_index`. The value goes in by swap: after a replacement the caller's value holds
    // the old one, after an insertion it is null. Returns the member's value; reports its index when asked.
    object& insert_or_assign(krel::array_const_ref<char> key, object& value, std::int32_t* index = nullptr);
    object& insert_or_assign(krel::array_const_ref<char> key, object&& value, std::int32_t* index = nullptr);
    // The same, taking over the key's storage when a member is inserted.
    object& insert_or_assign(krel::string&& key, object& value, std::int32_t* index = nullptr);
};

class object {
public:
    object() noexcept : _kind(null_kind) { _u.integer = 0; }
    object(krel::array_const_ref<char> text);
    object(const char* text) : object(krel::array_const_ref<char>(text)) {}
    object(const krel::string& text) : object(text.view()) {}
    // Takes over the string's storage; the string is left empty.
    object(krel::string&& text) noexcept;
    object(const object& other);
    // A move is a swap with a null value: the source is left null. Trees are built and torn down by moving
    // and destroying values by the million, so the scalar cases stay inline.
    object(object&& other) noexcept : _kind(other._kind) {
        if (_kind == string_kind || _kind == array_kind || _kind == dict_kind)
            relocate(_u, other._u, _kind);
        else if (_kind != null_kind) // a flag, integer or double: its bytes are the value
            std::memcpy(static_cast<void*>(&_u), static_cast<const void*>(&other._u), sizeof(std::int64_t));
        other._kind = null_kind;
    }
    ~object() {
        if (_kind == string_kind || _kind == array_kind || _kind == dict_kind)
            reset();
    }

    // Copies the text first, so a text lying inside this value can be assigned to it.
    object& operator=(krel::array_const_ref<char> text);
    object& operator=(const char* text) { return *this = krel::array_const_ref<char>(text); }
    // Deep copy; assigning a value to itself (or one of its own descendants) is safe.
    object& operator=(const object& other);
    object& operator=(object&& other) noexcept;

    kind get_kind() const noexcept { return static_cast<kind>(_kind); }
    bool is_null() const noexcept { return _kind == null_kind; }

    // Frees a string, array or dictionary payload and makes the value null.
    void reset() noexcept;
    // Exchanges two values.
    void swap(object& other) noexcept;
    // When the kind differs: reset, then the new kind with an empty payload (empty text or container, false,
    // 0, 0.0).
    void set_kind(kind k);

    // The payload of that kind for the caller to fill; a value of another kind is first reset and made that
    // kind with an empty payload (false for as_bool).
    krel::string& as_string();
    array& as_array();
    dict& as_dict();
    bool& as_bool();
    void set_int(std::int64_t value) noexcept;
    void set_double(double value) noexcept;

    // Read access without conversion: null when the value has another kind.
    const krel::string* string_if() const noexcept { return _kind == string_kind ? &_u.text : nullptr; }
    const array* array_if() const noexcept { return _kind == array_kind ? &_u.items : nullptr; }
    const dict* dict_if() const noexcept { return _kind == dict_kind ? &_u.members : nullptr; }
    array* array_if() noexcept { return _kind == array_kind ? &_u.items : nullptr; }
    dict* dict_if() noexcept { return _kind == dict_kind ? &_u.members : nullptr; }

    // Conversions; they never fail and never change the value.
    // bool: a text that is wholly a decimal integer other than 0; an int or double above 0; the flag.
    bool to_bool() const noexcept;
    // int: the whole text as a signed 64-bit decimal integer (else 0); a double truncated toward zero (NaN
    // 0, out-of-range values the nearest bound); a flag as 0 or 1.
    std::int64_t to_int() const noexcept;
    // double: the longest prefix of the text that reads as a number in the C locale (0.0 when none).
    double to_double() const noexcept;
    // text: a copy of a text; "1" or "0"; decimal digits; a double with the shortest digits that read back
    // as the same double, in exponent form (2.5e0; "nan", "inf", "-inf" for values without JSON form);
    // empty for null, arrays and dictionaries.
    krel::string to_string() const;

    // Reads one JSON document with this model's lenient reader (krel_json_parser.h).
    [[nodiscard]] static bool parse(object& target, krel::array_const_ref<char> text, std::int32_t* consumed = nullptr);

private:
    union payload;
    void copy_from(const object& other);
    void destroy_container() noexcept;
    // Moves a payload of kind `k` into uninitialised storage and destroys the moved-from one.
    static void relocate(payload& to, payload& from, std::int32_t k) noexcept;

    std::int32_t _kind;
    union payload {
        payload() noexcept {}
        ~payload() {}
        krel::string text;
        array items;
        dict members;
        bool flag;
        std::int64_t integer;
        double number;
    } _u;
};

// The core formatter's hooks ("%{}" placeholders): the JSON text by the json2 writer, indented when the
// modifier is exactly "pretty", compact otherwise (krel_json2_writer.cpp).
void format_value(krel::string& out, const object& value, krel::array_const_ref<char> modifier);
void format_value(krel::string& out, const dict& value, krel::array_const_ref<char> modifier);

static_assert(sizeof(object) == 24, "a JSON value is a 32-bit kind and a 16-byte payload");

} // namespace krel::json
