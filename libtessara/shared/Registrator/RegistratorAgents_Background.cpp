// Background registration requests: a push for an account that would stay unregistered opens a
// window in which the registration decision says "register", kept open while the account has not
// registered yet and extended once it has. Each request learns through its completion whether the
// account did register.
#include "shared/Registrator/RegistratorAgents.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "krel_exception.h"
#include "krel_message.h"
#include "krel_time.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/Registrator/AccountValues.h"
#include "shared/Registrator/RegistratorAgents_BackgroundRegistration.h"

namespace Registrator {

Agents::BackgroundRegistrations::BackgroundRegistrations(Agents& owner) : _owner(owner) {}

Agents::BackgroundRegistrations::~BackgroundRegistrations() = default;

namespace {

// Process-wide, so that request numbers never repeat between collections; the first is 1.
std::int32_t lastRequestNumber = 0;

double now() { return krel::time::now_seconds_since_2001().value; }

// Rounded up, so that a timer never fires before the time it waits for.
std::int32_t delayMs(double until) {
    const double ms = std::ceil((until - now()) * 1000.0);
    if (ms <= 0)
        return 0;
    if (ms >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(ms);
}

krel::optional<std::int32_t> secondsToBeRegistered(const Account& account) {
    std::int64_t value = 0;
    const std::string_view text = AccountValues::keyText(account.document(), "secondsToBeRegistered");
    if (!AccountValues::readInteger(text, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max(), value))
        return {};
    return static_cast<std::int32_t>(value);
}

// Completions are collected first and called once the record is consistent again: a completion may
// release handles or ask for new windows, which changes the records under a running walk.
using Completions = std::vector<std::pair<krel::callback<void(bool)>, bool>>;

void run(Completions& completions) {
    for (auto& [completion, registered] : completions)
        if (completion)
            completion(registered);
}

void logExpired(std::int32_t number) {
    if (auto s = Rurezizer::sdkLogScope.log_info(KREL_LOCATION)) {
        s.message("push request %{} expired\n", number);
        s.add_field("State", "background");
    }
}

} // namespace

krel::handle2 Agents::BackgroundRegistrations::requestBackgroundRegistration(
    krel::string_ref accountId, std::int32_t secondsToStayRegistered, std::int32_t secondsToWait,
    krel::callback<void(bool)> completion) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const std::int32_t number = ++lastRequestNumber;
    const krel::string id(accountId);
    auto at = _records.find(std::string_view(accountId));
    if (at == _records.end()) {
        AgentBase* agent = _owner.agentById(accountId);
        if (agent)
            if (const auto configured = secondsToBeRegistered(agent->getAccount()))
                secondsToStayRegistered = *configured;
        auto record = std::make_unique<BackgroundRegistration>();
        record->accountId = id;
        record->deadline = now() + secondsToWait;
        record->secondsToStayRegistered = secondsToStayRegistered;
        record->secondsToWait = secondsToWait;
        at = _records.emplace(id, std::move(record)).first;
        if (agent && agent->getCurrentState() == State::Type::Registered)
            at->second->applyFirstRegistration(now());
    }
    BackgroundRegistration& record = *at->second;

    // The requests already waiting keep the window they were promised; the window itself moves on
    // for the new one.
    for (auto& entry : record.entries)
        if (entry.due == 0)
            entry.due = record.deadline;
    record.deadline = now() + (record.registeredAt != 0 ? record.secondsToStayRegistered : record.secondsToWait);
    auto place = std::lower_bound(record.entries.begin(), record.entries.end(), number,
                                  [](const BackgroundRegistration::Entry& e, std::int32_t n) { return e.number < n; });
    if (place != record.entries.end() && place->number == number)
        place->due = 0;
    else
        record.entries.insert(place, BackgroundRegistration::Entry{number, 0});
    record.requests[number] = std::move(completion);

    armBackgroundExpiry(record);
    armBackgroundCleanup(record);

    krel::weak_ptr<Agents*> self(_owner._self);
    return krel::make_handle2([self, id, number] {
        if (const auto collection = self.lock())
            (*collection)->_background.cancelBackgroundRequest(id, number);
    });
}

bool Agents::BackgroundRegistrations::isBackgroundRegistrationOpen(krel::string_ref accountId) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto at = _records.find(std::string_view(accountId));
    return at != _records.end() && at->second->deadline > now();
}

void Agents::BackgroundRegistrations::armBackgroundExpiry(BackgroundRegistration& record) {
    record.expiryTimer.cancel_all();
    record.expiryTimer.post_delayed(
        krel::make_message([this, id = record.accountId] { backgroundExpired(id); }), delayMs(record.deadline));
}

void Agents::BackgroundRegistrations::armBackgroundCleanup(BackgroundRegistration& record) {
    record.cleanupTimer.cancel_all();
    // A lone entry is ended by the registration-state change, the window's end or its handle; the
    // cleanup only separates requests that were promised different ends.
    if (record.entries.size() < 2)
        return;
    double earliest = 0;
    for (const auto& entry : record.entries)
        if (entry.due != 0 && (earliest == 0 || entry.due < earliest))
            earliest = entry.due;
    if (earliest == 0)
        return;
    record.cleanupTimer.post_delayed(krel::make_message([this, &record] { backgroundCleanup(record); }),
                                     delayMs(earliest));
}

void Agents::BackgroundRegistrations::backgroundCleanup(BackgroundRegistration& record) {
    Completions completions;
    if (record.entries.size() >= 2) {
        const double at = now();
        for (auto entry = record.entries.begin(); entry != record.entries.end();) {
            if (entry->due == 0 || entry->due > at) {
                ++entry;
                continue;
            }
            logExpired(entry->number);
            const auto request = record.requests.find(entry->number);
            if (request != record.requests.end()) {
                completions.emplace_back(std::move(request->second), record.registeredAt != 0);
                record.requests.erase(request);
            }
            entry = record.entries.erase(entry);
        }
    }
    armBackgroundCleanup(record);
    run(completions);
}

void Agents::BackgroundRegistrations::backgroundExpired(const krel::string& accountId) {
    const auto found = [&]() -> BackgroundRegistration* {
        const auto at = _records.find(std::string_view(accountId.view()));
        return at == _records.end() ? nullptr : at->second.get();
    };
    // The delay was truncated to whole milliseconds: a window that has not quite ended yet is
    // waited for rather than treated as still open for ever.
    if (BackgroundRegistration* record = found(); record && record->deadline > now()) {
        armBackgroundExpiry(*record);
        return;
    }
    if (_owner.agentById(accountId.view())) {
        // With the window closed the account registers only for its other reasons. This runs from
        // the loop, where a failure has no caller to go to: it is logged, and the requests below
        // still end.
        try {
            _owner.updateAccount(accountId);
        } catch (const krel::exception& e) {
            if (auto s = Rurezizer::sdkLogScope.log_error(KREL_LOCATION)) {
                s.message("Agents::backgroundExpired: %{}", e.to_string());
                s.add_field("State", "background");
            }
        }
        BackgroundRegistration* record = found();
        AgentBase* agent = _owner.agentById(accountId.view());
        if (record && agent && record->registeredAt != 0 && record->deadline < now()) {
            // Pushed calls still only announced are given up by the push feature, which this build
            // does not carry yet.
        }
    }
    // A window that closes without the account ever registering ends its requests: neither a
    // registration-state change nor the cleanup would ever complete them.
    if (BackgroundRegistration* record = found(); record && record->registeredAt == 0 && record->deadline <= now()) {
        Completions completions;
        for (auto& [number, completion] : record->requests) {
            logExpired(number);
            completions.emplace_back(std::move(completion), false);
        }
        _records.erase(_records.find(std::string_view(accountId.view())));
        run(completions);
    }
}

void Agents::BackgroundRegistrations::onBackgroundRegistrationStateChanged(const AgentBase& agent,
                                                                           State::Type state) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (agent.getKind() != AgentKind::regular)
        return;
    const auto at = _records.find(std::string_view(agent.getAgentId().view()));
    if (at == _records.end())
        return;
    BackgroundRegistration& record = *at->second;
    if (state == State::Type::Registered) {
        record.applyFirstRegistration(now());
        armBackgroundExpiry(record);
        armBackgroundCleanup(record);
        return;
    }
    if (state == State::Type::NotRegistered && record.registeredAt != 0 && record.deadline < now()) {
        Completions completions;
        for (auto& [number, completion] : record.requests)
            completions.emplace_back(std::move(completion), true);
        _records.erase(at);
        run(completions);
    }
}

void Agents::BackgroundRegistrations::cancelBackgroundRequest(const krel::string& accountId,
                                                              std::int32_t number) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto at = _records.find(std::string_view(accountId.view()));
    if (at == _records.end())
        return;
    BackgroundRegistration& record = *at->second;
    // The completion may be the very code releasing the handle: it is destroyed on a later turn.
    if (const auto request = record.requests.find(number); request != record.requests.end()) {
        auto completion = krel::make_shared<krel::callback<void(bool)>>(std::move(request->second));
        record.requests.erase(request);
        _owner._source.post(krel::make_message([completion] {}));
    }
    record.entries.erase(std::remove_if(record.entries.begin(), record.entries.end(),
                                        [number](const BackgroundRegistration::Entry& e) { return e.number == number; }),
                         record.entries.end());
    armBackgroundCleanup(record);
    armBackgroundExpiry(record);
}

} // namespace Registrator
