// The stores' names against what they name: SQLite's schema table answers a query built from its
// column names, and the mapped tables of the blob store, its chunk assembler and the migration record
// declare exactly the columns the constants list, in order.

#include "shared/Storage/StoreNames.h"

#include "shared/Filesystem/BlobChunkAssembler.h"
#include "shared/Filesystem/BlobStore.h"
#include "shared/ORM/Migration.h"

#include "orm_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

namespace Names = Rurezizer::StoreNames;
using strings = std::vector<std::string>;

template <class Schema> strings columnsOf() {
    const Schema schema{};
    strings out;
    std::apply([&](auto... member) { (out.push_back(storage_test::str((schema.*member).name)), ...); },
               Schema::columns());
    return out;
}

template <std::size_t N> strings listed(const std::string_view (&names)[N]) {
    return strings(std::begin(names), std::end(names));
}

TEST(StoreNames, SchemaTableColumnsAreSqlitesOwn) {
    storage_test::TempFolder folder;
    auto db = orm_test::openPlain(folder / "names.db");
    ASSERT_TRUE(db);
    ASSERT_EQ(orm_test::run(*db, "CREATE TABLE people (name TEXT)"), "");
    const std::string from = " FROM " + std::string(Names::SchemaTable::table) + " WHERE " +
                             std::string(Names::SchemaTable::name) + " = 'people'";
    struct {
        std::string_view column;
        const char* expected; // nullptr: any number
    } cases[] = {
        {Names::SchemaTable::type, "table"},
        {Names::SchemaTable::name, "people"},
        {Names::SchemaTable::tblName, "people"},
        {Names::SchemaTable::rootpage, nullptr},
        {Names::SchemaTable::sql, "CREATE TABLE people (name TEXT)"},
    };
    ASSERT_EQ(std::size(cases), std::size(Names::SchemaTable::columns));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].column));
        EXPECT_EQ(cases[i].column, Names::SchemaTable::columns[i]);
        const std::string value = orm_test::firstColumn(*db, "SELECT " + std::string(cases[i].column) + from);
        if (cases[i].expected) {
            EXPECT_EQ(value, cases[i].expected);
        } else {
            EXPECT_FALSE(value.empty());
            EXPECT_EQ(value.find_first_not_of("0123456789"), std::string::npos) << value;
        }
    }
}

TEST(StoreNames, MappedTablesDeclareTheListedColumns) {
    using Rurezizer::Filesystem::BlobChunkAssembler;
    using Rurezizer::Filesystem::BlobStore;
    EXPECT_EQ(columnsOf<BlobStore::BlobRecord::Schema>(), listed(Names::BlobRecord::columns));
    EXPECT_EQ(columnsOf<BlobStore::MetaData::Schema>(), listed(Names::BlobMetaData::columns));
    EXPECT_EQ(columnsOf<BlobChunkAssembler::Chunk::Schema>(), listed(Names::BlobChunk::columns));
    EXPECT_EQ(columnsOf<ORM::MigrationRecord::Schema>(), strings{std::string(Names::SchemaVersion::version)});
    // Written in this order by the backup.
    EXPECT_EQ(listed(Names::Backup::Files::columns),
              (strings{"expansion", "path", "fileData", "lastModified", "metadata"}));
}

} // namespace
