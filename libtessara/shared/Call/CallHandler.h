// The call handler: the SDK's one place through which calls are placed, answered, rejected, held,
// transferred, conferenced and ended, through which dial actions run, and from which the
// application is asked for every alert (SoftphoneAppInterface). The SDK context owns exactly one
// (its createCallHandler step builds the DefaultCallHandler, DefaultCallHandler.h); the SDK's call,
// conference and event interfaces, the call repository and the dialer service reach it through the
// context.
//
// Results: true when the request was taken up, false when it was refused or there was nothing to
// act on. Completion callbacks may be empty; a non-empty one is called exactly once. Event pointers
// passed by value are counted references the handler releases before it returns (which stores a
// new or modified event).
//
// Thread: the main thread (the core message loop); no lock.
#pragma once

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_callback.h"
#include "krel_optional.h"
#include "krel_peer_address.h"
#include "krel_string.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallState.h"
#include "shared/Call/DialActionSheet.h"
#include "shared/Call/RejectReason.h"
#include "shared/DialAction/DialActionType.h"
#include "shared/EventHistory/Event.h"
#include "shared/EventHistory/StreamParty.h"

#include <cstdint>
#include <variant>

namespace Rurezizer::Messaging::OutgoingTransport {
class Base;
}
namespace Registrator {
class Account;
}

// The extra parameters of a call or message request, by kind key: the empty key for ordinary
// accounts, "gsm" for cellular ones ("xmpp" and "?" where an account's rules impose an action),
// "msg" for a messaging dial action. Reading a missing key inserts it with an empty value.
using CallParameters = Rurezizer::DialAction::IdMap;

// How an incoming call is to be answered: 0 with the media the account's settings choose, 1 without
// sending video, 2 with video.
using AnswerIntent = std::int32_t;
inline constexpr AnswerIntent answerWithAccountMedia = 0;
inline constexpr AnswerIntent answerWithoutSendingVideo = 1;
inline constexpr AnswerIntent answerWithVideo = 2;

// Either explicit media (alternative 0) or an intent (alternative 1).
using IncomingCallMediaOrIntent = std::variant<Call::DesiredMedia, AnswerIntent>;

class CallHandler {
public:
    using CallEventPointer = Rurezizer::EventHistory::CallEvent::Pointer;
    using MessageEventPointer = Rurezizer::EventHistory::MessageEvent::Pointer;
    using MessageSendingCompleteListener =
        krel::callback<void(Rurezizer::Messaging::OutgoingTransport::Base*, MessageEventPointer, bool)>;
    using Completion = krel::callback<void(bool)>;

    virtual ~CallHandler();

    // Calls a number or address on the default account: a new outgoing call event, then placeCall.
    // False without a default account.
    virtual bool callNumber(krel::array_const_ref<char> number, CallParameters parameters) = 0;
    // Runs one dial action for an outgoing call event on an account.
    virtual bool call(CallEventPointer event, krel::array_const_ref<char> accountId,
                      Rurezizer::DialAction::Id dialAction) = 0;
    // Places the call of a prepared outgoing event: completes a pending blind transfer or forward
    // first, runs the global and the accounts' rewriting rules, chooses the account and its dial
    // action, then call.
    virtual bool placeCall(CallEventPointer event, CallParameters parameters) = 0;
    // A messaging dial action for an outgoing message event; the second form takes the dial action
    // from the parameters under "msg".
    virtual bool sendMessage(MessageEventPointer event, const krel::string& dialActionId, Completion done) = 0;
    virtual bool sendMessageWithParameters(MessageEventPointer event, CallParameters parameters, Completion done) = 0;
    virtual bool startFileTransfer(Rurezizer::EventHistory::Event::Pointer event) = 0;
    // The incoming-call policy; `done` learns whether the user is to be told of the call.
    virtual void onIncomingCall(Call::Base& call, Completion done) = 0;
    virtual bool isAvailable() = 0;
    virtual Rurezizer::DialActionSheet getDialActions(const krel::string& accountId,
                                                      const Rurezizer::EventHistory::RemoteUser& remoteParty,
                                                      bool gsmOptions, bool smartContactFound) = 0;
    virtual Rurezizer::DialActionSheet getMessageDialActions(const krel::string& accountId, bool smartContactFound) = 0;
    // Hidden service codes typed as numbers; true when the number was one (and was handled).
    virtual bool handleSpecialNumber(const krel::string& number) = 0;
    virtual void cancelCallThrough() = 0;
    virtual void cancelWebCallback() = 0;
    virtual bool answerIncoming(CallEventPointer event, AnswerIntent intent) = 0;
    virtual bool answerIncomingWithMedia(CallEventPointer event, Call::DesiredMedia media) = 0;
    // The repository accepted an offered transfer with the media and made the new call of the event.
    virtual void onOfferedTransferAccepted(CallEventPointer event, const Call::DesiredMedia& media) = 0;
    virtual bool rejectHere(CallEventPointer event, const Call::RejectReason::Type& reason) = 0;
    virtual bool rejectEverywhere(CallEventPointer event, const Call::RejectReason::Type& reason) = 0;
    // An explicit SIP response; false for a call that is not a SIP call.
    virtual bool rejectWithResponse(CallEventPointer event, bool byUser, const krel::string& code,
                                    const krel::string& phrase, krel::array_const_ref<char> reasonText) = 0;
    virtual void setHeld(CallEventPointer event, bool held) = 0;
    virtual bool moveToConference(CallEventPointer event, const krel::string& groupId, Completion done) = 0;
    // `done` is called with true whatever the repository did.
    virtual void splitFromConference(const CallEventPointer& event, Completion done) = 0;
    virtual void setMicrophoneMuted(std::uint32_t microphones, bool muted) = 0;
    virtual bool hangup(CallEventPointer event, const krel::string& reason) = 0;
    // Whether video may be used with the remote party; false here.
    virtual bool allowsVideoWithParty(bool smartContactsEnabled, const krel::generic_peer_address& remoteParty,
                                      bool remoteIsSmartContact, const Registrator::Account& account);
    virtual bool activateGroup(krel::optional<krel::string> groupId) = 0;

    // Called, when set, after a message-sending dial action finished (after the application heard
    // of it).
    MessageSendingCompleteListener messageSendingCompleteListener;
};

// The handler of a build that places no calls: every request is refused (false, nothing done),
// completions are called with false, and the dial-action sheets are empty.
class EmptyCallHandler : public CallHandler {
public:
    // CallHandler
    bool callNumber(krel::array_const_ref<char> number, CallParameters parameters) override;
    bool call(CallEventPointer event, krel::array_const_ref<char> accountId, Rurezizer::DialAction::Id dialAction) override;
    bool placeCall(CallEventPointer event, CallParameters parameters) override;
    bool sendMessage(MessageEventPointer event, const krel::string& dialActionId, Completion done) override;
    bool sendMessageWithParameters(MessageEventPointer event, CallParameters parameters, Completion done) override;
    bool startFileTransfer(Rurezizer::EventHistory::Event::Pointer event) override;
    void onIncomingCall(Call::Base& call, Completion done) override;
    bool isAvailable() override;
    Rurezizer::DialActionSheet getDialActions(const krel::string& accountId,
                                              const Rurezizer::EventHistory::RemoteUser& remoteParty, bool gsmOptions,
                                              bool smartContactFound) override;
    Rurezizer::DialActionSheet getMessageDialActions(const krel::string& accountId, bool smartContactFound) override;
    bool handleSpecialNumber(const krel::string& number) override;
    void cancelCallThrough() override;
    void cancelWebCallback() override;
    bool answerIncoming(CallEventPointer event, AnswerIntent intent) override;
    bool answerIncomingWithMedia(CallEventPointer event, Call::DesiredMedia media) override;
    void onOfferedTransferAccepted(CallEventPointer event, const Call::DesiredMedia& media) override;
    bool rejectHere(CallEventPointer event, const Call::RejectReason::Type& reason) override;
    bool rejectEverywhere(CallEventPointer event, const Call::RejectReason::Type& reason) override;
    bool rejectWithResponse(CallEventPointer event, bool byUser, const krel::string& code, const krel::string& phrase,
                            krel::array_const_ref<char> reasonText) override;
    void setHeld(CallEventPointer event, bool held) override;
    bool moveToConference(CallEventPointer event, const krel::string& groupId, Completion done) override;
    void splitFromConference(const CallEventPointer& event, Completion done) override;
    void setMicrophoneMuted(std::uint32_t microphones, bool muted) override;
    bool hangup(CallEventPointer event, const krel::string& reason) override;
    bool activateGroup(krel::optional<krel::string> groupId) override;
};

// A new call event for the party in the account (empty: the default account): the party's address
// matched to a contact by the account's rules, its remote user made from the party, the event bound
// to the account. New and unsaved: the last release of the handle writes it. The caller sets the
// direction and whatever else the call needs.
Rurezizer::EventHistory::CallEvent::Pointer createOutgoingCallEvent(krel::string_ref accountId,
                                                                    const Rurezizer::EventHistory::StreamParty& party);
