// Call-rate checks: before a call, what a number costs on an account. Checkers come from a
// process-wide list of factories (asked in order; the one that answers trades places with the first). A checker
// answers from its cache when it looked the same number up less than 120 seconds ago, refuses numbers
// that are too short to be worth a lookup, and otherwise looks the number up.
//
// Thread: the main thread's message loop; the factory list has its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "krel_callback.h"
#include "krel_message.h"
#include "krel_string.h"
#include "shared/FactoryRegistry.h"

namespace Registrator {
class Account;
}

namespace Rate {

struct Record {
    krel::string number;
    // Set when the lookup gave an answer.
    bool valid = false;
    // The rate as text for display.
    krel::string rateString;
};

// The records of recent lookups by number, shared by the checkers of a process.
class Cache {
public:
    static constexpr std::int64_t maxAgeSeconds = 120;
    // A record of the number looked up less than maxAgeSeconds ago.
    const Record* find(krel::string_ref number, std::int64_t nowSeconds) const;
    void store(const Record& record, std::int64_t nowSeconds);

private:
    struct Entry {
        Record record;
        std::int64_t at;
    };
    std::vector<Entry> _entries;
};

class Checker {
public:
    using Result = krel::callback<void(const Record&)>;

    Checker(std::shared_ptr<Cache> cache, std::int32_t minNumberLength);
    virtual ~Checker();
    Checker(const Checker&) = delete;
    Checker& operator=(const Checker&) = delete;

    // True when the record will come: from the cache (by a posted message) or from a lookup. False,
    // with the callback released uncalled, for a number not longer than the account's minimum or a
    // lookup that could not start. Destroying the checker drops a pending lookup.
    bool start(krel::string_ref number, Result result);

protected:
    // Starts the lookup; `done` receives the record (which is then cached). False when it cannot
    // start.
    virtual bool lookup(krel::string_ref number, Result done) = 0;

private:
    std::shared_ptr<Cache> _cache;
    std::int32_t _minNumberLength;
    krel::message::source _source;
};

using CheckerFactory = krel::callback<std::unique_ptr<Checker>(const Registrator::Account&)>;

// A factory's place in the list, for as long as the registration lives; later ones go last.
class CheckerRegistration {
public:
    explicit CheckerRegistration(CheckerFactory factory);
    ~CheckerRegistration();
    CheckerRegistration(const CheckerRegistration&) = delete;
    CheckerRegistration& operator=(const CheckerRegistration&) = delete;

private:
    std::unique_ptr<Rurezizer::FactoryRegistry<Checker, Registrator::Account>::Registration> _registration;
};

std::unique_ptr<Checker> makeChecker(const Registrator::Account& account);

} // namespace Rate
