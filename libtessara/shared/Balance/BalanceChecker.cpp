#include "shared/Balance/BalanceChecker.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace Balance {

namespace {

struct Entry {
    std::uint64_t id;
    std::int32_t priority;
    // Shared so that a factory can be called outside the lock while its registration goes away.
    std::shared_ptr<CheckerFactory> factory;
};

struct Registry {
    std::mutex lock;
    std::vector<Entry> entries; // by descending priority
    std::uint64_t nextId = 1;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

} // namespace

const Record& emptyRecord() {
    static const Record record;
    return record;
}

Checker::~Checker() = default;

CheckerRegistration::CheckerRegistration(std::int32_t priority, CheckerFactory factory) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    _id = r.nextId++;
    auto at = std::upper_bound(r.entries.begin(), r.entries.end(), priority,
                               [](std::int32_t p, const Entry& e) { return p > e.priority; });
    r.entries.insert(at, Entry{_id, priority, std::make_shared<CheckerFactory>(std::move(factory))});
}

CheckerRegistration::~CheckerRegistration() {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    std::erase_if(r.entries, [this](const Entry& e) { return e.id == _id; });
}

std::unique_ptr<Checker> chooseChecker(const Registrator::Account& account) {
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
        auto winner = std::find_if(r.entries.begin(), r.entries.end(),
                                   [&](const Entry& e) { return e.id == entry.id; });
        if (winner != r.entries.end()) {
            auto first = std::find_if(r.entries.begin(), winner,
                                      [&](const Entry& e) { return e.priority == winner->priority; });
            std::iter_swap(first, winner);
        }
        return checker;
    }
    return nullptr;
}

} // namespace Balance
