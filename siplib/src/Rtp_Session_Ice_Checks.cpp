// The connectivity checks of the session's ICE coordinator: what arrives (the peer's Binding requests,
// the responses to our checks, our requests that ran out of retransmissions), what we send (one check
// per stream and tick, the success and role-conflict replies), the role switch, and the end of a check
// with the conclusion it may bring. RFC 8445 section 7 with the pair states of RFC 5245; messages in
// the RFC 5389 format.

#include "Rtp_Session_Ice.h"

#include <algorithm>
#include <cstring>

#include "krel_incident.h"
#include "krel_formatter.h"
#include "krel_hex.h"
#include "krel_random_fortuna.h"
#include "krel_time.h"

namespace Rtp::Private {

namespace stun = krel::network::stun;
namespace ice = krel::ice;
using krel::string_ref;

namespace {

// Finds the pair whose check a response answers by comparing the 4 bytes of the cookie and the 12
// of the identifier. This relies on pairs having distinct identifiers, which is why new pairs and
// nomination checks draw a fresh one. An empty reference means the message answers no check in the
// list.
ice::pair_ref findPairByCheck(const ice::pair_list& list, const unsigned char (&cookie)[4],
                              const unsigned char (&id)[12]) {
    for (const ice::pair_ref& p : list)
        if (std::memcmp(p->check.magic_cookie, cookie, 4) == 0 && std::memcmp(p->check.transaction_id, id, 12) == 0)
            return p;
    return {};
}

// The first match in list order wins. On the valid list that is the order in which pairs were
// appended, because addValidPair moves a refreshed pair to the end.
ice::pair_ref findPairOfComponent(const ice::pair_list& list, std::int32_t component) {
    for (const ice::pair_ref& p : list)
        if (p->local->component == component && p->remote->component == component)
            return p;
    return {};
}

// Compares candidate objects by identity, not by address. Callers first turn an address into the
// stream's own candidate with findCandidateByAddress; a separately built candidate with equal
// contents would not match.
ice::pair_ref findPairByCandidates(const ice::pair_list& list, const ice::candidate* local,
                                   const ice::candidate* remote, std::int32_t component) {
    for (const ice::pair_ref& p : list)
        if (p->local.get() == local && p->remote.get() == remote && p->local->component == component &&
            p->remote->component == component)
            return p;
    return {};
}

// Unlike the candidate loops of the session's side, this one expects no null entries in the list.
ice::candidate_ref findCandidateByAddress(const ice::candidate_list& list, const krel::network::address& a) {
    for (const ice::candidate_ref& c : list)
        if (c->address == a)
            return c;
    return {};
}

// An attribute that is not there shows as an offset at or past the end of the attributes. The
// output is written only on success, so processResponse can try several attribute types one after
// another on the same variable.
bool readAddress(krel::network::address& out, const stun::message& m, std::uint16_t type, bool xored) {
    const stun::attribute_ref ref = stun::find_attribute(m.attributes, type);
    if (ref.offset >= m.attributes.size())
        return false;
    krel::network::address value;
    if (!(xored ? stun::get_xor_address(value, m.attributes, ref, m) : stun::get_address(value, m.attributes, ref)))
        return false;
    out = std::move(value);
    return true;
}

bool hasAttribute(const stun::message& m, std::uint16_t type) noexcept {
    return stun::find_attribute(m.attributes, type).offset < m.attributes.size();
}

krel::string packetText(const IcePacket& packet) {
    krel::string out;
    stun::to_string(packet.message, out);
    return out;
}

// The packet is turned into text and hex only inside the block, so a stream of rejected packets
// costs little while the debug log is off.
void logIgnored(string_ref reason, const IcePacket& packet) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("Rtp::Session::Ice::processPacket\nIgnoring received packet.");
        s.add_field("Reason", reason);
        s.add_field("Local Address", packet.localAddress);
        s.add_field("Remote Address", packet.remoteAddress);
        s.add_field("Received Packet", packetText(packet));
        krel::string data;
        krel::hex::append_encoded(data, packet.bytes.view(), false);
        s.add_field("Received Data", data);
    }
}

} // namespace

// --- arrivals ---

void SessionIce::processDatagram(std::int32_t slot, std::int32_t component, const krel::network::address& local,
                                 const krel::network::address& remote, krel::array_const_ref<char> bytes) {
    KREL_ASSERT_SEQUENCE(_sequence);
    IcePacket packet;
    packet.component = component;
    packet.localAddress = local;
    packet.remoteAddress = remote;
    // The form test runs before decoding, and a datagram that fails either step leaves no log
    // entry. Decoding also fills messageBytes, which processPacket later needs to verify the
    // integrity value.
    if (!stun::is_stun_message(bytes.data(), static_cast<std::size_t>(bytes.size())) ||
        !stun::decode(packet.message, packet.messageBytes, bytes.data(), static_cast<std::size_t>(bytes.size())))
        return;
    packet.bytes.append(bytes);
    processPacket(slot, packet);
}

void SessionIce::processPackets(std::int32_t slot, std::deque<IcePacketPtr>& packets) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Taken out first: processing may send, and a send may make the network queue more for us.
    std::deque<IcePacketPtr> batch;
    // After the swap the caller's queue is empty, and packets queued while this batch runs wait
    // there for the next call.
    batch.swap(packets);
    for (IcePacketPtr& p : batch)
        if (p)
            processPacket(slot, *p);
}

// The gate in front of the handlers: they rely on class, method, user name and integrity having
// been tested here and do not repeat it. The first failing test gives the logged reason.
void SessionIce::processPacket(std::int32_t slot, const IcePacket& packet) {
    KREL_ASSERT_SEQUENCE(_sequence);
    Stream* s = find(slot);
    if (!s)
        return;
    // A request handed back is our own message and must branch off before the tests. Its user name
    // starts with the peer's fragment and it is keyed with the peer's password, so the tests below
    // would reject it and the pair would stay InProgress.
    if (packet.failed) {
        processTimedOutRequest(*s, packet);
        return;
    }
    const stun::message& m = packet.message;
    string_ref reason;
    if (m.message_class == stun::message_class::indication)
        reason = "Unexpected STUN packet class.";
    else if (m.method != stun::method::binding)
        reason = "Unexpected STUN method.";
    else if (!isUserNameForUs(s->state, m))
        reason = "Non-conforming user name.";
    else {
        const bool request = m.message_class == stun::message_class::request;
        // Without the peer's password yet, no response of the peer can be told from a forged one.
        const krel::string& key = request ? s->state.local.password
                                          : (s->state.parameters.has_value() ? s->state.parameters->ice.credentials.password
                                                                             : s->state.local.password);
        const bool keyKnown = request || s->state.parameters.has_value();
        // An empty key is refused outright, as an integrity value made with it would prove
        // nothing. check_integrity reports a match as 0.
        if (!keyKnown || key.empty() || stun::check_integrity(m, packet.messageBytes, key.view()) != 0)
            reason = "MAC verification failed.";
    }
    if (!reason.empty()) {
        logIgnored(reason, packet);
        return;
    }
    if (m.message_class == stun::message_class::request)
        processRequest(*s, packet);
    else
        processResponse(*s, packet);
}

bool SessionIce::isUserNameForUs(const StreamState& stream, const stun::message& message) {
    // Responses carry no user name to compare; they are tied to us by the transaction identifier
    // in processResponse instead.
    if (message.message_class != stun::message_class::request)
        return true;
    const stun::attribute_ref ref = stun::find_attribute(message.attributes, stun::attribute::username);
    if (ref.offset >= message.attributes.size())
        return false;
    krel::string name;
    if (!stun::get_bytes(name, message.attributes, ref))
        return false;
    // The prefix is our fragment plus the colon, and something has to follow it. With the fragment
    // "abcd" the prefix is 5: "abcd:x" has 6 characters and passes, "abcd:" has 5 and fails, and
    // so does "abcde:x" for lack of a colon at index 4.
    const std::int32_t prefix = stream.local.ufrag.size() + 1;
    if (stream.local.ufrag.empty() || name.size() <= prefix)
        return false;
    return std::memcmp(name.data(), stream.local.ufrag.data(), static_cast<std::size_t>(prefix - 1)) == 0 &&
           name[prefix - 1] == ':';
}

// Handles a verified check of the peer in a fixed order: local candidate, role conflict, remote
// candidate, pair, reply. The early exits send no success response, so the peer does not take a
// pair for working that we could not record. The role is settled first because pair creation and
// nomination depend on it.
void SessionIce::processRequest(Stream& s, const IcePacket& packet) {
    if (auto log = krel::incident::log_debug(KREL_LOCATION)) {
        log.message("Rtp::Session::Ice::processRequest\nReceived connectivity check packet.");
        log.add_field("Local Address", packet.localAddress);
        log.add_field("Remote Address", packet.remoteAddress);
        log.add_field("Received Packet", packetText(packet));
    }
    StreamState& st = s.state;
    // Without the peer's parameters there are no remote candidates to pair with, and a failed
    // check list is not revived by a late request.
    if (st.checkList.state == CheckListState::failed || !st.parameters.has_value())
        return;
    const ice::candidate_ref local = findCandidateByAddress(st.localCandidates, packet.localAddress);
    if (!local) {
        if (auto log = krel::incident::log_warning(KREL_LOCATION)) {
            log.message("Rtp::Session::Ice::processRequest\nCorresponding local candidate not found; ignoring "
                        "connectivity check packet.");
            log.add_field("Local Address", packet.localAddress);
            log.add_field("Remote Address", packet.remoteAddress);
            log.add_field("Received Packet", packetText(packet));
            log.add_field("Local Candidates", st.localCandidates.size());
        }
        return;
    }
    const stun::message& m = packet.message;

    // RFC 8445 section 7.3.1.1; only a request that states one role, readably, takes part.
    const stun::attribute_ref controlling = stun::find_attribute(m.attributes, stun::attribute::ice_controlling);
    const stun::attribute_ref controlled = stun::find_attribute(m.attributes, stun::attribute::ice_controlled);
    const bool hasControlling = controlling.offset < m.attributes.size();
    const bool hasControlled = controlled.offset < m.attributes.size();
    std::uint64_t theirs = 0;
    // Exactly one of the two role attributes must be present and readable. With both or neither,
    // the conflict handling is skipped and the request is processed under our current role.
    if (hasControlling != hasControlled &&
        stun::get_u64(theirs, m.attributes, hasControlling ? controlling : controlled)) {
        if (_role == Role::controlling && hasControlling) {
            // Both sides claim to control, and the larger tie-breaker keeps the role. With ours 10
            // and theirs 7 the peer gets the conflict reply and the request ends here; with theirs
            // 12 we become controlled and go on. A tie leaves the role with us.
            if (_tieBreaker >= theirs) {
                replyRoleConflict(s, packet);
                return;
            }
            switchRole();
        } else if (_role == Role::controlled && hasControlled) {
            // Both sides claim to be controlled, and here the larger tie-breaker has to take
            // control. With ours 10 and theirs 12 we reply with the conflict so that the peer
            // switches; with theirs 7, or an equal value, we switch to controlling ourselves.
            if (_tieBreaker < theirs) {
                replyRoleConflict(s, packet);
                return;
            }
            switchRole();
        }
    }

    ice::candidate_ref remote = findCandidateByAddress(st.parameters->ice.candidates, packet.remoteAddress);
    if (!remote) {
        // The peer checks from an address it did not list, as happens behind a NAT. The request's
        // priority attribute becomes the priority of the learned candidate; if it cannot be read,
        // the request ends without a reply.
        std::uint32_t priority = 0;
        const stun::attribute_ref ref = stun::find_attribute(m.attributes, stun::attribute::ice_priority);
        if (!stun::get_u32(priority, m.attributes, ref))
            return;
        ice::candidate_list& remotes = st.parameters->ice.candidates;
        // A peer that knows the password could still grow the list with every source port it fakes.
        if (remotes.size() >= ice::max_remote_candidates)
            return;
        auto learned = krel::make_shared<ice::candidate>();
        learned->component = packet.component;
        learned->type = ice::candidate_type::peer_reflexive;
        learned->priority = priority;
        learned->address = packet.remoteAddress;
        // Picks the first number from 100 upwards whose text is not yet a foundation among the
        // remote candidates; with 100 and 101 taken it becomes 102. A shared foundation would make
        // unrelated pairs unfreeze together. The loop ends because the list is bounded above.
        for (std::uint32_t n = 100;; ++n) {
            krel::string text;
            krel::format(text, "%{}", n);
            bool used = false;
            for (const ice::candidate_ref& c : remotes)
                used = used || c->foundation.view() == text.view();
            if (!used) {
                learned->foundation = std::move(text);
                break;
            }
        }
        // Stored with the peer's own candidates, so the next request from this address finds it
        // and no second entry is made.
        remotes.push_back(learned);
        remote = std::move(learned);
    }

    // Read after the role handling on purpose: USE-CANDIDATE counts only while we are controlled,
    // and switchRole may just have changed that.
    const bool nominates = _role == Role::controlled && hasAttribute(m, stun::attribute::ice_use_candidate);
    ice::pair_ref pair = findPairByCandidates(st.checkList.pairs, local.get(), remote.get(), packet.component);
    if (!pair) {
        // With a pair limit of 100 the list may reach 132 pairs. Beyond that the request gets no
        // reply, since a success response would confirm a pair we do not track.
        if (st.checkList.pairs.size() >= _settings.maxPairCount + maxLearnedPairs)
            return;
        pair = ice::new_pair(local, remote, _role);
        ice::fresh_transaction_id(pair->check);
        st.checkList.pairs.push_back(pair);
        // A learned pair skips Frozen: the peer's request has just shown that the path works in
        // one direction, so our own check is due at once.
        pair->state = ice::pair_state::waiting;
        pair->nominated = nominates;
        pushTriggered(s, pair);
    } else {
        switch (pair->state) {
        case ice::pair_state::frozen:
        case ice::pair_state::waiting:
            pushTriggered(s, pair);
            break;
        case ice::pair_state::in_progress:
            // Our running request is withdrawn and the pair checked afresh. The identifier stays
            // the same, so a late response to the withdrawn request still finds the pair, and
            // processResponse accepts it in the Waiting state.
            if (s.seams.cancelRequest)
                s.seams.cancelRequest(pair->check);
            if (nominates)
                pair->nominated = true;
            pair->state = ice::pair_state::waiting;
            pushTriggered(s, pair);
            break;
        case ice::pair_state::succeeded:
            if (nominates) {
                // The nomination belongs on the valid pair that this check produced. If that is
                // another pair, it is found through generating_pair. If the checked pair is itself
                // the valid one, generating_pair is empty, nothing gets marked in the loop, and
                // the flag goes on the pair directly.
                bool marked = false;
                for (const ice::pair_ref& v : st.validList) {
                    if (v->generating_pair.get() == pair.get()) {
                        v->nominated = true;
                        marked = true;
                    }
                }
                if (!marked)
                    pair->nominated = true;
            }
            break;
        case ice::pair_state::failed:
            pair->state = ice::pair_state::waiting;
            pushTriggered(s, pair);
            break;
        }
    }
    replySuccess(s, packet);
    // A nomination of a pair that had already succeeded may conclude the stream.
    if (nominates && pair->state == ice::pair_state::succeeded)
        concludeIfPossible();
}

// Ends one of our checks. An error response either settles a role conflict or fails the pair; a
// success response has to pass the address tests before the pair counts as valid. finishCheck runs
// after each of these outcomes.
void SessionIce::processResponse(Stream& s, const IcePacket& packet) {
    if (auto log = krel::incident::log_debug(KREL_LOCATION)) {
        log.message("Rtp::Session::Ice::processResponse\nReceived connectivity check response.");
        log.add_field("Local Address", packet.localAddress);
        log.add_field("Remote Address", packet.remoteAddress);
        log.add_field("Received Packet", packetText(packet));
    }
    StreamState& st = s.state;
    const stun::message& m = packet.message;
    const ice::pair_ref pair = findPairByCheck(st.checkList.pairs, m.magic_cookie, m.transaction_id);
    // Waiting is allowed besides InProgress because processRequest puts a pair back to Waiting
    // when it withdraws the request. A response for a pair that already succeeded or failed is a
    // repeat and changes nothing.
    if (!pair || (pair->state != ice::pair_state::in_progress && pair->state != ice::pair_state::waiting))
        return;

    if (m.message_class == stun::message_class::error_response) {
        std::int32_t errorClass = 0;
        std::int32_t number = 0;
        krel::string reason;
        const stun::attribute_ref ref = stun::find_attribute(m.attributes, stun::attribute::error_info);
        const bool readable = ref.offset < m.attributes.size() &&
                              stun::get_error_info(errorClass, number, reason, m.attributes, ref);
        // The code arrives as hundreds and remainder: class 4 with number 87 gives 487, the role
        // conflict.
        if (readable && errorClass * 100 + number == 487) {
            // The role stored with the pair is the one its check was sent under. If ours has
            // changed since, another message has already resolved the conflict, and switching
            // again would bring it back.
            if (pair->role == _role)
                switchRole();
            if (pair->state == ice::pair_state::in_progress) {
                pair->state = ice::pair_state::waiting;
                pushTriggered(s, pair);
            }
        } else {
            // sendPendingChecks sends whatever it takes from the queue without looking at the
            // state, so a failed pair left there would be checked again.
            removeTriggered(s, pair.get());
            pair->state = ice::pair_state::failed;
        }
    } else {
        // The response must come from the address the check went to and arrive where the check
        // left, which is the base of the local candidate, the same address sendCheck uses.
        // Otherwise the path is not symmetric and the pair fails.
        const bool symmetric = packet.remoteAddress == pair->remote->address &&
                               packet.localAddress == pair->local->base_or_self()->address;
        krel::network::address mapped;
        // Tries the current XOR form, then its obsolete attribute type, then the plain form. A
        // success response with none of them fails the pair, since the address the peer saw us
        // under decides which pair is valid.
        const bool haveMapped = readAddress(mapped, m, stun::attribute::xor_mapped_address, true) ||
                                readAddress(mapped, m, stun::attribute::xor_mapped_address_obsolete, true) ||
                                readAddress(mapped, m, stun::attribute::mapped_address, false);
        if (symmetric && haveMapped) {
            addValidPair(s, pair, mapped);
        } else {
            removeTriggered(s, pair.get());
            pair->state = ice::pair_state::failed;
        }
    }
    finishCheck(s, pair);
}

void SessionIce::processTimedOutRequest(Stream& s, const IcePacket& packet) {
    if (auto log = krel::incident::log_debug(KREL_LOCATION)) {
        log.message("Rtp::Session::Ice::processTimedOutRequest\nConnectivity check timed out.");
        log.add_field("Local Address", packet.localAddress);
        log.add_field("Remote Address", packet.remoteAddress);
        log.add_field("Packet", packetText(packet));
    }
    const ice::pair_ref pair =
        findPairByCheck(s.state.checkList.pairs, packet.message.magic_cookie, packet.message.transaction_id);
    // A Waiting pair is left alone here, unlike in processResponse: its request was withdrawn and
    // a new check is due, so the old request running out says nothing about the new one.
    if (!pair || pair->state != ice::pair_state::in_progress)
        return;
    pair->state = ice::pair_state::failed;
    finishCheck(s, pair);
}

// Records a successful check. The valid pair is built from the address the peer saw, so it can
// differ from the pair that was checked: a check sent from a host candidate behind a NAT yields a
// pair with a reflexive local candidate.
void SessionIce::addValidPair(Stream& s, const ice::pair_ref& checked, const krel::network::address& mapped) {
    StreamState& st = s.state;
    ice::candidate_ref local = findCandidateByAddress(st.localCandidates, mapped);
    if (!local) {
        // The peer saw us under an address that is none of our candidates. The new candidate is
        // derived from the checked one and kept in the stream's list, so a later response with the
        // same address reuses it.
        local = ice::new_local_peer_reflexive_candidate(checked->local, mapped);
        st.localCandidates.push_back(local);
    }
    ice::pair_ref valid = findPairByCandidates(st.checkList.pairs, local.get(), checked->remote.get(),
                                               checked->local->component);
    if (!valid) {
        valid = ice::new_pair(local, checked->remote, _role);
        ice::fresh_transaction_id(valid->check);
    }
    // Left empty when the checked pair is its own valid pair, so a pair does not refer to itself.
    // processRequest depends on this when it looks for the pair to nominate.
    valid->generating_pair = checked.get() == valid.get() ? ice::pair_ref() : checked;
    // The valid list holds each pair once; a repeated success (after a nomination check) refreshes it.
    ice::remove_pair(st.validList, valid.get());
    st.validList.push_back(valid);
    removeTriggered(s, checked.get());
    // The pair just proved its foundation, so pairs of this list with the same one become
    // eligible. Other streams follow only when all components here are valid, which is tested
    // after the new pair has entered the valid list.
    checked->state = ice::pair_state::succeeded;
    ice::unfreeze_foundation(st.checkList, checked->foundation.view());
    if (allComponentsValid(st))
        unfreezeOthers(s, valid->foundation.view());
    // Carries a nomination from the checked pair to the valid one, because concludeIfPossible
    // looks for nominated pairs in the valid list alone. For a nomination check both are the same
    // pair and the line changes nothing.
    valid->nominated = checked->nominated;
}

// Passes a success on to the other streams of the exchange. A list that already has a Waiting pair
// is helped by the matching foundation only; one that is wholly frozen must get started in any
// case.
void SessionIce::unfreezeOthers(const Stream& origin, string_ref foundation) {
    for (Stream& other : _streams) {
        if (&other == &origin || !other.present || !other.state.listed)
            continue;
        ice::check_list& list = other.state.checkList;
        if (ice::has_waiting_pair(list.pairs)) {
            ice::unfreeze_foundation(list, foundation);
        } else if (ice::all_pairs_frozen(list.pairs)) {
            ice::unfreeze_foundation(list, foundation);
            // No pair of that list shares the foundation, so it is still frozen throughout and
            // gets the normal start instead.
            if (ice::all_pairs_frozen(list.pairs))
                ice::initial_unfreeze(list);
        }
    }
}

// --- the end of a check ---

void SessionIce::finishCheck(Stream& s, const ice::pair_ref& pair) {
    StreamState& st = s.state;
    // Lets media flow over a valid pair before ICE has concluded, hence the false for selected.
    // The slot is the stream's position in the array, so the stream passed in must be an element
    // of _streams.
    if (!pair->nominated && _events.usePairs) {
        const ice::pair_ref rtp = findPairOfComponent(st.validList, 1);
        const ice::pair_ref rtcp = findPairOfComponent(st.validList, 2);
        if (rtp || rtcp)
            _events.usePairs(static_cast<std::int32_t>(&s - _streams), rtp, rtcp, false);
    }
    // The state is tested as well, so that a list which has already failed or completed is not
    // settled a second time and the failure event is not repeated.
    if (ice::all_pairs_done(st.checkList.pairs) && st.checkList.state == CheckListState::running) {
        if (!allComponentsValid(st)) {
            st.checkList.state = CheckListState::failed;
            if (_events.failed)
                _events.failed(static_cast<std::int32_t>(&s - _streams));
        } else {
            // A controlled agent does nothing at this point and waits for the peer's nomination,
            // which arrives in processRequest.
            if (_role == Role::controlling) {
                // Regular nomination: the first valid pair of each component is checked once more, now
                // with USE-CANDIDATE.
                for (std::int32_t component = 1; component <= 2; ++component) {
                    const ice::pair_ref chosen = findPairOfComponent(st.validList, component);
                    // A component without a valid pair has nothing to nominate, and one that is
                    // already nominated must not be sent round again.
                    if (!chosen || chosen->nominated)
                        continue;
                    // Taken off the valid list until the second check succeeds. It is marked
                    // nominated right away, so leaving it there would let concludeIfPossible
                    // select it before the peer has confirmed the nomination.
                    ice::remove_pair(st.validList, chosen.get());
                    chosen->nominated = true;
                    chosen->state = ice::pair_state::waiting;
                    // The nomination check is a check of its own, with an identifier of its own.
                    ice::fresh_transaction_id(chosen->check);
                    // A valid pair with a reflexive local candidate may exist in the valid list
                    // alone. It has to join the check list, or processResponse could not match the
                    // response to its nomination check.
                    if (!findPairByCandidates(st.checkList.pairs, chosen->local.get(), chosen->remote.get(),
                                              component))
                        st.checkList.pairs.push_back(chosen);
                    pushTriggered(s, chosen);
                }
            }
            // Streams that were waiting frozen for this one get their start now, even if no
            // foundation linked them to it.
            for (Stream& other : _streams)
                if (&other != &s && other.present && other.state.listed &&
                    ice::all_pairs_frozen(other.state.checkList.pairs))
                    ice::initial_unfreeze(other.state.checkList);
        }
    }
    if (auto log = krel::incident::log_debug(KREL_LOCATION)) {
        log.message("Rtp::Session::Ice::finishCheck\nAn ICE check finished.");
        log.add_field("Pair State", ice::pair_state_name(pair->state));
        log.add_field("Check List State", ice::check_list_state_name(st.checkList.state));
    }
    // Called in every case, because a failure can also be the last thing the session was waiting
    // for.
    concludeIfPossible();
}

// Works in two passes. The first completes each running stream that has its nominated pairs and
// drops the checks this makes pointless; the second decides from the states of the listed streams
// whether the session as a whole is through and a new offer is due.
void SessionIce::concludeIfPossible() {
    for (Stream& s : _streams) {
        StreamState& st = s.state;
        if (!s.present || !st.listed || st.checkList.state != CheckListState::running)
            continue;
        const ice::pair_ref first1 = ice::first_nominated_pair(st.validList, 1);
        const ice::pair_ref first2 = ice::first_nominated_pair(st.validList, 2);
        if (!first1 && !first2)
            continue;
        const ice::pair_ref last1 = ice::last_nominated_pair(st.validList, 1);
        const ice::pair_ref last2 = ice::last_nominated_pair(st.validList, 2);
        // Runs from the back because pairs are erased on the way and the indexes still to come
        // must stay right.
        for (std::int32_t i = st.checkList.pairs.size() - 1; i >= 0; --i) {
            // Held by value: removing the pair from the queue and the list may drop the other
            // references while it is still in use.
            const ice::pair_ref p = st.checkList.pairs[i];
            const std::int32_t c = p->component();
            const ice::pair_ref& lowest = c == 1 ? last1 : (c == 2 ? last2 : ice::pair_ref());
            // A component without a nominated pair keeps all its checks, and finished pairs stay
            // in the list as its record.
            if (!lowest || p->state == ice::pair_state::succeeded || p->state == ice::pair_state::failed)
                continue;
            if (p->state == ice::pair_state::in_progress) {
                // A running check may go on while it could still beat the lowest nominated pair.
                // With that one at priority 500, a running check at 700 continues and one at 300
                // is cancelled and removed. Pairs not yet sent go regardless of priority.
                if (p->priority >= lowest->priority)
                    continue;
                if (s.seams.cancelRequest)
                    s.seams.cancelRequest(p->check);
            }
            removeTriggered(s, p.get());
            st.checkList.pairs.erase(i, 1);
        }
        // RTCP is required only while the check list holds pairs of component 2. Without them a
        // nominated RTP pair is enough; with them the list keeps running until an RTCP pair is
        // nominated too.
        const bool needRtcp = ice::has_pair_of_component(st.checkList.pairs, 2);
        if (first1 && (first2 || !needRtcp)) {
            st.checkList.state = CheckListState::completed;
            // Stored before the event is raised, so a handler that reads the selected pairs from
            // the stream already sees the new ones.
            st.selectedRtp = first1;
            st.selectedRtcp = first2;
            if (_events.usePairs)
                _events.usePairs(static_cast<std::int32_t>(&s - _streams), first1, first2, true);
            if (_role == Role::controlling && !st.updateOurOffer && st.parameters.has_value()) {
                // The peer learns of a pair other than the default addresses only from a new offer.
                const StreamParameters& peer = *st.parameters;
                bool differs = !(first1->local->address == st.defaults.rtp) || !(first1->remote->address == peer.defaultRtp);
                if (first2)
                    differs = differs || !(first2->local->address == st.defaults.rtcp) ||
                              !(first2->remote->address == peer.defaultRtcp);
                // Noted on the stream for now; the session's flag is raised in the second pass,
                // once no listed stream is still running.
                if (differs)
                    st.updateOurOffer = true;
            }
        }
    }
    // These start values suit an empty exchange: with no listed stream allCompleted stays true, so
    // the session counts as concluded.
    bool allCompleted = true;
    bool anyRunning = false;
    bool allFailed = true;
    for (const Stream& s : _streams) {
        if (!s.present || !s.state.listed)
            continue;
        allCompleted = allCompleted && s.state.checkList.state == CheckListState::completed;
        anyRunning = anyRunning || s.state.checkList.state == CheckListState::running;
        allFailed = allFailed && s.state.checkList.state == CheckListState::failed;
    }
    // Waits for the last running stream. With audio completed and video failed, nothing runs and
    // not all failed, so the audio result may still call for a new offer. If both failed, there is
    // no selected pair to announce.
    if (allCompleted || (!anyRunning && !allFailed)) {
        for (Stream& s : _streams) {
            if (!s.present || !s.state.listed)
                continue;
            if (s.state.checkList.state == CheckListState::completed && _role == Role::controlling &&
                !_updateOurOffer && s.state.updateOurOffer) {
                // Set before the event, and the test above skips further streams, so two streams
                // that both differ cause one event. The flag stays until clearUpdateOurOffer.
                _updateOurOffer = true;
                if (_events.updateOurOffer)
                    _events.updateOurOffer();
            }
            // Cleared even if the flag was not raised, for instance after we became controlled, so
            // a stale wish does not surface in a later cycle.
            s.state.updateOurOffer = false;
        }
    }
    if (allCompleted || !anyRunning) {
        if (auto log = krel::incident::log_debug(KREL_LOCATION))
            log.message("Rtp::Session::Ice::concludeIfPossible\nThe ICE reached (or was updated in) a final state.");
    }
}

// --- sending ---

void SessionIce::tick() {
    KREL_ASSERT_SEQUENCE(_sequence);
    const std::int64_t now = krel::time::performance_counter();
    // The counter is in nanoseconds, so 200 ms become 200,000,000. _hadRound lets the first call
    // through whatever the counter reads, as its start value has no meaning.
    if (_hadRound && now - _lastRoundNs < checkIntervalMs * 1'000'000)
        return;
    _hadRound = true;
    _lastRoundNs = now;
    sendPendingChecks();
}

void SessionIce::sendPendingChecks() {
    KREL_ASSERT_SEQUENCE(_sequence);
    for (Stream& s : _streams) {
        StreamState& st = s.state;
        // The parameters are needed for the peer's fragment and password; sendMessage would drop a
        // request without them after the pair had already been marked InProgress.
        if (!s.present || !st.listed || !st.parameters.has_value())
            continue;
        // An empty usable callback counts as usable. The queue is not touched while the network is
        // down, so the triggered checks are still there when it recovers.
        if (s.seams.usable && !s.seams.usable())
            continue;
        ice::pair_ref next;
        if (!st.triggered.empty()) {
            // The reference is copied before the pop, so the pair stays alive for sendCheck. New
            // entries go in at the front, which makes the back the oldest.
            next = st.triggered.back();
            st.triggered.pop_back();
        } else {
            for (const ice::pair_ref& p : st.checkList.pairs)
                if (p->state == ice::pair_state::waiting) {
                    next = p;
                    break;
                }
            // A frozen pair is sent only when nothing is Waiting. sendCheck moves it straight to
            // InProgress, so a list cannot stall because no foundation ever unfroze its pairs.
            if (!next)
                for (const ice::pair_ref& p : st.checkList.pairs)
                    if (p->state == ice::pair_state::frozen) {
                        next = p;
                        break;
                    }
        }
        if (next)
            sendCheck(s, next);
    }
}

// Builds the Binding request for a pair and marks it as running. The user name and the integrity
// value are added by sendMessage. The identifier comes from the pair, which is how the response
// finds its way back.
void SessionIce::sendCheck(Stream& s, const ice::pair_ref& pair) {
    stun::message m;
    m.message_class = stun::message_class::request;
    m.method = stun::method::binding;
    std::memcpy(m.magic_cookie, pair->check.magic_cookie, 4);
    std::memcpy(m.transaction_id, pair->check.transaction_id, 12);

    stun::attribute_ref ref = stun::add_attribute(m.attributes, stun::attribute::ice_priority);
    std::int32_t before = m.attributes.size();
    // This is the priority a peer-reflexive candidate would have, not that of the local candidate:
    // a peer that does not know our address uses it for the candidate it learns, as processRequest
    // does on our side.
    stun::set_u32(m.attributes, ref, pair->local->peer_reflexive_priority);
    stun::finish_attribute(m.attributes, ref, before, stun::attribute_fill(ref.length));
    ref = stun::add_attribute(m.attributes, _role == Role::controlled ? stun::attribute::ice_controlled
                                                                      : stun::attribute::ice_controlling);
    before = m.attributes.size();
    stun::set_u64(m.attributes, ref, _tieBreaker);
    stun::finish_attribute(m.attributes, ref, before, stun::attribute_fill(ref.length));
    // The attribute is a mere flag without a value, so there is nothing to fill in after adding
    // it. The controlled side must not send it, even for a pair whose nominated flag is set.
    if (_role == Role::controlling && pair->nominated)
        stun::add_attribute(m.attributes, stun::attribute::ice_use_candidate);

    // Remembered for a possible 487 answer: processResponse switches the role only if it is still
    // the one this check was sent under.
    pair->role = _role;
    pair->state = ice::pair_state::in_progress;
    // Sent from the base, since a reflexive address is one that others see and not one we can send
    // from. A candidate without a base stands for itself.
    sendMessage(s, pair->local->component, pair->local->base_or_self()->address, pair->remote->address, m);
}

void SessionIce::replySuccess(Stream& s, const IcePacket& request) {
    // Copying the request keeps its method, cookie and identifier, by which the peer matches the
    // response; its attributes are dropped as they belong to the request.
    stun::message m = request.message;
    m.message_class = stun::message_class::success_response;
    m.attributes.clear();
    const stun::attribute_ref ref = stun::add_attribute(m.attributes, stun::attribute::xor_mapped_address);
    const std::int32_t before = m.attributes.size();
    // Reports the address the request came from, so the peer learns how it looks from here. The
    // message is passed along because the XOR form is computed with its cookie and, for IPv6, its
    // identifier.
    stun::set_xor_address(m.attributes, ref, request.remoteAddress, m);
    stun::finish_attribute(m.attributes, ref, before, stun::attribute_fill(ref.length));
    sendMessage(s, request.component, request.localAddress, request.remoteAddress, m);
}

void SessionIce::replyRoleConflict(Stream& s, const IcePacket& request) {
    stun::message m = request.message;
    m.message_class = stun::message_class::error_response;
    m.attributes.clear();
    const stun::attribute_ref ref = stun::add_attribute(m.attributes, stun::attribute::error_info);
    const std::int32_t before = m.attributes.size();
    // Class 4 and number 87 make up the 487 that processResponse recognises on the other side. Our
    // own role is left as it is; the peer is the one to switch.
    stun::set_error_info(m.attributes, ref, 4, 87, string_ref("Role Conflict"));
    stun::finish_attribute(m.attributes, ref, before, stun::attribute_fill(ref.length));
    sendMessage(s, request.component, request.localAddress, request.remoteAddress, m);
}

// Last step for checks and replies alike: adds what authenticates the message, encodes it and
// hands it to the network. Without a send seam nothing goes out and the caller is not told.
void SessionIce::sendMessage(Stream& s, std::int32_t component, const krel::network::address& from,
                             const krel::network::address& to, const stun::message& m) {
    if (!s.seams.send)
        return;
    auto packet = std::make_unique<IcePacket>();
    packet->component = component;
    packet->localAddress = from;
    packet->remoteAddress = to;
    packet->message = m;
    const StreamState& st = s.state;
    const bool request = m.message_class == stun::message_class::request;
    if (request) {
        if (!st.parameters.has_value())
            return;
        const ice::credentials& peer = st.parameters->ice.credentials;
        // The receiver's fragment comes first: with "abcd" for the peer and "wxyz" for us the name
        // is "abcd:wxyz". This mirrors isUserNameForUs, which expects our fragment in front of the
        // colon.
        krel::string name(peer.ufrag.view());
        name += string_ref(":");
        name += st.local.ufrag.view();
        const stun::attribute_ref ref = stun::add_attribute(packet->message.attributes, stun::attribute::username);
        const std::int32_t before = packet->message.attributes.size();
        stun::set_bytes(packet->message.attributes, ref, name.view());
        stun::finish_attribute(packet->message.attributes, ref, before, stun::attribute_fill(ref.length));
        // Encoded last, because the integrity value covers the attributes before it, the user name
        // included. A request is keyed with the password of the side that receives it.
        stun::encode_with_key(packet->message, packet->bytes, peer.password.view(), true);
    } else {
        // A reply is keyed with our own password, the same one the peer used for its request.
        stun::encode_with_key(packet->message, packet->bytes, st.local.password.view(), true);
    }
    s.seams.send(std::move(packet));
}

// --- role ---

void SessionIce::switchRole() {
    _role = _role == Role::controlling ? Role::controlled : Role::controlling;
    if (auto log = krel::incident::log_debug(KREL_LOCATION)) {
        log.message("Rtp::Session::Ice::switchRole");
        log.details("\nSwitched our role to %{}.", ice::role_name(_role));
    }
    for (Stream& s : _streams) {
        if (!s.present)
            continue;
        // Pair priorities depend on which side controls, so the check lists must be brought in
        // line with the role. Streams outside the current exchange are updated too, as long as
        // they are set up.
        ice::switch_role(s.state.checkList, _role);
        if (auto log = krel::incident::log_debug(KREL_LOCATION)) {
            log.message("Rtp::Session::Ice::switchRole\nUpdated check list for media stream.");
            log.add_field("Media Index", s.state.mediaIndex);
            log.add_field("Check List", s.state.checkList.pairs.size());
        }
    }
    // Raised last, when the role and the check lists agree again.
    if (_events.roleChanged)
        _events.roleChanged(_role);
}

// --- the triggered-check queue ---

void SessionIce::pushTriggered(Stream& s, const ice::pair_ref& pair) {
    auto& q = s.state.triggered;
    // A pair that is already queued keeps its place, so repeated requests from the peer neither
    // delay nor multiply its check.
    if (std::find(q.begin(), q.end(), pair) != q.end())
        return;
    if (static_cast<std::int32_t>(q.size()) >= maxTriggeredChecks)
        return; // the pair is Waiting: the ordinary scan of the check list still sends it
    // Pushing A, B and C leaves C, B, A in the queue, and sendPendingChecks takes A from the back
    // first.
    q.push_front(pair);
}

// Does nothing if the pair is not queued, so callers need not test first. It may drop a reference
// to the pair, so the caller should hold one of its own if it uses the pair afterwards.
void SessionIce::removeTriggered(Stream& s, const ice::candidate_pair* pair) {
    auto& q = s.state.triggered;
    q.erase(std::remove_if(q.begin(), q.end(), [&](const ice::pair_ref& p) { return p.get() == pair; }), q.end());
}

} // namespace Rtp::Private
