#include "krel_message.h"

#include "krel_message_loop.h"

#include <algorithm>
#include <utility>

namespace krel {
namespace {

bool is_empty(const location& where) noexcept { return where.file == nullptr || where.file[0] == '\0'; }

// Milliseconds from microseconds, truncated toward zero as integer division does; a value beyond
// 32 bits keeps its low bits, as a plain narrowing does, so both overloads give the same result.
std::int32_t ms_from_us(std::int64_t us) noexcept { return static_cast<std::int32_t>(us / 1000); }

// Removes the matching entries keeping the order of the rest. The removed messages are destroyed
// only after the list is consistent again, since a message's destructor may post or cancel.
template <typename Match>
void remove_entries(std::vector<message::testing_dispatcher::entry>& list, Match match) {
    std::vector<message::testing_dispatcher::entry> removed;
    auto keep = std::stable_partition(list.begin(), list.end(), [&](const auto& e) { return !match(e); });
    std::move(keep, list.end(), std::back_inserter(removed));
    list.erase(keep, list.end());
    while (!removed.empty())
        removed.pop_back(); // from the end, as the lists are destroyed
}

} // namespace

message::~message() = default;

void message::stamp_origin(const location& where) noexcept {
    if (is_empty(origin))
        origin = where;
}

message::dispatcher::~dispatcher() = default;
message::dispatcher::multi_thread_context::~multi_thread_context() = default;

// --- source ---

message::source::~source() { cancel_all(); }

void message::source::route(auto_ptr<message> m, std::int32_t delay_ms, mode how, const void* tag,
                            const location& origin) {
    if (_dispatcher.get() != nullptr) {
        m->stamp_origin(origin);
        _dispatcher->post(std::move(m), delay_ms, how, this, tag);
    } else {
        if (how == mode::immediate)
            _posted_immediate = true;
        message_loop::post(std::move(m), delay_ms, how, this, tag, origin);
    }
}

message::source& message::source::post(auto_ptr<message> m, location origin) {
    route(std::move(m), 0, mode::immediate, nullptr, origin);
    return *this;
}

message::source& message::source::post_tagged(auto_ptr<message> m, const void* tag, location origin) {
    route(std::move(m), 0, mode::immediate, tag, origin);
    return *this;
}

message::source& message::source::post_delayed(auto_ptr<message> m, std::int32_t delay_ms, location origin) {
    route(std::move(m), delay_ms, mode::delayed, nullptr, origin);
    return *this;
}

message::source& message::source::post_delayed(auto_ptr<message> m, std::int64_t delay_us, location origin) {
    return post_delayed(std::move(m), ms_from_us(delay_us), origin);
}

message::source& message::source::post_repeating(auto_ptr<message> m, std::int32_t period_ms, location origin) {
    route(std::move(m), period_ms, mode::repeating, nullptr, origin);
    return *this;
}

message::source& message::source::post_repeating(auto_ptr<message> m, std::int64_t period_us, location origin) {
    return post_repeating(std::move(m), ms_from_us(period_us), origin);
}

void message::source::cancel_all() {
    if (_dispatcher.get() != nullptr) {
        _dispatcher->cancel_source(this);
    } else if (_posted_immediate) {
        message_loop::cancel_all(this);
        _posted_immediate = false;
    } else {
        message_loop::cancel_timers(this);
    }
}

shared_ptr<message::dispatcher::multi_thread_context> message::source::owner_context() const {
    if (_dispatcher.get() != nullptr)
        return _dispatcher->owner_context();
    return message_loop::owner_context();
}

// --- holder ---

message::holder::~holder() {
    _held.reset();
    cancel_all();
}

message::holder& message::holder::operator=(auto_ptr<message> m) noexcept {
    _held = std::move(m);
    return *this;
}

message::holder& message::holder::post(location origin) {
    if (holds())
        route(std::move(_held), 0, mode::immediate, nullptr, origin);
    return *this;
}

message::holder& message::holder::post_delayed(std::int32_t delay_ms, location origin) {
    if (holds())
        route(std::move(_held), delay_ms, mode::delayed, nullptr, origin);
    return *this;
}

message::holder& message::holder::post_delayed(std::int64_t delay_us, location origin) {
    return post_delayed(ms_from_us(delay_us), origin);
}

void message::holder::reset() {
    cancel_all();
    _held.reset();
}

// --- testing_dispatcher ---

message::testing_dispatcher::~testing_dispatcher() {
    // The timed list first, then the immediate one; nothing is run.
    remove_entries(_timed, [](const entry&) { return true; });
    remove_entries(_immediate, [](const entry&) { return true; });
}

void message::testing_dispatcher::run_work(auto_ptr<message> work, auto_ptr<message> completion) {
    work->stamp_origin(KREL_LOCATION);
    completion->stamp_origin(KREL_LOCATION);
    post(std::move(work), 0, mode::immediate, nullptr, nullptr);
    post(std::move(completion), 0, mode::immediate, nullptr, nullptr);
}

void message::testing_dispatcher::post(auto_ptr<message> m, std::int32_t delay_ms, mode how,
                                       const void* source, const void* tag) {
    if (how != mode::immediate && delay_ms > 0)
        _timed.push_back({std::move(m), source, tag, delay_ms, how});
    else
        _immediate.push_back({std::move(m), source, tag, 0, mode::immediate});
}

void message::testing_dispatcher::cancel_source(const void* source) {
    if (source == nullptr)
        return;
    auto match = [source](const entry& e) { return e.source == source; };
    remove_entries(_immediate, match);
    remove_entries(_timed, match);
}

void message::testing_dispatcher::cancel_tag(const void* tag) {
    if (tag == nullptr)
        return;
    auto match = [tag](const entry& e) { return e.tag == tag; };
    remove_entries(_immediate, match);
    remove_entries(_timed, match);
}

void message::testing_dispatcher::cancel_source_tag(const void* source, const void* tag) {
    if (source == nullptr || tag == nullptr)
        return;
    auto match = [source, tag](const entry& e) { return e.source == source && e.tag == tag; };
    remove_entries(_immediate, match);
    remove_entries(_timed, match);
}

} // namespace krel
