#pragma once

// How calls, registrations and presence objects hear of their engine's network and transport events
// and see its outgoing REGISTER requests. The owner fills the callbacks it needs; an empty one is
// skipped.
//
// The observer holds a counted reference on its engine from construction to destruction (its
// destruction may therefore destroy the engine). Channel-address changes and transport errors arrive
// as messages posted through the observer's own source, so destroying the observer withdraws those
// not yet run; network-parameter changes and the REGISTER pre-send hook are called synchronously and
// must not add or remove observers of the same engine.
//
// Thread: the engine's dispatcher.

#include "krel_callback.h"
#include "krel_error.h"
#include "krel_message.h"
#include "krel_shared_ptr.h"
#include "sip/sip_message.h"

namespace Sip {

class Shared;

class SharedObserver {
public:
    explicit SharedObserver(Shared& engine);
    ~SharedObserver();
    SharedObserver(const SharedObserver&) = delete;
    SharedObserver& operator=(const SharedObserver&) = delete;

    krel::callback<void()> networkParametersChanged;
    // Reads the engine's stored channel addresses when it runs.
    krel::callback<void()> channelAddressesChanged;
    krel::callback<void(krel::shared_ptr<const krel::error_stack>)> transportError;
    // Every REGISTER request just before it leaves; it may change it.
    krel::callback<void(tree&)> registerPreSend;

    Shared& engine() const noexcept { return *_engine; }

private:
    friend class Shared;

    Shared* _engine;
    SharedObserver* _previous = nullptr;
    SharedObserver* _next = nullptr;
    krel::message::source _source;
};

} // namespace Sip
