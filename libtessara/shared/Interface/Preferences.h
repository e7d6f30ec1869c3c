// The preferences front end of the SDK's public interface, as far as the layers built so far need it:
// made from the key-overrides builder that the platform layer fills while the context starts, which it
// keeps for the typed accessors that join it with the public interface.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_noncopyable.h"
#include "krel_shared_ptr.h"

namespace Rurezizer::PreferenceKeys {
class KeyOverridesBuilder;
}

namespace Rurezizer {

class Preferences : krel::noncopyable {
public:
    explicit Preferences(krel::shared_ptr<PreferenceKeys::KeyOverridesBuilder> overrides);
    ~Preferences();

    // The builder this front end was made from (may be empty).
    const krel::shared_ptr<PreferenceKeys::KeyOverridesBuilder>& overrides() const noexcept {
        return _overrides;
    }

private:
    krel::shared_ptr<PreferenceKeys::KeyOverridesBuilder> _overrides;
};

} // namespace Rurezizer
