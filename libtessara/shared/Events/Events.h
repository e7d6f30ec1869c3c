// The SDK-wide events that have no natural owner to subscribe to, carried by the event bus
// (GenericBus.h). The records' other fields belong to the parts that post and read them.
#pragma once

#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "krel_variant.h"
#include "shared/Reset/ResetMode.h"

namespace Events::Event {

struct SimulatedMicrophoneTimeout {};
struct SettingsChanged {};
struct OnSettingsChanged {};
struct RestoreUserFailed {};
struct RestoreSuccess {};
// A scheduled reset has been carried out.
struct ResetFinished {
    Rurezizer::Reset::ResetMode mode = Rurezizer::Reset::ResetMode::reset();
    Rurezizer::Reset::ResetReason reason = Rurezizer::Reset::ResetReason::RegularAppStart();
};

struct SignificantHttpResponseReceived {
    KREL_STRING_ENUM(Meaning, (logout, 0, "logout"));

    Meaning meaning = Meaning::logout();
};

struct ReprovisioningComplete {};
struct RequestReprovisioning {};

// The only record that owns heap data.
struct FunctionInvoked {
    // Empty (valueless), a text of its own, or a shared text.
    using Argument = krel::variant<krel::string, krel::stable_array<char>>;

    Argument argument;
    krel::stable_array<char> name;
};

} // namespace Events::Event

namespace Events {

// The alternatives' indices are fixed: subscribers and posters agree on them.
using SdkEvent = krel::variant<Event::SimulatedMicrophoneTimeout, // 0
                               Event::SettingsChanged,            // 1
                               Event::OnSettingsChanged,          // 2
                               Event::RestoreUserFailed,          // 3
                               Event::RestoreSuccess,             // 4
                               Event::ResetFinished,              // 5
                               Event::SignificantHttpResponseReceived, // 6
                               Event::ReprovisioningComplete,     // 7
                               Event::RequestReprovisioning,      // 8
                               Event::FunctionInvoked>;           // 9

} // namespace Events
