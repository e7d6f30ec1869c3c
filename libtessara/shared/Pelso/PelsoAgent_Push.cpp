// Push tests, push acknowledgements and the announcement of calls the application is about to take.
#include "shared/Pelso/PelsoAgent.h"

#include <algorithm>

#include "krel_incident.h"
#include "krel_time.h"
#include "shared/Registrator/AccountValues.h"

namespace Rurezizer::Pelso {

namespace {

double nowSeconds() { return static_cast<double>(krel::time::current_clock().realtime_us()) / 1e6; }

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

bool lessId(krel::string_ref a, krel::string_ref b) {
    return std::string_view(a.data(), static_cast<std::size_t>(a.size())) <
           std::string_view(b.data(), static_cast<std::size_t>(b.size()));
}

// The caller's side of a pending "PUSH-TEST-OK".
class PushReportHandle final : public CancelableHandle {
public:
    explicit PushReportHandle(krel::shared_ptr<Agent::PushSharedData> data) : mData(std::move(data)) {}
    ~PushReportHandle() override {
        mData->completion.reset();
        if (markedForCancellation())
            mData->cancel();
    }

private:
    krel::shared_ptr<Agent::PushSharedData> mData;
};

} // namespace

Agent::PushSharedData::~PushSharedData() = default;

void Agent::PushSharedData::cancel() {
    if (agent == nullptr || !agent->mPushTestOkRequest)
        return;
    Agent* owner = agent;
    owner->mPushTestOkRequest.reset();
    // This object lives on through the handle that cancels it.
    owner->mPushReport = krel::shared_ptr<PushSharedData>();
}

bool Agent::pushTest(std::int32_t expires, krel::callback<void(PelsoPushTestResult)> done, std::int32_t kind) {
    if (mPushTestRequest || mSavedPushTest)
        return false;
    const krel::string& incoming = mCredentials.deviceTokens[PushTokenData::IncomingCall];
    const krel::string& other = mCredentials.deviceTokens[PushTokenData::Other];
    PushTokenData credentials;
    if (kind == pushKindAll) {
        if (incoming.empty() || other.empty())
            return false;
        credentials = mCredentials;
    } else if (kind == PushTokenData::IncomingCall || kind == PushTokenData::Other) {
        if (mCredentials.deviceTokens[kind].empty())
            return false;
        credentials.deviceTokens[kind] = mCredentials.deviceTokens[kind];
        credentials.appIds[kind] = mCredentials.appIds[kind];
    } else {
        return false;
    }
    mOnPushTestDone = std::move(done);
    RequestContext context = requestContext();
    context.credentials = credentials;
    mPushTestResent = false;
    mPushTestRequest = sendRequest(pushTestRequest(context, expires), &Agent::onPushTestResponse, true);
    return true;
}

void Agent::reportPushTestResult(std::int32_t result, std::int32_t expires) {
    if (!mOnPushTestDone)
        return;
    PelsoPushTestResult r;
    r.result = result;
    r.expires = expires;
    mOnPushTestDone(r);
}

void Agent::onPushTestResponse(krel::array<char>, const UdpClient::AbstractPacket* abstract) {
    std::unique_ptr<Processor> request = std::move(mPushTestRequest);
    if (!request)
        return;
    const std::shared_ptr<bool> alive = mAlive;
    const bool wasResent = mPushTestResent;
    mPushTestResent = false;
    const Packet& sent = static_cast<const Packet&>(request->request());
    if (abstract == nullptr) {
        logLine("Rurezizer::Pelso::Agent::onPushTestResponse", "PELSO onPushTestResponse: TIMEOUT");
        retireLater(std::move(request), nullptr);
        reportPushTestResult(Timeout, -1);
        return;
    }
    const Packet& response = static_cast<const Packet&>(*abstract);
    logLine("Rurezizer::Pelso::Agent::onPushTestResponse", "PELSO onPushTestResponse", response.name.view());
    processTimestamp(response);
    const krel::string_ref name = response.name.view();
    if (name == krel::string_ref("PUSH-TEST-UNAUTHORIZED")) {
        if (!answerChallenge(*request, response, wasResent, mPushTestRequest, mPushTestResent,
                             &Agent::onPushTestResponse))
            reportPushTestResult(Failure, -1);
    } else {
        responseReceived();
        if (name == krel::string_ref("PUSH-TEST-PENDING")) {
            const Header* h = response.findHeader("Expires");
            const auto expires = h != nullptr ? readNumber(h->value.view(), INT32_MIN, INT32_MAX) : krel::optional<std::int64_t>();
            reportPushTestResult(Success, expires ? static_cast<std::int32_t>(*expires) : -1);
        } else if (name == krel::string_ref("PUSH-TEST-UNKNOWN")) {
            handlePushTestUnknown(sent);
        } else {
            // The caller gets an answer for every response: an unexpected one fails the test.
            reportPushTestResult(Failure, -1);
        }
    }
    // The callback may have destroyed the agent; then the local owner of the request is all that is left.
    if (*alive)
        retireLater(std::move(request), nullptr);
}

void Agent::handlePushTestUnknown(const Packet& request) {
    if (nowSeconds() - mLastRegPostTime <= repostWindowSeconds) {
        reportPushTestResult(Failure, -1);
        return;
    }
    mRegistrar = mRegistrars->createPost();
    if (mRegistrar->post(mAccount, [this](bool success) { onRegPostForPushTestDone(success); })) {
        recordRegPost();
        mSavedPushTest = Packet::copyForResend(request);
        logLine("Rurezizer::Pelso::Agent::handlePushTestUnknown", "PELSO handlePushTestUnknown, unknown(on) -> regpost");
        return;
    }
    logLine("Rurezizer::Pelso::Agent::handlePushTestUnknown",
            "PELSO handlePushTestUnknown, unknown(on) - regpost FAILED");
    // A registrar that never started is dropped, so a later "Modified" can still repost; and the test's
    // caller hears of the failure instead of waiting for good.
    mRegistrar.reset();
    postRegistrationFailure(registrationFailedToStart);
    reportPushTestResult(Failure, -1);
}

void Agent::onRegPostForPushTestDone(bool success) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Rurezizer::Pelso::Agent::onRegPostForPushTestDone\nPELSO onRegPostForPushTestDone");
        s.add_field("Success", success ? 1 : 0);
    }
    retireLater(nullptr, std::move(mRegistrar));
    if (success) {
        if (mSavedPushTest) {
            krel::auto_ptr<Packet> saved = std::move(mSavedPushTest);
            mPushTestResent = false;
            mPushTestRequest = sendRequest(std::move(saved), &Agent::onPushTestResponse, true);
        }
    } else {
        mSavedPushTest = krel::auto_ptr<Packet>();
        const std::shared_ptr<bool> alive = mAlive;
        reportPushTestResult(Failure, -1);
        if (!*alive)
            return;
        postRegistrationFailure(registrationUnsuccessful);
    }
    mSavedPushTest = krel::auto_ptr<Packet>();
}

bool Agent::cancelPushTest(bool notify) {
    mSavedPushTest = krel::auto_ptr<Packet>();
    if (!mPushTestRequest)
        return false;
    mPushTestRequest.reset();
    mPushTestResent = false;
    if (notify && mOnPushTestDone) {
        krel::callback<void(PelsoPushTestResult)> copy = mOnPushTestDone;
        mPoster.post(krel::make_message([copy] {
            PelsoPushTestResult r;
            r.result = Cancelled;
            copy(r);
        }));
    }
    return true;
}

krel::auto_ptr<CancelableHandle> Agent::reportPushTest(krel::string_ref pushId, PushCompletion completion) {
    if (mPushTestOkRequest)
        return krel::auto_ptr<CancelableHandle>();
    mPushReport = krel::make_shared<PushSharedData>(this, std::move(completion));
    mPushTestOkRequest = sendRequest(pushTestOkRequest(requestContext(), pushId), &Agent::onPushTestReportResponse, true);
    return krel::auto_ptr<CancelableHandle>(new PushReportHandle(mPushReport));
}

void Agent::onPushTestReportResponse(krel::array<char>, const UdpClient::AbstractPacket* abstract) {
    std::unique_ptr<Processor> request = std::move(mPushTestOkRequest);
    if (request) {
        if (abstract != nullptr) {
            const Packet& response = static_cast<const Packet&>(*abstract);
            logLine("Rurezizer::Pelso::Agent::onPushTestReportResponse", "PELSO onPushTestReportResponse",
                    response.name.view());
            const krel::string_ref name = response.name.view();
            if (mPushReport &&
                (name == krel::string_ref("PUSH-TEST-OK-ACK") || name == krel::string_ref("PUSH-TEST-OK-NACK")))
                mPushReport->info.status = PushNotificationProcessor::PushNotificationCompletionInfo::Answered;
        } else {
            logLine("Rurezizer::Pelso::Agent::onPushTestReportResponse", "PELSO onPushTestReportResponse: TIMEOUT");
        }
        retireLater(std::move(request), nullptr);
    }
    if (!mPushReport)
        return;
    const krel::shared_ptr<PushSharedData> report = std::move(mPushReport);
    mPushReport = krel::shared_ptr<PushSharedData>();
    report->agent = nullptr;
    if (report->completion) {
        const PushCompletion done = report->completion;
        done(*this, report->info);
    }
}

bool Agent::aboutToWantIncomingCall(krel::string_ref callId) {
    krel::auto_ptr<Packet> packet = aboutToWantIncomingCallRequest(requestContext(), callId);
    const krel::string id = packet->requestId();
    std::unique_ptr<Processor> processor =
        sendRequest(std::move(packet), &Agent::onAboutToWantIncomingCallResponse, false);
    auto at = std::lower_bound(mWantIncomingCallRequests.begin(), mWantIncomingCallRequests.end(), id,
                               [](const WantIncomingCall& e, const krel::string& key) {
                                   return lessId(e.requestId.view(), key.view());
                               });
    if (at != mWantIncomingCallRequests.end() && at->requestId.view() == id.view())
        at->processor = std::move(processor);
    else
        mWantIncomingCallRequests.insert(at, WantIncomingCall{id, std::move(processor)});
    return true;
}

void Agent::onAboutToWantIncomingCallResponse(krel::array<char> requestId, const UdpClient::AbstractPacket* abstract) {
    if (abstract != nullptr)
        logLine("Rurezizer::Pelso::Agent::onAboutToWantIncomingCallResponse",
                "PELSO onAboutToWantIncomingCallReportResponse",
                static_cast<const Packet&>(*abstract).name.view());
    else
        logLine("Rurezizer::Pelso::Agent::onAboutToWantIncomingCallResponse",
                "PELSO onAboutToWantIncomingCallReportResponse: TIMEOUT");
    const krel::string_ref id = requestId.view();
    const auto at = std::find_if(mWantIncomingCallRequests.begin(), mWantIncomingCallRequests.end(),
                                 [&](const WantIncomingCall& e) { return e.requestId.view() == id; });
    if (at == mWantIncomingCallRequests.end())
        return;
    // The processor is calling us: it goes once its call has returned.
    std::unique_ptr<Processor> finished = std::move(at->processor);
    mWantIncomingCallRequests.erase(at);
    retireLater(std::move(finished), nullptr);
}

} // namespace Rurezizer::Pelso
