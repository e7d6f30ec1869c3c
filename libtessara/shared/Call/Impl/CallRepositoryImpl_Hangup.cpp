// Hanging up many calls at once, and putting a call back into a group of its own history stream.
#include "shared/Call/Impl/CallRepositoryImpl.h"

// Music-on-hold sources are passed on and dropped here.
#include "Rtp_Audio.h"

namespace Call {

void RepositoryImpl::hangupLiveCalls(const krel::string& reason, const krel::string* accountKey) {
    // No lock: a hang-up reaches the repository later, through the loop, so the live list holds
    // still while this walks it; its length is taken once all the same.
    const std::int32_t count = mStorage.callCount(false);
    for (std::int32_t i = 0; i < count; ++i) {
        const RepositoryStorage::CallPointer details = mStorage.callAt(i, false);
        if (!details || isTerminalState(details->call->state()))
            continue;
        if (accountKey && details->call->accountKey().view() != accountKey->view())
            continue;
        // Each call gets its own copy: a call kind may keep the text beyond the hang-up.
        const krel::string copy(reason);
        details->call->hangup(copy.view());
    }
}

void RepositoryImpl::hangupCalls(const krel::string& accountKey, const krel::string& reason) {
    KREL_ASSERT_SEQUENCE(mSequence);
    hangupLiveCalls(reason, &accountKey);
}

void RepositoryImpl::regroupCallByStreamKey(const ObjectId& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    regroupCallByStreamKey(getEvent(id));
}

void RepositoryImpl::regroupCallByStreamKey(const EventPointer& id) {
    KREL_ASSERT_SEQUENCE(mSequence);
    // getGroupId reports a call it does not hold in its own log.
    const krel::optional<krel::string> groupId = getGroupId(id);
    if (!groupId || !id)
        return;
    const krel::array_const_ref<char> filedUnder = streamKeyOfGroupId(*groupId);
    const krel::string& own = id->streamKey;
    if (filedUnder == own.view())
        return;
    moveCall(id, generateUniqueGroupId(own));
}

} // namespace Call
