#include "shared/EventHistory/RemoteUser.h"

#include <cmath>
#include <limits>

#include "krel_formatter.h"
#include "krel_time.h"
#include "shared/EventHistory/Event.h"
#include "shared/EventHistory/EventStream.h"
#include "shared/EventHistory/StreamParty.h"

namespace Rurezizer::EventHistory {

namespace {

double now() {
    return krel::time::now_seconds_since_2001().value;
}

bool sameAddress(const krel::generic_peer_address& a, const krel::generic_peer_address& b) noexcept {
    return a.kind == b.kind && a.text == b.text.view();
}

} // namespace

std::uint32_t RemoteUser::markModified() noexcept {
    const std::uint32_t previous = state;
    if (state == Stored || state == Modified)
        state = Modified;
    return previous;
}

RemoteUser RemoteUser::copyIdentity(const RemoteUser& source) {
    RemoteUser copy;
    copy.transportUri = source.transportUri;
    copy.genericUri = source.genericUri;
    copy.displayName = source.displayName;
    copy.contactLabel = source.contactLabel;
    copy.externalId = source.externalId;
    copy.contactId = source.contactId;
    copy.contactSource = source.contactSource;
    copy.quickDialRecordId = source.quickDialRecordId;
    copy.buddyUri = source.buddyUri;
    copy.attributes = source.attributes;
    copy.state = Modified;
    return copy;
}

void RemoteUser::setContact(krel::array_const_ref<char> id, const krel::optional<Contacts::ContactSourceType>& source) {
    contactId = krel::string(id);
    contactSource = source;
    markModified();
}

const RemoteUser& dummyRemoteUser() {
    static const RemoteUser* const dummy = new RemoteUser(StreamParty::toRemoteUser(StreamParty("__dummy__")));
    return *dummy;
}

// --- the event's remote users ---

void Event::markRemoteUserChanged(std::int32_t index) noexcept {
    remoteUsers[index].markModified();
    markModified();
}

std::int32_t Event::findRemoteUser(const krel::generic_peer_address& address, std::int32_t start) const {
    for (std::int32_t i = start < 0 ? 0 : start; i < remoteUsers.size(); ++i) {
        const RemoteUser& user = remoteUsers[i];
        if (sameAddress(krel::generic_peer_address::parse(user.transportUri), address))
            return i;
        if (const Attribute* smart = user.attributes.find(krel::string_ref(RemoteUser::smartUriKey)))
            if (smart->value == address.text.view())
                return i;
        if (const Attribute* rewritten =
                user.attributes.find(krel::string_ref(RemoteUser::dialActionRewrittenTransportUriKey)))
            if (rewritten->value == address.text.view())
                return i;
    }
    return -1;
}

std::int32_t Event::findRemoteUserByExternalId(krel::array_const_ref<char> externalId, std::int32_t start) const {
    for (std::int32_t i = start < 0 ? 0 : start; i < remoteUsers.size(); ++i)
        if (remoteUsers[i].externalId == externalId)
            return i;
    return -1;
}

std::int32_t Event::findRemoteUser(krel::array_const_ref<char> externalId,
                                   const krel::generic_peer_address& address) const {
    for (std::int32_t i = 0; i < remoteUsers.size(); ++i) {
        const RemoteUser& user = remoteUsers[i];
        if (user.externalId == externalId && krel::generic_peer_address::parse(user.transportUri).matches(address))
            return i;
    }
    return -1;
}

bool Event::setExternalId(krel::array_const_ref<char> externalId, const krel::generic_peer_address& address) {
    bool changed = false;
    for (std::int32_t i = findRemoteUser(address, 0); i >= 0; i = findRemoteUser(address, i + 1)) {
        if (remoteUsers[i].externalId == externalId)
            continue;
        remoteUsers[i].externalId = krel::string(externalId);
        markRemoteUserChanged(i);
        changed = true;
    }
    return changed;
}

bool Event::isSentTo(std::int32_t index) const noexcept {
    return index >= 0 && index < remoteUsers.size() && remoteUsers[index].isSentTo();
}

bool Event::markSending(std::int32_t index) {
    if (index < 0 || index >= remoteUsers.size() || remoteUsers[index].status == DeliverySending)
        return false;
    remoteUsers[index].status = DeliverySending;
    markRemoteUserChanged(index);
    return true;
}

bool Event::markSent(const krel::generic_peer_address& address) {
    bool changed = false;
    for (std::int32_t i = findRemoteUser(address, 0); i >= 0; i = findRemoteUser(address, i + 1)) {
        RemoteUser& user = remoteUsers[i];
        if (user.isSentTo())
            continue;
        user.status = DeliverySent;
        user.timeSent = now();
        markRemoteUserChanged(i);
        changed = true;
    }
    return changed;
}

namespace {

// The remote user found by external id and address; when none, every one with that external id.
template <class F> bool forReport(Event& event, krel::array_const_ref<char> externalId,
                                  const krel::generic_peer_address& address, F&& change) {
    const std::int32_t exact = event.findRemoteUser(externalId, address);
    if (exact >= 0)
        return change(exact);
    bool changed = false;
    for (std::int32_t i = event.findRemoteUserByExternalId(externalId, 0); i >= 0;
         i = event.findRemoteUserByExternalId(externalId, i + 1))
        changed = change(i) || changed;
    return changed;
}

} // namespace

bool Event::markDelivered(krel::array_const_ref<char> externalId, double time, const krel::generic_peer_address& address) {
    return forReport(*this, externalId, address, [&](std::int32_t i) {
        RemoteUser& user = remoteUsers[i];
        if (user.status == DeliveryDelivered || user.status == DeliveryDisplayed)
            return false;
        user.status = DeliveryDelivered;
        user.timeDelivered = time;
        markRemoteUserChanged(i);
        return true;
    });
}

bool Event::markDisplayed(krel::array_const_ref<char> externalId, double time, const krel::generic_peer_address& address) {
    scheduleDeletion(time, MessageEvent::deleteAfterDisplayedInSecondsKey);
    return forReport(*this, externalId, address, [&](std::int32_t i) {
        RemoteUser& user = remoteUsers[i];
        if (user.status == DeliveryDisplayed)
            return false;
        user.status = DeliveryDisplayed;
        user.timeRead = time;
        markRemoteUserChanged(i);
        return true;
    });
}

bool Event::markFailed(krel::array_const_ref<char> externalId) {
    bool changed = false;
    for (std::int32_t i = findRemoteUserByExternalId(externalId, 0); i >= 0;
         i = findRemoteUserByExternalId(externalId, i + 1)) {
        if (remoteUsers[i].status == DeliveryFailed)
            continue;
        remoteUsers[i].status = DeliveryFailed;
        markRemoteUserChanged(i);
        changed = true;
    }
    return changed;
}

bool Event::failSending(const krel::generic_peer_address& address) {
    bool changed = false;
    for (std::int32_t i = findRemoteUser(address, 0); i >= 0; i = findRemoteUser(address, i + 1)) {
        if (remoteUsers[i].status != DeliverySending)
            continue;
        remoteUsers[i].status = DeliveryFailed;
        markRemoteUserChanged(i);
        changed = true;
    }
    return changed;
}

// --- messages ---

std::int32_t MessageEvent::messageResult() const noexcept {
    return intAttribute(messageResultKey);
}

void MessageEvent::setMessageResult(std::int32_t result) {
    if (result == resultFailed)
        EventStream::setAttention(streamKey);
    setAttribute(messageResultKey, krel::string::format("%{}", result));
}

void MessageEvent::updateMessageResult() {
    if (direction != DirectionOutgoing)
        return;
    for (const RemoteUser& user : remoteUsers)
        if (!user.isSentTo()) {
            setMessageResult(resultFailed);
            return;
        }
    setMessageResult(resultReachedAll);
}

void MessageEvent::setGenericErrorCode(std::int32_t code) {
    setMessageResult(resultFailed);
    setAttribute(genericErrorCodeKey, krel::string::format("%{}", code));
    for (std::int32_t i = 0; i < remoteUsers.size(); ++i) {
        remoteUsers[i].status = DeliveryFailed;
        remoteUsers[i].markModified();
    }
    markModified();
}

void MessageEvent::clearGenericErrorCode() {
    removeAttribute(genericErrorCodeKey);
}

krel::optional<krel::mime::content_type> MessageEvent::contentType() const {
    krel::optional<krel::mime::content_type> result;
    const Attribute* stored = attributes.find(krel::string_ref(contentTypeKey));
    if (stored == nullptr)
        return result;
    krel::mime::content_type parsed;
    if (parsed.parse(stored->value.view()))
        result.emplace(std::move(parsed));
    return result;
}

void MessageEvent::setContentType(krel::optional<krel::mime::content_type>& type) {
    if (!type.has_value()) {
        removeAttribute(contentTypeKey);
    } else {
        krel::string text;
        type->append_to(text);
        setAttribute(contentTypeKey, text.view());
    }
    type.reset();
}

void MessageEvent::scheduleDeletionAfterSent(double baseTime) {
    Event::scheduleDeletion(baseTime, deleteAfterSentInSecondsKey);
}

void MessageEvent::scheduleDeletionAfterDisplayed(double baseTime) {
    Event::scheduleDeletion(baseTime, deleteAfterDisplayedInSecondsKey);
}

void Event::scheduleDeletion(double baseTime, krel::array_const_ref<char> key) {
    const Attribute* delay = attributes.find(key);
    if (delay == nullptr || delay->value.empty())
        return;
    std::int64_t seconds = 0;
    if (!parseStrictInteger(seconds, delay->value.view(), std::numeric_limits<std::int32_t>::min(),
                            std::numeric_limits<std::int32_t>::max()))
        return; // a malformed delay stays and is ignored
    removeAttribute(key); // the rule fires once
    if (seconds <= 0)
        return;
    const double stored = strictDouble(attribute(MessageEvent::timeToDeleteKey).value.view());
    const double current = now();
    const double deadline = (baseTime == 0 ? current : baseTime) + static_cast<double>(seconds);
    if (deadline <= current) {
        wipe();
        return;
    }
    if (stored == 0 || stored > deadline)
        setAttribute(MessageEvent::timeToDeleteKey, timeText(deadline).view());
}

void Event::wipe() {
    hidden = true;
    markModified();
    const krel::string transportId = attribute(MessageEvent::transportIdKey).value;
    attributes.clear();
    markModified();
    // A re-delivered copy of the message must still be recognised.
    if (!transportId.empty())
        setAttribute(MessageEvent::transportIdKey, transportId.view());
    attachments.clear();
    markModified();
}

} // namespace Rurezizer::EventHistory
