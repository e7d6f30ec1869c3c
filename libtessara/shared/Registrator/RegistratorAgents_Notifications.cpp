// Where agent notifications arrive: each is passed on to the collection's notice slots with the
// account id in place of the agent id, so that nothing outside the collection needs to know how
// agents are filed. A missing agent or an empty slot is skipped silently.
#include <algorithm>
#include <string_view>

#include "shared/Call/CallRepository.h"
#include "shared/EventHistory/EventStream.h"
#include "shared/FileTransfer/FileTransferRepository.h"
#include "shared/Registrator/RegistratorAgent.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/Registrator/RegistratorAgentWithBalance.h"
#include "shared/Registrator/RegistratorAgentWithDialogInfo.h"
#include "shared/SoftphoneContext.h"

namespace Registrator {

namespace {

// A boolean attribute as events store it.
bool isTrueText(const krel::string& text) noexcept {
    const std::string_view v = text.view();
    return v == "1" || v == "true";
}

} // namespace

void Agents::connectNotifications(AgentBase& agent) {
    KREL_ASSERT_SEQUENCE(_sequence);
    agent.setRegistrationStateNotification([this](const AgentId& id) { agentRegStateChanged(id); });
    agent.setIncomingCallNotification([this](const AgentId& id) { onIncomingCall(id); });
    agent.setIncomingMessageNotification([this](MessageEventPointer event) { onIncomingMessage(std::move(event)); });
    agent.setIncomingMsrpSessionNotification([this](const AgentId& id) { onIncomingTransfer(id); });
    agent.setVoicemailNotification([this](const AgentId& id) {
        const AgentBase* found = agentById(id.view());
        if (found && _notices.voicemail)
            _notices.voicemail(found->getAccount().id());
    });
    agent.setRegistrationErrorNotification([this](const AgentId& id, const krel::error& error) {
        const AgentBase* found = agentById(id.view());
        if (found && _notices.registrationError)
            _notices.registrationError(found->getAccount().id(), error);
    });
    agent.setMissedCallsNotification([this](const AgentId& id, const krel::array<CallEventPointer>& calls) {
        const AgentBase* found = agentById(id.view());
        if (found && _notices.missedCalls)
            _notices.missedCalls(found->getAccount().id(), calls);
    });
    if (AgentWithBalance* balance = agent.balanceFeature())
        balance->setBalanceCallback([this](const krel::string& accountId) {
            if (_notices.balanceChanged)
                _notices.balanceChanged(accountId);
        });
    connectRoutingNotifications(agent);
    connectRelayNotices(agent);
}

void Agents::connectSipAgentNotices(AgentBase& agent) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Bound to the account id the agent was made for: the notice names the account, wherever the
    // collection files the agent.
    const krel::string accountId = agent.getAccount().id();
    if (AgentWithDialogInfo* lamps = agent.dialogInfoFeature())
        lamps->changeNotifier().set(krel::callback<void()>([this, accountId] {
            if (_notices.dialogInfo)
                _notices.dialogInfo(accountId);
        }));
    if (auto* sip = dynamic_cast<Agent*>(&agent))
        sip->setAccountNotice([this, accountId](const krel::string&) { raiseAccountNotice(accountId); });
}

krel::handle2 Agents::addAccountNoticeCallback(IdCallback callback) {
    if (!callback)
        return {};
    auto held = krel::make_shared<IdCallback>(std::move(callback));
    _notices.accountNoticeRegistry.push_back(krel::weak_ptr<IdCallback>(held));
    return krel::handle2(held);
}

void Agents::raiseAccountNotice(const AgentId& accountId) {
    // Over a copy: an entry may register another, which hears the next notice.
    const std::vector<krel::weak_ptr<IdCallback>> snapshot = _notices.accountNoticeRegistry;
    for (const krel::weak_ptr<IdCallback>& entry : snapshot)
        if (krel::shared_ptr<IdCallback> alive = entry.lock())
            (*alive)(accountId);
    std::erase_if(_notices.accountNoticeRegistry, [](const krel::weak_ptr<IdCallback>& entry) { return entry.expired(); });
}

void Agents::onIncomingCall(const AgentId& id) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_notices.callEvent)
        return;
    auto repository = _callRepository.lock();
    if (!repository)
        return;
    CallEventPointer event = repository->takeIncomingCall(id.view());
    if (!event)
        return;
    _notices.callEvent(event);
    // Entries whose owner let go of them are dropped as the registry is walked.
    auto& registry = _notices.callEventRegistry;
    auto walk = registry;
    registry.erase(std::remove_if(registry.begin(), registry.end(), [](const auto& e) { return e.expired(); }),
                   registry.end());
    for (const auto& weak : walk)
        if (auto entry = weak.lock())
            if (*entry)
                (*entry)(event->eventId);
}

void Agents::onIncomingTransfer(const AgentId& id) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const AgentBase* agent = agentById(id.view());
    if (!agent || !_context)
        return;
    FileTransfer::Repository* transfers = _context->fileTransferRepository();
    if (!transfers)
        return;
    FileTransfer::Base* transfer = transfers->handleIncomingTransfer(agent->getAccount().id());
    if (transfer && _notices.fileTransferEvent)
        _notices.fileTransferEvent(Rurezizer::EventHistory::Event::Pointer(transfer->event()));
}

void Agents::onIncomingMessage(MessageEventPointer event) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!event)
        return;
    const Rurezizer::EventHistory::Attribute& readElsewhere =
        event->attribute(Rurezizer::EventHistory::MessageEvent::readElsewhereKey);
    if (isTrueText(readElsewhere.value)) {
        if (!_readElsewherePosted) {
            _readElsewhereSource.post(krel::make_message([this] { flushReadElsewhere(); }));
            _readElsewherePosted = true;
        }
        Rurezizer::EventHistory::StreamPointer stream;
        if (!event->streamKey.empty())
            stream = Rurezizer::EventHistory::EventStream::load(event->streamKey.view());
        if (stream) {
            auto at = std::lower_bound(_readElsewhere.begin(), _readElsewhere.end(), stream.get(),
                                       [](const ReadElsewhereEntry& e, const void* s) { return e.stream.get() < s; });
            if (at != _readElsewhere.end() && at->stream == stream) {
                if (event->timestamp > at->time.value_or(stream->lastSeenTimestamp))
                    at->time = event->timestamp;
            } else {
                ReadElsewhereEntry entry{stream, {}};
                if (event->timestamp > stream->lastSeenTimestamp)
                    entry.time = event->timestamp;
                _readElsewhere.insert(at, std::move(entry));
            }
        }
    }
    if (_notices.incomingMessage)
        _notices.incomingMessage(std::move(event));
}

void Agents::flushReadElsewhere() {
    std::vector<ReadElsewhereEntry> entries;
    entries.swap(_readElsewhere);
    _readElsewherePosted = false;
    for (ReadElsewhereEntry& entry : entries)
        if (entry.time)
            entry.stream->markSeen(*entry.time);
}

} // namespace Registrator
