// The SDK's DNS area behind the facade: SRV look-ups through the network service's communicator.
// Each pending look-up is held by its handle under its id; releasing the handle (cancel, or this
// area going) cancels the look-up, so no answer arrives for it afterwards.
//
// Thread: the SDK's main thread; answers come on its message loop.
#pragma once

#include "shared/Interface/DNS.h"
#include "shared/Interface/Implementation/Implementation.h"

#include "krel_array.h"
#include "krel_handle.h"
#include "krel_net_dns.h"
#include "krel_shared_ptr.h"

#include <utility>
#include <vector>

namespace Rurezizer {

class Implementation::DNS final : public Instance::DNS {
public:
    explicit DNS(Implementation& facade);
    ~DNS() override;

    std::uint32_t resolveSrv(krel::string_ref name) override;
    bool cancel(std::int32_t requestId) override;

    // The number of look-ups still pending.
    std::size_t pendingCount() const noexcept { return _pending.size(); }

private:
    using Pending = std::pair<std::int32_t, krel::handle2>;

    void completed(krel::auto_ptr<krel::network::dns::request> request,
                   krel::auto_ptr<krel::array<krel::network::dns::srv::record>> records);
    std::vector<Pending>::iterator find(std::int32_t id);

    Implementation& _facade;       // outlives this area
    std::vector<Pending> _pending; // ascending by id
    std::uint32_t _nextId = 1;
};

} // namespace Rurezizer
