#include "shared/SoftphoneContext.h"

namespace Rurezizer {

namespace {

// A plain pointer with constant initialisation: it has no destructor of its own, so it can still
// be read (as null) after the exit-time owner below has run.
constinit Context* currentContext = nullptr;

void destroy() noexcept {
    Context* context = currentContext;
    currentContext = nullptr;
    delete context;
}

// Made with the first current context, so that its exit-time destruction runs before that of
// every process-wide object made earlier (the singleton holder among them), which the context's
// destruction still uses.
struct ExitTimeOwner {
    ~ExitTimeOwner() { destroy(); }
};

void ensureExitTimeOwner() {
    static ExitTimeOwner owner;
    (void)owner;
}

} // namespace

Context::Context() = default;
Context::~Context() = default;

Context* Context::currentOrNull() noexcept {
    return currentContext;
}

Context& Context::makeCurrent(krel::auto_ptr<Context>&& context) {
    krel::auto_ptr<Context> next = std::move(context);
    ensureExitTimeOwner();
    destroy();
    currentContext = next.release();
    return *currentContext;
}

void Context::destroyCurrent() noexcept {
    destroy();
}

} // namespace Rurezizer
