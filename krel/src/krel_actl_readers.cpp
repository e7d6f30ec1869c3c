#include "krel_actl_readers.h"

#include "krel_actl.h"
#include "krel_exception.h"
#include "krel_formatter.h"

#include <utility>

namespace krel::actl {

namespace {

// Fixed report locations of the serializer's errors (see the header).
constexpr const char* serializer_file = "krel/src/krel_json_serializer.h";
constexpr location kind_error_location{serializer_file, 1596, 0};
constexpr location range_error_location{serializer_file, 748, 0};
constexpr location array_writer_error_location{serializer_file, 1726, 0};

[[noreturn]] void throw_kind_error(array_const_ref<char> accepted, const json2::object& value) {
    string message;
    format(message, "Expected one of: [%{}], but was: %{}", accepted, json2::object::type_name(value.kind()));
    raise(json::parse_exception(std::move(message)), kind_error_location);
}

[[noreturn]] void throw_missing_argument(std::int32_t index, std::int32_t given) {
    // The filter's own failures carry no location: the evaluator names the filter and the call instead.
    string message;
    format(message, "Expected at least '%{}' arguments, found: '%{}'", static_cast<std::int64_t>(index) + 1,
           given);
    throw filter_exception(message.view());
}

// Sifts the entry at `parent` down a max-heap of `count` entries.
template <class T, class Less> void sift_down(T* data, std::int32_t parent, std::int32_t count, Less less) {
    for (;;) {
        std::int32_t child = 2 * parent + 1;
        if (child >= count)
            return;
        if (child + 1 < count && less(data[child], data[child + 1]))
            ++child;
        if (!less(data[parent], data[child]))
            return;
        std::swap(data[parent], data[child]);
        parent = child;
    }
}

template <class T, class Less> void heap_sort(array<T>& values, Less less) noexcept {
    const std::int32_t n = values.size();
    if (n < 2)
        return;
    T* data = values.data();
    for (std::int32_t parent = n / 2 - 1; parent >= 0; --parent)
        sift_down(data, parent, n, less);
    for (std::int32_t end = n - 1; end > 0; --end) {
        std::swap(data[0], data[end]);
        sift_down(data, 0, end, less);
    }
}

template <class T> void write_typed_array(json2::object& target, const array<T>& values) {
    if (target.is_null()) {
        target = json2::object(array<json2::object>());
    } else if (!target.is_array()) {
        string message;
        format(message, "Expected array, but was: %{}", json2::object::type_name(target.kind()));
        raise(json::format_exception(std::move(message)), array_writer_error_location);
    }
    json::dump_array(target.get<json2::object::array_tag>(), values);
}

} // namespace

string read_string(const json2::object& value) {
    return string(read_string_ref(value));
}

array_const_ref<char> read_string_ref(const json2::object& value) {
    if (!value.is_string())
        throw_kind_error("string", value);
    return value.get<json2::object::string_tag>().view();
}

std::int32_t read_int(const json2::object& value) {
    if (!value.is_int())
        throw_kind_error("integer", value);
    const std::int64_t n = value.get<json2::object::int_tag>();
    if (n < INT32_MIN || n > INT32_MAX) {
        string message;
        format(message, "Value \"%{}\" out of range %{}..%{}", n, std::int32_t{INT32_MIN},
               std::int32_t{INT32_MAX});
        raise(json::parse_exception(std::move(message)), range_error_location);
    }
    return static_cast<std::int32_t>(n);
}

double read_double(const json2::object& value) {
    if (!value.is_double())
        throw_kind_error("double", value);
    return value.get<json2::object::double_tag>();
}

optional<bool> read_optional_bool_argument(const array<json2::object>& arguments, std::int32_t index) {
    if (index < 0 || index >= arguments.size())
        return optional<bool>();
    const json2::object& value = arguments[index];
    if (!value.is_bool())
        throw_kind_error("boolean", value);
    return optional<bool>(value.get<json2::object::bool_tag>());
}

string read_string_argument(const array<json2::object>& arguments, std::int32_t index) {
    return string(read_string_argument_ref(arguments, index));
}

array_const_ref<char> read_string_argument_ref(const array<json2::object>& arguments, std::int32_t index) {
    if (index < 0 || index >= arguments.size())
        throw_missing_argument(index, arguments.size());
    return read_string_ref(arguments[index]);
}

template <class T> array<T> read_array(array_const_ref<json2::object> values) {
    array<T> out;
    out.reserve(values.size());
    json::load_array(out, values);
    return out;
}

template array<std::int32_t> read_array<std::int32_t>(array_const_ref<json2::object> values);
template array<double> read_array<double>(array_const_ref<json2::object> values);
template array<string> read_array<string>(array_const_ref<json2::object> values);

void write_array(json2::object& target, const array<std::int32_t>& values) {
    write_typed_array(target, values);
}
void write_array(json2::object& target, const array<double>& values) {
    write_typed_array(target, values);
}
void write_array(json2::object& target, const array<string>& values) {
    write_typed_array(target, values);
}

void sort_ascending(array<std::int32_t>& values) noexcept {
    heap_sort(values, [](std::int32_t a, std::int32_t b) { return a < b; });
}

void sort_ascending(array<double>& values) noexcept {
    heap_sort(values, [](double a, double b) { return a < b; });
}

void sort_ascending(array<string>& values) noexcept {
    heap_sort(values, [](const string& a, const string& b) { return compare(a.view(), b.view()) < 0; });
}

} // namespace krel::actl

namespace krel::json {

namespace {

template <class T, class Reader>
void load_elements(array<T>& target, array_const_ref<json2::object> elements, Reader read) {
    for (std::int32_t i = 0; i < elements.size(); ++i) {
        try {
            target.push_back(read(elements[i]));
        } catch (exception& e) {
            string note;
            format(note, "loading index #%{}: %{}", i, json2::object::type_name(elements[i].kind()));
            e.add_context(KREL_LOCATION, note.view());
            throw;
        }
    }
}

template <class T> void dump_elements(array<json2::object>& target, const array<T>& values) {
    for (std::int32_t i = 0; i < values.size(); ++i) {
        try {
            if constexpr (std::is_same_v<T, string>)
                target.emplace_back(stable_array<char>(values[i].view()));
            else
                target.emplace_back(values[i]);
        } catch (exception& e) {
            string note;
            format(note, "dumping index #%{}: %{}", i, values[i]);
            e.add_context(KREL_LOCATION, note.view());
            throw;
        }
    }
}

} // namespace

void load_array(array<std::int32_t>& target, array_const_ref<json2::object> elements) {
    load_elements(target, elements, [](const json2::object& v) { return actl::read_int(v); });
}

void load_array(array<double>& target, array_const_ref<json2::object> elements) {
    load_elements(target, elements, [](const json2::object& v) { return actl::read_double(v); });
}

void load_array(array<string>& target, array_const_ref<json2::object> elements) {
    load_elements(target, elements, [](const json2::object& v) { return actl::read_string(v); });
}

void dump_array(array<json2::object>& target, const array<std::int32_t>& values) {
    dump_elements(target, values);
}
void dump_array(array<json2::object>& target, const array<double>& values) {
    dump_elements(target, values);
}
void dump_array(array<json2::object>& target, const array<string>& values) {
    dump_elements(target, values);
}

} // namespace krel::json
