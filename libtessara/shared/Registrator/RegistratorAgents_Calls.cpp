// Calls and per-account queries: the collection is the way from the call handler and the SDK
// interface to the agent of an account.
#include "shared/Registrator/RegistratorAgents.h"

#include <algorithm>

#include "krel_incident.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/AccountValues.h"
#include "shared/Registrator/RegistratorAgentWithBalance.h"

namespace Registrator {

namespace {

krel::string numberOf(const Rurezizer::EventHistory::CallEvent& event) {
    return event.remoteUsers.empty() ? krel::string() : event.remoteUsers[0].transportUri;
}

// "1" yes, "0" no, anything else leaves the choice to the shared preference.
bool videoChoice(std::int32_t accountSetting, bool shared) {
    return accountSetting == 1 ? true : accountSetting == 2 ? false : shared;
}

} // namespace

std::unique_ptr<Call::Base> Agents::call(CallEventPointer event, CallOptions options) {
    if (!event)
        return nullptr;
    AgentBase* agent = agentById(event->accountId.view());
    if (!agent)
        return nullptr;
    if (auto s = Rurezizer::callTrackingEventLogScope.log_info(KREL_LOCATION)) {
        s.message("callOut");
        s.add_field("event", "callOut");
        s.add_field("number", numberOf(*event));
        // The record's second and third flags are the ones that ask for video in either direction.
        s.add_field("callMediaType", options.receiveVideo || options.sendVideo ? "videoAndAudio" : "audioOnly");
        s.add_field("gui", event->attribute(krel::string_ref("gui")).value);
        s.add_field("State", State::name(agent->getCurrentState()));
    }
    const Account& account = agent->getAccount();
    if (account.outgoingCallsThroughPelso && !shouldRegister(account)) {
        // While the relay holds the registration, the call goes out through the relay's tunnel.
        krel::string pushId(std::string_view("@pelso:"));
        pushId.append(krel::array_const_ref<char>(AccountValues::keyText(account.document(), "selector")));
        if (AgentBase* pushAgent = agentById(pushId.view()))
            return pushAgent->call(std::move(event), options);
    }
    return agent->call(std::move(event), options);
}

bool Agents::autoReceiveVideo(krel::string_ref accountId, Rurezizer::Network::Type network) {
    const auto* keys = sharedKeySet();
    const bool shared = keys ? keys->autoReceiveVideo.getCurrentValue() : true;
    const AgentBase* agent = agentById(accountId);
    if (!agent)
        return shared;
    const Account& account = agent->getAccount();
    const auto& media = network == Rurezizer::Network::Type::Cellular ? account.media3G : account.mediaWifi;
    return videoChoice(media.autoReceiveVideo, shared);
}

bool Agents::autoSendVideo(krel::string_ref accountId, Rurezizer::Network::Type network) {
    const auto* keys = sharedKeySet();
    const bool shared = keys ? keys->autoSendVideo.getCurrentValue() : false;
    const AgentBase* agent = agentById(accountId);
    if (!agent)
        return shared;
    const Account& account = agent->getAccount();
    const auto& media = network == Rurezizer::Network::Type::Cellular ? account.media3G : account.mediaWifi;
    return videoChoice(media.autoSendVideo, shared);
}

void Agents::callEnded(krel::string_ref accountId, bool ended) {
    if (!ended)
        return;
    // An account changed during the call was left alone while it ran; now it can be applied, and the
    // call may have cost something.
    updateAccount(krel::string(accountId));
    refreshBalance(accountId);
}

const Balance::Record& Agents::currentBalance(krel::string_ref accountId) const {
    if (const AgentBase* agent = agentById(accountId))
        if (const AgentWithBalance* balance = agent->balanceFeature())
            return balance->getBalance();
    return Balance::emptyRecord();
}

void Agents::refreshBalance(krel::string_ref accountId) {
    if (AgentBase* agent = agentById(accountId))
        if (AgentWithBalance* balance = agent->balanceFeature())
            balance->refresh(true);
}

void Agents::scheduleBalanceCheck(krel::string_ref accountId) {
    const AgentBase* agent = agentById(accountId);
    if (!agent)
        return;
    const std::int64_t ms =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(agent->getAccount().balanceCheckDelayInSeconds) * 1000, 0,
                                 INT32_MAX);
    _balanceChecks.post_delayed(krel::make_message([this, id = krel::string(accountId)] { refreshBalance(id.view()); }),
                                static_cast<std::int32_t>(ms));
}

krel::string Agents::accountIdForSelector(krel::string_ref selector) const {
    const AgentBase* agent = agentForSelector(selector);
    return agent ? agent->getAccount().id() : krel::string();
}

bool Agents::downloadAttachment(MessageEventPointer event, std::int32_t, bool) {
    if (!event)
        return false;
    AgentBase* agent = agentById(event->accountId.view());
    if (!agent || !agent->getMediaDownloadAgent())
        return false;
    // The download agents of this build have no download operation yet: nothing was started.
    return false;
}

bool Agents::dialCellular(krel::string_ref, CallEventPointer) { return false; }

} // namespace Registrator
