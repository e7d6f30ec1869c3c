#pragma once

// The XML writers: a krel::xml::tree as text. The compact form adds no white space of its own (the wire:
// SIP bodies, XML stream messages, uploads); the indented form puts every element on a line of its own
// (files and logs). No XML declaration is ever written; names are written as they are (never escaped or
// checked), data and attribute values escaped:
//   "&" "<" ">" the double quote and "'" as "&amp;" "&lt;" "&gt;" "&quot;" "&apos;";
//   bytes 0x00-0x08, 0x0E-0x1F and 0x7F as a decimal character reference ("&#1;");
//   tab, line feed, vertical tab, form feed, carriage return and every byte from 0x80 unchanged.
// Data that is one whole CDATA section (begins with "<![CDATA[" and whose first "]]>" ends it) is written
// unchanged; data that only begins like one is escaped as any other. A node's data is written before its children, wherever it stood in the source. An empty
// node writes nothing. With the empty-element form allowed, a node without children and data is written
// as "<name/>".
//
// Indented form, step s and indentation i: i spaces, "<", the name; the attributes on the same line when
// the sum over them of name length + value length + 2, plus i, is below 61 (children then indented by
// i + s), else each on a line of its own indented by i + s (children then indented by i + 2s); a node
// without children on one line; a node with children has its data (if any) and each child on lines of
// their own, then i spaces and its end tag. Every line ends with a line feed.
//
// The writers keep no state, only read the tree, and walk it without recursion, so trees of any depth are
// written; several threads may write one tree that nobody changes. Only growth of the output can fail
// (krel::general_exception "Requested capacity too large").

#include <cstdint>

#include "krel_array.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

namespace krel::xml {

// The escaped text (a copy even when nothing needed escaping).
string escape(array_const_ref<char> text);

// The compact form.
string to_string(const tree& node, bool allow_empty_element = true);
// The indented form with `step` spaces per level, starting at `indentation` spaces.
string to_string_indented(const tree& node, std::int32_t step, std::int32_t indentation,
                          bool allow_empty_element = true);
// Each tree of the list in turn, in the indented form.
string to_string_indented(const node_list& nodes, std::int32_t step, std::int32_t indentation,
                          bool allow_empty_element = true);

// Appends the tree in the style named: "pretty" the indented form (step 2, indentation 0, empty-element
// form allowed), "openxcap" the same without the empty-element form (for servers that refuse it), any
// other name (the empty one included) the compact form with the empty-element form allowed.
void to_string(string& out, const tree& node, array_const_ref<char> style);

// The appending forms behind the functions above.
void append_compact(string& out, const tree& node, bool allow_empty_element = true);
void append_indented(string& out, const tree& node, std::int32_t step, std::int32_t indentation,
                     bool allow_empty_element = true);

} // namespace krel::xml
