#pragma once

// A small agent for the feature parts' tests: an agent base with the state a test sets, the
// account's host as its server address, and the accounts read from document texts with in-memory
// preferences.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "krel_string.h"
#include "krel_xml_tree.h"
#include "preference_keys_test_support.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/RegistratorAgentBase.h"
#include "shared/Registrator/RegistratorAgentController.h"

namespace feature_test {

inline std::string str(krel::string_ref t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}
inline std::string str(const krel::string& t) {
    return str(t.view());
}
inline std::string str(const krel::stable_array<char>& t) {
    return str(t.view());
}

// The account record of a document text, read as stored documents are (leaf text kept).
inline Registrator::Account accountFrom(const std::string& document,
                                        const Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys) {
    krel::xml::tree doc;
    EXPECT_TRUE(doc.parse_keeping_leaf_text(krel::string_ref(document))) << document;
    return Registrator::Account(doc, keys);
}

// Account records from document texts.
class Accounts {
public:
    Registrator::Account operator()(const std::string& document) { return accountFrom(document, keys); }

    prefs_test::MemoryContainer ring;
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
};

class TestAgent : public Registrator::AgentBase {
public:
    explicit TestAgent(const Registrator::Account& account)
        : AgentBase(Registrator::AgentKind::regular, account.id().view(), nullptr, nullptr, account) {}

    std::unique_ptr<Call::Base> call(CallEventPointer, Registrator::CallOptions) override { return nullptr; }
    std::unique_ptr<Call::Base> readIncomingCall() override { return nullptr; }
    Registrator::State::Type getCurrentState() const override { return state; }
    bool readyForIncoming() const override { return false; }
    bool readyForOutgoing() const override { return false; }
    krel::string serverAddressText() const override {
        return krel::network::address::host_to_string(getAccount().host, "");
    }
    krel::string uriScheme() const override {
        return krel::string(getAccount().transport.view() == krel::string_ref("tls") ? "sips" : "sip");
    }

    // Moves to the state and raises the base's state listeners, as a concrete agent does.
    void enter(Registrator::State::Type next) {
        state = next;
        notifyRegistrationState(next);
    }

    Registrator::State::Type state = Registrator::State::Type::Registered;
};

// The collection's side: the account should be registered once the test says so.
class WantingController final : public Registrator::AgentController {
public:
    bool shouldRegister(const Registrator::Account&) override { return wanted; }
    bool isCommunicationAllowed(const Registrator::Account&) override { return true; }
    bool wanted = false;
};

} // namespace feature_test
