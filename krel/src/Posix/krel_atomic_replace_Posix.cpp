#include "Posix/krel_atomic_replace_Posix.h"

#include "Posix/krel_file_Posix.h"
#include "krel_file.h"
#include "krel_string.h"

#include <unistd.h>

namespace krel::posix {

bool replace_file_atomically(array_const_ref<char> path, array_const_ref<unsigned char> bytes) {
    return replace_file_atomically(path, [bytes](const filesystem2::file::file_handle& file) {
        return filesystem2::file::write(file, bytes.data(), bytes.size()) == bytes.size();
    });
}

bool replace_file_atomically(array_const_ref<char> path,
                             const callback<bool(const filesystem2::file::file_handle&)>& fill) {
    string target;
    if (!to_c_path(path, target))
        return false;
    filesystem2::file::file_handle file;
    string temporary;
    if (create_temporary_beside(path, file, temporary) != 0)
        return false;
    bool written = false;
    try {
        written = fill(file);
    } catch (const krel::exception&) {
        written = false;
    } catch (...) {
        // A bug or exhausted memory goes on to the caller; the half-written temporary does not stay.
        ::unlink(temporary.c_str());
        throw;
    }
    written = written && sync_descriptor(file.get()) == 0;
    written = file.close() && written;
    if (!written || rename_file(temporary.c_str(), target.c_str(), true) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return sync_parent_folder(path) == 0;
}

} // namespace krel::posix
