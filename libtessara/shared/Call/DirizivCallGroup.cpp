/*
 * Carries the grouping of SIP calls over to the engine, for the group template to reach through
 * its engine struct. Joining needs an engine call on both sides; with only one, the pairing is
 * left as an event on the call that has it. The lookup and the leave work on one call's own engine
 * call and accept a call that is still waiting.
 */
#include "shared/Call/DirizivCallGroup.h"

#include "Diriziv_Call.h"
#include "Diriziv_CallGroup.h"
#include "shared/Call/DirizivCall.h"

namespace Call {

namespace {

krel::string identity(const void* object) { return krel::string::format("%{}", object); }

} // namespace

void groupWith(DirizivSip& call, Base& other) {
    auto s = Rurezizer::callsLogScope.log_debug(KREL_LOCATION);
    if (s)
        s.message("Group SIP call").add_field("this", identity(&call)).add_field("call", identity(&other));
    // Grouping a call with itself ends here as well, before any engine call is touched.
    DirizivSip* partner = other.asDirizivSip();
    if (!partner || partner == &call)
        return;
    if (call.engineCall() && partner->engineCall()) {
        if (s)
            s.add_field("action", "group siplib calls");
        ::Diriziv::CallGroup::join(*call.engineCall(), *partner->engineCall());
    } else if (call.engineCall()) {
        if (s)
            s.add_field("action", "delay grouping other call");
        // The partner is remembered by its event, since it has no engine call to join yet.
        call.setJoinWithEvent(partner->event());
    } else if (partner->engineCall()) {
        if (s)
            s.add_field("action", "delay grouping this call");
        partner->setJoinWithEvent(call.event());
    } else if (s) {
        s.add_field("error", "both siplib calls are null");
    }
}

std::shared_ptr<::Diriziv::CallGroup> dirizivGroup(const DirizivSip& call) {
    if (auto s = Rurezizer::callsLogScope.log_debug(KREL_LOCATION))
        s.message("Get diriziv group")
            .add_field("this", identity(&call))
            .add_field("state", call.engineCall() ? "call is not null" : "call is null");
    // A waiting call yields an empty pointer, so a group that asks right after a delayed grouping
    // goes on using hold states.
    if (!call.engineCall())
        return {};
    return call.engineCall()->callGroup();
}

void ungroup(DirizivSip& call) {
    if (call.engineCall())
        ::Diriziv::CallGroup::leave(*call.engineCall());
    // Done even without an engine call, so that a call leaving before its delayed grouping no
    // longer names a partner.
    call.setJoinWithEvent({});
}

namespace Group {

void DirizivEngine<::Diriziv::Sip>::setActive(const GroupPointer& group, bool active) {
    if (group)
        group->setActive(active);
}

bool DirizivEngine<::Diriziv::Sip>::isActive(const GroupPointer& group) { return group && group->active(); }

krel::shared_ptr<Base> makeSipGroup() { return krel::make_shared<Sip>(); }

} // namespace Group
} // namespace Call
