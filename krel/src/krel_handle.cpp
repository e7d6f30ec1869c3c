/*
 * Defines the two virtual destructors; the disposer's rereads its array after every release.
 */
#include "krel_handle.h"

namespace krel {

handle::~handle() = default;

enable_handle2_disposer::~enable_handle2_disposer() {
    while (!_handles.empty()) {
        handle2 last = std::move(_handles.back());
        _handles.pop_back();
        last.reset();
    }
}

} // namespace krel
