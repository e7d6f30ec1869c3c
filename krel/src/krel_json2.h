#pragma once

// krel::json2::object: the second JSON value of the library.
//
// A compact tagged union of 24 bytes (a 23-byte payload buffer and a one-byte tag, alignment 1) holding one
// JSON value. The tags, in order, are dictionary, array, string, integer, double and boolean; the valueless
// state of the union is null. Strings and dictionary keys are shared, immutable, reference-counted texts
// (`krel::stable_array<char>`); dictionaries are sorted arrays of {key, value} entries, keys unique, ordered
// by unsigned bytes with the shorter key first on a common prefix. Every walk over a dictionary (writer, path
// queries, equality, ordering) visits entries in that key order; insertion order is not kept.
//
// An object owns its array or dictionary by value: copies are deep (keys and strings are shared by
// reference). Copying, destroying, comparing and writing never recurse without bound: past a modest nesting
// depth they continue with an explicit work list, so a value nested arbitrarily deep (built by code, not
// read: the reader refuses documents nested deeper than `max_nesting_depth`) cannot exhaust the stack.
//
// Not synchronised: one thread at a time may change an object. Objects sharing a string may live on
// different threads (the shared text's count is atomic).

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_stable_array.h"
#include "krel_variant.h"

#include <compare>
#include <concepts>
#include <cstdint>

namespace krel::json2 {

class object;

// The dictionary of the second model: {shared key, value} entries sorted by key bytes. Its operations are
// those of a sorted-array map: lower_bound, find (null when absent), set (insert-or-assign), operator[]
// (find-or-insert), erase, and iteration over `first`/`second` entries in key order.
using dictionary = krel::array_map<krel::stable_array<char>, object>;

using object_variant =
    krel::variant<dictionary, krel::array<object>, krel::stable_array<char>, std::int64_t, double, bool>;

// Documents nested deeper than this (arrays and dictionaries counted together) are refused by the readers.
inline constexpr std::int32_t max_nesting_depth = 512;

class object : public object_variant {
public:
    // Tag values; `null_tag` is the valueless state.
    enum tag : std::uint8_t {
        dict_tag = 0,
        array_tag = 1,
        string_tag = 2,
        int_tag = 3,
        double_tag = 4,
        bool_tag = 5,
        null_tag = 6,
    };

    object() noexcept = default;
    object(const object& other);
    object(object&& other) noexcept : object_variant(static_cast<object_variant&&>(other)) {}
    ~object();

    // Scalars and containers. Integers of any width become the integer kind, floating-point values the double
    // kind; only a real `bool` makes a boolean (a pointer never converts to one).
    object(dictionary value) : object_variant(std::move(value)) {}
    object(krel::array<object> value) : object_variant(std::move(value)) {}
    object(krel::stable_array<char> value) : object_variant(std::move(value)) {}
    object(krel::array_const_ref<char> text) : object_variant(krel::stable_array<char>(text)) {}
    object(const char* text) : object_variant(krel::stable_array<char>(krel::array_const_ref<char>(text))) {}
    template <std::integral I>
    requires(!std::same_as<I, bool>) object(I value) : object_variant(static_cast<std::int64_t>(value)) {}
    template <std::floating_point F> object(F value) : object_variant(static_cast<double>(value)) {}
    template <std::same_as<bool> B> object(B value) : object_variant(static_cast<bool>(value)) {}

    // Copy assignment copies first and then replaces, so a value may be assigned one of its own descendants.
    object& operator=(const object& other);
    // Takes over the source's container or string (the source keeps an empty one) or copies its scalar; a
    // null source leaves the target null. The source may be a descendant of the target.
    object& operator=(object&& other) noexcept;

    // Destroys the payload; the object is null afterwards.
    void reset() noexcept;

    tag kind() const noexcept { return static_cast<tag>(index()); }
    bool is_null() const noexcept { return index() == null_tag; }
    bool is_dict() const noexcept { return index() == dict_tag; }
    bool is_array() const noexcept { return index() == array_tag; }
    bool is_string() const noexcept { return index() == string_tag; }
    bool is_int() const noexcept { return index() == int_tag; }
    bool is_double() const noexcept { return index() == double_tag; }
    bool is_bool() const noexcept { return index() == bool_tag; }

    // Find-or-insert on a dictionary: the value under the key, a null value inserted at its sorted place when
    // the key is absent. A null object first becomes an empty dictionary. Any other kind raises
    // `krel::general_exception` "String indexing used on non-dictionary and non-null json object." and is
    // left unchanged.
    object& operator[](krel::array_const_ref<char> key);

    // The boolean payload for modification; an object of another kind is first reset and made false.
    bool& as_bool();

    // Appends the kind's name ("dict", "array", "string", "int", "double", "bool", "null") to the text.
    void type_name(krel::string& out) const;
    // The name of a tag value; "object" for a value outside the tags.
    static krel::array_const_ref<char> type_name(std::size_t tag_value) noexcept;

    // Reads one JSON value (krel_json2_reader.h). Skips leading white space (advancing `text` past it), reads
    // one value into the target and, on success, stores the text after the value in `rest` when given.
    // Nothing after the value is examined. Returns false for bad input (never throws for it); the target then
    // keeps what was stored before the failing point.
    [[nodiscard]] static bool parse(object& target, krel::array_const_ref<char>& text,
                      krel::array_const_ref<char>* rest = nullptr);
    [[nodiscard]] static bool parse(object& target, const krel::array_const_ref<char>& text,
                      krel::array_const_ref<char>* rest = nullptr);

    // Equal tags and equal payloads; doubles compare numerically (a NaN equals nothing, itself included); an
    // integer never equals a double.
    friend bool operator==(const object& a, const object& b);

    // Tag order first (dictionary < array < string < integer < double < boolean < null), then the payload:
    // texts by key order, numbers numerically (a NaN makes the result unordered), false before true, arrays
    // element by element, dictionaries entry by entry (key, then value), the shorter first on a common
    // prefix.
    friend std::partial_ordering operator<=>(const object& a, const object& b);

private:
    void copy_from(const object& other);
    void destroy_container() noexcept;
};

// The core formatter's hook ("%{}" placeholders): the JSON text of the value by the json2 writer, indented
// when the modifier is exactly "pretty", compact otherwise (krel_json2_writer.cpp).
void format_value(krel::string& out, const object& value, krel::array_const_ref<char> modifier);

static_assert(sizeof(object) == 24, "a json2 value is a 23-byte payload and a one-byte tag");
static_assert(alignof(object) == 1, "a json2 value packs without padding");

} // namespace krel::json2
