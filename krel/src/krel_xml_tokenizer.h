#pragma once

// The byte-driven state machine of the XML reader: the grammar every XML document of the program
// (provisioning, settings, presence, SIP bodies, the XML stream) passes through. Bytes are handled in the
// handler of the current state, which reports what it recognises to a krel::xml::observer; text, tags,
// plain attributes and references lying whole in the input are read in one run, with the events, errors
// and offsets byte-by-byte reading gives. The machine keeps no document of its own and can stop and
// resume at any byte. UTF-8 passes through unchanged; numeric references are written as UTF-8, and one
// to a value outside XML's Char production (NUL and the other C0 controls but tab, line feed and carriage
// return; surrogates; U+FFFE, U+FFFF; anything past U+10FFFF) fails the document.
//
// The machine is lenient: it checks the nesting of elements and the form of tags and attributes, skips
// what it does not model (the XML declaration, processing instructions, comments, document type
// declarations, marked sections other than CDATA), decodes references, and ignores everything before the
// first element and after the top-level element has closed. Entities declared in a document type are
// never expanded: the only expansions are a fixed table of seven names (at most three bytes each) and
// what the observer itself resolves, so no document can make the reader produce more than a few bytes per
// input byte.
//
// State 0 is the only failure: the machine stays there and ignores all input, and the context's reason
// says why. State 40 means the top-level element has closed; the machine stays there too. Documents
// nested deeper than max_nesting_depth elements are refused (state 0), so a document from the network
// cannot make the reader, or the code that walks what it built, exhaust memory or the stack through its
// depth.
//
// Not synchronised: a context belongs to one thread at a time.

#include <cstdint>

#include "krel_array.h"
#include "krel_string.h"

namespace krel::xml {

class observer;

// The deepest nesting of elements the reader accepts (the top-level element counts as 1).
inline constexpr std::int32_t max_nesting_depth = 256;

namespace tokenizer {

enum state : std::int32_t {
    error = 0,
    // The prolog, before the top-level element.
    before_root = 1,
    prolog_open = 2,              // after "<"
    prolog_bang = 3,              // after "<!"
    prolog_bang_dash = 4,         // after "<!-"
    prolog_instruction = 5,       // inside "<?" ... "?>"
    prolog_declaration = 6,       // "<!DOCTYPE" and the like, up to the next ">"
    prolog_closing = 7,           // after "?" or "--": ">" ends, anything else returns
    prolog_comment = 8,           // inside "<!--"
    prolog_comment_dash = 9,      // after "-" in a comment
    element_name = 10,            // a start tag's name
    empty_element_slash = 11,     // after "/" in a start tag
    end_tag_open = 12,            // after "</"
    end_tag_name = 13,            // an end tag's name
    end_tag_after_name = 14,      // white space after an end tag's name
    start_tag = 15,               // inside a start tag, between attributes
    attribute_name = 16,          //
    after_attribute_name = 17,    // white space after an attribute name
    after_equals = 18,            // after "="
    value_single_quoted = 19,     //
    value_double_quoted = 20,     //
    content = 21,                 // character data
    after_content_reference = 22, // a decoded reference waits to be delivered as text
    content_open = 23,            // after "<" in content
    content_bang = 24,            // after "<!" in content
    content_instruction = 25,     // a processing instruction in content
    content_declaration = 26,     // another "<!" declaration in content, up to the next ">"
    content_closing = 27,         // after "?" or "--" in content
    content_bang_dash = 28,       // after "<!-" in content
    content_comment = 29,         //
    content_comment_dash = 30,    // after "-" in a comment
    cdata_open_c = 31,            // after "<![", expecting "C"
    cdata_open_d = 32,            //
    cdata_open_a = 33,            //
    cdata_open_t = 34,            //
    cdata_open_a2 = 35,           //
    cdata_open_bracket = 36,      // expecting the second "["
    cdata = 37,                   // inside a CDATA section
    cdata_bracket = 38,           // after "]"
    cdata_brackets = 39,          // after "]]"
    after_root = 40,              // the top-level element has closed
    reference_start = 41,         // after "&"
    named_reference = 42,         //
    numeric_reference = 43,       // after "&#"
    decimal_reference = 44,       //
    hexadecimal_reference = 45,   // after "&#x"
};

// Which buffer receives the decoded text of the reference being read.
enum class reference_target : std::uint8_t { none, name, value };

// The machine's state between two bytes.
struct context {
    explicit context(observer& sink) noexcept : sink(&sink) {}

    observer* sink;
    std::int32_t state = before_root;
    // States to return to; holds the single entry after_root when fresh.
    array<std::int32_t> returns{after_root};
    // An element or attribute name, or the decoded text of a reference met in character data.
    string name;
    // An attribute value.
    string value;
    // A reference from its "&" up to its ";".
    string reference;
    reference_target target = reference_target::none;
    // Elements open now.
    std::int32_t depth = 0;
    // Why the state became error: static text in English, null while there is no error.
    const char* reason = nullptr;
};

// Runs the handlers over the bytes while the state is neither error nor after_root. Returns the number
// of bytes taken (the byte that led to error or after_root counts as taken). An exception from the
// observer passes through; the context then stays at the state reached before the failing byte.
std::int32_t run(context& c, array_const_ref<char> bytes);

// Back to the fresh state: before_root, returns [after_root], buffers and target emptied, depth 0, no
// reason. The observer is not told.
void reset(context& c) noexcept;

// The text a named reference ("&amp;") stands for in the built-in table: "&amp;", "&apos;", "&quot;",
// "&lt;", "&gt;", "&euro;" (E2 82 AC) and "&nbsp;" (an ordinary space). False for any other name.
bool builtin_entity(array_const_ref<char> reference, string& out);

} // namespace tokenizer

} // namespace krel::xml
