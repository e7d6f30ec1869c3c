/*
 * Adds an observer to the factory's list on construction and takes it out on destruction, so the
 * list's order is the order of registration.
 */
#include "krel_net_comm_observer.h"

#include <algorithm>

#include "krel_net_communicator2.h"

namespace krel::network {

comm_observer::comm_observer(communicator2& c)
    : comm(&c), parameters_changed(c.dispatcher()), constraint_changed(c.dispatcher()), other(c.dispatcher()) {
    comm->_comm_observers.push_back(this);
}

comm_observer::~comm_observer() {
    auto& list = comm->_comm_observers;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

} // namespace krel::network
