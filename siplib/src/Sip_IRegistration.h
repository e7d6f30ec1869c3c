#pragma once

// The registration interface of an account: one object beside each engine (`Sip::Shared`) that the
// SDK's registration agents drive (register, refresh after network changes, unregister, reset with a
// stored registration state) and read (state, errors, redirection contact, remaining lifetime). The
// standard REGISTER state machine and the registration with active, standby and fallback servers
// implement it.
//
// Callers use the public non-virtual operations; each calls the protected virtual member of the same
// name with the prefix "do", which the implementations override. All operations run on the engine's
// dispatcher and return without blocking; requests, timers and notices come later on that dispatcher.
//
// The object holds one counted reference to the engine from its construction to the very last step of
// its destruction.
//
// State changes are told through a one-shot notice: the receiver hands a prepared message to
// `notifyStateChanged`, the next transition posts it, and the receiver arms a new one when it has read
// the state. Transitions while nothing is armed are not told.
//
// Thread: the engine's dispatcher; nothing is locked.

#include <cstdint>
#include <memory>

#include "Sip_Settings.h"
#include "Sip_Shared_Headers.h"
#include "krel_error.h"
#include "krel_handle.h"
#include "krel_location.h"
#include "krel_message.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

class Presence; // the account's presence document

namespace Sip {

class Shared; // Sip_Shared.h

class IRegistration {
protected:
    // Debug builds: the thread that first calls an entry point owns the object; derived classes
    // assert it at their own entry points too. Declared first, so it is there for every other
    // member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    enum class State : std::int32_t {
        NotRegistered = 0, // none exists and none is being attempted
        Registering = 1,   // a REGISTER is in flight or about to be sent (retries and refreshes too)
        Registered = 2,    // the registrar accepted the contact; a refresh is scheduled
        Unregistering = 3, // a REGISTER with expires 0 is in progress
        Unauthorized = 4,  // the registrar refused the credentials
        Error = 5,         // failed; `error` tells why
    };
    // "NotRegistered" ... "Error"; "!!!" for a value outside the enumeration.
    static const char* stateName(State state) noexcept;

    // Whether the application registers from the foreground or the background.
    enum class Hint : std::int32_t { Unknown = 0, Foreground = 1, Background = 2 };
    // "Unknown", "Foreground", "Background"; "!!!" otherwise.
    static const char* hintName(Hint hint) noexcept;

    // The errors a registration makes itself ("SIP-REGISTRATION"): the agents read the redirection
    // contact on MovedPermanently and show a registration error on ForbiddenSipServer.
    struct Error {
        enum Code : std::int32_t {
            MovedPermanently = 0,   // "Moved Permanently"
            ForbiddenSipServer = 1, // "Forbidden SIP Server"
        };
        class Domain final : public krel::error_domain {
        public:
            krel::array_const_ref<char> name() const noexcept override;
            void code_text(krel::string& out, std::int32_t code) const override;
        };
        // The one instance of the process.
        static const krel::error_domain& domain() noexcept;
        static krel::error_value make(std::int32_t code) noexcept {
            return krel::error_value(code, domain());
        }
    };

    // Supplied from outside when the application wakes itself for refreshes: the registration then
    // asks it instead of running a timer of its own. Releasing the handle cancels the refresh.
    class RefreshScheduler {
    public:
        virtual ~RefreshScheduler();
        [[nodiscard]] virtual krel::handle2 schedule(std::int32_t delayMs) = 0;
    };

    // What owns the registration (the user agent): the registration and the optional scheduler. The
    // registrations keep a pointer to it and look at the scheduler each time they need one.
    struct Owner {
        std::unique_ptr<IRegistration> registration;
        std::unique_ptr<RefreshScheduler> scheduler;
    };

    // The one-shot state-change notice. Arming replaces the held message (deleted unposted) and
    // withdraws any notice this holder queued and that has not run; a message without an origin takes
    // the given location. `post` hands the held message to the dispatcher once.
    class StateChangeNotice {
    public:
        explicit StateChangeNotice(krel::shared_ptr<krel::message::dispatcher> dispatcher)
            : _holder(std::move(dispatcher)) {}
        void arm(krel::auto_ptr<krel::message> message, const krel::location& origin);
        // Posts the held message, if any; nothing is armed afterwards.
        void post();
        // Withdraws queued notices and deletes the held one.
        void cancel() { _holder.reset(); }
        bool armed() const noexcept { return _holder.holds(); }
        // "armed" or "not armed", as the logging XML shows it.
        const char* text() const noexcept { return armed() ? "armed" : "not armed"; }

    private:
        krel::message::holder _holder;
    };

    virtual ~IRegistration();
    IRegistration(const IRegistration&) = delete;
    IRegistration& operator=(const IRegistration&) = delete;

    // Slots 1 and 2 forward to the engine for every implementation.
    virtual const Settings& settings() const;
    virtual krel::shared_ptr<krel::message::dispatcher> dispatcher() const;

    State realState() const {
        KREL_ASSERT_SEQUENCE(_sequence);
        return doRealState();
    }
    // The real state before the last transition.
    State preState() const {
        KREL_ASSERT_SEQUENCE(_sequence);
        return doPreState();
    }
    // The state to report: `Registered` while a refresh is in progress.
    State state() const {
        KREL_ASSERT_SEQUENCE(_sequence);
        return doState();
    }
    // Why the state is `Error`; empty otherwise.
    krel::error_stack error() const {
        KREL_ASSERT_SEQUENCE(_sequence);
        return doError();
    }
    // "code phrase" of the last response received; empty when none.
    krel::array_const_ref<char> lastResponseCodeAndPhrase() const {
        KREL_ASSERT_SEQUENCE(_sequence);
        return doLastResponseCodeAndPhrase();
    }
    // The Contact of the last 301 response; an empty node when none.
    const krel::xml::tree& redirectionContact() const {
        KREL_ASSERT_SEQUENCE(_sequence);
        return doRedirectionContact();
    }
    // Milliseconds until the registration runs out at the registrar (monotonic clock); 0 when it has
    // or none exists.
    std::int32_t actualExpires() const {
        KREL_ASSERT_SEQUENCE(_sequence);
        return doActualExpires();
    }
    // Arms the one-shot notice (ownership passes).
    void notifyStateChanged(krel::auto_ptr<krel::message> message) {
        KREL_ASSERT_SEQUENCE(_sequence);
        doNotifyStateChanged(std::move(message));
    }
    void cancelStateChanged() {
        KREL_ASSERT_SEQUENCE(_sequence);
        doCancelStateChanged();
    }
    // Starts or restarts registering; without a hint, `Foreground`.
    void registerWithServer() {
        KREL_ASSERT_SEQUENCE(_sequence);
        doRegisterWithServer();
    }
    void registerWithServer(Hint hint) {
        KREL_ASSERT_SEQUENCE(_sequence);
        doRegisterWithServer(hint);
    }
    // Moves to `Unregistering` and sends a REGISTER with expires 0; a warning that is not empty goes
    // with it as a Warning header.
    void unregisterFromServer(const Warning& warning) {
        KREL_ASSERT_SEQUENCE(_sequence);
        doUnregisterFromServer(warning);
    }
    void unregisterFromServer() {
        KREL_ASSERT_SEQUENCE(_sequence);
        doUnregisterFromServer();
    }
    // Drops everything in progress without sending anything and returns to `NotRegistered`; with a
    // record, the next REGISTER continues the stored registration.
    void reset(const Settings::RegistrationState& stored) {
        KREL_ASSERT_SEQUENCE(_sequence);
        doReset(stored);
    }
    void reset() {
        KREL_ASSERT_SEQUENCE(_sequence);
        doReset();
    }
    // The record the agents store with the account after every state change.
    const Settings::RegistrationState& registrationState() const {
        KREL_ASSERT_SEQUENCE(_sequence);
        return doRegistrationState();
    }
    // Links the account's presence document (not owned; may be null).
    void setPresence(Presence* presence) {
        KREL_ASSERT_SEQUENCE(_sequence);
        doSetPresence(presence);
    }
    // Describes the registration into the node, its method trace as "ExecutionHistory" included.
    void toLoggingXml(krel::xml::tree& node) const {
        KREL_ASSERT_SEQUENCE(_sequence);
        doToLoggingXml(node);
    }

protected:
    // Takes the counted reference to the engine.
    explicit IRegistration(Shared& engine);

    Shared& engine() const noexcept { return _engine; }

    virtual State doRealState() const = 0;
    virtual State doPreState() const = 0;
    virtual State doState() const = 0;
    virtual krel::error_stack doError() const = 0;
    virtual krel::array_const_ref<char> doLastResponseCodeAndPhrase() const = 0;
    virtual const krel::xml::tree& doRedirectionContact() const = 0;
    virtual std::int32_t doActualExpires() const = 0;
    virtual void doNotifyStateChanged(krel::auto_ptr<krel::message> message) = 0;
    virtual void doCancelStateChanged() = 0;
    virtual void doRegisterWithServer() = 0;
    virtual void doRegisterWithServer(Hint hint) = 0;
    virtual void doUnregisterFromServer(const Warning& warning) = 0;
    virtual void doUnregisterFromServer() = 0;
    virtual void doReset(const Settings::RegistrationState& stored) = 0;
    virtual void doReset() = 0;
    virtual const Settings::RegistrationState& doRegistrationState() const = 0;
    virtual void doSetPresence(Presence* presence) = 0;
    virtual void doToLoggingXml(krel::xml::tree& node) const = 0;

private:
    Shared& _engine;
};

// The application's source of refresh schedulers, offered through the SIP global object
// (`global_info::refresh_scheduler_factory`): one scheduler for each registration owner record, which
// the scheduler may keep to call the registration back when the time comes.
class RefreshSchedulerFactory {
public:
    virtual ~RefreshSchedulerFactory();
    virtual std::unique_ptr<IRegistration::RefreshScheduler> create(IRegistration::Owner& owner) = 0;
};

} // namespace Sip
