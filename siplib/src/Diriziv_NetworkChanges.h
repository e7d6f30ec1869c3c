#pragma once

// The source of the user agents' network changes: the platform's interface detector (on Linux one
// NETLINK_ROUTE socket watching links, addresses and routes), whose one-shot notice is handed a new
// message after each settled change, so that the owner hears every change as a plain callback.
//
// The detector has a single notice slot: this object takes it for its lifetime and empties it when
// it goes. Monitoring is switched on at construction and left on (the detector may serve others).
//
// Thread: the detector's owner loop, where `changed` runs; never inside the detector's own calls.

#include "krel_callback.h"
#include "krel_net_interface.h"
#include "krel_shared_ptr.h"

namespace Diriziv::Private {

class NetworkChangeSource {
public:
    NetworkChangeSource(krel::shared_ptr<krel::network::interface_detector_base> detector,
                        krel::callback<void()> changed);
    ~NetworkChangeSource();
    NetworkChangeSource(const NetworkChangeSource&) = delete;
    NetworkChangeSource& operator=(const NetworkChangeSource&) = delete;

    // False when the system refused the change monitor (then no change is ever reported).
    bool isMonitoring() const { return _detector->is_monitoring_network_parameters(); }
    krel::network::interface_detector_base& detector() const noexcept { return *_detector; }

private:
    void arm();

    krel::shared_ptr<krel::network::interface_detector_base> _detector;
    krel::callback<void()> _changed;
};

} // namespace Diriziv::Private
