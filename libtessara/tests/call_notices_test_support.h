#pragma once

// Somewhere for a call's repository notices to go, so that a test can count the state notices that
// were posted. With `call` set, every state notice re-arms the call's notices (as the repository
// does), so that the next change posts again.

#include "shared/Call/CallBase.h"
#include "shared/Call/CallRepositoryNotifications.h"

namespace call_test {

class StateNoticeCounter final : public Call::RepositoryNotifications {
public:
    void fireCallStateChanged(const EventPointer&) override {
        ++states;
        if (call)
            call->connectNotifications(*this);
    }
    void fireCallMediaStateChanged(const EventPointer&) override {}
    void fireCallTransferOffered(const EventPointer&) override {}
    void fireSomeStatusChanged(const EventPointer&) override {}
    void fireRemoteControlHoldChangeRequest(const EventPointer&) override {}
    void fireRemoteControlUnholdChangeRequest(const EventPointer&) override {}
    void fireRemoteControlAnswerRequest(const EventPointer&) override {}
    void fireCallTransferResult(const EventPointer&, bool) override {}

    int states = 0;
    Call::Base* call = nullptr;
};

} // namespace call_test
