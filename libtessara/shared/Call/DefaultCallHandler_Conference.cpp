// Operations on calls in progress: joining a call to a conference, and telling the user to whom a
// transferred call went. The transfer result comes from the PBX: a pushed call carries the contact in
// the relay's "X-Pelso-Pbx-Contact" header, any other SIP call in its Contact header. Nothing is said
// unless the account hangs up on a successful transfer, and a contact without a display name is not
// worth an alert.

#include "krel_incident.h"
#include "krel_xml_tree.h"
#include "shared/AppInterfaces/SoftphoneAppInterface.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/CallSipPushed.h"
#include "shared/Call/DefaultCallHandler.h"
#include "shared/Call/SipCall.h"
#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/Registrator/Account.h"
#include "sip/sip_message.h"

#include <string_view>
#include <utility>

namespace {

constexpr std::string_view pbxContactHeader = "X-Pelso-Pbx-Contact";

const krel::xml::tree* childNamed(const krel::xml::tree& parent, std::string_view name) {
    for (const krel::xml::tree& node : parent.nodes)
        if (node.name.view() == krel::string_ref(name))
            return &node;
    return nullptr;
}

krel::string indented(const krel::xml::tree& tree) {
    krel::string out;
    krel::xml::format_value(out, tree, krel::string_ref("pretty"));
    return out;
}

void logInfo(const char* message) {
    if (auto s = Rurezizer::callsLogScope.log_info(KREL_LOCATION))
        s.message(krel::string_ref(message));
}

// The calls of the group that are not over, in the repository's order.
Call::Repository::Calls liveCallsOfGroup(Call::Repository& repository, const krel::string& groupId) {
    Call::Repository::Calls live;
    for (Call::Base* call : repository.getAllCallsInGroup(groupId))
        if (call != nullptr && !Call::isTerminalState(call->state()))
            live.push_back(call);
    return live;
}

// The repository files a call where it is told and says nothing back: the move succeeded when the
// call is in the target group afterwards.
bool moveCallInto(Call::Repository& repository, const Call::Repository::EventPointer& event,
                  const krel::string& groupId) {
    repository.moveCall(event, groupId);
    const krel::optional<krel::string> now = repository.getGroupId(event);
    return now && now->view() == groupId.view();
}

// The stream key of a group id; empty for an id that has none (the repository raises for it).
krel::string streamKeyOf(Call::Repository& repository, const krel::string& groupId) {
    try {
        return krel::string(repository.streamKeyOfGroupId(groupId));
    } catch (const krel::exception&) {
        return {};
    }
}

} // namespace

const krel::xml::tree* DefaultCallHandler::transferResultHeaders(Call::Sip& call) { return call.sipHeaders(); }

void DefaultCallHandler::onCallStateChanged(const CallEventPointer& event, Call::State::Type state) {
    assertSequence();
    if (state != Call::State::Terminated || !event)
        return;
    if (event->attribute(krel::string_ref(Rurezizer::EventHistory::CallEvent::xfrKey)).value.empty())
        return;
    const auto repository = services().callRepository.lock();
    Call::Base* call = repository ? repository->getCall(event) : nullptr;
    Call::Sip* sip = call ? call->asSip() : nullptr;
    if (sip == nullptr)
        return;
    const Registrator::Account* account = environment().accountById(sip->accountId().view());
    if (account == nullptr)
        return;
    if (!account->autoHangupOnSuccessfulTransfer) {
        logInfo("Not notifying the transfer result. autoHangupOnSuccessfulTransfer is false");
        return;
    }
    const krel::xml::tree* headers = transferResultHeaders(*sip);
    if (auto s = Rurezizer::callsLogScope.log_debug(KREL_LOCATION))
        s.message(krel::string_ref("Current call headers"))
            .details(headers ? indented(*headers).view() : krel::string_ref("null"));

    krel::xml::tree contact(krel::stable_array<char>("Contact"));
    if (call->asSipPushed() != nullptr) {
        if (const krel::xml::tree* header = headers ? childNamed(*headers, pbxContactHeader) : nullptr) {
            krel::xml::tree dummy(krel::stable_array<char>("dummy"));
            const ::Sip::header_row& parser = ::Sip::find_header(krel::string_ref("Contact"));
            if (!parser.parser(dummy, krel::string_ref("Contact"), header->data.view())) {
                logInfo("Not notifying the transfer result. Invalid contact in X-Pelso-Pbx-Contact");
                return;
            }
            // The header parser files a contact under the list node the message model gives it.
            const krel::xml::tree* list = childNamed(dummy, "Contact-List");
            const krel::xml::tree* parsed = childNamed(list ? *list : dummy, "Contact");
            if (parsed != nullptr)
                contact = *parsed;
            if (auto s = Rurezizer::callsLogScope.log_debug(KREL_LOCATION))
                s.message(krel::string_ref("Parsed pbx contact")).details(indented(contact).view());
        }
    } else {
        const krel::xml::tree* list = headers ? childNamed(*headers, "Contact-List") : nullptr;
        if (list == nullptr) {
            logInfo("Not notifying the transfer result. No Contact found");
            return;
        }
        if (const krel::xml::tree* first = childNamed(*list, "Contact"))
            contact = *first;
    }

    const krel::string displayName(::Sip::without_matching_quotes(
        contact.attributes.value_of(krel::string_ref("display-name")).view()));
    if (displayName.empty()) {
        logInfo("Not notifying the transfer result. No Contact display name found");
        return;
    }
    if (auto s = Rurezizer::callsLogScope.log_info(KREL_LOCATION))
        s.message(krel::string_ref("Notifying the transfer result")).add_field("display name", displayName);
    if (appInterface() != nullptr)
        appInterface()->showCustomAlert(displayName);
}

bool DefaultCallHandler::moveToConference(CallEventPointer event, const krel::string& groupId, Completion done) {
    assertSequence();
    bool moved = false;
    if (const auto repository = services().callRepository.lock()) {
        const Call::Repository::Calls live = liveCallsOfGroup(*repository, groupId);
        if (live.size() == 1) {
            const CallEventPointer other = live[0]->event();
            const krel::string key = streamKeyOf(*repository, groupId);
            const std::string_view otherKey =
                other ? std::string_view(other->streamKey.view().data(), other->streamKey.view().size())
                      : std::string_view();
            if (std::string_view(key.view().data(), key.view().size()) != otherKey) {
                moved = moveCallInto(*repository, event, groupId);
            } else {
                // The target is the other call's own group: both go into a conference of their own,
                // so that neither call's group becomes the conference.
                const krel::string conference = repository->generateUniqueGroupId(krel::string("confcall"));
                const bool first = moveCallInto(*repository, event, conference);
                const bool second = moveCallInto(*repository, other, conference);
                moved = first && second;
                if (repository->hasGroup(conference))
                    repository->setActiveGroup(conference);
            }
            repository->unhold(other);
        } else {
            moved = moveCallInto(*repository, event, groupId);
        }
        repository->unhold(event);
    }
    if (done)
        std::exchange(done, Completion())(moved);
    return moved;
}
