#include "krel_bson.h"

#include "krel_byte_buffer.h"
#include "krel_file_contents.h"
#include "krel_hex.h"
#include "krel_number_text.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace krel::bson {

namespace {

enum element_type : unsigned char {
    type_double = 1,
    type_string = 2,
    type_document = 3,
    type_array = 4,
    type_object_id = 7,
    type_boolean = 8,
    type_datetime = 9,
    type_null = 10,
    type_int32 = 16,
    type_int64 = 18,
};

struct member {
    string name;
    json::object value;
};

bool read_document(cursor& in, json::object& target, std::int32_t depth);

// Reads the value of one element at `pos` inside the element region, advancing `pos` past it. Sets `stop`
// for a type this reader does not know, which ends the document.
bool read_value(unsigned char type, cursor region, std::int32_t& pos, json::object& value, std::int32_t depth,
                bool& stop) {
    const std::int32_t left = region.size() - pos;
    switch (type) {
    case type_double: {
        if (left < 8)
            return false;
        value.set_double(std::bit_cast<double>(read_le(region, pos, 8)));
        pos += 8;
        return true;
    }
    case type_string: {
        if (left < 4)
            return false;
        const std::int32_t length = static_cast<std::int32_t>(read_le(region, pos, 4));
        // The characters and their terminating zero must lie inside the region.
        if (length <= 0 || length > left - 4 || region[pos + 4 + length - 1] != 0)
            return false;
        string text;
        text.reserve(length - 1);
        text.append(
            array_const_ref<char>(reinterpret_cast<const char*>(region.data() + pos + 4), length - 1));
        value = json::object(std::move(text));
        pos += 4 + length;
        return true;
    }
    case type_document:
    case type_array: {
        // An embedded document may not reach past its parent's elements.
        cursor inner = region.sub(pos);
        value.set_kind(type == type_document ? json::dict_kind : json::array_kind);
        if (!read_document(inner, value, depth + 1))
            return false;
        pos = static_cast<std::int32_t>(inner.data() - region.data());
        return true;
    }
    case type_object_id: {
        if (left < 12)
            return false;
        string digits;
        digits.reserve(24);
        hex::append_encoded(digits, region.sub(pos, 12), false);
        value = json::object(std::move(digits));
        pos += 12;
        return true;
    }
    case type_boolean:
        if (left < 1)
            return false;
        value.as_bool() = region[pos] != 0;
        pos += 1;
        return true;
    case type_datetime:
        if (left < 8)
            return false;
        value.set_int(static_cast<std::int64_t>(read_le(region, pos, 8)) / 1000);
        pos += 8;
        return true;
    case type_null:
        value.reset();
        return true;
    case type_int32:
        if (left < 4)
            return false;
        value.set_int(static_cast<std::int32_t>(read_le(region, pos, 4)));
        pos += 4;
        return true;
    case type_int64:
        if (left < 8)
            return false;
        value.set_int(static_cast<std::int64_t>(read_le(region, pos, 8)));
        pos += 8;
        return true;
    default:
        value.reset();
        pos = region.size();
        stop = true;
        return true;
    }
}

// Stores the members collected for a dictionary target. They go in sorted by name (stably, so that of
// equal names the later one is set last and replaces the earlier): a document listing its members in any
// order then costs O(n log n), where inserting each at its place would move O(n^2) members.
void store_members(array<member>& members, json::object& target) {
    if (members.empty())
        return;
    if (target.get_kind() != json::dict_kind)
        target.set_kind(json::dict_kind);
    const auto by_name = [](const member& a, const member& b) {
        return compare(a.name.view(), b.name.view()) < 0;
    };
    if (!std::is_sorted(members.begin(), members.end(), by_name))
        std::stable_sort(members.begin(), members.end(), by_name);
    json::dict& dict = target.as_dict();
    for (member& m : members)
        dict.insert_or_assign(std::move(m.name), m.value);
    members.clear();
}

bool read_document(cursor& in, json::object& target, std::int32_t depth) {
    if (depth > max_nesting_depth || in.size() < 4)
        return false;
    const std::int32_t total = static_cast<std::int32_t>(read_le(in, 0, 4));
    if (total <= 4 || total > in.size() || in[total - 1] != 0)
        return false;
    const cursor region = in.sub(4, total - 5);
    const cursor after = in.sub(total);
    if (region.empty()) {
        in = after;
        return true;
    }

    const bool into_array = target.get_kind() == json::array_kind;
    array<member> members;
    std::int32_t pos = 0;
    bool ok = true;
    while (pos < region.size()) {
        const unsigned char type = region[pos++];
        const void* zero = std::memchr(region.data() + pos, 0, static_cast<std::size_t>(region.size() - pos));
        if (zero == nullptr) {
            ok = false;
            break;
        }
        const std::int32_t name_end =
            static_cast<std::int32_t>(static_cast<const unsigned char*>(zero) - region.data());
        const array_const_ref<char> name(reinterpret_cast<const char*>(region.data() + pos), name_end - pos);
        pos = name_end + 1;

        json::object value;
        bool stop = false;
        if (!read_value(type, region, pos, value, depth, stop)) {
            ok = false;
            break;
        }
        if (into_array)
            target.as_array().push_back(std::move(value));
        else
            members.push_back(member{string(name), std::move(value)});
        if (stop)
            break;
    }
    store_members(members, target);
    if (ok)
        in = after;
    return ok;
}

bool write_element_at(array<unsigned char>& out, array_const_ref<char> name, const json::object& value,
                      std::int32_t depth);

bool write_document_at(array<unsigned char>& out, const json::object& value, std::int32_t depth) {
    if (depth > max_nesting_depth)
        return false;
    const std::int32_t start = out.size();
    append_uint32_le(out, 0);
    if (const json::array* items = value.array_if()) {
        for (std::int32_t i = 0; i < items->size(); ++i) {
            decimal_text index;
            append_int(index, i);
            if (!write_element_at(out, index.view(), (*items)[i], depth))
                return false;
        }
    } else if (const json::dict* members = value.dict_if()) {
        for (const auto& m : *members)
            if (!write_element_at(out, m.first.view(), m.second, depth))
                return false;
    }
    out.push_back(0);
    hidden::put_little_endian(out.mutable_view(), start, static_cast<std::uint32_t>(out.size() - start), 4);
    return true;
}

bool write_element_at(array<unsigned char>& out, array_const_ref<char> name, const json::object& value,
                      std::int32_t depth) {
    unsigned char type = type_null;
    switch (value.get_kind()) {
    case json::null_kind:
        type = type_null;
        break;
    case json::string_kind:
        type = type_string;
        break;
    case json::array_kind:
        type = type_array;
        break;
    case json::dict_kind:
        type = type_document;
        break;
    case json::bool_kind:
        type = type_boolean;
        break;
    case json::double_kind:
        type = type_double;
        break;
    case json::int_kind: {
        const std::int64_t v = value.to_int();
        type = v >= INT32_MIN && v <= INT32_MAX ? type_int32 : type_int64;
        break;
    }
    default:
        return true;
    }
    out.push_back(type);
    // A name cannot hold a zero byte in this format: it ends at the first one.
    const void* zero = std::memchr(name.data(), 0, static_cast<std::size_t>(name.size()));
    const std::int32_t name_size =
        zero == nullptr ? name.size()
                        : static_cast<std::int32_t>(static_cast<const char*>(zero) - name.data());
    out.append(
        array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(name.data()), name_size));
    out.push_back(0);

    switch (value.get_kind()) {
    case json::string_kind: {
        const string& text = *value.string_if();
        append_uint32_le(out, static_cast<std::uint32_t>(text.size() + 1));
        out.append(
            array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
        out.push_back(0);
        return true;
    }
    case json::array_kind:
    case json::dict_kind:
        return write_document_at(out, value, depth + 1);
    case json::bool_kind:
        out.push_back(value.to_bool() ? 1 : 0);
        return true;
    case json::double_kind:
        append_uint64_le(out, std::bit_cast<std::uint64_t>(value.to_double()));
        return true;
    case json::int_kind: {
        const std::int64_t v = value.to_int();
        if (type == type_int32)
            append_uint32_le(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
        else
            append_uint64_le(out, static_cast<std::uint64_t>(v));
        return true;
    }
    default:
        return true;
    }
}

} // namespace

bool read(cursor& in, json::object& target) {
    return read_document(in, target, 0);
}

bool write_document(array<unsigned char>& out, const json::object& value) {
    const std::int32_t start = out.size();
    if (write_document_at(out, value, 0))
        return true;
    out.erase_back(out.size() - start);
    return false;
}

bool write_element(array<unsigned char>& out, array_const_ref<char> name, const json::object& value) {
    const std::int32_t start = out.size();
    if (write_element_at(out, name, value, 0))
        return true;
    out.erase_back(out.size() - start);
    return false;
}

bool parse(cursor bytes, json::object& value) {
    value.reset();
    value.set_kind(json::dict_kind);
    cursor in = bytes;
    return read(in, value);
}

bool load(array_const_ref<char> path, json::object& value) {
    array<unsigned char> bytes;
    if (!file_contents::load(path, bytes))
        return false;
    return parse(bytes.view(), value);
}

bool serialize(array<unsigned char>& out, const json::object& value) {
    if (value.get_kind() != json::dict_kind)
        return false;
    return write_document(out, value);
}

bool save(array_const_ref<char> path, const json::object& value) {
    array<unsigned char> bytes;
    if (!serialize(bytes, value))
        return false;
    return file_contents::atomic_save(path, bytes.view());
}

} // namespace krel::bson
