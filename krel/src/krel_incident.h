// The incident log: how every part of the program writes a log entry.
//
// A statement names a level, the caller's location, an optional correlation id and a scope. Before
// anything is built it asks the gate whether some registered consumer (krel_incident_dispatch.h)
// wants an entry of that origin, level and scope; when none does the statement stays empty and
// costs one lock and the filter calls. When one does, the statement holds an entry that the caller
// fills; the entry is committed when the statement ends and delivered later, on the default message
// loop's thread, to every consumer whose filter wants it.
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

#include <cstddef>
#include <cstdint>
#include <mutex>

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

namespace hidden {
class log;
class pipeline;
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

    // Statement starters in this scope; see the free functions below.
    hidden::log log_debug(location where = location::current(), string_ref correlation = {}) const noexcept;
    hidden::log log_info(location where = location::current(), string_ref correlation = {}) const noexcept;
    hidden::log log_warning(location where = location::current(), string_ref correlation = {}) const noexcept;
    hidden::log log_error(location where = location::current(), string_ref correlation = {}) const noexcept;
    hidden::log log_at_level(level at, location where = location::current(),
                             string_ref correlation = {}) const noexcept;

private:
    const char* _name;
    std::int32_t _length;
    const scope* _parent;
};

// The scope of statements that name none.
inline constexpr scope general_message{"general_message"};

// Named data fields of an entry: insertion-ordered, keys unique by exact bytes.
using field_map = auto_ptr_array_map<stable_array<char>, stable_array<char>>;

// One log entry. Built by a statement, read-only once committed, then shared by the consumers as
// shared_ptr<const entry>.
struct entry {
    string origin;                          // "file:line" of the statement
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
    string_ref origin;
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

// A consumer's filter. It is called under the incident lock on whatever thread starts a statement:
// it must be thread-safe and quick and must not log. Filters are compared by the shared object.
using filter_function = callback<filter_result(const filter_input&)>;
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

// The statement. Empty (no entry) when nobody wanted it, when it was started during a delivery or
// commit on its thread, when the overload rule dropped it, or when building the entry failed; the
// operations below do nothing on an empty statement (callers test it first so they do not format
// values for nothing). Movable, so a function may return a statement for its caller to fill.
class log {
public:
    // An empty statement.
    log() noexcept = default;
    // Starts a statement: asks the gate and, when some consumer wants it, builds the entry stamped
    // with `timestamp`. Never throws; a failure leaves the statement empty.
    log(std::int32_t level, const location& where, string_ref correlation, const incident::scope* scope,
        std::int64_t timestamp) noexcept;
    log(log&& other) noexcept;
    log& operator=(log&& other) noexcept;
    log(const log&) = delete;
    log& operator=(const log&) = delete;
    // Commits the entry unless the statement is empty or cancelled.
    ~log();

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

    // The gate: the pipeline with one more reference when some filter wants the input, else null;
    // `flags` receives the OR of the filters' answers (0 when dropped).
    static pipeline* retain_if_exists(filter_result& flags, const filter_input& input);

private:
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

// Statement starters: the caller's location, a correlation id (often empty) and a scope; each reads
// the clock once. The result converts to true when some consumer wants the entry.
hidden::log log_request_only(location where = location::current(), string_ref correlation = {},
                             const scope& in = general_message) noexcept;
hidden::log log_debug(location where = location::current(), string_ref correlation = {},
                      const scope& in = general_message) noexcept;
hidden::log log_info(location where = location::current(), string_ref correlation = {},
                     const scope& in = general_message) noexcept;
hidden::log log_warning(location where = location::current(), string_ref correlation = {},
                        const scope& in = general_message) noexcept;
hidden::log log_error(location where = location::current(), string_ref correlation = {},
                      const scope& in = general_message) noexcept;
hidden::log log_bug(location where = location::current(), string_ref correlation = {},
                    const scope& in = general_message) noexcept;
hidden::log log_at_level(level at, location where = location::current(), string_ref correlation = {},
                         const scope& in = general_message) noexcept;

} // namespace krel::incident
