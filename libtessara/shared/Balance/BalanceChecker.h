// Balance checkers and the process-wide list of their factories. A factory looks at an account and
// answers a checker when it knows how to ask for that account's balance; the balance feature of an
// agent takes the first checker the list gives.
//
// Thread: the factory list may be used from any thread (it has its own lock); checkers run on the main
// thread.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_callback.h"
#include "krel_string.h"
#include "shared/Balance/BalanceRecord.h"
#include "shared/FactoryRegistry.h"

namespace Registrator {
class Account;
}

namespace Balance {

class Checker {
public:
    using Result = krel::callback<void(const krel::string& accountId, const Record&)>;
    virtual ~Checker();
    // Asks for the balance; the result comes later through `result`, or never when the checker is
    // destroyed first.
    virtual void check(Result result) = 0;
};

using CheckerFactory = krel::callback<std::unique_ptr<Checker>(const Registrator::Account&)>;

// A factory's place in the list, for as long as the registration lives.
class CheckerRegistration {
public:
    CheckerRegistration(std::int32_t priority, CheckerFactory factory);
    ~CheckerRegistration();
    CheckerRegistration(const CheckerRegistration&) = delete;
    CheckerRegistration& operator=(const CheckerRegistration&) = delete;

private:
    std::unique_ptr<Rurezizer::FactoryRegistry<Checker, Registrator::Account>::Registration> _registration;
};

// Asks the factories by descending priority; the first checker wins. A winner that is not the first
// of its priority trades places with that first one, so it is asked first among its equals next time.
std::unique_ptr<Checker> chooseChecker(const Registrator::Account& account);

} // namespace Balance
