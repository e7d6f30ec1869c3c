#include "shared/Call/CallHelpers.h"

#include <algorithm>

#include "shared/SdkServiceHolder.h"

namespace Call {

namespace {

bool live(const Base& call) {
    return !isTerminalState(call.state());
}

bool inSet(const StateSet& states, State::Type state) {
    return std::binary_search(states.begin(), states.end(), static_cast<int>(state));
}

template <class Test> std::int32_t countIn(const Repository::ConstCalls& calls, Test test) {
    std::int32_t n = 0;
    for (const Base* call : calls)
        if (call && test(*call))
            ++n;
    return n;
}

template <class Test> bool anyIn(const Repository::ConstCalls& calls, Test test) {
    return std::any_of(calls.begin(), calls.end(), [&](const Base* call) { return call && test(*call); });
}

bool established(const Base& call) {
    return call.state() == State::Established;
}

void describe(MediaDescription& out, const CodecStatus::Medium& medium, krel::string (*name)(krel::string_ref)) {
    out.active = medium.active;
    out.secure = medium.secure;
    out.sendCodec = medium.sendCodec;
    out.receiveCodec = medium.receiveCodec;
    out.sendCodecName = name(medium.sendCodec.view());
    out.receiveCodecName = name(medium.receiveCodec.view());
}

} // namespace

std::int32_t countEstablishedCalls(Repository& repository) {
    return countIn(repository.getAllCallsConst(false), established);
}

std::int32_t countLiveCalls(Repository& repository) {
    return countIn(repository.getAllCallsConst(false), live);
}

std::int32_t countLiveCallsInGroup(Repository& repository, const krel::string& groupId) {
    return countIn(repository.getAllCallsInGroupConst(groupId), live);
}

std::int32_t countCallsInStates(Repository& repository, const StateSet& states) {
    return countIn(repository.getAllCallsConst(false), [&](const Base& call) { return inSet(states, call.state()); });
}

bool hasLiveCall(Repository& repository) {
    return anyIn(repository.getAllCallsConst(false), live);
}

bool hasLiveCallOnAccount(Repository& repository, krel::string_ref accountId) {
    return anyIn(repository.getAllCallsConst(false),
                 [&](const Base& call) { return live(call) && call.accountId().view() == accountId; });
}

bool hasCallInStates(Repository& repository, const StateSet& states) {
    return anyIn(repository.getAllCallsConst(false), [&](const Base& call) { return inSet(states, call.state()); });
}

bool hasRecordingCall(Repository& repository) {
    return anyIn(repository.getAllCallsConst(false),
                 [](const Base& call) { return call.recordingStatus().state == RecordingStatus::recording; });
}

bool hasEstablishedCallInGroup(const krel::string& groupId) {
    const krel::shared_ptr<Repository> repository = Rurezizer::SdkServiceHolder::get<Repository>().lock();
    return repository && anyIn(repository->getAllCallsInGroupConst(groupId), established);
}

bool hasLiveCallInGroup(Repository& repository, const krel::string& groupId) {
    return anyIn(repository.getAllCallsInGroupConst(groupId), live);
}

bool hasCallInGroupWithMediaFlag(Repository& repository, const krel::string& groupId) {
    return anyIn(repository.getAllCallsInGroupConst(groupId),
                 [](const Base& call) { return call.mediaDescriptions().first.active; });
}

void sendLocationToLiveCalls(Repository& repository) {
    for (Base* call : repository.getAllCalls(false))
        if (call && live(*call))
            call->sendLocationUpdate();
}

void makeCallMediaInfo(MediaDescriptions& out, const CodecStatus& streams) {
    describe(out.first, streams.media[0], &firstCatalogueCodecName);
    describe(out.second, streams.media[1], &secondCatalogueCodecName);
}

} // namespace Call
