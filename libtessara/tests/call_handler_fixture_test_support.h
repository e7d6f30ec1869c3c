#pragma once

// The default call handler over the fakes of call_handler_test_support.h, as the handler suites of
// call_handler_*_test.cpp reach it: the paths that belong to other work are recorded instead of
// taken, and the fixture builds the handler on first use over one account "acc".

#include "call_handler_test_support.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace handler_test {

// The location-required and messaging paths and the video policy belong to other work: the
// handler under test records that it reached them.
class TestHandler final : public DefaultCallHandler {
public:
    using DefaultCallHandler::DefaultCallHandler;
    using DefaultCallHandler::doCall;

    bool answerIncomingLocationRequired(CallEventPointer, const IncomingCallMediaOrIntent& media) override {
        trace.push_back(media.index() == 0 ? "locationRequired media " + std::to_string(std::get<0>(media).bits())
                                           : "locationRequired intent " + std::to_string(std::get<1>(media)));
        return true;
    }
    bool locationRequiredCall(CallEventPointer, Call::DesiredMedia media) override {
        trace.push_back("locationRequiredCall " + std::to_string(media.bits()));
        return true;
    }
    bool composeMessageForCall(CallEventPointer, const krel::string& dialAction) override {
        trace.push_back("compose " + str(dialAction));
        return composeAnswer;
    }
    bool allowsVideoWithParty(bool, const krel::generic_peer_address&, bool, const Registrator::Account&) override {
        return videoAllowed;
    }
    void updateLocationHeader(krel::optional<Rurezizer::Location> location) override {
        trace.push_back(location ? "locationHeader set" : "locationHeader cleared");
    }

    strings trace;
    bool composeAnswer = false;
    bool videoAllowed = false;
};

class CallHandlerTest : public ::testing::Test, public HandlerFakes {
public:
    CallHandlerTest() {
        accounts->documents["acc"] = "<account id='acc' type='sip'/>";
        accounts->defaultId = "acc";
        addAgentAccount("acc", "<account id='acc'/>");
    }

    TestHandler& handler() {
        if (!_handler) {
            DefaultCallHandler::Services services = handlerServices();
            auto owned = std::make_unique<FakeEnvironment>(calls, engine);
            environment = owned.get();
            environment->accounts = std::move(pendingAccounts);
            environment->globalRules.loadFromXml(xml(globalRules));
            _handler = std::make_unique<TestHandler>(&app, std::move(services), std::move(owned));
        }
        return *_handler;
    }
    void addAgentAccount(const std::string& id, const std::string& document) {
        auto& target = environment ? environment->accounts : pendingAccounts;
        putAccount(target, id, Registrator::Account(xml(document), keys->keys()));
    }
    Registrator::Account& agentAccount(const std::string& id) {
        handler();
        return environment->accounts.at(id);
    }

    std::string globalRules = "<rewriting/>";
    std::map<std::string, Registrator::Account> pendingAccounts;
    FakeEnvironment* environment = nullptr;

private:
    std::unique_ptr<TestHandler> _handler;
};

inline CallParameters parametersOf(std::initializer_list<std::pair<const char*, const char*>> entries) {
    CallParameters parameters;
    for (const auto& [key, action] : entries)
        parameters.set(krel::string(krel::string_ref(key)), Rurezizer::DialAction::id(action));
    return parameters;
}

} // namespace handler_test
