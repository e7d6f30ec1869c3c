/*
 * Publishes the security state of calls and lets a user act on the ZRTP peer of one. A change
 * reported by the call repository is turned into a JSON record on the event, then passed to the
 * bridge controller and finally to the facade's observer. The ZRTP methods go the other way: each
 * takes a call event, finds the live call's security side and forwards one request or query to it,
 * giving a neutral result when there is none. No call or record is kept here between uses, since
 * the repository is looked up afresh every time.
 */
#include "shared/Interface/Implementation/Security.h"

#include "Posix/RTP/ZrtpCache.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/CallWithSecurity.h"
#include "shared/Interface/Observer.h"
#include "shared/RTP/BridgeController.h"
#include "shared/SdkServiceHolder.h"

#include <utility>

namespace Rurezizer {

namespace {

using StreamStatus = Rtp::Private::StreamSecurityStatus;
using Rtp::Private::KeyExchange;
using Rtp::Private::SecurityState;

// Null once the repository is gone, so callers must test the result before using it.
krel::shared_ptr<::Call::Repository> repository() {
    return SdkServiceHolder::get<::Call::Repository>(KREL_LOCATION).lock();
}

// The call of the event and its security side; both null when either is missing. The repository
// holder keeps the call's owner alive for the caller's statement.
struct Found {
    krel::shared_ptr<::Call::Repository> holder;
    ::Call::Base* call = nullptr;
    ::Call::CallWithSecurity* security = nullptr;
    explicit operator bool() const noexcept { return security != nullptr; }
};

// Fills call and security together or not at all: a call whose asCallWithSecurity() yields null
// leaves both null, though holder may be set by then. Keep the returned Found in a local while
// using its raw pointers.
Found find(const EventHistory::CallEvent::Pointer& event) {
    Found found;
    if (!event)
        return found;
    found.holder = repository();
    if (!found.holder)
        return found;
    ::Call::Base* call = found.holder->getCall(event);
    if (!call)
        return found;
    if (::Call::CallWithSecurity* security = call->asCallWithSecurity()) {
        found.call = call;
        found.security = security;
    }
    return found;
}

// Null for any other kind, which makes streamRecord leave the key out instead of writing a
// placeholder.
const char* keyExchangeName(KeyExchange kind) noexcept {
    switch (kind) {
    case KeyExchange::Dtls: return "DTLS";
    case KeyExchange::Zrtp: return "ZRTP";
    case KeyExchange::Sdes: return "SDES";
    default: return nullptr;
    }
}

const char* stateName(SecurityState state) noexcept {
    switch (state) {
    case SecurityState::Unencrypted: return "Unencrypted";
    case SecurityState::KeyExchange: return "KeyExchange";
    case SecurityState::Encrypted: return "Encrypted";
    default: return nullptr;
    }
}

// Two digits per byte, high half first, so 12 bytes give 24 characters; 0x0A becomes "0A", keeping
// its leading zero.
krel::string upperHex(const std::array<std::uint8_t, 12>& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    krel::string out;
    for (const std::uint8_t byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
    return out;
}

void setBool(krel::json::dict& to, const char* key, bool value) {
    to[krel::string(krel::string_ref(key))].as_bool() = value;
}

// The retained secret the peer offered did not match ours: the first comparison failed and the
// second, when made, failed too.
bool cacheMismatch(const StreamStatus& stream) noexcept {
    // Matches of {1, 0} gives false and {1, 1} gives true; with any first value other than 1 the
    // second is not looked at.
    return stream.Matches[0] == 1 && stream.Matches[1] != 0;
}

// Each nested dict is filled through its reference before another key goes into its parent, so
// nothing here relies on references surviving an insertion. Keep that order when adding keys.
krel::json::object streamRecord(const StreamStatus& stream) {
    krel::json::object record;
    krel::json::dict& out = record.as_dict();
    setBool(out, "active", stream.Flag);
    krel::json::dict& cipher = out[krel::string(krel::string_ref("cipherSuite"))].as_dict();
    cipher[krel::string(krel::string_ref("name"))] = stream.IncomingDescription.view();
    cipher[krel::string(krel::string_ref("description"))] = stream.OutgoingDescription.view();
    if (const char* kind = keyExchangeName(stream.KeyExchange_))
        out[krel::string(krel::string_ref("keyExchange"))] = kind;
    if (const char* state = stateName(stream.State))
        out[krel::string(krel::string_ref("state"))] = state;
    krel::json::dict& zrtp = out[krel::string(krel::string_ref("zrtp"))].as_dict();
    krel::json::dict& cache = zrtp[krel::string(krel::string_ref("cache"))].as_dict();
    setBool(cache, "mismatch", cacheMismatch(stream));
    cache[krel::string(krel::string_ref("flags"))].set_int(stream.CacheFlags);
    setBool(zrtp, "mitm", stream.PeerMitm);
    setBool(zrtp, "pbxEnrollment", stream.PeerEnrollment);
    zrtp[krel::string(krel::string_ref("remoteZid"))] = upperHex(stream.PeerZid).view();
    // Index 0 feeds the confirmInfo keys and index 1 the confirmInfoFromMitm keys. The texts below
    // are written even when the matching flag is false, so a reader has to check the flag first.
    setBool(zrtp, "confirmInfoValid", stream.Sases[0].Valid);
    setBool(zrtp, "confirmInfoFromMitmValid", stream.Sases[1].Valid);
    zrtp[krel::string(krel::string_ref("confirmInfoSas"))] = stream.Sases[0].Text.view();
    zrtp[krel::string(krel::string_ref("confirmInfoFromMitmSas"))] = stream.Sases[1].Text.view();
    return record;
}

} // namespace

Instance::Security::~Security() = default;
Instance::Security::ZRTP::~ZRTP() = default;

// Without a repository at this moment nothing is subscribed, and the constructor does not try
// again; zrtp is created either way. The callback captures this, so the subscription must not
// outlive the object.
Implementation::Security::Security(Implementation& facade) : _facade(facade) {
    if (const auto calls = repository())
        add(calls->subscribeToSecurityChanged(::Call::Repository::EventCallback(
            [this](const EventHistory::CallEvent::Pointer& event) { securityChanged(event); })));
    zrtp = std::make_unique<ZRTP>();
}

Implementation::Security::~Security() = default;

// Both entries are written on every call; the pair's first member is audio and its second is
// video.
krel::json::object Implementation::Security::securityRecord(const ::Call::CallSecurityInfo& info) {
    krel::json::object record;
    krel::json::dict& out = record.as_dict();
    out[krel::string(krel::string_ref("audio"))] = streamRecord(info.first);
    out[krel::string(krel::string_ref("video"))] = streamRecord(info.second);
    return record;
}

// The record is stored before anyone is told, so the observer finds the new state already on the
// event, replacing any earlier record under the same key. A missing bridge controller does not
// stop the observer's notice.
void Implementation::Security::securityChanged(const EventHistory::CallEvent::Pointer& event) {
    const Found found = find(event);
    if (!found)
        return;
    event->transientData.insert_or_assign(krel::string_ref("security"), securityRecord(found.security->securityInfo()));
    if (const auto bridge = SdkServiceHolder::get<Rtp::Bridge::Controller>(KREL_LOCATION).lock())
        bridge->callStateChanged(*found.call);
    if (Observer* observer = _facade.observer())
        observer->onSecurityStatusChanged(event);
}

// False means either that no secured call was found or that the call itself returned false; the
// caller can't tell which. The other bool methods of this class behave alike.
bool Implementation::Security::ZRTP::refreshSecurityStatus(const CallEventPointer& call) {
    const Found found = find(call);
    return found && found.security->notifySecurityChanged();
}

bool Implementation::Security::ZRTP::isSecurityStatusRefreshed(const CallEventPointer& call) {
    const Found found = find(call);
    return found && found.security->securityChanged();
}

// The call's own result is dropped, so a caller gets no sign of whether the mark was accepted.
void Implementation::Security::ZRTP::setSasVerified(const CallEventPointer& call, bool verified) {
    if (const Found found = find(call))
        (void)found.security->setPeerVerified(verified);
}

void Implementation::Security::ZRTP::togglePbxEnrollment(const CallEventPointer& call) {
    if (const Found found = find(call))
        (void)found.security->togglePeerTrusted();
}

bool Implementation::Security::ZRTP::isPbxEnrollmentToggled(const CallEventPointer& call) {
    const Found found = find(call);
    return found && found.security->trustToggled();
}

// An empty string is the answer when the event leads to no secured call.
krel::string Implementation::Security::ZRTP::getPeerName(const CallEventPointer& call) {
    const Found found = find(call);
    return found ? found.security->peerName() : krel::string();
}

bool Implementation::Security::ZRTP::setPeerName(const CallEventPointer& call, const krel::string& name) {
    const Found found = find(call);
    return found && found.security->setPeerName(name);
}

void Implementation::Security::ZRTP::clearZrtpCache() {
    // Only while the SDK runs: a cache reloaded without the key store can read no file and keeps to
    // memory for the rest of the process, so every later mark would be lost.
    if (!repository())
        return;
    if (const std::shared_ptr<Rtp::Bridge::Zrtp::Platform::Cache> cache = Rtp::Bridge::Zrtp::Platform::processCache())
        cache->resetCache();
}

} // namespace Rurezizer
