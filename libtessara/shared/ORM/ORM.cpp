#include "shared/ORM/ORM.h"

#include <limits>

namespace ORM {

void format_value(krel::string& out, const ORMError& error, krel::array_const_ref<char> modifier) {
    error.message(out);
}

namespace hidden {

krel::string describe(const krel::exception& e) {
    krel::string text;
    e.message(text);
    for (const krel::string& note : e.context_texts()) {
        text.push_back('\n');
        text.append(note);
    }
    return text;
}

namespace {

[[noreturn]] void unknownConversion() {
    krel::raise(krel::runtime_exception("Unknown conversion from sqlite type, this shouldn't happen."), KREL_LOCATION);
}

// Converts an SQLite value into T, the plain form of the field's alternative.
template <class T> T convert(const SQLitePrimitive& value) {
    if constexpr (std::is_same_v<T, bool>) {
        if (const std::int64_t* v = value.get_if<std::int64_t>())
            return *v != 0;
    } else if constexpr (std::is_same_v<T, int>) {
        if (const std::int64_t* v = value.get_if<std::int64_t>()) {
            if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
                return 0;
            return static_cast<int>(*v);
        }
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        if (const std::int64_t* v = value.get_if<std::int64_t>())
            return *v;
    } else if constexpr (std::is_same_v<T, krel::time::unix_timestamp64>) {
        if (const std::int64_t* v = value.get_if<std::int64_t>())
            return krel::time::unix_timestamp64{*v};
    } else if constexpr (std::is_same_v<T, float>) {
        if (const double* v = value.get_if<double>())
            return static_cast<float>(*v);
    } else if constexpr (std::is_same_v<T, double>) {
        if (const double* v = value.get_if<double>())
            return *v;
    } else if constexpr (std::is_same_v<T, krel::string>) {
        if (const krel::string* v = value.get_if<krel::string>())
            return *v;
    } else if constexpr (std::is_same_v<T, krel::array<unsigned char>>) {
        if (const krel::array<unsigned char>* v = value.get_if<krel::array<unsigned char>>())
            return *v;
    }
    unknownConversion();
}

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<krel::optional<T>> : std::true_type {
    using type = T;
};

} // namespace

void ParamMapper::fillPrimitive(const SQLitePrimitive& value, FieldValue& field) {
    if (value.valueless())
        krel::raise(krel::runtime_exception("Missing value, this shouldn't happen."), KREL_LOCATION);
    if (field.valueless())
        unknownConversion();
    field.dispatch([&]<std::size_t I>(FieldValue::alternative<I>& target) {
        using T = FieldValue::alternative<I>;
        if constexpr (IsOptional<T>::value) {
            if (value.holds<std::nullptr_t>())
                target = nullptr;
            else
                target = convert<typename IsOptional<T>::type>(value);
        } else {
            target = convert<T>(value);
        }
    });
}

SQLitePrimitive ParamMapper::toPrimitive(const FieldValue& field) {
    SQLitePrimitive out(nullptr);
    const auto plain = [&out](const auto& v) {
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>)
            out = std::int64_t{v ? 1 : 0};
        else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, std::int64_t>)
            out = static_cast<std::int64_t>(v);
        else if constexpr (std::is_same_v<T, krel::time::unix_timestamp64>)
            out = v.value;
        else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>)
            out = static_cast<double>(v);
        else
            out = v;
    };
    field.dispatch([&]<std::size_t I>(const FieldValue::alternative<I>& v) {
        using T = FieldValue::alternative<I>;
        if constexpr (IsOptional<T>::value) {
            if (v.has_value())
                plain(*v);
        } else {
            plain(v);
        }
    });
    return out;
}

SQLitePrimitive ParamMapper::toPrimitive(FieldValue&& field) {
    if (krel::string* t = field.get_if<krel::string>())
        return SQLitePrimitive(std::move(*t));
    if (krel::array<unsigned char>* b = field.get_if<krel::array<unsigned char>>())
        return SQLitePrimitive(std::move(*b));
    if (krel::optional<krel::string>* t = field.get_if<krel::optional<krel::string>>(); t && t->has_value())
        return SQLitePrimitive(std::move(**t));
    if (krel::optional<krel::array<unsigned char>>* b = field.get_if<krel::optional<krel::array<unsigned char>>>();
        b && b->has_value())
        return SQLitePrimitive(std::move(**b));
    return toPrimitive(static_cast<const FieldValue&>(field));
}

void joinFragment(Database::Query& a, krel::string_ref separator, const Database::Query& b) {
    if (!a.sql.empty() && !b.sql.empty())
        a.sql.append(separator);
    a.sql.append(b.sql);
    a.params.append(b.params);
}

void joinFragment(Database::Query& a, krel::string_ref separator, Database::Query&& b) {
    if (a.sql.empty() && a.params.empty()) {
        a = std::move(b);
        return;
    }
    if (!a.sql.empty() && !b.sql.empty())
        a.sql.append(separator);
    a.sql.append(b.sql);
    a.params.reserve(a.params.size() + b.params.size());
    for (SQLitePrimitive& p : b.params)
        a.params.push_back(std::move(p));
}

void appendQuoted(krel::string& out, krel::string_ref name) {
    out.push_back('"');
    out.append(name);
    out.push_back('"');
}

Database::Query renderClause(const krel::optional<Database::Query>& clause) {
    Database::Query q;
    if (!clause) {
        q.sql.append("(true)");
        return q;
    }
    q.sql.reserve(clause->sql.size() + 2);
    q.sql.push_back('(');
    q.sql.append(clause->sql);
    q.sql.push_back(')');
    q.params = clause->params;
    return q;
}

Database::Query wherePart(const krel::optional<krel::optional<Database::Query>>& where) {
    Database::Query q;
    if (!where)
        return q;
    q.sql.append("WHERE ");
    joinFragment(q, "", renderClause(*where));
    return q;
}

krel::optional<Database::Query> combine(const krel::optional<Database::Query>& a,
                                        const krel::optional<Database::Query>& b, krel::string_ref separator) {
    if (!b)
        return a;
    if (!a)
        return b;
    Database::Query q = renderClause(a);
    joinFragment(q, separator, renderClause(b));
    return q;
}

void raiseMisuse(const char* message, const krel::location& where) {
    krel::raise(ORMError(message), where);
}

krel::result<bool, krel::string> cursorOutcome(Database::Cursor& cursor) {
    if (cursor.isOk())
        return true;
    krel::optional<krel::string> error = cursor.getError();
    return krel::result<bool, krel::string>::failure(error ? std::move(*error) : krel::string("Unknown error"));
}

krel::result<double, krel::string> readAggregate(Database::Cursor& cursor) {
    using Result = krel::result<double, krel::string>;
    const auto failure = [&cursor](const char* fallback) {
        krel::optional<krel::string> error = cursor.getError();
        return Result::failure(error ? std::move(*error) : krel::string(fallback));
    };
    if (!cursor.next())
        return failure("Unknown error");
    const Database::Row row = cursor.getRow();
    const SQLitePrimitive* value = row.find(krel::string_ref("result"));
    KREL_THROW_IF(!value);
    double number = 0;
    if (const std::int64_t* i = value->get_if<std::int64_t>())
        number = static_cast<double>(*i);
    else if (const double* d = value->get_if<double>())
        number = *d;
    else
        return failure("Unknown data type returned from aggregate query");
    if (!cursor.isOk())
        return failure("Unknown error");
    return Result::success(number);
}

} // namespace hidden

void QueryBuilder::add(krel::string sql, krel::array<SQLitePrimitive> params) {
    _queries.push_back(Database::Query{std::move(sql), std::move(params)});
}

void QueryBuilder::append(const QueryBuilder& other) {
    _queries.append(other._queries);
}

QueryBuilder QueryBuilder::with(Database::Query query) const& {
    QueryBuilder copy(*this);
    copy._queries.push_back(std::move(query));
    return copy;
}

QueryBuilder QueryBuilder::with(Database::Query query) && {
    _queries.push_back(std::move(query));
    return std::move(*this);
}

QueryBuilder QueryBuilder::concat(const QueryBuilder& other) const {
    QueryBuilder copy(*this);
    copy.append(other);
    return copy;
}

QueryBuilder QueryBuilder::wrapInTransaction() const {
    QueryBuilder out;
    if (_queries.empty())
        return out;
    out._queries.reserve(_queries.size() + 2);
    out.add("BEGIN TRANSACTION;", {});
    out.append(*this);
    out.add("COMMIT;", {});
    return out;
}

krel::result<std::int64_t, krel::string> QueryBuilder::execute(Database::Db& db) const {
    using Result = krel::result<std::int64_t, krel::string>;
    if (_queries.empty())
        return Result::success(db.getChangeCount());
    // The frame is run around the statements in place, as wrapInTransaction would list it, without
    // copying every statement and its values first.
    static const Database::Query begin{"BEGIN TRANSACTION;", {}};
    static const Database::Query commit{"COMMIT;", {}};
    const std::int32_t n = _queries.size();
    for (std::int32_t i = -1; i <= n; ++i) {
        const Database::Query& q = i < 0 ? begin : (i == n ? commit : _queries[i]);
        krel::auto_ptr<Database::Cursor> cursor = db.queryInPlace(q);
        (void)cursor->next();
        if (!cursor->isOk()) {
            krel::optional<krel::string> error = cursor->getError();
            cursor.reset();
            // Only a transaction this run began is rolled back: a BEGIN that failed (one was already
            // open on the connection) must not take the caller's own transaction with it.
            if (i >= 0) {
                static const Database::Query rollback{"ROLLBACK;", {}};
                krel::auto_ptr<Database::Cursor> undo = db.query(rollback);
                (void)undo->next();
            }
            return Result::failure(error ? std::move(*error) : krel::string("Unknown error"));
        }
    }
    return Result::success(db.getChangeCount());
}

} // namespace ORM
