/*
 * Runs SRV look-ups through the network service's communicator and passes the answers to the
 * facade's observer. resolveSrv numbers a look-up, gives that number to the request as its context
 * and files the returned handle in _pending; completed reads the number back, takes the handle off
 * the list and reports. cancel removes the same entry and releases its handle. The list has to
 * stay sorted by signed id, because entries are found by binary search.
 */
#include "shared/Interface/Implementation/DNS.h"

#include "krel_net_communicator2.h"
#include "krel_net_dns_client.h"

#include "shared/Interface/Observer.h"
#include "shared/Net/NetworkService.h"
#include "shared/SdkServiceHolder.h"

#include <algorithm>
#include <set>

namespace Rurezizer {

Instance::DNS::~DNS() = default;

Implementation::DNS::DNS(Implementation& facade) : _facade(facade) {}

Implementation::DNS::~DNS() {
    // Taken out first, so that a cancellation reaching back here finds the list empty.
    std::vector<Pending> pending = std::move(_pending);
    // A moved-from vector is valid but its content is unspecified, so the clear makes it certainly
    // empty. The handles are released when the local goes, while the members still exist.
    _pending.clear();
}

std::vector<Implementation::DNS::Pending>::iterator Implementation::DNS::find(std::int32_t id) {
    // The search stops at the first id not below the one wanted, which may be a larger one: with 2
    // and 5 pending, 3 lands on 5. Hence the equality test below.
    const auto it = std::lower_bound(_pending.begin(), _pending.end(), id,
                                     [](const Pending& p, std::int32_t key) { return p.first < key; });
    return it != _pending.end() && it->first == id ? it : _pending.end();
}

std::uint32_t Implementation::DNS::resolveSrv(krel::string_ref name) {
    // The number is used up even when the look-up cannot start, so ids may have gaps. Counting
    // begins at 1 because 0 is the answer for failure.
    const std::uint32_t id = _nextId++;
    const auto service = SdkServiceHolder::get<Net::NetworkService>(KREL_LOCATION).lock();
    krel::network::communicator2* communicator = service ? service->communicator() : nullptr;
    if (communicator == nullptr)
        return 0;
    auto request = krel::make_auto<krel::network::dns::request>();
    request->name = krel::string(name);
    request->context = id;
    krel::handle2 handle = communicator->dns_query_srv(
        std::move(request), krel::network::dns::client::result_callback<krel::network::dns::srv::record>(
                                [this](krel::auto_ptr<krel::network::dns::request> r,
                                       krel::auto_ptr<krel::array<krel::network::dns::srv::record>> records) {
                                    completed(std::move(r), std::move(records));
                                }));
    if (handle.empty())
        return 0;
    const auto key = static_cast<std::int32_t>(id);
    // Ids are compared as signed: 2147483648 becomes -2147483648 and belongs at the front, so
    // appending would break the order.
    const auto at = std::lower_bound(_pending.begin(), _pending.end(), key,
                                     [](const Pending& p, std::int32_t k) { return p.first < k; });
    if (at != _pending.end() && at->first == key)
        at->second = std::move(handle);
    else
        _pending.insert(at, Pending(key, std::move(handle)));
    return id;
}

bool Implementation::DNS::cancel(std::int32_t requestId) {
    const auto it = find(requestId);
    if (it == _pending.end())
        return false;
    // Out of the list before the release: the look-up's cancellation may run code of its own.
    krel::handle2 released = std::move(it->second);
    _pending.erase(it);
    released.reset();
    return true;
}

void Implementation::DNS::completed(krel::auto_ptr<krel::network::dns::request> request,
                                    krel::auto_ptr<krel::array<krel::network::dns::srv::record>> records) {
    const auto id = static_cast<std::uint32_t>(request ? request->context : 0);
    // Off the list first: the observer may start or cancel look-ups, and the handle of this one no
    // longer cancels anything. It is released once the observer has been told.
    krel::handle2 finished;
    if (const auto it = find(static_cast<std::int32_t>(id)); it != _pending.end()) {
        finished = std::move(it->second);
        _pending.erase(it);
    }
    if (Observer* observer = _facade.observer()) {
        krel::array<SrvRecord> answers;
        if (records) {
            // The set puts the answers in SrvRecord's own order and drops equal records. Without
            // records the observer still gets its call, with an empty array.
            std::set<SrvRecord> sorted;
            for (const auto& r : *records)
                sorted.insert(SrvRecord{r.priority, r.weight, r.target, r.port});
            for (const SrvRecord& r : sorted)
                answers.push_back(r);
        }
        observer->onDnsSrvQueryDone(id, answers);
    }
}

} // namespace Rurezizer
