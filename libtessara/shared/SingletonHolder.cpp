#include "shared/SingletonHolder.h"

#include "krel_array.h"
#include "krel_exception.h"
#include "krel_message_loop.h"

#include <memory>

namespace Rurezizer {

namespace {

struct State {
    using Factory = krel::one_shot_callback<krel::auto_ptr<SingletonHolder>()>;

    Factory factory{[] { return krel::auto_ptr<SingletonHolder>(new SingletonHolder()); }};
    // A std::unique_ptr, which reads null once destroyed, so that a late call after exit-time
    // destruction fails plainly instead of following a dangling pointer.
    std::unique_ptr<SingletonHolder> holder;
    krel::array<krel::weak_ptr<krel::callback<void()>>> pending;
    bool initialized = false;
};

State& state() {
    static State s;
    return s;
}

} // namespace

SingletonHolder::MessageLoopUse::MessageLoopUse() {
    krel::message_loop::acquire();
}

SingletonHolder::MessageLoopUse::~MessageLoopUse() {
    krel::message_loop::release();
}

SingletonHolder::SingletonHolder()
    : _messageLoop(new MessageLoopUse()), _logManager(new Logs::GlobalLoggingManager()),
      _serviceHolder(new SdkServiceHolder()) {}

SingletonHolder::~SingletonHolder() {
    _serviceHolder.reset();
    _logManager.reset();
    _messageLoop.reset();
}

SingletonHolder& SingletonHolder::get() {
    State& s = state();
    if (s.holder) [[likely]]
        return *s.holder;

    // The factory can be taken once: a failed attempt, or a call from inside the holder's own
    // making, finds it gone and fails below instead of making a second holder.
    State::Factory factory = std::move(s.factory);
    if (factory) {
        krel::auto_ptr<SingletonHolder> made = factory();
        s.holder.reset(made.release());
        s.initialized = s.holder != nullptr;
        if (s.initialized) {
            krel::array<krel::weak_ptr<krel::callback<void()>>> waiting = std::move(s.pending);
            for (const auto& weak : waiting)
                if (krel::shared_ptr<krel::callback<void()>> callback = weak.lock())
                    (*callback)();
        }
    }
    if (!s.holder)
        krel::throw_general_exception("SingletonHolder failed to initialize", KREL_LOCATION);
    return *s.holder;
}

bool SingletonHolder::existsForTests() noexcept {
    return state().holder != nullptr;
}

void SingletonHolder::resetForTests() {
    // Destroyed first, while the state still reads as made: its parts' destructors may look.
    state().holder.reset();
    state() = State{};
}

SingletonHolder::InitializedHandle SingletonHolder::onInitialized(krel::callback<void()>&& callback) {
    State& s = state();
    if (s.initialized) {
        callback();
        return {};
    }
    InitializedHandle handle = krel::make_shared<krel::callback<void()>>(std::move(callback));
    s.pending.push_back(krel::weak_ptr<krel::callback<void()>>(handle));
    return handle;
}

} // namespace Rurezizer
