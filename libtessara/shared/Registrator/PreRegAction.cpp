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
    // Members report only from later messages, so the map stays as it is while it is walked.
    for (auto& [id, member] : _members) {
        member->setId(id);
        started = member->triggerNow([this](Agent* done, bool ok) { onMemberDone(done, ok); }) && started;
    }
    return started;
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
        // Destroyed after this call returns: the member is still running its own completion.
        if (found != _members.end() && found->second.get() == member) {
            std::unique_ptr<Agent> finished = std::move(found->second);
            _members.erase(found);
            _source.post(krel::make_message([gone = std::shared_ptr<Agent>(finished.release())] {}));
        }
    }
    if (_members.empty() && _completion)
        _source.post(krel::make_message([this] {
            Completion completion = std::move(_completion);
            _completion = Completion();
            if (completion)
                completion(this, _result);
        }));
}

} // namespace Registrator::PreRegAction
