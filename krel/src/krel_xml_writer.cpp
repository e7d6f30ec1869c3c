#include "krel_xml_writer.h"

#include <cstring>

#include "Posix/krel_atomic_replace_Posix.h"
#include "krel_number_text.h"
#include "krel_serializer.h"

namespace krel::xml {

namespace {

inline bool needs_escape(unsigned char c) noexcept {
    switch (c) {
    case '&':
    case '<':
    case '>':
    case '"':
    case '\'':
        return true;
    default:
        return c <= 0x08 || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
    }
}

void append_escaped_byte(string& out, unsigned char c) {
    switch (c) {
    case '&':
        out.append("&amp;");
        return;
    case '<':
        out.append("&lt;");
        return;
    case '>':
        out.append("&gt;");
        return;
    case '"':
        out.append("&quot;");
        return;
    case '\'':
        out.append("&apos;");
        return;
    default:
        break;
    }
    if (needs_escape(c)) {
        decimal_text digits;
        append_uint(digits, c);
        out.append("&#");
        out.append(digits.view());
        out.push_back(';');
        return;
    }
    out.push_back(static_cast<char>(c));
}

// The text itself when nothing needs escaping, else its escaped form built in `scratch` (room for the
// text plus 10 bytes reserved at once).
array_const_ref<char> escaped(array_const_ref<char> text, string& scratch) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::int32_t n = text.size();
    std::int32_t i = 0;
    while (i < n && !needs_escape(p[i]))
        ++i;
    if (i == n)
        return text;
    scratch.clear();
    scratch.reserve(n + 10);
    scratch.append(text.sub(0, i));
    for (; i < n; ++i)
        append_escaped_byte(scratch, p[i]);
    return scratch.view();
}

// Raw only when the data is one whole CDATA section: its first "]]>" is its end. Anything else that
// merely begins like one ("<![CDATA[x", "<![CDATA[a]]>b<c") would leave the output unreadable or let
// the data write markup of its own, so it is escaped like any other data.
inline bool is_raw_data(const stable_array<char>& data) noexcept {
    static constexpr char marker[] = "<![CDATA[";
    const std::int32_t n = data.size();
    if (n < 12 || std::memcmp(data.data(), marker, 9) != 0)
        return false;
    const char* p = data.data();
    for (std::int32_t i = 9; i + 2 < n; ++i)
        if (p[i] == ']' && p[i + 1] == ']' && p[i + 2] == '>')
            return i + 3 == n;
    return false;
}

void append_data(string& out, const stable_array<char>& data, string& scratch) {
    if (is_raw_data(data))
        out.append(data.view());
    else
        out.append(escaped(data.view(), scratch));
}

void append_attribute(string& out, const attribute& a, string& scratch) {
    out.append(a.name.view());
    out.append("=\"");
    out.append(escaped(a.value.view(), scratch));
    out.push_back('"');
}

// Indentation grows with depth times step, so trees built by code reach sizes past 32 bits: sizes are
// added in 64 bits and anything the string cannot hold is its capacity error, before any change.
void append_spaces(string& out, std::int64_t n) {
    if (n <= 0)
        return;
    const std::int32_t old = out.size();
    if (n > std::int64_t{hidden::array_capacity_limit(sizeof(char))} - old)
        throw_capacity_too_large(KREL_LOCATION);
    out.resize(old + static_cast<std::int32_t>(n));
    std::memset(out.data() + old, ' ', static_cast<std::size_t>(n));
}

// One open element whose children are being written.
struct frame {
    const tree* node;
    std::int32_t next_child;
    std::int64_t indentation;       // of the element's own tags
    std::int64_t child_indentation; // of its children
};

// Writes the start of `node` in the compact form; true when its children and end tag are still to come.
bool open_compact(string& out, const tree& node, bool allow_empty_element, string& scratch) {
    if (node.empty())
        return false;
    out.push_back('<');
    out.append(node.name.view());
    for (const attribute& a : node.attributes) {
        out.push_back(' ');
        append_attribute(out, a, scratch);
    }
    if (allow_empty_element && node.nodes.empty() && node.data.empty()) {
        out.append("/>");
        return false;
    }
    out.push_back('>');
    append_data(out, node.data, scratch);
    if (node.nodes.empty()) {
        out.append("</");
        out.append(node.name.view());
        out.push_back('>');
        return false;
    }
    return true;
}

void close_element(string& out, const tree& node) {
    out.append("</");
    out.append(node.name.view());
    out.push_back('>');
}

// Writes the start of `node` in the indented form; true (with the frame filled) when its children and
// end tag are still to come.
bool open_indented(string& out, const tree& node, std::int64_t step, std::int64_t indentation,
                   bool allow_empty_element, string& scratch, frame& opened) {
    if (node.empty())
        return false;
    append_spaces(out, indentation);
    out.push_back('<');
    out.append(node.name.view());
    std::int64_t width = 0;
    for (const attribute& a : node.attributes)
        width += std::int64_t{a.name.size()} + a.value.size() + 2;
    std::int64_t child_indentation;
    if (width + indentation < 61) {
        for (const attribute& a : node.attributes) {
            out.push_back(' ');
            append_attribute(out, a, scratch);
        }
        child_indentation = indentation + step;
    } else {
        for (const attribute& a : node.attributes) {
            out.push_back('\n');
            append_spaces(out, indentation + step);
            append_attribute(out, a, scratch);
        }
        child_indentation = indentation + 2 * step;
    }
    if (allow_empty_element && node.nodes.empty() && node.data.empty()) {
        out.append("/>\n");
        return false;
    }
    out.push_back('>');
    if (node.nodes.empty()) {
        append_data(out, node.data, scratch);
        close_element(out, node);
        out.push_back('\n');
        return false;
    }
    out.push_back('\n');
    if (!node.data.empty()) {
        append_spaces(out, child_indentation);
        append_data(out, node.data, scratch);
        out.push_back('\n');
    }
    opened = frame{&node, 0, indentation, child_indentation};
    return true;
}

} // namespace

string escape(array_const_ref<char> text) {
    string scratch;
    const array_const_ref<char> result = escaped(text, scratch);
    if (result.data() == text.data())
        return string(text);
    return scratch;
}

void append_compact(string& out, const tree& node, bool allow_empty_element) {
    string scratch;
    if (!open_compact(out, node, allow_empty_element, scratch))
        return;
    array<frame> open;
    open.push_back(frame{&node, 0, 0, 0});
    while (!open.empty()) {
        frame& top = open[open.size() - 1];
        if (top.next_child < top.node->nodes.size()) {
            const tree& child = top.node->nodes[top.next_child++];
            if (open_compact(out, child, allow_empty_element, scratch))
                open.push_back(frame{&child, 0, 0, 0});
        } else {
            close_element(out, *top.node);
            open.pop_back();
        }
    }
}

void append_indented(string& out, const tree& node, std::int32_t step, std::int32_t indentation,
                     bool allow_empty_element) {
    string scratch;
    frame opened{};
    if (!open_indented(out, node, step, indentation, allow_empty_element, scratch, opened))
        return;
    array<frame> open;
    open.push_back(opened);
    while (!open.empty()) {
        frame& top = open[open.size() - 1];
        if (top.next_child < top.node->nodes.size()) {
            const tree& child = top.node->nodes[top.next_child++];
            const std::int64_t child_indentation = top.child_indentation;
            if (open_indented(out, child, step, child_indentation, allow_empty_element, scratch, opened))
                open.push_back(opened);
        } else {
            append_spaces(out, top.indentation);
            close_element(out, *top.node);
            out.push_back('\n');
            open.pop_back();
        }
    }
}

string to_string(const tree& node, bool allow_empty_element) {
    string out;
    append_compact(out, node, allow_empty_element);
    return out;
}

string to_string_indented(const tree& node, std::int32_t step, std::int32_t indentation,
                          bool allow_empty_element) {
    string out;
    append_indented(out, node, step, indentation, allow_empty_element);
    return out;
}

string to_string_indented(const node_list& nodes, std::int32_t step, std::int32_t indentation,
                          bool allow_empty_element) {
    string out;
    for (const tree& node : nodes)
        append_indented(out, node, step, indentation, allow_empty_element);
    return out;
}

void to_string(string& out, const tree& node, array_const_ref<char> style) {
    if (style == array_const_ref<char>("pretty"))
        append_indented(out, node, 2, 0, true);
    else if (style == array_const_ref<char>("openxcap"))
        append_indented(out, node, 2, 0, false);
    else
        append_compact(out, node, true);
}

void format_value(string& out, const tree& value, array_const_ref<char> modifier) {
    to_string(out, value, modifier);
}

bool tree::write(serializer& sink) const {
    try {
        const string text = to_string_indented(*this, 2, 0, true);
        const array_const_ref<unsigned char> bytes(reinterpret_cast<const unsigned char*>(text.data()),
                                                   text.size());
        return sink.write(bytes) == bytes.size();
    } catch (const krel::exception&) {
        return false;
    }
}

bool tree::save(array_const_ref<char> path) const {
    try {
        const string text = to_string_indented(*this, 2, 0, true);
        return posix::replace_file_atomically(
            path,
            array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    } catch (const krel::exception&) {
        return false;
    }
}

} // namespace krel::xml
