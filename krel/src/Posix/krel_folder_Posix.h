#pragma once

// The Linux side of the folder operations (krel_folder.h): creating and removing one folder, reading a
// folder's entries and removing entries inside an open folder without following links.
//
// Functions that return an int return 0 on success and the errno value of the failed call otherwise
// (EINVAL for a path text that names no file, see to_c_path); none of them logs.

#include "Posix/krel_file_Posix.h"
#include "krel_folder.h"
#include "krel_string.h"

namespace krel::posix {

// mkdir with mode 0700.
int make_directory(string_ref native_path);

// rmdir.
int remove_directory(string_ref native_path);

filesystem2::remove_directory_result remove_directory_result_of(int code) noexcept;

// The result of a failed listing: Not Found, Access Denied or General Error.
filesystem2::delete_result list_result_of(int code) noexcept;

// Opens a folder for reading its entries, refusing a symbolic link (O_NOFOLLOW), close-on-exec.
int open_folder_no_follow(const char* path, int& fd);

// Opens the folder `name` inside the open folder `folder_fd` as open_folder_no_follow does.
int open_subfolder(int folder_fd, const char* name, int& fd);

// Kind and size of the entry `name` of the open folder, without following a link (fstatat).
int describe_entry(int folder_fd, const char* name, descriptor_info& out);

// Removes the entry `name` of the open folder: a folder (which must be empty) or anything else.
int remove_entry(int folder_fd, const char* name, bool folder);

// An open folder whose entries are read one by one; closes the folder when destroyed.
class folder_reader {
public:
    folder_reader() noexcept = default;
    ~folder_reader();
    folder_reader(const folder_reader&) = delete;
    folder_reader& operator=(const folder_reader&) = delete;

    // opendir. ENOENT for a text that names no file.
    int open(string_ref native_path);

    // fdopendir: takes over the open folder `fd`, which is closed also when this fails.
    int adopt(int fd);

    // The next entry: 0 with `name` set (nullptr after the last entry) and `listed_folder` telling
    // whether the listing calls it a folder, or the errno value of a failed read. The name stays
    // valid until the next call.
    int next(const char*& name, bool& listed_folder);

    // The descriptor of the open folder, for the functions above that take one.
    int descriptor() const noexcept;

private:
    void* _stream = nullptr; // DIR*
};

} // namespace krel::posix
