#include "krel_net_http_headers.h"

#include <utility>

namespace krel::network::http {

bool is_c_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

array_const_ref<char> trimmed(array_const_ref<char> text) noexcept {
    std::int32_t begin = 0;
    std::int32_t end = text.size();
    while (begin < end && is_c_space(text[begin]))
        ++begin;
    while (end > begin && is_c_space(text[end - 1]))
        --end;
    return text.sub(begin, end - begin);
}

std::int32_t find_key_nocase(const header_list& list, array_const_ref<char> name, std::int32_t start) noexcept {
    for (std::int32_t i = start < 0 ? 0 : start; i < list.size(); ++i)
        if (equals_nocase(list[i].first, name))
            return i;
    return list.size();
}

const string* find_value_nocase(const header_list& list, array_const_ref<char> name) noexcept {
    const std::int32_t i = find_key_nocase(list, name);
    return i < list.size() ? &list[i].second : nullptr;
}

void set_nocase(header_list& list, array_const_ref<char> name, array_const_ref<char> value) {
    const std::int32_t i = find_key_nocase(list, name);
    if (i < list.size())
        list[i].second = value;
    else
        list.emplace_back(header{string(name), string(value)});
}

void remove_all_nocase(header_list& list, array_const_ref<char> name) noexcept {
    std::int32_t i = 0;
    while ((i = find_key_nocase(list, name, i)) < list.size())
        list.erase(i, 1);
}

void merge_nocase(header_list& list, const header_list& other) {
    for (const header& h : other)
        set_nocase(list, h.first, h.second);
}

void write_text(string& out, const header_list& list, array_const_ref<char> separator) {
    for (const header& h : list) {
        out.append(h.first.view());
        out.append(array_const_ref<char>(": "));
        out.append(h.second.view());
        out.append(separator);
    }
}

void write_masked(string& out, const header_list& list, array_const_ref<char> separator) {
    for (const header& h : list) {
        out.append(h.first.view());
        out.append(array_const_ref<char>(": "));
        mask_header_value(out, h.first, h.second);
        out.append(separator);
    }
}

void mask_header_value(string& out, array_const_ref<char> name, array_const_ref<char> value) {
    std::int32_t n = name.size();
    while (n > 0 && is_c_space(name[n - 1]))
        --n;
    name = name.sub(0, n);
    const array_const_ref<char> authorization("Authorization", 13);
    if (n >= authorization.size() && equals_nocase(name.sub(n - authorization.size()), authorization)) {
        std::int32_t i = 0;
        while (i < value.size() && is_c_space(value[i]))
            ++i;
        std::int32_t j = i;
        while (j < value.size() && value[j] != ' ' && value[j] != '\t')
            ++j;
        // A lone word is the credential itself, so not even its start is shown.
        if (j < value.size())
            out.append(value.sub(i, j - i));
        out.append(array_const_ref<char>(" ********"));
        return;
    }
    if (equals_nocase(name, "Cookie") || equals_nocase(name, "Set-Cookie")) {
        out.append(array_const_ref<char>("********"));
        return;
    }
    out.append(value);
}

void swap(response& a, response& b) noexcept {
    std::swap(a.version, b.version);
    std::swap(a.status_code, b.status_code);
    std::swap(a.reason, b.reason);
    std::swap(a.headers, b.headers);
    std::swap(a.body, b.body);
}

void to_text(const response& r, array_const_ref<char> separator, string& out) {
    out.append(r.version.view());
    out.append(array_const_ref<char>(" "));
    out.append(r.status_code.view());
    out.append(array_const_ref<char>(" "));
    out.append(r.reason.view());
    out.append(separator);
    write_text(out, r.headers, "\r\n");
    out.append(separator);
    out.append(r.body.view());
}

} // namespace krel::network::http
