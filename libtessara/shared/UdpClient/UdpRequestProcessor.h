// One outstanding request on a UDP client link: its retransmission schedule, its wait for the link and
// its single completion. With every write succeeding and no answer, the datagram goes out at 0, 500,
// 1500, 3000, 5000 and 7500 ms and the request fails at 10500 ms; a request whose writes are refused
// (the link not Up) fails 10500 ms after the first refusal unless a write succeeds meanwhile. Each time
// the link comes Up an attempt is made, also while a response is awaited.
//
// The owner keeps the processor in an owning slot: destroying it cancels the request without calling
// the completion. The completion runs at most once, with the response or with null after a failure,
// and the owner may destroy the processor from inside it.
//
// Thread: the link's message loop; nothing is locked.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_message.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "shared/UdpClient/UdpClientLink.h"

namespace Rurezizer::UdpClient {

class RequestProcessor {
    // Debug builds: the thread that first calls an entry point owns the processor.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    static constexpr std::int32_t maxAttempts = 6;
    static constexpr std::int32_t retransmissionStepMs = 500;
    static constexpr std::int32_t waitForLinkMs = 10500;

    // (request id, response or null when the request failed).
    using Completion = krel::callback<void(krel::array<char>, const AbstractPacket*)>;

    // Registers as the link's state observer; nothing is sent yet.
    RequestProcessor(krel::shared_ptr<LinkBase> link, krel::auto_ptr<AbstractPacket> request);
    // Cancels the request; never calls the completion.
    ~RequestProcessor();
    RequestProcessor(const RequestProcessor&) = delete;
    RequestProcessor& operator=(const RequestProcessor&) = delete;

    // Installed by the owner before the first send attempt.
    void setCompletion(Completion completion) {
        KREL_ASSERT_SEQUENCE(_sequence);
        _completion = std::move(completion);
    }
    // The owner calls it once to start the request; the processor calls it itself afterwards.
    void sendAttempt();

    std::int32_t attempts() const noexcept { return _attempts; }
    bool completed() const noexcept { return _completed; }
    const AbstractPacket& request() const noexcept { return *_request; }
    const krel::shared_ptr<LinkBase>& link() const noexcept { return _link; }

private:
    void onResponse(const AbstractPacket& response);
    void onLinkStateChanged(LinkBase::State::Type state);
    void onWaitForLinkTimeout();
    void onRetryLimitFailure();
    void complete(const AbstractPacket* response);
    void cancelTimers();

    std::int32_t _attempts = 0;
    krel::message::source _resendTimer;
    bool _resendArmed = false;
    krel::message::source _waitTimer;
    bool _waitArmed = false;
    krel::message::source _failureTimer;
    bool _failureArmed = false;
    bool _completed = false;
    Completion _completion;
    krel::auto_ptr<AbstractPacket> _request;
    krel::shared_ptr<LinkBase> _link;
};

} // namespace Rurezizer::UdpClient
