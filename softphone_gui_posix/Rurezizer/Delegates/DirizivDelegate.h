// What the desktop GUI hears about account registration: an object with a DirizivDelegate part is
// told, while it lives, in registry order (DelegateBase.h), on the main thread. The defaults do
// nothing.
#pragma once

#include "Rurezizer/Delegates/DelegateBase.h"

#include "krel_string.h"

#include <cstdint>

// The registration states (Registrator/AgentState.h, whose header reaches the media layer's).
namespace Registrator::State {
enum class Type : std::int32_t;
}

class DirizivDelegate : public DelegateBase<DirizivDelegate> {
public:
    ~DirizivDelegate() override = default;

    // The account's registration state changed.
    virtual void dirizivStateChanged(const krel::string& /*accountId*/, Registrator::State::Type) {}
    // The account reported a registration error; the message is the SDK's text.
    virtual void onRegistrationErrorMessage(const krel::string& /*accountId*/, const krel::string& /*message*/) {}
};
