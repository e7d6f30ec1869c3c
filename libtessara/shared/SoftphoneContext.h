// The SDK context's process-wide slot: at most one context per process, reached through the
// current-context pointer. Storing a new context destroys the previous one; destroyCurrent clears
// the slot; whatever is left is destroyed at process exit, after which the pointer reads null, so
// that an accessor called by a later exit-time destructor answers "no context" instead of
// following a dead pointer.
//
// This is the slot alone; the context's operations belong to the class that derives from it.
//
// Thread: the message loop's (the context is created, used and destroyed there).
#pragma once

#include "krel_noncopyable.h"
#include "krel_shared_ptr.h"

namespace Rurezizer {

class Context : krel::noncopyable {
public:
    virtual ~Context();

    // The current context, or null when there is none (also after exit-time destruction).
    static Context* currentOrNull() noexcept;

    // Stores the context as the current one, destroying any previous one first; returns it.
    static Context& makeCurrent(krel::auto_ptr<Context>&& context);

    // Destroys the current context, if any; the slot reads null while it is destroyed.
    static void destroyCurrent() noexcept;

protected:
    Context();
};

} // namespace Rurezizer
