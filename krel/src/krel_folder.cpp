#include "krel_folder.h"

#include "Posix/krel_folder_Posix.h"

namespace krel::filesystem2 {

namespace {

template <std::size_t N>
void append_code_text(string& out, std::int32_t value, const char* const (&table)[N]) {
    if (value >= 0 && static_cast<std::size_t>(value) < N)
        out.append(array_const_ref<char>(table[value]));
    else
        out.append("!!!");
}

constexpr const char* create_directories_texts[] = {"Success", "General Error", "Access Denied"};
constexpr const char* remove_directory_texts[] = {"Success",   "General Error", "Not Found",
                                                  "Not Empty", "Access Denied", "Sharing Violation"};
constexpr const char* remove_entry_action_texts[] = {"Skip", "Remove", "Recurse",
                                                     "Recurse And Remove If Empty"};
constexpr const char* remove_recurse_texts[] = {"Success", "General Error", "Not Found", "Access Denied",
                                                "Sharing Violation"};

// Creates the root and the first `levels` segments, one folder per level, existing ones accepted.
// Without a result place a failing level throws.
create_directories_result create_levels(const path& p, std::int32_t levels, bool throwing) {
    string text;
    for (std::int32_t i = 0; i < levels; ++i) {
        text.clear();
        p.append_to(text, i + 1);
        if (throwing) {
            posix::create_directory(text, false, nullptr);
            continue;
        }
        file_operation_result r = file_operation_result::general_error;
        posix::create_directory(text, false, &r);
        if (r == file_operation_result::access_denied)
            return create_directories_result::access_denied;
        if (r != file_operation_result::success)
            return create_directories_result::general_error;
    }
    return create_directories_result::success;
}

} // namespace

void format_value(string& out, create_directories_result value, array_const_ref<char>) {
    append_code_text(out, static_cast<std::int32_t>(value), create_directories_texts);
}

void format_value(string& out, remove_directory_result value, array_const_ref<char>) {
    append_code_text(out, static_cast<std::int32_t>(value), remove_directory_texts);
}

file_operation_result create_directory(string_ref native_path) {
    file_operation_result r = file_operation_result::general_error;
    posix::create_directory(native_path, true, &r);
    return r;
}

create_directories_result create_directories(const path& p) {
    return create_levels(p, p.segment_count(), false);
}

void create_directories_or_throw(const path& p) {
    (void)create_levels(p, p.segment_count(), true);
}

create_directories_result create_parent_directories(const path& p) {
    return create_levels(p, p.segment_count() - 1, false);
}

void create_parent_directories_or_throw(const path& p) {
    (void)create_levels(p, p.segment_count() - 1, true);
}

namespace folder {

void format_value(string& out, remove_entry_action value, array_const_ref<char>) {
    append_code_text(out, static_cast<std::int32_t>(value), remove_entry_action_texts);
}

void format_value(string& out, remove_recurse_result value, array_const_ref<char>) {
    append_code_text(out, static_cast<std::int32_t>(value), remove_recurse_texts);
}

remove_recurse_result try_remove_recurse(const path& p) {
    return try_remove_recurse(p.to_string().view());
}

} // namespace folder

} // namespace krel::filesystem2
