#include "gui.softphone/shared/Functions/Impl/AsyncContext.h"

#include <limits>

#include "krel_time.h"

namespace Rurezizer::Functions {

namespace {

// Holds the callback until the loop runs it; cancelled, it goes uncalled.
class ReportMessage final : public krel::message {
public:
    ReportMessage(krel::one_shot_callback<void(bool)> callback, bool success)
        : _callback(std::move(callback)), _success(success) {}
    void run() override {
        if (_callback)
            _callback(_success);
    }

private:
    krel::one_shot_callback<void(bool)> _callback;
    bool _success;
};

// The longest wait one timer of the loop takes.
constexpr std::int64_t longestTimerUs = std::int64_t(std::numeric_limits<std::int32_t>::max()) * 1000;

std::int64_t nowUs() noexcept {
    return krel::time::performance_counter() / (krel::time::performance_frequency / 1'000'000);
}

} // namespace

Continuation& Continuation::then(Continuation next) {
    if (!next.callback)
        return *this;
    if (!callback) {
        callback = std::move(next.callback);
        return *this;
    }
    callback = krel::one_shot_callback<void(bool)>(
        [first = std::move(callback), second = std::move(next.callback)](bool success) mutable {
            first(success);
            second(success);
        });
    return *this;
}

krel::handle2 Continuation::complete(bool success) {
    if (!callback)
        return {};
    auto holder = krel::make_shared<krel::message::holder>();
    holder->post(krel::auto_ptr<krel::message>(new ReportMessage(std::move(callback), success)));
    return krel::handle2(holder);
}

AsyncContext::~AsyncContext() {
    cleanUp();
}

void AsyncContext::cleanUp() noexcept {
    messages.reset();
    while (!handles.empty()) {
        krel::handle2 last = std::move(handles[handles.size() - 1]);
        handles.erase_back(1);
        last.reset();
    }
}

krel::shared_ptr<AsyncContext> AsyncContext::create(Continuation& from) {
    krel::shared_ptr<AsyncContext> context = krel::make_shared<AsyncContext>();
    context->continuation = Continuation(krel::one_shot_callback<void(bool)>(
        [weak = krel::weak_ptr<AsyncContext>(context)](bool) {
            if (const krel::shared_ptr<AsyncContext> alive = weak.lock())
                alive->cleanUp();
        }));
    context->continuation.then(std::move(from));
    from = Continuation();
    return context;
}

void AsyncContext::complete(bool success) {
    Continuation report = std::move(continuation);
    continuation = Continuation();
    addHandle(report.complete(success));
}

void AsyncContext::addHandle(krel::handle2 handle) {
    if (handle)
        handles.push_back(std::move(handle));
}

void AsyncContext::post(krel::auto_ptr<krel::message> step) {
    messages = std::move(step);
    messages.post();
}

void AsyncContext::postDelayed(krel::callback<void()> step, std::int64_t delayUs) {
    const std::int64_t deadline = nowUs() + delayUs;
    // Each timer waits for what is left, at most as long as one timer can; the last one runs the step.
    struct Arm {
        static void at(const krel::weak_ptr<AsyncContext>& weak, std::int64_t deadline, krel::callback<void()> step) {
            const krel::shared_ptr<AsyncContext> context = weak.lock();
            if (!context)
                return;
            const std::int64_t left = deadline - nowUs();
            if (left <= 0) {
                step();
                return;
            }
            const std::int64_t wait = left < longestTimerUs ? left : longestTimerUs;
            // Rounded up, so that the last timer never fires before the deadline.
            const std::int64_t waitMs = (wait + 999) / 1000;
            context->messages = krel::make_message([weak, deadline, step]() { at(weak, deadline, step); });
            context->messages.post_delayed(static_cast<std::int32_t>(waitMs));
        }
    };
    const krel::weak_ptr<AsyncContext> weak(shared_from_this());
    const std::int64_t wait = delayUs < longestTimerUs ? delayUs : longestTimerUs;
    messages = krel::make_message([weak, deadline, step]() { Arm::at(weak, deadline, step); });
    messages.post_delayed(static_cast<std::int32_t>((wait + 999) / 1000));
}

} // namespace Rurezizer::Functions
