#pragma once

// BSON documents (little-endian throughout) read into and written from the first JSON model
// (krel::json::object), in memory or as files. Used for the badge store and the contact caches.
//
// Element types handled:
//   1 double <-> double; 2 string <-> string; 3 embedded document <-> dictionary; 4 array document (names
//   ignored on reading, "0", "1", ... written) <-> array; 7 object id -> string of 24 upper-case hex
//   digits; 8 boolean <-> bool; 9 UTC datetime (milliseconds) -> int of whole seconds, truncated;
//   10 null <-> null; 16 int32 <-> int within 32 bits; 18 int64 <-> int outside 32 bits.
// An element of any other type ends its document: it is stored as null and the rest of that document is
// skipped.
//
// Hostile documents are bounded: every length is checked against the bytes of its enclosing document,
// an embedded document must lie inside its parent, nesting stops at max_nesting_depth, nothing is
// allocated beyond what the input holds, and members arriving in any order cost O(n log n) to sort.
//
// Stateless; the caller serialises access to a value and to a file.

#include "krel_array.h"
#include "krel_json.h"
#include "krel_string.h"

#include <cstdint>

namespace krel::bson {

using cursor = array_const_ref<unsigned char>;

// Documents nested deeper than this are refused on reading and on writing.
inline constexpr std::int32_t max_nesting_depth = 512;

// Makes the value an empty dictionary (its previous content released), then reads one document from the
// start of the bytes; bytes after the document are ignored. Returns whether the document was well
// formed; on failure the members read before the fault stay in the value. Raises only the capacity error
// of a string longer than an array can hold.
[[nodiscard]] bool parse(cursor bytes, json::object& value);

// Reads the whole file and parses it. When the file cannot be read, returns false and leaves the value
// unchanged.
[[nodiscard]] bool load(array_const_ref<char> path, json::object& value);

// Appends the document of a dictionary value and returns true. Any other value, or one nested deeper than
// max_nesting_depth, appends nothing and returns false.
[[nodiscard]] bool serialize(array<unsigned char>& out, const json::object& value);

// Writes the document of a dictionary value to the file, replacing it atomically (a temporary file beside
// it, then a rename). A value that cannot be serialised writes nothing and returns false, leaving the file
// as it was; so does a failed write.
[[nodiscard]] bool save(array_const_ref<char> path, const json::object& value);

// The reader: one document at the cursor into the target, the cursor then past the whole document
// (unchanged on failure). An array target appends each value; a dictionary target sets each by name (a
// repeated name replaces the earlier value); a target of another kind becomes a dictionary at the first
// element. An empty document leaves the target as it is.
[[nodiscard]] bool read(cursor& in, json::object& target);

// The writer: a document of the value's members (dictionary, in key order) or elements (array, named by
// index); any other value gives an empty document. Returns false, the output as it was, for a value nested
// deeper than max_nesting_depth.
[[nodiscard]] bool write_document(array<unsigned char>& out, const json::object& value);
// One element: type byte, the name up to its first zero byte, a zero byte, the value.
[[nodiscard]] bool write_element(array<unsigned char>& out, array_const_ref<char> name,
                                 const json::object& value);

} // namespace krel::bson
