#include "shared/Rate/RateChecker.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "krel_time.h"

namespace Rate {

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
    if (static_cast<std::int64_t>(number.size()) <= _minNumberLength)
        return false;
    std::weak_ptr<Cache> cache = _cache;
    return lookup(number, [cache, result = std::move(result)](const Record& record) mutable {
        if (auto c = cache.lock())
            c->store(record, krel::time::now_seconds64().value);
        if (result)
            result(record);
    });
}

namespace {

struct Entry {
    std::uint64_t id;
    std::shared_ptr<CheckerFactory> factory;
};

struct Registry {
    std::mutex lock;
    std::vector<Entry> entries;
    std::uint64_t nextId = 1;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

} // namespace

CheckerRegistration::CheckerRegistration(CheckerFactory factory) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    _id = r.nextId++;
    r.entries.push_back(Entry{_id, std::make_shared<CheckerFactory>(std::move(factory))});
}

CheckerRegistration::~CheckerRegistration() {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    std::erase_if(r.entries, [this](const Entry& e) { return e.id == _id; });
}

std::unique_ptr<Checker> makeChecker(const Registrator::Account& account) {
    Registry& r = registry();
    std::vector<Entry> snapshot;
    {
        std::lock_guard guard(r.lock);
        snapshot = r.entries;
    }
    for (const Entry& entry : snapshot) {
        if (!*entry.factory)
            continue;
        std::unique_ptr<Checker> checker = (*entry.factory)(account);
        if (!checker)
            continue;
        std::lock_guard guard(r.lock);
        auto winner = std::find_if(r.entries.begin(), r.entries.end(), [&](const Entry& e) { return e.id == entry.id; });
        if (winner != r.entries.end())
            std::iter_swap(r.entries.begin(), winner);
        return checker;
    }
    return nullptr;
}

} // namespace Rate
