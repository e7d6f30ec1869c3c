// The SDK's API facade, as far as the layers built so far need it: the object the application reaches
// through Rurezizer::instance(), made on a preferences front end that it refers to without owning.
// Its feature areas join it with the public interface.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_noncopyable.h"

namespace Rurezizer {

class Preferences;

class Implementation : krel::noncopyable {
public:
    // `preferences` must outlive the facade (the SDK API service deletes the facade first).
    explicit Implementation(Preferences* preferences) noexcept : _preferences(preferences) {}
    ~Implementation();

    Preferences* preferences() const noexcept { return _preferences; }

private:
    Preferences* _preferences;
};

using Instance = Implementation;

// The facade of the SDK API service (through the SDK service holder); null when there is none or the
// service is gone.
Implementation* instance();

} // namespace Rurezizer
