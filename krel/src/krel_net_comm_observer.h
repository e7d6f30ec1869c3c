// A registration through which an object learns that the socket factory's network parameters or
// interface constraint changed: the factory posts the message the owner put into the matching holder
// (once; the owner installs a new one for the next event). Observers are told in registration order.
//
// Threads: the factory's dispatcher thread only.
#pragma once

#include "krel_message.h"

namespace krel::network {

class communicator2;

class comm_observer {
public:
    // Registers with `comm`, which must outlive the observer.
    explicit comm_observer(communicator2& comm);
    // Unregisters; undelivered messages are cancelled.
    ~comm_observer();
    comm_observer(const comm_observer&) = delete;
    comm_observer& operator=(const comm_observer&) = delete;

    communicator2* comm;
    message::holder parameters_changed;
    message::holder constraint_changed;
    // Posted when the wish to communicate changes (communicator2::set_communication_desired).
    message::holder other;
};

} // namespace krel::network
