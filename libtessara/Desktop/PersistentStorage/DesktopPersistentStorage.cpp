/*
 * Keeps preference values as entries of an INI file, with no copy in memory: each read loads and
 * parses the whole file, and each write loads it, changes one entry and saves the full document.
 * Both start from the same file reader but treat failure differently, since a read can answer with
 * empty text while a write must not go on from contents it could not load.
 */
#include "Desktop/PersistentStorage/DesktopPersistentStorage.h"

#include <cstring>

#include "krel_exception.h"
#include "krel_file_contents.h"
#include "krel_incident.h"
#include "krel_location.h"

#include "Desktop/Storage/IniDocument.h"
#include "shared/Storage/Posix/StorageFile_Posix.h"

namespace Rurezizer::PersistentStorage {

namespace {

namespace files = Rurezizer::Storage::posix;

// The result refers to strerror's own buffer, which a later strerror call may overwrite, so it has
// to be used at once, as the message formatting below does.
krel::string_ref reasonOf(int error) {
    const char* text = std::strerror(error);
    return krel::string_ref(text, static_cast<std::int32_t>(std::strlen(text)));
}

} // namespace

DesktopPersistentStorage::DesktopPersistentStorage(krel::filesystem2::path file) : _file(std::move(file)) {}

DesktopPersistentStorage::~DesktopPersistentStorage() = default;

krel::string DesktopPersistentStorage::readValue(krel::string_ref name, const ::PreferenceKeys::BasicKey&) {
    const krel::string path = _file.to_string();
    krel::string bytes;
    const files::ReadResult read = files::readWholeFile(path.view(), bytes);
    // A file that does not exist yet is normal before the first write, so nothing is logged.
    if (read.outcome == files::ReadOutcome::absent)
        return krel::string();
    if (read.outcome != files::ReadOutcome::read) {
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("Could not read the persistent storage");
            s.add_field("Path", path);
            s.add_field("Errno", read.error);
        }
        return krel::string();
    }
    // A missing entry gives the same empty text as a missing or unreadable file; callers cannot
    // tell these cases apart from the return value.
    return Storage::IniDocument(bytes.view()).value(name).value_or(krel::string());
}

void DesktopPersistentStorage::writeValue(krel::string_ref name, krel::string_ref text) {
    const krel::string path = _file.to_string();
    krel::string bytes;
    const files::ReadResult read = files::readWholeFile(path.view(), bytes);
    // Only a failed read stops the write. An absent file continues with empty bytes, so the
    // document starts blank and the save creates the file with this one entry.
    if (read.outcome == files::ReadOutcome::failed) {
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("Could not read the persistent storage; not replacing it");
            s.add_field("Path", path);
            s.add_field("Errno", read.error);
        }
        krel::raise(krel::io_exception(
                        krel::string::format("Could not read %{}, so it is kept and nothing is saved: %{}",
                                             path.view(), reasonOf(read.error))),
                    KREL_LOCATION);
    }
    // Parsing the bytes just read, rather than an earlier copy, carries over entries that another
    // process has added since the last access.
    Storage::IniDocument document(bytes.view());
    document.setValue(name, text);
    const krel::string& saved = document.bytes();
    if (!krel::file_contents::atomic_save(
            path.view(), krel::array_const_ref<unsigned char>(
                             reinterpret_cast<const unsigned char*>(saved.data()), saved.size()))) {
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("Could not save the persistent storage");
            s.add_field("Path", path);
        }
        // Logging alone would let the caller believe the value was stored, so the failure is
        // raised as well.
        krel::raise(krel::io_exception(krel::string::format("Could not save %{}", path.view())),
                    KREL_LOCATION);
    }
}

} // namespace Rurezizer::PersistentStorage
