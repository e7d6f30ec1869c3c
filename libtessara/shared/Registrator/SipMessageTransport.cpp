#include "shared/Registrator/SipMessageTransport.h"

#include "Sip_OutgoingTextMessage.h"
#include "krel_message.h"
#include "krel_time.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/Registrator/RegistratorAgent.h"

#include <algorithm>
#include <utility>

namespace Registrator {

using Rurezizer::EventHistory::DeliveryFailed;
using Rurezizer::EventHistory::DeliverySent;
using Rurezizer::EventHistory::MessageEvent;
using TextState = Sip::OutgoingTextMessage::State;

SipMessageTransport::SipMessageTransport(Agent& agent) : _agent(agent) {}

SipMessageTransport::~SipMessageTransport() {
    // A message still under way is dropped with its transaction (the agent goes with its account);
    // its remote users stay marked as sending and nothing more is reported.
    _sends.clear();
}

bool SipMessageTransport::isWorkInProgress() {
    return std::any_of(_sends.begin(), _sends.end(), [](const std::unique_ptr<Send>& s) { return !s->finished; });
}

std::unique_ptr<Sip::OutgoingTextMessage> SipMessageTransport::sendText(const krel::string& recipient,
                                                                        const krel::string& text) {
    SipUserAgent* userAgent = _agent.userAgent();
    if (!userAgent || recipient.empty())
        return nullptr;
    std::unique_ptr<Sip::Uri> target = userAgent->parseUri(krel::string(recipient.view()));
    if (!target)
        return nullptr;
    auto request = std::make_unique<Sip::TextMessage>();
    request->contact = *target;
    request->contentType.type = "text/plain";
    request->contentType.params.set(Sip::shared_name("charset"), krel::stable_array<char>("UTF-8"));
    request->body = krel::string(text.view());
    return _agent.sendTextMessage(std::move(request));
}

void SipMessageTransport::watch(Send& send, Leg& leg) {
    if (leg.message->state() != TextState::Trying) {
        // Failed before the request left (no route, say): nothing will be posted for it, and the
        // outcome is told from a later turn, once the caller has taken the send and listens.
        _source.post(krel::make_message([this, &send, &leg] { legChanged(send, leg); }));
        return;
    }
    leg.message->notifyStateChanged(krel::make_message([this, &send, &leg] { legChanged(send, leg); }));
}

bool SipMessageTransport::sendMessage(MessageEventPointer event) {
    if (!event)
        return false;
    dropFinished();
    // Refused untouched: the collection marks the event failed with its own code.
    if (event->attachmentCount() > 0 || event->remoteUsers.empty())
        return false;
    auto send = std::make_unique<Send>();
    send->event = event;
    const krel::string text(event->attribute(krel::string_ref(MessageEvent::bodyKey)).value.view());
    bool anyLeft = false;
    for (std::int32_t i = 0; i < event->remoteUsers.size(); ++i) {
        Leg leg;
        leg.remoteUser = i;
        leg.message = sendText(event->remoteUsers[i].transportUri, text);
        if (leg.message) {
            event->markSending(i);
            anyLeft = true;
        } else {
            event->remoteUsers[i].status = DeliveryFailed;
            event->remoteUsers[i].markModified();
            leg.done = true;
        }
        send->legs.push_back(std::move(leg));
    }
    if (!anyLeft) {
        event->updateMessageResult();
        event->markModified();
        return false;
    }
    // Under way again: neither reached nor failed, so that it is not offered for a resend meanwhile.
    event->removeAttribute(krel::string_ref(MessageEvent::messageResultKey));
    event->saveIfModified();
    Send& held = *send;
    _sends.push_back(std::move(send));
    for (Leg& leg : held.legs)
        if (leg.message && !held.finished)
            watch(held, leg);
    return true;
}

void SipMessageTransport::legChanged(Send& send, Leg& leg) {
    if (leg.done || send.finished)
        return;
    const TextState state = leg.message->state();
    if (state == TextState::Trying) {
        // Redirected: still under way, and the notice is armed again for the next change.
        leg.message->notifyStateChanged(krel::make_message([this, &send, &leg] { legChanged(send, leg); }));
        return;
    }
    leg.done = true;
    if (leg.remoteUser < send.event->remoteUsers.size()) {
        auto& user = send.event->remoteUsers[leg.remoteUser];
        user.status = state == TextState::Delivered ? DeliverySent : DeliveryFailed;
        if (state == TextState::Delivered)
            user.timeSent = krel::time::now_seconds_since_2001().value;
        user.markModified();
        send.event->markModified();
    }
    if (std::all_of(send.legs.begin(), send.legs.end(), [](const Leg& l) { return l.done; }))
        finish(send);
}

void SipMessageTransport::finish(Send& send) {
    send.finished = true;
    MessageEventPointer event = send.event;
    event->updateMessageResult();
    event->saveIfModified();
    const bool reachedAll = event->messageResult() == MessageEvent::resultReachedAll;
    if (!onSendCompleted)
        return;
    // A send started from the report (a resend, say) must not drop the send being reported, whose
    // message's notice is what runs.
    struct Reporting {
        bool& flag;
        ~Reporting() { flag = false; }
    } reporting{_reporting};
    _reporting = true;
    onSendCompleted(*this, std::move(event), reachedAll);
}

void SipMessageTransport::dropFinished() {
    if (_reporting)
        return;
    std::erase_if(_sends, [](const std::unique_ptr<Send>& s) { return s->finished; });
}

} // namespace Registrator
