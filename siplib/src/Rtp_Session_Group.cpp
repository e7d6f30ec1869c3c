// Session groups: the calls of a local conference. The group only keeps its members and its active
// flag; the mixing itself is the audio hub's conference group, which the members' audio hub sessions
// join through one another.

#include "Rtp_Session.h"

#include <algorithm>

#include "Rtp_Audio_Groups.h"
#include "krel_incident.h"

namespace Rtp {

std::shared_ptr<Session::Group> Session::Group::create() {
    return std::shared_ptr<Group>(new Group());
}

void Session::Group::add(const std::shared_ptr<Group>& group, Session& session) {
    if (!group || session._group == group)
        return;
    session.leaveGroup();
    group->_members.push_back(&session);
    session._group = group;
    if (auto s = krel::incident::log_debug(KREL_LOCATION, session.label())) {
        s.message("Rtp::Session::Group::add");
        session.addStateField(s);
        s.add_field("Member Count", static_cast<std::int32_t>(group->_members.size()));
    }
    if (session._audio.hasMediaComponent())
        group->joinAudio(session);
    // Video has no media component that mixes yet; its stand-in sink takes part in no group.
}

void Session::Group::joinAudio(Session& session) {
    const std::shared_ptr<Private::AudioIo::Session> own = session._audio.mediaComponent();
    if (!own)
        return;
    // The last member that has an audio hub session of its own: joining through it puts the newcomer
    // into the conference every earlier member already shares.
    std::shared_ptr<Private::AudioIo::Session> other;
    for (auto it = _members.rbegin(); it != _members.rend() && !other; ++it) {
        std::shared_ptr<Private::AudioIo::Session> candidate = (*it)->_audio.mediaComponent();
        if (candidate && candidate != own)
            other = std::move(candidate);
    }
    if (!other)
        return;
    own->joinGroupOf(*other);
    if (const std::shared_ptr<Private::AudioIo::Session::Group> conference = own->group())
        conference->activate(_active);
}

void Session::Group::setActive(bool active) {
    _active = active;
    for (auto it = _members.rbegin(); it != _members.rend(); ++it) {
        const std::shared_ptr<Private::AudioIo::Session> component = (*it)->_audio.mediaComponent();
        if (!component)
            continue;
        if (const std::shared_ptr<Private::AudioIo::Session::Group> conference = component->group())
            conference->activate(active);
        break;
    }
}

void Session::leaveGroup() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_group)
        return;
    // Keeps the group alive while the last member leaves as well.
    const std::shared_ptr<Group> group = _group;
    if (const std::shared_ptr<Private::AudioIo::Session> component = _audio.mediaComponent())
        Private::AudioIo::Session::Group::remove(*component);
    std::erase(group->_members, this);
    _group.reset();
    if (auto s = krel::incident::log_debug(KREL_LOCATION, label())) {
        s.message("Rtp::Session::leaveGroup");
        addStateField(s);
        s.add_field("Member Count", static_cast<std::int32_t>(group->_members.size()));
    }
    // A group of one mixes nothing: its last member leaves too.
    if (group->_members.size() == 1)
        group->_members.front()->leaveGroup();
}

} // namespace Rtp
