// Helpers of the object-mapping tests: a path service that names a temporary folder, and opening
// databases with the failure shown.
#pragma once

#include "shared/Filesystem/Impl/PathServiceImpl.h"
#include "shared/ORM/ORM.h"

#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace orm_test {

// Every root is one folder; nothing is created.
class FolderPathService final : public Rurezizer::Filesystem::PathServiceImpl {
public:
    explicit FolderPathService(std::string folder) : _folder(std::move(folder)) {}
    krel::filesystem2::path getDataPath() override { return root(); }
    krel::filesystem2::path getCachePath() override { return root(); }
    krel::filesystem2::path getTempPath() override { return root(); }

private:
    krel::filesystem2::path root() const { return krel::filesystem2::path(krel::string_ref(_folder)); }
    std::string _folder;
};

inline krel::auto_ptr<ORM::Database::Db> openPlain(const std::string& file,
                                                   krel::weak_ptr<Rurezizer::Filesystem::PathService> paths = {}) {
    auto opened = ORM::Database::openDatabase(krel::string(std::string_view(file)), std::move(paths));
    if (!opened) {
        krel::string message;
        opened.error().message(message);
        ADD_FAILURE() << storage_test::str(message);
        return {};
    }
    return opened.take_value();
}

inline std::string errorText(const ORM::ORMError& e) {
    krel::string message;
    e.message(message);
    return storage_test::str(message);
}

// Runs the statement through a builder; the failure text or "".
inline std::string run(ORM::Database::Db& db, const char* sql) {
    ORM::QueryBuilder b;
    b.add(sql, {});
    auto r = b.execute(db);
    return r ? std::string() : storage_test::str(r.error());
}

// The first column of the query's first row as text ("<no row>", "NULL", a number's digits, the bytes
// of a text or blob).
inline std::string firstColumn(ORM::Database::Db& db, const std::string& query) {
    auto c = db.query(ORM::Database::Query{krel::string(krel::string_ref(query)), {}});
    if (!c->next())
        return "<no row>";
    const auto row = c->getRow();
    const ORM::SQLitePrimitive& v = row.begin()->second;
    if (v.holds<std::nullptr_t>())
        return "NULL";
    if (const auto* t = v.get_if<krel::string>())
        return storage_test::str(*t);
    if (const auto* b = v.get_if<krel::array<unsigned char>>())
        return std::string(reinterpret_cast<const char*>(b->data()), static_cast<std::size_t>(b->size()));
    return std::to_string(v.get<std::int64_t>());
}

} // namespace orm_test
