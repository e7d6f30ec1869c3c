/*
 * Turns one keypad digit into SIP INFO messages and a single call to the media bridge. The entry
 * points without collaborators look up the repository and the bridge, wrap them in Collaborators
 * and pass on to the overload that does the work. That overload walks the group's calls, sends
 * INFO itself, and gathers what the bridge must do as bits in a mode, handed over once after the
 * walk. Account settings are read again for every call and digit, so nothing is cached between key
 * presses.
 */
#include "shared/DtmfHelper.h"

#include <string_view>

#include "krel_exception.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallRepository.h"
#include "shared/RTP/BridgeController.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

namespace Rurezizer::DtmfHelper {

namespace {

// The range from tab to carriage return is codes 9 to 13, so line feeds, vertical tabs and form
// feeds count too, whatever the locale.
bool isSpace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimmed(std::string_view text) noexcept {
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

template <class T> krel::shared_ptr<T> service() {
    try {
        return SdkServiceHolder::get<T>().lock();
    } catch (const krel::exception&) {
        // No registry running (shutdown, a tool): nothing to reach.
        return {};
    }
}

// The repository goes in as a raw pointer, so the caller must hold its shared pointer until
// sendDtmf returns; the bridge is captured by value and kept alive by the lambda, which does
// nothing when it is null.
Collaborators sdkCollaborators(const krel::shared_ptr<::Call::Repository>& repository,
                               const krel::shared_ptr<Rtp::Bridge::Controller>& bridge) {
    Collaborators with;
    with.repository = repository.get();
    with.methodsForCall = [](const ::Call::Base& call) { return dtmfMethodsForCall(call); };
    with.bridge = [bridge](std::int32_t mode, char digit, const krel::string& routeKey) {
        if (bridge)
            bridge->sendDtmf(mode, digit, routeKey);
    };
    return with;
}

} // namespace

// Splits the account's order at commas and trims each piece: "info, audio" gives "info" and
// "audio". An empty order gives one empty name, which sendDtmf matches to no method.
Methods dtmfMethodsForCall(const ::Call::Base& call) {
    Methods methods;
    const ::Registrator::Agents* agents = Context::currentOrNull() ? Context::currentRegistratorAgents() : nullptr;
    const ::Registrator::Account* account = agents ? agents->accountById(call.accountId()) : nullptr;
    if (account == nullptr)
        return methods;
    std::string_view order(account->dtmfOrder.data(), static_cast<std::size_t>(account->dtmfOrder.size()));
    while (true) {
        const std::size_t comma = order.find(',');
        methods.names.push_back(krel::string(trimmed(order.substr(0, comma))));
        // Must come before the prefix is removed: npos + 1 wraps to 0, which would leave the text
        // as it is and loop for ever.
        if (comma == std::string_view::npos)
            break;
        order.remove_prefix(comma + 1);
    }
    methods.all = account->dtmfAll;
    return methods;
}

bool sendDtmf(const Collaborators& with, const krel::string& groupId, char digit, bool record) {
    // For a single call that takes all three methods with dtmfAll set, the bits add up to 1 | 4 |
    // 2 = 7.
    std::int32_t mode = 0;
    if (groupId.empty()) {
        mode = localTone;
    } else if (with.repository != nullptr) {
        const krel::optional<std::int32_t> count = with.repository->getGroupCallCount(groupId);
        for (std::int32_t i = 0; count && i < *count; ++i) {
            ::Call::Base* call = with.repository->getCallInGroup(groupId, i);
            if (call == nullptr)
                continue;
            const std::uint32_t caps = call->capabilityFlags();
            const Methods methods = with.methodsForCall ? with.methodsForCall(*call) : Methods();
            for (const krel::string& name : methods.names) {
                const krel::string_ref text = name.view();
                if (text == krel::string_ref("info")) {
                    // INFO needs its capability bit, an established call and a local side not on
                    // hold; failing that, no bit is set and the next name gets its turn.
                    if ((caps & 4U) != 0 && call->holdState().local == ::Call::HoldState::active &&
                        call->state() == ::Call::State::Established) {
                        (void)call->sendDtmf(digit, infoDurationMs);
                        // The digit has already gone out in signalling, so the bridge is asked
                        // only for the keypad tone.
                        mode |= localTone;
                    }
                } else if (text == krel::string_ref("rfc2833")) {
                    if ((caps & 2U) != 0)
                        mode |= rfc2833Events;
                } else if (text == krel::string_ref("audio")) {
                    mode |= inBandTone;
                }
                if (!methods.all && mode != 0)
                    break;
            }
        }
        // Outside the loop, so a digit is recorded once per group however many calls it holds,
        // even if none of them could take it.
        if (record)
            with.repository->appendDtmfDigit(digit, groupId);
    }
    // No call or no usable method: the user still hears the key.
    if (mode == 0)
        mode = localTone;
    if (with.bridge)
        with.bridge(mode, digit, groupId);
    return true;
}

bool sendDtmf(const krel::string& groupId, char digit, bool record) {
    const krel::shared_ptr<::Call::Repository> repository = service<::Call::Repository>();
    const krel::shared_ptr<Rtp::Bridge::Controller> bridge = service<Rtp::Bridge::Controller>();
    return sendDtmf(sdkCollaborators(repository, bridge), groupId, digit, record);
}

bool sendDtmfToActiveGroup(char digit, bool record) {
    const krel::shared_ptr<::Call::Repository> repository = service<::Call::Repository>();
    if (!repository)
        return false;
    const krel::optional<krel::string> active = repository->getActiveGroupId();
    if (!active)
        return false;
    const krel::shared_ptr<Rtp::Bridge::Controller> bridge = service<Rtp::Bridge::Controller>();
    return sendDtmf(sdkCollaborators(repository, bridge), *active, digit, record);
}

} // namespace Rurezizer::DtmfHelper
