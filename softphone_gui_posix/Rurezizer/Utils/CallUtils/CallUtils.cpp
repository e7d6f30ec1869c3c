#include "Rurezizer/Utils/CallUtils/CallUtils.h"

#include "shared/Call/CallHelpers.h"
#include "shared/Call/CallRepository.h"
#include "shared/SdkServiceHolder.h"

namespace CallUtils {

namespace {

krel::shared_ptr<Call::Repository> repository() {
    return Rurezizer::SdkServiceHolder::get<Call::Repository>().lock();
}

} // namespace

bool hasIncomingCall() {
    const krel::shared_ptr<Call::Repository> calls = repository();
    return calls && Call::hasCallInStates(*calls, Call::StateSet{Call::State::IncomingTrying, Call::State::IncomingRinging});
}

bool hasEstablishedCall() {
    const krel::shared_ptr<Call::Repository> calls = repository();
    return calls && Call::countEstablishedCalls(*calls) > 0;
}

bool hasLiveCall() {
    const krel::shared_ptr<Call::Repository> calls = repository();
    return calls && Call::hasLiveCall(*calls);
}

} // namespace CallUtils
