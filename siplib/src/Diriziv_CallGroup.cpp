/*
 * Keeps two layers in step: the member list with its calls' shared references, and the media
 * layer's mixing group, which is not stored here but reached through a member's session. Joining
 * calls and replaced sessions both enter the mixing through joinMixing. Members are raw pointers,
 * so a call must leave before it is destroyed.
 */
#include "Diriziv_CallGroup.h"

#include <algorithm>

#include "Diriziv_BasicCall.h"
#include "Rtp_Session.h"

namespace Diriziv {

using Private::BasicCall;

void CallGroup::join(BasicCall& call, BasicCall& other) {
    if (&call == &other)
        return;
    // Must precede the check below: if both calls form a group of two, leaving dissolves it and
    // other needs a new one.
    leave(call);
    if (!other._callGroup)
        add(std::shared_ptr<CallGroup>(new CallGroup()), other);
    add(other._callGroup, call);
}

void CallGroup::add(const std::shared_ptr<CallGroup>& group, BasicCall& call) {
    if (!group || call._callGroup == group)
        return;
    KREL_ASSERT_SEQUENCE(group->_sequence);
    if (call._callGroup)
        leave(call);
    // Looked up before the call is appended, otherwise it could find the call itself.
    BasicCall* member = group->lastMemberWithSession(nullptr);
    group->_members.push_back(&call);
    call._callGroup = group;
    if (member && call.rtpSession())
        group->joinMixing(*call.rtpSession(), *member->rtpSession());
}

void CallGroup::leave(BasicCall& call) {
    // Held here: the group may lose its last reference on the way.
    const std::shared_ptr<CallGroup> group = call._callGroup;
    if (!group)
        return;
    KREL_ASSERT_SEQUENCE(group->_sequence);
    if (Rtp::Session* session = call.rtpSession())
        session->leaveGroup();
    std::erase(group->_members, &call);
    call._callGroup.reset();
    // With two members, the first leave shrinks the list to one; the nested leave empties it and
    // the recursion ends.
    if (group->_members.size() == 1)
        leave(*group->_members.front());
}

void CallGroup::sessionReplaced(BasicCall& call) {
    const std::shared_ptr<CallGroup>& group = call._callGroup;
    if (!group || !call.rtpSession())
        return;
    KREL_ASSERT_SEQUENCE(group->_sequence);
    if (BasicCall* member = group->lastMemberWithSession(&call))
        group->joinMixing(*call.rtpSession(), *member->rtpSession());
}

void CallGroup::setActive(bool active) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _active = active;
    // One member is enough, since the flag belongs to the mixing group its session shares.
    if (BasicCall* member = lastMemberWithSession(nullptr))
        if (const auto& mixing = member->rtpSession()->group())
            mixing->setActive(active);
}

BasicCall* CallGroup::lastMemberWithSession(const BasicCall* except) const noexcept {
    for (auto it = _members.rbegin(); it != _members.rend(); ++it)
        if (*it != except && (*it)->rtpSession())
            return *it;
    return nullptr;
}

void CallGroup::joinMixing(Rtp::Session& session, Rtp::Session& memberSession) const {
    std::shared_ptr<Rtp::Session::Group> mixing = memberSession.group();
    if (!mixing) {
        mixing = Rtp::Session::Group::create();
        Rtp::Session::Group::add(mixing, memberSession);
    }
    // A session in a mixing group of its own leaves that one first.
    Rtp::Session::Group::add(mixing, session);
    // A newly created mixing group also gets the stored flag here.
    mixing->setActive(_active);
}

} // namespace Diriziv
