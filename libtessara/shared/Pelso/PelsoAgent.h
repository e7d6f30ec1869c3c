// The relay client of one account. While the application does not run the account's SIP registration
// itself, the relay holds it, takes the account's calls and wakes the application by push; the agent
// carries out the relay's side of handing that registration back and forth: it asks before the
// application registers ("ABOUT-TO-REGISTER"), reports a finished local registration ("REGISTERED"),
// collects the records of the calls the relay took meanwhile, follows the relay's clock, answers the
// relay's digest challenges and, when the relay no longer knows the account's data or says it changed,
// posts that data again through the relay's HTTP registrar.
//
// The owner (the account's relay feature) creates, drives and destroys the agent. Results reach it
// through the result callbacks, called synchronously from inside the response handlers; notices reach
// it through one-shot message slots: the agent posts the message a slot holds and leaves the slot
// empty, and the owner installs a new message when it handles the old one, so at most one notice of a
// kind is in flight.
//
// A challenge is answered once per request: the re-sent copy that meets another challenge fails, so a
// relay that keeps challenging cannot hold a request in a loop. A "Timestamp" that is not a positive
// number is ignored and never moves the clock offset.
//
// Thread: the main thread's message loop; nothing is locked. Everything the agent posts or schedules has
// the agent as its source, so nothing of it runs after the agent was destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_message.h"
#include "krel_net_communicator2.h"
#include "krel_net_http_auth.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "shared/CancelableHandle.h"
#include "shared/NetworkType.h"
#include "shared/Pelso/PelsoPacket.h"
#include "shared/PushNotificationProcessor/PushNotificationCompletionInfo.h"
#include "shared/Registrator/Account.h"
#include "shared/UdpClient/UdpRequestProcessor.h"

namespace Rurezizer::Pelso {

// One post of an account's settings document to the relay's HTTP registrar, as the agent uses it.
// Destroying a post cancels it: its completion is never called afterwards.
class RegistrarPost {
public:
    virtual ~RegistrarPost();
    // Starts the post; false when it could not be started (and `done` is dropped). Otherwise `done`
    // runs once, later, with whether the relay took the document.
    virtual bool post(const Registrator::Account& account, krel::callback<void(bool)> done) = 0;
    // The checksum of the document being posted.
    virtual krel::string postedChecksum() const = 0;
    // After a failed post: whether the relay's server certificate was refused.
    virtual bool serverCertificateRefused() const = 0;
};

// How the agent reaches the relay's registrar: the account checksum that ties the relay messages to the
// posted document, and new posts.
class RegistrarAccess {
public:
    virtual ~RegistrarAccess();
    virtual krel::string checksum(const Registrator::Account& account) = 0;
    virtual std::unique_ptr<RegistrarPost> createPost() = 0;
    // Whether the user has accepted the certificate of the account's relay registration server (a
    // per-host certificate exception), after a post failed on a refused certificate.
    virtual bool certificateExceptionExists(const Registrator::Account& account) = 0;
};

// Until the registrar is wired in: an empty checksum, and posts that never start (so every repost is
// reported to the owner as a registration failure).
std::unique_ptr<RegistrarAccess> inertRegistrarAccess();

class Agent {
public:
    enum Result : std::int32_t { None = 0, Success = 1, Failure = 2, Cancelled = 3, Timeout = 4 };
    enum PelsoState : std::int32_t { StateNone = 0, PelsoPossiblyRegistered = 1, PelsoNotRegistered = 2 };
    KREL_STRING_ENUM(AboutToRegisterOutcome, (NotAboutResult, 0, "not an ABOUT result"),
                     (Yielded, 1, "PELSO yielded registration responsibility to the app"),
                     (NothingToYield, 2, "PELSO reported no registration to yield"),
                     (Uncertain, 3, "registration ownership uncertain"));

    // "None", "Success", "Failure", "Timeout"; any other value "!!UNKNOWN:<number>".
    static krel::string resultText(std::int32_t result);
    // "None", "PelsoPossiblyRegistered", "PelsoNotRegistered"; any other value "!!UNKNOWN:<number>".
    static krel::string pelsoStateText(std::int32_t state);

    struct PelsoRegResult {
        std::int32_t result = None;
        std::int32_t pelsoState = StateNone;
        AboutToRegisterOutcome outcome = AboutToRegisterOutcome::NotAboutResult();
        std::int32_t incomingCallCount = 0;
        std::int32_t pendingCallCount = 0;
        std::int32_t pendingTextMessageCount = 0;
    };

    struct PelsoPushTestResult {
        std::int32_t result = None;
        // Seconds; -1 when none.
        std::int32_t expires = -1;
    };

    using PushCompletion =
        krel::callback<void(Agent&, const PushNotificationProcessor::PushNotificationCompletionInfo&)>;

    // The pending "PUSH-TEST-OK" report, shared by the agent and the caller's handle.
    class PushSharedData {
    public:
        PushSharedData(Agent* owner, PushCompletion done) : agent(owner), completion(std::move(done)) {}
        virtual ~PushSharedData();
        // Stops the report's request when the agent still has it in flight.
        virtual void cancel();

        // Cleared when the agent is destroyed.
        Agent* agent;
        // Emptied when the caller's handle is released.
        PushCompletion completion;
        PushNotificationProcessor::PushNotificationCompletionInfo info;
    };

    struct PendingCall {
        krel::string key;
        CallInfo call;
    };

    // A message slot that carries a text (the failure texts of reposts).
    class TextMessage final : public krel::message {
    public:
        explicit TextMessage(krel::callback<void(const krel::string&)> fn) : _fn(std::move(fn)) {}
        void run() override { _fn(text); }
        krel::string text;

    private:
        krel::callback<void(const krel::string&)> _fn;
    };

    static constexpr double repostWindowSeconds = 15.0;
    static constexpr std::int32_t pushKindAll = 65535;
    static constexpr std::int64_t unknownClockOffset = INT64_MAX;
    static constexpr const char* registrationFailedToStart = "PELSO account registration failed to start";
    static constexpr const char* registrationUnsuccessful = "PELSO account registration unsuccessful";

    // Over the relay address the account gives for UDP.
    Agent(krel::network::communicator2& communicator, const Registrator::Account& account, Network::Type networkType,
          std::unique_ptr<RegistrarAccess> registrars = inertRegistrarAccess());
    // Over a link the caller made (tests script its sockets).
    Agent(krel::shared_ptr<RelayLink> link, const Registrator::Account& account,
          std::unique_ptr<RegistrarAccess> registrars = inertRegistrarAccess());
    // Drops every request in flight without calling a callback and cancels everything it posted.
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    void setNetworkType(Network::Type networkType);
    // False (nothing changed) when the new account has another "selector"; else takes it and cancels the
    // "ABOUT-TO-REGISTER", "REGISTERED" and "PUSH-TEST" requests with notification.
    bool updateAccount(const Registrator::Account& account);
    void setPushCredentials(const PushTokenData& credentials, krel::string_ref signingText);
    // Owner-configured key for the push-token signatures; none by default.
    void setPushSigner(std::unique_ptr<PushSigner> signer) { mSigner = std::move(signer); }

    // ---- Registration hand-over
    // False, with the callback dropped uncalled, while one is in flight.
    bool aboutToRegister(krel::callback<void(PelsoRegResult)> done);
    bool reportLocallyRegistered(std::int32_t expires, krel::callback<void(PelsoRegResult)> done);
    bool aboutToRegisterPending() const noexcept { return mAboutToRegisterRequest != nullptr; }
    bool locallyRegisteredPending() const noexcept { return mRegisteredRequest != nullptr; }
    // False when none was in flight. With notify, a posted message later tells its callback Cancelled.
    bool cancelAboutToRegister(bool notify);
    bool cancelLocallyRegistered(bool notify);
    void cancelPendingRequests(bool notify);

    // The lease sent with locally-registered reports.
    std::int32_t lease() const noexcept { return mAccount.pelsoExpires; }

    // ---- Push tests and announcements
    // Asks the relay for a test push of a kind (0 incoming call, 1 other, pushKindAll both). False, with
    // the callback dropped, while a test is in flight or waits for a repost, or without the kind's token.
    bool pushTest(std::int32_t expires, krel::callback<void(PelsoPushTestResult)> done, std::int32_t kind);
    bool pushTestPending() const noexcept { return mPushTestRequest != nullptr; }
    // False when none was in flight; with notify its callback is later told Cancelled.
    bool cancelPushTest(bool notify);
    // Acknowledges a push that arrived; null while one is in flight. Releasing the handle means the
    // completion is never called; a handle marked for cancellation also stops the request.
    krel::auto_ptr<CancelableHandle> reportPushTest(krel::string_ref pushId, PushCompletion completion);
    // Tells the relay the application is about to take that call; nothing is reported back.
    bool aboutToWantIncomingCall(krel::string_ref callId);
    std::int32_t wantIncomingCallRequestCount() const noexcept {
        return static_cast<std::int32_t>(mWantIncomingCallRequests.size());
    }

    // ---- Collected calls and time
    // Oldest first; the owner takes records from the front.
    krel::array<CallInfo> incomingCalls;
    // Sorted by key (serial, else timestamp).
    krel::array<PendingCall> pendingCalls;
    const krel::string& lastCallTimestamp() const noexcept { return mLastCallTimestamp; }
    const krel::string& lastCallSerial() const noexcept { return mLastCallSerial; }
    // Local time minus relay time; unknownClockOffset while no "Timestamp" was taken.
    std::int64_t clockOffset() const noexcept { return mClockOffset; }
    std::int64_t toLocalTime(std::int64_t relaySeconds) const noexcept;
    // The whole text as a signed 64-bit decimal number, else 0.
    static std::int64_t parseNumber(krel::string_ref text) noexcept;

    const Registrator::Account& account() const noexcept { return mAccount; }
    const krel::shared_ptr<RelayLink>& link() const noexcept { return mLink; }

    // ---- Notice slots (one-shot: posted and emptied; the owner installs the next message)
    krel::message::holder onIncomingCalls;
    krel::message::holder onPendingCalls;
    krel::message::holder onClockOffsetChanged;
    krel::message::holder onPendingTextMessages;
    // Filled with a TextMessage; its text is set when it is posted.
    krel::auto_ptr<TextMessage> onRegistrationFailure;
    // The outcome of every repost made for the registration hand-over.
    krel::callback<void(bool)> onRegPostResult;

private:
    using Processor = UdpClient::RequestProcessor;
    using Handler = void (Agent::*)(krel::array<char>, const UdpClient::AbstractPacket*);

    // Counts from the response when there is one, else 0.
    static PelsoRegResult regResult(std::int32_t result, std::int32_t state, AboutToRegisterOutcome outcome,
                                    const Packet* counts);
    RequestContext requestContext();
    std::unique_ptr<Processor> sendRequest(krel::auto_ptr<Packet> packet, Handler handler, bool sign);
    void signRequest(Packet& packet);
    bool authenticate(const Packet& response);
    // Answers the relay's challenge to `request` once: true when the signed copy is out (held in `slot`,
    // with `resent` set); a challenge to the answer itself (`wasResent`) is refused.
    bool answerChallenge(const Processor& request, const Packet& challenge, bool wasResent,
                         std::unique_ptr<Processor>& slot, bool& resent, Handler handler);
    void responseReceived();

    void onAboutToRegisterResponse(krel::array<char> requestId, const UdpClient::AbstractPacket* response);
    void onLocallyRegisteredResponse(krel::array<char> requestId, const UdpClient::AbstractPacket* response);
    void collectCalls(const Packet& response);
    void processTimestamp(const Packet& response);
    void postHandOverSignals(const Packet& response);
    void postCancelled(const krel::callback<void(PelsoRegResult)>& done, AboutToRegisterOutcome outcome);
    void onPushTestResponse(krel::array<char> requestId, const UdpClient::AbstractPacket* response);
    void onPushTestReportResponse(krel::array<char> requestId, const UdpClient::AbstractPacket* response);
    void onAboutToWantIncomingCallResponse(krel::array<char> requestId, const UdpClient::AbstractPacket* response);
    void reportPushTestResult(std::int32_t result, std::int32_t expires);
    void handlePushTestUnknown(const Packet& request);
    void onRegPostForPushTestDone(bool success);

    // Reposts through the registrar.
    void handleAboutToRegisterUnknown(const Packet& response);
    bool processModified(const Packet& response);
    void onRegPostDone(bool success);
    void retryRegPostAfterCertificate();
    void retireLater(std::unique_ptr<Processor> processor, std::unique_ptr<RegistrarPost> post);
    void recordRegPost();
    void postRegistrationFailure(const char* text);
    bool pushMode() const noexcept;

    Registrator::Account mAccount;
    std::unique_ptr<RegistrarAccess> mRegistrars;
    krel::shared_ptr<RelayLink> mLink;
    PushTokenData mCredentials;
    krel::string mSigningText;
    std::unique_ptr<PushSigner> mSigner;

    std::unique_ptr<RegistrarPost> mRegistrar;
    std::unique_ptr<Processor> mAboutToRegisterRequest;
    std::unique_ptr<Processor> mRegisteredRequest;
    std::unique_ptr<Processor> mPushTestRequest;
    // Whether the request in the slot is already the re-send after a challenge.
    bool mAboutToRegisterResent = false;
    bool mRegisteredResent = false;
    bool mPushTestResent = false;
    std::unique_ptr<Processor> mPushTestOkRequest;
    struct WantIncomingCall {
        krel::string requestId;
        std::unique_ptr<Processor> processor;
    };
    // Sorted by request id.
    std::vector<WantIncomingCall> mWantIncomingCallRequests;
    krel::callback<void(PelsoPushTestResult)> mOnPushTestDone;
    // A "PUSH-TEST" waiting for a repost to finish.
    krel::auto_ptr<Packet> mSavedPushTest;
    krel::shared_ptr<PushSharedData> mPushReport;
    krel::callback<void(PelsoRegResult)> mOnAboutToRegisterDone;
    krel::callback<void(PelsoRegResult)> mOnRegisteredDone;

    std::int64_t mClockOffset = unknownClockOffset;
    krel::string mLastCallTimestamp;
    krel::string mLastCallSerial;
    double mLastRegPostTime = 0;
    krel::string mLastRegPostChecksum;

    std::unique_ptr<krel::network::http::auth::digest::authenticator> mAuthenticator;
    // Finished requests and posts, destroyed by a posted message once the call that finished them has
    // returned (or with the agent).
    std::vector<std::unique_ptr<Processor>> mRetiredProcessors;
    std::vector<std::unique_ptr<RegistrarPost>> mRetiredPosts;
    static constexpr std::int32_t certificateWaitMs = 1000;
    // False once the agent is gone: a result callback may destroy it (the owner replaces its agent).
    std::shared_ptr<bool> mAlive = std::make_shared<bool>(true);
    // Posted and scheduled work: cancellation reports, deferred destruction of finished requests.
    krel::message::source mPoster;
};

} // namespace Rurezizer::Pelso
