#include "krel_json2_writer.h"

#include "detail/krel_json_number.h"
#include "detail/krel_json_work_stack.h"

#include <charconv>
#include <cstring>

namespace krel::json2 {

namespace {

void append_text(krel::string& out, krel::array_const_ref<char> text) {
    out.append(text);
}

void append_char(krel::string& out, char c) {
    out.append(krel::array_const_ref<char>(&c, 1));
}

void append_spaces(krel::string& out, std::int64_t count) {
    static const char spaces[] = "                                                                ";
    constexpr std::int64_t chunk = sizeof spaces - 1;
    while (count > 0) {
        const std::int64_t n = count < chunk ? count : chunk;
        out.append(krel::array_const_ref<char>(spaces, static_cast<std::int32_t>(n)));
        count -= n;
    }
}

krel::string& default_null(krel::string& out, std::nullptr_t) {
    append_text(out, "null");
    return out;
}

krel::string& default_bool(krel::string& out, bool value) {
    append_text(out, value ? krel::array_const_ref<char>("true") : krel::array_const_ref<char>("false"));
    return out;
}

krel::string& default_double(krel::string& out, double value) {
    krel::hidden::append_json_double(out, value);
    return out;
}

krel::string& default_int(krel::string& out, std::int64_t value) {
    char digits[21];
    const auto r = std::to_chars(digits, digits + sizeof digits, value);
    out.append(krel::array_const_ref<char>(digits, static_cast<std::int32_t>(r.ptr - digits)));
    return out;
}

krel::string& default_string(krel::string& out, krel::array_const_ref<char> text) {
    append_char(out, '"');
    append_escaped(out, text);
    append_char(out, '"');
    return out;
}

// How the writer reads the second model.
struct json2_view {
    using value_type = object;
    using array_type = krel::array<object>;
    using dict_type = dictionary;

    static const array_type* as_array(const value_type& v) noexcept {
        return v.index() == object::array_tag ? &v.get<object::array_tag>() : nullptr;
    }
    static const dict_type* as_dict(const value_type& v) noexcept {
        return v.index() == object::dict_tag ? &v.get<object::dict_tag>() : nullptr;
    }
    static std::int32_t size(const array_type& a) noexcept { return a.size(); }
    static std::int32_t size(const dict_type& d) noexcept { return d.size(); }
    static const value_type& element(const array_type& a, std::int32_t i) noexcept { return a[i]; }
    static const value_type& member(const dict_type& d, std::int32_t i) noexcept {
        return (d.begin() + i)->second;
    }
    static krel::array_const_ref<char> key(const dict_type& d, std::int32_t i) noexcept {
        const auto& k = (d.begin() + i)->first;
        return krel::array_const_ref<char>(k.data(), k.size());
    }

    static void scalar(krel::string& out, const value_type& v, const concrete_type_formatters& f) {
        switch (v.index()) {
        case object::string_tag: {
            const auto& s = v.get<object::string_tag>();
            f.string_formatter(out, krel::array_const_ref<char>(s.data(), s.size()));
            break;
        }
        case object::int_tag:
            f.int_formatter(out, v.get<object::int_tag>());
            break;
        case object::double_tag:
            f.double_formatter(out, v.get<object::double_tag>());
            break;
        case object::bool_tag:
            f.bool_formatter(out, v.get<object::bool_tag>());
            break;
        case object::null_tag:
            f.null_formatter(out, nullptr);
            break;
        default:
            break;
        }
    }
};

// How the writer reads the first model.
struct json_view {
    using value_type = krel::json::object;
    using array_type = krel::json::array;
    using dict_type = krel::json::dict;

    static const array_type* as_array(const value_type& v) noexcept { return v.array_if(); }
    static const dict_type* as_dict(const value_type& v) noexcept { return v.dict_if(); }
    static std::int32_t size(const array_type& a) noexcept { return a.size(); }
    static std::int32_t size(const dict_type& d) noexcept { return d.size(); }
    static const value_type& element(const array_type& a, std::int32_t i) noexcept { return a[i]; }
    static const value_type& member(const dict_type& d, std::int32_t i) noexcept {
        return d.entry_at(i).second;
    }
    static krel::array_const_ref<char> key(const dict_type& d, std::int32_t i) noexcept {
        return d.entry_at(i).first.view();
    }

    static void scalar(krel::string& out, const value_type& v, const concrete_type_formatters& f) {
        switch (v.get_kind()) {
        case krel::json::null_kind:
            f.null_formatter(out, nullptr);
            break;
        case krel::json::string_kind:
            f.string_formatter(out, v.string_if()->view());
            break;
        case krel::json::bool_kind:
            f.bool_formatter(out, v.to_bool());
            break;
        case krel::json::int_kind:
            f.int_formatter(out, v.to_int());
            break;
        case krel::json::double_kind:
            f.double_formatter(out, v.to_double());
            break;
        default:
            break;
        }
    }
};

template <class View> class writer {
    using value_type = typename View::value_type;
    using array_type = typename View::array_type;
    using dict_type = typename View::dict_type;

public:
    writer(krel::string& out, const format_options& options) : _out(out), _options(options) {}

    void write_value(const value_type& v, std::int32_t depth) {
        if (const array_type* a = View::as_array(v))
            write_container(a, nullptr, depth);
        else if (const dict_type* d = View::as_dict(v))
            write_container(nullptr, d, depth);
        else
            View::scalar(_out, v, _options.formatters);
    }

    // Exactly one of the two is given.
    void write_container(const array_type* a, const dict_type* d, std::int32_t depth) {
        open(a, d, depth);
        const std::int64_t w = _options.width;
        while (!_stack.empty()) {
            frame& f = _stack.top();
            if (f.next == f.count) {
                if (w > 0) {
                    append_char(_out, '\n');
                    append_spaces(_out, f.depth * w);
                }
                append_char(_out, f.dict ? '}' : ']');
                if (f.depth == 0 && w > 0)
                    append_char(_out, '\n');
                _stack.pop();
                continue;
            }
            const std::int32_t i = f.next++;
            if (i > 0)
                append_char(_out, ',');
            if (w > 0) {
                append_char(_out, '\n');
                append_spaces(_out, (std::int64_t(f.depth) + 1) * w);
            }
            const value_type* child;
            if (f.dict) {
                _options.formatters.string_formatter(_out, View::key(*f.dict, i));
                append_char(_out, ':');
                if (w > 0)
                    append_char(_out, ' ');
                child = &View::member(*f.dict, i);
            } else {
                child = &View::element(*f.array, i);
            }
            const std::int32_t child_depth = f.depth + 1;
            if (const array_type* ca = View::as_array(*child))
                open(ca, nullptr, child_depth); // `f` is not used after this
            else if (const dict_type* cd = View::as_dict(*child))
                open(nullptr, cd, child_depth);
            else
                View::scalar(_out, *child, _options.formatters);
        }
    }

private:
    struct frame {
        const array_type* array;
        const dict_type* dict;
        std::int32_t next;
        std::int32_t count;
        std::int32_t depth;
    };

    void open(const array_type* a, const dict_type* d, std::int32_t depth) {
        append_char(_out, d ? '{' : '[');
        _stack.push(frame{a, d, 0, d ? View::size(*d) : View::size(*a), depth});
    }

    krel::string& _out;
    const format_options& _options;
    krel::hidden::json_work_stack<frame, 32> _stack;
};

} // namespace

concrete_type_formatters concrete_type_formatters::default_instance() {
    concrete_type_formatters f;
    f.null_formatter = &default_null;
    f.bool_formatter = &default_bool;
    f.double_formatter = &default_double;
    f.int_formatter = &default_int;
    f.string_formatter = &default_string;
    return f;
}

format_options::format_options() : formatters(concrete_type_formatters::default_instance()) {}

format_options::format_options(krel::array_const_ref<char> style)
    : width(style.size() == 6 && std::memcmp(style.data(), "pretty", 6) == 0 ? 2 : 0),
      formatters(concrete_type_formatters::default_instance()) {}

krel::string& format(krel::string& out, const object& value, const format_options& options,
                     std::int32_t depth) {
    writer<json2_view>(out, options).write_value(value, depth);
    return out;
}

krel::string& format_array(krel::string& out, const krel::array<object>& value, const format_options& options,
                           std::int32_t depth) {
    writer<json2_view>(out, options).write_container(&value, nullptr, depth);
    return out;
}

krel::string& format_dictionary(krel::string& out, const dictionary& value, const format_options& options,
                                std::int32_t depth) {
    writer<json2_view>(out, options).write_container(nullptr, &value, depth);
    return out;
}

krel::string& format_json_object(krel::string& out, const krel::json::object& value,
                                 const format_options& options, std::int32_t depth) {
    writer<json_view>(out, options).write_value(value, depth);
    return out;
}

krel::string& format_json_array(krel::string& out, const krel::json::array& value,
                                const format_options& options, std::int32_t depth) {
    writer<json_view>(out, options).write_container(&value, nullptr, depth);
    return out;
}

krel::string& format_json_dict(krel::string& out, const krel::json::dict& value,
                               const format_options& options, std::int32_t depth) {
    writer<json_view>(out, options).write_container(nullptr, &value, depth);
    return out;
}

void format_value(krel::string& out, const object& value, krel::array_const_ref<char> modifier) {
    format(out, value, format_options(modifier));
}

krel::string& append_escaped(krel::string& out, krel::array_const_ref<char> text) {
    const std::int64_t wanted = std::int64_t(out.size()) + text.size();
    if (out.capacity() < wanted && wanted <= 0x7FFFFFF6)
        out.reserve(static_cast<std::int32_t>(wanted));
    static const char hex[] = "0123456789ABCDEF";
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        // Runs of bytes that stand for themselves are copied in one step.
        const char* run = p;
        while (p < end) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c == '"' || c == '\\')
                break;
            ++p;
        }
        if (p > run)
            out.append(krel::array_const_ref<char>(run, static_cast<std::int32_t>(p - run)));
        if (p == end)
            break;
        const unsigned char c = static_cast<unsigned char>(*p++);
        char esc[6] = {'\\', 0, 0, 0, 0, 0};
        std::int32_t n = 2;
        switch (c) {
        case 0x08:
            esc[1] = 'b';
            break;
        case 0x09:
            esc[1] = 't';
            break;
        case 0x0A:
            esc[1] = 'n';
            break;
        case 0x0C:
            esc[1] = 'f';
            break;
        case 0x0D:
            esc[1] = 'r';
            break;
        case '"':
        case '\\':
            esc[1] = static_cast<char>(c);
            break;
        default:
            esc[1] = 'u';
            esc[2] = '0';
            esc[3] = '0';
            esc[4] = hex[c >> 4];
            esc[5] = hex[c & 0x0F];
            n = 6;
            break;
        }
        out.append(krel::array_const_ref<char>(esc, n));
    }
    return out;
}

} // namespace krel::json2

namespace krel::json {

void format_value(krel::string& out, const object& value, krel::array_const_ref<char> modifier) {
    krel::json2::format_json_object(out, value, krel::json2::format_options(modifier));
}

void format_value(krel::string& out, const dict& value, krel::array_const_ref<char> modifier) {
    krel::json2::format_json_dict(out, value, krel::json2::format_options(modifier));
}

} // namespace krel::json
