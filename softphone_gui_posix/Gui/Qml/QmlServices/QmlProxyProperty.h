// One subscribing property of a QML service proxy: the first read subscribes to the service's stream
// (whose current value, when it has one, arrives during that read), every later read returns the
// cache. A delivery that differs from the cache is stored and announced through `changed`, from inside
// the delivery. The proxy keeps the subscription's handle and ends it when it goes, so no delivery
// reaches a proxy that is gone.
//
// Thread: the GUI thread.
#pragma once

#include "krel_belts.h"
#include "krel_handle.h"

#include <QPointer>

#include <functional>
#include <utility>

template <class Value> class QmlProxyProperty {
public:
    explicit QmlProxyProperty(Value initial = Value()) : _cache(std::move(initial)) {}

    bool subscribed() const { return _subscribed; }

    // `stream` gives the service's stream of the QML value; `changed` emits the property's signal. The
    // callback holds `owner` through a guarded pointer as well, in case a stream outlives the handle's
    // release by a delivery already under way.
    template <class Owner, class MakeStream>
    Value read(Owner* owner, krel::enable_handle2_disposer& handles, MakeStream&& stream, void (Owner::*changed)()) {
        if (!_subscribed) {
            _subscribed = true;
            const QPointer<Owner> guarded(owner);
            krel::belts::belt<Value> belt = stream();
            handles.add(belt.subscribe([this, guarded, changed](const Value& value) {
                if (!guarded || value == _cache)
                    return;
                _cache = value;
                Q_EMIT(guarded.data()->*changed)();
            }));
        }
        return _cache;
    }

private:
    Value _cache;
    bool _subscribed = false;
};
