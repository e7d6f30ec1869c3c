// ORM::DatabaseConnectionBuilder: opens a database file of the object mapping, plain or encrypted,
// after making its folders, and decides what to do with a file that will not open.
//
// Failure policies (with a key and a file path):
//   0  a file that cannot be opened is an error; the key must be exactly 32 bytes.
//   1  a file that is definitely not a database of this key is moved aside and a new one made; a
//      longer key is cut to its first 32 bytes.
// "Definitely" means SQLite found no database or a damaged one (NOTADB, CORRUPT), or the encrypting
// layer refused a file that reads back fine from disk (another key, a plain database, a damaged or
// cut header). Busy, locked, I/O, full-disk and permission failures never count: the file may be
// perfectly good and only unreachable for now, so the failure is returned and the file left alone.
// The old file (and its journal) is renamed to "<name>.unreadable" (or "<name>.unreadable-N" when
// that exists) beside the database, never deleted, and onRecreate runs before the new file is made.
//
// Misuse and file-system failures raise krel::general_exception; failures to open come back as the
// result's ORMError.
//
// Thread: built and used on one thread; the key is wiped when the builder goes.
#pragma once

#include "shared/ORM/ORM.h"

#include "krel_byte_buffer.h"
#include "krel_callback.h"
#include "krel_filesystem_path.h"

namespace ORM {

class DatabaseConnectionBuilder {
public:
    // locationKind 0: a file on disk whose parent folders are created before opening.
    DatabaseConnectionBuilder(krel::filesystem2::path path, int locationKind);

    DatabaseConnectionBuilder(DatabaseConnectionBuilder&&) noexcept = default;
    DatabaseConnectionBuilder& operator=(DatabaseConnectionBuilder&&) noexcept = default;

    // Set means encrypted. Copied.
    DatabaseConnectionBuilder& setKey(const krel::sensitive_pod_buffer<unsigned char>& key);
    DatabaseConnectionBuilder& setFailurePolicy(int policy);
    DatabaseConnectionBuilder& setPathService(krel::weak_ptr<Rurezizer::Filesystem::PathService> pathService);
    DatabaseConnectionBuilder& setOnRecreate(krel::callback<void()> onRecreate);

    // The open database, or the error of the last attempt. Raises krel::general_exception "Database
    // URI is not set", "Key is too short required is at least 32 bytes", "Key is too long required is
    // at most 32 bytes" (policy 0), "Failed to create parent directories for the database file", and
    // under policy 1 "File was expected at %{}, but was %{}" (the path and its kind) or the empty
    // optional's error when the policy is unset.
    [[nodiscard]] krel::result<krel::auto_ptr<Database::Db>, ORMError> build();

private:
    [[nodiscard]] krel::result<krel::auto_ptr<Database::Db>, ORMError> open();
    void checkKey() const;

    krel::optional<krel::string> _uri;
    krel::weak_ptr<Rurezizer::Filesystem::PathService> _pathService;
    krel::optional<krel::filesystem2::path> _filePath;
    krel::optional<int> _locationKind;
    krel::optional<int> _failurePolicy;
    krel::optional<krel::sensitive_pod_buffer<unsigned char>> _key;
    krel::optional<krel::callback<void()>> _onRecreate;
};

namespace hidden {
// Whether the failed open of an encrypted database at `file` shows a file that is definitely not a
// database of the key (see the policies above), rather than one that could not be reached.
bool definiteMismatch(const ORMError& error, const krel::string& file);
// Renames the database file (and its journal, WAL and shared-memory companions) to the first free
// "<file>.unreadable[-N]"; false when the database could not be moved and stays where it was.
bool moveAside(const krel::string& file);
} // namespace hidden

} // namespace ORM
