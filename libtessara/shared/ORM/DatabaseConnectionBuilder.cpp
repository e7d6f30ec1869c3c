#include "shared/ORM/DatabaseConnectionBuilder.h"

#include "krel_file.h"
#include "krel_folder.h"
#include "krel_formatter.h"

#include <sqlite3.h>


namespace ORM {

namespace {

constexpr std::int32_t keySize = 32;

enum class Readback { readable, unreadable };

// Reads the header's 512 bytes (fewer in a short file) as the encrypting layer would, and the size.
Readback readHead(const krel::string& file, std::int64_t& size) {
    krel::filesystem2::file::open_result opened;
    krel::filesystem2::file::file_handle f =
        krel::filesystem2::file::open(file, krel::filesystem2::file::open_existing | krel::filesystem2::file::access_read,
                                      &opened);
    if (!f.valid())
        return Readback::unreadable;
    try {
        unsigned char head[512];
        (void)krel::filesystem2::file::read(f, head, static_cast<std::int32_t>(sizeof head));
        size = krel::filesystem2::file::size(f);
    } catch (const krel::exception&) {
        return Readback::unreadable;
    }
    return Readback::readable;
}

} // namespace

namespace hidden {

bool definiteMismatch(const ORMError& error, const krel::string& file) {
    const int code = error.sqliteCode() & 0xFF;
    if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT)
        return true;
    if (code != SQLITE_CANTOPEN)
        return false;
    // The encrypting layer answers CANTOPEN both for a file it cannot decrypt and for one the system
    // would not open; only a file that reads back fine is the former.
    std::int64_t size = 0;
    if (readHead(file, size) == Readback::unreadable)
        return false;
    // An empty file is a new database to the encrypting layer, so its refusal came from elsewhere.
    return size > 0;
}

} // namespace hidden

namespace {

// "<file><suffix>", or "<file><suffix>-N" for the first N that is free.
krel::string freeName(const krel::string& file, krel::string_ref suffix) {
    krel::string candidate = file;
    candidate.append(suffix);
    for (int n = 1; krel::filesystem2::get_kind(candidate) != krel::filesystem2::kind::not_found; ++n)
        candidate = krel::string::format("%{}%{}-%{d}", file, suffix, n);
    return candidate;
}

} // namespace

namespace hidden {

bool moveAside(const krel::string& file) {
    const krel::string target = freeName(file, ".unreadable");
    if (krel::filesystem2::move_file(file, target, false) != krel::filesystem2::file_operation_result::success)
        return false;
    for (krel::string_ref companion : {krel::string_ref("-journal"), krel::string_ref("-wal"), krel::string_ref("-shm")}) {
        krel::string from = file;
        from.append(companion);
        if (krel::filesystem2::get_kind(from) != krel::filesystem2::kind::file)
            continue;
        krel::string to = target;
        to.append(companion);
        // A journal left behind would be replayed into the new database; if it cannot move, it must
        // not stay under the database's name either.
        if (krel::filesystem2::move_file(from, to, false) != krel::filesystem2::file_operation_result::success)
            (void)krel::filesystem2::delete_file(from);
    }
    return true;
}

} // namespace hidden

DatabaseConnectionBuilder::DatabaseConnectionBuilder(krel::filesystem2::path path, int locationKind)
    : _uri(path.to_string()), _filePath(std::move(path)), _locationKind(locationKind) {}

DatabaseConnectionBuilder& DatabaseConnectionBuilder::setKey(const krel::sensitive_pod_buffer<unsigned char>& key) {
    _key = key;
    return *this;
}

DatabaseConnectionBuilder& DatabaseConnectionBuilder::setFailurePolicy(int policy) {
    _failurePolicy = policy;
    return *this;
}

DatabaseConnectionBuilder&
DatabaseConnectionBuilder::setPathService(krel::weak_ptr<Rurezizer::Filesystem::PathService> pathService) {
    _pathService = std::move(pathService);
    return *this;
}

DatabaseConnectionBuilder& DatabaseConnectionBuilder::setOnRecreate(krel::callback<void()> onRecreate) {
    _onRecreate = std::move(onRecreate);
    return *this;
}

void DatabaseConnectionBuilder::checkKey() const {
    if (!_key)
        return;
    if (_key->size() < keySize)
        krel::throw_general_exception("Key is too short required is at least 32 bytes", KREL_LOCATION);
    if (_failurePolicy && *_failurePolicy == 0 && _key->size() > keySize)
        krel::throw_general_exception("Key is too long required is at most 32 bytes", KREL_LOCATION);
}

krel::result<krel::auto_ptr<Database::Db>, ORMError> DatabaseConnectionBuilder::build() {
    if (!_uri)
        krel::throw_general_exception("Database URI is not set", KREL_LOCATION);
    // Before anything on disk changes.
    checkKey();
    if (_filePath && _locationKind && *_locationKind == 0 &&
        krel::filesystem2::create_parent_directories(*_filePath) != krel::filesystem2::create_directories_result::success)
        krel::throw_general_exception("Failed to create parent directories for the database file", KREL_LOCATION);

    auto first = open();
    if (first || !_filePath || !_key)
        return first;
    if (_failurePolicy.value() != 1)
        return first;

    const krel::string file = _filePath->to_string();
    const krel::filesystem2::kind kind = krel::filesystem2::get_kind(file);
    if (kind != krel::filesystem2::kind::file)
        krel::throw_general_exception(krel::string::format("File was expected at %{}, but was %{}", file, kind),
                                      KREL_LOCATION);
    if (!hidden::definiteMismatch(first.error(), file) || !hidden::moveAside(file))
        return first;
    if (_onRecreate)
        (*_onRecreate)();
    return open();
}

krel::result<krel::auto_ptr<Database::Db>, ORMError> DatabaseConnectionBuilder::open() {
    if (!_key)
        return Database::openDatabase(*_uri, _pathService);
    checkKey();
    const krel::sensitive_pod_buffer<unsigned char> key(_key->view().sub(0, keySize));
    return Database::openEncryptedDatabase(*_uri, key.view(), _pathService);
}

} // namespace ORM
