#include "Sip_NonStandardHeaders.h"

namespace Sip {

namespace {

std::string key(text_ref text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

char lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A selector with its "X" lower-cased, or "" when the text is none.
std::string selectorKey(text_ref text) {
    if (text.size() != 3)
        return {};
    std::string out = key(text);
    bool wild = false;
    for (char& c : out) {
        c = lower(c);
        if (c == 'x')
            wild = true;
        else if (c < '0' || c > '9' || wild)
            return {};
    }
    return out;
}

} // namespace

bool NonStandardHeaders::NocaseLess::operator()(const std::string& a, const std::string& b) const noexcept {
    return compare_nocase(text_ref(a.data(), static_cast<std::int32_t>(a.size())),
                          text_ref(b.data(), static_cast<std::int32_t>(b.size()))) < 0;
}

bool NonStandardHeaders::isValidValue(text_ref text) noexcept {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    return true;
}

bool NonStandardHeaders::isValidRule(text_ref method, text_ref name, text_ref value) const noexcept {
    return is_token(method) && is_token(name) && isValidValue(value);
}

bool NonStandardHeaders::setHeaderRule(text_ref method, text_ref name, text_ref value) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!isValidRule(method, name, value))
        return false;
    _requests[key(method)][key(name)] = key(value);
    return true;
}

bool NonStandardHeaders::setHeaderRule(text_ref method, text_ref selector, text_ref name, text_ref value) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const std::string s = selectorKey(selector);
    if (s.empty() || !isValidRule(method, name, value))
        return false;
    _responses[{key(method), s}][key(name)] = key(value);
    return true;
}

void NonStandardHeaders::removeHeaderRule(text_ref method, text_ref name) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto at = _requests.find(key(method));
    if (at == _requests.end())
        return;
    at->second.erase(key(name));
    if (at->second.empty())
        _requests.erase(at);
}

void NonStandardHeaders::removeHeaderRule(text_ref method, text_ref selector, text_ref name) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto at = _responses.find({key(method), selectorKey(selector)});
    if (at == _responses.end())
        return;
    at->second.erase(key(name));
    if (at->second.empty())
        _responses.erase(at);
}

void NonStandardHeaders::merge(Values& into, const Values& from) {
    for (const auto& [name, value] : from)
        into[name] = value;
}

void NonStandardHeaders::apply(tree& headers, text_ref method, text_ref code) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (empty())
        return;
    Values merged;
    for (const std::string& m : {std::string("*"), key(method)}) {
        if (code.empty()) {
            if (const auto at = _requests.find(m); at != _requests.end())
                merge(merged, at->second);
            continue;
        }
        if (code.size() != 3)
            continue;
        // "xxx", then one more leading digit of the code at each step, the exact code last.
        for (std::int32_t digits = 0; digits <= 3; ++digits) {
            std::string selector = key(code).substr(0, static_cast<std::size_t>(digits));
            selector.append(static_cast<std::size_t>(3 - digits), 'x');
            if (const auto at = _responses.find({m, selector}); at != _responses.end())
                merge(merged, at->second);
        }
    }
    for (const auto& [name, value] : merged) {
        const text_ref n(name.data(), static_cast<std::int32_t>(name.size()));
        tree* target = nullptr;
        for (tree& header : headers.nodes)
            if (same_nocase(header.name.view(), n)) {
                target = &header;
                break;
            }
        if (!target)
            target = &headers.add_node(shared_name(n));
        target->data = krel::stable_array<char>(text_ref(value.data(), static_cast<std::int32_t>(value.size())));
    }
}

} // namespace Sip
