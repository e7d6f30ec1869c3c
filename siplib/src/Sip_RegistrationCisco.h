#pragma once

// The registration of an account at one of several registrars in priority order: the account's own
// route set first, then the settings' `Cisco`/`RedundantRouteSets`. One server is active (registered
// there or being registered there); a server after it that answered a keep-alive REGISTER is the
// standby, taken at once when the active one fails; a server before it that granted a registration
// token (a REFER) is the fallback, returned to as soon as no call is in progress.
//
// Every request result, timer, registered-flag update and state-change notice arrives as a message
// posted on the engine's dispatcher, so no handler re-enters the controller while it runs. Destroying
// the registration cancels its requests and withdraws everything it queued.
//
// Deadlines are milliseconds of the process's monotonic clock (`monotonicNow`); the milliseconds left
// until one are never negative and at most 2147483647. An index that designates no server holds
// `noServer`.
//
// Thread: the engine's dispatcher; nothing is locked.

#include <cstdint>
#include <memory>
#include <vector>

#include "Sip_IRegistration.h"
#include "Sip_Shared.h"
#include "Sip_SharedObserver.h"
#include "krel_callback.h"
#include "krel_incident.h"
#include "krel_random_fortuna.h"

namespace Sip {

class RegistrationCisco final : public IRegistration {
public:
    static constexpr std::int32_t noServer = 2147483647;

    enum class ControllerState : std::int32_t {
        Idle = 0,
        SelectingActiveServer = 1,
        SelectingActiveServerPaused = 2,
        FailingOver = 3,
        FailingOverPaused = 4,
        FallingBack = 5,
        Updating = 6,
    };
    enum class FailoverState : std::int32_t {
        NoStandbyServer = 0,
        SelectingStandbyServer = 1,      // a probe is in flight while no standby is known
        SelectingStandbyServerPaused = 2, // every candidate failed; the failover timer runs
        GotStandbyServer = 3,            // the failover timer runs until the next check
        VerifyingStandbyServer = 4,      // a probe confirms or improves the standby
    };
    enum class FallbackState : std::int32_t {
        NoFallbackServer = 0,
        SelectingFallbackServer = 1, // a token request is in flight
        SelectingFallbackServerPaused = 2,
        GotFallbackServer = 3,
    };
    // Display texts ("Selecting Active Server", ...); "!!!" for a value outside the enumeration.
    static const char* controllerStateName(ControllerState state) noexcept;
    static const char* failoverStateName(FailoverState state) noexcept;
    static const char* fallbackStateName(FallbackState state) noexcept;

    // The media feature tag that the account layer adds to the settings' `Capabilities` when the
    // account names a Cisco phone model (written as the Contact parameter "+u.sip!model.ccm.cisco.com");
    // only its presence counts.
    static constexpr const char* deviceModelCapability = "u.sip!model.ccm.cisco.com";
    // Whether an account with these settings gets this registration rather than the standard one.
    static bool isSelectedBy(const Settings& settings) noexcept;

    // Milliseconds since the process started, on the performance counter.
    static std::int64_t monotonicNow() noexcept;
    // deadline - now when positive, capped at 2147483647; 0 otherwise.
    static std::int32_t millisecondsLeft(std::int64_t deadline) noexcept;

    // One registrar: builds and sends the register, unregister, keep-alive (ping) and token requests,
    // and posts exactly one result per request to the callback its owner set before writing it. Each
    // server keeps its own Call-ID, rinstance and CSeq counters, so a registrar sees one stable
    // registration from this client. Decisions are the owner's.
    class SipServer {
    public:
        enum class RegisterResult : std::int32_t { Ok = 0, Unauthorized = 1, Error = 2, Timeout = 3 };
        enum class RequestTokenResult : std::int32_t { Token = 0, TryLater = 1, Error = 2 };
        // "Ok", "Unauthorized", "Error", "Timeout" / "Token", "Try Later", "Error"; "!!!" otherwise.
        static const char* resultName(RegisterResult result) noexcept;
        static const char* resultName(RequestTokenResult result) noexcept;

        // Copies the route set (a list of "Route" nodes); nothing is sent.
        SipServer(Shared& engine, const tree& routeSet);
        ~SipServer();
        SipServer(const SipServer&) = delete;
        SipServer& operator=(const SipServer&) = delete;

        // The one-shot result callbacks; set before each write of that kind, emptied when the result
        // is posted.
        void setRegisterCallback(krel::callback<void(RegisterResult)> cb) { _register.callback = std::move(cb); }
        void setUnregisterCallback(krel::callback<void(RegisterResult)> cb) { _unregister.callback = std::move(cb); }
        void setPingCallback(krel::callback<void(RegisterResult)> cb) { _ping.callback = std::move(cb); }
        void setRequestTokenCallback(krel::callback<void(RequestTokenResult)> cb) {
            _requestToken.callback = std::move(cb);
        }

        // Each sends one request of its kind, cancelling the one of the same kind still in flight. The
        // register and unregister requests follow the engine's current route set; the ping and the
        // token REFER always go through this server's own.
        void writeRegisterRequest();
        void writeUnregisterRequest(const Warning& warning);
        void writePingRequest();
        void writeRequestTokenRequest();

        // Cancels every request in flight and withdraws every result not yet delivered; both deadlines
        // become now.
        void cancelAll();

        const tree& routeSet() const noexcept { return _routeSet; }
        std::int64_t expiryDeadline() const noexcept { return _expiryDeadline; }
        std::int64_t retryAfterDeadline() const noexcept { return _retryAfterDeadline; }
        const krel::string& expiresText() const noexcept { return _expiresText; }
        void setExpiresText(text_ref text) { _expiresText = krel::string(text); }
        const krel::string& callId() const noexcept { return _callId; }
        const krel::string& rinstance() const noexcept { return _rinstance; }
        const krel::string& lastCodeAndPhrase() const noexcept { return _lastCodeAndPhrase; }

    private:
        template <class Result> struct Slot {
            explicit Slot(krel::shared_ptr<krel::message::dispatcher> d) : source(std::move(d)) {}
            krel::callback<void(Result)> callback;
            krel::message::source source;
            krel::auto_ptr<Shared::ClientRequestId> request;
        };

        void fillContactIdentity(tree& request);
        void fillRegisterRequest(tree& request, text_ref expires);
        void writeRequestUri(tree& request);
        void writeTo(tree& request);
        krel::auto_ptr<Shared::ClientRequestId> send(const tree& routes, krel::auto_ptr<tree> request, bool refer,
                                                     void (SipServer::*onResponse)(krel::auto_ptr<tree>,
                                                                                   krel::auto_ptr<tree>),
                                                     void (SipServer::*onError)(
                                                         krel::shared_ptr<const krel::error_stack>));
        const tree* findOwnContact(const tree& contacts, text_ref expiresHeader);
        template <class Result> void giveResult(Slot<Result>& slot, Result result);
        // The Debug entry every handler writes, with the route set and `field` = `value`.
        void logHandler(const char* name, const char* field, text_ref value);
        void logUnexpected(const char* name, const char* why, const tree* response, const char* field = nullptr,
                           text_ref value = {});
        RegisterResult registerResultOf(const tree& response, const char* name);
        // The unregister and ping handlers: a final response releases the slot and gives its result.
        void onRegisterMethodResponse(Slot<RegisterResult>& slot, const char* name, const tree& response);
        // The register, unregister and ping error handlers.
        void onRegisterMethodError(Slot<RegisterResult>& slot, const char* name, const krel::error_stack& error);
        RegisterResult errorResultOf(const krel::error_stack& error) const;

        void onRegisterResponse(krel::auto_ptr<tree> request, krel::auto_ptr<tree> response);
        void onUnregisterResponse(krel::auto_ptr<tree> request, krel::auto_ptr<tree> response);
        void onPingResponse(krel::auto_ptr<tree> request, krel::auto_ptr<tree> response);
        void onRequestTokenResponse(krel::auto_ptr<tree> request, krel::auto_ptr<tree> response);
        void onRegisterRequestError(krel::shared_ptr<const krel::error_stack> error);
        void onUnregisterRequestError(krel::shared_ptr<const krel::error_stack> error);
        void onPingRequestError(krel::shared_ptr<const krel::error_stack> error);
        void onRequestTokenRequestError(krel::shared_ptr<const krel::error_stack> error);

        Shared& _engine;
        tree _routeSet;
        krel::string _expiresText;
        krel::string _callId;
        krel::string _rinstance;
        std::uint32_t _registerSequence = 1;
        std::uint32_t _referSequence = 1;
        krel::string _lastCodeAndPhrase;
        std::int64_t _expiryDeadline = 0;
        std::int64_t _retryAfterDeadline = 0;
        // Declared last: destroyed first, which cancels the requests before anything they use goes.
        Slot<RegisterResult> _register;
        Slot<RegisterResult> _unregister;
        Slot<RegisterResult> _ping;
        Slot<RequestTokenResult> _requestToken;
    };

    struct ServerIndexes {
        std::int32_t ActiveServer = noServer;
        std::int32_t StandbyServer = noServer;
        std::int32_t FallbackServer = noServer;
    };

    // Makes one server per route set (nothing is sent) and joins the engine's observers. `owner` may
    // be null; when it holds a refresh scheduler, refreshes are scheduled through it.
    RegistrationCisco(Shared& engine, Owner* owner);
    ~RegistrationCisco() override;

    // Read-only views for diagnostics and tests.
    State desiredRegistrationState() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _desiredRegistrationState;
    }
    ControllerState controllerState() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _controllerState;
    }
    FailoverState failoverState() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _failoverState;
    }
    FallbackState fallbackState() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _fallbackState;
    }
    const ServerIndexes& indexOf() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _indexOf;
    }
    const ServerIndexes& indexOfDesired() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _indexOfDesired;
    }
    std::int32_t serverCount() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return static_cast<std::int32_t>(_servers.size());
    }
    const SipServer& server(std::int32_t index) const {
        KREL_ASSERT_SEQUENCE(_sequence);
        return *_servers[static_cast<std::size_t>(index)];
    }
    const Shared::TraceRing& history() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _history;
    }

protected:
    // ---- IRegistration
    State doRealState() const override;
    State doPreState() const override;
    State doState() const override;
    krel::error_stack doError() const override;
    krel::array_const_ref<char> doLastResponseCodeAndPhrase() const override;
    const tree& doRedirectionContact() const override;
    std::int32_t doActualExpires() const override;
    void doNotifyStateChanged(krel::auto_ptr<krel::message> message) override;
    void doCancelStateChanged() override;
    void doRegisterWithServer() override;
    void doRegisterWithServer(Hint hint) override;
    void doUnregisterFromServer(const Warning& warning) override;
    void doUnregisterFromServer() override;
    void doReset(const Settings::RegistrationState& stored) override;
    void doReset() override;
    const Settings::RegistrationState& doRegistrationState() const override;
    void doSetPresence(Presence* presence) override;
    void doToLoggingXml(tree& node) const override;

private:
    using RegisterResult = SipServer::RegisterResult;
    using RequestTokenResult = SipServer::RequestTokenResult;

    void trace(const char* name) const noexcept { _history.record(name); }
    void constructorBody();
    void privateReset();

    // ---- state changes (leaving actions, notice, registered flag, log)
    void setState(ControllerState state, const krel::location& where = krel::location::current());
    void setState(FailoverState state, const krel::location& where = krel::location::current());
    void setState(FallbackState state, const krel::location& where = krel::location::current());
    void setState(State state, const krel::location& where = krel::location::current());
    // The steps every change shares: the history, the leaving actions, the value, then enteredState.
    template <class T, class Leave>
    void changeState(T& field, T state, const char* (*name)(T) noexcept, Leave leave, bool updatesRegistered,
                     const char* which, const krel::location& where);
    void enteredState(bool updatesRegistered, const char* which, const krel::location& where);
    // A Debug entry with the state summary fields and `message`.
    // The "State", "Index Of Server" and "Index Of Desired Server" fields every entry starts with.
    void addStateSummary(krel::incident::custom& s) const;
    static text_ref textOf(const char* text) noexcept {
        return text_ref(text, static_cast<std::int32_t>(std::char_traits<char>::length(text)));
    }
    void logState(const char* message, const char* field = nullptr, text_ref value = {},
                  const krel::location& where = krel::location::current()) const;

    // ---- controller
    // Waiting on the controller timer between cycles.
    static bool isPaused(ControllerState state) noexcept;
    // A REGISTER (or an unregistering one, or a standby probe while failing over) is in flight.
    static bool isBusy(ControllerState state) noexcept;
    void setDesiredActiveServer(std::int32_t index);
    void privateRegisterWithServer();
    void privateUnregisterFromServer();
    void registerFinished(RegisterResult result);
    void unregisterFinished(RegisterResult result);
    void controllerStateExpired();
    void networkParametersChanged();
    void onTransportError(krel::shared_ptr<const krel::error_stack> error);
    void scheduleRefresh();
    void startSelectingStandbyServer();
    bool serverFollowsActive() const noexcept;

    // ---- standby and fallback selection
    void pingStandbyServer();
    void pingFinished(RegisterResult result);
    void failoverStateExpired();
    void switchToStandbyServer();
    void startSelectingFallbackServerIfPossible();
    void requestTokenFromFallbackServer();
    void requestTokenFinished(RequestTokenResult result);
    void fallbackStateExpired();
    bool canFallback();
    void switchToFallbackServer();
    bool noCall();

    void arm(krel::message::source& timer, void (RegistrationCisco::*method)(), std::int32_t delayMs);

    // The engine reference is IRegistration's and outlives everything below.
    State _desiredRegistrationState = State::NotRegistered;
    State _realRegistrationState = State::NotRegistered;
    State _registrationPreState = State::NotRegistered;
    ControllerState _controllerState = ControllerState::Idle;
    FailoverState _failoverState = FailoverState::NoStandbyServer;
    FallbackState _fallbackState = FallbackState::NoFallbackServer;
    ServerIndexes _indexOf;
    ServerIndexes _indexOfDesired;
    krel::message::source _controllerTimer;
    krel::message::source _failoverTimer;
    krel::message::source _fallbackTimer;
    krel::message::source _registeredUpdate;
    krel::message::source _transportErrorTimer;
    StateChangeNotice _stateChanged;
    // Destroyed (last first) before the sources and the holder, which cancels their requests.
    std::vector<std::unique_ptr<SipServer>> _servers;
    krel::string _lastResponseText;
    krel::handle2 _refreshHandle;
    tree _redirection;
    Warning _unregisterWarning;
    krel::error_stack _errorStack;
    krel::random::uniform::generator::shared_ref _random;
    // Destroyed before the servers: no network callback reaches a half-destroyed registration.
    std::unique_ptr<SharedObserver> _observer;
    Owner* _owner;
    mutable Shared::TraceRing _history;
};

} // namespace Sip
