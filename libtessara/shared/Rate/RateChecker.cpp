/*
 * Finds out what a number costs, asking as seldom as it can. start tries the cache, then the
 * length limit, then the subclass's lookup, whose answer is stored before the caller hears of it.
 * The registry at the end supplies the checker for an account.
 */
#include "shared/Rate/RateChecker.h"

#include <vector>

#include "krel_time.h"

namespace Rate {

// The pointer leads into the vector, so a later store may invalidate it; start copies the record.
// Stored at 1000, a record is found up to 1119. One dated ahead of now, as after a clock set back,
// is passed over.
const Record* Cache::find(krel::string_ref number, std::int64_t nowSeconds) const {
    for (const Entry& e : _entries)
        if (e.record.number.view() == number && nowSeconds - e.at < maxAgeSeconds && nowSeconds >= e.at)
            return &e.record;
    return nullptr;
}

void Cache::store(const Record& record, std::int64_t nowSeconds) {
    // Old entries go when a new one comes, so the cache never outgrows the numbers of two minutes.
    std::erase_if(_entries, [&](const Entry& e) {
        return nowSeconds - e.at >= maxAgeSeconds || e.record.number.view() == record.number.view();
    });
    _entries.push_back(Entry{record, nowSeconds});
}

// A null cache is replaced by a private one, so start can use _cache unchecked.
Checker::Checker(std::shared_ptr<Cache> cache, std::int32_t minNumberLength)
    : _cache(cache ? std::move(cache) : std::make_shared<Cache>()), _minNumberLength(minNumberLength) {}

Checker::~Checker() = default;

bool Checker::start(krel::string_ref number, Result result) {
    const std::int64_t now = krel::time::now_seconds64().value;
    if (const Record* cached = _cache->find(number, now)) {
        _source.post(krel::make_message([record = *cached, result = std::move(result)]() mutable {
            if (result)
                result(record);
        }));
        return true;
    }
    // With a minimum of 5, a size of 5 is refused and 6 is looked up.
    if (static_cast<std::int64_t>(number.size()) <= _minNumberLength)
        return false;
    // Held weakly, so a pending lookup does not keep the cache alive.
    std::weak_ptr<Cache> cache = _cache;
    return lookup(number, [cache, result = std::move(result)](const Record& record) mutable {
        if (auto c = cache.lock())
            c->store(record, krel::time::now_seconds64().value);
        if (result)
            result(record);
    });
}

namespace {

Rurezizer::FactoryRegistry<Checker, Registrator::Account>& registry() {
    // Built on first use, so registrations made during static initialisation find it ready
    // whatever their order.
    static Rurezizer::FactoryRegistry<Checker, Registrator::Account> instance;
    return instance;
}

} // namespace

// Every rate factory has the same priority, so the one that answers trades places with the first.
CheckerRegistration::CheckerRegistration(CheckerFactory factory)
    : _registration(std::make_unique<Rurezizer::FactoryRegistry<Checker, Registrator::Account>::Registration>(
          registry(), 0, std::move(factory))) {}

CheckerRegistration::~CheckerRegistration() = default;

std::unique_ptr<Checker> makeChecker(const Registrator::Account& account) {
    return registry().make(account);
}

} // namespace Rate
