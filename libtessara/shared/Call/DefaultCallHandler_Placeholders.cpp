// Operations of the default call handler that later work fills in. Each answers as a handler that
// cannot do it yet: a refusal (false), a completion called with false, an empty sheet, nothing done.

#include "shared/Call/DefaultCallHandler.h"

#include <utility>

namespace {

void refuse(CallHandler::Completion& done) {
    if (done)
        std::exchange(done, CallHandler::Completion())(false);
}

} // namespace

// ---- messages and file transfers
bool DefaultCallHandler::sendMessage(MessageEventPointer, const krel::string&, Completion done) {
    refuse(done);
    return false;
}

bool DefaultCallHandler::sendMessageWithParameters(MessageEventPointer, CallParameters, Completion done) {
    refuse(done);
    return false;
}

bool DefaultCallHandler::startFileTransfer(Rurezizer::EventHistory::Event::Pointer) { return false; }

bool DefaultCallHandler::composeMessageForCall(CallEventPointer, const krel::string&) { return false; }
