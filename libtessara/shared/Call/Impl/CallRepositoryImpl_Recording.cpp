// Recording a call group: each call records itself; the repository remembers the group's state,
// which callers read to toggle the recording and the audio taps read to feed the recorders.
#include "shared/Call/Impl/CallRepositoryImpl.h"

// Music-on-hold sources are passed on and dropped here.
#include "Rtp_Audio.h"

#include "shared/Logs/CallTrackingLogScope.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

namespace Call {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

void logMissingGroup(krel::string_ref message, const krel::string& groupId,
                     krel::location where = krel::location::current()) {
    if (auto log = Rurezizer::callsLogScope.log_info(where)) {
        log.message(message);
        log.add_field("Group ID", groupId);
    }
}

} // namespace

bool RepositoryImpl::recordMultichannelSetting() {
    const auto preferences = sharedPreferences();
    return preferences && preferences->keys().recordMultichannel.getCurrentValue();
}

std::int32_t RepositoryImpl::isRecordingGroup(const krel::string& groupId) {
    KREL_ASSERT_SEQUENCE(mSequence);
    const Guard held(mLock);
    const RepositoryStorage::GroupPointer group = mStorage.findGroup(groupId.view());
    if (!group) {
        logMissingGroup("isRecordingGroup called for non-existing group", groupId);
        return RecordingStatus::notRecording;
    }
    return group->recordingState;
}

bool RepositoryImpl::startRecordingGroup(const krel::string& groupId) {
    KREL_ASSERT_SEQUENCE(mSequence);
    // Read before anything else, so that every call of this start records the same way.
    const bool multichannel = recordMultichannelSetting();
    RepositoryStorage::GroupPointer group;
    krel::array<Base*> members;
    {
        const Guard held(mLock);
        group = mStorage.findGroup(groupId.view());
        if (group && group->group)
            members = group->group->calls();
    }
    if (!group) {
        logMissingGroup("startRecordingGroup called for non-existing group", groupId);
        return false;
    }
    // The calls start outside the lock: a recorder opens its file, which the audio taps must not
    // wait for. The first refusal stops the walk; the calls before it keep recording.
    for (Base* call : members)
        if (!call->startRecording(multichannel))
            return false;
    const Guard held(mLock);
    // Written only when the group is still the one whose calls were started.
    if (mStorage.findGroup(groupId.view()) == group)
        group->recordingState = RecordingStatus::recording;
    return true;
}

bool RepositoryImpl::pauseRecordingGroup(const krel::string& groupId) {
    KREL_ASSERT_SEQUENCE(mSequence);
    RepositoryStorage::GroupPointer group;
    krel::array<Base*> members;
    {
        const Guard held(mLock);
        group = mStorage.findGroup(groupId.view());
        if (group && group->group)
            members = group->group->calls();
    }
    if (!group) {
        logMissingGroup("pauseRecordingGroup called for non-existing group", groupId);
        return false;
    }
    for (Base* call : members)
        if (!call->pauseRecording())
            return false;
    const Guard held(mLock);
    if (mStorage.findGroup(groupId.view()) == group)
        group->recordingState = RecordingStatus::paused;
    return true;
}

} // namespace Call
