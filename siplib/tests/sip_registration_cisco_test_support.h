#pragma once

// Helpers of the tests of the registration with active, standby and fallback servers: the process
// clock tied to a test dispatcher's fake time (the registration's deadlines then move with its
// timers), and settings with three servers.

#include <cstdint>
#include <string>

#include "Sip_Settings.h"
#include "krel_time.h"
#include "sip_shared_test_support.h"

namespace Sip::test {

// While it lives, the process's monotonic clock reads the dispatcher's time (plus where the clock
// stood at installation), so that deadlines and timers agree to the millisecond.
class dispatcher_clock final : public krel::time::clock_source {
public:
    explicit dispatcher_clock(const virtual_clock_dispatcher& d)
        : _dispatcher(d), _base(krel::time::current_clock().monotonic_ns()),
          _realtime(krel::time::current_clock().realtime_us()), _previous(krel::time::set_clock_source(this)) {}
    ~dispatcher_clock() override { krel::time::set_clock_source(_previous); }
    dispatcher_clock(const dispatcher_clock&) = delete;
    dispatcher_clock& operator=(const dispatcher_clock&) = delete;

    std::int64_t realtime_us() noexcept override { return _realtime + _dispatcher.now * 1000; }
    std::int64_t monotonic_ns() noexcept override { return _base + _dispatcher.now * 1'000'000; }

private:
    const virtual_clock_dispatcher& _dispatcher;
    std::int64_t _base;
    std::int64_t _realtime;
    krel::time::clock_source* _previous;
};

// The account with one server per host: the first is the account's route set, the others its
// redundant route sets. Each is an outbound proxy, so the Route header names the server a request
// went to.
inline Settings cisco_settings(const std::vector<std::pair<std::string, std::string>>& servers) {
    Settings s = account_settings();
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (i == 0) {
            add_route(s.RouteSet, servers[i].first, servers[i].second, "udp", "outbound-proxy");
            continue;
        }
        tree routes(shared_name("RouteSet"));
        add_route(routes, servers[i].first, servers[i].second, "udp", "outbound-proxy");
        s.Optional_.Cisco_.RedundantRouteSets.push_back(std::move(routes));
    }
    return s;
}

} // namespace Sip::test
