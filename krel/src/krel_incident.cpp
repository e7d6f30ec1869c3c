#include "krel_incident.h"

#include "krel_system_error.h"
#include "krel_error.h"
#include "krel_incident_dispatch.h"
#include "krel_thread.h"
#include "krel_time.h"

#include <charconv>
#include <utility>

namespace krel::incident {

namespace {

// Read while the library's static data is initialised, that is on the thread that runs start-up.
const std::uint32_t start_up_thread = krel::thread::current_id();

// The lock exists from start-up on and is never destroyed, so statements made by other static
// objects' destructors at exit still find it.
std::recursive_mutex* const the_lock = new std::recursive_mutex;

thread_local int depth = 0;

// Every scope that a statement has used, for republishing their levels (incident lock).
const scope* known_scopes = nullptr;

constexpr location gate_location = KREL_LOCATION;

// The overflow entry counts dropped statements per origin in decimal texts; a value that is not a
// complete 32-bit decimal number counts as 0.
void count_dropped(entry& overflow, string_ref origin) {
    auto& node = overflow.data[origin];
    std::int32_t count = 0;
    const string_ref text = node.value.view();
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, count);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end)
        count = 0;
    string next;
    ::krel::format(next, "%{}", static_cast<std::int64_t>(count) + 1);
    node.value = stable_array<char>(std::move(next));
}

auto_ptr<entry> make_overflow_entry() {
    auto made = make_auto<entry>();
    made->origin = hidden::origin_text(gate_location);
    made->timestamp = time::now().value;
    made->level = static_cast<std::int32_t>(level::warning);
    made->scope = &general_message;
    made->message = "krel::incident::hidden::log::retain_if_exists\n"
                    "Skipping incident entries due to excessive reporting activity";
    return made;
}

} // namespace

string_ref level_name(std::int32_t value) noexcept {
    switch (value) {
    case 0:
        return "Request Only";
    case 1:
        return "Debug";
    case 2:
        return "Info";
    case 3:
        return "Warning";
    case 4:
        return "Error";
    case 5:
        return "Bug";
    default:
        return "???";
    }
}

std::uint32_t main_thread_id() noexcept {
    return start_up_thread;
}

// --- scope ---

std::int32_t lowest_levels::in(const scope& s) const noexcept {
    if (!_per_scope)
        return _lowest;
    try {
        return _per_scope(s);
    } catch (...) {
        return std::numeric_limits<std::int32_t>::min();
    }
}

void scope::append_path(string& out) const {
    if (_parent) {
        _parent->append_path(out);
        out.append("/");
    }
    out.append(name());
}

// --- entry ---

entry::entry() noexcept : thread(krel::thread::current_id()) {}

entry::entry(const entry& other)
    : origin(other.origin), where(other.where), thread(other.thread), correlation(other.correlation),
      timestamp(other.timestamp), level(other.level), scope(other.scope), message(other.message),
      details(other.details) {
    for (const auto* node : other.data)
        data.set(node->key, node->value);
}

entry& entry::operator=(const entry& other) {
    if (this != &other) {
        entry copy(other);
        *this = std::move(copy);
    }
    return *this;
}

const stable_array<char>* entry::find(string_ref key) const noexcept {
    const auto* node = data.find(key);
    return node ? &node->value : nullptr;
}

namespace hidden {

std::recursive_mutex& incident_lock() noexcept {
    return *the_lock;
}

int& delivery_depth() noexcept {
    return depth;
}

string origin_text(const location& where) {
    string out;
    const std::string_view name = where.file_name();
    out.append(string_ref(name));
    out.append(":");
    ::krel::format(out, "%{}", where.line);
    return out;
}

// --- the published levels ---

std::int32_t gate::lowest(const scope& s, const array<filter>* filters) noexcept {
    if (filters == nullptr || filters->empty())
        return closed;
    std::int32_t result = closed;
    for (const filter& f : *filters) {
        const std::int32_t promised = f->lowest().in(s);
        if (promised < result)
            result = promised;
    }
    return result;
}

void gate::publish(const array<filter>* filters) noexcept {
    for (const scope* s = known_scopes; s != nullptr; s = s->_next_known)
        s->_lowest.store(lowest(*s, filters), std::memory_order_relaxed);
}

void gate::learn(const scope& s, const array<filter>* filters) noexcept {
    if (s._known)
        return;
    s._known = true;
    s._next_known = known_scopes;
    known_scopes = &s;
    s._lowest.store(lowest(s, filters), std::memory_order_relaxed);
}

// --- the statement ---

log::log(std::int32_t level, const location& where, string_ref correlation, const incident::scope* scope,
         std::int64_t timestamp) noexcept {
    open(level, where, correlation, scope, &timestamp);
}

log log::start(std::int32_t level, const location& where, string_ref correlation,
               const incident::scope& scope) noexcept {
    log made;
    made.open(level, where, correlation, &scope, nullptr);
    return made;
}

void log::open(std::int32_t level, const location& where, string_ref correlation,
               const incident::scope* scope, const std::int64_t* timestamp) noexcept {
    if (!(scope ? *scope : general_message).may_log(level))
        return;
    try {
        const filter_input input{where, correlation, level, scope};
        _pipeline = retain_if_exists(_flags, input);
        if (_pipeline == nullptr)
            return;
        auto made = make_auto<entry>();
        made->origin = origin_text(where);
        made->where = where;
        made->correlation = correlation;
        if (timestamp) {
            made->timestamp = *timestamp;
        } else {
            try {
                made->timestamp = time::now().value;
            } catch (...) {
            }
        }
        made->level = level;
        made->scope = scope;
        _entry = std::move(made);
    } catch (...) {
        // A statement never fails its caller: it stays empty instead.
        _entry.reset();
        if (_pipeline)
            pipeline::release(std::exchange(_pipeline, nullptr));
        _flags = filter_result::none;
    }
}

log::log(log&& other) noexcept
    : _entry(std::move(other._entry)), _flags(std::exchange(other._flags, filter_result::none)),
      _pipeline(std::exchange(other._pipeline, nullptr)), _scratch(std::move(other._scratch)),
      _cancelled(std::exchange(other._cancelled, false)),
      _persistent(std::exchange(other._persistent, false)) {}

log& log::operator=(log&& other) noexcept {
    if (this != &other) {
        finish();
        _entry = std::move(other._entry);
        _flags = std::exchange(other._flags, filter_result::none);
        _pipeline = std::exchange(other._pipeline, nullptr);
        _scratch = std::move(other._scratch);
        _cancelled = std::exchange(other._cancelled, false);
        _persistent = std::exchange(other._persistent, false);
    }
    return *this;
}

void log::finish() noexcept {
    if (_pipeline && _entry && !_cancelled) {
        // Anything logged while the entry is handed over (a failing post, say) would come back
        // here; the raised depth makes such statements empty.
        delivery_depth_guard guard;
        try {
            _pipeline->enqueue(std::move(_entry));
        } catch (...) {
            // The entry is lost; the statement's caller must not see the failure.
        }
    }
    _scratch.clear();
    if (_pipeline)
        pipeline::release(std::exchange(_pipeline, nullptr));
    _entry.reset();
    _flags = filter_result::none;
    _cancelled = false;
}

log& log::message(string_ref text) {
    if (_entry)
        _entry->message.append(text);
    return *this;
}

log& log::details(string_ref text) {
    if (_entry)
        _entry->details.append(text);
    return *this;
}

void log::store_scratch(string_ref key) {
    // A field's value is this entry's alone: the string cache would hash it and keep it past the entry.
    _entry->data.set(key, stable_array<char>::unshared(string(_scratch.view())));
}

log& log::add_field(string_ref key, stable_array<char> value) {
    if (_entry)
        _entry->data.set(key, std::move(value));
    return *this;
}

log& log::add_field(string_ref key, const error_stack& errors) {
    if (_entry) {
        _scratch.clear();
        errors.to_string(_scratch);
        store_scratch(key);
    }
    return *this;
}

log& log::add_system_error_field(string_ref key, int code) {
    if (_entry) {
        _scratch.clear();
        system_error::make(code).append_to(_scratch);
        store_scratch(key);
    }
    return *this;
}

pipeline* log::retain_if_exists(filter_result& flags, const filter_input& input) {
    flags = filter_result::none;
    // Nested logging from a consumer, or from a commit, on this thread: dropped without the lock.
    if (delivery_depth() > 0)
        return nullptr;
    std::lock_guard guard(incident_lock());
    pipeline* p = current_pipeline();
    const scope& in = input.scope ? *input.scope : general_message;
    gate::learn(in, p ? &p->snapshot : nullptr);
    // A scope's first statement learns the level here; the filters promised not to want below it.
    if (p == nullptr || !in.may_log(input.level))
        return nullptr;
    for (std::int32_t i = p->snapshot.size() - 1; i >= 0; --i)
        flags = flags | (*p->snapshot[i])(input);
    if (!wanted(flags))
        return nullptr;

    const std::int32_t waiting = p->back.count();
    if (waiting >= 1000 && !p->overflow) {
        try {
            p->overflow = make_overflow_entry();
        } catch (...) {
        }
        if (!p->overflow) {
            flags = filter_result::none;
            return nullptr;
        }
    }
    if (waiting >= 500 && p->overflow) {
        flags = filter_result::none;
        try {
            count_dropped(*p->overflow, origin_text(input.where).view());
        } catch (...) {
        }
        return nullptr;
    }
    ++p->references;
    return p;
}

} // namespace hidden

} // namespace krel::incident
