// Schema migrations of an object-mapping database. The owner declares an ordered list of steps, each
// a version text and a callback that adds statements to a QueryBuilder; run() applies the steps after
// the version recorded in the database's migration table, and records the last one, all in one
// transaction: a run reaches the last declared version or changes nothing.
//
// Versions are opaque texts compared byte for byte ("01" is not "1"); the list's order is the order
// of the steps. A database that already holds schema objects when the migration table is first made
// records the base version (empty unless set) as already applied; a database without any records
// the empty version, so every step runs.
//
// The migration table "_migrations_table_internal_please_dont_collide_with_anything_else" has one
// column "version" TEXT NOT NULL and one row; it is part of every migrated database's format.
//
// Failures: setting up or reading the migration table raises krel::no_value_in_result_exception
// ("Failed to check migration table", "Failed to create migration table", "Failed to save migration
// version", "Failed to get current version", with SQLite's text as "Err: %{}"); a failed step or a
// stored version the list does not know ("Existing database is newer than the current migrations")
// comes back as the result; an exception from a step's callback passes through before anything ran.
//
// Thread: the caller's; the connection must not be used elsewhere during the run.
#pragma once

#include "shared/ORM/ORM.h"

#include "krel_callback.h"

namespace ORM {

struct Migration {
    // The version the database has once this step and those before it are applied; not empty.
    krel::string version;
    // Adds the step's statements; executes nothing itself.
    krel::callback<void(QueryBuilder&)> apply;
};

struct MigrationRecord {
    struct Schema {
        static constexpr krel::meta::string_literal tableName =
            "_migrations_table_internal_please_dont_collide_with_anything_else";
        Field<krel::string, "version", "TEXT NOT NULL"> version;
        static constexpr auto columns() { return std::tuple(&Schema::version); }
    };
};

// A value: every operation returns a new list and leaves its operand unchanged.
class Migrations {
public:
    Migrations() = default;

    // A copy with the step appended. Raises krel::runtime_exception "Invalid migration" for an empty
    // version or an unset callback.
    [[nodiscard]] Migrations add(Migration migration) const;
    [[nodiscard]] Migrations add(krel::string version, krel::callback<void(QueryBuilder&)> apply) const;
    [[nodiscard]] Migrations withBaseVersion(krel::string version) const;

    // Brings the database to the last declared version (an empty list only makes sure the migration
    // table exists).
    [[nodiscard]] krel::result<void, krel::string> run(Database::Db& db) const;

    const krel::array<Migration>& steps() const noexcept { return _steps; }

private:
    void ensureMigrationTable(Database::Db& db) const;
    krel::optional<krel::string> currentVersion(Database::Db& db) const;
    [[nodiscard]] krel::result<void, krel::string> applyMigrations(Database::Db& db, std::int32_t from, std::int32_t to,
                                                                   const Migration& target) const;

    krel::array<Migration> _steps;
    krel::string _baseVersion;
};

} // namespace ORM
