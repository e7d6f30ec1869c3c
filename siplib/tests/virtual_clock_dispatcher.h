#pragma once

// A dispatcher for tests of timed behaviour: posted messages run in order of due time (posting order
// among equals) on a clock that moves only when the test advances it, so schedules of thousands of
// milliseconds run at once and the same way every time. Repeating posts are not supported.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "krel_message.h"

namespace Sip::test {

// Runs posted messages in order of due time on a clock that only moves when the test says so.
class virtual_clock_dispatcher final : public krel::message::dispatcher {
public:
    std::int64_t now = 0;

    void run_work(krel::auto_ptr<krel::message> work, krel::auto_ptr<krel::message> completion) override {
        work->run();
        post(std::move(completion), 0, krel::message::mode::immediate, nullptr, nullptr);
    }
    void post(krel::auto_ptr<krel::message> m, std::int32_t delay_ms, krel::message::mode how, const void* source,
              const void* tag) override {
        const std::int64_t due = how == krel::message::mode::immediate ? now : now + delay_ms;
        _entries.push_back({std::move(m), due, _sequence++, source, tag});
    }
    void cancel_source(const void* source) override {
        cancel_if([&](const entry& e) { return e.source == source; }, source);
    }
    void cancel_tag(const void* tag) override {
        cancel_if([&](const entry& e) { return e.tag == tag; }, tag);
    }
    void cancel_source_tag(const void* source, const void* tag) override {
        cancel_if([&](const entry& e) { return e.source == source && e.tag == tag; }, source && tag ? source : nullptr);
    }
    krel::shared_ptr<multi_thread_context> owner_context() override { return {}; }
    krel::shared_ptr<multi_thread_context> auxiliary_context() override { return {}; }

    // Runs everything due up to `until`, moving the clock to each message's time, then to `until`.
    void advance_to(std::int64_t until) {
        for (;;) {
            auto next = _entries.end();
            for (auto it = _entries.begin(); it != _entries.end(); ++it)
                if (it->due <= until &&
                    (next == _entries.end() || it->due < next->due ||
                     (it->due == next->due && it->sequence < next->sequence)))
                    next = it;
            if (next == _entries.end())
                break;
            now = std::max(now, next->due);
            krel::auto_ptr<krel::message> m = std::move(next->msg);
            _entries.erase(next);
            m->run();
        }
        now = std::max(now, until);
    }
    void run_pending() { advance_to(now); }
    std::size_t pending() const { return _entries.size(); }

private:
    struct entry {
        krel::auto_ptr<krel::message> msg;
        std::int64_t due;
        std::uint64_t sequence;
        const void* source;
        const void* tag;
    };
    template <typename P> void cancel_if(P pred, const void* key) {
        if (!key)
            return;
        std::vector<entry> gone;
        for (auto it = _entries.begin(); it != _entries.end();) {
            if (pred(*it)) {
                gone.push_back(std::move(*it));
                it = _entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::vector<entry> _entries;
    std::uint64_t _sequence = 0;
};

} // namespace Sip::test
