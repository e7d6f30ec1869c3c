// The desktop's persistent store: the entries of [General] in the INI file "persistentStorage.ini"
// of the application's data folder, beside (and apart from) the application's own settings file,
// in the form the desktop toolkit reads and writes (Desktop/Storage/IniDocument.h). A key's text is
// stored as a string entry under the key's name: "isTranslationsModeEnabled=1".
//
// Every read and write goes to the file, which another process (the application's toolkit) may keep
// entries in as well: a write reads the file again, changes only its own entry and replaces the file
// atomically, 0600.
//
// Failures: a missing file reads as no entries and is created by the first write. A file that is
// there but cannot be read (a folder in its place, a folder of its path that is a file, an I/O or
// permission error) reads as no entries, logged at Error, and is never replaced: a write raises
// krel::io_exception "Could not read %{}, so it is kept and nothing is saved: %{}" (the path, the
// system's reason), so that its entries are not lost to a file made from nothing. A save that fails
// raises krel::io_exception "Could not save %{}" and leaves the file as it was.
//
// Thread: the caller's; one store per file in a process.
#pragma once

#include "krel_filesystem_path.h"
#include "krel_string.h"

#include "shared/PreferenceKeys/KeyRing.h"

namespace Rurezizer::PersistentStorage {

class DesktopPersistentStorage final : public ::PreferenceKeys::KeyStorage {
public:
    static constexpr char fileName[] = "persistentStorage.ini";

    explicit DesktopPersistentStorage(krel::filesystem2::path file);
    ~DesktopPersistentStorage() override;

    // KeyStorage
    krel::string readValue(krel::string_ref name, const ::PreferenceKeys::BasicKey& key) override;
    void writeValue(krel::string_ref name, krel::string_ref text) override;

    const krel::filesystem2::path& file() const noexcept { return _file; }

private:
    krel::filesystem2::path _file;
};

} // namespace Rurezizer::PersistentStorage
