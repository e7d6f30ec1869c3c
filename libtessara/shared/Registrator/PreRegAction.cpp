#include "shared/Registrator/PreRegAction.h"

#include "krel_message_loop.h"

namespace Registrator::PreRegAction {

AgentCollection::AgentCollection(std::vector<krel::auto_ptr<Agent>> actions) {
    for (std::size_t i = actions.size(); i-- > 0;)
        if (actions[i])
            _members.emplace(static_cast<std::int32_t>(i), std::unique_ptr<Agent>(actions[i].release()));
}

AgentCollection::~AgentCollection() {
    _source.cancel_all();
    _completion = Completion();
    for (auto& [id, member] : _members)
        member->cancel();
    _members.clear();
}

void AgentCollection::setAgent(AgentBase* agent) {
    Agent::setAgent(agent);
    for (auto& [id, member] : _members)
        member->setAgent(agent);
}

bool AgentCollection::triggerNow(Completion completion) {
    _completion = std::move(completion);
    _result = true;
    bool started = true;
    std::vector<std::int32_t> idle;
    // Members report only from later messages, so the map stays as it is while it is walked.
    for (auto& [id, member] : _members) {
        member->setId(id);
        if (!member->triggerNow([this](Agent* done, bool ok) { onMemberDone(done, ok); })) {
            started = false;
            idle.push_back(id);
        }
    }
    // A member that did not start never reports: waiting for it would hold the registration for
    // good. It has nothing to wait for, so it is done (and cannot report later).
    for (const std::int32_t id : idle) {
        const auto found = _members.find(id);
        found->second->cancel();
        retire(std::move(found->second));
        _members.erase(found);
    }
    if (!idle.empty() && _members.empty())
        postCompletion();
    return started;
}

void AgentCollection::retire(std::unique_ptr<Agent> member) {
    // Destroyed from a later message: the member may be inside its own call.
    _source.post(krel::make_message([gone = std::shared_ptr<Agent>(member.release())] {}));
}

void AgentCollection::postCompletion() {
    if (!_completion)
        return;
    _source.post(krel::make_message([this] {
        Completion completion = std::move(_completion);
        _completion = Completion();
        if (completion)
            completion(this, _result);
    }));
}

void AgentCollection::cancel() {
    _source.cancel_all();
    _completion = Completion();
    for (auto& [id, member] : _members)
        member->cancel();
}

void AgentCollection::onMemberDone(Agent* member, bool ok) {
    _result = _result && ok;
    if (member) {
        const auto found = _members.find(member->getId());
        if (found != _members.end() && found->second.get() == member) {
            retire(std::move(found->second));
            _members.erase(found);
        }
    }
    if (_members.empty())
        postCompletion();
}

} // namespace Registrator::PreRegAction
