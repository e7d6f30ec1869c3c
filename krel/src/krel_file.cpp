#include "krel_file.h"

#include "krel_exception.h"

#include <charconv>

namespace krel::filesystem2 {

namespace {

// Appends table[value] when value indexes the table, else "!!!".
template <std::size_t N>
void append_code_text(string& out, std::int32_t value, const char* const (&table)[N]) {
    if (value >= 0 && static_cast<std::size_t>(value) < N)
        out.append(array_const_ref<char>(table[value]));
    else
        out.append("!!!");
}

constexpr const char* open_result_texts[] = {"Success",          "General Error",  "Invalid Mode",
                                             "Not Found",        "Already Exists", "Access Denied",
                                             "Sharing Violation"};
constexpr const char* file_operation_texts[] = {"Success",        "General Error", "Not Found",
                                                "Already Exists", "Access Denied", "Sharing Violation"};
constexpr const char* delete_texts[] = {"Success", "General Error", "Not Found", "Access Denied",
                                        "Sharing Violation"};
constexpr const char* size_texts[] = {"",          "General Error", "Not File",
                                      "Not Found", "Access Denied", "Sharing Violation"};
constexpr const char* kind_texts[] = {"Error", "Not Found", "File", "Folder"};

} // namespace

std::int64_t size_result::value() const {
    if (code != success)
        throw_general_exception("Precondition violation", KREL_LOCATION);
    return size;
}

void format_value(string& out, file_operation_result value, array_const_ref<char>) {
    append_code_text(out, static_cast<std::int32_t>(value), file_operation_texts);
}

void format_value(string& out, delete_result value, array_const_ref<char>) {
    append_code_text(out, static_cast<std::int32_t>(value), delete_texts);
}

void format_value(string& out, const size_result& value, array_const_ref<char>) {
    if (value.code == size_result::success) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value.size).ptr;
        out.append(array_const_ref<char>(digits, static_cast<std::int32_t>(end - digits)));
        return;
    }
    append_code_text(out, value.code, size_texts);
}

void format_value(string& out, kind value, array_const_ref<char>) {
    append_code_text(out, static_cast<std::int32_t>(value), kind_texts);
}

namespace file {

array_const_ref<char> open_result::_domain::name() const noexcept {
    return "FILE-OPEN";
}

void open_result::_domain::code_text(string& out, std::int32_t code) const {
    append_code_text(out, code, open_result_texts);
}

const error_domain& open_result::get_domain() noexcept {
    static const _domain domain;
    return domain;
}

void format_value(string& out, open_result value, array_const_ref<char>) {
    append_code_text(out, value.code, open_result_texts);
}

file_handle open(const path& p, std::uint32_t mode, open_result* result) {
    // The text is a temporary of its own: like every array it is wiped when freed, also when the
    // open throws.
    const string text = p.to_string();
    open_result r = open_result::general_error;
    file_handle h = open(text.view(), mode, &r);
    if (result != nullptr)
        *result = r;
    return h;
}

file_handle open_if_modified(string_ref native_path, std::uint32_t mode, time::timestamp& remembered,
                             open_result* result) {
    const time::timestamp t = last_modified(native_path);
    if (t.value != 0 && t == remembered) {
        if (result != nullptr)
            *result = open_result::success;
        return file_handle();
    }
    file_handle h = open(native_path, mode, result);
    if (h.valid())
        remembered = t;
    return h;
}

} // namespace file

time::timestamp last_modified(const path& p) {
    return last_modified(p.to_string().view());
}

bool set_last_modified(const path& p, time::timestamp t) {
    return set_last_modified(p.to_string().view(), t);
}

bool set_last_modified(string_ref native_path, time::unix_timestamp64 seconds) {
    std::int64_t us = 0;
    if (__builtin_mul_overflow(seconds.value, std::int64_t{1'000'000}, &us))
        return false;
    return set_last_modified(native_path, time::timestamp{us});
}

bool set_last_modified(const path& p, time::unix_timestamp64 seconds) {
    return set_last_modified(p.to_string().view(), seconds);
}

} // namespace krel::filesystem2
