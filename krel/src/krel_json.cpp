#include "krel_json.h"

#include "detail/krel_json_deep_values.h"
#include "detail/krel_json_number.h"
#include "detail/krel_json_work_stack.h"

#include <charconv>
#include <cmath>
#include <new>
#include <utility>

namespace krel::json {

namespace {

bool is_container(const object& v) noexcept {
    return v.get_kind() == array_kind || v.get_kind() == dict_kind;
}

std::int32_t child_count(const object& v) noexcept {
    if (const array* a = v.array_if())
        return a->size();
    if (const dict* d = v.dict_if())
        return d->size();
    return 0;
}

object& child(object& v, std::int32_t i) noexcept {
    if (array* a = v.array_if())
        return (*a)[i];
    return v.dict_if()->entry_at(i).second;
}

// How the shared deep-value walks reach this model's children.
struct nested_shape {
    static bool is_container(const object& v) noexcept { return json::is_container(v); }
    static std::int32_t child_count(const object& v) noexcept { return json::child_count(v); }
    static object& child(object& v, std::int32_t i) noexcept { return json::child(v, i); }
};

// The whole text as a signed 64-bit decimal integer with an optional sign.
bool parse_whole_integer(krel::array_const_ref<char> text, std::int64_t& out) noexcept {
    const char* p = text.data();
    const char* const end = p + text.size();
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    if (p == end)
        return false;
    const std::uint64_t limit = negative ? (std::uint64_t(1) << 63) : (std::uint64_t(1) << 63) - 1;
    std::uint64_t magnitude = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        const std::uint64_t d = static_cast<std::uint64_t>(*p - '0');
        if (magnitude > (limit - d) / 10)
            return false;
        magnitude = magnitude * 10 + d;
    }
    out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

// A double truncated toward zero, without undefined behaviour for values no integer can hold.
std::int64_t truncate(double d) noexcept {
    if (std::isnan(d))
        return 0;
    if (d >= 9223372036854775808.0)
        return INT64_MAX;
    if (d < -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<std::int64_t>(d);
}

struct copy_item {
    object* target;
    const object* source;
};

// Builds `target` (null on entry) as a copy of a deep `source` with an explicit work list: each container
// gets its full set of children first (containers as null placeholders), so the placeholders' addresses are
// final before they are filled.
void copy_iteratively(object& target, const object& source) {
    krel::hidden::json_work_stack<copy_item, 32> work;
    work.push(copy_item{&target, &source});
    while (!work.empty()) {
        const copy_item item = work.top();
        work.pop();
        if (const array* from = item.source->array_if()) {
            array& to = item.target->as_array();
            to.reserve(from->size());
            for (const object& e : *from)
                to.push_back(is_container(e) ? object() : e);
            for (std::int32_t i = 0; i < from->size(); ++i)
                if (is_container((*from)[i]))
                    work.push(copy_item{&to[i], &(*from)[i]});
        } else if (const dict* from = item.source->dict_if()) {
            dict& to = item.target->as_dict();
            to.reserve(from->size());
            for (const auto& e : *from)
                to.append_sorted({e.first, is_container(e.second) ? object() : e.second});
            for (std::int32_t i = 0; i < from->size(); ++i)
                if (is_container(from->entry_at(i).second))
                    work.push(copy_item{&to.entry_at(i).second, &from->entry_at(i).second});
        } else {
            *item.target = *item.source;
        }
    }
}

} // namespace

krel::array_const_ref<char> kind_name(std::int32_t k) noexcept {
    switch (k) {
    case null_kind:
        return "null";
    case string_kind:
        return "string";
    case array_kind:
        return "array";
    case dict_kind:
        return "dict";
    case bool_kind:
        return "bool";
    case int_kind:
        return "int";
    case double_kind:
        return "double";
    default:
        return "object";
    }
}

// ---- dict ----

krel::optional<std::int64_t> dict::get_int(krel::array_const_ref<char> key) const {
    const object* v = find(key);
    if (!v)
        return nullptr;
    if (v->get_kind() == int_kind || v->get_kind() == double_kind)
        return v->to_int();
    return nullptr;
}

object& dict::insert_or_assign(krel::array_const_ref<char> key, object& value, std::int32_t* index) {
    const std::int32_t i = lower_bound(key);
    if (index)
        *index = i;
    if (i < size() && entry_at(i).first.view() == key) {
        entry_at(i).second.swap(value);
        return entry_at(i).second;
    }
    entry& e = insert_at(i, entry{krel::string(key), object()});
    e.second.swap(value);
    return e.second;
}

object& dict::insert_or_assign(krel::string&& key, object& value, std::int32_t* index) {
    const std::int32_t i = lower_bound(key.view());
    if (index)
        *index = i;
    if (i < size() && entry_at(i).first.view() == key.view()) {
        entry_at(i).second.swap(value);
        return entry_at(i).second;
    }
    entry& e = insert_at(i, entry{std::move(key), object()});
    e.second.swap(value);
    return e.second;
}

object& dict::insert_or_assign(krel::array_const_ref<char> key, object&& value, std::int32_t* index) {
    return insert_or_assign(key, value, index);
}

// ---- object ----

object::object(krel::array_const_ref<char> text) : _kind(string_kind) {
    ::new (&_u.text) krel::string(text);
}

object::object(krel::string&& text) noexcept : _kind(string_kind) {
    ::new (&_u.text) krel::string(std::move(text));
}

object::object(const object& other) : _kind(null_kind) {
    copy_from(other);
}

void object::copy_from(const object& other) {
    switch (other._kind) {
    case string_kind:
        ::new (&_u.text) krel::string(other._u.text);
        _kind = string_kind;
        return;
    case array_kind:
    case dict_kind:
        break;
    case bool_kind:
        _u.flag = other._u.flag;
        _kind = bool_kind;
        return;
    case int_kind:
        _u.integer = other._u.integer;
        _kind = int_kind;
        return;
    case double_kind:
        _u.number = other._u.number;
        _kind = double_kind;
        return;
    default:
        return;
    }
    if (!krel::hidden::json_recursion_scope::has_room()) {
        try {
            copy_iteratively(*this, other);
        } catch (...) {
            reset();
            throw;
        }
        return;
    }
    krel::hidden::json_recursion_scope scope;
    if (other._kind == array_kind)
        as_array().append(other._u.items.view()); // each element copies through copy_from
    else {
        dict& to = as_dict();
        to.reserve(other._u.members.size());
        for (const auto& e : other._u.members)
            to.append_sorted({e.first, e.second});
    }
}

object& object::operator=(krel::array_const_ref<char> text) {
    krel::string copy(text);
    if (_kind == string_kind) {
        _u.text = std::move(copy);
    } else {
        reset();
        ::new (&_u.text) krel::string(std::move(copy));
        _kind = string_kind;
    }
    return *this;
}

object& object::operator=(const object& other) {
    if (this != &other) {
        object copy(other);
        swap(copy);
    }
    return *this;
}

object& object::operator=(object&& other) noexcept {
    if (this != &other) {
        // Taking the source out first keeps it alive when it is one of this value's own descendants.
        object taken(std::move(other));
        swap(taken);
    }
    return *this;
}

void object::reset() noexcept {
    switch (_kind) {
    case string_kind:
        _u.text.~array();
        break;
    case array_kind:
    case dict_kind:
        destroy_container();
        break;
    default:
        break;
    }
    _kind = null_kind;
}

void object::destroy_container() noexcept {
    const auto release = [](object& v) noexcept {
        if (v._kind == array_kind)
            v._u.items.~array();
        else
            v._u.members.~dict();
        v._kind = null_kind;
    };
    if (krel::hidden::json_recursion_scope::has_room()) {
        krel::hidden::json_recursion_scope scope;
        release(*this);
        return;
    }
    krel::hidden::destroy_iteratively(*this, nested_shape{}, release);
}

void object::swap(object& other) noexcept {
    if (this == &other)
        return;
    if (_kind == other._kind) {
        switch (_kind) {
        case string_kind:
            _u.text.swap(other._u.text);
            break;
        case array_kind:
            _u.items.swap(other._u.items);
            break;
        case dict_kind:
            _u.members.swap(other._u.members);
            break;
        case bool_kind:
            std::swap(_u.flag, other._u.flag);
            break;
        case int_kind:
            std::swap(_u.integer, other._u.integer);
            break;
        case double_kind:
            std::swap(_u.number, other._u.number);
            break;
        default:
            break;
        }
        return;
    }
    // Different kinds: each payload is moved to its new place and the moved-from one destroyed.
    payload held;
    relocate(held, _u, _kind);
    relocate(_u, other._u, other._kind);
    relocate(other._u, held, _kind);
    std::swap(_kind, other._kind);
}

void object::relocate(payload& to, payload& from, std::int32_t k) noexcept {
    switch (k) {
    case string_kind:
        ::new (&to.text) krel::string(std::move(from.text));
        from.text.~array();
        break;
    case array_kind:
        ::new (&to.items) array(std::move(from.items));
        from.items.~array();
        break;
    case dict_kind:
        ::new (&to.members) dict(std::move(from.members));
        from.members.~dict();
        break;
    case bool_kind:
        to.flag = from.flag;
        break;
    case int_kind:
        to.integer = from.integer;
        break;
    case double_kind:
        to.number = from.number;
        break;
    default:
        break;
    }
}

void object::set_kind(kind k) {
    if (k == _kind)
        return;
    reset();
    switch (k) {
    case string_kind:
        ::new (&_u.text) krel::string();
        break;
    case array_kind:
        ::new (&_u.items) array();
        break;
    case dict_kind:
        ::new (&_u.members) dict();
        break;
    case bool_kind:
        _u.flag = false;
        break;
    case int_kind:
        _u.integer = 0;
        break;
    case double_kind:
        _u.number = 0.0;
        break;
    default:
        return;
    }
    _kind = k;
}

krel::string& object::as_string() {
    set_kind(string_kind);
    return _u.text;
}

array& object::as_array() {
    set_kind(array_kind);
    return _u.items;
}

dict& object::as_dict() {
    set_kind(dict_kind);
    return _u.members;
}

bool& object::as_bool() {
    set_kind(bool_kind);
    return _u.flag;
}

void object::set_int(std::int64_t value) noexcept {
    reset();
    _u.integer = value;
    _kind = int_kind;
}

void object::set_double(double value) noexcept {
    reset();
    _u.number = value;
    _kind = double_kind;
}

bool object::to_bool() const noexcept {
    switch (_kind) {
    case string_kind: {
        std::int64_t v = 0;
        return parse_whole_integer(_u.text.view(), v) && v != 0;
    }
    case bool_kind:
        return _u.flag;
    case int_kind:
        return _u.integer > 0;
    case double_kind:
        return _u.number > 0.0;
    default:
        return false;
    }
}

std::int64_t object::to_int() const noexcept {
    switch (_kind) {
    case string_kind: {
        std::int64_t v = 0;
        return parse_whole_integer(_u.text.view(), v) ? v : 0;
    }
    case bool_kind:
        return _u.flag ? 1 : 0;
    case int_kind:
        return _u.integer;
    case double_kind:
        return truncate(_u.number);
    default:
        return 0;
    }
}

double object::to_double() const noexcept {
    switch (_kind) {
    case string_kind: {
        std::int32_t consumed = 0;
        return krel::hidden::parse_double_prefix(_u.text.view(), consumed);
    }
    case bool_kind:
        return _u.flag ? 1.0 : 0.0;
    case int_kind:
        return static_cast<double>(_u.integer);
    case double_kind:
        return _u.number;
    default:
        return 0.0;
    }
}

krel::string object::to_string() const {
    krel::string out;
    switch (_kind) {
    case string_kind:
        out = _u.text;
        break;
    case bool_kind:
        out.append(_u.flag ? krel::array_const_ref<char>("1") : krel::array_const_ref<char>("0"));
        break;
    case int_kind: {
        char digits[21];
        const auto r = std::to_chars(digits, digits + sizeof digits, _u.integer);
        out.append(krel::array_const_ref<char>(digits, static_cast<std::int32_t>(r.ptr - digits)));
        break;
    }
    case double_kind:
        krel::hidden::append_shortest_double(out, _u.number);
        break;
    default:
        break;
    }
    return out;
}

} // namespace krel::json
