#include "Sip_SharedObserver.h"

#include "Sip_Shared.h"

namespace Sip {

SharedObserver::SharedObserver(Shared& engine) : _engine(&engine), _source(engine.dispatcher()) {
    engine.addRef();
    // Newest first: the engine walks the list from its head.
    _next = engine._observers;
    if (_next)
        _next->_previous = this;
    engine._observers = this;
}

SharedObserver::~SharedObserver() {
    if (_previous)
        _previous->_next = _next;
    else
        _engine->_observers = _next;
    if (_next)
        _next->_previous = _previous;
    // Nothing posted for this observer may run once it is gone, and the engine may go with the
    // reference released below.
    _source.cancel_all();
    _engine->release();
}

} // namespace Sip
