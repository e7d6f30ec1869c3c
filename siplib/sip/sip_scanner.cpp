#include "sip/sip_scanner.h"

#include <utility>

namespace Sip {

const scan_node* scan_node::child(std::int32_t n) const noexcept {
    const scan_node* c = first_child;
    while (c && n-- > 0)
        c = c->next_sibling;
    return c;
}

namespace {

// Scanners live for one call and a message makes dozens of them; their arrays are recycled per thread
// instead of being allocated and freed each time. The stash is bounded so a burst cannot pin memory.
template <class T> struct vector_stash {
    std::vector<std::vector<T>> free;

    std::vector<T> take() {
        if (free.empty())
            return {};
        std::vector<T> v = std::move(free.back());
        free.pop_back();
        return v;
    }
    void give(std::vector<T>& v) {
        if (v.capacity() == 0 || v.capacity() > 64 * 1024 || free.size() >= 8)
            return;
        v.clear();
        free.push_back(std::move(v));
    }
};

} // namespace

template <class T> static vector_stash<T>& stash() {
    thread_local vector_stash<T> s;
    return s;
}

char_scanner::char_scanner(const scanner_tables& tables)
    : _tables(&tables), _stack(stash<entry>().take()), _nodes(stash<scan_node>().take()) {}

char_scanner::~char_scanner() {
    stash<entry>().give(_stack);
    stash<scan_node>().give(_nodes);
}

void char_scanner::reserve(std::int32_t length) {
    // Runs are right-recursive: the stack holds up to one symbol per byte, and each byte reduces a few
    // rules.
    _stack.reserve(static_cast<std::size_t>(length) + 8);
    _nodes.reserve(static_cast<std::size_t>(length) * 3 + 8);
}

scan_status char_scanner::status() const noexcept {
    const std::int32_t s = top_state();
    if (s == failure_state)
        return scan_status::failed;
    if (s == _tables->accept_state)
        return scan_status::accepted;
    return scan_status::running;
}

void char_scanner::push_failure(std::uint32_t position, std::int32_t code) {
    _stack.push_back(entry{position, code, failure_state});
}

void char_scanner::feed(std::uint32_t position, std::int32_t code) {
    const scanner_tables& t = *_tables;
    const std::int32_t column = t.column[code == scan_end_marker ? 256 : (code & 0xFF)];
    std::int32_t state = top_state();
    for (;;) {
        if (state == failure_state)
            return;
        if (state == t.accept_state) {
            if (code != scan_end_marker)
                push_failure(position, code);
            return;
        }
        const std::int32_t action = t.action[state * t.columns + column];
        if (action > 0) {
            _stack.push_back(entry{position, code, action - 1});
            return;
        }
        if (action == 0) {
            push_failure(position, code);
            return;
        }
        const std::int32_t production = -action - 1;
        const std::size_t n = t.production_length[production];
        std::uint32_t start = position;
        if (n > 0) {
            start = _stack[_stack.size() - n].position;
            _stack.resize(_stack.size() - n);
        }
        const std::int32_t rule = t.production_rule[production];
        _nodes.push_back(scan_node{start, position, static_cast<scan_rule>(rule),
                                   t.production_children[production], nullptr, nullptr});
        const std::int32_t below = top_state();
        const std::int32_t slot = t.rule_slot[rule];
        const std::int32_t next = slot < 0 ? -1 : t.goto_state[below * t.goto_columns + slot];
        state = next < 0 ? failure_state : next;
        _stack.push_back(entry{start, rule, state});
    }
}

void char_scanner::feed_text(krel::array_const_ref<char> text) {
    reserve(text.size());
    std::int32_t i = 0;
    for (; i < text.size(); ++i) {
        feed(static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(text[i]));
        const std::int32_t s = top_state();
        if (s == failure_state || s == _tables->accept_state)
            break;
    }
    if (i == text.size() && status() == scan_status::running)
        feed(static_cast<std::uint32_t>(text.size()), scan_end_marker);
}

void char_scanner::take_result(krel::array<scan_node>& out) {
    out.clear();
    if (status() == scan_status::accepted) {
        out.append(krel::array_const_ref<scan_node>(_nodes.data(), static_cast<std::int32_t>(_nodes.size())));
        // Post-order: a node's children are the k references most recently pushed, earliest first.
        thread_local std::vector<scan_node*> pending;
        pending.clear();
        pending.reserve(static_cast<std::size_t>(out.size()));
        for (scan_node& node : out) {
            const std::int32_t k = node.child_count;
            scan_node* previous = nullptr;
            for (std::size_t i = pending.size() - static_cast<std::size_t>(k); i < pending.size(); ++i) {
                if (previous)
                    previous->next_sibling = pending[i];
                else
                    node.first_child = pending[i];
                previous = pending[i];
            }
            if (previous)
                previous->next_sibling = nullptr;
            pending.resize(pending.size() - static_cast<std::size_t>(k));
            pending.push_back(&node);
        }
    }
    _nodes.clear();
    _stack.clear();
}

sip_uri_scanner_pair::sip_uri_scanner_pair()
    : _user(sip_uri_user_scanner_tables), _host(sip_uri_host_scanner_tables) {}

void sip_uri_scanner_pair::feed(std::uint32_t position, std::int32_t code) {
    _user.feed(position, code);
    _host.feed(position, code);
}

scan_status sip_uri_scanner_pair::status() const noexcept {
    const scan_status a = _user.status();
    const scan_status b = _host.status();
    if (a == scan_status::running || b == scan_status::running)
        return scan_status::running;
    if (a == scan_status::accepted || b == scan_status::accepted)
        return scan_status::accepted;
    return scan_status::failed;
}

void sip_uri_scanner_pair::take_result(krel::array<scan_node>& out) {
    krel::array<scan_node> other;
    _user.take_result(out);
    _host.take_result(other);
    if (out.empty())
        out = std::move(other);
}

} // namespace Sip
