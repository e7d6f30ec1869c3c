#pragma once

// A conference of calls: the RTP sessions of the member calls are put into one mixing group of the
// media layer (Rtp::Session::Group), whose members hear each other. Each member call holds the group;
// a call is in at most one group, and a group left with a single member is dissolved, so a group
// exists only while it has two members or more.
//
// Thread: the calls' message loop, like the calls themselves.

#include <memory>
#include <vector>

#include "krel_sequence_checker.h"

namespace Rtp {
class Session;
} // namespace Rtp

namespace Diriziv {

namespace Private {
class BasicCall;
} // namespace Private

class CallGroup {
public:
    // Puts `call` into the group of `other` (made when `other` has none), after taking `call` out of
    // any group of its own. Joining a call to itself changes nothing.
    static void join(Private::BasicCall& call, Private::BasicCall& other);
    // Appends the call (which holds the group from then on) and brings its RTP session into the
    // mixing of the last member that has one, with the group's active flag.
    static void add(const std::shared_ptr<CallGroup>& group, Private::BasicCall& call);
    // Takes the call out of its group (its session leaves the mixing); a last remaining member leaves
    // too. Nothing for a call in no group. The call's destructor runs it.
    static void leave(Private::BasicCall& call);
    // The call's RTP session was replaced while it is a member: the new session joins the mixing of
    // the last other member that has a session.
    static void sessionReplaced(Private::BasicCall& call);

    // Whether the members' sessions are mixed. Without a member that has a session only the flag is
    // stored; the next session to join takes it.
    void setActive(bool active);
    bool active() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _active;
    }
    // In order of joining.
    const std::vector<Private::BasicCall*>& members() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _members;
    }

private:
    CallGroup() { _members.reserve(2); }

    // The last member (other than `except`) with an RTP session; null when none has one.
    Private::BasicCall* lastMemberWithSession(const Private::BasicCall* except) const noexcept;
    void joinMixing(Rtp::Session& session, Rtp::Session& memberSession) const;

    // Debug builds: the thread that first uses the group owns it.
    [[no_unique_address]] krel::sequence_checker _sequence;
    std::vector<Private::BasicCall*> _members;
    bool _active = true;
};

} // namespace Diriziv
