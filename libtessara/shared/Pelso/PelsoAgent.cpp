#include "shared/Pelso/PelsoAgent.h"

#include <algorithm>
#include <string>
#include <utility>

#include "krel_incident.h"
#include "krel_net_http_auth_headers.h"
#include "krel_time.h"
#include "shared/Registrator/AccountValues.h"

namespace Rurezizer::Pelso {

namespace {

constexpr const char* platformName = "Linux";

krel::string selectorOf(const Registrator::Account& account) {
    return krel::string(Registrator::AccountValues::keyText(account.document(), "selector"));
}

// Serial when it has one, else timestamp: how the relay names a call.
const krel::string& callKey(const CallInfo& call) { return call.serial.empty() ? call.timestamp : call.serial; }

// "a is newer than b": b is not a number, or a is a number greater than b.
bool newer(const krel::string& a, const krel::string& b) {
    const auto nb = readNumber(b.view());
    if (!nb)
        return true;
    const auto na = readNumber(a.view());
    return na && *na > *nb;
}

void logLine(const char* where, const char* text, krel::string_ref detail = {}) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        krel::string m(where);
        m.append("\n");
        m.append(text);
        s.message(m);
        if (!detail.empty())
            s.add_field("Response", detail);
    }
}

class InertPost final : public RegistrarPost {
public:
    bool post(const Registrator::Account&, krel::callback<void(bool)>) override { return false; }
    krel::string postedChecksum() const override { return {}; }
    bool serverCertificateRefused() const override { return false; }
};

class InertAccess final : public RegistrarAccess {
public:
    krel::string checksum(const Registrator::Account&) override { return {}; }
    std::unique_ptr<RegistrarPost> createPost() override { return std::make_unique<InertPost>(); }
    bool certificateExceptionExists(const Registrator::Account&) override { return false; }
};

} // namespace

Agent::PelsoRegResult Agent::regResult(std::int32_t result, std::int32_t state, AboutToRegisterOutcome outcome,
                                       const Packet* counts) {
    PelsoRegResult r;
    r.result = result;
    r.pelsoState = state;
    r.outcome = outcome;
    if (counts != nullptr) {
        r.incomingCallCount = counts->incomingCalls.size();
        r.pendingCallCount = counts->pendingCalls.size();
        r.pendingTextMessageCount = counts->pendingTextMessages;
    }
    return r;
}

RegistrarPost::~RegistrarPost() = default;
RegistrarAccess::~RegistrarAccess() = default;

std::unique_ptr<RegistrarAccess> inertRegistrarAccess() { return std::make_unique<InertAccess>(); }

krel::string Agent::resultText(std::int32_t result) {
    switch (result) {
    case None: return "None";
    case Success: return "Success";
    case Failure: return "Failure";
    case Timeout: return "Timeout";
    default: break;
    }
    const std::string out = "!!UNKNOWN:" + std::to_string(result);
    return krel::string(krel::string_ref(out.data(), static_cast<std::int32_t>(out.size())));
}

krel::string Agent::pelsoStateText(std::int32_t state) {
    switch (state) {
    case StateNone: return "None";
    case PelsoPossiblyRegistered: return "PelsoPossiblyRegistered";
    case PelsoNotRegistered: return "PelsoNotRegistered";
    default: break;
    }
    const std::string out = "!!UNKNOWN:" + std::to_string(state);
    return krel::string(krel::string_ref(out.data(), static_cast<std::int32_t>(out.size())));
}

Agent::Agent(krel::network::communicator2& communicator, const Registrator::Account& account,
             Network::Type networkType, std::unique_ptr<RegistrarAccess> registrars)
    : mAccount(account), mRegistrars(std::move(registrars)) {
    const krel::network::address server = mAccount.pelsoHostAddress();
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Rurezizer::Pelso::Agent::Agent\nUSING PELSO SERVER");
        s.add_field("Server", server);
    }
    mLink = krel::make_shared<RelayLink>(communicator, networkType, server);
}

Agent::Agent(krel::shared_ptr<RelayLink> link, const Registrator::Account& account,
             std::unique_ptr<RegistrarAccess> registrars)
    : mAccount(account), mRegistrars(std::move(registrars)), mLink(std::move(link)) {}

Agent::~Agent() {
    *mAlive = false;
    // The processors first: they deregister from the link, and none may call back into a half-gone agent.
    mAboutToRegisterRequest.reset();
    mRegisteredRequest.reset();
    mPushTestRequest.reset();
    mPushTestOkRequest.reset();
    mWantIncomingCallRequests.clear();
    if (mPushReport)
        mPushReport->agent = nullptr;
    mPoster.cancel_all();
    mRetiredProcessors.clear();
}

void Agent::setNetworkType(Network::Type networkType) { mLink->setNetworkType(networkType); }

void Agent::setPushCredentials(const PushTokenData& credentials, krel::string_ref signingText) {
    mCredentials = credentials;
    mSigningText = signingText;
}

bool Agent::pushMode() const noexcept {
    const std::int32_t icm = mAccount.incomingCallsMode().value;
    return icm == 1 || icm == 4;
}

RequestContext Agent::requestContext() {
    RequestContext c;
    c.selector = selectorOf(mAccount);
    c.checksum = mRegistrars->checksum(mAccount);
    c.platform = platformName;
    c.useDialogId = mAccount.useDialogId;
    c.credentials = mCredentials;
    c.signingText = mSigningText;
    c.signer = mSigner.get();
    return c;
}

// ---- Request machinery

std::unique_ptr<Agent::Processor> Agent::sendRequest(krel::auto_ptr<Packet> packet, Handler handler, bool sign) {
    if (sign)
        signRequest(*packet);
    auto processor = std::make_unique<Processor>(mLink, krel::auto_ptr<UdpClient::AbstractPacket>(std::move(packet)));
    processor->setCompletion([this, handler](krel::array<char> requestId, const UdpClient::AbstractPacket* response) {
        (this->*handler)(std::move(requestId), response);
    });
    processor->sendAttempt();
    return processor;
}

void Agent::signRequest(Packet& packet) {
    if (!mAuthenticator)
        return;
    krel::network::http::auth::digest::header::authorization_string value;
    const krel::string uri = selectorOf(mAccount);
    mAuthenticator->authorize(value, packet.name.view(), uri.view(), {});
    if (value.text().empty())
        return;
    if (Header* h = packet.findHeader("Authorization"))
        h->value = value.text();
    else
        packet.addHeader("Authorization", value.text().view());
}

bool Agent::authenticate(const Packet& response) {
    const Header* h = response.findHeader("Authenticate");
    if (h == nullptr)
        return false;
    if (!mAuthenticator) {
        krel::network::http::auth::credentials c;
        c.user_name = mAccount.pelsoUsername();
        c.password = mAccount.pelsoPassword();
        mAuthenticator = std::make_unique<krel::network::http::auth::digest::authenticator>(std::move(c));
    }
    return mAuthenticator->challenge(krel::network::http::auth::digest::header::authenticate_string(h->value.view()));
}

bool Agent::answerChallenge(const Processor& request, const Packet& challenge, bool wasResent,
                            std::unique_ptr<Processor>& slot, bool& resent, Handler handler) {
    if (wasResent || !authenticate(challenge))
        return false;
    krel::auto_ptr<Packet> copy = Packet::copyForResend(static_cast<const Packet&>(request.request()));
    resent = true;
    slot = sendRequest(std::move(copy), handler, true);
    return true;
}

void Agent::responseReceived() {
    if (mAuthenticator)
        mAuthenticator->confirm();
}

void Agent::retireLater(std::unique_ptr<Processor> processor, std::unique_ptr<RegistrarPost> post) {
    const bool armed = !mRetiredProcessors.empty() || !mRetiredPosts.empty();
    if (processor)
        mRetiredProcessors.push_back(std::move(processor));
    if (post)
        mRetiredPosts.push_back(std::move(post));
    if (armed)
        return;
    mPoster.post(krel::make_message([this] {
        std::vector<std::unique_ptr<Processor>> processors = std::move(mRetiredProcessors);
        std::vector<std::unique_ptr<RegistrarPost>> posts = std::move(mRetiredPosts);
        mRetiredProcessors.clear();
        mRetiredPosts.clear();
    }));
}

// ---- Hand-over

bool Agent::aboutToRegister(krel::callback<void(PelsoRegResult)> done) {
    if (mAboutToRegisterRequest)
        return false;
    mOnAboutToRegisterDone = std::move(done);
    krel::auto_ptr<Packet> packet =
        aboutToRegisterRequest(requestContext(), mAccount.pelsoExpires,
                               methodForIncomingCallMode(mAccount.incomingCallsMode().text()));
    mAboutToRegisterResent = false;
    mAboutToRegisterRequest = sendRequest(std::move(packet), &Agent::onAboutToRegisterResponse, true);
    return true;
}

bool Agent::reportLocallyRegistered(std::int32_t expires, krel::callback<void(PelsoRegResult)> done) {
    if (mRegisteredRequest)
        return false;
    mOnRegisteredDone = std::move(done);
    krel::auto_ptr<Packet> packet =
        registeredRequest(requestContext(), expires, methodForIncomingCallMode(mAccount.incomingCallsMode().text()),
                          mLastCallTimestamp.view(), mLastCallSerial.view());
    mRegisteredResent = false;
    mRegisteredRequest = sendRequest(std::move(packet), &Agent::onLocallyRegisteredResponse, true);
    return true;
}

void Agent::onAboutToRegisterResponse(krel::array<char>, const UdpClient::AbstractPacket* abstract) {
    std::unique_ptr<Processor> request = std::move(mAboutToRegisterRequest);
    if (!request)
        return;
    const std::shared_ptr<bool> alive = mAlive;
    const bool wasResent = mAboutToRegisterResent;
    mAboutToRegisterResent = false;
    const auto report = [this](std::int32_t result, std::int32_t state, AboutToRegisterOutcome outcome,
                               const Packet* counts) {
        // From a copy: the callback may start the next request, which replaces the member.
        if (krel::callback<void(PelsoRegResult)> done = mOnAboutToRegisterDone)
            done(regResult(result, state, outcome, counts));
    };
    if (abstract == nullptr) {
        logLine("Rurezizer::Pelso::Agent::onAboutToRegisterResponse", "PELSO onAboutToRegisterResponse: TIMEOUT");
        report(Timeout, PelsoNotRegistered, AboutToRegisterOutcome::Uncertain(), nullptr);
        return;
    }
    const Packet& response = static_cast<const Packet&>(*abstract);
    logLine("Rurezizer::Pelso::Agent::onAboutToRegisterResponse", "PELSO onAboutToRegisterResponse",
            response.name.view());
    processTimestamp(response);
    collectCalls(response);
    const krel::string_ref name = response.name.view();
    if (name == krel::string_ref("ABOUT-TO-REGISTER-UNAUTHORIZED")) {
        // One answer to a challenge per request: a relay that challenges the answer again is refused.
        if (!answerChallenge(*request, response, wasResent, mAboutToRegisterRequest, mAboutToRegisterResent,
                             &Agent::onAboutToRegisterResponse))
            report(Failure, PelsoNotRegistered, AboutToRegisterOutcome::Uncertain(), nullptr);
    } else {
        responseReceived();
        if (name == krel::string_ref("ABOUT-TO-REGISTER-OK")) {
            processModified(response);
            report(Success, PelsoNotRegistered, AboutToRegisterOutcome::Yielded(), &response);
        } else if (name == krel::string_ref("ABOUT-TO-REGISTER-RACE")) {
            processModified(response);
            report(Success, PelsoPossiblyRegistered, AboutToRegisterOutcome::Uncertain(), &response);
        } else if (name == krel::string_ref("ABOUT-TO-REGISTER-UNKNOWN")) {
            handleAboutToRegisterUnknown(response);
        } else {
            report(Failure, PelsoPossiblyRegistered, AboutToRegisterOutcome::Uncertain(), nullptr);
        }
    }
    if (*alive)
        postHandOverSignals(response);
}

void Agent::onLocallyRegisteredResponse(krel::array<char>, const UdpClient::AbstractPacket* abstract) {
    std::unique_ptr<Processor> request = std::move(mRegisteredRequest);
    if (!request)
        return;
    const std::shared_ptr<bool> alive = mAlive;
    const bool wasResent = mRegisteredResent;
    mRegisteredResent = false;
    const auto report = [this](std::int32_t result, std::int32_t state, const Packet* counts) {
        // From a copy: the callback may start the next report, which replaces the member.
        if (krel::callback<void(PelsoRegResult)> done = mOnRegisteredDone)
            done(regResult(result, state, AboutToRegisterOutcome::NotAboutResult(), counts));
    };
    if (abstract == nullptr) {
        logLine("Rurezizer::Pelso::Agent::onLocallyRegisteredResponse", "PELSO onLocallyRegisteredResponse: TIMEOUT");
        retireLater(std::move(request), nullptr);
        report(Timeout, PelsoNotRegistered, nullptr);
        return;
    }
    const Packet& response = static_cast<const Packet&>(*abstract);
    logLine("Rurezizer::Pelso::Agent::onLocallyRegisteredResponse", "PELSO onLocallyRegisteredResponse",
            response.name.view());
    processTimestamp(response);
    const krel::string_ref name = response.name.view();
    if (name == krel::string_ref("REGISTERED-UNAUTHORIZED")) {
        if (!answerChallenge(*request, response, wasResent, mRegisteredRequest, mRegisteredResent,
                             &Agent::onLocallyRegisteredResponse))
            report(Failure, PelsoNotRegistered, nullptr);
    } else {
        responseReceived();
        if (name == krel::string_ref("REGISTERED-ACK")) {
            processModified(response);
            report(Success, PelsoNotRegistered, &response);
        } else if (name == krel::string_ref("REGISTERED-NACK")) {
            processModified(response);
            report(Success, PelsoPossiblyRegistered, &response);
        } else {
            report(Failure, PelsoPossiblyRegistered, nullptr);
        }
    }
    if (!*alive)
        return;
    if (response.pendingTextMessages > 0)
        onPendingTextMessages.post();
    collectCalls(response);
    if (!incomingCalls.empty())
        onIncomingCalls.post();
    if (!pendingCalls.empty())
        onPendingCalls.post();
    // The response lives in the link's frame until the handler returns; the processor goes later.
    retireLater(std::move(request), nullptr);
}

void Agent::collectCalls(const Packet& response) {
    for (const CallInfo& call : response.incomingCalls) {
        if (!call.serial.empty()) {
            if (newer(call.serial, mLastCallSerial)) {
                incomingCalls.push_back(call);
                mLastCallSerial = call.serial;
            }
            if (newer(call.timestamp, mLastCallTimestamp))
                mLastCallTimestamp = call.timestamp;
        } else if (newer(call.timestamp, mLastCallTimestamp)) {
            incomingCalls.push_back(call);
            mLastCallTimestamp = call.timestamp;
        }
    }
    pendingCalls.clear();
    for (const CallInfo& call : response.pendingCalls) {
        const krel::string& key = callKey(call);
        std::int32_t i = 0;
        while (i < pendingCalls.size() && compareNumberTexts(pendingCalls[i].key.view(), key.view()) < 0)
            ++i;
        if (i < pendingCalls.size() && compareNumberTexts(pendingCalls[i].key.view(), key.view()) == 0)
            pendingCalls[i].call = call;
        else
            pendingCalls.insert(i, PendingCall{key, call});
    }
    if (pendingCalls.empty())
        return;
    krel::array<CallInfo> kept;
    for (const CallInfo& call : incomingCalls) {
        const krel::string& key = callKey(call);
        const bool pending = std::any_of(pendingCalls.begin(), pendingCalls.end(), [&](const PendingCall& p) {
            return p.key.view() == key.view();
        });
        if (!pending)
            kept.push_back(call);
    }
    incomingCalls = std::move(kept);
}

void Agent::processTimestamp(const Packet& response) {
    const Header* h = response.findHeader("Timestamp");
    if (h == nullptr)
        return;
    // A value that is not a positive number says nothing about the relay's clock: taking it as 0 would
    // set the offset to the whole local time.
    const auto relay = readNumber(h->value.view());
    if (!relay || *relay <= 0) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Rurezizer::Pelso::Agent::processTimestamp\nignoring a relay timestamp that is not a positive number");
            s.add_field("Timestamp", h->value);
        }
        return;
    }
    const std::int64_t now = krel::time::current_clock().realtime_us() / 1000000;
    const std::int64_t offset = now - *relay;
    const std::int64_t previous = mClockOffset;
    mClockOffset = offset;
    if (previous == unknownClockOffset || offset - previous > 1 || previous - offset > 1)
        onClockOffsetChanged.post();
}

void Agent::postHandOverSignals(const Packet& response) {
    if (response.pendingTextMessages > 0)
        onPendingTextMessages.post();
    if (!incomingCalls.empty())
        onIncomingCalls.post();
    if (!pendingCalls.empty())
        onPendingCalls.post();
}

// ---- Cancelling and updating

void Agent::postCancelled(const krel::callback<void(PelsoRegResult)>& done, AboutToRegisterOutcome outcome) {
    if (!done)
        return;
    const PelsoRegResult r = regResult(Cancelled, PelsoPossiblyRegistered, outcome, nullptr);
    krel::callback<void(PelsoRegResult)> copy = done;
    mPoster.post(krel::make_message([copy, r] { copy(r); }));
}

bool Agent::cancelAboutToRegister(bool notify) {
    if (!mAboutToRegisterRequest)
        return false;
    mAboutToRegisterRequest.reset();
    mAboutToRegisterResent = false;
    if (notify)
        postCancelled(mOnAboutToRegisterDone, AboutToRegisterOutcome::Uncertain());
    return true;
}

bool Agent::cancelLocallyRegistered(bool notify) {
    if (!mRegisteredRequest)
        return false;
    mRegisteredRequest.reset();
    mRegisteredResent = false;
    if (notify)
        postCancelled(mOnRegisteredDone, AboutToRegisterOutcome::NotAboutResult());
    return true;
}

void Agent::cancelPendingRequests(bool notify) {
    logLine("Rurezizer::Pelso::Agent::cancelPendingRequests", "PelsoAgent::cancelPendingRequests");
    cancelAboutToRegister(notify);
    cancelLocallyRegistered(notify);
    cancelPushTest(notify);
}

bool Agent::updateAccount(const Registrator::Account& account) {
    logLine("Rurezizer::Pelso::Agent::updateAccount", "PelsoAgent::updateAccount");
    if (selectorOf(mAccount).view() != selectorOf(account).view())
        return false;
    mAccount = account;
    cancelAboutToRegister(true);
    cancelLocallyRegistered(true);
    cancelPushTest(true);
    return true;
}

std::int64_t Agent::toLocalTime(std::int64_t relaySeconds) const noexcept {
    if (mClockOffset == unknownClockOffset)
        return relaySeconds;
    return relaySeconds + mClockOffset;
}

std::int64_t Agent::parseNumber(krel::string_ref text) noexcept { return readNumber(text).value_or(0); }

} // namespace Rurezizer::Pelso
