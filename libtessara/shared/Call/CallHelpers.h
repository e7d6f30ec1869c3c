// Small questions about the calls of the call repository (how many are in some states, whether a
// live call exists overall, on an account or in a group, whether one records) and two actions on
// them (a location update to every live call; a call's media descriptions for the screens). A live
// call is one whose state is not terminal; a state out of the enumeration counts as live.
//
// Each function takes the repository's list once (the repository locks itself while it copies it) and
// reads the calls' states afterwards without a lock.
//
// Thread: the main thread.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_string.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallRepository.h"

namespace Call {

// States kept in ascending order without duplicates (membership by binary search).
using StateSet = krel::array<int>;

std::int32_t countEstablishedCalls(Repository& repository);
std::int32_t countLiveCalls(Repository& repository);
std::int32_t countLiveCallsInGroup(Repository& repository, const krel::string& groupId);
std::int32_t countCallsInStates(Repository& repository, const StateSet& states);
bool hasLiveCall(Repository& repository);
bool hasLiveCallOnAccount(Repository& repository, krel::string_ref accountId);
bool hasCallInStates(Repository& repository, const StateSet& states);
bool hasRecordingCall(Repository& repository);
// Reaches the SDK's repository itself; false when it is gone.
bool hasEstablishedCallInGroup(const krel::string& groupId);
bool hasLiveCallInGroup(Repository& repository, const krel::string& groupId);
// Whether a call of the group has its first medium active.
bool hasCallInGroupWithMediaFlag(Repository& repository, const krel::string& groupId);
void sendLocationToLiveCalls(Repository& repository);
// The two media of a stream description with their codecs' display names ("?" when unknown).
void makeCallMediaInfo(MediaDescriptions& out, const CodecStatus& streams);

} // namespace Call
