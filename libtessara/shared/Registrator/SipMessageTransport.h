// The outgoing messaging transport of a SIP account that allows messages: each message event goes
// as one pager-mode SIP MESSAGE per remote user through the account's own user agent (its From,
// routes and credentials). A remote user counts as reached when its MESSAGE got a 2xx and as failed
// on any other outcome; the event's result follows once every MESSAGE has its outcome, is written
// to the history and reported through onSendCompleted. Attachments do not travel in a MESSAGE, so
// an event with any is refused rather than sent without them.
//
// Thread: the SDK's main thread, which is also the user agent's.
#pragma once

#include "krel_message.h"
#include "shared/Messaging/MessagingTransports.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Sip {
class OutgoingTextMessage;
}

namespace Registrator {

class Agent;

class SipMessageTransport final : public Rurezizer::Messaging::OutgoingTransport::Base {
public:
    // The agent owns the transport and outlives it.
    explicit SipMessageTransport(Agent& agent);
    ~SipMessageTransport() override;
    SipMessageTransport(const SipMessageTransport&) = delete;
    SipMessageTransport& operator=(const SipMessageTransport&) = delete;

    bool isWorkInProgress() override;
    // False when no MESSAGE could leave: attachments or nobody to send to (the event untouched), no
    // user agent or no address that parses (the remote users marked failed). Else the outcome
    // comes through onSendCompleted.
    bool sendMessage(MessageEventPointer event) override;

private:
    struct Leg {
        std::int32_t remoteUser = 0; // index in the event's remote users
        std::unique_ptr<Sip::OutgoingTextMessage> message;
        bool done = false;
    };
    struct Send {
        MessageEventPointer event;
        std::vector<Leg> legs;
        bool finished = false;
    };

    std::unique_ptr<Sip::OutgoingTextMessage> sendText(const krel::string& recipient, const krel::string& text);
    void watch(Send& send, Leg& leg);
    void legChanged(Send& send, Leg& leg);
    void finish(Send& send);
    // Finished sends are dropped here, at the next send, and not from within a message's own state
    // notice, which must not destroy the message that runs it.
    void dropFinished();

    Agent& _agent;
    std::vector<std::unique_ptr<Send>> _sends;
    bool _reporting = false;
    // Last, so that its posted outcomes go before the sends they name.
    krel::message::source _source;
};

} // namespace Registrator
