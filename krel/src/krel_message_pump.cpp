/*
 * Forwards each call of the pump to the posix::poll_pump it owns. The constructor and destructor
 * stand here, where that class is complete, so that users of the header need only its forward
 * declaration.
 */
#include "krel_message_pump.h"

#include "Posix/krel_poll_pump_Posix.h"

namespace krel {

message_pump::message_pump() : _pump(std::make_unique<posix::poll_pump>()) {}
message_pump::~message_pump() = default;

bool message_pump::run_once(int timeout_ms) {
    return _pump->run_once(timeout_ms);
}
std::size_t message_pump::run_until_idle() {
    return _pump->run_until_idle();
}
bool message_pump::run_until(const std::function<bool()>& done, int timeout_ms) {
    return _pump->run_until(done, timeout_ms);
}
void message_pump::run_for(int ms) {
    _pump->run_for(ms);
}
void message_pump::run() {
    _pump->run();
}
void message_pump::quit() {
    _pump->quit();
}

} // namespace krel
