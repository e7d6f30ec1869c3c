// A call group: the calls the user handles together (a conversation, a conference, a transfer). A
// call belongs to at most one group; a single call forms a group of its own.
//
// The group keeps its members (not owned: the repository's storage owns the calls and takes a call
// out of its group before the call can die), its identifier as a belt, the DTMF digits typed for it
// and its DTMF program. The signalling-specific groups mix the members' media through the hooks.
//
// Thread: the main thread.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_array.h"
#include "krel_belts.h"
#include "krel_string.h"

namespace Call {

class Base;

namespace Group {

class Sip;
class Xmpp;
class OtherGroupKind;

class Base {
public:
    // The DTMF plan a group runs for its calls (shared/Call/DtmfProgram.h).
    class DtmfProgram;

    virtual ~Base();
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    virtual const Sip* asSipGroup() const noexcept { return nullptr; }
    virtual Sip* asSipGroup() noexcept { return nullptr; }
    virtual const Xmpp* asXmppGroup() const noexcept { return nullptr; }
    virtual Xmpp* asXmppGroup() noexcept { return nullptr; }
    virtual const OtherGroupKind* asOtherGroupKind() const noexcept { return nullptr; }
    virtual OtherGroupKind* asOtherGroupKind() noexcept { return nullptr; }

    // Makes the group's media live, or takes that away.
    virtual void activate(bool active) = 0;
    virtual bool isActive() const = 0;
    // Before the call joins the member list; false refuses it.
    virtual bool onCallAdding(Call::Base& call) = 0;
    // After the call has left the member list; its answer is removeCall's.
    virtual bool onCallRemoved(Call::Base& call) = 0;

    // False for a member already there (the hook is not asked) or a call the hook refuses.
    bool addCall(Call::Base& call);
    // False for a call that is not a member (the hook is not asked).
    bool removeCall(Call::Base& call);
    bool contains(const Call::Base& call) const noexcept;
    // The members, sorted by the address of the call object.
    const krel::array<Call::Base*>& calls() const noexcept { return mCalls; }
    std::int32_t nonTerminalCallCount() const;

    const krel::string& dtmfDigits() const noexcept { return mDtmfDigits; }
    // Appends the digit and fires a state change on each member that is Established or Ringing, so
    // that observers re-read the digits.
    void appendDtmfDigit(char digit);
    // Empties the digits and fires a state change on every member.
    void clearDtmfDigits();
    // Replaces (deletes) the current program with one built from the description.
    void setDtmfProgram(krel::string description);
    DtmfProgram* dtmfProgram() const noexcept { return mDtmfProgram.get(); }

    // The identifier; a new subscriber gets the current one (empty until the repository names it).
    krel::belts::belt<krel::string> idOnBelt() const { return mIdProducer.as_belt(); }
    const krel::string& id() const noexcept;
    // Hands the identifier to every live subscriber, inside the call; the text is left empty.
    void setId(krel::string&& id);

protected:
    Base();

    // The program a description makes; the signalling groups build their own kind.
    virtual std::unique_ptr<DtmfProgram> makeDtmfProgram(krel::string description);

private:
    // The position of the call in the sorted list, and whether it is there.
    std::int32_t lowerBound(const Call::Base* call) const noexcept;

    krel::belts::stateful_producer<krel::string> mIdProducer;
    krel::array<Call::Base*> mCalls;
    krel::string mDtmfDigits;
    std::unique_ptr<DtmfProgram> mDtmfProgram;
};

} // namespace Group
} // namespace Call

// The program is part of every group's interface.
#include "shared/Call/DtmfProgram.h"
