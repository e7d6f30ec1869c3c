/*
 * Turns down call and message requests on the spot, without looking at the calls or events handed
 * in. Methods that take a completion pass it through one helper, which reports false before the
 * method itself returns. Queries answer false or give a sheet that carries just the account id.
 * The methods keep no state between them, so they can be called in any order. Making an outgoing
 * call event is independent of the handler and does real work here.
 */
#include "shared/Call/CallHandler.h"

#include "shared/EventHistory/PartyEvents.h"

#include <utility>

namespace {

// Moves the callback out and leaves the caller's variable empty before invoking it, so a second
// refuse on the same variable does nothing. An empty callback is skipped.
void refuse(CallHandler::Completion& done) {
    if (done)
        std::exchange(done, CallHandler::Completion())(false);
}

} // namespace

CallHandler::~CallHandler() = default;

// Has a body where its neighbours are pure, so a handler that doesn't override it, as
// EmptyCallHandler doesn't, denies video for every party and account.
bool CallHandler::allowsVideoWithParty(bool, const krel::generic_peer_address&, bool, const Registrator::Account&) {
    return false;
}

bool EmptyCallHandler::callNumber(krel::array_const_ref<char>, CallParameters) { return false; }

bool EmptyCallHandler::call(CallEventPointer, krel::array_const_ref<char>, Rurezizer::DialAction::Id) { return false; }

bool EmptyCallHandler::placeCall(CallEventPointer, CallParameters) { return false; }

// The callback runs inside this call, so the caller must be ready for it before it sees the
// returned false.
bool EmptyCallHandler::sendMessage(MessageEventPointer, const krel::string&, Completion done) {
    refuse(done);
    return false;
}

bool EmptyCallHandler::sendMessageWithParameters(MessageEventPointer, CallParameters, Completion done) {
    refuse(done);
    return false;
}

bool EmptyCallHandler::startFileTransfer(Rurezizer::EventHistory::Event::Pointer) { return false; }

// The false given to the completion means the user is not told of the call; the call itself is
// neither answered nor rejected here.
void EmptyCallHandler::onIncomingCall(Call::Base&, Completion done) { refuse(done); }

bool EmptyCallHandler::isAvailable() { return false; }

// The account id is copied in so that the sheet still names the account it was asked for; the
// other fields keep their defaults.
Rurezizer::DialActionSheet EmptyCallHandler::getDialActions(const krel::string& accountId,
                                                            const Rurezizer::EventHistory::RemoteUser&, bool, bool) {
    Rurezizer::DialActionSheet sheet;
    sheet.accountId = accountId;
    return sheet;
}

Rurezizer::DialActionSheet EmptyCallHandler::getMessageDialActions(const krel::string& accountId, bool) {
    Rurezizer::DialActionSheet sheet;
    sheet.accountId = accountId;
    return sheet;
}

bool EmptyCallHandler::handleSpecialNumber(const krel::string&) { return false; }

// Nothing to cancel, as this handler starts no calls.
void EmptyCallHandler::cancelCallThrough() {}

void EmptyCallHandler::cancelWebCallback() {}

bool EmptyCallHandler::answerIncoming(CallEventPointer, AnswerIntent) { return false; }

bool EmptyCallHandler::answerIncomingWithMedia(CallEventPointer, Call::DesiredMedia) { return false; }

void EmptyCallHandler::onOfferedTransferAccepted(CallEventPointer, const Call::DesiredMedia&) {}

bool EmptyCallHandler::rejectHere(CallEventPointer, const Call::RejectReason::Type&) { return false; }

bool EmptyCallHandler::rejectEverywhere(CallEventPointer, const Call::RejectReason::Type&) { return false; }

bool EmptyCallHandler::rejectWithResponse(CallEventPointer, bool, const krel::string&, const krel::string&,
                                          krel::array_const_ref<char>) {
    return false;
}

void EmptyCallHandler::setHeld(CallEventPointer, bool) {}

bool EmptyCallHandler::moveToConference(CallEventPointer, const krel::string&, Completion done) {
    refuse(done);
    return false;
}

// With no return value, the completion is the caller's sole way to learn the outcome.
void EmptyCallHandler::splitFromConference(const CallEventPointer&, Completion done) { refuse(done); }

void EmptyCallHandler::setMicrophoneMuted(std::uint32_t, bool) {}

bool EmptyCallHandler::hangup(CallEventPointer, const krel::string&) { return false; }

// Refused alike with a group id and with none.
bool EmptyCallHandler::activateGroup(krel::optional<krel::string>) { return false; }

Rurezizer::EventHistory::CallEvent::Pointer createOutgoingCallEvent(krel::string_ref accountId,
                                                                    const Rurezizer::EventHistory::StreamParty& party) {
    // The SDK's environment runs no incoming-call rules, which have no say over a call we place.
    Rurezizer::EventHistory::StreamParty matched(party);
    // Gets the local copy, so a change made to its argument doesn't alter the caller's party
    // object.
    return Rurezizer::EventHistory::createCallEvent(accountId, matched);
}
