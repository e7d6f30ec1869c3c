#include "krel_json2.h"

#include "detail/krel_json2_children.h"
#include "detail/krel_json_deep_values.h"
#include "detail/krel_json_work_stack.h"
#include "krel_exception.h"

#include <cstring>

namespace krel::json2 {

namespace {

bool is_container(const object& v) noexcept {
    return v.index() <= object::array_tag;
}

using hidden::child;
using hidden::child_count;

const krel::stable_array<char>& child_key(const object& v, std::int32_t i) noexcept {
    return (v.get<object::dict_tag>().begin() + i)->first;
}

// How the shared deep-value walks reach this model's children.
struct nested_shape {
    static bool is_container(const object& v) noexcept { return json2::is_container(v); }
    static std::int32_t child_count(const object& v) noexcept { return hidden::child_count(v); }
    static object& child(object& v, std::int32_t i) noexcept { return hidden::child(v, i); }
};

int compare_text(const krel::stable_array<char>& a, const krel::stable_array<char>& b) noexcept {
    const std::int32_t na = a.size();
    const std::int32_t nb = b.size();
    const std::int32_t n = na < nb ? na : nb;
    const int c = n > 0 ? std::memcmp(a.data(), b.data(), static_cast<std::size_t>(n)) : 0;
    if (c != 0)
        return c < 0 ? -1 : 1;
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

// Compares two values without looking into containers: the result for scalars and for containers of
// different tags or (for equality) sizes; `descend` is set when two containers must be compared entry by
// entry.
std::partial_ordering compare_shallow(const object& a, const object& b, bool& descend) noexcept {
    descend = false;
    if (a.index() != b.index())
        return a.index() < b.index() ? std::partial_ordering::less : std::partial_ordering::greater;
    switch (a.index()) {
    case object::dict_tag:
    case object::array_tag:
        descend = true;
        return std::partial_ordering::equivalent;
    case object::string_tag: {
        const int c = compare_text(a.get<object::string_tag>(), b.get<object::string_tag>());
        return c < 0 ? std::partial_ordering::less
                     : (c > 0 ? std::partial_ordering::greater : std::partial_ordering::equivalent);
    }
    case object::int_tag:
        return a.get<object::int_tag>() <=> b.get<object::int_tag>();
    case object::double_tag:
        return a.get<object::double_tag>() <=> b.get<object::double_tag>();
    case object::bool_tag:
        return a.get<object::bool_tag>() <=> b.get<object::bool_tag>();
    default:
        return std::partial_ordering::equivalent;
    }
}

struct compare_frame {
    const object* a;
    const object* b;
    std::int32_t i;
};

// Walks two values side by side. For equality (`equality_only`) containers of different sizes differ at
// once; for ordering, the common prefix decides first and then the size.
std::partial_ordering compare_deep(const object& x, const object& y, bool equality_only) {
    bool descend = false;
    std::partial_ordering r = compare_shallow(x, y, descend);
    if (!descend)
        return r;
    if (equality_only && child_count(x) != child_count(y))
        return std::partial_ordering::less;
    krel::hidden::json_work_stack<compare_frame, 32> stack;
    stack.push(compare_frame{&x, &y, 0});
    while (!stack.empty()) {
        compare_frame& f = stack.top();
        const std::int32_t na = child_count(*f.a);
        const std::int32_t nb = child_count(*f.b);
        if (f.i == na || f.i == nb) {
            if (na != nb)
                return na < nb ? std::partial_ordering::less : std::partial_ordering::greater;
            stack.pop();
            continue;
        }
        const std::int32_t i = f.i++;
        if (f.a->index() == object::dict_tag) {
            const int c = compare_text(child_key(*f.a, i), child_key(*f.b, i));
            if (c != 0)
                return c < 0 ? std::partial_ordering::less : std::partial_ordering::greater;
        }
        const object& ca = child(*f.a, i);
        const object& cb = child(*f.b, i);
        r = compare_shallow(ca, cb, descend);
        if (r != std::partial_ordering::equivalent)
            return r;
        if (descend) {
            if (equality_only && child_count(ca) != child_count(cb))
                return std::partial_ordering::less;
            stack.push(compare_frame{&ca, &cb, 0}); // `f` is not used after this
        }
    }
    return std::partial_ordering::equivalent;
}

struct copy_item {
    object* target;
    const object* source;
};

// Builds `target` (null on entry) as a copy of a deep `source` with an explicit work list: each container is
// given its full set of children first (containers as null placeholders), so the addresses of those
// placeholders are final before they are filled.
void copy_iteratively(object& target, const object& source) {
    krel::hidden::json_work_stack<copy_item, 32> work;
    work.push(copy_item{&target, &source});
    while (!work.empty()) {
        const copy_item item = work.top();
        work.pop();
        const object& s = *item.source;
        if (s.index() == object::array_tag) {
            const krel::array<object>& from = s.get<object::array_tag>();
            krel::array<object>& to = item.target->emplace<object::array_tag>();
            to.reserve(from.size());
            for (const object& e : from)
                to.push_back(is_container(e) ? object() : e);
            for (std::int32_t i = 0; i < from.size(); ++i)
                if (is_container(from[i]))
                    work.push(copy_item{&to[i], &from[i]});
        } else if (s.index() == object::dict_tag) {
            const dictionary& from = s.get<object::dict_tag>();
            dictionary& to = item.target->emplace<object::dict_tag>();
            to.reserve(from.size());
            for (const auto& e : from)
                to.append_sorted({e.first, is_container(e.second) ? object() : object(e.second)});
            std::int32_t i = 0;
            for (auto& e : to) {
                const object& from_value = child(s, i++);
                if (is_container(from_value))
                    work.push(copy_item{&e.second, &from_value});
            }
        } else {
            static_cast<object_variant&>(*item.target) = static_cast<const object_variant&>(s);
        }
    }
}

} // namespace

object::object(const object& other) : object_variant() {
    copy_from(other);
}

object::~object() {
    if (is_container(*this))
        destroy_container();
}

void object::copy_from(const object& other) {
    if (!is_container(other)) {
        object_variant::operator=(static_cast<const object_variant&>(other));
        return;
    }
    if (krel::hidden::json_recursion_scope::has_room()) {
        krel::hidden::json_recursion_scope scope;
        object_variant::operator=(static_cast<const object_variant&>(other));
        return;
    }
    try {
        copy_iteratively(*this, other);
    } catch (...) {
        reset();
        throw;
    }
}

void object::destroy_container() noexcept {
    const auto release = [](object& v) noexcept { v.object_variant::reset(); };
    if (krel::hidden::json_recursion_scope::has_room()) {
        krel::hidden::json_recursion_scope scope;
        release(*this);
        return;
    }
    krel::hidden::destroy_iteratively(*this, nested_shape{}, release);
}

object& object::operator=(const object& other) {
    if (this != &other) {
        object copy(other);
        *this = std::move(copy);
    }
    return *this;
}

object& object::operator=(object&& other) noexcept {
    if (this != &other) {
        // Moving out first keeps the source alive when it is one of this value's own descendants.
        object taken(std::move(other));
        if (is_container(*this))
            destroy_container();
        object_variant::operator=(static_cast<object_variant&&>(taken));
    }
    return *this;
}

void object::reset() noexcept {
    if (is_container(*this))
        destroy_container();
    else
        object_variant::reset();
}

object& object::operator[](krel::array_const_ref<char> key) {
    if (index() == null_tag)
        emplace<dict_tag>();
    else if (index() != dict_tag)
        krel::throw_general_exception("String indexing used on non-dictionary and non-null json object.",
                                      KREL_LOCATION);
    return get<dict_tag>()[key];
}

bool& object::as_bool() {
    if (index() != bool_tag) {
        reset();
        emplace<bool_tag>(false);
    }
    return get<bool_tag>();
}

krel::array_const_ref<char> object::type_name(std::size_t tag_value) noexcept {
    switch (tag_value) {
    case dict_tag:
        return "dict";
    case array_tag:
        return "array";
    case string_tag:
        return "string";
    case int_tag:
        return "int";
    case double_tag:
        return "double";
    case bool_tag:
        return "bool";
    case null_tag:
        return "null";
    default:
        return "object";
    }
}

void object::type_name(krel::string& out) const {
    out.append(type_name(index()));
}

bool operator==(const object& a, const object& b) {
    return compare_deep(a, b, true) == std::partial_ordering::equivalent;
}

std::partial_ordering operator<=>(const object& a, const object& b) {
    return compare_deep(a, b, false);
}

} // namespace krel::json2
