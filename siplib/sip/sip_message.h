#pragma once

// The SIP message as a krel::xml::tree: fixed, case-sensitive node and attribute names ("Request" or
// "Response" root, "Headers", "Body", one node per header, "-List" nodes for headers that carry several
// values, "Params" children for parameters), the header table that ties wire header names to nodes and
// to their value parsers, and the small lookups every part of the layer reads messages with.
//
// Lookups never fail: an absent child reads as the shared empty node, an absent attribute as empty
// text, so readers chain them without testing presence. Writers get-or-add.
//
// Not synchronised: one thread changes a message at a time.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "krel_array.h"
#include "krel_stable_array.h"
#include "krel_xml_tree.h"

namespace Sip {

using krel::xml::tree;
using text_ref = krel::array_const_ref<char>;

// The shared text of a node or attribute name. Names come from a small vocabulary (the header table,
// parameter names) that every message repeats: its common words are made once and never counted, so
// copying and dropping them costs no atomic operation, and a per-thread memo in front of the
// process-wide pool spares the other names the pool's lock and hash. Values a peer sent never go through it (the memo would
// keep them alive).
krel::stable_array<char> shared_name(text_ref name);

// A name spelled in the code, made once per spelling: known<"Params">() costs shared_name's lookup on its
// first call only, which spares the names a parser sets on every message their hash and comparison.
template <std::size_t N> struct name_literal {
    char text[N];
    constexpr name_literal(const char (&spelling)[N]) noexcept {
        for (std::size_t i = 0; i < N; ++i)
            text[i] = spelling[i];
    }
};

class known_name {
public:
    explicit known_name(const krel::stable_array<char>& text) noexcept : _text(&text) {}
    const krel::stable_array<char>& shared() const noexcept { return *_text; }
    text_ref view() const noexcept { return _text->view(); }

private:
    const krel::stable_array<char>* _text;
};

template <name_literal L> known_name known() {
    static const krel::stable_array<char> made = shared_name(text_ref(L.text, static_cast<std::int32_t>(sizeof L.text - 1)));
    return known_name(made);
}

// The first child named exactly `name`, or the shared empty node.
const tree& child(const tree& parent, text_ref name) noexcept;
// Get-or-add: the first child of that name, else a new empty child appended last.
tree& child_add(tree& parent, text_ref name);
tree& child_add(tree& parent, known_name name);
// The value of the first attribute of that name; empty text when there is none.
text_ref attribute(const tree& node, text_ref name) noexcept;
bool has_attribute(const tree& node, text_ref name) noexcept;
// Get-or-add of the attribute, then its value replaced.
void set_attribute(tree& node, text_ref name, text_ref value);
void set_attribute(tree& node, known_name name, text_ref value);
// The value of the attribute at `index` (a position found earlier, -1 when the lookup found none), or
// `fallback` when that position does not exist.
krel::stable_array<char> attribute_value_or_default(const tree& node, std::int32_t index,
                                                    krel::stable_array<char> fallback);

// A header value parser: stores `value` (trimmed) under `headers`; false when the value could not be
// parsed (what was stored before the failure stays, as each parser documents).
using header_parser = bool (*)(tree& headers, text_ref name, text_ref value);

struct header_row {
    std::string_view name; // empty for the default row
    std::string_view node; // the long form's spelling (a compact row names its long form)
    header_parser parser;
};

// An open-addressed index over a fixed table of names, for the lookups every header line makes: a hash
// of the length and three letters, then a comparison only where the whole hash matches. Names go in in
// table order, so the first equal row is the one found. At most 255 names.
class name_index {
public:
    // `name_at(i)` is the name of row i.
    name_index(std::size_t rows, std::string_view (*name_at)(std::size_t), bool ignore_case) noexcept;
    // The first row whose name equals `name` (exactly, or without regard to ASCII case), else -1.
    std::int32_t find(text_ref name) const noexcept;

private:
    static constexpr std::uint32_t slots = 512;
    static constexpr std::size_t most_rows = 255;

    // A probe reads one slot, hash and row side by side; the name only on a whole-hash match.
    struct slot {
        std::uint32_t hash;
        std::int16_t row;
    };

    bool _ignore_case;
    slot _slot[slots];
    std::string_view _name[most_rows];
};

// The first table row whose name equals `name` without regard to ASCII case, else the default row
// (a text header under the received name).
const header_row& find_header(text_ref name) noexcept;
// The table's spelling of `name` when a row matches, else `name` itself.
text_ref canonical_header_name(text_ref name) noexcept;

// Text helpers shared by the parsers and writers.
bool is_space(char c) noexcept; // the C library's isspace in the C locale
text_ref trim(text_ref t) noexcept;
text_ref trim_right(text_ref t) noexcept;
bool same_nocase(text_ref a, text_ref b) noexcept;
// Three-way order of the ASCII-lower-cased bytes, the shorter first on a common prefix.
int compare_nocase(text_ref a, text_ref b) noexcept;
// Whether the text is longer than one character and starts and ends with the same quote character
// (double quote or apostrophe); and the text without that pair.
bool has_matching_quotes(text_ref t) noexcept;
text_ref without_matching_quotes(text_ref t) noexcept;
// The RFC 3261 token characters.
bool is_token_char(char c) noexcept;
bool is_token(text_ref t) noexcept;

} // namespace Sip
