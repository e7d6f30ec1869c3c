// The three small interfaces a preference key talks to: the ring that holds and finds it, the
// storage that keeps its text, and the observer told of its changes.
//
// Thread: the ring's owner's (the main thread for the settings file); nothing here locks.
#pragma once

#include "krel_belts.h"
#include "krel_callback.h"
#include "krel_string.h"

namespace PreferenceKeys {

class BasicKey;
class KeyStorage;

// Holds keys by name (non-owning; a key set owns its keys and the ring outlives them).
class KeyRing {
public:
    virtual ~KeyRing() = default;

    // The key registered under exactly this name (bytes compared, letter case included), or null.
    virtual BasicKey* findKey(krel::string_ref name) const = 0;
    // Registers the key under its name; a key registered earlier under the same name is no longer
    // found by name (it stays usable through its own key set).
    virtual void addKey(BasicKey& key) = 0;
    // clearChanged on every key, in ascending byte order of the names.
    virtual void clearChangedMarks() = 0;
    // Calls the callback with every key in ascending byte order of the names. An empty callback
    // raises the core library's empty-callback error at the first key.
    virtual void forEachKey(krel::callback<void(const BasicKey&)> visit) const = 0;

    // What the keys themselves call on their ring.
    //
    // The storage that keeps the keys' texts.
    virtual KeyStorage& keyStorage() = 0;
    // The change notification of a key: the ring's observer first, then the key's name on the
    // producer of changed key names; subscribers run inside the call.
    virtual void notifyKeyChanged(BasicKey& key) = 0;
    // The producer of changed key names as a belt: hot, never completed, nothing replayed.
    virtual krel::belts::belt<krel::string> changedKeyNames() const = 0;
    // A key going away: its entry is dropped when it is still the one found under its name, so that
    // a walk of the ring never meets a destroyed key.
    virtual void removeKey(const BasicKey& key) noexcept = 0;
};

// Keeps the keys' texts by name.
class KeyStorage {
public:
    virtual ~KeyStorage() = default;

    // The text stored under the name; what the storage gives for a missing name otherwise (the
    // empty text for every storage of this system). `key` is the asking key and may be ignored.
    virtual krel::string readValue(krel::string_ref name, const BasicKey& key) = 0;
    virtual void writeValue(krel::string_ref name, krel::string_ref text) = 0;
};

// Told of every change of a key of its ring, before the change is published.
class KeyObserver {
public:
    virtual ~KeyObserver() = default;

    // Does nothing by default.
    virtual void keyChanged(BasicKey& key) {}
};

} // namespace PreferenceKeys
