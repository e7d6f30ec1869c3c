#include "Diriziv_NetworkChanges.h"

#include <utility>

#include "krel_message.h"

namespace Diriziv::Private {

NetworkChangeSource::NetworkChangeSource(krel::shared_ptr<krel::network::interface_detector_base> detector,
                                         krel::callback<void()> changed)
    : _detector(std::move(detector)), _changed(std::move(changed)) {
    _detector->do_enable_notify_network_parameters_changed(true);
    arm();
}

NetworkChangeSource::~NetworkChangeSource() {
    // The held or posted notice names this object: it goes with it.
    _detector->reset_network_parameters_changed_message();
}

void NetworkChangeSource::arm() {
    _detector->set_network_parameters_changed_message(krel::make_message([this] {
        // Re-armed before the owner runs, so a change the owner's work causes is heard too.
        arm();
        if (_changed)
            _changed();
    }));
}

} // namespace Diriziv::Private
