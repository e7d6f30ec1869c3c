// The process's SDK singletons: the message-loop use, the SDK's log manager and the SDK service
// holder, made in that order by the first get() and released in the reverse order at exit. Making
// the service holder locks the module registry, so every module is registered before the first
// get().
//
// Errors: "SingletonHolder failed to initialize" (krel::general_exception) when the holder cannot
// exist: its making failed earlier, or get() is called from inside the making of one of its parts.
//
// Thread: the first get() comes from the start-up thread (which becomes the message loop's owner)
// before other threads use the SDK; afterwards any thread may call get(). onInitialized runs on
// the start-up thread.
#pragma once

#include "krel_callback.h"
#include "krel_noncopyable.h"
#include "krel_shared_ptr.h"
#include "shared/Logs/Impl/krel_logging_manager.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer {

class SingletonHolder : krel::noncopyable {
public:
    // A handle that keeps a waiting callback registered; releasing it before the holder exists
    // means the callback never runs.
    using InitializedHandle = krel::shared_ptr<krel::callback<void()>>;

    // Makes the three parts in order.
    SingletonHolder();
    // Service holder, log manager, message-loop use.
    ~SingletonHolder();

    // The holder, made on first call.
    static SingletonHolder& get();

    // For test processes only: whether the holder was made, and its destruction with everything it
    // made, so that the next get() makes it again as at the process's start. The caller has ended
    // every use of the SDK's services; the module registry is reset apart.
    static bool existsForTests() noexcept;
    static void resetForTests();

    // Runs the callback at once (empty handle) when the holder exists; otherwise when it is made,
    // provided the returned handle is still held then.
    [[nodiscard]] static InitializedHandle onInitialized(krel::callback<void()>&& callback);

    Logs::GlobalLoggingManager& logManager() noexcept { return *_logManager; }
    SdkServiceHolder& sdkServiceHolder() noexcept { return *_serviceHolder; }

private:
    // One user of the process's message loop for the holder's life.
    class MessageLoopUse : krel::noncopyable {
    public:
        MessageLoopUse();
        ~MessageLoopUse();
    };

    // Members in creation order.
    krel::auto_ptr<MessageLoopUse> _messageLoop;
    krel::auto_ptr<Logs::GlobalLoggingManager> _logManager;
    krel::auto_ptr<SdkServiceHolder> _serviceHolder;
};

} // namespace Rurezizer
