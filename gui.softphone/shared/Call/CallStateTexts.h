// The translation keys under which the screens describe a call: its current state, why an outgoing
// call failed, and the result its history entry records. A SIP status refines a key only where it
// changes what the user should read; it is compared as a whole text, so only a three-character
// status such as "480" can match.
//
// The keys are constants; the texts behind them are the translations'. A key-returning function
// gives a literal that lives as long as the program, except callResultTranslationKey, whose short
// form is built. Pure functions; any thread.
#pragma once

#include "krel_optional.h"
#include "krel_string.h"
#include "shared/Call/CallState.h"
#include "shared/Call/RejectReason.h"
#include "shared/Translations/TranslationRequest.h"

#include <cstdint>

namespace Rurezizer::CallStateTexts {

// What a call event recorded of its end.
struct CallResultSummary {
    // The event's "callResult": exactly one flag (1 accepted, 2 missed, 4 rejected, 8 busy,
    // 16 answered, 32 unanswered, 64 canceled, 128 error, 256 forwarded, 512 initiated,
    // 1024 answered elsewhere, 2048 transferred); any other value is an unknown result.
    std::int32_t result = 0;
    // The event's "callErrorCode", a SIP status.
    krel::string errorCode;
    krel::optional<::Call::RejectReason::Type> rejectReason;
};

// The form of callResultTranslationKey that appends "_short"; every other value is the full form.
constexpr std::int32_t callResultShortForm = 1;

krel::array_const_ref<char> callStateTranslationKey(::Call::State::Type state, krel::array_const_ref<char> status);
Translations::KeyedTranslationRequest callStateText(::Call::State::Type state, krel::array_const_ref<char> status);

// What the desktop shows when a call ends Busy, in Error or Unauthorized; any other state gets the
// text of its status alone.
krel::array_const_ref<char> callFailureTranslationKey(::Call::State::Type state, krel::array_const_ref<char> status);
Translations::KeyedTranslationRequest callFailureText(::Call::State::Type state, krel::array_const_ref<char> status);

krel::array_const_ref<char> callResultBaseKey(const CallResultSummary& summary);
// The base key, with "_short" appended for callResultShortForm.
krel::string callResultTranslationKey(const CallResultSummary& summary, std::int32_t form);
Translations::KeyedTranslationRequest callResultText(const CallResultSummary& summary, std::int32_t form);

} // namespace Rurezizer::CallStateTexts
