// Device feature-key synchronisation: the account's do-not-disturb and forwarding settings pushed
// into the feature-key client, and the server's reports written back into the stored account.

#include "krel_message_loop.h"
#include "shared/Account/AccountService.h"
#include "shared/Account/MergeableFilters.h"
#include "shared/BroadSoft/Dfks.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/RegistratorAgent.h"

namespace Registrator {

namespace {

std::int32_t itemState(bool on) noexcept {
    return on ? Broadsoft::featureOn : Broadsoft::featureOff;
}

bool sameNumber(const krel::generic_peer_address& a, const krel::generic_peer_address& b) noexcept {
    return a.kind == b.kind && a.text.view() == b.text.view();
}

void merge(Rurezizer::Account::Xml& document, const char* key, krel::string_ref value) {
    Rurezizer::Mergeable::mergeXml(document, krel::stable_array<char>(key), krel::stable_array<char>(value),
                                   Rurezizer::Account::Sources::gui(), Rurezizer::Mergeable::Filter::AllAllowed());
}

// The switch of a reported feature, and its number only while it is on: a forwarding the server
// switched off keeps the number the user had, for the next time it is switched on.
void mergeFeature(Rurezizer::Account::Xml& document, std::int32_t state, const krel::string& number,
                  const char* enabledKey, const char* numberKey) {
    if (state == Broadsoft::featureNotReported)
        return;
    merge(document, enabledKey, krel::string_ref(state == Broadsoft::featureOn ? "1" : "0"));
    if (state == Broadsoft::featureOn && numberKey)
        merge(document, numberKey, number.view());
}

} // namespace

void Agent::createDfksClient() {
    _dfksClient = std::make_unique<Broadsoft::Dfks>();
    installDfksCallback();
}

void Agent::installDfksCallback() {
    // Posted with the agent as the source: the destructor's cancel_all withdraws a report that has
    // not been handled, and the handler never runs inside the client's own notice.
    _dfksClient->setCallback(Broadsoft::Dfks::Callback([this] {
        krel::message_loop::post(krel::make_message([this] { onDfksUpdate(); }), 0, krel::message::mode::immediate,
                                 this, nullptr, KREL_LOCATION);
    }));
}

void Agent::updateDfksClient(const Account* previous, const Account& next) {
    if (!previous || previous->dfks != next.dfks || !_userAgent) {
        if (next.dfks)
            createDfksClient();
        else
            _dfksClient.reset();
    }
    if (_dfksClient)
        pushDfksItems(previous, next);
}

void Agent::pushDfksItems(const Account* previous, const Account& next) {
    Broadsoft::Dfks& client = *_dfksClient;
    if (!previous || previous->immediateDnd != next.immediateDnd)
        client.setDoNotDisturb(itemState(next.immediateDnd));
    if (!previous || previous->forwardingEnabled != next.forwardingEnabled ||
        !sameNumber(previous->forwardingNumber, next.forwardingNumber))
        client.setForwardingImmediate(itemState(next.forwardingEnabled), next.forwardingNumber.text.view());
    if (!previous || previous->forwardingNoAnswerEnabled != next.forwardingNoAnswerEnabled ||
        !sameNumber(previous->forwardingNoAnswerNumber, next.forwardingNoAnswerNumber))
        client.setForwardingOnNoAnswer(itemState(next.forwardingNoAnswerEnabled),
                                       next.forwardingNoAnswerNumber.text.view());
    if (!previous || previous->forwardingBusyEnabled != next.forwardingBusyEnabled ||
        !sameNumber(previous->forwardingBusyNumber, next.forwardingBusyNumber))
        client.setForwardingOnBusy(itemState(next.forwardingBusyEnabled), next.forwardingBusyNumber.text.view());
}

void Agent::onDfksUpdate() {
    if (!_dfksClient)
        return;
    // The client keeps one callback; it is renewed before anything else so that a report handled
    // without effect leaves it in place all the same.
    installDfksCallback();
    if (_dfksClient->state() != Broadsoft::Dfks::synchronised)
        return;
    const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* keys = sharedKeys();
    Rurezizer::Account::Xml* document = _accounts ? _accounts->getAccount(getAgentId()) : nullptr;
    if (!document || !keys) {
        if (auto s = Rurezizer::sdkLogScope.log_info(KREL_LOCATION))
            s.message("Agent::onDfksUpdate: no stored account\n");
        return;
    }
    // Copied: applying the account below may delete the client with the user agent it runs on.
    const Broadsoft::FeatureStates reported = _dfksClient->features();
    mergeFeature(*document, reported.doNotDisturb, krel::string(), "immediateDnd", nullptr);
    mergeFeature(*document, reported.forwardAlways, reported.forwardAlwaysNumber, "forwardingEnabled",
                 "forwardingNumber");
    mergeFeature(*document, reported.forwardNoAnswer, reported.forwardNoAnswerNumber, "forwardingNoAnswerEnabled",
                 "forwardingNoAnswerNumber");
    mergeFeature(*document, reported.forwardBusy, reported.forwardBusyNumber, "forwardingBusyEnabled",
                 "forwardingBusyNumber");
    updateAccount(Account(*document, *keys));
}

} // namespace Registrator
