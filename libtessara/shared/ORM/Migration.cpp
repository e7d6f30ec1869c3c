#include "shared/ORM/Migration.h"

namespace ORM {

namespace {

// SQLite's own catalogue; only counted, so it declares no column.
struct SqliteMaster {
    static constexpr krel::meta::string_literal tableName = "sqlite_master";
    static constexpr auto columns() { return std::tuple<>(); }
};

using Record = MigrationRecord::Schema;

} // namespace

Migrations Migrations::add(Migration migration) const {
    if (migration.version.empty() || !migration.apply)
        krel::raise(krel::runtime_exception("Invalid migration"), KREL_LOCATION);
    Migrations copy(*this);
    copy._steps.push_back(std::move(migration));
    return copy;
}

Migrations Migrations::add(krel::string version, krel::callback<void(QueryBuilder&)> apply) const {
    return add(Migration{std::move(version), std::move(apply)});
}

Migrations Migrations::withBaseVersion(krel::string version) const {
    Migrations copy(*this);
    copy._baseVersion = std::move(version);
    return copy;
}

void Migrations::ensureMigrationTable(Database::Db& db) const {
    const auto objects = fetchAggregate(db, count<SqliteMaster>());
    const double objectCount = objects.value("Failed to check migration table", KREL_LOCATION);
    const krel::string initial = objectCount == 0 ? krel::string() : _baseVersion;

    const auto created = QueryBuilder().createTable<Record>().execute(db);
    (void)created.value("Failed to create migration table", KREL_LOCATION);

    const auto rows = fetchAggregate(db, count<Record>());
    if (rows.value("Failed to check migration table", KREL_LOCATION) != 0)
        return;
    Record row = defaults<Record>();
    row.version = initial;
    const auto saved = QueryBuilder().with(insert(InsertValues<Record>().add(row))).execute(db);
    (void)saved.value("Failed to save migration version", KREL_LOCATION);
}

krel::optional<krel::string> Migrations::currentVersion(Database::Db& db) const {
    ensureMigrationTable(db);
    auto rows = fetch(db, select<Record>().limit(1));
    const krel::array<Record>& found = rows.value("Failed to get current version", KREL_LOCATION);
    if (found.empty() || found[0].version.get().empty())
        return nullptr;
    return found[0].version.get();
}

krel::result<void, krel::string> Migrations::run(Database::Db& db) const {
    if (_steps.empty()) {
        ensureMigrationTable(db);
        return krel::result<void, krel::string>::success();
    }
    const std::int32_t n = _steps.size();
    const Migration& last = _steps[n - 1];
    const krel::optional<krel::string> stored = currentVersion(db);
    if (!stored)
        return applyMigrations(db, 0, n, last);
    if (*stored == last.version.view())
        return krel::result<void, krel::string>::success();
    for (std::int32_t i = 0; i < n; ++i) {
        if (_steps[i].version == stored->view())
            return applyMigrations(db, i + 1, n, last);
    }
    return krel::result<void, krel::string>::failure("Existing database is newer than the current migrations");
}

krel::result<void, krel::string> Migrations::applyMigrations(Database::Db& db, std::int32_t from, std::int32_t to,
                                                             const Migration& target) const {
    QueryBuilder steps;
    for (std::int32_t i = from; i < to; ++i)
        _steps[i].apply(steps);
    const QueryBuilder batch =
        QueryBuilder().concat(steps).with(update<Record>().set(&Record::version, target.version).toQuery());
    auto done = batch.execute(db);
    if (!done)
        return krel::result<void, krel::string>::failure(done.take_error());
    return krel::result<void, krel::string>::success();
}

} // namespace ORM
