// Key rings that hold keys by name: ContainerBase (a ring that knows whether its storage is ready) and
// Container, the standard ring with its change notification. Concrete containers supply the storage
// (readValue, writeValue) and isLoaded: the settings file, and the persistent container.
//
// The key map holds non-owning pointers in ascending byte order of the names; a key set owns its
// keys, and a key leaves the map when it is destroyed. Every change notification runs the
// container's keyChanged, then publishes the key's name on the container's producer, whose
// subscribers (the keys' value streams) run inside the call.
//
// Thread: the owner's (the main thread), checked in debug builds; no lock, no posting.
#pragma once

#include "krel_array_map.h"
#include "krel_belts.h"
#include "krel_callback.h"
#include "krel_noncopyable.h"
#include "krel_sequence_checker.h"
#include "krel_string.h"

#include "shared/PreferenceKeys/KeyRing.h"

namespace PreferenceKeys {

class ContainerBase : public KeyRing {
public:
    // Whether the container's storage is ready for reading.
    virtual bool isLoaded() const = 0;
};

class Container : public ContainerBase, public KeyStorage, public KeyObserver, krel::noncopyable {
public:
    Container();
    ~Container() override;

    // KeyRing
    BasicKey* findKey(krel::string_ref name) const override;
    void addKey(BasicKey& key) override;
    void clearChangedMarks() override;
    void forEachKey(krel::callback<void(const BasicKey&)> visit) const override;
    KeyStorage& keyStorage() override { return *this; }
    void notifyKeyChanged(BasicKey& key) override;
    krel::belts::belt<krel::string> changedKeyNames() const override { return _changedKeyNames.as_belt(); }
    void removeKey(const BasicKey& key) noexcept override;

    // Number of names registered.
    std::int32_t keyCount() const noexcept { return _keys.size(); }

protected:
    // Binds to the first thread that uses the container; concrete containers assert it too.
    const krel::sequence_checker& ownerThread() const noexcept { return _owner; }

private:
    [[no_unique_address]] krel::sequence_checker _owner;
    // Hot: subscribers receive only names published after they subscribed; never completed.
    krel::belts::producer<krel::string> _changedKeyNames;
    krel::array_map<krel::string, BasicKey*> _keys;
};

} // namespace PreferenceKeys
