// A keypad digit during a call, sent the way each call's account prefers: SIP INFO (sent here),
// RFC 2833 events or an in-band tone (made by the media bridge, which also plays the local keypad
// tone). "dtmfOrder" lists the methods in order of preference ("info", "rfc2833", "audio"; other
// names are skipped); "dtmfAll" uses every applicable one instead of the first.
//
// Thread: the main thread.
#pragma once

#include <cstdint>
#include <functional>

#include "krel_array.h"
#include "krel_string.h"

namespace Call {
class Base;
class Repository;
} // namespace Call

namespace Rurezizer::DtmfHelper {

struct Methods {
    krel::array<krel::string> names;
    bool all = false;
};

// Mode bits the media bridge takes.
inline constexpr std::int32_t localTone = 1;
inline constexpr std::int32_t inBandTone = 2;
inline constexpr std::int32_t rfc2833Events = 4;
// A SIP INFO digit's duration.
inline constexpr std::int32_t infoDurationMs = 250;

// The DTMF settings of the call's account; none when the registration agents know no such account.
Methods dtmfMethodsForCall(const ::Call::Base& call);

// The digit to every call of the repository's active group; false (and nothing done) without one.
bool sendDtmfToActiveGroup(char digit, bool record);
// The digit to every call of the group (an empty id: the local keypad tone only); always true.
bool sendDtmf(const krel::string& groupId, char digit, bool record);

// What sendDtmf reaches: the repository, the account settings of a call and the media bridge's
// sendDtmf (mode, digit, route key). The functions above use the SDK's.
struct Collaborators {
    ::Call::Repository* repository = nullptr;
    std::function<Methods(const ::Call::Base&)> methodsForCall;
    std::function<void(std::int32_t mode, char digit, const krel::string& routeKey)> bridge;
};
bool sendDtmf(const Collaborators& with, const krel::string& groupId, char digit, bool record);

} // namespace Rurezizer::DtmfHelper
