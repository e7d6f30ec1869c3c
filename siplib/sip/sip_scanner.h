#pragma once

// The byte scanners of the SIP layer: deterministic LALR(1) shift-reduce automata over single bytes,
// generated at build time from grammar/sip.grammar (gen_scanners.py). A scanner is fed one byte at a
// time with the byte's position, then the end marker; when the text is accepted it hands back a parse
// tree whose nodes are spans of the text, one node per reduced rule, in post-order (the root last).
//
// Failure shows at the first byte that cannot extend an acceptable prefix (or at the end marker when the
// text stops too early) and is absorbing: later input changes nothing. Nothing is logged or thrown for a
// rejected text; only growth beyond what a krel::array can hold raises the core library's exception.
//
// A scanner lives on the stack of one call; it is not shared between threads.

#include <cstdint>
#include <vector>

#include "krel_array.h"
#include "sip/sip_scanner_tables.h"

namespace Sip {

enum class scan_status : std::int32_t { running = 0, accepted = 1, failed = 2 };

// One reduced rule application: the span [start, end) of the caller's text it covers (start == end for a
// rule that matched nothing), the rule, and its child nodes (the rules of the matched alternative, left
// to right). The links are set by take_result and point into the node list handed out.
struct scan_node {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    scan_rule rule = scan_rule::ows;
    std::int32_t child_count = 0;
    scan_node* first_child = nullptr;
    scan_node* next_sibling = nullptr;

    std::int32_t length() const noexcept { return static_cast<std::int32_t>(end - start); }
    // The n-th child (0-based), null past the last.
    const scan_node* child(std::int32_t n) const noexcept;
};

constexpr std::int32_t scan_end_marker = -2;

class char_scanner {
public:
    explicit char_scanner(const scanner_tables& tables);
    // The working arrays go back to a per-thread stash, so the next scanner on this thread reuses them.
    ~char_scanner();
    char_scanner(char_scanner&&) noexcept = default;
    char_scanner& operator=(char_scanner&&) = delete;

    // `code` is a byte (0 to 255) or scan_end_marker; `position` the byte's index in the caller's text
    // (the text's length for the end marker).
    void feed(std::uint32_t position, std::int32_t code);
    scan_status status() const noexcept;
    // Room for a text of `length` bytes, so that scanning it does not grow the arrays step by step.
    void reserve(std::int32_t length);
    // The calling pattern over a whole text (positions from 0): every byte until the status leaves
    // running, then the end marker when the text was fed to its end.
    void feed_text(krel::array_const_ref<char> text);

    // When accepted: links the tree and moves the node list into `out` (root last); otherwise empties
    // `out`. Either way the scanner is back at its start state, ready for another text.
    void take_result(krel::array<scan_node>& out);

private:
    struct entry {
        std::uint32_t position;
        std::int32_t symbol;
        std::int32_t state;
    };
    static constexpr std::int32_t failure_state = -1;

    std::int32_t top_state() const noexcept {
        return _stack.empty() ? _tables->start_state : _stack.back().state;
    }
    void push_failure(std::uint32_t position, std::int32_t code);

    const scanner_tables* _tables;
    // The working arrays are plain vectors: they never leave the scanner, and every byte touches them,
    // so they skip the library arrays' terminator writes. The node list is handed out as a krel::array.
    // The start state is implicit below the first entry.
    std::vector<entry> _stack;
    std::vector<scan_node> _nodes;
};

// A SIP or SIPS URI is scanned twice at once: with and without user information. Exactly one of the two
// can accept a text.
class sip_uri_scanner_pair {
public:
    sip_uri_scanner_pair();

    void feed(std::uint32_t position, std::int32_t code);
    void reserve(std::int32_t length) {
        _user.reserve(length);
        _host.reserve(length);
    }
    // running while either runs; then accepted when either accepted, else failed.
    scan_status status() const noexcept;
    // The tree of the with-user-information scanner when it accepted, else that of the other one, else
    // empty. Both scanners are reset.
    void take_result(krel::array<scan_node>& out);

private:
    char_scanner _user;
    char_scanner _host;
};

inline void scan_text(char_scanner& scanner, krel::array_const_ref<char> text, krel::array<scan_node>& out) {
    scanner.feed_text(text);
    scanner.take_result(out);
}

// Runs the whole calling pattern over `text` (stopping at the first non-running status, the end marker
// when the text was fed whole) and returns the result; empty when the text was not accepted.
template <class Scanner>
void scan_text(Scanner& scanner, krel::array_const_ref<char> text, krel::array<scan_node>& out) {
    scanner.reserve(text.size());
    std::int32_t i = 0;
    for (; i < text.size(); ++i) {
        scanner.feed(static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(text[i]));
        if (scanner.status() != scan_status::running)
            break;
    }
    if (i == text.size() && scanner.status() == scan_status::running)
        scanner.feed(static_cast<std::uint32_t>(text.size()), scan_end_marker);
    scanner.take_result(out);
}

// Named scanners (the table of each grammar's start rule).
inline char_scanner name_addr_scanner() { return char_scanner(name_addr_scanner_tables); }
inline char_scanner tel_uri_scanner() { return char_scanner(tel_uri_scanner_tables); }
inline char_scanner via_scanner() { return char_scanner(via_scanner_tables); }
inline char_scanner feature_value_scanner() { return char_scanner(feature_value_scanner_tables); }

} // namespace Sip
