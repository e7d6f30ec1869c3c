#include "gui.softphone/shared/Call/CallStateTexts.h"

namespace Rurezizer::CallStateTexts {

namespace {

using Key = krel::array_const_ref<char>;

bool is(Key status, const char* code) {
    return status == Key(code);
}

Translations::KeyedTranslationRequest keyed(Key key) {
    return Translations::makeKeyedTranslationRequest(key);
}

} // namespace

Key callStateTranslationKey(::Call::State::Type state, Key status) {
    using namespace ::Call::State;
    switch (state) {
    case Trying:
        return "tarvento_call_state_trying";
    case Ringing:
        return "tarvento_call_state_ringing";
    case Busy:
        if (is(status, "603"))
            return "tarvento_call_state_busy_603";
        if (is(status, "480"))
            return "tarvento_call_state_busy_480";
        return "tarvento_call_state_busy";
    case IncomingAnswered:
        return "tarvento_call_state_incoming_answered";
    case IncomingTrying:
        return "tarvento_call_state_incoming_trying";
    case IncomingRinging:
        return "tarvento_call_state_incoming_ringing";
    case IncomingIgnored:
        return "tarvento_call_state_incoming_ignored";
    case IncomingRejected:
        return "tarvento_call_state_incoming_rejected";
    case IncomingMissed:
        return "tarvento_call_state_incoming_missed";
    case Established:
        return "tarvento_call_state_established";
    case Error:
        return is(status, "480") ? "tarvento_call_state_error_480" : "tarvento_call_state_error";
    case Unauthorized:
        return "tarvento_call_state_unauthorized";
    case Terminated:
        return "tarvento_call_state_terminated";
    case IncomingForwarded:
        return "tarvento_call_state_incoming_forwarded";
    case IncomingAnsweredElsewhere:
        return "tarvento_call_state_incoming_answered_elsewhere";
    case RedirectedToAlternativeService:
        return "tarvento_call_state_redirected_to_alternative_service";
    default:
        return "tarvento_call_state_unknown";
    }
}

Translations::KeyedTranslationRequest callStateText(::Call::State::Type state, Key status) {
    return keyed(callStateTranslationKey(state, status));
}

Key callFailureTranslationKey(::Call::State::Type state, Key status) {
    if (state == ::Call::State::Unauthorized)
        return "call_failed_unauthorized";
    if (state == ::Call::State::Busy) {
        if (is(status, "603"))
            return "tarvento_callee_is_busy_603";
        if (is(status, "480"))
            return "tarvento_callee_is_busy_480";
        return "callee_is_busy";
    }
    if (is(status, "404"))
        return "callee_not_found";
    if (is(status, "480"))
        return "tarvento_call_failed_480";
    return "call_failed";
}

Translations::KeyedTranslationRequest callFailureText(::Call::State::Type state, Key status) {
    return keyed(callFailureTranslationKey(state, status));
}

Key callResultBaseKey(const CallResultSummary& summary) {
    using Reason = ::Call::RejectReason::Type;
    const Key code = summary.errorCode.view();
    switch (summary.result) {
    case 1:
        return "tarvento_call_result_accepted";
    case 2:
        return "tarvento_call_result_missed";
    case 4:
        if (summary.rejectReason) {
            switch (summary.rejectReason->get()) {
            case Reason::id::User:
                return "call_rejected_by_user";
            case Reason::id::Dnd:
                return "call_rejected_by_dnd";
            case Reason::id::Blocked:
                return "call_rejected_by_blocked";
            case Reason::id::SystemDnd:
                return "call_rejected_by_system_dnd";
            case Reason::id::Network:
                return "call_rejected_by_network";
            case Reason::id::LocationPolicy:
                return "call_rejected_by_location_policy";
            default:
                break;
            }
        }
        return "tarvento_call_result_rejected";
    case 8:
        // The busy-everywhere result reads as its own key, without "busy" in it, unlike the state's.
        if (is(code, "603"))
            return "tarvento_call_result_603";
        if (is(code, "480"))
            return "tarvento_call_result_busy_480";
        return "tarvento_call_result_busy";
    case 16:
        return "tarvento_call_result_answered";
    case 32:
        return "tarvento_call_result_unanswered";
    case 64:
        return "tarvento_call_result_canceled";
    case 128:
        if (is(code, "480"))
            return "tarvento_call_result_error_480";
        if (is(code, "404"))
            return "tarvento_call_result_error_404";
        return "tarvento_call_result_error";
    case 256:
        return "tarvento_call_result_forwarded";
    case 512:
        return "tarvento_call_result_initiated";
    case 1024:
        return "tarvento_call_result_answered_elsewhere";
    case 2048:
        return "tarvento_call_result_transferred";
    default:
        return "tarvento_call_result_unknown";
    }
}

krel::string callResultTranslationKey(const CallResultSummary& summary, std::int32_t form) {
    krel::string key(callResultBaseKey(summary));
    if (form == callResultShortForm)
        key.append(Key("_short"));
    return key;
}

Translations::KeyedTranslationRequest callResultText(const CallResultSummary& summary, std::int32_t form) {
    Translations::KeyedTranslationRequest request;
    request.key = callResultTranslationKey(summary, form);
    return request;
}

} // namespace Rurezizer::CallStateTexts
