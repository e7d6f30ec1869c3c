#pragma once

// A key chain for the tests of the key chain's users: every key comes from one function (which may
// raise, as a locked or unreachable key chain does); the stored-key operations do nothing.

#include "krel_service_locator.h"
#include "shared/Keychain/KeychainService.h"

#include <functional>

namespace keychain_test {

class ScriptedKeychain : public Rurezizer::Keychain::KeychainService, public krel::service_base {
public:
    using KeyFunction = std::function<Rurezizer::Keychain::Key(const Rurezizer::Keychain::UseCase&)>;
    explicit ScriptedKeychain(KeyFunction keys) : _keys(std::move(keys)) {}

    krel::optional<Rurezizer::Keychain::Key> findKey(const Rurezizer::Keychain::UseCase& u) override {
        return _keys(u);
    }
    Rurezizer::Keychain::Key getKey(const Rurezizer::Keychain::UseCase& u) override { return _keys(u); }
    bool removeKey(const Rurezizer::Keychain::UseCase&) override { return false; }
    void exportKeyStore(krel::array<unsigned char>& out) override { out.clear(); }
    bool importKeyStore(krel::array_const_ref<unsigned char>, bool) override { return false; }
    void dropAllKeys() override {}

private:
    KeyFunction _keys;
};

} // namespace keychain_test
