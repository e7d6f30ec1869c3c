// The incident log: how every part of the program writes a log entry.
//
// A statement names a level, the caller's location, an optional correlation id and a scope. Before
// anything is built it asks the gate whether some registered consumer (krel_incident_dispatch.h)
// wants an entry of that location, level and scope. The gate has two steps:
//  - each scope publishes the lowest level that any current consumer's filter may want in it (see
//    lowest_levels); a statement below it is empty at the cost of one relaxed atomic load and a
//    compare: no lock, no allocation, no clock read, no filter call;
//  - otherwise the filters are asked under the incident lock, with the location, and only when one
//    of them wants the entry are the origin text and the entry built.
// A wanted statement holds an entry that the caller fills; the entry is committed when the
// statement ends and delivered later, on the default message loop's thread, to every consumer
// whose filter wants it.
//
//     if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
//         s.message("krel::network::communicator2::connect_socket\nConnection refused");
//         s.add_field("Address", address);           // any "%{}"-formattable value
//     }                                              // committed here
//
//     if (auto s = my_scope.log_debug(KREL_LOCATION, correlation_id)) ...
//
// By convention the message's first line is the qualified name of the function that logs. Named
// values go into data fields, long payloads (a SIP message, an XML stanza) into the details.
//
// Threads: statements are started, filled and committed on any thread; a statement belongs to one
// thread at a time. A statement started on a thread while that thread commits an entry or delivers
// one to a consumer is empty, so a consumer cannot feed itself. When 1,000 committed entries wait
// for delivery, wanted statements are dropped (and counted per origin in one Warning entry
// "Skipping incident entries due to excessive reporting activity") until fewer than 500 wait.
#pragma once

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_callback.h"
#include "krel_formatter.h"
#include "krel_location.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"
#include "krel_string.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <type_traits>
#include <utility>

namespace krel {
class error_stack;
}

namespace krel::incident {

enum class level : std::int32_t {
    request_only = 0, // wanted only by consumers that ask for it explicitly
    debug = 1,
    info = 2,
    warning = 3,
    error = 4,
    bug = 5,
};

// "Request Only", "Debug", "Info", "Warning", "Error", "Bug"; "???" for any other value.
string_ref level_name(std::int32_t value) noexcept;
inline string_ref level_name(level value) noexcept {
    return level_name(static_cast<std::int32_t>(value));
}

class scope;

namespace hidden {
class log;
class pipeline;
class gate;
} // namespace hidden

// The statement callers hold.
using custom = hidden::log;

// A category of entries. Scopes are static objects that are never freed; they form a tree through
// their parents and are compared by address, never by name. Each subsystem defines its own next to
// its code:
//     inline constexpr krel::incident::scope calls_scope{"Calls", &sdk_scope};
class scope {
public:
    template <std::size_t N>
    constexpr scope(const char (&name)[N], const scope* parent = nullptr) noexcept
        : _name(name), _length(static_cast<std::int32_t>(N - 1)), _parent(parent) {}
    scope(const scope&) = delete;
    scope& operator=(const scope&) = delete;

    string_ref name() const noexcept { return string_ref(_name, _length); }
    const scope* parent() const noexcept { return _parent; }

    // Appends the names from the root down to this scope joined by "/" ("Rurezizer/Calls").
    void append_path(string& out) const;

    // False when no current consumer can want a statement of this level in this scope: the whole
    // cost of an unwanted statement. True does not mean wanted (the filters decide), and a scope
    // that no statement has used yet answers true until its first statement has asked the filters.
    // Any thread; the answer may lag a consumer change made on another thread by a moment.
    bool may_log(std::int32_t at) const noexcept { return at >= _lowest.load(std::memory_order_relaxed); }
    bool may_log(level at) const noexcept { return may_log(static_cast<std::int32_t>(at)); }

    // Statement starters in this scope; see the free functions below.
    hidden::log log_debug(location where = location::current(), string_ref correlation = {}) const noexcept;
    hidden::log log_info(location where = location::current(), string_ref correlation = {}) const noexcept;
    hidden::log log_warning(location where = location::current(), string_ref correlation = {}) const noexcept;
    hidden::log log_error(location where = location::current(), string_ref correlation = {}) const noexcept;
    hidden::log log_at_level(level at, location where = location::current(),
                             string_ref correlation = {}) const noexcept;

private:
    friend class hidden::gate;

    const char* _name;
    std::int32_t _length;
    const scope* _parent;
    // The published lowest level; the lowest int32 until the scope is known to the gate. Written
    // under the incident lock, read without it.
    mutable std::atomic<std::int32_t> _lowest{std::numeric_limits<std::int32_t>::min()};
    // The gate's list of known scopes (incident lock).
    mutable const scope* _next_known = nullptr;
    mutable bool _known = false;
};

// The scope of statements that name none.
inline constexpr scope general_message{"general_message"};

// Named data fields of an entry: insertion-ordered, keys unique by exact bytes.
using field_map = auto_ptr_array_map<stable_array<char>, stable_array<char>>;

// One log entry. Built by a statement, read-only once committed, then shared by the consumers as
// shared_ptr<const entry>.
struct entry {
    string origin;                          // "file:line" of the statement
    location where{};                       // the statement's location; empty for entries made otherwise
    std::uint32_t thread;                   // id of the thread that made the entry
    string correlation;                     // empty when none
    std::int64_t timestamp = 0;             // microseconds since 1970-01-01 UTC when the statement started
    std::int32_t level = 2;                 // 0..5 normally; other values are kept as they are
    const incident::scope* scope = nullptr; // null reads as general_message
    string message;                         // first line: the qualified name of the function that logs
    field_map data;
    string details;

    // Everything empty, level 2, timestamp 0, the calling thread's id.
    entry() noexcept;
    // A deep copy (field texts are shared by reference).
    entry(const entry& other);
    entry& operator=(const entry& other);
    entry(entry&&) noexcept = default;
    entry& operator=(entry&&) noexcept = default;

    const incident::scope& scope_or_general() const noexcept { return scope ? *scope : general_message; }
    // The value of a data field, or null.
    const stable_array<char>* find(string_ref key) const noexcept;
};

// What a consumer's filter sees of a statement or an entry.
struct filter_input {
    location where{}; // the statement's source file and line (entry::where at delivery)
    string_ref correlation;
    std::int32_t level = 0;
    const incident::scope* scope = nullptr; // may be null at the gate, never at delivery
};

// A set of flags; 0 means "not wanted". This system's filters set only `deliver`.
enum class filter_result : std::uint32_t { none = 0, deliver = 2 };

constexpr filter_result operator|(filter_result a, filter_result b) noexcept {
    return static_cast<filter_result>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr bool wanted(filter_result r) noexcept {
    return r != filter_result::none;
}

// What a filter promises the gate: per scope, a level below which it never wants an entry. The
// gate publishes, per scope, the lowest of these over the current consumers' filters, so the
// statements below it cost nothing. A filter that promises nothing may want any level anywhere,
// and every statement then asks it.
//
// The per-scope function is called under the incident lock, on the default loop's thread when
// consumers or filters change and on any thread the first time a scope is used: it must be
// thread-safe and quick, must not log and must not throw (a throw counts as "any level"). It may
// look at the scope's parents. Its answer must not change while the filter is in use: give the
// consumer a new filter instead.
class lowest_levels {
public:
    // Any level, in every scope.
    lowest_levels() noexcept = default;
    // The same level in every scope.
    lowest_levels(level lowest) noexcept : _lowest(static_cast<std::int32_t>(lowest)) {}
    explicit lowest_levels(std::int32_t lowest) noexcept : _lowest(lowest) {}
    // A level of each scope: any callable taking the scope and returning the level.
    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, lowest_levels> &&
                 std::is_invocable_r_v<std::int32_t, std::decay_t<F>&, const scope&>)
    explicit lowest_levels(F&& per_scope) : _per_scope(std::forward<F>(per_scope)) {}

    // The promised level in `in`.
    std::int32_t in(const scope& in) const noexcept;

private:
    std::int32_t _lowest = std::numeric_limits<std::int32_t>::min();
    callback<std::int32_t(const scope&)> _per_scope;
};

// A consumer's filter. It is called under the incident lock on whatever thread starts a statement
// that passes the published levels: it must be thread-safe and quick and must not log. Filters are
// compared by the shared object.
//     make_shared<filter_function>(lambda)                      may want anything
//     make_shared<filter_function>(level::warning, lambda)      never wants below Warning
class filter_function : public callback<filter_result(const filter_input&)> {
public:
    using base = callback<filter_result(const filter_input&)>;

    filter_function() noexcept = default;
    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, filter_function> &&
                 std::is_invocable_r_v<filter_result, std::decay_t<F>&, const filter_input&>)
    filter_function(F&& f, location where = location::current()) : base(std::forward<F>(f), where) {}
    template <class F>
        requires std::is_invocable_r_v<filter_result, std::decay_t<F>&, const filter_input&>
    filter_function(lowest_levels lowest, F&& f, location where = location::current())
        : base(std::forward<F>(f), where), _lowest(std::move(lowest)) {}

    const lowest_levels& lowest() const noexcept { return _lowest; }

private:
    lowest_levels _lowest;
};
using filter = shared_ptr<const filter_function>;

// The id of the thread that ran the program's start-up (the text form omits its thread line).
std::uint32_t main_thread_id() noexcept;

namespace hidden {

// The process-wide recursive lock that guards the pipeline pointer, its counts, its filters, its
// waiting entries and its overflow entry. Created before any statement can run; never destroyed.
std::recursive_mutex& incident_lock() noexcept;

// This thread's delivery depth: above 0 while it commits an entry or delivers one to a consumer.
// Statements started meanwhile on this thread are empty.
int& delivery_depth() noexcept;

// Raises the delivery depth for its lifetime.
class delivery_depth_guard {
public:
    delivery_depth_guard() noexcept { ++delivery_depth(); }
    ~delivery_depth_guard() { --delivery_depth(); }
    delivery_depth_guard(const delivery_depth_guard&) = delete;
    delivery_depth_guard& operator=(const delivery_depth_guard&) = delete;
};

// Whether some consumer is registered and this thread is not delivering or committing: a cheap
// test for callers whose statements are costly to prepare even before the gate is asked.
bool has_consumers() noexcept;

// The origin text of a location: the file name (after the last '/' or '\\') and ":" and the line.
string origin_text(const location& where);

// The published levels of the scopes (incident lock held for both).
class gate {
public:
    // Recomputes every known scope's level from the filters (null: there are no consumers).
    static void publish(const array<filter>* filters) noexcept;
    // Makes the scope known and publishes its level, unless it is known already.
    static void learn(const scope& s, const array<filter>* filters) noexcept;

    // The value published for a scope when there is no consumer at all.
    static constexpr std::int32_t closed = std::numeric_limits<std::int32_t>::max();

private:
    static std::int32_t lowest(const scope& s, const array<filter>* filters) noexcept;
};

// The statement. Empty (no entry) when nobody wanted it, when it was started during a delivery or
// commit on its thread, when the overload rule dropped it, or when building the entry failed; the
// operations below do nothing on an empty statement (callers test it first so they do not format
// values for nothing). Movable, so a function may return a statement for its caller to fill.
class log {
public:
    // An empty statement.
    log() noexcept = default;
    // Starts a statement: asks the gate and, when some consumer wants it, builds the entry stamped
    // with `timestamp`. Never throws; a failure leaves the statement empty. A null scope reads as
    // general_message at the gate; the entry keeps it null.
    log(std::int32_t level, const location& where, string_ref correlation, const incident::scope* scope,
        std::int64_t timestamp) noexcept;
    log(log&& other) noexcept;
    log& operator=(log&& other) noexcept;
    log(const log&) = delete;
    log& operator=(const log&) = delete;
    // Commits the entry unless the statement is empty or cancelled.
    ~log() {
        if (_pipeline)
            finish();
    }

    // What the statement starters call once the published level let a statement through: the rest
    // of the gate, then the clock and the entry.
    static log start(std::int32_t level, const location& where, string_ref correlation,
                     const incident::scope& scope) noexcept;

    explicit operator bool() const noexcept { return _entry.get() != nullptr; }
    // The entry being built; null when empty.
    entry* get() const noexcept { return _entry.get(); }
    // The OR of the filters' answers at the gate.
    filter_result flags() const noexcept { return _flags; }

    // Appends the text to the message unchanged ("%{}" with the text as its one argument).
    log& message(string_ref text);
    // Appends a "%{}" format text filled with the arguments.
    template <class A, class... R> log& message(string_ref format_text, const A& first, const R&... rest) {
        if (_entry)
            ::krel::format(_entry->message, format_text, first, rest...);
        return *this;
    }

    // The same for the details (the free-form text for long payloads).
    log& details(string_ref text);
    template <class A, class... R> log& details(string_ref format_text, const A& first, const R&... rest) {
        if (_entry)
            ::krel::format(_entry->details, format_text, first, rest...);
        return *this;
    }

    // Sets the data field `key` to the value written by "%{}" (texts as they are, numbers in
    // decimal, network addresses, error values, wide texts as UTF-8 with unpaired surrogates as
    // U+FFFD, ...). An existing key keeps its place and gets the new value; a new one is appended.
    template <class T> log& add_field(string_ref key, const T& value) {
        if (_entry) {
            _scratch.clear();
            ::krel::format(_scratch, "%{}", value);
            store_scratch(key);
        }
        return *this;
    }
    // Stores the shared text itself.
    log& add_field(string_ref key, stable_array<char> value);
    // One error per line, each with its location and note.
    log& add_field(string_ref key, const error_stack& errors);

    // Sets the field to `format_text` filled with the values ("Unix Micro Timestamp: %{}").
    template <class... V>
    log& add_formatted_field(string_ref key, string_ref format_text, const V&... values) {
        if (_entry) {
            _scratch.clear();
            ::krel::format(_scratch, format_text, values...);
            store_scratch(key);
        }
        return *this;
    }

    // Sets the field to the errno value `code` in the "ERRNO" domain: "ERRNO(code): 0x...; text".
    log& add_system_error_field(string_ref key, int code);

    // The statement will commit nothing; it still lets go of the pipeline when it ends.
    log& cancel() noexcept {
        _cancelled = true;
        return *this;
    }
    bool cancelled() const noexcept { return _cancelled; }

    // Asks for the entry to be kept in a persistent incident file too. No such file is configured in
    // this system: the entry is committed like any other.
    log& set_persistent(bool persistent = true) noexcept {
        _persistent = persistent;
        return *this;
    }
    bool persistent() const noexcept { return _persistent; }

    // The gate after the published level: the pipeline with one more reference when some filter
    // wants the input, else null; `flags` receives the OR of the filters' answers (0 when dropped).
    static pipeline* retain_if_exists(filter_result& flags, const filter_input& input);

private:
    // Both steps of the gate, then the entry; a null timestamp reads the clock once wanted.
    void open(std::int32_t level, const location& where, string_ref correlation, const incident::scope* scope,
              const std::int64_t* timestamp) noexcept;
    void store_scratch(string_ref key);
    void finish() noexcept;

    auto_ptr<entry> _entry;
    filter_result _flags = filter_result::none;
    pipeline* _pipeline = nullptr; // one counted reference while set
    string _scratch;
    bool _cancelled = false;
    bool _persistent = false;
};

} // namespace hidden

// Statement starters: the caller's location, a correlation id (often empty) and a scope; a wanted
// statement reads the clock once. The result converts to true when some consumer wants the entry.
// Inline, so that an unwanted statement is the published level's load and compare at the caller.
inline hidden::log log_at_level(level at, location where = location::current(), string_ref correlation = {},
                                const scope& in = general_message) noexcept {
    if (!in.may_log(at))
        return hidden::log();
    return hidden::log::start(static_cast<std::int32_t>(at), where, correlation, in);
}
inline hidden::log log_request_only(location where = location::current(), string_ref correlation = {},
                                    const scope& in = general_message) noexcept {
    return log_at_level(level::request_only, where, correlation, in);
}
inline hidden::log log_debug(location where = location::current(), string_ref correlation = {},
                             const scope& in = general_message) noexcept {
    return log_at_level(level::debug, where, correlation, in);
}
inline hidden::log log_info(location where = location::current(), string_ref correlation = {},
                            const scope& in = general_message) noexcept {
    return log_at_level(level::info, where, correlation, in);
}
inline hidden::log log_warning(location where = location::current(), string_ref correlation = {},
                               const scope& in = general_message) noexcept {
    return log_at_level(level::warning, where, correlation, in);
}
inline hidden::log log_error(location where = location::current(), string_ref correlation = {},
                             const scope& in = general_message) noexcept {
    return log_at_level(level::error, where, correlation, in);
}
inline hidden::log log_bug(location where = location::current(), string_ref correlation = {},
                           const scope& in = general_message) noexcept {
    return log_at_level(level::bug, where, correlation, in);
}

inline hidden::log scope::log_debug(location where, string_ref correlation) const noexcept {
    return incident::log_at_level(level::debug, where, correlation, *this);
}
inline hidden::log scope::log_info(location where, string_ref correlation) const noexcept {
    return incident::log_at_level(level::info, where, correlation, *this);
}
inline hidden::log scope::log_warning(location where, string_ref correlation) const noexcept {
    return incident::log_at_level(level::warning, where, correlation, *this);
}
inline hidden::log scope::log_error(location where, string_ref correlation) const noexcept {
    return incident::log_at_level(level::error, where, correlation, *this);
}
inline hidden::log scope::log_at_level(level at, location where, string_ref correlation) const noexcept {
    return incident::log_at_level(at, where, correlation, *this);
}

} // namespace krel::incident
