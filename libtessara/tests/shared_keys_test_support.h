#pragma once
// A key-set service over an in-memory ring, for the tests of services that read the SDK shared keys:
// the test sets stored texts and the load state directly.
#include "krel_shared_ptr.h"
#include "preference_keys_test_support.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

namespace shared_keys_test {

class MemoryKeySetService final : public Rurezizer::PreferenceKeys::PreferenceKeysService<
                                      Rurezizer::PreferenceKeys::LibtessaraSharedKeys> {
public:
    MemoryKeySetService() : keySet(new Rurezizer::PreferenceKeys::LibtessaraSharedKeys(ring, {})) {}
    ~MemoryKeySetService() override {
        keySet = krel::auto_ptr<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>();
    }
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys() override { return *keySet; }
    bool isLoaded() const override { return ring.loaded; }
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys* keysPointer() const override { return keySet.get(); }

    prefs_test::MemoryContainer ring;
    krel::auto_ptr<Rurezizer::PreferenceKeys::LibtessaraSharedKeys> keySet;
};

} // namespace shared_keys_test
