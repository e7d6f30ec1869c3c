// The directory of every account's Diriziv user agent and registration state: who holds the user
// agent of an account (or of the default account) and what state its registration is in, now and
// as it changes.
//
// Records are plain values. The user-agent pointer is borrowed: the registration agent that
// published it publishes null before the user agent goes, so a record taken from a belt is valid
// only until the next value of that belt.
//
// Thread: the main thread; no lock. Belts deliver synchronously inside the change that causes them.
#pragma once

#include "krel_belts.h"
#include "krel_service_locator.h"
#include "krel_string.h"
#include "shared/Registrator/AgentState.h"

namespace Diriziv {
struct Sip;
template <class Signalling> class UserAgent;
} // namespace Diriziv

namespace Rurezizer::Diriziv {

using SipUserAgent = ::Diriziv::UserAgent<::Diriziv::Sip>;

struct DirizivWithState {
    // Not owned; null while the account has no user agent.
    SipUserAgent* diriziv = nullptr;
    Registrator::State::Type state = Registrator::State::Type::None;

    friend bool operator==(const DirizivWithState&, const DirizivWithState&) = default;
};

struct AccountWithDirizivState {
    krel::string accountId;
    DirizivWithState diriziv;
};

class DirizivRepoService : public virtual krel::service_base {
public:
    // The account's record; an account never seen before gets the empty record, which it keeps.
    virtual DirizivWithState dirizivForAccount(krel::string_ref accountId) = 0;
    // The account's records from now on: the current one at once when the account has had a change,
    // then every change.
    virtual krel::belts::belt<DirizivWithState> dirizivBeltForAccount(krel::string_ref accountId) = 0;
    // The default account's record; the empty record without a default account. Creates no entry.
    virtual DirizivWithState defaultDiriziv() const = 0;
    // The default account's record at once, then on every change of that account and every switch
    // of the default account.
    virtual krel::belts::belt<DirizivWithState> defaultDirizivBelt() const = 0;
    // Every change of any account, from the next one on.
    virtual krel::belts::belt<AccountWithDirizivState> accountDirizivsBelt() const = 0;
    // The registration agents publish their user agent here when they make it and null before they
    // drop it; either way the account's state starts again from None.
    virtual void setDiriziv(krel::string_ref accountId, SipUserAgent* diriziv) = 0;
};

} // namespace Rurezizer::Diriziv
