#pragma once

// The helpers and the fixture shared by the belts tests, which are split over three units so that none
// takes long to compile.

#include "krel_belts.h"

// clang-format off
#if __has_include("krel_message_loop.h") && __has_include("Posix/krel_poll_pump_Posix.h") && \
    __has_include("Posix/krel_time_platform.h")
// clang-format on
#define BELTS_TEST_WITH_MESSAGE_LOOP 1
#include "Posix/krel_poll_pump_Posix.h"
#include "krel_message_loop.h"
#include "krel_time.h"
#endif

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// One definition for every unit: the test framework tells fixtures apart by type.
namespace belts_testing {

namespace belts = krel::belts;
using events = std::vector<std::string>;

inline std::string describe(const krel::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const krel::general_exception& k) {
        return std::string(k.message_text());
    } catch (const std::exception& s) {
        return s.what();
    } catch (...) {
        return "unknown";
    }
}

inline std::string text_of(int v) {
    return std::to_string(v);
}
inline std::string text_of(const std::string& v) {
    return v;
}

// A consumer that writes every event, with a prefix, into a shared list.
template <class T> belts::consumer<T> recorder(events& out, std::string prefix = "") {
    return belts::consumer<T>::build()
        .on_next([&out, prefix](const T& v) { out.push_back(prefix + text_of(v)); })
        .on_error([&out, prefix](krel::exception_ptr e) { out.push_back(prefix + "error:" + describe(e)); })
        .on_complete([&out, prefix] { out.push_back(prefix + "complete"); });
}

inline krel::exception_ptr failure(const char* message) {
    return std::make_exception_ptr(krel::general_exception(message));
}

// A dispatcher on a manual clock in whole milliseconds, standing in for the message loop:
// advance() runs the work that comes due, in due order (posting order among equals), on the calling
// thread. Work is identified by the source it was posted through.
class manual_dispatcher {
public:
    void post(const void* source, krel::callback<void()> work, std::int64_t delay_ms, bool repeating) {
        _entries.push_back(
            entry{_now + delay_ms, delay_ms, repeating, source, std::move(work), _next_order++});
        posted_delays.push_back(delay_ms);
    }

    void cancel(const void* source) noexcept {
        std::erase_if(_entries, [source](const entry& e) { return e.source == source; });
    }

    void advance(std::int64_t ms) {
        const std::int64_t target = _now + ms;
        for (;;) {
            auto due = _entries.end();
            for (auto it = _entries.begin(); it != _entries.end(); ++it)
                if (it->due <= target && (due == _entries.end() || it->due < due->due ||
                                          (it->due == due->due && it->order < due->order)))
                    due = it;
            if (due == _entries.end())
                break;
            _now = due->due;
            krel::callback<void()> work;
            if (due->repeating) {
                work = due->work;
                due->due += std::max<std::int64_t>(due->period, 1);
                due->order = _next_order++;
            } else {
                work = std::move(due->work);
                _entries.erase(due);
            }
            work();
        }
        _now = target;
    }

    std::size_t pending() const noexcept { return _entries.size(); }
    std::int64_t now() const noexcept { return _now; }

    std::vector<std::int64_t> posted_delays;

private:
    struct entry {
        std::int64_t due;
        std::int64_t period;
        bool repeating;
        const void* source;
        krel::callback<void()> work;
        std::uint64_t order;
    };
    std::vector<entry> _entries;
    std::int64_t _now = 0;
    std::uint64_t _next_order = 0;
};

} // namespace belts_testing

template <> struct krel::belts::dispatch_traits<belts_testing::manual_dispatcher> {
    class source_type {
    public:
        explicit source_type(krel::shared_ptr<belts_testing::manual_dispatcher> d) noexcept
            : dispatcher(std::move(d)) {}
        source_type(const source_type&) = delete;
        source_type& operator=(const source_type&) = delete;
        ~source_type() { dispatcher->cancel(this); }

        krel::shared_ptr<belts_testing::manual_dispatcher> dispatcher;
    };

    static void post_delayed(source_type& s, krel::callback<void()> work, std::int64_t delay_us,
                             const krel::location&) {
        s.dispatcher->post(&s, std::move(work), delay_us / 1000, false);
    }
    static void post_repeating(source_type& s, krel::callback<void()> work, std::int64_t period_us,
                               const krel::location&) {
        s.dispatcher->post(&s, std::move(work), period_us / 1000, true);
    }
    static void cancel_all(source_type& s) noexcept { s.dispatcher->cancel(&s); }
};

namespace belts_testing {

// Catches what the belts would log, so that tests can check it and standard error stays quiet.
class BeltsTest : public ::testing::Test, public belts::hidden::consumer_exception_observer {
protected:
    struct entry {
        std::string message;
        bool krel_exception;
        std::string exception_text;
        std::int32_t line;
    };

    void SetUp() override { _previous = belts::hidden::set_consumer_exception_observer(this); }
    void TearDown() override { belts::hidden::set_consumer_exception_observer(_previous); }

    void consumer_exception(const krel::location& where, const char* message,
                            const krel::exception* e) override {
        std::string text;
        if (e) {
            krel::string out;
            e->message(out);
            text.assign(out.data(), static_cast<std::size_t>(out.size()));
        }
        logged.push_back(entry{message, e != nullptr, text, where.line});
    }

    std::vector<entry> logged;

private:
    belts::hidden::consumer_exception_observer* _previous = nullptr;
};

} // namespace belts_testing
