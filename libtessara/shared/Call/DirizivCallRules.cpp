/*
 * Holds the decisions of the call object as functions of their arguments alone: no engine call,
 * clock or stored state is read. A state change passes through two of them, deriveState turning
 * the engine's number into a call state and eventUpdateFor turning the step between two such
 * states into what the history records. The others build or parse signalling texts, weigh quality
 * figures and decide on media restarts. The one value changed in place is the running average,
 * which the caller keeps between refreshes.
 */
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "shared/Call/DirizivCall.h"

namespace Call::EngineCallRules {

namespace {

krel::string text(std::string_view s) {
    return krel::string(krel::string_ref(s.data(), static_cast<std::int32_t>(s.size())));
}

// The view borrows the characters of its argument, so it must not outlive that string.
std::string_view view(krel::string_ref s) noexcept {
    return std::string_view(s.data(), static_cast<std::size_t>(s.size()));
}

} // namespace

State::Type deriveState(const StateInputs& in) noexcept {
    switch (in.engineState) {
    case IncomingActive:
    case IncomingActiveStartingEarlySession:
    case IncomingActiveWithEarlySession:
        // The ignored flag counts only while the INVITE is still offered; once the engine reports
        // a final state, that state decides.
        return in.ignored ? State::IncomingIgnored : State::IncomingRinging;
    case IncomingRejected:
        return State::IncomingRejected;
    case IncomingMissed:
        return in.answeredElsewhere ? State::IncomingAnsweredElsewhere : State::IncomingMissed;
    case IncomingIgnored:
        return State::IncomingIgnored;
    case IncomingForwarded:
        return State::IncomingForwarded;
    case Trying:
        // The engine has one Trying state for both directions, so the direction and the answered
        // flag tell an incoming call being set up from an outgoing one.
        if (in.incoming)
            return in.answered ? State::IncomingAnswered : State::IncomingTrying;
        return State::Trying;
    case Ringing:
        return State::Ringing;
    case Established:
        return State::Established;
    case Terminated:
        return State::Terminated;
    case Unauthorized:
        return State::Unauthorized;
    case CalledPartyBusy:
        return State::Busy;
    case RedirectedToAlternativeService:
        return State::RedirectedToAlternativeService;
    case Error:
        return State::Error;
    default:
        // IncomingReplacedAnotherCall too: the call lives on in the call it replaced.
        return State::Unknown;
    }
}

// Looks at the previous state first, because the same new state means different results for
// outgoing and incoming calls: Established gives 16 after Ringing but 1 after IncomingRinging. An
// unchanged state, or a previous state outside both groups, gives an empty update, so a call that
// has already ended does not overwrite its result.
EventUpdate eventUpdateFor(State::Type previous, State::Type current, bool endedLocally) noexcept {
    EventUpdate update;
    if (previous == current)
        return update;
    if (previous == State::Trying || previous == State::Ringing) {
        switch (current) {
        case State::Ringing:
            break;
        case State::Busy:
            update.result = 8;
            update.withResponseCode = true;
            break;
        case State::Established:
            update.result = 16;
            update.stampAnswerTime = true;
            break;
        case State::Error:
            update.result = 128;
            update.withResponseCode = true;
            break;
        case State::Unauthorized:
            // Same result as Error, but without asking for the response code.
            update.result = 128;
            break;
        case State::Terminated:
            update.result = endedLocally ? 64 : 32;
            break;
        default:
            update.unexpected = true;
            break;
        }
        return update;
    }
    // This compares enum values, so it relies on the order in which State::Type declares the
    // incoming states; a state added or moved there changes what counts as incoming here.
    if (previous >= State::IncomingAnswered && previous <= State::IncomingIgnored) {
        switch (current) {
        case State::IncomingAnswered:
        case State::IncomingTrying:
        case State::IncomingIgnored:
            break;
        case State::IncomingRejected:
            update.result = 4;
            update.recordRejectedByUser = true;
            break;
        case State::IncomingMissed:
            update.result = 2;
            break;
        case State::Established:
            update.result = 1;
            update.stampAnswerTime = true;
            break;
        case State::Error:
            update.result = 2;
            update.withResponseCode = true;
            break;
        case State::Terminated:
            // Ending the call locally before it is established gives the same result as a
            // rejection, but leaves recordRejectedByUser unset.
            update.result = endedLocally ? 4 : 2;
            break;
        case State::IncomingForwarded:
            update.result = 256;
            break;
        case State::IncomingAnsweredElsewhere:
            update.result = 1024;
            break;
        default:
            // An incoming call that goes somewhere it never goes on its own is not known to have been
            // answered: it counts as missed, so that the user still sees it.
            update.unexpected = true;
            update.result = 2;
            break;
        }
    }
    return update;
}

std::int32_t holdStateValue(std::int32_t sessionHold) noexcept {
    switch (sessionHold) {
    case 0:
        return HoldState::active;
    case 1:
        return HoldState::held;
    default:
        return HoldState::unknown;
    }
}

krel::string dialogIdText(krel::string_ref callId, krel::string_ref localTag, krel::string_ref remoteTag) {
    std::string out(view(callId));
    // With one tag set both separators are still written, so "abc" with only the remote tag "r1"
    // gives "abc||r1". The text thus has one part or three, the forms pushCallIdFor accepts.
    if (!localTag.empty() || !remoteTag.empty()) {
        out += '|';
        out += view(localTag);
        out += '|';
        out += view(remoteTag);
    }
    return text(out);
}

krel::optional<krel::string> pushCallIdFor(krel::string_ref value, bool useDialogId) {
    const std::string_view all = view(value);
    std::string_view parts[3];
    const std::size_t first = all.find('|');
    if (first == std::string_view::npos) {
        parts[0] = all;
    } else {
        const std::size_t second = all.find('|', first + 1);
        // Two parts, or more than three, are no form the far end writes: nothing is taken from them.
        if (second != std::string_view::npos && all.find('|', second + 1) == std::string_view::npos) {
            parts[0] = all.substr(0, first);
            parts[1] = all.substr(first + 1, second - first - 1);
            parts[2] = all.substr(second + 1);
        }
    }
    // Tags matter only when the dialog id is wanted. "abc|x|y" gives "abc|x|y" with useDialogId
    // and "abc" without; "abc" and "abc||" give "abc" either way. "|x|y" is kept whole with
    // useDialogId and gives nothing without it. A value refused above has three empty parts and
    // ends in one of the two empty returns.
    const bool hasTags = !parts[1].empty() || !parts[2].empty();
    const bool full = hasTags ? useDialogId : (parts[0].empty() ? useDialogId : false);
    if (full && parts[0].empty() && !hasTags)
        return {};
    if (!full && parts[0].empty())
        return {};
    if (!full)
        return text(parts[0]);
    return dialogIdText(krel::string_ref(parts[0].data(), static_cast<std::int32_t>(parts[0].size())),
                        krel::string_ref(parts[1].data(), static_cast<std::int32_t>(parts[1].size())),
                        krel::string_ref(parts[2].data(), static_cast<std::int32_t>(parts[2].size())));
}

bool isDtmfInfoDigit(char digit) noexcept {
    // Lower-case a to d are refused, not converted.
    return (digit >= '0' && digit <= '9') || digit == '*' || digit == '#' || (digit >= 'A' && digit <= 'D');
}

// The digit is written unchecked, so callers must have passed it through isDtmfInfoDigit. '5' and
// 160 give the lines "Signal=5" and "Duration=160", each ended by CR LF.
krel::string dtmfInfoBody(char digit, std::int32_t durationMs) {
    std::string body = "Signal=";
    body += digit;
    body += "\r\nDuration=";
    body += std::to_string(durationMs);
    body += "\r\n";
    return text(body);
}

krel::optional<std::int32_t> answerAfterSeconds(const std::vector<krel::string>& values) {
    for (const krel::string& value : values) {
        const std::string_view s = view(value.view());
        std::int32_t parsed = 0;
        const char* begin = s.data();
        const char* end = s.data() + s.size();
        // A leading '+' is no part of a decimal integer here; from_chars refuses it too.
        const auto [stop, error] = std::from_chars(begin, end, parsed, 10);
        // The whole text must be used up: for "5s" from_chars reads 5 but stops before the end, so
        // the value is skipped. A number beyond 32 bits reports an error and is skipped too, and
        // the search goes on with the next value.
        if (s.empty() || error != std::errc() || stop != end)
            continue;
        // A negative value is a decision, unlike an unreadable one: "-1" followed by "5" gives no
        // delay, while "x" followed by "5" gives 5.
        if (parsed < 0)
            return {};
        return parsed;
    }
    return {};
}

std::vector<krel::string> answerAfterValues(const krel::xml::tree* callInfoList) {
    std::vector<krel::string> values;
    if (!callInfoList)
        return values;
    for (const krel::xml::tree& entry : callInfoList->nodes) {
        // An entry without parameters, or without this one, adds nothing, so positions in the
        // result need not match positions in the list.
        const std::int32_t at = entry.find_node_index("Params");
        if (at < 0)
            continue;
        if (const krel::xml::attribute* value = entry.nodes[at].attributes.find("answer-after"))
            values.push_back(krel::string(value->value.view()));
    }
    return values;
}

void updateAverage(RunningAverage& average, double current, double secondsSinceLast, double callDuration) noexcept {
    // One NaN or infinity would stay in the average for the rest of the call, so such a figure is
    // dropped, even as the first.
    if (!std::isfinite(current))
        return;
    // The first figure is taken as it is, whatever the call's duration, and gives later ones
    // something to be weighed against.
    if (!average.started) {
        average.value = current;
        average.started = true;
        return;
    }
    // Before the call is answered its duration is 0: the old weights would divide by zero (or by a
    // negative span), so the average waits for a call that has lasted at least the new interval.
    if (!(callDuration > 0) || !(secondsSinceLast > 0) || !std::isfinite(callDuration))
        return;
    // The time the held average stands for. The negated comparisons here and above also turn away
    // NaN, which a plain "less than" test would let through.
    const double before = callDuration - secondsSinceLast;
    if (!(before >= 0))
        return;
    // With an average of 2, a new figure of 6, 5 seconds since the last refresh and a duration of
    // 20, this is (15 * 2 + 5 * 6) / 20 = 3.
    average.value = (before * average.value + secondsSinceLast * current) / callDuration;
}

NetworkResetStrategy networkResetStrategyFrom(std::string_view text) noexcept {
    if (text == "always")
        return NetworkResetStrategy::Always;
    if (text == "if_different")
        return NetworkResetStrategy::IfDifferent;
    return NetworkResetStrategy::IfNeeded;
}

bool shouldRestartMedia(NetworkResetStrategy strategy, const std::vector<NetworkInterfaceInfo>& usable,
                        const NetworkInterfaceInfo& inUse) noexcept {
    // Applies to every strategy, and the front() below depends on the list not being empty.
    if (usable.empty())
        return true;
    switch (strategy) {
    case NetworkResetStrategy::Always:
        return true;
    case NetworkResetStrategy::IfNeeded:
        // Any usable interface with the name in use is enough to keep the media, even if a better
        // one is listed before it. With wifi listed before cellular and cellular in use, IfNeeded
        // keeps the media and IfDifferent restarts them.
        for (const NetworkInterfaceInfo& candidate : usable)
            if (candidate.name == inUse.name.view())
                return false;
        return true;
    case NetworkResetStrategy::IfDifferent:
    default: {
        const NetworkInterfaceInfo& best = usable.front();
        const bool sameName = best.name == inUse.name.view();
        // An unknown index or address must not count as a match, or two unknowns would look like
        // the same interface. The name alone is not enough: if neither index nor address confirms
        // it, the media restart.
        const bool sameIndex = best.index != 0 && best.index == inUse.index;
        const bool sameAddress = !best.address.empty() && best.address == inUse.address.view();
        return !(sameName && (sameIndex || sameAddress));
    }
    }
}

} // namespace Call::EngineCallRules
