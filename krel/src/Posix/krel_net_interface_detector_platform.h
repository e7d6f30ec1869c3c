// The Linux interface detector: the adapters and their unicast addresses from rtnetlink and
// getifaddrs, kinds from the link type, the local address toward a destination from a connected UDP
// socket, and one NETLINK_ROUTE socket subscribed to link, IPv4/IPv6 address and IPv4/IPv6 route
// changes, whose notices settle for 250 ms on the owner's loop before the owner is told. While that
// socket is watched, the list of interfaces is read once and kept until the first notice.
//
// Threads: every operation on the owner's thread. The monitor thread only reads the netlink socket,
// logs and posts, through the dispatcher's thread-safe side, a message that finds the detector
// through a weak reference; it is joined before the detector goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

#include "krel_array.h"
#include "krel_message.h"
#include "krel_net_interface.h"
#include "krel_network_address.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"

namespace krel::posix::network {

// What one change message of the kernel says, in the terms the log uses.
struct netlink_notice {
    enum class subject : std::uint8_t { link, address, route };
    // As the log names them: "Parameter Change" (a link's state), "Addition", "Deletion".
    enum class change : std::uint8_t { parameter_change = 0, addition = 1, deletion = 2 };

    subject about = subject::link;
    change what = change::parameter_change;
    std::int32_t family = 0;     // AF_INET, AF_INET6, or AF_UNSPEC for links
    std::uint32_t index = 0;     // interface index (a route's output interface; 0 when none)
    krel::network::address address; // address: the address; route: the destination
    std::int32_t prefix_length = 0;  // of the address or the route's destination
    krel::network::address next_hop; // route: the gateway, empty when on-link
};

// Reads the netlink messages in the buffer (as one datagram of a NETLINK_ROUTE socket delivers
// them): link, address and route additions and deletions become notices in order; other messages
// are skipped. A message or attribute whose length runs past its container ends the reading of that
// container: nothing is read outside the buffer. Returns false when the buffer held a malformed
// message (the notices before it are kept).
bool parse_netlink_notices(array_const_ref<std::uint8_t> bytes, array<netlink_notice>& out);

// "Parameter Change", "Addition", "Deletion".
array_const_ref<char> notice_change_text(netlink_notice::change what) noexcept;

class interface_detector final : public krel::network::interface_detector_base {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    // An empty dispatcher means the default message loop.
    explicit interface_detector(shared_ptr<message::dispatcher> owner = {});
    ~interface_detector() override;
    interface_detector(const interface_detector&) = delete;
    interface_detector& operator=(const interface_detector&) = delete;

    void do_get_all_interfaces(krel::network::interface_snapshot& out) override;
    krel::network::address get_local_address_for(const krel::network::address& destination) override;
    bool is_monitoring_network_parameters() const override;
    void do_enable_notify_network_parameters_changed(bool enable) override;
    void set_network_parameters_changed_message(auto_ptr<message> m) override;
    void reset_network_parameters_changed_message() override;

    static constexpr std::int32_t settling_delay_ms = 250;

private:
    class monitor;

    krel::network::address get_local_address_from_socket(const krel::network::address& destination);
    void changed_on_owner_thread();
    void settled();

    message::holder _changed;
    message::source _settling;
    shared_ptr<interface_detector*> _self;
    auto_ptr<monitor> _monitor;
    // The last list, taken while the monitor watched, and the monitor's count of wakes then; it
    // stands until a notice is queued.
    std::optional<krel::network::interface_snapshot> _snapshot;
    std::uint64_t _snapshot_wakes = 0;
};

} // namespace krel::posix::network
