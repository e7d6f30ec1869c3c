// The call log's services while no synchronisation agent exists, the refusals of the media download
// service, and the playback-control service's subscribers.
#include <gtest/gtest.h>

#include "krel_message_pump.h"
#include "shared/CallLog/Impl/CallLogMediaDownloadServiceImpl.h"
#include "shared/CallLog/Impl/CallLogServiceImpl_Empty.h"
#include "shared/Media/Impl/PlaybackControlServiceImpl.h"

#include <string>
#include <vector>

namespace {

using Rurezizer::CallLog::Error;
using Rurezizer::CallLog::MediaResult;

TEST(CallLogServiceEmpty, StandsIdleWithASuccessAndRefusesVoicemailRequestsLater) {
    krel::message_pump pump;
    Rurezizer::CallLog::CallLogServiceImpl_Empty service;
    std::vector<std::string> states;
    // The text is copied by pointer and length into an owned string, because the state reference
    // is only used inside the callback while the list is compared after it.
    auto a = service.getCallFetchStateOnBelt().subscribe([&](const Rurezizer::BTP::State& s) {
        states.emplace_back(s.to_string().data(), s.to_string().size());
    });
    auto b = service.getVoiceMailFetchStateOnBelt().subscribe([&](const Rurezizer::BTP::State& s) {
        states.emplace_back(s.to_string().data(), s.to_string().size());
    });
    int successes = 0;
    auto c = service.getCallFetchResultOnBelt().subscribe(
        [&](const krel::result<void, krel::error_stack>& r) { successes += r.has_value() ? 1 : 0; });
    auto d = service.getVoiceMailFetchResultOnBelt().subscribe(
        [&](const krel::result<void, krel::error_stack>& r) { successes += r.has_value() ? 1 : 0; });
    // The pump has not run yet, so both states and both successes were handed over during the
    // subscribe calls themselves. A subscriber to this service need not wait for a loop turn to
    // learn where it stands.
    EXPECT_EQ(states, (std::vector<std::string>{"Idle", "Idle"}));
    EXPECT_EQ(successes, 2);

    int failures = 0;
    service.deleteVoiceMail(1, [&](const krel::result<void, krel::error_stack>& r) { failures += r.has_error() ? 1 : 0; });
    service.markVoiceMailAsRead(2, [&](const krel::result<void, krel::error_stack>& r) { failures += r.has_error() ? 1 : 0; });
    // Never inside the call.
    EXPECT_EQ(failures, 0);
    // The two refusals arrive only when the loop runs, so a caller can finish its own work after
    // the request before its callback is entered.
    pump.run_until_idle();
    EXPECT_EQ(failures, 2);
}

TEST(CallLogMediaDownloadService, RefusesNamesThatAreNoPlainSegment) {
    krel::message_pump pump;
    Rurezizer::CallLog::CallLogMediaDownloadServiceImpl service({}, {}, krel::filesystem2::path(krel::string_ref("/tmp/none")));
    // The empty name, the two dot names, and names with a slash or a backslash are each refused.
    // Only a single path segment could stay inside the service's folder.
    for (const char* name : {"", ".", "..", "../x.wav", "a/b.wav", "x\\y"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> results;
        Rurezizer::CallLog::Callbacks callbacks;
        callbacks.onResult = [&](const MediaResult& r) {
            results.push_back(r.has_error() ? std::string(r.error().to_string().data(), r.error().to_string().size()) : "file");
        };
        // The handle is held until the end of the loop body, so the request is still wanted when
        // the pump delivers its result.
        krel::handle2 handle = service.fetchMedia("http://127.0.0.1:1/vm.wav", Rurezizer::CallLog::MediaType::VoiceMail, 3,
                                                  krel::string_ref(name), std::move(callbacks));
        // Nothing may be reported before fetchMedia returns; the refusal is delivered by the pump
        // below.
        EXPECT_TRUE(results.empty());
        pump.run_until_idle();
        // Comparing the whole list checks that exactly one result came, and that it was the error
        // and not "file".
        EXPECT_EQ(results, std::vector<std::string>{"Internal"});
    }
}

TEST(CallLogMediaDownloadService, NamesErrorsByStatus) {
    using Impl = Rurezizer::CallLog::CallLogMediaDownloadServiceImpl;
    // Only 404 and 425 have errors of their own. The other statuses tried below, 0 among them,
    // share DownloadFailure.
    EXPECT_EQ(Impl::errorOf(404), Error::NotFound());
    EXPECT_EQ(Impl::errorOf(425), Error::TooEarly());
    for (const int status : {0, 401, 403, 500, 503})
        EXPECT_EQ(Impl::errorOf(status), Error::DownloadFailure()) << status;
}

TEST(PlaybackControlService, TellsLiveSubscribersInOrder) {
    using Reason = Rurezizer::Media::PlaybackControlService::InterruptionReason;
    Rurezizer::Media::PlaybackControlServiceImpl service;
    std::vector<std::string> heard;
    // Each entry carries the subscriber's number before the reason, so one list shows both who
    // heard an interruption and in which order.
    auto first = service.subscribeToInterruptions([&](Reason r) { heard.push_back("1:" + std::string(r.to_string().data(), r.to_string().size())); });
    auto second = service.subscribeToInterruptions([&](Reason r) { heard.push_back("2:" + std::string(r.to_string().data(), r.to_string().size())); });
    service.requestInterruption(Reason::ConferenceJoined());
    // Resetting the handle ends the first subscription at once: the next interruption reaches only
    // the second subscriber, which gives three entries in all instead of four.
    first.reset();
    service.requestInterruption(Reason::IncomingCall());
    EXPECT_EQ(heard, (std::vector<std::string>{"1:ConferenceJoined", "2:ConferenceJoined", "2:IncomingCall"}));
}

} // namespace
