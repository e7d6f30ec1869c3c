#pragma once

// An interface detector that knows no interfaces and never reports a change: keeps a communicator
// off the machine's interface list where nothing under test depends on it.

#include "krel_net_interface.h"

namespace sdk_test {

class NoInterfaces final : public krel::network::interface_detector_base {
public:
    void do_get_all_interfaces(krel::network::interface_snapshot& out) override { out = {}; }
    krel::network::address get_local_address_for(const krel::network::address&) override { return {}; }
    bool is_monitoring_network_parameters() const override { return false; }
    void do_enable_notify_network_parameters_changed(bool) override {}
    void set_network_parameters_changed_message(krel::auto_ptr<krel::message>) override {}
    void reset_network_parameters_changed_message() override {}
};

} // namespace sdk_test
