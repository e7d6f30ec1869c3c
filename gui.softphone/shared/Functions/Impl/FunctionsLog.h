// What the functions machinery shares between its sources: its log origin and a message that runs
// a move-only callable once.
//
// Thread: the main thread.
#pragma once

#include <utility>

#include "krel_incident.h"
#include "krel_message.h"
#include "shared/Logs/SdkLogScope.h"

namespace Rurezizer::Functions {

inline constexpr krel::incident::scope functionsLogScope{"Functions", &sdkLogScope};

template <class F> class StepMessage final : public krel::message {
public:
    explicit StepMessage(F f) : _f(std::move(f)) {}
    void run() override { _f(); }

private:
    F _f;
};

template <class F> krel::auto_ptr<krel::message> makeStep(F&& f) {
    return krel::auto_ptr<krel::message>(new StepMessage<std::decay_t<F>>(std::forward<F>(f)));
}

} // namespace Rurezizer::Functions
