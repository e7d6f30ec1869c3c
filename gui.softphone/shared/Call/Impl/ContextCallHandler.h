// The call handler of the running SDK context, for the call services of the GUI logic. The context
// owns it and may replace it, so callers take it anew for each action and never keep it.
//
// Kept apart from the services' own sources: the context's header names the SDK's call namespace
// from inside Rurezizer, which the GUI logic's Rurezizer::Call would hide.
//
// Thread: the main thread.
#pragma once

class CallHandler;

namespace Rurezizer {

// Null without a context or without a handler.
::CallHandler* contextCallHandler() noexcept;

} // namespace Rurezizer
