#pragma once

// krel::xml::parser: the parse context that drives the tokenizer's state machine (krel_xml_tokenizer.h)
// over bytes and reports to a krel::xml::observer. It keeps no document of its own and can stop and
// resume at any byte, so one machine serves whole documents (krel::xml::tree::parse, read and load, which
// build a tree with a krel::xml::tree_builder) and endless byte streams fed chunk by chunk, whose users
// read state() to find where a top-level element ends.
//
// Failure is state 0; error() then gives the reason and the offset of the byte that caused it. Errors:
// white space right after "<" or "</"; anything but ">" after "/" in a start tag; anything but ">" or
// white space after an end-tag name and white space; an attribute name followed by white space and then
// anything but "="; a value that does not start with a quote; an end tag with nothing open; nesting
// deeper than max_nesting_depth; a character reference to a value outside XML's Char production; any
// refusal by the observer. Not errors: text before the first element or after the top-level element,
// unknown or unterminated references (left in the text), unknown declarations (skipped to the next ">"),
// "<" or ">" inside attribute values, bytes that are not valid UTF-8.
//
// A context belongs to one thread at a time; contexts share nothing.

#include <cstdint>

#include "krel_array.h"
#include "krel_xml_tokenizer.h"
#include "krel_xml_tree.h"

namespace krel::xml {

class parser {
public:
    // Fresh context on the observer (not owned; it must outlive the parser): state 1, returns [40].
    explicit parser(observer& sink) noexcept : _context(sink) {}
    parser(const parser&) = delete;
    parser& operator=(const parser&) = delete;

    // Runs the machine over the bytes while the state is neither 0 nor 40. `consumed`, when given,
    // receives the number of bytes taken (the byte that led to 0 or 40 included). False when the state is
    // 0 afterwards. Exceptions from the observer pass through.
    [[nodiscard]] bool feed(array_const_ref<char> bytes, std::int32_t* consumed = nullptr);

    // Back to a fresh context (state 1, returns [40], buffers and reference target emptied, offset 0)
    // for the next top-level element of a stream. The observer is not told: callers reset it themselves.
    void reset() noexcept {
        tokenizer::reset(_context);
        _offset = 0;
    }

    // Bytes taken since construction or the last reset.
    std::int64_t offset() const noexcept { return _offset; }

    // In state 0: the reason and the offset of the byte that led there (a run of text the observer
    // refused counts whole, so the offset is that run's last byte). Otherwise no reason, offset -1.
    parse_error error() const noexcept;

    // 0: an error occurred; 40: the top-level element has closed; anything else: more bytes are awaited.
    std::int32_t state() const noexcept { return _context.state; }

    // Elements open now.
    std::int32_t depth() const noexcept { return _context.depth; }

    observer& sink() const noexcept { return *_context.sink; }

private:
    tokenizer::context _context;
    std::int64_t _offset = 0;
};

// Size of the chunks tree::read takes from its source.
inline constexpr std::int32_t read_chunk_size = 4096;

} // namespace krel::xml
