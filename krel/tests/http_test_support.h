#pragma once

// Helpers of the HTTP client's tests: compressed bodies made by zlib itself (the reference the
// decoders must agree with).

#include <string>
#include <string_view>

#include <zlib.h>

#include <deque>

#include "krel_message.h"

namespace http_test {

// A dispatcher whose immediate posts run when the test pumps it, in order; timed and repeating posts
// are kept aside (the tests drive the engine's tick themselves).
class queue_dispatcher final : public krel::message::dispatcher {
public:
    void run_work(krel::auto_ptr<krel::message> work, krel::auto_ptr<krel::message> completion) override {
        work->run();
        completion->run();
    }
    void post(krel::auto_ptr<krel::message> m, std::int32_t, krel::message::mode how, const void* source,
              const void*) override {
        (how == krel::message::mode::immediate ? _queue : _timers).push_back({std::move(m), source});
    }
    void cancel_source(const void* source) override {
        for (auto* list : {&_queue, &_timers})
            for (auto it = list->begin(); it != list->end();)
                it = it->source == source ? list->erase(it) : it + 1;
    }
    void cancel_tag(const void*) override {}
    void cancel_source_tag(const void* source, const void*) override { cancel_source(source); }
    krel::shared_ptr<multi_thread_context> owner_context() override { return {}; }
    krel::shared_ptr<multi_thread_context> auxiliary_context() override { return {}; }

    // Runs the oldest immediate post; false when there is none (lets a test stop between two).
    bool step() {
        if (_queue.empty())
            return false;
        entry e = std::move(_queue.front());
        _queue.pop_front();
        e.msg->run();
        return true;
    }
    void pump() {
        for (int guard = 0; guard < 1000 && step(); ++guard) {
        }
    }
    std::size_t timers() const { return _timers.size(); }

private:
    struct entry {
        krel::auto_ptr<krel::message> msg;
        const void* source;
    };
    std::deque<entry> _queue;
    std::deque<entry> _timers;
};

// zlib's one-shot compression: window_bits 15 gives the zlib format, 31 gzip, -15 raw deflate.
inline std::string compressed(std::string_view plain, int window_bits) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    std::string out(deflateBound(&z, static_cast<uLong>(plain.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&z, Z_FINISH);
    out.resize(result == Z_STREAM_END ? z.total_out : 0);
    deflateEnd(&z);
    return out;
}

} // namespace http_test
