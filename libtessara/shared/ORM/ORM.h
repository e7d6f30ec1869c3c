// The object mapping over SQLite.
//
// Lower layer: the values that cross the boundary (SQLitePrimitive, what SQLite stores; FieldValue,
// what a mapped column holds) and their conversion; one statement (Database::Query); the database
// handle Db over a driver (SharedPlatformDriver.h) and its cursor; and QueryBuilder, an ordered list
// of statements executed as one transaction.
//
// Upper layer: mapped tables. A record type declares a nested Schema whose members are ORM::Field
// columns, and from it come the statements that create the table and its indexes, insert, select
// (conditions, order, paging), update, delete and count, always as SQL text with "?" placeholders
// plus the values bound to them; rows read back are decoded by column name.
//
//     struct Entry {
//         struct Schema {
//             static constexpr krel::meta::string_literal tableName = "entry";
//             // Optional: static constexpr krel::meta::string_literal tableConstraints = "UNIQUE(\"a\")";
//             ORM::Field<krel::string, "id", "TEXT PRIMARY KEY NOT NULL"> id;
//             ORM::Field<krel::optional<std::int64_t>, "size", "INTEGER"> size;
//             static constexpr auto columns() { return std::tuple(&Schema::id, &Schema::size); }
//         };
//     };
//     auto rows = ORM::fetch(db, ORM::select<Entry::Schema>().where(ORM::equals(&Entry::Schema::id, id)));
//
// Values never enter SQL text: they are bound parameters. Table, column and index names come from the
// declarations (compile-time texts) and are always double-quoted; every statement ends with ";".
//
// Failures: a failed statement comes back as a failed krel::result with SQLite's text; misuse of the
// builders and rows that do not fit their schema raise ORMError; impossible conversions raise
// krel::runtime_exception ("... this shouldn't happen.").
//
// Thread: builders, clauses and rows are plain values. A Db and its cursors are used by one thread at
// a time; a cursor must be destroyed before its Db.
#pragma once

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_optional.h"
#include "krel_result.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_time_common.h"
#include "krel_variant.h"

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

namespace Rurezizer::Filesystem {
class PathService;
}

namespace ORM {

// What SQLite stores: NULL, INTEGER, REAL, BLOB, TEXT (in this alternative order).
using SQLitePrimitive =
    krel::variant<std::nullptr_t, std::int64_t, double, krel::array<unsigned char>, krel::string>;

// What a mapped column holds; an empty optional stands for NULL.
using FieldValue =
    krel::variant<bool, krel::optional<bool>, int, krel::optional<int>, std::int64_t, krel::optional<std::int64_t>,
                  krel::time::unix_timestamp64, krel::optional<krel::time::unix_timestamp64>, float,
                  krel::optional<float>, double, krel::optional<double>, krel::string, krel::optional<krel::string>,
                  krel::array<unsigned char>, krel::optional<krel::array<unsigned char>>>;

// The mapping's error. When it reports a failed SQLite call it also carries SQLite's primary and
// extended result codes (0 otherwise), so that callers can tell a damaged file from a busy or
// unreadable one.
class ORMError : public krel::make_exception_type<krel::runtime_exception> {
public:
    explicit ORMError(krel::array_const_ref<char> message, std::int32_t sqliteCode = 0,
                      std::int32_t sqliteExtendedCode = 0)
        : make_exception_type(message), _sqliteCode(sqliteCode), _sqliteExtendedCode(sqliteExtendedCode) {}
    explicit ORMError(const char* message) : ORMError(krel::array_const_ref<char>(message)) {}

    std::int32_t sqliteCode() const noexcept { return _sqliteCode; }
    std::int32_t sqliteExtendedCode() const noexcept { return _sqliteExtendedCode; }

private:
    std::int32_t _sqliteCode;
    std::int32_t _sqliteExtendedCode;
};

// "%{}" hook: the error's message (used when a failed result's value is demanded).
void format_value(krel::string& out, const ORMError& error, krel::array_const_ref<char> modifier);

namespace Database {

// One statement: the i-th "?" of `sql` is bound to params[i].
struct Query {
    krel::string sql;
    krel::array<SQLitePrimitive> params;
};

// One result row by column name (sorted by the names' bytes, unique).
using Row = krel::array_map<krel::string, SQLitePrimitive>;

// One prepared statement stepped row by row. Read: next() until false, getRow() after each true, then
// isOk() (and getError() when it is false).
class Cursor {
public:
    virtual ~Cursor() = default;
    // True when a row is available; false at the end or after a failure.
    virtual bool next() = 0;
    // The current row. Raises krel::runtime_exception "No row to return" when there is none and
    // "Cursor is not ok" after a failure.
    virtual Row getRow() = 0;
    // False for good once preparing, binding or stepping failed.
    virtual bool isOk() = 0;
    // The failure text; empty while the cursor is ok.
    virtual krel::optional<krel::string> getError() = 0;
};

class PlatformDriver {
public:
    virtual ~PlatformDriver() = default;
    // A cursor for the statement; SQL failures are reported through the cursor, never raised.
    virtual krel::auto_ptr<Cursor> query(const Query& query) = 0;
    // The same for a query that outlives the cursor, whose texts and bytes the cursor may use in
    // place instead of copying them.
    virtual krel::auto_ptr<Cursor> queryInPlace(const Query& query) { return this->query(query); }
    // Rows changed by the most recent INSERT, UPDATE or DELETE on the connection.
    virtual std::int64_t getChangeCount() = 0;
};

// An open database; destroying it closes the database.
class Db {
public:
    explicit Db(krel::auto_ptr<PlatformDriver> driver) noexcept : _driver(std::move(driver)) {}
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    krel::auto_ptr<Cursor> query(const Query& query) { return _driver->query(query); }
    // `query` must outlive the cursor.
    krel::auto_ptr<Cursor> queryInPlace(const Query& query) { return _driver->queryInPlace(query); }
    std::int64_t getChangeCount() { return _driver->getChangeCount(); }

private:
    krel::auto_ptr<PlatformDriver> _driver;
};

// Open (creating when missing) a database file, read-write, with foreign keys enforced; the encrypted
// form keeps every file of the database encrypted under the key. The path service gives SQLite's
// temporary directory when this is the first open database of the process. A failure is the error
// "Failed to create database, because: %{}" (the cause's description), nothing left open or
// registered.
[[nodiscard]] krel::result<krel::auto_ptr<Db>, ORMError>
openEncryptedDatabase(const krel::string& path, krel::array_const_ref<unsigned char> key,
                      krel::weak_ptr<Rurezizer::Filesystem::PathService> pathService);
[[nodiscard]] krel::result<krel::auto_ptr<Db>, ORMError>
openDatabase(const krel::string& path, krel::weak_ptr<Rurezizer::Filesystem::PathService> pathService);

} // namespace Database

// An ordered list of statements; a plain value (copies are independent). Executing it runs the
// statements as one transaction: BEGIN, the statements in order, COMMIT; the first statement that
// fails rolls the transaction back and its text comes back as the failure. Builders do not nest.
class QueryBuilder {
public:
    QueryBuilder() = default;

    // Appends one statement in place.
    void add(krel::string sql, krel::array<SQLitePrimitive> params);
    // Appends every statement of another builder in place.
    void append(const QueryBuilder& other);
    // A copy with one statement more.
    [[nodiscard]] QueryBuilder with(Database::Query query) const&;
    [[nodiscard]] QueryBuilder with(Database::Query query) &&;
    // This builder's statements followed by the other's.
    [[nodiscard]] QueryBuilder concat(const QueryBuilder& other) const;
    // Empty when empty; otherwise "BEGIN TRANSACTION;", the statements, "COMMIT;".
    [[nodiscard]] QueryBuilder wrapInTransaction() const;

    // A copy with CREATE TABLE IF NOT EXISTS for the schema appended (its columns, then its table
    // constraints).
    template <class Schema> [[nodiscard]] QueryBuilder createTable() const;
    // A copy with CREATE [UNIQUE] INDEX IF NOT EXISTS "<table>_<col>_<col>" over the columns appended.
    template <class Schema, class... Members>
    [[nodiscard]] QueryBuilder createIndex(bool unique, Members... columns) const;

    // Runs the builder as one transaction on db. Success: db's change count (that of the last data
    // statement). An empty builder runs nothing and succeeds. The builder is left unchanged. When a
    // transaction is already open on the connection the BEGIN fails and nothing is rolled back: the
    // open transaction is the caller's.
    [[nodiscard]] krel::result<std::int64_t, krel::string> execute(Database::Db& db) const;

    const krel::array<Database::Query>& queries() const noexcept { return _queries; }

private:
    krel::array<Database::Query> _queries;
};

namespace hidden {

struct ParamMapper {
    // Stores a value read from SQLite into the field, keeping the field's alternative. INTEGER goes to
    // bool (non-zero), int, int64 and timestamps; an INTEGER outside the 32-bit range read into an int
    // gives 0 rather than its low 32 bits, so that a stored size or count never turns into a small
    // plausible number. REAL goes to float (rounded) and double; TEXT to strings; BLOB to bytes; NULL
    // only to optional forms (empty). Raises krel::runtime_exception "Missing value, this shouldn't
    // happen." for a valueless value and "Unknown conversion from sqlite type, this shouldn't
    // happen." for anything else.
    static void fillPrimitive(const SQLitePrimitive& value, FieldValue& field);
    // The value to bind: never fails (a valueless field and an empty optional bind NULL).
    static SQLitePrimitive toPrimitive(const FieldValue& field);
    // The same, taking texts and bytes over.
    static SQLitePrimitive toPrimitive(FieldValue&& field);
};

// The exception's message followed by its context notes, one per line.
krel::string describe(const krel::exception& e);

} // namespace hidden

// ---------------------------------------------------------------------------------------------------
// Mapped tables

// One column: its name and SQL type with constraints (copied verbatim into CREATE TABLE), both texts
// of the declaration, and its value.
struct Column {
    krel::string_ref name;
    krel::string_ref sqlType;
    FieldValue value;
};

// A column of a Schema, holding a T (one of FieldValue's alternatives). Built from a value alone, it
// takes its name and type from the declaration.
template <class T, krel::meta::string_literal Name, krel::meta::string_literal SqlType> struct Field : Column {
    static_assert(FieldValue::index_of<T> < FieldValue::npos, "a column holds one of FieldValue's types");
    using value_type = T;

    Field() : Column{Name, SqlType, FieldValue(T{})} {}
    Field(T v) : Column{Name, SqlType, FieldValue(std::move(v))} {}

    const T& get() const noexcept { return value.template get<T>(); }
    T& get() noexcept { return value.template get<T>(); }
};

namespace hidden {

template <class S>
concept HasTableConstraints = requires { S::tableConstraints; };
template <class S>
concept HasOwnDefaults = requires { { S::makeDefaults() } -> std::same_as<S>; };

// Calls f(column) for every column of the row in declaration order.
template <class S, class F> void forEachColumn(S& row, F&& f) {
    using ColumnRef = std::conditional_t<std::is_const_v<S>, const Column&, Column&>;
    std::apply([&](auto... members) { (f(static_cast<ColumnRef>(row.*members)), ...); },
               std::remove_const_t<S>::columns());
}

template <class S> constexpr std::int32_t columnCount() {
    return static_cast<std::int32_t>(std::tuple_size_v<decltype(std::remove_const_t<S>::columns())>);
}

// Text a, the separator when both are non-empty, text b; a's parameters then b's.
void joinFragment(Database::Query& a, krel::string_ref separator, const Database::Query& b);
void joinFragment(Database::Query& a, krel::string_ref separator, Database::Query&& b);
void appendQuoted(krel::string& out, krel::string_ref name);
// "(true)" for an empty clause, else "(" text ")".
Database::Query renderClause(const krel::optional<Database::Query>& clause);
// Nothing, or "WHERE " and the rendered clause.
Database::Query wherePart(const krel::optional<krel::optional<Database::Query>>& where);
krel::optional<Database::Query> combine(const krel::optional<Database::Query>& a,
                                        const krel::optional<Database::Query>& b, krel::string_ref separator);
[[noreturn]] void raiseMisuse(const char* message, const krel::location& where);
// The aggregate's value from its cursor: see fetchAggregate.
krel::result<double, krel::string> readAggregate(Database::Cursor& cursor);
krel::result<bool, krel::string> cursorOutcome(Database::Cursor& cursor);

} // namespace hidden

// The schema's default row, built once per process on first use (Schema::makeDefaults() when the
// schema declares one, else every column's default value); callers copy it.
template <class S> const S& defaults() {
    static const S row = [] {
        if constexpr (hidden::HasOwnDefaults<S>)
            return S::makeDefaults();
        else
            return S{};
    }();
    return row;
}

// The columns of a row as references, in declaration order.
template <class S> krel::array<Column*> columns(S& row) {
    krel::array<Column*> out;
    out.reserve(hidden::columnCount<S>());
    hidden::forEachColumn(row, [&](Column& c) { out.push_back(&c); });
    return out;
}

// A condition on the table of S; empty stands for no condition ("(true)").
template <class S> struct WhereClause {
    krel::optional<Database::Query> fragment;
};

namespace hidden {
template <class S, class F> krel::string_ref columnName(F S::*member) {
    return (defaults<S>().*member).name;
}
template <class F, class V> SQLitePrimitive columnParameter(const V& value) {
    return ParamMapper::toPrimitive(FieldValue(typename F::value_type(value)));
}
} // namespace hidden

// "name" op ?, the value converted through the column's type. The operator text is used verbatim:
// pass only fixed operators ("=", ">=", "<=", "<>").
template <class S, class F, class V>
WhereClause<S> compare(F S::*member, krel::string_ref op, const V& value) {
    Database::Query q;
    hidden::appendQuoted(q.sql, hidden::columnName(member));
    q.sql.push_back(' ');
    q.sql.append(op);
    q.sql.append(" ?");
    q.params.push_back(hidden::columnParameter<F>(value));
    return WhereClause<S>{std::move(q)};
}

template <class S, class F, class V> WhereClause<S> equals(F S::*member, const V& value) {
    return compare(member, "=", value);
}

// "name" IN (?, ?, ...), one parameter per value; no values give "name" IN ().
template <class S, class F, class V> WhereClause<S> isIn(F S::*member, const krel::array<V>& values) {
    Database::Query q;
    hidden::appendQuoted(q.sql, hidden::columnName(member));
    q.sql.append(" IN (");
    q.params.reserve(values.size());
    for (std::int32_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            q.sql.append(", ");
        q.sql.push_back('?');
        q.params.push_back(hidden::columnParameter<F>(values[i]));
    }
    q.sql.push_back(')');
    return WhereClause<S>{std::move(q)};
}

// Both must hold / one must hold; an empty clause on either side gives the other unchanged.
template <class S> WhereClause<S> allOf(const WhereClause<S>& a, const WhereClause<S>& b) {
    return WhereClause<S>{hidden::combine(a.fragment, b.fragment, " AND ")};
}
template <class S> WhereClause<S> anyOf(const WhereClause<S>& a, const WhereClause<S>& b) {
    return WhereClause<S>{hidden::combine(a.fragment, b.fragment, " OR ")};
}

namespace hidden {

template <class S> class SelectQuery {
public:
    // Raise ORMError "WHERE clause already set", "LIMIT clause already set", "OFFSET clause already
    // set" on a second call; the object called on keeps its first setting.
    SelectQuery where(WhereClause<S> clause) const {
        if (_where)
            raiseMisuse("WHERE clause already set", KREL_LOCATION);
        SelectQuery copy(*this);
        copy._where = std::move(clause.fragment);
        return copy;
    }
    template <class F> SelectQuery orderBy(F S::*member, bool descending) const {
        SelectQuery copy(*this);
        if (!copy._orderBy)
            copy._orderBy = krel::array<Database::Query>();
        Database::Query term;
        appendQuoted(term.sql, columnName(member));
        term.sql.append(descending ? " DESC" : " ASC");
        copy._orderBy->push_back(std::move(term));
        return copy;
    }
    SelectQuery limit(int n) const {
        if (_limit)
            raiseMisuse("LIMIT clause already set", KREL_LOCATION);
        SelectQuery copy(*this);
        copy._limit = n;
        return copy;
    }
    SelectQuery offset(int n) const {
        if (_offset)
            raiseMisuse("OFFSET clause already set", KREL_LOCATION);
        SelectQuery copy(*this);
        copy._offset = n;
        return copy;
    }

    Database::Query toQuery() const {
        Database::Query q;
        q.sql.append("SELECT * FROM ");
        appendQuoted(q.sql, S::tableName);
        joinFragment(q, " ", wherePart(_where));
        if (_orderBy && !_orderBy->empty()) {
            Database::Query order;
            order.sql.append("ORDER BY ");
            for (std::int32_t i = 0; i < _orderBy->size(); ++i) {
                if (i > 0)
                    order.sql.append(", ");
                order.sql.append((*_orderBy)[i].sql);
            }
            joinFragment(q, " ", std::move(order));
        }
        Database::Query paging;
        if (_limit) {
            Database::Query l{"LIMIT ?", {}};
            l.params.push_back(SQLitePrimitive(std::int64_t{*_limit}));
            joinFragment(paging, " ", std::move(l));
        }
        if (_offset) {
            if (!_limit) {
                // SQLite has OFFSET only after a LIMIT; -1 is its "no limit".
                Database::Query l{"LIMIT ?", {}};
                l.params.push_back(SQLitePrimitive(std::int64_t{-1}));
                joinFragment(paging, " ", std::move(l));
            }
            Database::Query o{"OFFSET ?", {}};
            o.params.push_back(SQLitePrimitive(std::int64_t{*_offset}));
            joinFragment(paging, " ", std::move(o));
        }
        joinFragment(q, " ", std::move(paging));
        q.sql.push_back(';');
        return q;
    }

private:
    krel::optional<krel::optional<Database::Query>> _where;
    krel::optional<krel::array<Database::Query>> _orderBy;
    krel::optional<int> _limit;
    krel::optional<int> _offset;
};

template <class S> class UpdateQuery {
public:
    template <class F, class V> UpdateQuery set(F S::*member, const V& value) const {
        UpdateQuery copy(*this);
        Database::Query assignment;
        appendQuoted(assignment.sql, columnName(member));
        assignment.sql.append(" = ?");
        assignment.params.push_back(columnParameter<F>(value));
        joinFragment(copy._assignments, ", ", std::move(assignment));
        return copy;
    }
    UpdateQuery where(WhereClause<S> clause) const {
        if (_where)
            raiseMisuse("WHERE clause already set", KREL_LOCATION);
        UpdateQuery copy(*this);
        copy._where = std::move(clause.fragment);
        return copy;
    }
    // Raises ORMError "No values to update" without an assignment. Without a condition every row is
    // updated.
    Database::Query toQuery() const {
        if (_assignments.sql.empty())
            raiseMisuse("No values to update", KREL_LOCATION);
        Database::Query q;
        q.sql.append("UPDATE ");
        appendQuoted(q.sql, S::tableName);
        q.sql.append(" SET ");
        joinFragment(q, "", _assignments);
        joinFragment(q, " ", wherePart(_where));
        q.sql.push_back(';');
        return q;
    }

private:
    krel::optional<krel::optional<Database::Query>> _where;
    Database::Query _assignments;
};

template <class S> class DeleteQuery {
public:
    DeleteQuery where(WhereClause<S> clause) const {
        if (_where)
            raiseMisuse("WHERE clause already set", KREL_LOCATION);
        DeleteQuery copy(*this);
        copy._where = std::move(clause.fragment);
        return copy;
    }
    // Without a condition every row is deleted.
    Database::Query toQuery() const {
        Database::Query q;
        q.sql.append("DELETE FROM ");
        appendQuoted(q.sql, S::tableName);
        joinFragment(q, " ", wherePart(_where));
        q.sql.push_back(';');
        return q;
    }

private:
    krel::optional<krel::optional<Database::Query>> _where;
};

template <class S> class AggregateQuery {
public:
    explicit AggregateQuery(krel::string_ref function) {
        _head.sql.append("SELECT ");
        _head.sql.append(function);
        _head.sql.append("(*) AS result FROM ");
        appendQuoted(_head.sql, S::tableName);
    }
    AggregateQuery where(WhereClause<S> clause) const {
        if (_where)
            raiseMisuse("WHERE clause already set", KREL_LOCATION);
        AggregateQuery copy(*this);
        copy._where = std::move(clause.fragment);
        return copy;
    }
    Database::Query toQuery() const {
        Database::Query q = _head;
        joinFragment(q, " ", wherePart(_where));
        q.sql.push_back(';');
        return q;
    }

private:
    Database::Query _head;
    krel::optional<krel::optional<Database::Query>> _where;
};

template <class S> class InsertValues {
public:
    // A copy with the row's tuple "(?, ?, ...)" appended, every column bound.
    InsertValues add(const S& row) const& {
        InsertValues copy(*this);
        copy.addInPlace(row);
        return copy;
    }
    InsertValues add(const S& row) && {
        addInPlace(row);
        return std::move(*this);
    }
    // The same, taking the row's values over.
    InsertValues add(S&& row) && {
        addInPlace(std::move(row));
        return std::move(*this);
    }
    const Database::Query& values() const noexcept { return _values; }
    krel::array<SQLitePrimitive> takeParams() && noexcept { return std::move(_values.params); }

private:
    template <class Row> void addInPlace(Row&& row) {
        // The first row sizes the texts exactly ("(?, ?, ...)", 3 bytes a column at most); later rows
        // grow them geometrically (an exact reserve per row would copy everything on every row).
        if (_values.sql.empty()) {
            _values.sql.reserve(3 * columnCount<S>() + 3);
            _values.params.reserve(columnCount<S>());
        }
        if (!_values.sql.empty())
            _values.sql.append(", ");
        _values.sql.push_back('(');
        std::int32_t i = 0;
        forEachColumn(row, [&](auto& c) {
            if (i++ > 0)
                _values.sql.append(", ");
            _values.sql.push_back('?');
            if constexpr (std::is_const_v<std::remove_reference_t<decltype(c)>>)
                _values.params.push_back(ParamMapper::toPrimitive(c.value));
            else
                _values.params.push_back(ParamMapper::toPrimitive(std::move(c.value)));
        });
        _values.sql.push_back(')');
    }
    Database::Query _values;
};

// Decodes a row by column name into a fresh copy of the default row. Raises ORMError "Invalid query
// schema! Column %{} not found in row." for a missing column, and ParamMapper's errors for a value
// that does not fit. Columns the schema does not declare are ignored.
template <class S> S decodeRow(const Database::Row& row) {
    S out = defaults<S>();
    forEachColumn(out, [&](Column& c) {
        const SQLitePrimitive* value = row.find(c.name);
        if (!value)
            krel::raise(ORMError(krel::string::format("Invalid query schema! Column %{} not found in row.", c.name)),
                        KREL_LOCATION);
        ParamMapper::fillPrimitive(*value, c.value);
    });
    return out;
}

} // namespace hidden

template <class S> hidden::SelectQuery<S> select() {
    return {};
}
template <class S> hidden::UpdateQuery<S> update() {
    return {};
}
template <class S> hidden::DeleteQuery<S> deleteFrom() {
    return {};
}
template <class S> hidden::AggregateQuery<S> count() {
    return hidden::AggregateQuery<S>("COUNT");
}
template <class S> using InsertValues = hidden::InsertValues<S>;

namespace hidden {
// "INSERT INTO "t" ("a", "b") VALUES ", made once per schema: the column list never changes, and
// building it anew (a default row, every name quoted) was most of what a one-row insert cost us.
template <class S> const krel::string& insertPrefix() {
    static const krel::string prefix = [] {
        krel::string p;
        p.append("INSERT INTO ");
        appendQuoted(p, S::tableName);
        p.append(" (");
        std::int32_t i = 0;
        forEachColumn(defaults<S>(), [&](const Column& c) {
            if (i++ > 0)
                p.append(", ");
            appendQuoted(p, c.name);
        });
        p.append(") VALUES ");
        return p;
    }();
    return prefix;
}

template <class S> Database::Query insertQuery(const Database::Query& values, krel::array<SQLitePrimitive> params) {
    if (values.sql.empty())
        raiseMisuse("No values to insert", KREL_LOCATION);
    const krel::string& prefix = insertPrefix<S>();
    Database::Query q;
    q.sql.reserve(prefix.size() + values.sql.size() + 1);
    q.sql.append(prefix);
    q.sql.append(values.sql);
    q.sql.push_back(';');
    q.params = std::move(params);
    return q;
}
} // namespace hidden

// INSERT INTO "t" ("a", "b") VALUES (?, ?), ...; raises ORMError "No values to insert" without a row.
template <class S> Database::Query insert(const hidden::InsertValues<S>& values) {
    return hidden::insertQuery<S>(values.values(), values.values().params);
}
// The same, taking the values' parameters over instead of copying them.
template <class S> Database::Query insert(hidden::InsertValues<S>&& values) {
    return hidden::insertQuery<S>(values.values(), std::move(values).takeParams());
}

// Every row of the select, decoded, in SQLite's order; a failure gives the cursor's text ("Unknown
// error" without one). Decoding errors (ORMError) are raised, never returned.
template <class S>
[[nodiscard]] krel::result<krel::array<S>, krel::string> fetch(Database::Db& db, const hidden::SelectQuery<S>& select) {
    const Database::Query query = select.toQuery();
    krel::auto_ptr<Database::Cursor> cursor = db.queryInPlace(query);
    krel::array<S> rows;
    while (cursor->next())
        rows.push_back(hidden::decodeRow<S>(cursor->getRow()));
    krel::result<bool, krel::string> outcome = hidden::cursorOutcome(*cursor);
    if (!outcome)
        return krel::result<krel::array<S>, krel::string>::failure(outcome.take_error());
    return krel::result<krel::array<S>, krel::string>::success(std::move(rows));
}

// The aggregate's "result" of its one row as a double (INTEGER converted); a failure gives the
// cursor's text, "Unknown error" or "Unknown data type returned from aggregate query".
template <class S>
[[nodiscard]] krel::result<double, krel::string> fetchAggregate(Database::Db& db,
                                                                const hidden::AggregateQuery<S>& aggregate) {
    const Database::Query query = aggregate.toQuery();
    krel::auto_ptr<Database::Cursor> cursor = db.queryInPlace(query);
    return hidden::readAggregate(*cursor);
}

template <class Schema> QueryBuilder QueryBuilder::createTable() const {
    Database::Query q;
    q.sql.append("CREATE TABLE IF NOT EXISTS ");
    hidden::appendQuoted(q.sql, Schema::tableName);
    q.sql.append(" (");
    std::int32_t i = 0;
    hidden::forEachColumn(defaults<Schema>(), [&](const Column& c) {
        if (i++ > 0)
            q.sql.append(", ");
        hidden::appendQuoted(q.sql, c.name);
        q.sql.push_back(' ');
        q.sql.append(c.sqlType);
    });
    if constexpr (hidden::HasTableConstraints<Schema>) {
        q.sql.append(", ");
        q.sql.append(krel::string_ref(Schema::tableConstraints));
    }
    q.sql.append(");");
    return with(std::move(q));
}

template <class Schema, class... Members> QueryBuilder QueryBuilder::createIndex(bool unique, Members... members) const {
    static_assert(sizeof...(Members) > 0, "an index has at least one column");
    krel::string indexName = krel::string(krel::string_ref(Schema::tableName));
    ((indexName.push_back('_'), indexName.append(hidden::columnName(members))), ...);
    krel::string list;
    std::int32_t i = 0;
    ((list.append(i++ > 0 ? ", " : ""), hidden::appendQuoted(list, hidden::columnName(members))), ...);
    Database::Query q;
    q.sql.append(unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ");
    hidden::appendQuoted(q.sql, indexName);
    q.sql.append(" ON ");
    hidden::appendQuoted(q.sql, Schema::tableName);
    q.sql.append(" (");
    q.sql.append(list);
    q.sql.append(");");
    return with(std::move(q));
}

} // namespace ORM
